#pragma once
// The core's part of the program's start: the shared recording flag and audio queue, the audio
// worker, the window-event handler and the fatal start-up failure. The shell's part, which
// builds the application around them, is src/shell/run.h.
#include <memory>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/app_state.h"

namespace qm {

// The window-event handler: a window that has been minimised is hidden instead (it lives on
// in the tray) and no longer counts as minimised. Every failure is ignored.
void hide_on_minimize(Window& window, const WindowEvent& event);

// Creates the recording flag and the audio queue, starts the audio worker thread (detached)
// and returns the AppState that holds the queue's only sending end. A worker thread that
// cannot be started is a fatal start-up failure ("failed to spawn thread").
std::shared_ptr<AppState> start_core();

// A fatal start-up failure: the message and the error on standard error, exit status 101.
[[noreturn]] void fatal_startup(std::string_view message, std::string_view error);

}  // namespace qm
