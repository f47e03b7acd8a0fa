#pragma once
// The program's start: the shared recording flag and audio queue, the audio worker, the
// application shell with its facilities, state, handlers and setup hook, and the context.
#include <memory>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/app_state.h"

namespace qm {

// What happened to a window, as the shell reports it. Minimising a window is reported as a
// resize of it.
struct WindowEvent {
  enum class Kind { Resized, Moved, Focused, Blurred, CloseRequested, Destroyed };
  Kind kind = Kind::Resized;
  int width = 0;
  int height = 0;
};

// The window-event handler: a window that has been minimised is hidden instead (it lives on
// in the tray) and no longer counts as minimised. Every failure is ignored.
void hide_on_minimize(Window& window, const WindowEvent& event);

// Creates the recording flag and the audio queue, starts the audio worker thread (detached)
// and returns the AppState that holds the queue's only sending end. A worker thread that
// cannot be started is a fatal start-up failure ("failed to spawn thread").
std::shared_ptr<AppState> start_core();

// A fatal start-up failure: the message and the error on standard error, exit status 101.
[[noreturn]] void fatal_startup(std::string_view message, std::string_view error);

// The whole program (src/shell/run.cpp): returns only by ending the process.
[[noreturn]] void run();

}  // namespace qm
