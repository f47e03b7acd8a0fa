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
#include "tests/support/fake_service_suite.h"
#include "tests/support/test_runtime.h"
#include "tests/support/wav_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeService;

// What the text delivery did, in order, with times.
struct Delivery {
  std::mutex mu;
  std::vector<std::string> clipboard;  // texts placed
  std::vector<std::string> keys;       // synthesiser steps
  Clock::time_point copied_at{}, ctrl_down_at{};
  bool occupied = false;  // the clipboard stays locked by someone else
};

struct RecordingOwner : clipboard::Owner {
  explicit RecordingOwner(Delivery& d) : d(d) {}
  std::expected<bool, std::string> try_take(std::shared_ptr<const std::string> text) override {
    std::lock_guard lk(d.mu);
    if (d.occupied) return false;
    d.clipboard.push_back(*text);
    d.copied_at = Clock::now();
    return true;
  }
  Delivery& d;
};

struct RecordingSynth : keyboard::Synth {
  explicit RecordingSynth(Delivery& d) : d(d) {}
  ~RecordingSynth() override { step("released"); }
  bool release_held_modifiers() override { return step("release held"); }
  bool modifier(Modifier, bool down) override {
    if (down) d.ctrl_down_at = Clock::now();
    return step(down ? "ctrl down" : "ctrl up");
  }
  bool click(char32_t c) override { return step(std::string("click ") + static_cast<char>(c)); }
  bool step(std::string s) {
    std::lock_guard lk(d.mu);
    d.keys.push_back(std::move(s));
    return true;
  }
  Delivery& d;
};

// The audio worker's part: answers each command as the test says, clearing `recording` the
// way the real worker does.
class WorkerDouble {
 public:
  // The answer to the n-th Stop (from 0); nullopt releases the reply without an answer.
  using Answer = std::function<std::optional<WavResult>(int n)>;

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
  ~WorkerDouble() { thread_.join(); }

  std::vector<AudioCmd::Kind> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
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
      auto a = answer(stops_++);
      if (a)
        cmd.reply->send(std::move(*a));
      else
        cmd.reply->release();
    }
  }

  std::shared_ptr<std::atomic<bool>> recording_;
  std::mutex mu_;
  std::vector<AudioCmd::Kind> seen_;
  int stops_ = 0;
  std::thread thread_;
};

class Flow : public testing::FakeServiceSuite {
 public:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    set_delivery_facilities_for_tests(
        {[this]() -> std::expected<std::shared_ptr<clipboard::Owner>, std::string> {
           return std::make_shared<RecordingOwner>(delivery);
         },
         [this]() -> std::expected<std::unique_ptr<keyboard::Synth>, std::string> {
           return std::make_unique<RecordingSynth>(delivery);
         }});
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
    if (!answer) answer = [](int) -> std::optional<WavResult> { return testing::make_wav(1600); };
    worker.emplace(std::move(*rx_), state.recording, std::move(answer), hold_until);
    rx_.reset();
  }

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
const std::pair<std::string, std::string> kTranscribing{"transcribing", "Transcribing…"};
const std::vector<std::string> kPasteKeys{"release held", "ctrl down", "click v", "ctrl up",
                                          "released"};

TEST_F(Flow, NotRecordingTouchesNothing) {
  state.recording->store(false);
  auto r = stop_and_transcribe(app.app, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not recording");
  EXPECT_TRUE(statuses().empty());
  EXPECT_FALSE(rx_->try_recv().has_value());  // the worker was sent nothing
}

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

TEST_F(Flow, CopiesWithoutPastingWhenOffOrEmpty) {
  struct Case {
    bool auto_paste;
    std::string text, message;
  };
  const std::string long41 = std::string(40, 'a') + "b";
  for (const auto& c : {Case{false, "Chào bạn", "Copied: Chào bạn"}, Case{true, "", "Copied: "},
                        Case{false, "", "Copied: "},
                        Case{false, long41, "Copied: " + std::string(40, 'a') + "…"}}) {
    SetUp();
    settings("autoPaste", c.auto_paste);
    svc->script({{"text", c.text}});
    start_worker();
    auto r = stop_and_transcribe(app.app, state);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(statuses().back(), (std::pair<std::string, std::string>{"idle", c.message}));
    EXPECT_EQ(delivery.clipboard.back(), c.text);  // written, the empty text too
    EXPECT_TRUE(delivery.keys.empty());
    TearDown();
    delivery.clipboard.clear();
    app.rt->events.clear();
  }
}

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

TEST_F(Flow, FailuresAfterTranscribingEndInError) {
  struct Case {
    std::string name;
    std::function<void(Flow&)> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"service 500",
       [](Flow& f) {
         f.svc->add_fault({{"status", 500}, {"body", "máy chủ lỗi"}});
         f.start_worker();
       },
       "api error 500: máy chủ lỗi"},
      {"worker queue closed", [](Flow& f) { f.rx_.reset(); }, "audio worker unavailable"},
      {"worker drops the reply",
       [](Flow& f) {
         f.start_worker([](int) -> std::optional<WavResult> { return std::nullopt; });
       },
       "audio worker dropped"},
      {"worker error",
       [](Flow& f) {
         f.start_worker([](int) -> std::optional<WavResult> {
           return WavResult(std::unexpected("wav encode failed: no samples"));
         });
       },
       "wav encode failed: no samples"},
      {"bad reply",
       [](Flow& f) {
         f.svc->add_fault({{"status", 200}, {"body", ""}});
         f.start_worker();
       },
       "bad transcribe response: EOF while parsing a value at line 1 column 0 — body: "},
  };
  for (auto& c : cases) {
    SetUp();
    c.arrange(*this);
    auto r = stop_and_transcribe(app.app, state);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(statuses(), (Statuses{kTranscribing, {"error", "Error: " + c.error}})) << c.name;
    EXPECT_TRUE(delivery.clipboard.empty()) << c.name;
    TearDown();
    app.rt->events.clear();
  }
}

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
