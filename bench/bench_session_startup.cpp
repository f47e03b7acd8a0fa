// Start-up of the program against a bare GTK window with a WebKit view that loads the same
// embedded page: the time from starting the process to the page's first script, in pairs of
// both, and the resident memory of the UI process and of its WebKit helper processes once it
// has run.
// Run inside a desktop session (scripts/bench does that for bench_session_*).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string g_program;  // the program with its test hooks
std::string g_bare;     // the bare window

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string s;
    std::getline(f, s);
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(p);
  }
  closedir(d);
  return out;
}

std::string comm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

struct Sample {
  double seconds = 0;
  long ui_kb = 0, web_kb = 0, other_kb = 0;
};

// Starts `binary`, waits for "first-script" on its standard output, measures, kills it.
bool sample(const std::string& binary, Sample& out, std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return error = "pipe", false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.emplace_back("QM_TEST_FIRST_SCRIPT=1");
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};

  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return error = "cannot start " + binary, false;
  }
  std::string got;
  bool seen = false;
  while (!seen) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    seen = got.find("first-script\n") != std::string::npos;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (seen) {
    // Let the page settle (its first requests, the web process's first paint) before reading
    // the memory.
    usleep(1500 * 1000);
    out.ui_kb = rss_kb(pid);
    for (pid_t c : children(pid)) {
      if (comm(c).find("WebProces") != std::string::npos)
        out.web_kb += rss_kb(c);
      else
        out.other_kb += rss_kb(c);
    }
  }
  auto helpers = children(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (pid_t c : helpers) kill(c, SIGKILL);
  close(fds[0]);
  usleep(200 * 1000);
  if (!seen) error = binary + " never reported its first script";
  return seen;
}

// The q-quantile (0..1) of `v`, interpolated between its neighbours; `v` is sorted here.
double quantile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * double(v.size() - 1);
  const size_t lo = size_t(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

// Program and bare view in turn (program, bare view, program, ...), so that a busy moment of
// the machine weighs on both sides of a pair alike; the median of the pairs' differences, with
// its interquartile range, moves only when the program does. The time is the program's.
void BM_ProgramBesideBareWebView(benchmark::State& state) {
  std::vector<double> program_ms, bare_ms, overhead_ms;
  long program_ui = 0, bare_ui = 0, program_web = 0, program_helpers = 0;
  for (auto _ : state) {
    Sample p, b;
    std::string error;
    if (!sample(g_program, p, error) || !sample(g_bare, b, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(p.seconds);
    program_ms.push_back(p.seconds * 1000);
    bare_ms.push_back(b.seconds * 1000);
    overhead_ms.push_back((p.seconds - b.seconds) * 1000);
    program_ui += p.ui_kb;
    bare_ui += b.ui_kb;
    program_web += p.web_kb;
    program_helpers += p.other_kb;
  }
  const double n = double(overhead_ms.size());
  if (n == 0) return;
  state.counters["pairs"] = n;
  state.counters["program_median_ms"] = quantile(program_ms, 0.5);
  state.counters["bare_median_ms"] = quantile(bare_ms, 0.5);
  state.counters["overhead_median_ms"] = quantile(overhead_ms, 0.5);
  state.counters["overhead_q1_ms"] = quantile(overhead_ms, 0.25);
  state.counters["overhead_q3_ms"] = quantile(overhead_ms, 0.75);
  state.counters["ui_rss_MB"] = double(program_ui) / n / 1024.0;
  state.counters["ui_rss_overhead_MB"] = double(program_ui - bare_ui) / n / 1024.0;
  state.counters["web_rss_MB"] = double(program_web) / n / 1024.0;
  state.counters["helpers_rss_MB"] = double(program_helpers) / n / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = QM_BENCH_BIN_DIR;
  g_program = dir + "/quillmote_shell_test_app";
  g_bare = dir + "/qm_bare_webview";
  // QM_BENCH_STARTUP_PAIRS: how many pairs (15); a quick look takes fewer.
  const char* pairs = std::getenv("QM_BENCH_STARTUP_PAIRS");
  const long n = pairs && std::atol(pairs) > 0 ? std::atol(pairs) : 15;
  benchmark::RegisterBenchmark("BM_ProgramBesideBareWebView", BM_ProgramBesideBareWebView)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(n);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
