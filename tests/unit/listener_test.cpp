/*
 * Drives the hotkey listener one queued event at a time against a test runtime, then checks three
 * outputs: audio commands read back from the channel receiver, "status" events the runtime
 * recorded, and calls on the main window. Fixture builds the channel and gives its sender and a
 * shared recording flag to a managed AppState; press/release fill the queue and run() drains it.
 * Tests set the recording flag directly to switch between the idle and recording branches. They
 * reset the receiver to act as an audio worker that is gone. The last two tests use the looping
 * entry point with an injected sleep to see when it naps and when it returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_cmd.h"
#include "lib/app_state.h"
#include "lib/hotkey_listener.h"
#include "tests/support/test_runtime.h"

namespace qm {
namespace {

using testing::TestApp;
using Kind = AudioCmd::Kind;
using State = HotKeyEvent::State;

// Three distinct ids let the show, cancel and record branches be told apart; the shared-id test
// overwrites Fixture::ids so they collide.
constexpr uint32_t kShow = 589861, kCancel = 122, kRecord = 123;

// The listener against a managed AppState whose audio queue the test reads.
struct Fixture {
  // The listener receives t.app, while t.rt records emitted events and main window calls for the
  // assertions.
  TestApp t;
  // Shared with AppState, so a test can set it to make record and cancel act on an ongoing
  // capture; the worker thread in RecordWhileRecordingStopsAndTranscribes clears it again.
  std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
  // Optional so a test can reset it, dropping the receiving end of the channel to act as an audio
  // worker that has gone away.
  std::optional<AudioReceiver> rx;
  HotKeyEventQueue q;
  // Positional order is show, cancel, record; the shared-id test reassigns it before any run.
  HotkeyIds ids{kShow, kCancel, kRecord};

  Fixture() {
    // The sender goes into AppState and the receiver stays here, so sent() can read what the
    // listener queued.
    auto [tx, r] = make_channel<AudioCmd>();
    rx.emplace(std::move(r));
    t.rt->manage(std::make_shared<AppState>(AppState{tx, recording}));
  }
  void press(uint32_t id) { q.push({id, State::Pressed}); }
  void release(uint32_t id) { q.push({id, State::Released}); }
  // Runs the listener until the queue is empty.
  void run() {
    // Each Handled step has consumed one event; any other result ends the drain, so run() itself
    // never sleeps.
    while (hotkey_listener_step(t.app, ids, q) == ListenerStep::Handled) {
    }
  }
  // Takes every command queued so far without blocking and keeps only its kind, so a later call
  // sees only newer commands.
  std::vector<Kind> sent() {
    std::vector<Kind> out;
    while (auto c = rx->try_recv()) out.push_back(c->kind);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> statuses() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : t.rt->events_named("status")) {
      out.emplace_back(e.payload["state"], e.payload["message"]);
    }
    return out;
  }
};

// Status expected after a record press starts a capture.
const std::pair<std::string, std::string> kListening{"listening",
                                                     "Recording… press the hotkey to stop"};
const std::pair<std::string, std::string> kCancelled{"idle", "Đã hủy ghi âm"};

// Releases are ignored entirely: neither a record nor a show release produces a command or window
// call, and a press followed by its release yields exactly one Start.
TEST(Listener, PressActsOnceReleasesNever) {
  Fixture f;
  f.release(kRecord);
  f.release(kShow);
  f.run();
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.t.rt->main_window->calls.empty());

  f.press(kRecord);
  f.release(kRecord);
  f.run();
  EXPECT_EQ(f.sent(), std::vector<Kind>{Kind::Start});
  EXPECT_EQ(f.statuses(), (std::vector{kListening}));
}

TEST(Listener, UnknownIdDoesNothing) {
  Fixture f;
  f.press(4242);
  f.run();
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.statuses().empty());
  EXPECT_TRUE(f.t.rt->main_window->calls.empty());
}

TEST(Listener, ShowBringsWindowForward) {
  Fixture f;
  f.press(kShow);
  f.run();
  EXPECT_EQ(f.t.rt->main_window->calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(f.sent().empty());
}

// With recording false a cancel press emits nothing at all; once it is true, the same press sends
// Cancel and sets the idle status.
TEST(Listener, CancelOnlyWhileRecording) {
  Fixture f;
  f.press(kCancel);
  f.run();
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.statuses().empty());

  *f.recording = true;
  f.press(kCancel);
  f.run();
  EXPECT_EQ(f.sent(), std::vector<Kind>{Kind::Cancel});
  EXPECT_EQ(f.statuses(), (std::vector{kCancelled}));
}

// The Cancel cannot be delivered with the receiver dropped, yet the status still returns to idle.
TEST(Listener, CancelWithWorkerGoneStillSetsIdle) {
  Fixture f;
  *f.recording = true;
  f.rx.reset();
  f.press(kCancel);
  f.run();
  EXPECT_EQ(f.statuses(), (std::vector{kCancelled}));
}

// Each record press with no worker emits its own error status, so two presses give two errors.
TEST(Listener, RecordWithWorkerGoneReportsEachTime) {
  Fixture f;
  f.rx.reset();
  f.press(kRecord);
  f.press(kRecord);
  f.run();
  std::pair<std::string, std::string> err{"error", "Audio worker unavailable"};
  EXPECT_EQ(f.statuses(), (std::vector{err, err}));
}

// Nothing here sets recording, so the second press is read as another start rather than a stop.
TEST(Listener, TwoQuickPressesBeforeCaptureStartsSendTwoStarts) {
  Fixture f;
  f.press(kRecord);
  f.press(kRecord);
  f.run();
  EXPECT_EQ(f.sent(), (std::vector<Kind>{Kind::Start, Kind::Start}));
  EXPECT_EQ(f.statuses(), (std::vector{kListening, kListening}));
}

// When ids collide, show is checked before cancel and cancel before record.
TEST(Listener, SharedIdsShowThenCancelThenRecord) {
  {
    // Record and cancel on one key: it only ever cancels.
    Fixture f;
    // Cancel and record share one id: while idle the press does nothing, so the record branch is
    // never reached.
    f.ids = {kShow, kRecord, kRecord};
    f.press(kRecord);
    f.run();
    EXPECT_TRUE(f.sent().empty());
    *f.recording = true;
    f.press(kRecord);
    f.run();
    EXPECT_EQ(f.sent(), std::vector<Kind>{Kind::Cancel});
  }
  {
    // Record equal to the show hotkey: it only shows the window.
    Fixture f;
    // Record shares the show id, and the press only shows the window, exactly once.
    f.ids = {kShow, kCancel, kShow};
    f.press(kShow);
    f.run();
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.t.rt->main_window->show_calls, 1);
  }
}

TEST(Listener, RecordWhileRecordingStopsAndTranscribes) {
  Fixture f;
  *f.recording = true;
  // A worker that answers the stop with a tiny WAV and ends the capture.
  std::thread worker([&] {
    // Blocks until the listener's Stop arrives; recording is cleared before the reply so the
    // listener sees the capture as ended.
    auto cmd = f.rx->recv();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->kind, Kind::Stop);
    *f.recording = false;
    // 44 zero bytes, the size of a WAV header with no samples.
    cmd->reply->send(WavResult(std::vector<uint8_t>(44, 0)));
  });
  f.press(kRecord);
  f.run();
  // Joined before reading statuses so the worker's own assertions have finished.
  worker.join();
  auto st = f.statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].first, "transcribing");
  // No session token in the fresh store: the flow ends there.
  EXPECT_EQ(st[1], (std::pair<std::string, std::string>{"error", "Sign in first"}));
}

// All three queued events must be handled before the first sleep, and every sleep while the queue
// is empty lasts 200 ms.
TEST(Listener, LoopSleepsOnlyWhenQueueIsEmpty) {
  Fixture f;
  f.press(kRecord);
  f.release(kRecord);
  f.press(kShow);
  // Thrown from the third sleep to leave the otherwise endless loop; EXPECT_THROW catches it.
  struct StopLoop {};
  std::vector<std::chrono::milliseconds> sleeps;
  size_t statuses_at_first_sleep = 0;
  int shows_at_first_sleep = 0;
  auto sleep = [&](std::chrono::milliseconds d) {
    if (sleeps.empty()) {
      statuses_at_first_sleep = f.t.rt->events_named("status").size();
      shows_at_first_sleep = f.t.rt->main_window->show_calls;
    }
    sleeps.push_back(d);
    if (sleeps.size() == 3) throw StopLoop{};
  };
  // The no-op deleter makes this shared_ptr non-owning, so the fixture's queue is not freed twice.
  auto queue = std::shared_ptr<HotKeyEventQueue>(&f.q, [](HotKeyEventQueue*) {});
  EXPECT_THROW(hotkey_listener_loop(f.t.app, f.ids, queue, sleep), StopLoop);
  // The queued events went back to back; then 200 ms naps while nothing comes.
  EXPECT_EQ(statuses_at_first_sleep, 1u);
  EXPECT_EQ(shows_at_first_sleep, 1);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(200)));
}

// Without a managed AppState the record press makes the loop return: no sleep happens and the
// third event stays queued.
TEST(Listener, MissingStateEndsTheLoop) {
  TestApp t;  // no AppState managed
  auto q = std::make_shared<HotKeyEventQueue>();
  q->push({kShow, State::Pressed});
  q->push({kRecord, State::Pressed});
  q->push({kShow, State::Pressed});
  int sleeps = 0;
  hotkey_listener_loop(t.app, {kShow, kCancel, kRecord}, q,
                       [&](std::chrono::milliseconds) { ++sleeps; });
  // Show worked; the record press found no state and ended the thread.
  EXPECT_EQ(t.rt->main_window->show_calls, 1);
  EXPECT_EQ(sleeps, 0);
  // The second show press was never taken from the queue.
  EXPECT_TRUE(q->try_take().has_value());
}

}  // namespace
}  // namespace qm
