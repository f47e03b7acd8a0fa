// Stop-and-transcribe with a stand-in audio worker, the fake service, and recorded clipboard
// and keyboard.
#include "lib/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "lib/clipboard.h"
#include "lib/service_client.h"
#include "platform/store.h"
#include "tests/support/delivery_recorder.h"
#include "tests/support/fake_service_suite.h"
#include "tests/support/test_runtime.h"
#include "tests/support/wav_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::Delivery;
using testing::FakeService;

// The audio worker's part: answers each command as the test says, clearing `recording` the
// way the real worker does.
class WorkerDouble {
 public:
  // The answer to the n-th Stop (from 0); nullopt releases the reply without an answer.
  using Answer = std::function<std::optional<WavResult>(int n)>;

  // The thread reads commands until recv returns nothing. With hold_until above zero it first
  // collects that many commands without handling any, then handles them in arrival order; if the
  // channel ends during that wait, none of them is handled.
  WorkerDouble(AudioReceiver rx, std::shared_ptr<std::atomic<bool>> recording, Answer answer,
               int hold_until = 0)
      : recording_(std::move(recording)),
        thread_([this, rx = std::move(rx), answer = std::move(answer), hold_until]() mutable {
          std::vector<AudioCmd> held;
          // Holds the first commands back until `hold_until` have come, so that a race
          // between senders ends in the same order every time.
          while (static_cast<int>(held.size()) < hold_until) {
            auto cmd = rx.recv();
            if (!cmd) return;
            held.push_back(std::move(*cmd));
          }
          for (auto& c : held) handle(std::move(c), answer);
          while (auto cmd = rx.recv()) handle(std::move(*cmd), answer);
        }) {}
  // Joining waits for the channel to end, which is why TearDown resets state.tx before resetting
  // the worker.
  ~WorkerDouble() { thread_.join(); }

  // Returns a copy under the mutex, since the worker thread appends to the list.
  std::vector<AudioCmd::Kind> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Every kind is logged. Cancel clears recording; Stop takes the flag atomically and, if it was
  // already false, answers 'not recording' without calling answer, so stops_ counts only Stops
  // that found a recording. Other kinds get no reply.
  void handle(AudioCmd cmd, const Answer& answer) {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(cmd.kind);
    }
    if (cmd.kind == AudioCmd::Kind::Cancel) {
      recording_->store(false);
    } else if (cmd.kind == AudioCmd::Kind::Stop) {
      bool was = recording_->exchange(false);
      if (!was) {
        cmd.reply->send(std::unexpected("not recording"));
        return;
      }
      // stops_ is read and changed only on the worker thread, so it needs no lock.
      auto a = answer(stops_++);
      if (a)
        cmd.reply->send(std::move(*a));
      else
        cmd.reply->release();
    }
  }

  // The same flag object that AppState holds, so the flow and the worker see one value.
  std::shared_ptr<std::atomic<bool>> recording_;
  std::mutex mu_;
  std::vector<AudioCmd::Kind> seen_;
  int stops_ = 0;
  // Declared last so that the mutex, list and counter the thread uses are built before the thread
  // starts.
  std::thread thread_;
};

// SetUp points settings at the fake service, stores its token as the session token, builds the
// audio channel and marks recording true. The receiving end waits in rx_ until start_worker hands
// it over, so a test that never starts a worker can inspect or drop the queue.
class Flow : public testing::FakeServiceSuite {
 public:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    // Clipboard and keystrokes go to the recorder; TearDown clears this again so later tests do
    // not reach this fixture's recorder.
    set_delivery_facilities_for_tests(delivery.facilities());
    settings("apiBaseUrl", svc->base_url());
    (*app.rt->store("secure.json"))->set("session_token", FakeService::token());
    auto [tx, rx] = make_channel<AudioCmd>();
    state.tx = tx;
    state.recording = std::make_shared<std::atomic<bool>>(true);
    rx_.emplace(std::move(rx));
  }

  void TearDown() override {
    set_delivery_facilities_for_tests({});
    state.tx = AudioSender();  // ends the worker double
    worker.reset();
  }

  void settings(const std::string& key, Json value) {
    (*app.rt->store("settings.json"))->set(key, std::move(value));
  }

  // Starts the worker double; by default every Stop gets a 0.1 s WAV.
  void start_worker(WorkerDouble::Answer answer = {}, int hold_until = 0) {
    // An empty answer means every Stop that finds a recording gets the same WAV.
    if (!answer) answer = [](int) -> std::optional<WavResult> { return testing::make_wav(1600); };
    worker.emplace(std::move(*rx_), state.recording, std::move(answer), hold_until);
    // rx_ is moved out, so start_worker can run only once per test.
    rx_.reset();
  }

  // Each 'status' event as a (state, message) pair, in emission order.
  std::vector<std::pair<std::string, std::string>> statuses() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : app.rt->events_named("status"))
      out.emplace_back(e.payload["state"], e.payload["message"]);
    return out;
  }

  testing::TestApp app;
  AppState state;
  Delivery delivery;
  std::optional<AudioReceiver> rx_;
  std::optional<WorkerDouble> worker;
};

using Statuses = std::vector<std::pair<std::string, std::string>>;
// First status each run emits once it gets past the not-recording check.
const std::pair<std::string, std::string> kTranscribing{"transcribing", "Transcribing…"};
// Key sequence the recorder logs for one paste.
const std::vector<std::string> kPasteKeys{"release held", "ctrl down", "click v", "ctrl up",
                                          "released"};

// With recording already false the flow returns at once: no status is emitted and nothing is
// queued, which is why rx_ still holds the receiver.
TEST_F(Flow, NotRecordingTouchesNothing) {
  state.recording->store(false);
  auto r = stop_and_transcribe(app.app, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not recording");
  EXPECT_TRUE(statuses().empty());
  EXPECT_FALSE(rx_->try_recv().has_value());  // the worker was sent nothing
}

// The text is written to the clipboard and then pasted with ctrl and V, at least 150 ms after the
// copy; the language setting is sent as a second part of the upload.
TEST_F(Flow, DeliversAndPastesTheText) {
  svc->script({{"text", "Xin chào"}});
  settings("language", "vi");
  start_worker();
  auto r = stop_and_transcribe(app.app, state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Xin chào");
  EXPECT_EQ(statuses(), (Statuses{kTranscribing, {"idle", "Pasted: Xin chào"}}));
  EXPECT_EQ(delivery.clipboard, std::vector<std::string>{"Xin chào"});
  EXPECT_EQ(delivery.keys, kPasteKeys);
  EXPECT_GE(delivery.ctrl_down_at - delivery.copied_at, 150ms);
  auto req = svc->requests().at(0);
  EXPECT_EQ(req["parts"].size(), 2u);  // audio and the language setting
  EXPECT_EQ(req["parts"][1]["text"], "vi");
}

// Copied without pasting: auto-paste off, or nothing to paste.
struct CopyCase {
  std::string name;
  bool auto_paste;
  std::string text, message;
  friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
};

class FlowCopy : public Flow, public ::testing::WithParamInterface<CopyCase> {};

// When auto-paste is off or the text is empty, the clipboard is still written but no keys are
// sent; the message is 'Copied: ' plus the preview, which cuts 41 characters to 40 and an
// ellipsis.
TEST_P(FlowCopy, CopiesWithoutPastingWhenOffOrEmpty) {
  const CopyCase& c = GetParam();
  settings("autoPaste", c.auto_paste);
  svc->script({{"text", c.text}});
  start_worker();
  auto r = stop_and_transcribe(app.app, state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(statuses().back(), (std::pair<std::string, std::string>{"idle", c.message}));
  EXPECT_EQ(delivery.clipboard, std::vector<std::string>{c.text});  // written, the empty text too
  EXPECT_TRUE(delivery.keys.empty());
}

INSTANTIATE_TEST_SUITE_P(, FlowCopy,
                         ::testing::Values(CopyCase{"off", false, "Chào bạn", "Copied: Chào bạn"},
                                           CopyCase{"on_and_empty", true, "", "Copied: "},
                                           CopyCase{"off_and_empty", false, "", "Copied: "},
                                           CopyCase{"off_and_long", false,
                                                    std::string(40, 'a') + "b",
                                                    "Copied: " + std::string(40, 'a') + "…"}),
                         [](const auto& info) { return info.param.name; });

// occupied makes the clipboard write fail; the flow still sends the paste keys and reports
// success.
TEST_F(Flow, LockedClipboardStillPastesAndSucceeds) {
  delivery.occupied = true;
  svc->script({{"text", "văn bản"}});
  start_worker();
  auto r = stop_and_transcribe(app.app, state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(delivery.clipboard.empty());
  EXPECT_EQ(delivery.keys, kPasteKeys);
  EXPECT_EQ(statuses().back(), (std::pair<std::string, std::string>{"idle", "Pasted: văn bản"}));
}

// Without a session token the Stop is still sent, so the worker clears recording, the status ends
// in 'Sign in first', and nothing is uploaded.
TEST_F(Flow, NoTokenStopsTheRecordingAndUploadsNothing) {
  (*app.rt->store("secure.json"))->remove("session_token");
  start_worker();
  auto r = stop_and_transcribe(app.app, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not signed in");
  EXPECT_EQ(statuses(), (Statuses{kTranscribing, {"error", "Sign in first"}}));
  EXPECT_FALSE(state.recording->load());  // the worker was stopped all the same
  EXPECT_EQ(svc->requests().size(), 0u);
  EXPECT_TRUE(delivery.clipboard.empty());
}

// Every failure once the transcribing has begun.
struct FailureCase {
  std::string name;
  std::function<void(Flow&)> arrange;
  std::string error;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FlowFailure : public Flow, public ::testing::WithParamInterface<FailureCase> {};

// Each case emits transcribing, then an error status whose message is 'Error: ' followed by the
// returned error, and the clipboard is never written.
TEST_P(FlowFailure, FailuresAfterTranscribingEndInError) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  auto r = stop_and_transcribe(app.app, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), c.error);
  EXPECT_EQ(statuses(), (Statuses{kTranscribing, {"error", "Error: " + c.error}}));
  EXPECT_TRUE(delivery.clipboard.empty());
}

INSTANTIATE_TEST_SUITE_P(
    , FlowFailure,
    ::testing::Values(
        FailureCase{"service_500",
                    [](Flow& f) {
                      f.svc->add_fault({{"status", 500}, {"body", "máy chủ lỗi"}});
                      f.start_worker();
                    },
                    "api error 500: máy chủ lỗi"},
        FailureCase{"worker_queue_closed", [](Flow& f) { f.rx_.reset(); },
                    "audio worker unavailable"},
        FailureCase{"worker_drops_the_reply",
                    [](Flow& f) {
                      f.start_worker([](int) -> std::optional<WavResult> { return std::nullopt; });
                    },
                    "audio worker dropped"},
        FailureCase{"worker_error",
                    [](Flow& f) {
                      f.start_worker([](int) -> std::optional<WavResult> {
                        return WavResult(std::unexpected("wav encode failed: no samples"));
                      });
                    },
                    "wav encode failed: no samples"},
        FailureCase{"bad_reply",
                    [](Flow& f) {
                      // An empty 200 body fails to parse; the error quotes the parser's message
                      // and the empty body.
                      f.svc->add_fault({{"status", 200}, {"body", ""}});
                      f.start_worker();
                    },
                    "bad transcribe response: EOF while parsing a value at line 1 column 0 — "
                    "body: "}),
    [](const auto& info) { return info.param.name; });

// hold_until 2 makes the worker wait for both Stops, so whichever is queued first takes the
// recording and the other gets 'not recording'. Which thread wins is not fixed, so the checks
// count statuses instead of comparing their order, and exactly one upload is made.
TEST_F(Flow, OverlappingStopsFirstUploadsSecondIsRefused) {
  svc->script({{"text", "một"}});
  settings("autoPaste", false);
  // Both runs see `recording` true; the worker takes their Stops in queue order.
  start_worker({}, 2);
  std::expected<TranscribeResponse, std::string> a, b;
  std::thread other([&] { a = stop_and_transcribe(app.app, state); });
  b = stop_and_transcribe(app.app, state);
  other.join();
  ASSERT_NE(a.has_value(), b.has_value());
  // Picks whichever of the two results failed.
  auto& failed = a ? b : a;
  EXPECT_EQ(failed.error(), "not recording");
  auto s = statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), kTranscribing), 2);
  EXPECT_EQ(std::count(s.begin(), s.end(),
                       std::pair<std::string, std::string>{"error", "Error: not recording"}),
            1);
  EXPECT_EQ(
      std::count(s.begin(), s.end(), std::pair<std::string, std::string>{"idle", "Copied: một"}),
      1);
  EXPECT_EQ(svc->requests().size(), 1u);
}

// The cancel is queued before the worker starts, and hold_until 2 keeps it until the flow's Stop
// arrives, so it is handled first and the Stop finds recording false.
TEST_F(Flow, CancelThatOvertakesTheStop) {
  // The cancel reaches the worker after the flow read `recording` but before its Stop.
  ASSERT_TRUE(state.tx.send(AudioCmd::cancel()));
  start_worker({}, 2);
  auto r = stop_and_transcribe(app.app, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not recording");
  EXPECT_EQ(statuses(), (Statuses{kTranscribing, {"error", "Error: not recording"}}));
  EXPECT_EQ(worker->seen(), (std::vector{AudioCmd::Kind::Cancel, AudioCmd::Kind::Stop}));
  EXPECT_EQ(svc->requests().size(), 0u);
}

// preview_text counts Unicode scalar values, not bytes: 40 or fewer come back unchanged, more are
// cut to 40 and followed by '…', so 39 'a' plus two emoji keep one emoji. White space and line
// breaks are not trimmed.
TEST(Preview, FortyCharactersThenEllipsis) {
  const std::string viet40 = "Tiếng Việt có dấu rất nhiều chữ ắằẳẵặẫậầ";  // 40 scalar values
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {std::string(40, 'a'), std::string(40, 'a')},
           {std::string(41, 'a'), std::string(40, 'a') + "…"},
           {viet40, viet40},
           {viet40 + "x", viet40 + "…"},
           {std::string(39, 'a') + "😀😀", std::string(39, 'a') + "😀…"},
           {"  hai\ndòng  ", "  hai\ndòng  "},
       })
    EXPECT_EQ(preview_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm
