// Reading the transcription service's reply and writing it for the page.
#include "lib/records.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// kSub and kAccount are spliced into body_with to build a complete, valid response.
const std::string kSub = R"({"active":true,"renewsAt":"2026-01-01T00:00:00Z"})";
const std::string kAccount =
    R"({"userId":"u1","email":"a@b.vn","name":"Lan","avatarUrl":"https://x/a.png",)"
    R"("freeRemainingSeconds":1800,"walletBalanceVnd":25000.5,"subscription":)" +
    kSub + "}";

// Puts the account as the last member after a fixed prefix, so the error columns in the account
// cases count from a known offset.
std::string body_with(const std::string& account) {
  return R"({"text":"xin chào","seconds":12,"chargedVnd":0.5,"account":)" + account + "}";
}

// Folds success and failure into one string, either the re-serialised JSON or the error after
// "error: ", so each case is a single comparison.
std::string outcome(const std::string& body) {
  auto r = parse_transcribe_response(body);
  return r ? transcribe_response_to_json(*r) : "error: " + r.error();
}

TEST(TranscribeResponse, ReadsAndWritesEveryField) {
  auto r = parse_transcribe_response(body_with(kAccount));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "xin chào");
  EXPECT_EQ(r->seconds, 12.0);
  EXPECT_EQ(r->chargedVnd, 0.5);
  EXPECT_EQ(r->account.userId, "u1");
  EXPECT_EQ(r->account.avatarUrl, "https://x/a.png");
  EXPECT_EQ(r->account.walletBalanceVnd, 25000.5);
  EXPECT_TRUE(r->account.subscription.active);
  // Numbers are written with at least one decimal, so 12 becomes 12.0 and 1800 becomes 1800.0, and
  // keys come out in declaration order whatever order they came in.
  EXPECT_EQ(transcribe_response_to_json(*r),
            R"({"text":"xin chào","seconds":12.0,"chargedVnd":0.5,"account":{"userId":"u1",)"
            R"("email":"a@b.vn","name":"Lan","avatarUrl":"https://x/a.png",)"
            R"("freeRemainingSeconds":1800.0,"walletBalanceVnd":25000.5,)"
            R"("subscription":{"active":true,"renewsAt":"2026-01-01T00:00:00Z"}}})");
}

TEST(TranscribeResponse, AcceptedForms) {
  // Every body below must serialise to exactly this text; optional fields that are absent or null
  // come out as null.
  const std::string written =
      R"({"text":"hi","seconds":1.5,"chargedVnd":0.0,"account":{"userId":"u","email":"e",)"
      R"("name":"n","avatarUrl":null,"freeRemainingSeconds":-3.0,"walletBalanceVnd":100.0,)"
      R"("subscription":{"active":false,"renewsAt":null}}})";
  // Both object and array forms are accepted. In the array form fields are positional (text,
  // seconds, chargedVnd, account), and account and subscription may each use either form
  // independently.
  const char* bodies[] = {
      // any key order, unknown keys of any shape skipped at every level
      R"({"account":{"subscription":{"extra":[{"deep":[[[]]]}],"active":false},"walletBalanceVnd":1e2,)"
      R"("freeRemainingSeconds":-3,"name":"n","email":"e","userId":"u","plan":{"a":null}},)"
      R"("chargedVnd":0,"more":"x","seconds":1.5,"text":"hi"})",
      // skipped values are any well-formed JSON: numbers beyond a double, lone surrogates
      R"({"big":1e400,"lone":"\uDC00","pair":["\uD800x",{"\uDBFF":-1e999}],"text":"hi",)"
      R"("seconds":1.5,"chargedVnd":0,"account":{"userId":"u","email":"e","name":"n",)"
      R"("freeRemainingSeconds":-3,"walletBalanceVnd":100,"subscription":{"active":false}}})",
      // null optionals, whitespace around
      " \r\n\t{\"text\":\"hi\",\"seconds\":1.5,\"chargedVnd\":0,\"account\":{\"userId\":\"u\","
      "\"email\":\"e\",\"name\":\"n\",\"avatarUrl\":null,\"freeRemainingSeconds\":-3,"
      "\"walletBalanceVnd\":100,\"subscription\":{\"active\":false,\"renewsAt\":null}}}\n ",
      // the array form, nested records in either form
      R"(["hi",1.5,0,["u","e","n",null,-3,100,{"active":false}]])",
      R"(["hi",15e-1,0,{"userId":"u","email":"e","name":"n","freeRemainingSeconds":-3,)"
      R"("walletBalanceVnd":100,"subscription":[false,null]}])",
  };
  for (const char* b : bodies) EXPECT_EQ(outcome(b), written) << b;
}

// Each refusal is compared in full, message and position, so any change in wording or column
// counting is caught.
TEST(TranscribeResponse, Refusals) {
  // Account fields up to and including a trailing comma, so each case appends its own subscription
  // part.
  const std::string ok_account = R"({"userId":"u","email":"e","name":"n",)"
                                 R"("freeRemainingSeconds":1,"walletBalanceVnd":2,)";
  struct Case {
    std::string body;
    const char* want;
  };
  // Columns are 1-based, and a duplicate key is placed at its closing quote: in
  // {"text":"a","text":"a"} the second "text" ends at column 18.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html><body>502</body></html>", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct TranscribeResponse at line 1 column 4"},
      {"\"ok\"",
       "invalid type: string \"ok\", expected struct TranscribeResponse at line 1 column 4"},
      {"[]",
       "invalid length 0, expected struct TranscribeResponse with 4 elements at line 1 column 2"},
      {"[\"a\",1]",
       "invalid length 2, expected struct TranscribeResponse with 4 elements at line 1 column 7"},
      // 40 bytes, no "account": placed just after the closing brace
      {R"({"text":"hi","seconds":1,"chargedVnd":0})",
       "missing field `account` at line 1 column 40"},
      {R"({"text":"hi","chargedVnd":0})", "missing field `seconds` at line 1 column 28"},
      {R"({"text":"a","text":"a"})", "duplicate field `text` at line 1 column 18"},
      {"{\"text\":\"a\",\n\"text\"  :1}", "duplicate field `text` at line 2 column 8"},
      {R"({"text":"hi","seconds":"12"})",
       "invalid type: string \"12\", expected f64 at line 1 column 27"},
      {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":["a"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"text":"hi","seconds":1e999})", "number out of range at line 1 column 28"},
      // C1 controls in a string found are escaped, from an escape or raw
      {"{\"text\":\"hi\",\"seconds\":\"\\u0085\xC2\x9F\"}",
       "invalid type: string \"\\u{85}\\u{9f}\", expected f64 at line 1 column 33"},
      {body_with(ok_account + R"("subscription":null})"),
       "invalid type: null, expected struct Subscription at line 1 column 162"},
      {body_with(ok_account.substr(0, ok_account.size() - 1) + "}"),
       "missing field `subscription` at line 1 column 143"},
      {body_with(ok_account + R"("subscription":{"renewsAt":null}})"),
       "missing field `active` at line 1 column 175"},
      {body_with(ok_account + R"("subscription":{"active":1}})"),
       "invalid type: integer `1`, expected a boolean at line 1 column 169"},
      {body_with(ok_account + R"("avatarUrl":7,"subscription":{"active":true}})"),
       "invalid type: integer `7`, expected a string at line 1 column 156"},
      {body_with(ok_account + R"("subscription":["x"]})"),
       "invalid type: string \"x\", expected a boolean at line 1 column 162"},
      {body_with(ok_account + R"("subscription":[true]})"),
       "invalid length 1, expected struct Subscription with 2 elements at line 1 column 164"},
      {body_with(R"(["u","e","n",null,1,2,{"active":true}])") + " x",
       "trailing characters at line 1 column 101"},
      {R"(["hi",1,0,["u","e","n",null,1,2,[true,null],]])", "trailing comma at line 1 column 45"},
      {R"(["hi",1,0,["u","e","n",null,1,2,[true,null],3]])",
       "trailing characters at line 1 column 45"},
      {R"({"text":"hi",})", "trailing comma at line 1 column 14"},
      {R"({"text":"hi","x":{"y":[1,2)", "EOF while parsing a list at line 1 column 26"},
      {R"({"text":"hi","x":{"y":[1,2}]})", "expected `,` or `]` at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), std::string("error: ") + c.want) << c.body;
}

// Every number is read as a double. A 30-digit integer rounds, the 64-bit minimum is kept exactly,
// and 1e-400 underflows to 0.0, while 1e999 in a read field is an error.
TEST(TranscribeResponse, NumbersBecomeDoubles) {
  auto r = parse_transcribe_response(R"(["t",123456789012345678901234567890,-9223372036854775808,)"
                                     R"(["u","e","n",null,1e-400,0.1,[true,null]]])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->seconds, 1.2345678901234568e29);
  EXPECT_EQ(r->chargedVnd, -9223372036854775808.0);
  EXPECT_EQ(r->account.freeRemainingSeconds, 0.0);
}

TEST(TranscribeResponse, HostileBodiesGiveAnError) {
  // A skipped member may be nested to any depth; a record's own values are bounded.
  std::string deep(1'000'000, '[');
  deep += std::string(1'000'000, ']');
  auto r = parse_transcribe_response(R"({"x":)" + deep + R"(,"text":"t","seconds":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `chargedVnd` at line 1 column 2000029");
  // An unclosed list reports EOF after its last byte, which is 5 + 5,000,000 = column 5000005.
  auto open = parse_transcribe_response(R"({"x":)" + std::string(5'000'000, '['));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "EOF while parsing a list at line 1 column 5000005");
  // A top-level array is taken as the positional form, so its first element must be the text
  // string, and a nested array there is refused at once.
  auto opens = parse_transcribe_response(std::string(3'000'000, '['));
  ASSERT_FALSE(opens);
  EXPECT_EQ(opens.error(), "invalid type: sequence, expected a string at line 1 column 1");
  // A 30,000,000-byte string in an unknown account member must still parse.
  std::string big_text(30'000'000, 'a');
  auto big = parse_transcribe_response(
      body_with(R"({"userId":"u","email":"e","name":"n","freeRemainingSeconds":1,)"
                R"("walletBalanceVnd":2,"subscription":{"active":true},"t":")" +
                big_text + "\"}"));
  EXPECT_TRUE(big) << big.error().substr(0, 100);
}

}  // namespace
}  // namespace qm
