#pragma once
// The shell side of the program's start (the entry calls qm::run, src/lib/run.h).
#include "config/app_context.h"
#include "shell/app.h"

namespace qm::shell {

struct RunOptions {
  // Lets WebKitWebDriver drive the window (the --automation flag).
  bool automation = false;
  TestHooks hooks;
  // The body of the context thread; null: the program's own (test programs replace it to
  // see a context that fails to build).
  AppContext (*context_body)(WebAssets) = nullptr;
};

// Everything `run` does, with the options a test program may set. Ends the process.
[[noreturn]] void run_with(RunOptions options);

// True when the launch arguments hold the automation flag.
bool automation_requested();

}  // namespace qm::shell
