#pragma once
// Starting and cancelling a recording: shared by the commands and the hotkeys (stopping it is
// lib/flow.h).
#include "lib/app_handle.h"
#include "lib/app_state.h"

namespace qm {

// The start operation (command start_recording and the record hotkey's start): "listening",
// then, should the capture not start, "error" with the capture's own text.
void start_recording(const AppHandle& app, const AppState& state);
// The cancel operation (command cancel_recording and the cancel hotkey).
void cancel_recording(const AppHandle& app, const AppState& state);

}  // namespace qm
