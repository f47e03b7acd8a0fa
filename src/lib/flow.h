#pragma once
// Stop-and-transcribe: the recording ends, goes to the service, and its text is delivered.
// Shared by the command stop_and_transcribe and the record hotkey's stop.
#include <expected>
#include <string>

#include "lib/app_handle.h"
#include "lib/app_state.h"
#include "lib/records.h"

namespace qm {

// Ends the running recording, uploads it, delivers the text. Blocks for the whole flow.
std::expected<TranscribeResponse, std::string> stop_and_transcribe(const AppHandle& app,
                                                                   const AppState& state);
// The text, or its first 40 characters and "…".
std::string preview_text(const std::string& text);

}  // namespace qm
