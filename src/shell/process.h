#pragma once
// The process facility: exit and restart of the program.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::process {

// Records the program's own launch (main's argc/argv) for restarts and the hand-over to a
// running instance, and at once takes the arguments that `hidden` picks out of the command
// line that other processes see (/proc/PID/cmdline, ps); the record keeps them. Called first
// thing in main: a link may carry a sign-in token, and every local user can read that line.
void set_launch(int argc, char** argv,
                const std::function<bool(std::string_view)>& hidden = nullptr);
// argv[1..] of the launch.
const std::vector<std::string>& launch_args();
// Takes the launch arguments that `taken` picks out of the launch for good: a restart no
// longer passes them, and their text is gone from the command line that other processes see
// (/proc/PID/cmdline, ps). For the links the program was started with, once they are read:
// one may carry a sign-in token.
void forget_launch_args(const std::function<bool(const std::string&)>& taken);
// The running executable (/proc/self/exe).
std::filesystem::path executable_path();

// Work to do before the program starts a new copy of itself (release the single-instance
// socket, for example). Run in the order added.
void on_before_restart(std::function<void()> hook);
// Work to undo what those did when the new copy could not be started and this one runs on
// (take the single-instance socket back, for example). Run in the order added.
void on_failed_restart(std::function<void()> hook);

// How a restart makes sure that the new copy has started before this one ends.
struct RestartWatch {
  // The new copy counts as started once it has run this long (or ended with status 0 within
  // it); one that ends otherwise sooner (a loader that cannot run it, a crash at start) could
  // not start. Zero: started once it has been spawned.
  std::chrono::milliseconds grace{0};
  // Runs once the new copy has started, just before this process ends.
  std::function<void()> on_started;
};

// Starts the executable again with the launch arguments (less those forgotten), then ends
// this process with status 0. Returns only when the new process could not be started, with
// the reason.
std::string restart(const RestartWatch& watch = {});

}  // namespace qm::process
