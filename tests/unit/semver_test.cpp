// Semantic Versioning 2.0.0: what parses, what is refused, and the precedence order.
#include "platform/semver.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Parses one string that has every part, then checks that to_string gives back the same text, so
// identifier order and leading zeros in build identifiers survive the round trip.
TEST(SemVer, ParsesAllParts) {
  auto v = parse_semver("1.20.300-rc.1.x-y+build.007.sha-5");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007", "sha-5"}));  // leading zeros ok
  EXPECT_EQ(v->to_string(), "1.20.300-rc.1.x-y+build.007.sha-5");

  // The largest value a 64-bit field can hold must still parse. The refused list below has the
  // same number plus one, which overflows.
  auto big = parse_semver("18446744073709551615.0.0");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->major, UINT64_MAX);
}

// Each entry fails for one reason: too few or too many core parts, a prefix or surrounding space,
// a leading zero in a core part or a numeric pre-release identifier, an empty part or identifier,
// a character other than ASCII letters, digits and hyphen, a sign or letter in a core part, or a
// core value beyond 64 bits.
TEST(SemVer, RefusesWhatTheStandardRefuses) {
  for (const char* bad : {"",
                          "1",
                          "1.2",
                          "1.2.3.4",
                          "v1.2.3",
                          " 1.2.3",
                          "1.2.3 ",
                          "01.2.3",
                          "1.02.3",
                          "1.2.03",
                          "1.2.3-",
                          "1.2.3+",
                          "1.2.3-a..b",
                          "1.2.3-01",
                          "1.2.3-a+b..c",
                          "1.2.3-a_b",
                          "1.2.3+b\xC3\xA9",
                          "1.-2.3",
                          "1.2.x",
                          "18446744073709551616.0.0",
                          "1.2.3-+b",
                          "1..3",
                          ".1.2"}) {
    // The quotes in the failure message make the empty and space-padded inputs visible.
    EXPECT_FALSE(parse_semver(bad).has_value()) << '"' << bad << '"';
  }
  // Numeric-looking identifiers with a hyphen or letter are alphanumeric, so no zero rule.
  EXPECT_TRUE(parse_semver("1.2.3-0a.-01.0").has_value());
}

// Compares every pair, not only neighbours, so the order must also be antisymmetric and
// transitive, with equality only on the diagonal. For example, "alpha.1" ranks before "alpha.beta"
// because numeric identifiers rank below alphanumeric ones, and "beta.2" ranks before "beta.11" by
// value, not by text.
TEST(SemVer, PrecedenceFollowsTheStandardsExampleChain) {
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  std::vector<SemVer> v;
  // The dereference without a check relies on every string in the list being valid.
  for (const char* s : ordered) v.push_back(*parse_semver(s));
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = 0; j < v.size(); ++j)
      EXPECT_EQ(compare_precedence(v[i], v[j]), i <=> j) << ordered[i] << " vs " << ordered[j];
}

// compare_precedence skips build identifiers, while operator==, used by EXPECT_NE, compares all
// five fields.
TEST(SemVer, BuildMetadataHasNoPrecedenceButCountsForEquality) {
  auto a = *parse_semver("1.0.0+a");
  auto b = *parse_semver("1.0.0+b");
  EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::equal);
  EXPECT_NE(a, b);
  // The aggregate is major, minor, patch, pre-release identifiers, build identifiers.
  EXPECT_EQ(*parse_semver("0.1.11"), (SemVer{0, 1, 11, {}, {}}));
  // Numeric identifiers compare by value, also beyond 64 bits.
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0-99999999999999999999"),
                               *parse_semver("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
}

}  // namespace
}  // namespace qm
