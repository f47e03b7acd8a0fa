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

// What one copy of the program may hold at a time on this desktop (the single-instance
// socket, hotkey grabs, the tray item, the window) is handed to the new copy of a restart:
// `let_go` runs before the new copy starts, `take_back` when it did not take over and this
// copy runs on (either may be empty). Pairs let go in the order added and take back in the
// reverse order, on the main thread once run_hand_over_on has been called.
void on_hand_over(std::function<void()> let_go, std::function<void()> take_back);
// Queues a task on the main thread; false when the loop no longer takes tasks.
using PostToMain = std::function<bool(std::function<void()>)>;
// Called on the main thread by the shell: the hand-over work runs there from now on.
void run_hand_over_on(PostToMain post);
// The single-instance socket, which the new copy of a restart inherits and serves from its
// start, so that a launch made during the restart reaches the old copy or the new one (-1:
// none). The old copy keeps its own descriptor: it serves again when the new copy fails.
void pass_on_restart(int fd);
// In a copy that a restart started: the socket its old copy passed on (close-on-exec, given
// once; the caller owns it), or -1.
int take_passed_socket();

// How long a new copy has to finish its start-up and take over.
inline constexpr std::chrono::milliseconds kTakeOverTimeout{15000};

// How a restart makes sure that the new copy has taken over before this one ends.
struct RestartWatch {
  // The new copy has taken over once it reports the end of its start-up (report_started);
  // one that ends or stays silent for this long has not. Zero: taken over once spawned.
  std::chrono::milliseconds start_timeout{0};
  // Runs once the new copy has taken over, just before this process ends.
  std::function<void()> on_started;
};

// The start-up of a copy that a restart started has finished: tells the old copy, which ends
// then. Does nothing in a copy started otherwise, and after the first call.
void report_started();
// A copy that a restart started has handed its launch to another running copy and ends: the
// old copy takes that as taken over (the other copy holds the program now) and ends too.
void report_handed_over();
// True in a copy that a restart started (its old copy may still wait for it).
bool started_by_restart();

// Starts the executable again with the launch arguments (less those forgotten), then ends
// this process with status 0 once the new copy has taken over. The new copy gets no
// descriptor of this process but standard input, output and error, the report pipe and the
// socket given to pass_on_restart. Returns only when it did not take over (it could not be
// spawned, ended or stayed silent; a silent one is stopped), with the reason, after the
// hand-over has been taken back.
std::string restart(const RestartWatch& watch = {});

}  // namespace qm::process
