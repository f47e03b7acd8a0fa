// Time from a hotkey press (typed with XTest, as a user's key reaches the X server) to the
// "listening" status: X grab, the facility's thread and queue, the listener's 200 ms poll,
// the start operation and the status event. Presses come at random moments of the poll
// period; reported are the median and the spread over 50 presses. Needs an X display
// (scripts/bench runs bench_session_* in a desktop session).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "audio/audio_cmd.h"
#include "lib/app_state.h"
#include "lib/hotkey_listener.h"
#include "platform/hotkeys.h"
#include "tests/support/test_runtime.h"

// Last: Xlib's macros (None, Status, Bool, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;

struct StopListener {};

void BM_HotkeyToListening(benchmark::State& state) {
  Display* typist = XOpenDisplay(nullptr);
  auto mgr = qm::create_hotkey_manager();
  if (typist == nullptr || !mgr) {
    state.SkipWithError("no X display");
    return;
  }
  qm::HotKey f9 = *qm::parse_hotkey("F9");
  if (!(*mgr)->register_hotkey(f9)) {
    state.SkipWithError("F9 is taken");
    return;
  }
  ::KeyCode kc = XKeysymToKeycode(typist, XK_F9);

  qm::testing::TestApp t;
  // A worker that takes the commands and never starts a capture: every press is a start.
  auto [tx, rx] = qm::make_channel<qm::AudioCmd>();
  std::thread worker([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  t.rt->manage(
      std::make_shared<qm::AppState>(qm::AppState{tx, std::make_shared<std::atomic<bool>>(false)}));

  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  Clock::time_point last;
  t.app->listen("status", [&](const std::string& payload) {
    if (payload.find("\"listening\"") == std::string::npos) return;
    std::lock_guard lk(mu);
    ++seen;
    last = Clock::now();
    cv.notify_all();
  });

  std::atomic<bool> stop{false};
  std::thread listener([&] {
    try {
      qm::hotkey_listener_loop(t.app, {1, 2, f9.id()}, (*mgr)->events(),
                               [&](std::chrono::milliseconds d) {
                                 if (stop) throw StopListener{};
                                 std::this_thread::sleep_for(d);
                               });
    } catch (const StopListener&) {
    }
  });

  std::mt19937 rng(42);
  // Over two poll periods: the press then lands uniformly within the listener's sleep.
  std::uniform_int_distribution<int> phase(0, 399);
  std::vector<double> ms;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    int before;
    {
      std::lock_guard lk(mu);
      before = seen;
    }
    auto t0 = Clock::now();
    XTestFakeKeyEvent(typist, kc, True, CurrentTime);
    XTestFakeKeyEvent(typist, kc, False, CurrentTime);
    XFlush(typist);
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(2), [&] { return seen > before; })) {
      state.SkipWithError("no listening status");
      break;
    }
    double dt = std::chrono::duration<double>(last - t0).count();
    state.SetIterationTime(dt);
    ms.push_back(dt * 1000);
  }

  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    state.counters["median_ms"] = at(0.5);
    state.counters["p10_ms"] = at(0.1);
    state.counters["p90_ms"] = at(0.9);
    state.counters["min_ms"] = ms.front();
    state.counters["max_ms"] = ms.back();
  }
  stop = true;
  listener.join();
  tx.release();
  XCloseDisplay(typist);
  // The runtime holds the state (and with it a sender): the worker ends with the process.
  worker.detach();
}
BENCHMARK(BM_HotkeyToListening)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
