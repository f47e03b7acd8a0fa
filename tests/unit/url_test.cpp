// The URL parser against the URL Standard's own test file, plus the helpers around it.
#include "platform/url.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/json_value.h"
#include "tests/support/files.h"

namespace qm {
namespace {

const char* const kTestFile = QM_SOURCE_DIR "/tests/data/urltestdata.json";

Json load_test_file() { return Json::parse(testing::read_file(kTestFile), nullptr, false); }

// One entry of the file, with the components the URL class exposes.
struct Case {
  std::string input;
  std::optional<std::string> base;
  Json expected;
};

std::string describe(const Case& c) {
  return "input <" + c.input + "> base <" + (c.base ? *c.base : "null") + ">";
}

TEST(UrlTestData, EveryCaseOfTheStandardTestFile) {
  Json data = load_test_file();
  ASSERT_TRUE(data.is_array()) << "cannot read " << kTestFile;

  int total = 0, passed = 0;
  for (const Json& entry : data) {
    if (!entry.is_object()) continue;  // comments
    ++total;
    Case c{entry.at("input").get<std::string>(),
           entry.at("base").is_null() ? std::nullopt
                                      : std::optional(entry.at("base").get<std::string>()),
           entry};
    SCOPED_TRACE(describe(c));

    std::optional<Url> base;
    if (c.base) {
      auto parsed_base = parse_url(*c.base);
      if (!parsed_base) {
        // A base that does not parse makes the whole case a failure.
        EXPECT_TRUE(entry.value("failure", false)) << "base does not parse";
        if (entry.value("failure", false)) ++passed;
        continue;
      }
      base = std::move(*parsed_base);
    }
    auto url = parse_url(c.input, base ? &*base : nullptr);
    if (entry.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      bool ok = !url;
      // "relativeTo": the input fails alone but parses against some base of that kind.
      if (entry.contains("relativeTo")) {
        auto parses_against = [&](std::initializer_list<const char*> bases) {
          for (const char* b : bases) {
            auto base_url = parse_url(b);
            if (base_url && parse_url(c.input, &*base_url)) return true;
          }
          return false;
        };
        bool relative =
            parses_against({"http://example.org/foo/bar", "https://example.org/foo/bar"});
        if (entry.at("relativeTo") == "any-base") relative = relative && parses_against({"sc:x"});
        EXPECT_TRUE(relative) << "does not parse against a base of kind " << entry.at("relativeTo");
        ok = ok && relative;
      }
      if (ok) ++passed;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error();
      continue;
    }
    bool all_equal = true;
    auto check = [&](const char* key, const std::string& actual) {
      if (!entry.contains(key)) return;
      const std::string expected = entry.at(key).get<std::string>();
      if (actual != expected) {
        all_equal = false;
        ADD_FAILURE() << key << ": got <" << actual << "> want <" << expected << ">";
      }
    };
    check("href", url->href());
    check("protocol", url->protocol());
    check("username", url->username());
    check("password", url->password());
    check("host", url->host_with_port());
    check("hostname", url->hostname());
    check("port", url->port_text());
    check("pathname", url->pathname());
    check("search", url->search());
    check("hash", url->hash());
    check("origin", url->origin());
    if (all_equal) ++passed;

    // Serializing and parsing again gives the same URL.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value()) << url->href();
    EXPECT_EQ(again->href(), url->href());
  }
  std::printf("urltestdata.json: %d of %d cases passed\n", passed, total);
  EXPECT_GT(total, 800);
}

// Inputs of the test file, mutated: the parser must neither crash (the suite also runs
// under AddressSanitizer) nor produce a serialization that parses differently.
TEST(UrlParse, MutatedInputsParseStably) {
  Json data = load_test_file();
  ASSERT_TRUE(data.is_array()) << "cannot read " << kTestFile;
  static const char kBytes[] = "/\\?#@:[]%.0aZ \t\x7f\xc3\xa4\xe2\x80\x8d\xff";
  const std::string alphabet(kBytes, sizeof kBytes);  // with the closing NUL as one more byte
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  auto base = *parse_url("http://example.org/foo/bar?q#f");
  int unstable = 0;
  for (const Json& entry : data) {
    if (!entry.is_object()) continue;
    const std::string original = entry.at("input").get<std::string>();
    for (int round = 0; round < 20; ++round) {
      std::string s = original;
      for (int k = 0, edits = 1 + next() % 3; k < edits; ++k) {
        size_t pos = s.empty() ? 0 : next() % (s.size() + 1);
        switch (next() % 3) {
          case 0:
            s.insert(pos, 1, alphabet[next() % alphabet.size()]);
            break;
          case 1:
            if (pos < s.size()) s.erase(pos, 1);
            break;
          default:
            s.insert(pos, s.substr(pos, next() % 4));
            break;
        }
      }
      for (const Url* b : std::array<const Url*, 2>{nullptr, &base}) {
        auto url = parse_url(s, b);
        if (!url) continue;
        auto again = parse_url(url->href());
        if (!again || again->href() != url->href()) {
          ++unstable;
          ADD_FAILURE() << "unstable: " << url->href();
        }
      }
    }
  }
  EXPECT_EQ(unstable, 0);
}

TEST(UrlParse, FieldsOfATypicalUrl) {
  auto url = parse_url("HTTPS://User:P%40ss@Example.COM:8443/a/./b/../c?q=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "P%40ss");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/c");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->href(), "https://User:P%40ss@example.com:8443/a/c?q=1#frag");
  EXPECT_EQ(url->href_without_fragment(), "https://User:P%40ss@example.com:8443/a/c?q=1");

  auto plain = parse_url("https://example.com:443");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_FALSE(plain->query().has_value());
  EXPECT_FALSE(plain->fragment().has_value());
}

TEST(UrlParse, AppLinksAreNonSpecialWithOpaqueHost) {
  auto url = parse_url("quillmote://auth/callback?token=abc%2Bdef&x=1");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "quillmote");
  EXPECT_FALSE(url->is_special());
  EXPECT_EQ(url->host(), "auth");
  EXPECT_EQ(url->path(), "/callback");
  EXPECT_EQ(url->origin(), "null");

  auto opaque = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->path(), "someone@example.com");
}

TEST(UrlParse, ErrorsDoNotEchoTheInput) {
  auto url = parse_url("https://secret-token@[::1", nullptr);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().find("secret-token"), std::string::npos);
  EXPECT_FALSE(parse_url("no-scheme-here").has_value());
}

TEST(UrlParse, InvalidUtf8IsReplacedNotReadPastTheEnd) {
  // A truncated sequence at the very end, and lone continuation bytes.
  auto url = parse_url(std::string("https://example.com/\xE2\x82", 22));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path(), "/%EF%BF%BD");
  auto url2 = parse_url("https://example.com/\x80\xBF");
  ASSERT_TRUE(url2.has_value());
  EXPECT_EQ(url2->path(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse_url("https://exa\xFFmple.com/").has_value());
}

TEST(Utf8ReplaceInvalid, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> rows[] = {
      {"plain \xC3\xA4 \xF0\x9F\x92\xA9", "plain \xC3\xA4 \xF0\x9F\x92\xA9"},
      {"\xE0\x80\x80", R + R + R},          // overlong: the lead byte alone is ill-formed
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x92", R},                  // truncated at the end: one
      {"\xF0\x9F\x92"
       "a",
       R + "a"},                         // truncated before ASCII
      {"\xC3\xC3\xA4", R + "\xC3\xA4"},  // the breaking byte starts a new sequence
      {"\xC0\xAF\xFE", R + R + R},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(utf8_replace_invalid(in), want);
}

TEST(UrlParse, InternationalDomainNames) {
  struct Row {
    const char* input;
    const char* host;  // nullptr: a failure
  };
  const Row rows[] = {
      {"https://Fa\xC3\x9F.de/", "xn--fa-hia.de"},      // non-transitional: ß kept
      {"https://\xE2\x98\x83.net/", "xn--n3h.net"},     // a symbol UTS #46 allows
      {"https://\xF0\x9F\x92\xA9.la/", "xn--ls8h.la"},  // emoji
      {"https://b\xC3\xBC"
       "cher\xE3\x80\x82"
       "example/",
       "xn--bcher-kva.example"},  // ideographic stop
      {"https://XN--N3H.net/", "xn--n3h.net"},
      {"https://xn--/", nullptr},                       // invalid Punycode
      {"https://xn--a.com/", nullptr},                  // decodes to plain ASCII
      {"https://\xEF\xBF\xBD.com/", nullptr},           // U+FFFD is disallowed
      {"https://a\xE2\x80\x8D\xC3\xA4.com/", nullptr},  // ZWJ out of context
      {"https://\xC3\xBC%00x.com/", nullptr},           // NUL inside a non-ASCII label
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    auto url = parse_url(r.input);
    if (!r.host) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->host(), r.host);
  }
}

// Domain to ASCII runs UTS #46 with the URL Standard's options. Every expected value below is
// the URL Standard's result; the reference parser (whatwg-url 16.0.1 with tr46 6.0.0, see
// tests/fuzz/url-oracle) gives the same for each row. The rule that decides each row is named
// beside it.
TEST(UrlParse, DomainToAsciiWithTheStandardsOptions) {
  struct Row {
    std::string input;
    const char* href;  // nullptr: a failure
  };
  const Row rows[] = {
      // CheckHyphens=false: hyphens at the start, the end, or in places 3 and 4 are kept.
      {"http://\xC3\xA9-/", "http://xn----9fa/"},
      {"http://-\xC3\xA9/", "http://xn----bga/"},
      {"http://ab--\xC3\xA9/", "http://xn--ab---epa/"},
      // UseSTD3ASCIIRules=false: '*' and '+' are valid in a label (not forbidden in a host).
      {"http://\xC3\xA9*/", "http://xn--*-9fa/"},
      {"http://xn--cstuvwxyz+xn--55e/", "http://xn--cstuvwxyz+xn--55e/"},
      // VerifyDnsLength=false: an A-label longer than 63, empty labels.
      {"http://\xC3\xA9" + std::string(63, 'a') + "/",
       "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9qf/"},
      {"http://\xC3\xA9..a./", "http://xn--9ca..a./"},
      // Transitional=false: ß is kept, also beside a symbol; ẞ maps to ß (Unicode 15.1 on).
      {"http://\xC3\x9F\xE2\x99\xA5/", "http://xn--zca623q/"},
      {"http://\xE1\xBA\x9E/", "http://xn--zca/"},
      {"http://\xCF\x82.gr/", "http://xn--3xa.gr/"},
      // CheckJoiners: ZWNJ after a virama, and between joining letters, is allowed.
      {"http://\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C\xE0\xA4\x95/", "http://xn--11ba1ow90g/"},
      {"http://\xD8\xA8\xE2\x80\x8C\xD9\x84/", "http://xn--ngb0d921i/"},
      {"http://a\xE2\x80\x8C"
       "b/",
       nullptr},  // ZWNJ with neither
      // CheckBidi: an RTL label must end with R, AL, EN or AN (after NSM) ...
      {"http://\xD7\x91\xC2\xA9/", nullptr},
      {"http://\xD9\xA0\xE2\x9C\x93/", nullptr},
      {"http://\xD7\x90"
       "1/",
       "http://xn--1-zhc/"},
      // ... and every label of a domain with an RTL label must meet the rules, ASCII ones too:
      // "1" and "3com" begin with a digit (EN), where the first rule wants L, R or AL.
      {"http://1.\xD7\x90/", nullptr},
      {"http://3com.\xD7\x90\xD7\x91/", nullptr},
      {"http://a.\xC3\xA9.\xD7\x91/", "http://a.xn--9ca.xn--5db/"},
      // With CheckHyphens=false, a label must not begin with "xn--" once decoded.
      {"http://xn--xn---epa/", nullptr},
      // IgnoreInvalidPunycode=false: broken Punycode and ASCII-only A-labels are refused.
      {"http://xn--ab-/", nullptr},
      {"http://\xC3\xA9.xn--/", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    auto url = parse_url(r.input);
    if (!r.href) {
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error(), "invalid international domain name");
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), r.href);
  }
  // UTS #46 passes NUL and maps NBSP to a space; the URL parser then refuses both as forbidden
  // domain code points.
  for (const char* forbidden : {"http://\xC3\xA9%00/", "http://\xC2\xA0\xC3\xA9/"})
    EXPECT_EQ(parse_url(forbidden).error(), "invalid character in host") << forbidden;
  // A blob URL whose inner URL has a refused host has an opaque origin.
  auto blob = parse_url("blob:http:\xD7\xA8\xF0\x9F\x92\xA9");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->origin(), "null");
  EXPECT_EQ(parse_url("blob:http:\xD7\xA8")->origin(), "http://xn--teb");
}

// Ill-formed UTF-8 is replaced before tabs and newlines are removed: the tab ends the broken
// sequence, so c3 09 a9 is two U+FFFD (the Encoding Standard's decoder, then the URL parser).
TEST(UrlParse, Utf8IsRepairedBeforeTabsAndNewlinesGo) {
  auto url = parse_url("http://x/\xC3\t\xA9?\xE2\x82\n\xAC#\xC3\r\xA9");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(url->search(), "?%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(url->hash(), "#%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse_url("http://\xC3\t\xA9/").has_value());  // U+FFFD is no host code point
  auto whole = parse_url("http://x/\xC3\xA9\t\xE2\x82\xAC");  // tabs between whole ones
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->pathname(), "/%C3%A9%E2%82%AC");
}

TEST(FormUrlencoded, PairsInOrderWithPlusAndEscapes) {
  auto pairs = parse_form_urlencoded("token=a%2Bb+c&&error=&flag&x=%zz&=v");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"token", "a+b c"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"error", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"x", "%zz"}));
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"", "v"}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
  EXPECT_EQ(percent_decode("%41%4a%"), "AJ%");
}

}  // namespace
}  // namespace qm
