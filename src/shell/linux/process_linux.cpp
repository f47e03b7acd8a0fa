// The process facility on Linux: the launch is recorded by main; a restart lets go of what the
// new copy needs, starts the executable with the same arguments and a pipe to report on, and
// ends this process once the new copy says that its start-up has finished.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/posix_files.h"
#include "shell/process.h"

extern char** environ;

namespace qm::process {

namespace {
std::mutex g_mu;
std::vector<std::string> g_args;
std::string g_argv0;
struct HandOver {
  std::function<void()> let_go, take_back;
};
std::vector<HandOver> g_hand_overs;
PostToMain g_post_to_main;
std::thread::id g_main_thread;
// main's own argv, whose strings the kernel shows as the command line.
int g_argc = 0;
char** g_argv = nullptr;

// The new copy finds the write end of the old copy's pipe under this name, and the
// single-instance socket under the other.
constexpr const char* kReadyFdVariable = "QUILLMOTE_RESTART_READY_FD";
constexpr const char* kSocketFdVariable = "QUILLMOTE_RESTART_SOCKET_FD";
constexpr char kReady = 'R';
constexpr char kHandedOver = 'H';
std::atomic<int> g_ready_fd{-1};
std::atomic<int> g_passed_socket{-1};
int g_pass_on_restart = -1;  // under g_mu
bool g_started_by_restart = false;

// Runs `work` on the main thread and waits for it; right here when this is the main thread
// or none has been named.
void on_main_thread(const std::function<void()>& work) {
  PostToMain post;
  std::thread::id main;
  {
    std::lock_guard lk(g_mu);
    post = g_post_to_main;
    main = g_main_thread;
  }
  if (!post || std::this_thread::get_id() == main) return work();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([work, done] {
        work();
        done->set_value();
      }))
    return;  // the loop has ended: the program is going anyway
  finished.wait();
}

void let_go(const std::vector<HandOver>& pairs) {
  on_main_thread([&pairs] {
    for (const auto& p : pairs)
      if (p.let_go) p.let_go();
  });
}

void take_back(const std::vector<HandOver>& pairs) {
  on_main_thread([&pairs] {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
      if (it->take_back) it->take_back();
  });
}

// The environment of the new copy: ours, with the descriptors it inherits named (once).
std::vector<std::string> child_environment(int ready_fd, int socket_fd) {
  std::vector<std::string> env;
  const std::string ready = std::string(kReadyFdVariable) + "=";
  const std::string socket = std::string(kSocketFdVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(ready) && !std::string_view(*e).starts_with(socket))
      env.emplace_back(*e);
  if (ready_fd >= 0) env.push_back(ready + std::to_string(ready_fd));
  if (socket_fd >= 0) env.push_back(socket + std::to_string(socket_fd));
  return env;
}

// Takes the descriptor that the variable names (from our own old copy) and removes the
// variable, so that this program's own children do not see it; -1 when there is none.
int take_fd_variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return -1;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  int fd = -1;
  if (end != v && *end == '\0' && n > 2 && n < 65536 && ::fcntl(int(n), F_SETFD, FD_CLOEXEC) == 0)
    fd = int(n);
  ::unsetenv(name);
  return fd;
}

// Empty once the new copy has reported the end of its start-up; otherwise why it has not.
// A copy that stays silent past the deadline is stopped: two must never run side by side.
std::string wait_for_take_over(pid_t pid, int ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string silence = "it did not finish its start-up within " +
                        std::to_string((timeout.count() + 999) / 1000) + " s";
  // What the copy said before it ended counts: one that handed over ends at once.
  auto said = [ready] {
    pollfd p{ready, POLLIN, 0};
    char b = 0;
    return ::poll(&p, 1, 0) == 1 && ::read(ready, &b, 1) == 1 && (b == kReady || b == kHandedOver);
  };
  for (;;) {
    auto ended = wait_child_until(pid, std::chrono::steady_clock::now());
    if (!ended) return {};  // not ours to watch: take it as started
    if (*ended) {
      if (said()) return {};
      return "it ended with " + describe_exit(**ended) + " before its start-up finished";
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char b = 0;
    ssize_t got = ::read(ready, &b, 1);
    // Handed over: the new copy found another copy running, which holds the program now.
    if (got == 1 && (b == kReady || b == kHandedOver)) return {};
    if (got < 0 && errno == EINTR) continue;
    // Closed without the report: the copy has ended, or is about to.
    auto gone = wait_child_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (gone && *gone)
      return "it ended with " + describe_exit(**gone) + " before its start-up finished";
    silence = "it closed its report without finishing its start-up";
    break;
  }
  ::kill(pid, SIGKILL);
  (void)wait_child_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return silence + " and was stopped";
}
}  // namespace

namespace {
void report(char what) {
  int fd = g_ready_fd.exchange(-1);
  if (fd < 0) return;
  (void)write_all(fd, std::string_view(&what, 1));
  ::close(fd);
}
}  // namespace

void report_started() { report(kReady); }

void report_handed_over() { report(kHandedOver); }

void pass_on_restart(int fd) {
  std::lock_guard lk(g_mu);
  g_pass_on_restart = fd;
}

int take_passed_socket() { return g_passed_socket.exchange(-1); }

bool started_by_restart() { return g_started_by_restart; }

namespace {
// Clears the arguments that `hide` picks from main's argv memory, which the kernel shows as the
// command line. It gives the bytes from the first argument's start to the last one's end:
// when the strings lie one after the other there (as exec puts them), the kept ones move up
// and the rest is cleared; otherwise each picked string is cleared where it is.
template <class Pick>
void hide_in_command_line(const Pick& hide) {
  if (g_argv == nullptr || g_argc < 2) return;
  bool packed = g_argv[0] != nullptr;
  for (int i = 1; packed && i < g_argc; ++i)
    packed = g_argv[i] == g_argv[i - 1] + std::strlen(g_argv[i - 1]) + 1;
  if (!packed) {
    for (int i = 1; i < g_argc; ++i)
      if (g_argv[i] && hide(g_argv[i])) std::memset(g_argv[i], 0, std::strlen(g_argv[i]));
    return;
  }
  char* const begin = g_argv[0];
  char* const end = g_argv[g_argc - 1] + std::strlen(g_argv[g_argc - 1]) + 1;
  std::string kept(g_argv[0], std::strlen(g_argv[0]) + 1);
  int count = 1;
  for (int i = 1; i < g_argc; ++i) {
    if (hide(g_argv[i])) continue;
    kept.append(g_argv[i], std::strlen(g_argv[i]) + 1);
    ++count;
  }
  std::memcpy(begin, kept.data(), kept.size());
  std::memset(begin + kept.size(), 0, static_cast<size_t>(end - begin) - kept.size());
  char* p = begin;
  for (int i = 0; i < g_argc; ++i) {
    g_argv[i] = i < count ? p : nullptr;
    if (i < count) p += std::strlen(p) + 1;
  }
  g_argc = count;
}
}  // namespace

void set_launch(int argc, char** argv, const std::function<bool(std::string_view)>& hidden) {
  std::lock_guard lk(g_mu);
  g_args.clear();
  g_argv0 = argc > 0 && argv[0] ? argv[0] : "quillmote";
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i] ? argv[i] : "");
  g_argc = argc;
  g_argv = argv;
  if (hidden) hide_in_command_line([&](const char* a) { return hidden(a); });
  // Kept from this program's own children, and from a later restart's environment.
  if (int fd = take_fd_variable(kReadyFdVariable); fd >= 0) {
    g_ready_fd = fd;
    g_started_by_restart = true;
  }
  if (int fd = take_fd_variable(kSocketFdVariable); fd >= 0) {
    if (int old = g_passed_socket.exchange(fd); old >= 0) ::close(old);
  }
}

void forget_launch_args(const std::function<bool(const std::string&)>& taken) {
  std::lock_guard lk(g_mu);
  std::erase_if(g_args, taken);
  hide_in_command_line([&](const char* a) { return taken(a); });
}

const std::vector<std::string>& launch_args() {
  std::lock_guard lk(g_mu);
  return g_args;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "/proc/self/exe";
  // Once an update has renamed a new file over the executable, the kernel names the old one
  // "PATH (deleted)"; the program's path is still PATH.
  std::string s = p.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

void on_hand_over(std::function<void()> let_go, std::function<void()> take_back) {
  std::lock_guard lk(g_mu);
  g_hand_overs.push_back({std::move(let_go), std::move(take_back)});
}

void run_hand_over_on(PostToMain post) {
  std::lock_guard lk(g_mu);
  g_post_to_main = std::move(post);
  g_main_thread = std::this_thread::get_id();
}

std::string restart(const RestartWatch& watch) {
  std::vector<HandOver> pairs;
  std::vector<std::string> args;
  std::string argv0;
  int passed = -1;
  {
    std::lock_guard lk(g_mu);
    pairs = g_hand_overs;
    args = g_args;
    argv0 = g_argv0;
    passed = g_pass_on_restart;
  }
  const auto cannot = [](const char* what) {
    return std::string("cannot start the new copy: ") + what + ": " + std::strerror(errno);
  };
  // The report pipe: its read end stays here; the write end goes with the new copy.
  int pipe_fds[2] = {-1, -1};
  if (watch.start_timeout.count() > 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return cannot("pipe");
  UniqueFd ready(pipe_fds[0]), report(pipe_fds[1]);
  // What the new copy inherits goes to the numbers from 3 on; the copies made here lie above
  // them, so that no dup in the child overwrites a source it still needs, and each dup clears
  // close-on-exec.
  constexpr int kAboveChildFds = 10;
  if (report) report.reset(::fcntl(report.get(), F_DUPFD_CLOEXEC, kAboveChildFds));
  if (watch.start_timeout.count() > 0 && !report) return cannot("pipe");
  UniqueFd socket;
  if (passed >= 0) {
    socket.reset(::fcntl(passed, F_DUPFD_CLOEXEC, kAboveChildFds));
    if (!socket) return cannot("the single-instance socket");
  }

  let_go(pairs);

  // The resolved path, not /proc/self/exe: an update may just have renamed a new file over
  // the executable, and the new copy must be that file.
  std::string exe = executable_path().string();
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int next = 3;
  const int child_report = report ? next++ : -1;
  const int child_socket = socket ? next++ : -1;
  if (report) posix_spawn_file_actions_adddup2(&actions, report.get(), child_report);
  if (socket) posix_spawn_file_actions_adddup2(&actions, socket.get(), child_socket);
  // Nothing else of this process goes with it, whatever a library left open without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, next);
  std::vector<std::string> env = child_environment(child_report, child_socket);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  report.reset();
  socket.reset();
  std::string why;
  if (rc != 0) why = "cannot start " + exe + ": " + std::strerror(rc);
  if (why.empty() && ready)
    if (auto silent = wait_for_take_over(pid, ready.get(), watch.start_timeout); !silent.empty())
      why = "cannot start " + exe + ": " + silent;
  if (!why.empty()) {
    take_back(pairs);
    return why;
  }
  if (watch.on_started) watch.on_started();
  // Other threads (audio worker, hotkey listener) are still running: leave without running
  // static destructors under them.
  std::_Exit(0);
}

}  // namespace qm::process
