// The program's end on a signal, in a child process of its own: a main loop, the handler, and
// a quit that either ends the loop (as the tray's Quit does) or is held up.
#include "shell/linux/quit_signals.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/posix_files.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoopEnded = 7;

// Starts a child whose quit ends its loop (or not) and waits until its handler is in place.
// `ignored` (when set) is a signal the child was started with ignored, as `nohup` does.
pid_t start_child(bool quit_ends_loop, int ignored = 0) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (ignored) ::signal(ignored, SIG_IGN);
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

// The child's wait status; one still running after 20 s is killed and fails the test.
int end_of(pid_t pid) {
  auto ended = wait_child_until(pid, Clock::now() + 20s);
  if (ended && *ended) return (*ended)->status;
  ADD_FAILURE() << "the child did not end";
  ::kill(pid, SIGKILL);
  auto killed = wait_child_until(pid, Clock::now() + 10s);
  return killed && *killed ? (*killed)->status : 0;
}

TEST(QuitSignals, EachSignalTakesTheQuitRoad) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    pid_t pid = start_child(true);
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
    int status = end_of(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kLoopEnded);
  }
}

// Started with one of them ignored (`nohup`, a background job), the program keeps it ignored
// and still ends on the others.
TEST(QuitSignals, ASignalInheritedAsIgnoredStaysIgnored) {
  for (auto [ignored, other] : {std::pair{SIGHUP, SIGTERM}, {SIGINT, SIGHUP}, {SIGTERM, SIGINT}}) {
    SCOPED_TRACE(ignored);
    pid_t pid = start_child(true, ignored);
    ASSERT_GT(pid, 0);
    ::kill(pid, ignored);
    auto still = wait_child_until(pid, Clock::now() + 500ms);
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "it ended on an ignored signal";
    ::kill(pid, other);
    int status = end_of(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kLoopEnded);
  }
}

// The handler may run between a failed call and the caller's look at errno. Its own pipe is
// closed here so that its write fails and would leave an errno of its own.
TEST(QuitSignals, TheHandlerLeavesErrnoAsTheInterruptedCodeHadIt) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    shell::end_on_quit_signals([] {});
    ::close_range(3, ~0U, 0);
    errno = ENOTTY;
    ::raise(SIGTERM);  // handled before raise returns
    ::_exit(errno == ENOTTY ? 0 : 100 + errno);
  }
  int status = end_of(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "errno after the handler: " << WEXITSTATUS(status) - 100;
}

TEST(QuitSignals, AHeldUpEndIsCutShortByASecondSignalOrAfterFiveSeconds) {
  pid_t pid = start_child(false);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(200ms);
  ::kill(pid, SIGINT);
  int status = end_of(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);

  pid = start_child(false);
  ASSERT_GT(pid, 0);
  auto t0 = Clock::now();
  ::kill(pid, SIGHUP);
  status = end_of(pid);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGALRM);
  EXPECT_GE(took, 4500ms);  // it waited for the program's own end first
}

}  // namespace
}  // namespace qm
