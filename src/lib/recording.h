#pragma once
// Starting, stopping and cancelling a recording: shared by the commands and the hotkeys.
#include <expected>
#include <string>

#include "lib/app_handle.h"
#include "lib/app_state.h"
#include "lib/records.h"

namespace qm {

// The start operation (command start_recording and the record hotkey's start): "listening",
// then, should the capture not start, "error" with the capture's own text.
void start_recording(const AppHandle& app, const AppState& state);
// The cancel operation (command cancel_recording and the cancel hotkey).
void cancel_recording(const AppHandle& app, const AppState& state);

// Ends the running recording, uploads it, delivers the text. Blocks for the whole flow.
std::expected<TranscribeResponse, std::string> stop_and_transcribe(const AppHandle& app,
                                                                   const AppState& state);
// The text, or its first 40 characters and "…".
std::string preview_text(const std::string& text);

}  // namespace qm
