// The page's commands through the dispatcher, on the headless runtime: names, parameter
// rules, results and the effects the commands have on the status and the audio queue.
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "audio/audio_worker.h"
#include "lib/app_state.h"
#include "lib/recording.h"
#include "lib/status.h"
#include "platform/store.h"
#include "tests/support/audio_fake_capture.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_runtime.h"
#include "tests/support/wait_until.h"
#include "tests/support/wav_fixture.h"

namespace qm {
namespace {

using testing::TestApp;

// The exact command list, in order: the comparison is between vectors, so any reordering, extra
// name or missing name fails the test.
const std::vector<std::string> kTwelve = {
    "start_recording", "stop_and_transcribe", "cancel_recording", "is_recording",
    "get_settings",    "set_settings",        "get_token",        "set_token",
    "clear_token",     "open_login",          "api_get",          "api_post"};

// Each test gets a fresh headless app and its own AppState. The receiving end of the audio channel
// stays here instead of going to a worker, so tests can read what a command queued, or drop it to
// make sending fail.
struct CommandsTest : ::testing::Test {
  TestApp t;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // Optional so that reset() can drop the receiver part-way through a test. Sends on state->tx
  // after that are what the tests treat as an ended worker.
  std::optional<AudioReceiver> rx;

  CommandsTest() {
    // make_channel gives a sender and a receiver. The sender goes into the shared state that the
    // command handlers use, and the receiver is kept for the test.
    auto [tx, r] = make_channel<AudioCmd>();
    state->tx = std::move(tx);
    // The recording flag is a shared atomic that starts false. The handlers and, in
    // CommandsRealWorker, the worker thread read and write the same object.
    state->recording = std::make_shared<std::atomic<bool>>(false);
    rx.emplace(std::move(r));
    // The handlers can reach the state only once the runtime manages it. CommandsTestNoState shows
    // what each command answers without this.
    t.rt->manage<AppState>(state);
  }

  // Dispatches and returns (handled, answer); the answer is empty when none came.
  std::pair<bool, std::optional<CommandResult>> call(const std::string& cmd,
                                                     Json args = Json::object()) {
    // `answer` keeps the last reply and `answers` counts every reply, so a command that replies
    // twice is still reported below.
    std::optional<CommandResult> answer;
    int answers = 0;
    // dispatch_command returns whether the name matched a command. For an unknown name the reply
    // callback must never run, which leaves `answer` empty.
    bool handled =
        dispatch_command(CommandRequest{cmd, std::move(args), t.app, [&](CommandResult r) {
                                          answer = std::move(r);
                                          ++answers;
                                        }});
    EXPECT_LE(answers, 1) << cmd << " answered more than once";
    return {handled, answer};
  }

  // Returns the value of a command that must succeed. If there is no answer or the answer is an
  // error, it records a non-fatal failure and returns a marker text, so the test goes on and its
  // own comparisons show the mismatch.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto [handled, r] = call(cmd, std::move(args));
    EXPECT_TRUE(handled) << cmd;
    if (!r) {
      ADD_FAILURE() << cmd << " gave no answer";
      return Json("<none>");
    }
    // A CommandResult tests false when it holds an error. Then error() gives the payload, and
    // otherwise ** gives the value.
    if (!*r) {
      ADD_FAILURE() << cmd << " failed: " << r->error();
      return Json("<error>");
    }
    return **r;
  }

  // Returns the error text of a command that must fail. It gives "" after recording a failure when
  // the command succeeded or never answered.
  std::string err(const std::string& cmd, Json args = Json::object()) {
    auto [handled, r] = call(cmd, std::move(args));
    EXPECT_TRUE(handled) << cmd;
    if (!r || *r) {
      ADD_FAILURE() << cmd << " did not fail";
      return "";
    }
    EXPECT_TRUE(r->error().is_string()) << "errors reach the page as texts";
    // A non-string error is dumped to text so that the caller's comparison still prints something
    // readable.
    return r->error().is_string() ? r->error().get<std::string>() : r->error().dump();
  }

  // Drains every command queued so far without blocking, in the order sent. Each call therefore
  // sees only what was sent since the previous drain.
  std::vector<AudioCmd::Kind> sent() {
    std::vector<AudioCmd::Kind> out;
    while (auto m = rx->try_recv()) out.push_back(m->kind);
    return out;
  }

  // Unlike sent(), this does not clear anything: it returns every "status" payload recorded so
  // far, oldest first, so counts add up across calls within one test.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (auto& e : t.rt->events_named("status")) out.push_back(e.payload);
    return out;
  }

  // Points the settings at the service and stores its token (in the plain form the store
  // still reads).
  void sign_in_to(const testing::FakeService& svc, bool auto_paste = true) {
    // Starting from get_settings keeps the record complete and changes only two fields.
    // set_settings refuses a record that lacks a field.
    Json s = ok("get_settings");
    s["apiBaseUrl"] = svc.base_url();
    s["autoPaste"] = auto_paste;
    ok("set_settings", Json{{"settings", s}});
    // The token is written straight into the store file instead of going through set_token.
    put("secure.json", "session_token", testing::FakeService::token());
  }

  // Writes one key into a runtime store file and saves it. ASSERT inside a void helper returns
  // only from the helper, and the failure is still recorded for the test.
  void put(const std::string& file, const std::string& key, Json value) {
    auto store = t.rt->store(file);
    ASSERT_TRUE(store);
    (*store)->set(key, std::move(value));
    ASSERT_TRUE((*store)->save());
  }
};

// The dispatcher's list must equal the twelve names in the same order.
TEST_F(CommandsTest, ServesExactlyTheTwelveNames) { EXPECT_EQ(command_names(), kTwelve); }

// Names are matched exactly. Case, surrounding whitespace, a separator, a prefix or a
// facility-style name all miss, and none of them gets an answer, queues audio or sets a status.
TEST_F(CommandsTest, NearMissesAreNotFoundAndGetNoAnswer) {
  for (const char* name :
       {"Start_recording", "START_RECORDING", "start_recording ", " start_recording",
        "startrecording", "start-recording", "getsettings", "get_Settings", "is_recording\n",
        "api_get2", "api", "", "plugin:app|version", "is_recording\t"}) {
    auto [handled, r] = call(name);
    EXPECT_FALSE(handled) << '"' << name << '"';
    EXPECT_FALSE(r.has_value()) << '"' << name << "\" was answered";
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(command_not_found("startrecording"), "command startrecording not found");
}

// A successful start answers null, queues exactly one Start and sets one "listening" status.
TEST_F(CommandsTest, StartSendsOneStartAndSetsListening) {
  EXPECT_EQ(ok("start_recording"), Json(nullptr));
  EXPECT_EQ(sent(), std::vector{AudioCmd::Kind::Start});
  auto s = statuses();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0],
            (Json{{"state", "listening"}, {"message", "Recording… press the hotkey to stop"}}));
}

// With the flag already set, start answers null but queues nothing and sets no status.
TEST_F(CommandsTest, StartWhileRecordingChangesNothing) {
  state->recording->store(true);
  EXPECT_EQ(ok("start_recording"), Json(nullptr));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(statuses().empty());
}

// With the receiver gone the Start cannot be delivered. The command still answers null, not an
// error, and the failure is reported only through the status.
TEST_F(CommandsTest, StartWithoutWorkerAnswersNullAndSetsError) {
  rx.reset();  // the worker has ended
  EXPECT_EQ(ok("start_recording"), Json(nullptr));
  auto s = statuses();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (Json{{"state", "error"}, {"message", "Audio worker unavailable"}}));
}

// With the flag false, cancel does nothing. With it set, cancel queues one Cancel and sets "idle".
// The flag stays set because no worker clears it, so the second cancel, which cannot be delivered,
// also sets "idle": two statuses in all.
TEST_F(CommandsTest, CancelActsOnlyWhileRecording) {
  EXPECT_EQ(ok("cancel_recording"), Json(nullptr));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(statuses().empty());

  state->recording->store(true);
  EXPECT_EQ(ok("cancel_recording"), Json(nullptr));
  EXPECT_EQ(sent(), std::vector{AudioCmd::Kind::Cancel});
  rx.reset();  // undeliverable: the status still becomes idle
  EXPECT_EQ(ok("cancel_recording"), Json(nullptr));
  auto s = statuses();
  ASSERT_EQ(s.size(), 2u);
  for (auto& p : s) EXPECT_EQ(p, (Json{{"state", "idle"}, {"message", "Đã hủy ghi âm"}}));
}

// The reply is the flag's current value, and unknown arguments are ignored.
TEST_F(CommandsTest, IsRecordingReadsTheFlag) {
  EXPECT_EQ(ok("is_recording"), Json(false));
  state->recording->store(true);
  EXPECT_EQ(ok("is_recording", Json{{"token", "ignored"}}), Json(true));
}

// With the flag false, stop is refused with "not recording" and nothing is queued.
TEST_F(CommandsTest, StopWithoutRecordingFails) {
  EXPECT_EQ(err("stop_and_transcribe"), "not recording");
  EXPECT_TRUE(sent().empty());
}

// The audio worker itself behind the commands, on a microphone that cannot start.
struct CommandsRealWorker : CommandsTest {
  // With no device, every capture start fails. This gives the "no default input device" text that
  // the test expects in both the status and stderr.
  testing::FakeCapture fake;
  std::thread worker;

  // build_tray creates the tray whose tooltip the worker's failure changes. The receiver moves
  // into a thread running the real worker loop, and the optional is reset afterwards because the
  // moved-from value is still engaged.
  CommandsRealWorker() {
    fake.has_device = false;
    EXPECT_TRUE(build_tray(t.app));
    worker = std::thread([this, r = std::move(*rx)]() mutable {
      audio_worker_loop(std::move(r), state->recording, fake);
    });
    rx.reset();
  }
  // The sender is released before join, so the worker's loop can see the channel end and return.
  // Joining first would wait on a worker that still has a live sender.
  ~CommandsRealWorker() override {
    state->tx.release();
    worker.join();
  }
  // Waits (at most 5 s) until `n` statuses have been set.
  bool wait_statuses(size_t n) {
    // Polls every 2 ms for up to 5 s. The result is true only on an exact count, so a surplus
    // status fails as well as a missing one.
    testing::wait_until([&] { return statuses().size() >= n; }, std::chrono::seconds(5),
                        std::chrono::milliseconds(2));
    return statuses().size() == n;
  }
};

// Start i must produce statuses 2i ("listening") and 2i+1 (the error). For example, start 3 waits
// for 8 statuses and checks indexes 6 and 7. The order must hold even when the worker fails first.
TEST_F(CommandsRealWorker, ACaptureThatCannotStartEndsInErrorWithItsTextEveryTime) {
  const Json listening{{"state", "listening"}, {"message", "Recording… press the hotkey to stop"}};
  const Json failed{{"state", "error"}, {"message", "no default input device"}};
  // The worker fails as soon as it has the Start, often before the sender has set
  // "listening": the error must still come after it, on every try.
  constexpr int kStarts = 100;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_EQ(ok("start_recording"), Json(nullptr));
    ASSERT_TRUE(wait_statuses(2u * (i + 1))) << "start " << i;
    auto s = statuses();
    ASSERT_EQ(s[2 * i], listening) << "start " << i;
    ASSERT_EQ(s[2 * i + 1], failed) << "start " << i;
    ASSERT_EQ(t.rt->test_tray("quillmote-tray")->def.tooltip, "Quillmote — error") << "start " << i;
  }
  std::string printed = ::testing::internal::GetCapturedStderr();
  // One device request per Start shows that a failure does not stop later presses from trying
  // again.
  EXPECT_EQ(fake.log().device_requests, kStarts) << "each press tries again";
  std::string line = "mic start error: no default input device\n";
  // The total size is 100 times one line, and the first line is checked in full.
  EXPECT_EQ(printed.size(), line.size() * kStarts);
  EXPECT_EQ(printed.substr(0, line.size()), line);

  // A stop after the failure is refused and leaves the error in place.
  EXPECT_FALSE(ok("is_recording").get<bool>());
  EXPECT_EQ(err("stop_and_transcribe"), "not recording");
  EXPECT_EQ(statuses().size(), 2u * kStarts);
  EXPECT_EQ(statuses().back(), failed);
}

// Each status event starts a recording again, until the counter passes kNested. That gives 1 start
// from the page plus 6 nested starts, so 7 starts and 14 statuses, while the events fire on both
// the command's thread and the worker's thread.
TEST_F(CommandsRealWorker, AStatusListenerThatStartsARecordingDoesNotDeadlock) {
  // Each status starts a recording again from within its event: "listening" on the thread
  // of the command, each "error" on the worker's thread, while it reports the failed start.
  constexpr int kNested = 6;
  std::atomic<int> starts{0};
  // fetch_add counts every status event and starts again only for the first six, which bounds the
  // recursion.
  t.rt->listen("status", [this, &starts](const std::string&) {
    if (starts.fetch_add(1) < kNested) start_recording(t.app, *state);
  });
  ::testing::internal::CaptureStderr();
  std::promise<void> returned;
  // The command runs on its own thread so that the main thread can time out instead of hanging
  // with it.
  std::thread page([&] {
    ok("start_recording");
    returned.set_value();
  });
  // Settled means the command returned within 10 s and then exactly 2 × 7 = 14 statuses appeared.
  bool settled =
      returned.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
      wait_statuses(2u * (kNested + 1));
  if (!settled) {
    // The worker or the command is stuck on a lock for good: nothing would end this test.
    ADD_FAILURE() << "deadlock: " << statuses().size() << " statuses were set";
    std::fflush(nullptr);
    // _Exit skips destructors. The fixture destructor would join a worker that is stuck. fflush
    // first makes the failure message reach the output.
    std::_Exit(1);
  }
  page.join();
  (void)::testing::internal::GetCapturedStderr();
  int listening = 0, failed = 0;
  // Any status whose state is not "listening" is counted as failed.
  for (const auto& s : statuses()) (s["state"] == "listening" ? listening : failed) += 1;
  EXPECT_EQ(listening, kNested + 1);
  EXPECT_EQ(failed, kNested + 1);
  EXPECT_EQ(fake.log().device_requests, kNested + 1);
}

// This has no fixture, so no AppState is managed. Each command that needs the state fails with a
// text naming "state" and the command, and no status is set.
TEST(CommandsTestNoState, MissingStateNamesParameterAndCommand) {
  TestApp t;
  for (const char* cmd :
       {"start_recording", "cancel_recording", "is_recording", "stop_and_transcribe"}) {
    std::optional<CommandResult> r;
    ASSERT_TRUE(dispatch_command(
        CommandRequest{cmd, Json::object(), t.app, [&](CommandResult x) { r = std::move(x); }}));
    ASSERT_TRUE(r && !*r) << cmd;
    std::string text = r->error().get<std::string>();
    EXPECT_NE(text.find("state"), std::string::npos) << text;
    EXPECT_NE(text.find(cmd), std::string::npos) << text;
  }
  EXPECT_TRUE(t.rt->events_named("status").empty());
}

// Arguments of any shape are ignored. The key order is compared as a vector, so the record must
// list its six fields in exactly this order, with defaults such as F9 and autoPaste on.
TEST_F(CommandsTest, GetSettingsIsAlwaysCompleteAndIgnoresArguments) {
  for (Json args : {Json::object(), Json(nullptr), Json{{"settings", 1}}}) {
    Json s = ok("get_settings", args);
    ASSERT_TRUE(s.is_object());
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"hotkey", "cancelHotkey", "language", "autoPaste",
                                              "apiBaseUrl", "initialPrompt"}));
    EXPECT_EQ(s["hotkey"], "F9");
    EXPECT_EQ(s["autoPaste"], true);
  }
}

// A whole, well-typed record is stored as given and read back equal. The unknown "extra" key is
// ignored.
TEST_F(CommandsTest, SetSettingsRoundTripsAndRefusesBadRecords) {
  Json good = ok("get_settings");
  good["language"] = "vi";
  good["autoPaste"] = false;
  EXPECT_EQ(ok("set_settings", Json{{"settings", good}, {"extra", 1}}), Json(nullptr));
  EXPECT_EQ(ok("get_settings"), good);

  // A missing "settings" and a record that is not whole or not of the right types are told
  // apart; each record below would change the language if any of it were kept.
  const std::string missing = "command set_settings is missing required key \"settings\"";
  const std::string invalid = "invalid value of key \"settings\" for command set_settings: ";
  // Both broken records also change the language to "en". If any part of them were stored, the
  // final get_settings would differ from `good`.
  Json lacking = good;
  lacking.erase("initialPrompt");
  lacking["language"] = "en";
  Json mistyped = good;
  mistyped["language"] = "en";
  mistyped["autoPaste"] = "yes";
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), missing},
      {Json(nullptr), missing},
      {Json{{"Settings", good}}, missing},
      {Json{{"settings", nullptr}}, invalid + "invalid type: null, expected struct Settings"},
      {Json{{"settings", "x"}}, invalid + "invalid type: string \"x\", expected struct Settings"},
      {Json{{"settings", lacking}}, invalid + "missing field `initialPrompt`"},
      {Json{{"settings", mistyped}}, invalid + "invalid type: string \"yes\", expected a boolean"},
  };
  // Each case is compared with its full expected text.
  for (auto& c : cases) EXPECT_EQ(err("set_settings", c.args), c.error) << c.args;
  EXPECT_EQ(ok("get_settings"), good) << "a refused record stores nothing";
}

// With nothing stored, get_token answers null and ignores its arguments.
TEST_F(CommandsTest, TokenTextRules) {
  // Stored as plain text, which the store still reads.
  EXPECT_EQ(ok("get_token", Json{{"token", "x"}}), Json(nullptr));
  put("secure.json", "session_token", "abc");
  EXPECT_EQ(ok("get_token"), Json("abc"));

  // `missing` marks cases where the key is absent, including the wrong-case "Token": only those
  // errors contain "missing". A present key of a non-string type gives an invalid-value error
  // instead.
  struct Case {
    Json args;
    bool missing;
  } cases[] = {{Json::object(), true},        {Json(nullptr), true},
               {Json{{"Token", "a"}}, true},  {Json{{"token", nullptr}}, false},
               {Json{{"token", 5}}, false},   {Json{{"token", Json::array({"a"})}}, false},
               {Json{{"token", true}}, false}};
  for (auto& c : cases) {
    std::string e = err("set_token", c.args);
    EXPECT_NE(e.find("set_token"), std::string::npos) << e;
    EXPECT_NE(e.find("\"token\""), std::string::npos) << e;
    EXPECT_EQ(e.find("missing") != std::string::npos, c.missing) << e;
  }
  EXPECT_EQ(ok("get_token"), Json("abc")) << "refused calls store nothing";

  // clear_token removes the stored token, so get_token answers null again.
  EXPECT_EQ(ok("clear_token"), Json(nullptr));
  EXPECT_EQ(ok("get_token"), Json(nullptr));
}

// Trailing slashes are all removed before the login path is appended, so "///" and no slash open
// the same address. An opener failure comes back as the command's error text, and that failed
// attempt is not recorded in opened_urls.
TEST_F(CommandsTest, OpenLoginStripsEverySlashAndPassesOpenerErrors) {
  Json s = ok("get_settings");
  s["apiBaseUrl"] = "https://svc.example///";
  ok("set_settings", Json{{"settings", s}});
  EXPECT_EQ(ok("open_login", Json{{"path", 1}}), Json(nullptr));
  s["apiBaseUrl"] = "https://svc.example";
  ok("set_settings", Json{{"settings", s}});
  EXPECT_EQ(ok("open_login"), Json(nullptr));
  s["apiBaseUrl"] = "";
  ok("set_settings", Json{{"settings", s}});
  {
    // mu guards the runtime's recorded fields, which the handlers also touch.
    std::lock_guard lk(t.rt->mu);
    t.rt->open_url_error = "no handler for this address";
  }
  EXPECT_EQ(err("open_login"), "no handler for this address");
  std::lock_guard lk(t.rt->mu);
  EXPECT_EQ(t.rt->opened_urls, (std::vector<std::string>{"https://svc.example/auth/google/start",
                                                         "https://svc.example/auth/google/start"}));
}

// Every bad "path" shape (absent, null, a number, or the wrong case) fails with a text that names
// the command and "path", and no request reaches the service.
TEST_F(CommandsTest, ApiPathRulesFailBeforeAnyRequest) {
  testing::FakeService svc;
  sign_in_to(svc);

  for (const char* cmd : {"api_get", "api_post"}) {
    for (Json args : {Json::object(), Json{{"path", nullptr}}, Json{{"path", 7}},
                      Json{{"Path", "/v1/account"}}}) {
      std::string e = err(cmd, args);
      EXPECT_NE(e.find(cmd), std::string::npos) << e;
      EXPECT_NE(e.find("\"path\""), std::string::npos) << e;
    }
  }
  EXPECT_TRUE(svc.requests().empty());

  // With a valid path, api_get ignores "body" and returns the service's account record.
  Json account = ok("api_get", Json{{"path", "/v1/account"}, {"body", "ignored"}});
  EXPECT_TRUE(account.is_object() && account.contains("email")) << account;
}

// An absent or null body sends an empty request body. Any other value is sent as serialized JSON,
// so "" arrives as two quote marks and false as the text false.
TEST_F(CommandsTest, ApiPostBodyNoneOrTakenAsGiven) {
  testing::FakeService svc;
  sign_in_to(svc);

  struct Case {
    Json args;
    std::string body;  // what the service receives
  } cases[] = {{Json{{"path", "/v1/echo"}}, ""},
               {Json{{"path", "/v1/echo"}, {"body", nullptr}}, ""},
               {Json{{"path", "/v1/echo"}, {"body", false}}, "false"},
               {Json{{"path", "/v1/echo"}, {"body", 0}}, "0"},
               {Json{{"path", "/v1/echo"}, {"body", ""}}, "\"\""},
               {Json{{"path", "/v1/echo"}, {"body", {{"amountVnd", 5}}}}, "{\"amountVnd\":5}"}};
  for (auto& c : cases) {
    // reset clears the recorded requests, so each case sees only its own single POST.
    svc.reset();
    (void)call("api_post", c.args);  // the service answers 404: only the request matters
    Json reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.args;
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["body"], c.body) << c.args;
  }
}

// The service is scripted with the transcription reply. autoPaste is off, so the command only
// returns the record.
TEST_F(CommandsTest, StopAndTranscribeAnswersTheTranscription) {
  testing::FakeService svc;
  svc.script(Json{{"text", "xin chào"}, {"seconds", 2.5}, {"chargedVnd", 0}});
  sign_in_to(svc, /*auto_paste=*/false);

  // The worker's side of one Stop: clear the flag, answer with the recording.
  state->recording->store(true);
  // This thread plays the worker's part for one Stop: it clears the flag and sends a WAV from
  // make_wav(1600) on the command's reply channel.
  std::thread worker([this] {
    std::optional<AudioCmd> cmd = rx->recv();
    // On any other command, or a Stop without a reply channel, the thread returns without
    // replying.
    if (!cmd || cmd->kind != AudioCmd::Kind::Stop || !cmd->reply) return;
    state->recording->store(false);
    cmd->reply->send(testing::make_wav(1600));
  });
  Json r = ok("stop_and_transcribe");
  worker.join();
  // The page gets the service's record as the service wrote it: its key order, and numbers in
  // floating-point form (0.0, not 0).
  EXPECT_EQ(r.dump(),
            R"({"text":"xin chào","seconds":2.5,"chargedVnd":0.0,"account":{"userId":"u-1",)"
            R"("email":"lan@example.com","name":"Nguyễn Thị Lan","avatarUrl":null,)"
            R"("freeRemainingSeconds":450.0,"walletBalanceVnd":50000.0,)"
            R"("subscription":{"active":false,"renewsAt":null}}})");
}

// Without a stored token the error text reaches the page exactly as "not signed in".
TEST_F(CommandsTest, NotSignedInReachesThePageUnchanged) {
  EXPECT_EQ(err("api_get", Json{{"path", "/v1/account"}}), "not signed in");
}

}  // namespace
}  // namespace qm
