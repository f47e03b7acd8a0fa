// The signal handler only writes to a pipe (async-signal-safe); the main loop watches the
// pipe's other end. The ending itself is then the ordinary one.
#include "shell/linux/quit_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace qm::shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr unsigned kGraceSeconds = 5;

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};  // lock-free: safe in a signal handler
static_assert(std::atomic<int>::is_always_lock_free);
std::function<void()>* g_quit = nullptr;

void on_signal(int signo) {
  if (g_received.exchange(signo) != 0) {
    // Asked twice: no more waiting. The signal is blocked while this handler runs, so it is
    // delivered with its default action (the end of the process) as soon as it returns.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    return;
  }
  const int saved_errno = errno;  // the interrupted code may be about to read its own
  ::alarm(kGraceSeconds);
  char byte = static_cast<char>(signo);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved_errno;
}

gboolean on_pipe(gint fd, GIOCondition, gpointer) {
  char byte = 0;
  if (::read(fd, &byte, 1) == 1) {
    std::fprintf(stderr, "ending on signal %d\n",
                 static_cast<int>(static_cast<unsigned char>(byte)));
    if (g_quit && *g_quit) (*g_quit)();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void end_on_quit_signals(std::function<void()> quit) {
  if (g_quit) return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("quit signals: pipe");
    return;
  }
  g_quit = new std::function<void()>(std::move(quit));  // lives until the process ends
  g_unix_fd_add(g_pipe[0], G_IO_IN, on_pipe, nullptr);
  // The 5 s bound: SIGALRM's default action ends the process.
  ::signal(SIGALRM, SIG_DFL);
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) {
    // A signal the program was started with ignored stays ignored: `nohup` asks for that for
    // SIGHUP, a shell's background job for SIGINT.
    struct sigaction inherited {};
    if (::sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace qm::shell
