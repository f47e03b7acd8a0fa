// The process facility on Linux: the launch is recorded by main, a restart runs the hooks that
// free what the new copy needs (the single-instance socket), starts /proc/self/exe with the
// same arguments and ends this process.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/process.h"

extern char** environ;

namespace qm::process {

namespace {
std::mutex g_mu;
std::vector<std::string> g_args;
std::string g_argv0;
std::vector<std::function<void()>> g_hooks;
std::vector<std::function<void()>> g_undo_hooks;
// main's own argv, whose strings the kernel shows as the command line.
int g_argc = 0;
char** g_argv = nullptr;

// Empty once `pid` has run for `grace` or ended with status 0; otherwise how it ended.
std::string watch_start(pid_t pid, std::chrono::milliseconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status))
        return "it ended at once with exit status " + std::to_string(WEXITSTATUS(status));
      return "it ended at once on signal " + std::to_string(WTERMSIG(status));
    }
    if (r < 0 && errno != EINTR) return {};  // not ours to watch: take it as started
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}
}  // namespace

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

void on_before_restart(std::function<void()> hook) {
  std::lock_guard lk(g_mu);
  g_hooks.push_back(std::move(hook));
}

void on_failed_restart(std::function<void()> hook) {
  std::lock_guard lk(g_mu);
  g_undo_hooks.push_back(std::move(hook));
}

namespace {
// This copy runs on: give back what the hooks before the restart took from it.
std::string failed(std::string why) {
  std::vector<std::function<void()>> undo;
  {
    std::lock_guard lk(g_mu);
    undo = g_undo_hooks;
  }
  for (auto& h : undo) h();
  return why;
}
}  // namespace

std::string restart(const RestartWatch& watch) {
  std::vector<std::function<void()>> hooks;
  std::vector<std::string> args;
  std::string argv0;
  {
    std::lock_guard lk(g_mu);
    hooks = g_hooks;
    args = g_args;
    argv0 = g_argv0;
  }
  for (auto& h : hooks) h();

  // The resolved path, not /proc/self/exe: an update may just have renamed a new file over
  // the executable, and the new copy must be that file.
  std::string exe = executable_path().string();
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return failed(std::string("cannot start ") + exe + ": " + std::strerror(rc));
  if (watch.grace.count() > 0)
    if (auto why = watch_start(pid, watch.grace); !why.empty())
      return failed("cannot start " + exe + ": " + why);
  if (watch.on_started) watch.on_started();
  // Other threads (audio worker, hotkey listener) are still running: leave without running
  // static destructors under them.
  std::_Exit(0);
}

}  // namespace qm::process
