// The service client against the local fake service.
#include "lib/service_client.h"

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/store.h"
#include "tests/support/fake_service_suite.h"
#include "tests/support/slow_reader.h"
#include "tests/support/test_runtime.h"
#include "tests/support/wav_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::has_header;
using testing::header_of;
using testing::make_wav;

// Each test gets a fresh fake service from the suite as svc, plus a TestApp whose stores the
// api_request tests fill through sign_in.
class ServiceClient : public testing::FakeServiceSuite {
 protected:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    // Both SetUp and TearDown pass zero, so a test that shortens the timeouts does not carry them
    // into the next test.
    set_service_timeouts_for_tests(0ms, 0ms);
  }
  void TearDown() override { set_service_timeouts_for_tests(0ms, 0ms); }

  // With the defaults this is a plain upload: language "auto", no prompt, the fake's own address
  // and the token it accepts. An empty base means svc->base_url(). The 1600 samples make 3200 data
  // bytes after a 44-byte header.
  std::expected<TranscribeResponse, std::string> upload(const std::string& language = "auto",
                                                        const std::string& prompt = "",
                                                        const std::string& base = "",
                                                        const std::string& token = "test-token") {
    return transcribe(base.empty() ? svc->base_url() : base, token, language, prompt,
                      make_wav(1600));
  }

  // A signed-in app whose settings point at the fake service (the token in its plain form).
  void sign_in(const std::string& base) {
    // Writes the two stores api_request reads. A failed ASSERT in this void helper only returns
    // from the helper, so the calling test goes on.
    auto secure = app.rt->store("secure.json");
    ASSERT_TRUE(secure);
    (*secure)->set("session_token", "test-token");
    auto settings = app.rt->store("settings.json");
    ASSERT_TRUE(settings);
    (*settings)->set("apiBaseUrl", base);
  }

  testing::TestApp app;
};

// The account is not scripted, so the response's account values come from the fake service itself.
TEST_F(ServiceClient, TranscribeSendsTheFormAndReadsTheAnswer) {
  svc->script({{"text", "Xin chào thế giới"}, {"seconds", 12}, {"chargedVnd", 250}});
  auto r = upload("vi", "  Tên riêng: Quỳnh  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Xin chào thế giới");
  EXPECT_EQ(r->seconds, 12.0);
  EXPECT_EQ(r->chargedVnd, 250.0);
  EXPECT_EQ(r->account.email, "lan@example.com");

  // The fake logs each request as it arrived, so these checks see the bytes on the wire, not what
  // the client meant to send.
  auto req = svc->requests().at(0);
  EXPECT_EQ(req["error"], nullptr) << req["error"];  // the service checked form and WAV
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["rawPath"], "/v1/transcribe");
  EXPECT_EQ(header_of(req, "Authorization"), "Bearer test-token");
  // The exact Accept value and the missing User-Agent fix which headers the client adds on its
  // own.
  EXPECT_EQ(header_of(req, "Accept"), "*/*");
  EXPECT_FALSE(has_header(req, "User-Agent"));
  EXPECT_TRUE(header_of(req, "Content-Type").starts_with("multipart/form-data; boundary="));
  auto parts = req["parts"];
  // Exactly three parts in this order. The prompt is sent untouched, outer spaces included, and
  // the text parts carry no content type.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "audio");
  EXPECT_EQ(parts[0]["filename"], "recording.wav");
  EXPECT_EQ(parts[0]["contentType"], "audio/wav");
  EXPECT_EQ(parts[0]["size"], 44 + 3200);
  EXPECT_EQ(parts[1]["name"], "language");
  EXPECT_EQ(parts[1]["text"], "vi");
  EXPECT_EQ(parts[1]["contentType"], nullptr);
  EXPECT_EQ(parts[2]["name"], "initial_prompt");
  EXPECT_EQ(parts[2]["text"], "  Tên riêng: Quỳnh  ");
}

// Only the exact lowercase "auto" or an empty language omits the language part. A prompt that is
// only whitespace, non-ASCII spaces included, is dropped, while a prompt with other text keeps its
// surrounding newlines.
TEST_F(ServiceClient, OptionalPartsFollowLanguageAndPrompt) {
  struct Case {
    std::string language, prompt;
    std::vector<std::string> parts;  // "name=text" after "audio"
  };
  std::vector<Case> cases = {
      {"auto", "", {}},
      {"", "", {}},
      {"Auto", "", {"language=Auto"}},
      {" auto", "", {"language= auto"}},
      {"auto", " \n\t \r\n", {}},
      {"auto", "\xE3\x80\x80\xC2\xA0", {}},  // ideographic and no-break spaces only
      {"en", "x", {"language=en", "initial_prompt=x"}},
      {"", "\nline\n", {"initial_prompt=\nline\n"}},
  };
  for (const auto& c : cases) {
    svc->reset();
    auto r = upload(c.language, c.prompt);
    ASSERT_TRUE(r) << r.error();
    auto parts = svc->requests().at(0)["parts"];
    std::vector<std::string> got;
    // The loop starts at 1 to skip the audio part, which is checked separately below.
    for (size_t i = 1; i < parts.size(); ++i)
      got.push_back(parts[i]["name"].get<std::string>() + "=" +
                    parts[i]["text"].get<std::string>());
    EXPECT_EQ(parts[0]["name"], "audio");
    EXPECT_EQ(got, c.parts) << "language '" << c.language << "' prompt '" << c.prompt << "'";
  }
}

// One slash and three slashes both collapse, so the path is exactly /v1/transcribe and never
// //v1/transcribe.
TEST_F(ServiceClient, TrailingSlashesOfTheBaseAreDropped) {
  for (auto suffix : {"/", "///"}) {
    svc->reset();
    auto r = upload("auto", "", svc->base_url() + suffix);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(svc->requests().at(0)["rawPath"], "/v1/transcribe");
  }
}

// An empty token gives "not signed in". A token with CR or LF, and a base that is empty, only
// slashes, or has no scheme, all fail while the request is built.
TEST_F(ServiceClient, TranscribeRefusalsSendNothing) {
  struct Case {
    std::string base, token, want;
  };
  std::vector<Case> cases = {
      {svc->base_url(), "", "not signed in"},
      {svc->base_url(), "test-token\r\nX-Evil: 1", "builder error"},
      {svc->base_url(), "tok\n", "builder error"},
      {"", "test-token", "builder error"},
      {"///", "test-token", "builder error"},
      {"127.0.0.1:1", "test-token", "builder error"},
      {"api.quillmote.dev", "test-token", "builder error"},
  };
  for (const auto& c : cases) {
    auto r = transcribe(c.base, c.token, "auto", "", make_wav(10));
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error(), c.want) << "base '" << c.base << "'";
  }
  // svc is not reset inside the loop, so this single check covers all seven cases.
  EXPECT_EQ(svc->requests().size(), 0u);
}

// Each base is tried with both transcribe and api_request. Plain http is allowed only to a
// loopback host, and the uppercase scheme and host show the check ignores case.
TEST_F(ServiceClient, TokenGoesOverPlainHttpOnlyToThisMachine) {
  const std::string port = std::to_string(svc->port());
  struct Case {
    std::string base;
    bool sent;
    std::string path;  // where the upload arrives, when sent
  };
  const std::vector<Case> cases = {
      {"http://example.test", false, ""},
      // Reaches this machine's service too, but it is not a loopback address.
      {"http://0.0.0.0:" + port, false, ""},
      {"http://127.0.0.1:" + port, true, "/v1/transcribe"},
      {"HTTP://LOCALHOST:" + port + "/", true, "/v1/transcribe"},
      // Read as the URL parser reads it: the host is 127.0.0.1, whatever else reads the text.
      {"http://127.0.0.1:" + port + "\\@example.test", true, "/@example.test/v1/transcribe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    svc->reset();
    auto up = upload("auto", "", c.base);
    // api_request reads its base from settings, so each case stores its own base before calling
    // it.
    sign_in(c.base);
    auto api = api_request(app.app, "GET", "/v1/account", std::nullopt);
    auto reqs = svc->requests();
    if (!c.sent) {
      ASSERT_FALSE(up);
      ASSERT_FALSE(api);
      EXPECT_EQ(up.error(), kPlainHttpRefused);
      EXPECT_EQ(api.error(), kPlainHttpRefused);
      // The refusal names the "apiBaseUrl" setting, so the text tells the user which setting to
      // change.
      EXPECT_TRUE(up.error().find("\"apiBaseUrl\"") != std::string::npos);
      EXPECT_EQ(reqs.size(), 0u);
      continue;
    }
    // Both went to the local service (which knows no path but its own: a 404 there is fine).
    ASSERT_EQ(reqs.size(), 2u);
    // For http the URL parser treats the backslash as a path slash, so the host ends there and
    // "\@example.test" becomes a path prefix before /v1/transcribe.
    EXPECT_EQ(reqs[0]["rawPath"], c.path);
    EXPECT_EQ(header_of(reqs[1], "Authorization"), "Bearer test-token");
  }
}

// After each reset one fault is queued and one upload made. A body exactly kServiceAnswer bytes
// long comes back whole inside "api error 502: ", while one byte more ends with the limit text
// instead.
TEST_F(ServiceClient, TranscribeFailureTexts) {
  // The largest answer taken, in full; one byte more ends the upload with its own text.
  const std::string big(http::limits::kServiceAnswer, 'x');
  // The transport error texts name this full address.
  auto url = svc->base_url() + "/v1/transcribe";
  struct Case {
    Json fault;
    std::string want;
  };
  // For a 200 answer, the parser's message is followed by " — body: " and the body as received.
  // The redirect loop error names the address the client reached at hop 10.
  std::vector<Case> cases = {
      {{{"status", 500}, {"body", "boom"}}, "api error 500: boom"},
      {{{"status", 401}, {"body", "unauthorized"}}, "api error 401: unauthorized"},
      {{{"status", 404}, {"body", ""}}, "api error 404: "},
      {{{"status", 502}, {"bodySize", big.size()}}, "api error 502: " + big},
      {{{"status", 502}, {"bodySize", big.size() + 1}},
       "response body over the limit of 4 MiB for url (" + url + ")"},
      {{{"status", 200}, {"body", ""}},
       "bad transcribe response: EOF while parsing a value at line 1 column 0 — body: "},
      {{{"status", 200}, {"body", "<html>oops</html>"}},
       "bad transcribe response: expected value at line 1 column 1 — body: <html>oops</html>"},
      {{{"status", 200}, {"body", "null"}},
       "bad transcribe response: invalid type: null, expected struct TranscribeResponse at line "
       "1 column 4 — body: null"},
      // A body cut off counts as empty.
      {{{"status", 200}, {"body", std::string(400, '{')}, {"dropMidBody", true}},
       "bad transcribe response: EOF while parsing a value at line 1 column 0 — body: "},
      {{{"redirectLoop", true}}, "error following redirect for url (" + url + "?hop=10)"},
  };
  for (const auto& c : cases) {
    svc->reset();
    svc->add_fault(c.fault);
    auto r = upload();
    ASSERT_FALSE(r) << c.fault.dump();
    // Uses == rather than EXPECT_EQ so a failing multi-megabyte expected text is not printed, and
    // the actual text is cut to 300 characters.
    EXPECT_TRUE(r.error() == c.want) << c.fault.dump() << "\n got: " << r.error().substr(0, 300);
  }
}

// The client does not check the token itself: the fake's 401 comes back like any other status with
// its body.
TEST_F(ServiceClient, WrongTokenIsTheServicesOwn401) {
  auto r = upload("auto", "", "", "someone-else");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "api error 401: unauthorized");
}

// The fake holds the connection for 5 s without answering. Ending in under 3 s shows the 400 ms
// timeout ended the upload, not the fake closing the connection.
TEST_F(ServiceClient, ServiceThatNeverAnswersEndsAfterTheHeadTime) {
  set_service_timeouts_for_tests(400ms, 400ms);
  svc->add_fault({{"noAnswer", true}, {"holdSeconds", 5}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = upload();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error sending request for url (" + svc->base_url() + "/v1/transcribe)");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
}

// With the program's own times: sending takes longer than the 30 s until the head.
TEST_F(ServiceClient, ALongDictationOverASlowUplinkIsTranscribed) {
  // A complete TranscribeResponse, account included, since the slow reader sends this text as
  // given.
  const std::string answer =
      R"({"text":"dài","seconds":40,"chargedVnd":0,"account":{"userId":"u","email":"e",)"
      R"("name":"n","avatarUrl":null,"freeRemainingSeconds":1,"walletBalanceVnd":0,)"
      R"("subscription":{"active":false,"renewsAt":null}}})";
  // A 50 s dictation as the program records it (mono 16-bit at the sound server's 48 kHz:
  // 4.8 MB) read at 128 KiB/s, a 1 Mbit/s uplink: 37 s; the answer 5 s after the whole of it.
  testing::SlowReader srv({128 * 1024, SIZE_MAX, 0ms, 5000ms, answer});
  // 50 × 48000 = 2,400,000 samples at 2 bytes each gives about 4.8 MB. Success shows no overall
  // deadline cuts off a send that keeps moving.
  auto r = transcribe(srv.base_url(), "test-token", "auto", "", make_wav(50 * 48000, 48000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "dài");
}

// A service that never stands still but takes only 8 KiB every 29 s: a 3 s dictation ends
// with the sending error once 30 s have brought less than the least pace.
TEST_F(ServiceClient, AnUploadTakenInATrickleEndsWithinTwoMinutes) {
  testing::SlowReader srv({.step = 8 * 1024, .every = 29000ms});
  const auto wav = make_wav(3 * 48000, 48000);
  // 3 × 48000 × 2 + 44 = 288,044 bytes. At 8 KiB per 29 s that would take about 35 steps, or some
  // 17 minutes, so body_read below sent shows the client gave up first.
  const size_t sent = wav.size();
  auto t0 = std::chrono::steady_clock::now();
  auto r = transcribe(srv.base_url(), "test-token", "auto", "", wav);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error sending request for url (" + srv.url() + ")");
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 2min);
  EXPECT_LT(srv.body_read(), sent) << "the service had the whole recording";
}

TEST_F(ServiceClient, AnUploadThatStopsMovingEndsAfterThirtySeconds) {
  // The connection's buffers take the first megabytes for a second or so after the service
  // stops reading: it stops for 34 s, so that 30 s pass with no byte taken.
  testing::SlowReader srv({1024 * 1024, 64 * 1024, 34000ms, 0ms});
  auto t0 = std::chrono::steady_clock::now();
  // 4 Mi samples at 2 bytes each make an 8 MiB body, more than the connection's buffers hold, so
  // the send must stall.
  auto r = transcribe(srv.base_url(), "test-token", "auto", "", make_wav(4 * 1024 * 1024));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error sending request for url (" + srv.url() + ")");
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 34s);  // before the service reads on
}

// Settings point at the fake, but secure.json has no token, so the request is refused before any
// connection is made.
TEST_F(ServiceClient, ApiRequestNeedsAStoredToken) {
  auto settings = app.rt->store("settings.json");
  (*settings)->set("apiBaseUrl", svc->base_url());
  auto r = api_request(app.app, "GET", "/v1/account", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not signed in");
  EXPECT_EQ(svc->requests().size(), 0u);
}

// Trailing slashes of the base and leading slashes of the path collapse into one, a path without a
// slash gets one, an empty path gives "/", and the query goes out byte for byte with %20 left
// encoded.
TEST_F(ServiceClient, ApiRequestJoinsBaseAndPathWithOneSlash) {
  struct Case {
    std::string base_suffix, path, want_raw;
  };
  std::vector<Case> cases = {
      {"", "/v1/account", "/v1/account"},
      {"/", "/v1/account", "/v1/account"},
      {"//", "//v1/account", "/v1/account"},
      {"", "v1/account", "/v1/account"},
      {"", "/v1/billing/payment/p7?x=1&y=%20", "/v1/billing/payment/p7?x=1&y=%20"},
      {"/", "", "/"},
  };
  for (const auto& c : cases) {
    svc->reset();
    sign_in(svc->base_url() + c.base_suffix);
    auto r = api_request(app.app, "GET", c.path, std::nullopt);
    auto reqs = svc->requests();
    ASSERT_EQ(reqs.size(), 1u) << c.path;
    EXPECT_EQ(reqs[0]["rawPath"], c.want_raw) << c.path;
    EXPECT_EQ(header_of(reqs[0], "Authorization"), "Bearer test-token");
  }
}

TEST_F(ServiceClient, ApiRequestBodiesAndValues) {
  sign_in(svc->base_url());
  auto account = api_request(app.app, "GET", "/v1/account", std::nullopt);
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ((*account)["name"], "Nguyễn Thị Lan");

  svc->reset();
  // The Json body is sent compactly, with members in the order written and Content-Type
  // application/json.
  auto topup = api_request(app.app, "POST", "/v1/billing/topup",
                           Json{{"kind", "topup"}, {"amountVnd", 50000}});
  ASSERT_TRUE(topup) << topup.error();
  auto req = svc->requests().at(0);
  EXPECT_EQ(req["body"], R"({"kind":"topup","amountVnd":50000})");
  EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
  // The payment is followed until it is paid, and the account then shows the money.
  auto path = "/v1/billing/payment/" + (*topup)["paymentId"].get<std::string>();
  // svc is not reset between these three calls, so the fake's payment and wallet state carries
  // from one to the next.
  EXPECT_EQ((*api_request(app.app, "GET", path, std::nullopt))["status"], "pending");
  EXPECT_EQ((*api_request(app.app, "GET", path, std::nullopt))["status"], "paid");
  EXPECT_EQ((*api_request(app.app, "GET", "/v1/account", std::nullopt))["walletBalanceVnd"],
            100000.0);

  // No body: no bytes and no content type. A JSON false is a body like any other.
  svc->reset();
  // One fault is queued before each of the two posts, one per request.
  svc->add_fault({{"status", 200}, {"body", "{}"}, {"contentType", "application/json"}});
  ASSERT_TRUE(api_request(app.app, "POST", "/v1/billing/topup", std::nullopt));
  svc->add_fault({{"status", 200}, {"body", "{}"}, {"contentType", "application/json"}});
  ASSERT_TRUE(api_request(app.app, "POST", "/v1/billing/topup", Json(false)));
  auto reqs = svc->requests();
  EXPECT_EQ(reqs[0]["bodyLength"], 0);
  EXPECT_FALSE(has_header(reqs[0], "Content-Type"));
  EXPECT_EQ(reqs[1]["body"], "false");

  // Any JSON value is a success.
  for (auto body : {"[]", "null", "42", " \"x\" "}) {
    svc->add_fault({{"status", 200}, {"body", body}});
    auto r = api_request(app.app, "GET", "/v1/anything", std::nullopt);
    ASSERT_TRUE(r) << body << ": " << r.error();
    EXPECT_EQ(*r, Json::parse(body));
  }
}

// With status 200 or 202, a body that is not exactly one JSON value gives "bad response: ", the
// parser message, a dash and the body. Other statuses give "api error N: " with the body as sent,
// and the size limit applies on success too.
TEST_F(ServiceClient, ApiRequestFailureTexts) {
  sign_in(svc->base_url());
  struct Case {
    Json fault;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"status", 200}, {"body", ""}},
       "bad response: EOF while parsing a value at line 1 column 0 — "},
      {{{"status", 202}, {"body", "<p>"}}, "bad response: expected value at line 1 column 1 — <p>"},
      {{{"status", 200}, {"body", "{} x"}},
       "bad response: trailing characters at line 1 column 4 — {} x"},
      {{{"status", 403}, {"body", "{\"error\":\"no\"}"}}, "api error 403: {\"error\":\"no\"}"},
      {{{"status", 200}, {"bodySize", http::limits::kServiceAnswer + 1}},
       "response body over the limit of 4 MiB for url (" + svc->base_url() + "/v1/account)"},
  };
  for (const auto& c : cases) {
    svc->add_fault(c.fault);
    auto r = api_request(app.app, "GET", "/v1/account", std::nullopt);
    ASSERT_FALSE(r) << c.fault.dump();
    EXPECT_EQ(r.error(), c.want);
  }
  (*app.rt->store("settings.json"))->set("apiBaseUrl", "");
  auto r = api_request(app.app, "GET", "/v1/account", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "builder error");
}

}  // namespace
}  // namespace qm
