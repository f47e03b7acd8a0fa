#include "lib/recording.h"

#include <mutex>

#include "lib/status.h"

namespace qm {

namespace {
bool is_recording(const AppState& state) { return state.recording && state.recording->load(); }

// Held by a start from its sending until its "listening" is set, and by the worker's report of
// a failed start: a worker that fails at once must not have its "error" overwritten by the
// "listening" that follows the sending.
std::mutex g_start_mu;
}  // namespace

void start_recording(const AppHandle& app, const AppState& state) {
  if (is_recording(state)) return;
  // A capture that cannot start (no sound server, no microphone) is shown, not left on
  // "listening"; the next start tries again.
  auto on_error = [rt = app.weak()](const std::string& error) {
    std::lock_guard lk(g_start_mu);
    if (auto live = rt.lock()) set_status(AppHandle(live), "error", error);
  };
  std::lock_guard lk(g_start_mu);
  // No waiting for the microphone: the worker sets `recording` once capture runs.
  if (state.tx.send(AudioCmd::start(std::move(on_error)))) {
    set_status(app, "listening", "Recording… press the hotkey to stop");
  } else {
    set_status(app, "error", "Audio worker unavailable");
  }
}

void cancel_recording(const AppHandle& app, const AppState& state) {
  if (!is_recording(state)) return;
  // A worker that has gone has nothing left to discard.
  (void)state.tx.send(AudioCmd::cancel());
  set_status(app, "idle", "Đã hủy ghi âm");
}

}  // namespace qm
