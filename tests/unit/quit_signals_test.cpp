// The program's end on a signal, in a child process of its own: a main loop, the handler, and
// a quit that either ends the loop (as the tray's Quit does) or is held up.
#include "shell/linux/quit_signals.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoopEnded = 7;

// Starts a child whose quit ends its loop (or not) and waits until its handler is in place.
pid_t start_child(bool quit_ends_loop) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    shell::end_on_quit_signals([loop, quit_ends_loop] {
      if (quit_ends_loop) g_main_loop_quit(loop);
    });
    (void)!::write(ready[1], "R", 1);
    g_main_loop_run(loop);
    ::_exit(kLoopEnded);
  }
  ::close(ready[1]);
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "the child did not end";
  return status;
}

TEST(QuitSignals, EachSignalTakesTheQuitRoad) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    pid_t pid = start_child(true);
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
    int status = wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kLoopEnded);
  }
}

TEST(QuitSignals, AHeldUpEndIsCutShortByASecondSignalOrAfterFiveSeconds) {
  pid_t pid = start_child(false);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(200ms);
  ::kill(pid, SIGINT);
  int status = wait_child(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);

  pid = start_child(false);
  ASSERT_GT(pid, 0);
  auto t0 = Clock::now();
  ::kill(pid, SIGHUP);
  status = wait_child(pid);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGALRM);
  EXPECT_GE(took, 4500ms);  // it waited for the program's own end first
}

}  // namespace
}  // namespace qm
