#include "lib/recording.h"

#include <mutex>
#include <optional>

#include "lib/status.h"

namespace qm {

namespace {
bool is_recording(const AppState& state) { return state.recording && state.recording->load(); }

// One start's report of a capture that could not start. The worker may fail before the sender
// has set "listening"; that error is then kept here and set by the sender right after its
// "listening", so that it is never overwritten. No lock is held while a status is set: the
// status event runs listeners that may start a recording themselves.
struct StartReport {
  std::mutex mu;
  bool listening_set = false;
  std::optional<std::string> early_error;
};
}  // namespace

void start_recording(const AppHandle& app, const AppState& state) {
  if (is_recording(state)) return;
  auto report = std::make_shared<StartReport>();
  // A capture that cannot start (no sound server, no microphone) is shown, not left on
  // "listening"; the next start tries again.
  auto on_error = [rt = app.weak(), report](const std::string& error) {
    {
      std::lock_guard lk(report->mu);
      if (!report->listening_set) {
        report->early_error = error;
        return;
      }
    }
    if (auto live = rt.lock()) set_status(AppHandle(live), "error", error);
  };
  // No waiting for the microphone: the worker sets `recording` once capture runs.
  if (!state.tx.send(AudioCmd::start(std::move(on_error)))) {
    set_status(app, "error", "Audio worker unavailable");
    return;
  }
  set_status(app, "listening", "Recording… press the hotkey to stop");
  std::optional<std::string> early;
  {
    std::lock_guard lk(report->mu);
    report->listening_set = true;
    early = std::move(report->early_error);
  }
  if (early) set_status(app, "error", *early);
}

void cancel_recording(const AppHandle& app, const AppState& state) {
  if (!is_recording(state)) return;
  // A worker that has gone has nothing left to discard.
  (void)state.tx.send(AudioCmd::cancel());
  set_status(app, "idle", "Đã hủy ghi âm");
}

}  // namespace qm
