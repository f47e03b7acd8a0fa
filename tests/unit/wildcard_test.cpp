// Glob patterns on whole texts.
#include "platform/wildcard.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Wildcard, MatchesWholeTexts) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Each row expects the whole text to match, so prefix and suffix hits fail and letter case
  // counts. "?" takes one code point, as the two-byte row shows, and a backslash makes the next
  // "*" or "?" literal. The all-"a" text has no "b", so that row must fail.
  const Row rows[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "anything/at:all", true},
      {"win-*", "win-", true},
      {"win-*", "win-42", true},
      {"win-*", "wi", false},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\xC3\xA4", true},  // one code point, two bytes
      {"a*b*c", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // backtracking stays bounded
      {"https://*", "https://example.com/a?b#c", true},
      {"https://*", "http://example.com", false},
      {"mailto:*", "mailto:", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?", "a?", true},
  };
  for (const Row& r : rows) {
    auto p = WildcardPattern::compile(r.pattern);
    // ASSERT stops at the first pattern that fails to compile, because dereferencing p below would
    // otherwise be invalid.
    ASSERT_TRUE(p.has_value()) << r.pattern;
    EXPECT_EQ(p->matches(r.text), r.match) << r.pattern << " vs " << r.text;
  }
}

TEST(Wildcard, DanglingEscapeIsRefused) {
  // A trailing lone backslash has nothing to escape and is refused, while a doubled one escapes
  // itself and compiles.
  EXPECT_FALSE(WildcardPattern::compile("abc\\").has_value());
  EXPECT_TRUE(WildcardPattern::compile("abc\\\\").has_value());
}

}  // namespace
}  // namespace qm
