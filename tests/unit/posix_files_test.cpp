/*
 * Exercises the POSIX file helpers on real files in a temporary folder. It covers atomic
 * replacement and its failure path, a write error on a full device, and the creation of private
 * folder chains. It also waits on child processes against a deadline. Children are started with
 * posix_spawn through a local helper, so the wait tests see real exit codes and signals.
 */
#include "platform/posix_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/files.h"

// Spawned children get this environment unchanged.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using qm::testing::read_file;
using qm::testing::TempDir;

// argv points into the strings owned by args, which outlive the posix_spawn call. A failed spawn
// is recorded as a test failure, and the returned pid is then 0.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

}  // namespace

TEST(AtomicWrite, ReplacesTheFileAndKeepsNoTemporary) {
  TempDir d;
  fs::path f = d.path / "settings.json";
  { std::ofstream(f) << "old"; }
  ASSERT_TRUE(qm::write_file_atomically(f, "new content", 0644));
  EXPECT_EQ(read_file(f), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A single entry left in the folder means no temporary file from the write remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir d;
  fs::path target = d.path / "busy";
  fs::create_directory(target);  // a non-empty folder cannot be renamed over
  { std::ofstream(target / "inside") << "x"; }
  auto r = qm::write_file_atomically(target, "data");
  ASSERT_FALSE(r);
  // The error names the step that failed and keeps its errno.
  EXPECT_EQ(r.error().step, "rename");
  EXPECT_NE(r.error().err, 0);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, AFullDiskIsAWriteErrorWithItsErrno) {
  // Opening /dev/full succeeds, but every write to it fails with ENOSPC; the test is skipped where
  // the device is absent.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  qm::UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto w = qm::write_all(fd.get(), "some bytes");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ENOSPC);
}

TEST(PrivateFolders, MakesEachMissingPartPrivateAndRefusesAFileOnTheWay) {
  TempDir d;
  fs::path deep = d.path / "a" / "b";
  ASSERT_TRUE(qm::make_private_folders(deep));
  for (auto p : {d.path / "a", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ASSERT_TRUE(qm::make_private_folders(deep)) << "an existing folder is taken as it is";
  { std::ofstream(d.path / "file") << "x"; }
  auto r = qm::make_private_folders(d.path / "file" / "sub");
  ASSERT_FALSE(r);
  // The message names the path component that is a file.
  EXPECT_NE(r.error().find((d.path / "file").string()), std::string::npos) << r.error();
}

TEST(WaitChild, TellsAnEndFromARunningChild) {
  using namespace std::chrono;
  pid_t quick = spawn({"/bin/sh", "-c", "exit 3"});
  auto ended = qm::wait_child_until(quick, steady_clock::now() + seconds(10));
  ASSERT_TRUE(ended && ended->has_value());
  // A normal exit is described as "exit status N".
  EXPECT_EQ(qm::describe_exit(**ended), "exit status 3");

  pid_t slow = spawn({"/bin/sleep", "30"});
  auto running = qm::wait_child_until(slow, steady_clock::now() + milliseconds(100));
  ASSERT_TRUE(running);
  // Success with an empty value means the child was still running at the deadline.
  EXPECT_FALSE(running->has_value());
  ::kill(slow, SIGKILL);
  auto killed = qm::wait_child_until(slow, steady_clock::now() + seconds(10));
  ASSERT_TRUE(killed && killed->has_value());
  EXPECT_EQ(qm::describe_exit(**killed), "signal 9");

  auto gone = qm::wait_child_until(slow, steady_clock::now() + seconds(1));
  // Once the child is reaped, the wait fails with ECHILD, returned as an error rather than as an
  // empty value.
  ASSERT_FALSE(gone) << "a reaped child is no longer ours";
  EXPECT_EQ(gone.error(), ECHILD);
}
