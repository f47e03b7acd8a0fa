// The URL parser side by side with the URL Standard's reference parser (the npm package
// whatwg-url, pinned in tests/fuzz/url-oracle; scripts/bootstrap installs it). Inputs come
// from a fixed seed, so every run checks the same cases: the test file's inputs with a few
// edits each, and generated URLs whose hosts mix the code points that domain to ASCII treats
// specially. Every attribute of the parse is compared, host included, and a failure on one
// side must be a failure on the other.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_value.h"
#include "platform/url.h"
#include "tests/support/files.h"

extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;

const std::string kOracleDir = QM_SOURCE_DIR "/tests/fuzz/url-oracle";
const char* const kTestFile = QM_SOURCE_DIR "/tests/data/urltestdata.json";
constexpr std::array<const char*, 11> kAttributes = {"href",   "protocol", "username", "password",
                                                     "host",   "hostname", "port",     "pathname",
                                                     "search", "hash",     "origin"};

struct Input {
  std::string bytes;
  std::optional<std::string> base;
};

using Attributes = std::map<std::string, std::string>;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The input as C would write it, for the failure messages.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

using testing::read_file;

// Runs the reference parser over all inputs at once: one node process, files in and out.
std::expected<std::vector<std::optional<Attributes>>, std::string> oracle(
    const std::vector<Input>& inputs) {
  if (!fs::exists(kOracleDir + "/node_modules/whatwg-url/package.json"))
    return std::unexpected("whatwg-url is not installed; run scripts/bootstrap");
  std::string node = QM_NODE;
  if (node.empty()) return std::unexpected("node was not found when the build was configured");

  const testing::TempDir tmp("qm-url-oracle");
  if (tmp.path.empty()) return std::unexpected("cannot make a temporary folder");
  const fs::path& dir = tmp.path;
  const fs::path cases = dir / "cases.json", results = dir / "results.json";
  {
    Json list = Json::array();
    for (const Input& in : inputs)
      list.push_back({{"input", hex(in.bytes)}, {"base", in.base ? Json(*in.base) : Json()}});
    std::ofstream(cases) << list.dump();
  }
  std::string script = kOracleDir + "/oracle.js", cases_arg = cases, results_arg = results;
  char* argv[] = {node.data(), script.data(), cases_arg.data(), results_arg.data(), nullptr};
  pid_t pid = 0;
  int status = 0;
  bool ran = posix_spawn(&pid, node.c_str(), nullptr, nullptr, argv, environ) == 0 &&
             waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string text = ran ? read_file(results) : "";
  if (!ran) return std::unexpected("the reference parser failed to run");

  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_array() || parsed.size() != inputs.size())
    return std::unexpected("the reference parser gave no result list");
  std::vector<std::optional<Attributes>> out;
  for (const Json& r : parsed) {
    if (r.is_null()) {
      out.emplace_back();
      continue;
    }
    Attributes a;
    for (const char* k : kAttributes) a[k] = r.at(k).get<std::string>();
    out.emplace_back(std::move(a));
  }
  return out;
}

std::optional<Attributes> ours(const Input& in) {
  std::optional<Url> base;
  if (in.base) {
    auto b = parse_url(*in.base);
    if (!b) return std::nullopt;
    base = std::move(*b);
  }
  auto url = parse_url(in.bytes, base ? &*base : nullptr);
  if (!url) return std::nullopt;
  return Attributes{
      {"href", url->href()},         {"protocol", url->protocol()},   {"username", url->username()},
      {"password", url->password()}, {"host", url->host_with_port()}, {"hostname", url->hostname()},
      {"port", url->port_text()},    {"pathname", url->pathname()},   {"search", url->search()},
      {"hash", url->hash()},         {"origin", url->origin()}};
}

// What differs between two parses ("" when nothing does).
std::string difference(const std::optional<Attributes>& got,
                       const std::optional<Attributes>& want) {
  if (!got && !want) return "";
  if (!got) return "we fail, they give " + want->at("href");
  if (!want) return "they fail, we give " + got->at("href");
  std::string out;
  for (const char* k : kAttributes)
    if (got->at(k) != want->at(k))
      out += std::string(k) + ": ours <" + got->at(k) + "> theirs <" + want->at(k) + "> ";
  return out;
}

std::vector<Input> test_file_inputs(const Json& data) {
  std::vector<Input> out;
  for (const Json& e : data) {
    if (!e.is_object()) continue;
    out.push_back(
        {e.at("input").get<std::string>(),
         e.at("base").is_null() ? std::nullopt : std::optional(e.at("base").get<std::string>())});
  }
  return out;
}

// Pieces that hosts are made of. Each non-ASCII one stands for a rule of UTS #46 or of the
// URL parser; all were assigned long before the Unicode versions of ICU (15.0) and of tr46
// (17.0), and have the same status in both tables.
const char* const kHostPieces[] = {
    // ASCII: letters of both cases, digits, hyphens, symbols that are no forbidden domain
    // code points, forbidden ones, percent escapes (of UTF-8, of a broken sequence, of NUL).
    "a", "b", "z", "Q", "X", "0", "1", "7", "-", "--", "_", "*", "+", "~", "!", "$", "=", ",",
    "%41", "%2e", "%C3%A9", "%c3", "%00", "%25", "%", " ", "<", "^", "|", "0x", "09", "255",
    // Punycode: valid A-labels (ß, א, 💩, "fa-hia" = faß, "xn---epa" = "xn--é"), broken ones.
    "xn--", "XN--", "xn--zca", "xn--4db", "xn--ls8h", "xn--fa-hia", "xn--xn---epa", "xn--a",
    "xn---", "xn--ab-", "xn--9ca", "xn--ab---epa", "xn--ss-", "xn--0", "xn--zz",
    // Deviation characters, the capital sharp s, a mapped sigma.
    "\xC3\x9F", "\xE1\xBA\x9E", "\xCF\x82", "\xCE\xA3",
    // é precomposed and decomposed, a lone combining mark, a Hebrew point (Bidi NSM).
    "\xC3\xA9", "e\xCC\x81", "\xCC\x81", "\xD6\xB0",
    // Joiners; Devanagari virama and KA (ContextJ after a virama); Arabic beh, lam, alef
    // (joining types for ZWNJ); Hebrew letters (R); Arabic-Indic digits (AN) and extended
    // Arabic-Indic digits (EN).
    "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE0\xA5\x8D", "\xE0\xA4\x95", "\xD8\xA8", "\xD9\x84",
    "\xD8\xA7", "\xD7\x90", "\xD7\x91", "\xD7\xA8", "\xD9\xA0", "\xDB\xB1",
    // Symbols and emoji that UTS #46 allows (©, ✓, ♥, ☃, 💩), CJK, Hangul.
    "\xC2\xA9", "\xE2\x9C\x93", "\xE2\x99\xA5", "\xE2\x98\x83", "\xF0\x9F\x92\xA9", "\xE4\xB8\xAD",
    "\xED\x95\x9C",
    // Mapped: fullwidth A and 1, ℌ, the ligature ff, the roman numeral XII, circled 1.
    "\xEF\xBC\xA1", "\xEF\xBC\x91", "\xE2\x84\x8C", "\xEF\xAC\x80", "\xE2\x85\xAB", "\xE2\x91\xA0",
    // Mapped to ASCII that the URL parser forbids: NBSP and ideographic space (to a space).
    "\xC2\xA0", "\xE3\x80\x80",
    // Ignored: soft hyphen, zero-width space, word joiner, BOM.
    "\xC2\xAD", "\xE2\x80\x8B", "\xE2\x81\xA0", "\xEF\xBB\xBF",
    // Disallowed: U+FFFD, a noncharacter, NUMBER ONE FULL STOP, C1 control.
    "\xEF\xBF\xBD", "\xEF\xB7\x90", "\xE2\x92\x88", "\xC2\x85",
    // Label separators of UTS #46.
    "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1",
    // Bytes that are no UTF-8, and a tab or newline inside a broken sequence.
    "\xFF", "\xC3\t\xA9", "\xE2\x82", "\n"};

const char* const kSchemes[] = {"http://", "https://",     "ws://", "ftp://",    "file://",
                                "sc://",   "blob:http://", "HTTP:", "http:\\\\", "https:/"};
const char* const kTails[] = {"",     "/",         ":80/",          ":8080", ":0x1",  "/p?q#f",
                              "/%zz", "/\xC3\xA9", "?\xE2\x98\x83", "#\t#",  ":99999"};
const char* const kBases[] = {"http://example.org/foo/bar", "file:///C:/a/b", "sc://h/p?q"};

class Rng {
 public:
  explicit Rng(uint32_t seed) : s_(seed) {}
  uint32_t next() { return s_ = s_ * 1664525u + 1013904223u; }
  size_t below(size_t n) { return (next() >> 8) % n; }
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

 private:
  uint32_t s_;
};

std::string generated_host(Rng& rng) {
  std::string host;
  for (size_t l = 0, labels = 1 + rng.below(4); l < labels; ++l) {
    if (l) host += rng.below(8) ? "." : rng.pick(kHostPieces);
    if (rng.below(40) == 0) host.append(58 + rng.below(10), 'a');  // about 63 characters
    for (size_t p = 0, pieces = rng.below(5); p < pieces; ++p) host += rng.pick(kHostPieces);
  }
  if (rng.below(10) == 0) host += '.';
  return host;
}

std::vector<Input> generated_inputs(size_t count, uint32_t seed) {
  Rng rng(seed);
  std::vector<Input> out;
  for (size_t k = 0; k < count; ++k) {
    std::string s = rng.pick(kSchemes);
    if (rng.below(8) == 0) s += rng.below(2) ? "u:p@" : "\xC3\xA9@";
    s += generated_host(rng);
    s += rng.pick(kTails);
    std::optional<std::string> base;
    if (rng.below(6) == 0) {
      base = rng.pick(kBases);
      s = s.substr(s.find(':') + 1);  // relative: "//host..." or a path
    }
    out.push_back({std::move(s), std::move(base)});
  }
  return out;
}

// The test file's inputs, each with one to three edits of pieces from the host pool.
std::vector<Input> mutated_inputs(const std::vector<Input>& originals, int rounds, uint32_t seed) {
  Rng rng(seed);
  std::vector<Input> out;
  for (const Input& original : originals) {
    for (int round = 0; round < rounds; ++round) {
      std::string s = original.bytes;
      for (size_t e = 0, edits = 1 + rng.below(3); e < edits; ++e) {
        size_t pos = rng.below(s.size() + 1);
        if (rng.below(3) == 0 && pos < s.size())
          s.erase(pos, 1);
        else
          s.insert(pos, rng.pick(kHostPieces));
      }
      out.push_back({std::move(s), original.base});
    }
  }
  return out;
}

Json load_test_file() { return Json::parse(read_file(kTestFile), nullptr, false); }

TEST(UrlDifferential, AgreesWithTheReferenceParser) {
  Json data = load_test_file();
  ASSERT_TRUE(data.is_array()) << "cannot read " << kTestFile;
  // The inputs of the unit tests' domain and UTF-8 tables, then generated and edited ones.
  const std::string fixed[] = {"http://\xC3\xA9-/",
                               "http://-\xC3\xA9/",
                               "http://ab--\xC3\xA9/",
                               "http://\xC3\xA9*/",
                               "http://xn--cstuvwxyz+xn--55e/",
                               "http://\xC3\xA9" + std::string(63, 'a') + "/",
                               "http://\xC3\xA9..a./",
                               "http://\xC3\x9F\xE2\x99\xA5/",
                               "http://\xE1\xBA\x9E/",
                               "http://\xCF\x82.gr/",
                               "http://\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C\xE0\xA4\x95/",
                               "http://\xD8\xA8\xE2\x80\x8C\xD9\x84/",
                               "http://a\xE2\x80\x8C"
                               "b/",
                               "http://\xD7\x91\xC2\xA9/",
                               "http://\xD9\xA0\xE2\x9C\x93/",
                               "http://\xD7\x90"
                               "1/",
                               "http://1.\xD7\x90/",
                               "http://3com.\xD7\x90\xD7\x91/",
                               "http://a.\xC3\xA9.\xD7\x91/",
                               "http://xn--xn---epa/",
                               "http://xn--ab-/",
                               "http://\xC3\xA9.xn--/",
                               "http://\xC3\xA9%00/",
                               "http://\xC2\xA0\xC3\xA9/",
                               "blob:http:\xD7\xA8\xF0\x9F\x92\xA9",
                               "blob:http:\xD7\xA8",
                               "http://x/\xC3\t\xA9?\xE2\x82\n\xAC#\xC3\r\xA9",
                               "http://\xC3\t\xA9/"};
  std::vector<Input> inputs;
  for (const std::string& f : fixed) inputs.push_back({f, std::nullopt});
  std::vector<Input> generated = generated_inputs(30000, 20261216);
  inputs.insert(inputs.end(), generated.begin(), generated.end());
  std::vector<Input> mutated = mutated_inputs(test_file_inputs(data), 12, 4242);
  inputs.insert(inputs.end(), mutated.begin(), mutated.end());

  auto theirs = oracle(inputs);
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  int differ = 0, parsed = 0;
  for (size_t k = 0; k < inputs.size(); ++k) {
    auto mine = ours(inputs[k]);
    parsed += mine.has_value();
    std::string d = difference(mine, (*theirs)[k]);
    if (d.empty()) continue;
    if (++differ <= 40)
      ADD_FAILURE() << "input <" << printable(inputs[k].bytes) << "> base <"
                    << inputs[k].base.value_or("null") << ">: " << d;
  }
  std::printf("%zu inputs, %d parsed, %d differ\n", inputs.size(), parsed, differ);
  EXPECT_EQ(differ, 0);
  // The inputs are not all failures (or all successes): both outcomes are exercised.
  EXPECT_GT(parsed, static_cast<int>(inputs.size() / 5));
  EXPECT_LT(parsed, static_cast<int>(inputs.size() * 4 / 5));
}

// Where the reference parser and the test file disagree, the comparison above means less; the
// list is kept here so that a new version of either shows up.
TEST(UrlDifferential, ReferenceParserPassesTheTestFile) {
  Json data = load_test_file();
  ASSERT_TRUE(data.is_array()) << "cannot read " << kTestFile;
  std::vector<Input> inputs = test_file_inputs(data);
  auto theirs = oracle(inputs);
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  std::vector<std::string> disagree;
  size_t k = 0;
  for (const Json& e : data) {
    if (!e.is_object()) continue;
    const auto& r = (*theirs)[k++];
    bool failure = e.value("failure", false);
    bool same = failure ? !r.has_value() : r.has_value();
    if (same && r)
      for (const char* a : kAttributes)
        if (e.contains(a) && e.at(a).get<std::string>() != r->at(a)) same = false;
    if (!same) disagree.push_back(printable(e.at("input").get<std::string>()));
  }
  EXPECT_EQ(k, inputs.size());
  EXPECT_EQ(disagree, std::vector<std::string>{});
}

}  // namespace
}  // namespace qm
