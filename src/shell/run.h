#pragma once
// The shell side of the program's start: the application with its facilities, state, handlers
// and setup hook, and the context (the core's part is src/lib/run.h).
#include "config/app_context.h"
#include "shell/app.h"

namespace qm {
// The whole program: returns only by ending the process.
[[noreturn]] void run();
}  // namespace qm

namespace qm::shell {

struct RunOptions {
  // Lets WebKitWebDriver drive the window (the --automation flag).
  bool automation = false;
  TestHooks hooks;
  // The body of the context thread; null: the program's own (test programs replace it to
  // see a context that fails to build).
  AppContext (*context_body)(WebAssets) = nullptr;
};

// What main does before anything else: records the launch, and hides from the command line
// that other users see every argument that is a link of the program's scheme (a sign-in link
// carries a token), in the first launch and in one that hands over to a running instance.
void record_launch(int argc, char** argv);

// Everything `run` does, with the options a test program may set. Ends the process.
[[noreturn]] void run_with(RunOptions options);

// True when the launch arguments hold the automation flag.
bool automation_requested();

}  // namespace qm::shell
