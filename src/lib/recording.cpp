#include "lib/recording.h"

#include "lib/status.h"

namespace qm {

namespace {
bool is_recording(const AppState& state) { return state.recording && state.recording->load(); }
}  // namespace

void start_recording(const AppHandle& app, const AppState& state) {
  if (is_recording(state)) return;
  // No waiting for the microphone: the worker sets `recording` once capture runs.
  if (state.tx.send(AudioCmd::start())) {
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
