// The JSON reader and writer: error texts with their positions, values, limits, output form.
#include "platform/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace qm::json {
namespace {

// Turns success and failure into one string, "ok: " plus the compact dump or the error text, so
// tables can list both kinds of result.
std::string err(std::string_view text) {
  auto v = parse(text);
  return v ? "ok: " + dump(*v) : v.error();
}

// An input text and the exact string expected from it.
struct Case {
  const char* input;
  const char* want;
};

// Malformed JSON texts and the error each gives, placed where the reader gave up.
const Case kMalformed[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   \n  ", "EOF while parsing a value at line 2 column 2"},
    {"<html>", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark
    {"1 2", "trailing characters at line 1 column 3"},
    {"{\"a\":1}}", "trailing characters at line 1 column 8"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"nulx", "expected ident at line 1 column 4"},
    {"[fals]", "expected ident at line 1 column 6"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1,2", "EOF while parsing a list at line 1 column 4"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{\"a\" : 1 , }", "trailing comma at line 1 column 12"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"01", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"[1.]", "invalid number at line 1 column 4"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"1e309", "number out of range at line 1 column 5"},
    {"[-1.5e400]", "number out of range at line 1 column 9"},
    {"\"a\\qb\"", "invalid escape at line 1 column 4"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"a\nb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
    {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},  // a surrogate
    {"{\n  \"a\": [1,\n   2,,3]}", "expected value at line 3 column 6"},
};

// The column counts the bytes read on the line when the reader gave up. "1 2" fails at column 3,
// after the second number is read, and an empty text fails at column 0.
TEST(JsonRead, MalformedTextsAndPositions) {
  for (const auto& c : kMalformed) EXPECT_EQ(err(c.input), c.want) << "input: " << c.input;
}

// Skips one value and then requires the end of the input; if either step fails, it returns the
// reader's error text.
std::string skip(std::string_view text) {
  Reader r(text);
  return r.skip_value() && r.finish() ? "ok" : r.error_text();
}

// A skipped value (a record's unknown member) is checked as JSON text only: nothing is built,
// so a number beyond the double range or an escape of a lone surrogate is no error there.
TEST(JsonSkip, EveryWellFormedValueIsSkipped) {
  struct Row {
    const char* text;
    const char* when_read;  // what reading the value gives instead
  };
  const Row rows[] = {
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e400", "number out of range at line 1 column 8"},
      {"123456789012345678901234567890e99999999999999999999",
       "number out of range at line 1 column 51"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udbff\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1e400,{\"\\uDC00\":[\"\\uD800\",-1E+999]},null,true,false,\"\xC3\xA9\"]",
       "number out of range at line 1 column 6"},
      // Values that reading accepts as well.
      {"1e-400", nullptr},
      {"-0.0e-0", nullptr},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\ud83d\\ude00\"", nullptr},
      {" {\"a\" : [ ] , \"b\" : { } } ", nullptr},
  };
  // Every row must skip cleanly. Rows with when_read also show that reading the same text fails;
  // the others show that reading succeeds.
  for (const Row& r : rows) {
    EXPECT_EQ(skip(r.text), "ok") << r.text;
    if (r.when_read)
      EXPECT_EQ(err(r.text), r.when_read);
    else
      EXPECT_TRUE(parse(r.text).has_value()) << r.text;
  }
}

// Everything else fails as reading the value fails, with the same text and place: the whole
// malformed table, but for the four texts that are errors of reading, not of the grammar.
TEST(JsonSkip, MalformedTextsFailAsWhenRead) {
  // Texts whose failure is a number out of range or a bad surrogate escape. Skipping accepts them,
  // so they must give "ok".
  const std::string_view read_only[] = {"1e309",          "[-1.5e400]",         "\"\\ud800\"",
                                        "\"\\ud800\\n\"", "\"\\ud800\\u0041\"", "\"\\udc00\""};
  for (const auto& c : kMalformed) {
    if (std::find(std::begin(read_only), std::end(read_only), c.input) != std::end(read_only)) {
      EXPECT_EQ(skip(c.input), "ok") << c.input;
      continue;
    }
    // For every other text, skipping and reading fail with the same message and position.
    EXPECT_EQ(skip(c.input), c.want) << "input: " << c.input;
  }
  // Ill-formed UTF-8 stays refused, in a skipped key as in a skipped value.
  EXPECT_EQ(skip("{\"\xC3\x28\":1}"), "invalid unicode code point at line 1 column 5");
  EXPECT_EQ(skip("[\"a\\n\xED\xA0\x80\"]"), "invalid unicode code point at line 1 column 9");
  // A raw multi-byte sequence split by an escape is refused, at column 11.
  EXPECT_EQ(skip("[\"\xC3\\u0041\xA9\"]"), "invalid unicode code point at line 1 column 11");
}

// Skipping uses no recursion: a million open arrays and objects cost only memory.
TEST(JsonSkip, AnyDepth) {
  std::string deep;
  // Each repeat opens an array and an object and adds a key with a lone surrogate escape. 500000
  // repeats make a million levels.
  for (int k = 0; k < 500'000; ++k) deep += "[{\"\\uDC00\":";
  deep += "1e400";
  for (int k = 0; k < 500'000; ++k) deep += "}]";
  EXPECT_EQ(skip(deep), "ok");
  // Dropping the last ']' leaves the outer array open, so the error comes at the end of the input,
  // column deep.size().
  deep.pop_back();
  EXPECT_EQ(skip(deep), "EOF while parsing a list at line 1 column " + std::to_string(deep.size()));
}

TEST(JsonRead, Values) {
  const Case cases[] = {
      {" null ", "ok: null"},
      {"\t[true,false]\r\n", "ok: [true,false]"},
      {"{\"b\":1,\"a\":[],\"c\":{}}", "ok: {\"b\":1,\"a\":[],\"c\":{}}"},
      // A repeated key keeps its first place and its last value.
      {"{\"a\":1,\"b\":2,\"a\":3}", "ok: {\"a\":3,\"b\":2}"},
      {"[0,-7,1.5,-0,1E2,2e-3]", "ok: [0,-7,1.5,-0.0,100.0,0.002]"},
      {"[18446744073709551615,-9223372036854775808]",
       "ok: [18446744073709551615,-9223372036854775808]"},
      // Longer integers and tiny numbers become the nearest double.
      {"[123456789012345678901234567890,1e-400,-1e-400]", "ok: [1.2345678901234568e29,0.0,-0.0]"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\\\\\\"\\b\\f\\n\\r\\t\\u0001\"",
       "ok: \"é😀/\\\\\\\"\\b\\f\\n\\r\\t\\u0001\""},
      {"\"Tiếng Việt có dấu\"", "ok: \"Tiếng Việt có dấu\""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.input), c.want) << "input: " << c.input;
  // Object keys keep their insertion order and are not sorted, so "z" comes first.
  auto v = parse("{\"z\":1,\"a\":2}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin().key(), "z");
  // A non-negative integer is stored as unsigned.
  EXPECT_TRUE((*v)["z"].is_number_unsigned());
}

TEST(JsonRead, LargeObjectsKeepLastValueOfRepeatedKeys) {
  std::string text = "{";
  for (int k = 0; k < 5000; ++k)
    text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // Repeating k7 and k4999 at the end replaces their values without adding entries. So the size
  // stays 5000 and k7 stays at position 7.
  text += "\"k7\":\"again\",\"k4999\":null}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size(), 5000u);
  EXPECT_EQ((*v)["k7"], "again");
  EXPECT_TRUE((*v)["k4999"].is_null());
  EXPECT_EQ(std::next(v->begin(), 7).key(), "k7");
}

TEST(JsonRead, DepthIsBoundedWithoutCrashing) {
  // 127 levels are accepted.
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  // The 128th '[' is the first one refused, at column 128.
  EXPECT_EQ(err(deep), "recursion limit exceeded at line 1 column 128");
  std::string huge(2'000'000, '[');
  // Two million '[' fail at the same column, so the limit stops the read before the rest of the
  // text.
  EXPECT_EQ(err(huge), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  for (int k = 0; k < 100000; ++k) objs += "{\"a\":";
  // Each "{"a":" is 5 bytes, so the 128th '{' starts at offset 127 × 5 = 635 and the error lands
  // at column 636.
  EXPECT_EQ(err(objs), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonRead, BigValues) {
  // A 20 MB string and a 200001-element array are both read whole.
  std::string big(20'000'000, 'x');
  auto v = parse("[\"" + big + "\"]");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].get_ref<const std::string&>().size(), big.size());
  std::string many = "[";
  for (int k = 0; k < 200000; ++k) many += "1.5,";
  many += "0]";
  auto w = parse(many);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 200001u);
}

TEST(JsonRead, PositionRule) {
  EXPECT_EQ(position_of("ab\ncd\n\nef", 0), std::make_pair(size_t{1}, size_t{0}));
  EXPECT_EQ(position_of("ab\ncd\n\nef", 3), std::make_pair(size_t{2}, size_t{0}));
  EXPECT_EQ(position_of("ab\ncd\n\nef", 9), std::make_pair(size_t{4}, size_t{2}));
  // An offset past the end counts as the end of the text.
  EXPECT_EQ(position_of("ab", 99), std::make_pair(size_t{1}, size_t{2}));
  // Columns count bytes, not characters.
  EXPECT_EQ(err("\"é\" x"), "trailing characters at line 1 column 6");
}

TEST(JsonWrite, DoublesHaveTheFewestDigitsThatReadBack) {
  // Whole numbers up to 1e15 are written in full with ".0", and 1e16 switches to an exponent.
  // Small values stay decimal down to 0.00001; 1e-6 takes an exponent. NaN and infinity are
  // written as null.
  const std::pair<double, const char*> cases[] = {
      {12, "12.0"},
      {0.5, "0.5"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [d, want] : cases) {
    std::string out;
    write_double(out, d);
    EXPECT_EQ(out, want);
  }
  // The fixed seed 7 gives the same 20000 random bit patterns on every run. Each finite one must
  // read back as the same double.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinity are skipped, since they are written as null.
    if (!std::isfinite(d)) continue;
    std::string out;
    write_double(out, d);
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(back->get<double>(), d) << out;
  }
}

TEST(JsonWrite, StringsAndLayout) {
  std::string out;
  // The explicit length makes the view cover exactly these 11 bytes. Quote, backslash, newline and
  // \x01 are escaped; DEL, the slash and é are written as they are.
  write_string(out, std::string_view("a\"b\\c\n\x01\x7f/é", 11));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\x7f/é\"");
  out.clear();
  write_string(out, "bad \xFF byte");  // not UTF-8: replaced, the output stays valid
  EXPECT_EQ(out, "\"bad \xEF\xBF\xBD byte\"");

  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, nullptr, 2.0, "x"});
  v["e"] = Json::object();
  v["f"] = Json::array();
  v["o"] = {{"k", -3}};
  // Members keep insertion order (b before a), and the double 2.0 keeps its ".0".
  EXPECT_EQ(dump(v), R"({"b":1,"a":[true,null,2.0,"x"],"e":{},"f":[],"o":{"k":-3}})");
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    2.0,\n    \"x\"\n  ],\n"
            "  \"e\": {},\n  \"f\": [],\n  \"o\": {\n    \"k\": -3\n  }\n}");
  // The pretty output reads back to a value equal to the original.
  auto back = parse(dump_pretty(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

// Control characters in a string found are escaped: C0 (U+0000..U+001F), DEL and the C1
// controls U+0080..U+009F; quotes and backslashes too. Other text is written as it is.
TEST(JsonDescribe, ControlCharactersOfAStringFound) {
  const Case cases[] = {
      {"a\"b\\c", "string \"a\\\"b\\\\c\""},
      {"\n\r\t", "string \"\\n\\r\\t\""},
      {"\x01\x1f\x7f", "string \"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x80|\xC2\x85|\xC2\x9F", "string \"\\u{80}|\\u{85}|\\u{9f}\""},
      // U+00A0 and up are no control characters; U+0100 is written with a C4 lead byte.
      {"\xC2\xA0\xC2\xBF\xC4\x80 Vi\xE1\xBB\x87t \xF0\x9F\x92\xA9",
       "string \"\xC2\xA0\xC2\xBF\xC4\x80 Vi\xE1\xBB\x87t \xF0\x9F\x92\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_string(c.input), c.want) << c.input;
  // A NUL is shown as \0. The view's explicit length keeps both the NUL and the x after it.
  EXPECT_EQ(describe_string(std::string_view("\0x", 2)), "string \"\\0x\"");
  // The same in the reader's text, from an escape and from raw bytes.
  Reader r("\"\\u0085\xC2\x9A\"");
  double d = 0;
  EXPECT_FALSE(r.read_f64(d));
  // Column 10 is the end of the 10-byte text, where the string value has been read.
  EXPECT_EQ(r.error_text(),
            "invalid type: string \"\\u{85}\\u{9a}\", expected f64 at line 1 column 10");
}

TEST(JsonDescribe, ValueFound) {
  EXPECT_EQ(describe(nullptr), "null");
  EXPECT_EQ(describe(true), "boolean `true`");
  EXPECT_EQ(describe(false), "boolean `false`");
  EXPECT_EQ(describe(Json(0)), "integer `0`");
  EXPECT_EQ(describe(Json(-12)), "integer `-12`");
  EXPECT_EQ(describe(Json(18446744073709551615ull)), "integer `18446744073709551615`");
  EXPECT_EQ(describe(Json(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe(Json(12.0)), "floating point `12.0`");
  // Unlike write_double, describe writes floats without an exponent: 1e21 in full, and 1.5e-7 as
  // 0.00000015.
  EXPECT_EQ(describe(Json(1e21)), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe(Json(1.5e-7)), "floating point `0.00000015`");
  EXPECT_EQ(describe(Json("a\"b\\c\n\t\x01")), "string \"a\\\"b\\\\c\\n\\t\\u{1}\"");
  // Arrays and objects are described by their kind only.
  EXPECT_EQ(describe(Json::array()), "sequence");
  EXPECT_EQ(describe(Json::object()), "map");
}

}  // namespace
}  // namespace qm::json
