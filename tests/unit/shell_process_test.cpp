// The process facility's restart: the hooks run first, then the same executable starts with
// the same arguments, and the old process ends with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "shell/process.h"
#include "tests/support/files.h"
#include "tests/support/wait_until.h"

namespace {

using qm::testing::read_file;

// The restarted copy does only this, before any test runs: it writes its own command line
// where the parent said, and ends.
[[maybe_unused]] const bool g_restarted_copy = [] {
  const char* out = std::getenv("QM_RESTART_RECORD");
  if (!out) return false;
  std::string cmdline = read_file("/proc/self/cmdline");
  std::ofstream(std::string(out) + ".tmp") << cmdline;
  std::filesystem::rename(std::string(out) + ".tmp", out);
  std::_Exit(0);
}();

TEST(ShellProcess, RestartRunsHooksThenSameArgumentsAndExitsZero) {
  auto dir = std::filesystem::temp_directory_path() / ("qm-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto record = dir / "record";
  auto hook = dir / "hook";
  std::string self = qm::process::executable_path().string();
  ASSERT_TRUE(std::filesystem::exists(self));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("QM_RESTART_RECORD", record.c_str(), 1);
    std::string a0 = "restarted", a1 = "--first", link = "quillmote://auth?token=t",
                a2 = "two words";
    char* argv[] = {a0.data(), a1.data(), link.data(), a2.data(), nullptr};
    qm::process::set_launch(4, argv);
    // A link already taken is not handed to the new copy.
    qm::process::forget_launch_args(
        [](const std::string& a) { return a.starts_with("quillmote:"); });
    qm::process::on_hand_over(
        [&] {
          // The new copy must not be running yet when the hook frees what it needs.
          std::ofstream(hook) << (std::filesystem::exists(record) ? "late" : "first");
        },
        nullptr);
    std::string why = qm::process::restart();
    std::fprintf(stderr, "restart failed: %s\n", why.c_str());
    std::_Exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(hook), "first");

  qm::testing::wait_until([&] { return std::filesystem::exists(record); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(50));
  std::string cmd = read_file(record);
  EXPECT_EQ(cmd, std::string("restarted\0--first\0two words\0", 28));
  std::filesystem::remove_all(dir);
}

// A restarted copy that does as QM_RESTART_STARTS says: "report" finishes its start-up and
// says so, "die" ends before that, "silent" never says anything.
[[maybe_unused]] const bool g_watched_copy = [] {
  const char* how = std::getenv("QM_RESTART_STARTS");
  if (!how) return false;
  qm::process::set_launch(0, nullptr);
  if (std::string(how) == "report") {
    qm::process::report_started();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the old copy has ended
  } else if (std::string(how) == "hand over") {
    qm::process::report_handed_over();
    std::_Exit(0);
  } else if (std::string(how) == "silent") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  std::_Exit(4);
}();

TEST(ShellProcess, OldCopyEndsOnlyOnceTheNewOneReportsItsStartUp) {
  struct Case {
    const char* starts;
    int old_exit;           // of the old copy
    const char* hand_over;  // what the hooks did, in order
    const char* why;        // the end of the reason restart() gave
  } cases[] = {
      {"report", 0, "let go;", ""},
      // Another copy took its launch: that one holds the program, nothing is taken back.
      {"hand over", 0, "let go;", ""},
      {"die", 3, "let go;taken back;", "it ended with exit status 4 before its start-up finished"},
      {"silent", 3, "let go;taken back;",
       "it did not finish its start-up within 1 s and was stopped"},
  };
  auto dir = std::filesystem::temp_directory_path() / ("qm-watch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    auto log = dir / (std::string(c.starts) + ".log");
    auto why = dir / (std::string(c.starts) + ".why");
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("QM_RESTART_STARTS", c.starts, 1);
      qm::process::set_launch(0, nullptr);
      qm::process::on_hand_over([&] { std::ofstream(log, std::ios::app) << "let go;"; },
                                [&] { std::ofstream(log, std::ios::app) << "taken back;"; });
      std::ofstream(why) << qm::process::restart({std::chrono::milliseconds(800), nullptr});
      std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.old_exit);
    EXPECT_EQ(read_file(log), c.hand_over);
    EXPECT_TRUE(read_file(why).ends_with(c.why)) << read_file(why);
    // The silent copy was stopped, not waited for: well before its 30 s are up.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  }
  std::filesystem::remove_all(dir);
}

// A restarted copy that lists what it holds open, beside the socket it was passed.
[[maybe_unused]] const bool g_listing_copy = [] {
  const char* out = std::getenv("QM_RESTART_FDS");
  if (!out) return false;
  qm::process::set_launch(0, nullptr);
  int passed = qm::process::take_passed_socket();
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target != self) fds.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  std::ofstream list(out);
  list << "passed " << passed << " " << (::fcntl(passed, F_GETFD) & FD_CLOEXEC) << "\n";
  for (int fd : fds) list << fd << "\n";
  list.close();
  qm::process::report_started();
  std::_Exit(0);
}();

TEST(ShellProcess, NewCopyInheritsOnlyTheReportAndThePassedSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("qm-fds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto list = dir / "fds";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("QM_RESTART_FDS", list.c_str(), 1);
    qm::process::set_launch(0, nullptr);
    // What a library leaves open without close-on-exec, and the socket to pass on.
    for (int i = 0; i < 3; ++i) (void)::open("/dev/urandom", O_RDONLY);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::_Exit(5);
    qm::process::pass_on_restart(pair[0]);
    (void)qm::process::restart({std::chrono::milliseconds(5000), nullptr});
    std::_Exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Standard input, output and error, the report pipe at 3 and the socket at 4; the passed
  // socket is close-on-exec again in the new copy.
  EXPECT_EQ(read_file(list), "passed 4 1\n0\n1\n2\n3\n4\n");
  std::filesystem::remove_all(dir);
}

TEST(ShellProcess, ForgottenArgumentsLeaveTheCommandLine) {
  auto is_link = [](const std::string& a) { return a.starts_with("quillmote:"); };
  // As exec lays main's argv out: each string right after the one before.
  const std::vector<std::string> args = {"quillmote", "quillmote://auth?token=s3cret", "--x",
                                         "quillmote:b", "two words"};
  std::string area;
  for (const auto& a : args) area.append(a.c_str(), a.size() + 1);
  std::vector<char*> argv;
  for (size_t at = 0; at < area.size(); at += std::strlen(area.data() + at) + 1)
    argv.push_back(area.data() + at);
  argv.push_back(nullptr);
  const size_t size = area.size();
  qm::process::set_launch(5, argv.data());
  qm::process::forget_launch_args(is_link);
  EXPECT_EQ(qm::process::launch_args(), (std::vector<std::string>{"--x", "two words"}));
  std::string want("quillmote\0--x\0two words\0", 24);
  EXPECT_EQ(area, want + std::string(size - want.size(), '\0'));
  EXPECT_EQ(std::string(argv[1]), "--x");
  EXPECT_EQ(std::string(argv[2]), "two words");
  EXPECT_EQ(argv[3], nullptr);

  // Strings elsewhere in memory are cleared where they are.
  std::string a0 = "quillmote", a1 = "quillmote://auth?token=s3cret", a2 = "--x";
  char* apart[] = {a0.data(), a1.data(), a2.data(), nullptr};
  qm::process::set_launch(3, apart);
  qm::process::forget_launch_args(is_link);
  EXPECT_EQ(a1, std::string(a1.size(), '\0'));
  EXPECT_EQ(a2, "--x");
  EXPECT_EQ(qm::process::launch_args(), std::vector<std::string>{"--x"});
}

TEST(ShellProcess, LaunchArgumentsWithoutTheProgram) {
  std::string a0 = "quillmote", a1 = "quillmote://auth?token=x";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  qm::process::set_launch(2, argv);
  EXPECT_EQ(qm::process::launch_args(), std::vector<std::string>{"quillmote://auth?token=x"});
}

TEST(ShellProcess, HiddenArgumentsLeaveTheCommandLineAtOnceAndStayInTheRecord) {
  std::string a0 = "quillmote", a1 = "QUILLMOTE://auth?token=x", a2 = "--x";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  qm::process::set_launch(3, argv, [](std::string_view a) { return a.starts_with("QUILLMOTE:"); });
  EXPECT_EQ(a1, std::string(a1.size(), '\0'));
  EXPECT_EQ(a2, "--x");
  EXPECT_EQ(qm::process::launch_args(),
            (std::vector<std::string>{"QUILLMOTE://auth?token=x", "--x"}));
}

}  // namespace
