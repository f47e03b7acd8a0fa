#include "shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/data_dirs.h"
#include "tests/support/env_guard.h"
#include "tests/support/files.h"

namespace qm::shell {
namespace {

using namespace std::chrono_literals;
using Launch = std::pair<std::vector<std::string>, std::string>;

// A temporary runtime folder and a "main thread" that records what reaches it.
struct Fixture {
  testing::TempDir tmp{"qm-si"};
  std::filesystem::path dir = tmp.path;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Launch> received;
  bool accept_tasks = true;

  SingleInstance::PostToMain post() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lk(mu);
        if (!accept_tasks) return false;
      }
      task();
      return true;
    };
  }
  // A main thread that is busy: tasks queue until the test runs or drops them.
  std::vector<std::function<void()>> queued;
  SingleInstance::PostToMain queue() {
    return [this](std::function<void()> task) {
      std::lock_guard lk(mu);
      queued.push_back(std::move(task));
      cv.notify_all();
      return true;
    };
  }
  std::vector<std::function<void()>> wait_queued() {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return !queued.empty(); }));
    return std::exchange(queued, {});
  }
  SingleInstance::OnSecondInstance on_second() {
    return [this](const std::vector<std::string>& argv, const std::string& cwd) {
      std::lock_guard lk(mu);
      received.emplace_back(argv, cwd);
      cv.notify_all();
    };
  }
  std::expected<SingleInstance::Acquired, std::string> acquire(
      const std::vector<std::string>& argv = {"/usr/bin/quillmote"}, const std::string& cwd = "/",
      int inherited = -1) {
    return SingleInstance::acquire("dev.quillmote.desktop", argv, cwd, post(), on_second(), dir,
                                   inherited);
  }
  // What has arrived once at least `at_least` launches have (or 10 s have passed): a launch
  // ends as handed over just before the first instance hands it to on_second.
  size_t count(size_t at_least = 0) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return received.size() >= at_least; });
    return received.size();
  }
  std::filesystem::path sock() const { return dir / "dev.quillmote.desktop.sock"; }
  // The first instance, on a busy main thread (see queue()).
  std::expected<SingleInstance::Acquired, std::string> acquire_queued() {
    return SingleInstance::acquire("dev.quillmote.desktop", {"/q"}, "/", queue(), on_second(), dir);
  }
  // A later launch on a thread of its own; result() waits for it to end.
  struct LaunchThread {
    std::expected<SingleInstance::Acquired, std::string> got = std::unexpected("not run");
    std::thread thread;
    std::expected<SingleInstance::Acquired, std::string>& result() {
      if (thread.joinable()) thread.join();
      return got;
    }
    ~LaunchThread() {
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<LaunchThread> launch_in_background(std::vector<std::string> argv) {
    auto l = std::make_unique<LaunchThread>();
    l->thread =
        std::thread([this, l = l.get(), argv = std::move(argv)] { l->got = acquire(argv, "/"); });
    return l;
  }
};

int connect_raw(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes and waits for the server to close or answer; true when it answered "K".
bool send_raw(const std::filesystem::path& path, const std::string& bytes) {
  int fd = connect_raw(path);
  if (fd < 0) return false;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char c = 0;
  ssize_t n = ::recv(fd, &c, 1, 0);
  ::close(fd);
  return n == 1 && c == 'K';
}

std::string u32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

TEST(SingleInstanceWire, RoundTrip) {
  const std::vector<Launch> cases = {
      {{"/usr/bin/quillmote"}, "/home/u"},
      {{"/usr/bin/quillmote", "quillmote://cb?token=a%20b"}, ""},
      {{}, "/"},
      {{"", "", std::string("a\0b\xff", 4)}, std::string(1000, 'x')},
  };
  for (const auto& [argv, cwd] : cases) {
    auto msg = SingleInstance::encode(argv, cwd);
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->substr(0, 4), "QMI1");
    auto back = SingleInstance::decode_body(msg->substr(8));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, argv);
    EXPECT_EQ(back->second, cwd);
  }
  EXPECT_FALSE(SingleInstance::encode({std::string(SingleInstance::kMaxMessage, 'a')}, "/"));
}

TEST(SingleInstanceWire, MalformedBodies) {
  const std::vector<std::string> cases = {
      "",
      u32(1),                                   // no argument follows
      u32(0),                                   // no folder
      u32(0) + u32(5) + "abc",                  // folder shorter than its length
      u32(0) + u32(1) + "/" + "extra",          // bytes after the folder
      u32(0xFFFFFFFF) + u32(0),                 // argument count beyond the body
      u32(1) + u32(0xFFFFFFF0) + "x" + u32(0),  // argument length beyond the body
  };
  for (const auto& body : cases) EXPECT_FALSE(SingleInstance::decode_body(body)) << body.size();
}

TEST(SingleInstance, SecondLaunchHandsOverAndFirstHearsIt) {
  Fixture f;
  auto first = f.acquire();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->handed_over);
  struct stat st {};
  ASSERT_EQ(::stat(f.sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = f.acquire({"/usr/bin/quillmote", "quillmote://cb?token=t"}, "/work");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->guard);
  ASSERT_EQ(f.count(1), 1u);
  EXPECT_EQ(f.received[0], (Launch{{"/usr/bin/quillmote", "quillmote://cb?token=t"}, "/work"}));
}

TEST(SingleInstance, StaleSocketIsTakenOver) {
  Fixture f;
  // A socket file with nobody behind it, as a crashed run leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, f.sock().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto first = f.acquire();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->guard);
  EXPECT_TRUE(f.acquire()->handed_over);
}

TEST(SingleInstance, SomethingElseAtThePathIsNotRemoved) {
  Fixture f;
  { std::ofstream(f.sock()) << "keep me"; }
  auto r = f.acquire();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::exists(f.sock()));
}

TEST(SingleInstance, MalformedAndOversizedMessagesAreDropped) {
  Fixture f;
  auto first = f.acquire();
  ASSERT_TRUE(first);
  auto good = SingleInstance::encode({"/q", "x"}, "/");
  const std::vector<std::string> bad = {
      "",
      "QMI",
      "XXXX" + good->substr(4),                          // wrong magic
      "QMI1" + u32(SingleInstance::kMaxMessage),         // over the bound
      "QMI1" + u32(0xFFFFFFFF) + std::string(100, 'a'),  // absurd length
      "QMI1" + u32(100) + std::string(10, 'a'),          // ends early
      "QMI1" + u32(8) + u32(1) + u32(0),                 // malformed body
      std::string(200000, 'Q'),                          // noise
  };
  for (const auto& b : bad) EXPECT_FALSE(send_raw(f.sock(), b)) << b.substr(0, 12);
  EXPECT_EQ(f.count(), 0u);
  // Still serving.
  EXPECT_TRUE(send_raw(f.sock(), *good));
  EXPECT_EQ(f.count(1), 1u);
}

TEST(SingleInstance, SilentPeerDoesNotBlockTheNextLaunch) {
  Fixture f;
  auto first = f.acquire();
  ASSERT_TRUE(first);
  int idle = connect_raw(f.sock());  // connects and says nothing
  ASSERT_GE(idle, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto second = f.acquire({"/q"}, "/");
  ::close(idle);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(SingleInstance, LongCommandLineIsHandedOverWhole) {
  Fixture f;
  auto first = f.acquire();
  ASSERT_TRUE(first);
  // Far over the 64 KiB that used to be the bound; the wire takes what a command line can hold.
  const std::vector<std::string> argv = {"/q", std::string(200'000, 'a'), "quillmote://x",
                                         std::string(3'000'000, 'b')};
  auto second = f.acquire(argv, "/somewhere");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  ASSERT_EQ(f.count(1), 1u);
  EXPECT_EQ(f.received[0], (Launch{argv, "/somewhere"}));
}

TEST(SingleInstance, SlowPeersHoldUpNoOtherAndAreCutOffAtTheirDeadline) {
  Fixture f;
  auto first = f.acquire();
  ASSERT_TRUE(first);
  // Silent peers fill all but one place, and one more trickles a valid message byte by byte.
  std::vector<int> silent;
  for (size_t i = 0; i + 2 < SingleInstance::kMaxPeers; ++i) {
    silent.push_back(connect_raw(f.sock()));
    ASSERT_GE(silent.back(), 0);
  }
  const std::string msg = *SingleInstance::encode({"/q", "slow"}, "/");
  int slow = connect_raw(f.sock());
  ASSERT_GE(slow, 0);
  std::atomic<bool> slow_done{false};
  std::atomic<bool> cut_off{false};
  auto t0 = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    for (size_t i = 0; i + 1 < msg.size() && !slow_done; ++i) {
      if (::send(slow, &msg[i], 1, MSG_NOSIGNAL) != 1) {
        cut_off = true;
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  auto second = f.acquire({"/q", "quick"}, "/");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_LT(took, 2s);
  // The trickler is closed once its deadline has passed, though it never stopped sending.
  char c;
  timeval tv{SingleInstance::kPeerDeadlineMs / 1000 + 3, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(slow, &c, 1, 0), 0) << "the slow peer was not cut off";
  EXPECT_GE(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(SingleInstance::kPeerDeadlineMs));
  slow_done = true;
  trickle.join();
  ::close(slow);
  for (int fd : silent) ::close(fd);
  ASSERT_EQ(f.count(1), 1u);
  EXPECT_EQ(f.received[0].first, (std::vector<std::string>{"/q", "quick"}));
}

TEST(SingleInstance, LaunchNotTakenWhenLoopIsGone) {
  Fixture f;
  auto first = f.acquire();
  ASSERT_TRUE(first);
  f.accept_tasks = false;
  auto second = f.acquire({"/q"}, "/");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a running instance did not take the launch");
}

// The shell queues a launch for its main thread; when the loop ends before it runs the task
// (the first instance is quitting), the launch must learn that it was not taken rather than end
// as handed over with its link lost.
TEST(SingleInstance, LaunchQueuedWhileQuittingIsDeliveredOrRefusedNeverLost) {
  for (bool loop_runs_it : {true, false}) {
    SCOPED_TRACE(loop_runs_it ? "the loop runs the task" : "the loop drops the task");
    Fixture f;
    auto first = f.acquire_queued();
    ASSERT_TRUE(first && first->guard);
    auto launch = f.launch_in_background({"/q", "quillmote://auth?token=t"});
    auto queued = f.wait_queued();
    std::function<void()> task = queued.empty() ? nullptr : std::move(queued.front());
    queued.clear();
    std::this_thread::sleep_for(200ms);  // an acknowledgement sent too early has arrived
    if (loop_runs_it && task) task();
    task = nullptr;  // dropped unrun, as the ended loop drops what it still holds
    auto& second = launch->result();
    if (loop_runs_it) {
      ASSERT_TRUE(second) << second.error();
      EXPECT_TRUE(second->handed_over);
      ASSERT_EQ(f.count(1), 1u);
      EXPECT_EQ(f.received[0].first, (std::vector<std::string>{"/q", "quillmote://auth?token=t"}));
    } else {
      ASSERT_FALSE(second) << "the launch ended as handed over, its link lost";
      EXPECT_EQ(second.error(), "a running instance did not take the launch");
      EXPECT_EQ(f.count(), 0u);
    }
  }
}

// A launch that gave up waiting for a held-up main thread ended as not taken: the first copy
// does not act on it afterwards, as it would on one that was told it was taken.
TEST(SingleInstance, LaunchThatGaveUpBeforeItWasTakenIsNotActedOn) {
  Fixture f;
  auto first = f.acquire_queued();
  ASSERT_TRUE(first && first->guard);
  auto msg = SingleInstance::encode({"/q", "quillmote://auth?token=t"}, "/");
  ASSERT_TRUE(msg);
  int fd = connect_raw(f.sock());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, msg->data(), msg->size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg->size()));
  auto queued = f.wait_queued();
  ASSERT_EQ(queued.size(), 1u);
  ::close(fd);  // the launch's deadline has passed
  queued.front()();
  EXPECT_EQ(f.count(), 0u);
  // A launch that still waits is taken and acted on as before.
  auto launch = f.launch_in_background({"/q", "quillmote://auth?token=u"});
  auto next = f.wait_queued();
  ASSERT_EQ(next.size(), 1u);
  next.front()();
  auto& second = launch->result();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_EQ(f.count(1), 1u);
}

// A launch ends as handed over once the main thread has it, not once it has been handled:
// handling a sign-in link can wait long on the keyring.
TEST(SingleInstance, LaunchEndsOnceTakenWhileItsHandlingStillRuns) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool let_handler_end = false;
  auto slow = [&](const std::vector<std::string>& argv, const std::string& cwd) {
    f.on_second()(argv, cwd);
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return let_handler_end; });
  };
  auto first = SingleInstance::acquire("dev.quillmote.desktop", {"/q"}, "/", f.post(), slow, f.dir);
  ASSERT_TRUE(first && first->guard);
  auto t0 = std::chrono::steady_clock::now();
  auto second = f.acquire({"/q", "quillmote://auth?token=t"}, "/");
  auto took = std::chrono::steady_clock::now() - t0;
  {
    std::lock_guard lk(mu);
    let_handler_end = true;
  }
  cv.notify_all();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_LT(took, 3s) << "the launch waited for its handling";
  EXPECT_EQ(f.count(1), 1u);
}

// A restart: the old copy pauses, the new copy serves the socket it inherits. Launches made
// meanwhile wait on the socket and reach the new copy; none becomes an instance of its own.
// When the new copy does not take over, the old one takes launches again.
TEST(SingleInstance, PausedSocketPassesLaunchesToTheNextServer) {
  for (bool new_copy_takes_over : {true, false}) {
    SCOPED_TRACE(new_copy_takes_over ? "the new copy serves" : "the old copy resumes");
    Fixture f;
    auto old_copy = f.acquire();
    ASSERT_TRUE(old_copy && old_copy->guard);
    old_copy->guard->pause();
    auto launch = f.launch_in_background({"/q", "during"});
    std::this_thread::sleep_for(300ms);  // connected, and waiting for an answer
    EXPECT_EQ(f.count(), 0u);
    std::unique_ptr<SingleInstance> new_copy;
    if (new_copy_takes_over) {
      auto got = f.acquire({"/q"}, "/", ::fcntl(old_copy->guard->listen_fd(), F_DUPFD_CLOEXEC, 3));
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->guard) << "the new copy handed its own launch over";
      new_copy = std::move(got->guard);
    } else {
      old_copy->guard->resume();
    }
    auto& during = launch->result();
    ASSERT_TRUE(during) << during.error();
    EXPECT_TRUE(during->handed_over);
    EXPECT_FALSE(during->guard) << "a launch during the restart became an instance";
    ASSERT_EQ(f.count(1), 1u);
    EXPECT_EQ(f.received[0].first, (std::vector<std::string>{"/q", "during"}));
    if (new_copy_takes_over) {
      old_copy->guard.reset();  // the old copy ends; the socket stays the new copy's
      EXPECT_TRUE(f.acquire()->handed_over);
      EXPECT_EQ(f.count(2), 2u);
    }
  }
}

// A launch read and queued for a main thread that is about to restart is taken at the pause,
// not dropped with the old copy's loop.
TEST(SingleInstance, PauseTakesLaunchesWaitingForTheMainThread) {
  Fixture f;
  auto first = f.acquire_queued();
  ASSERT_TRUE(first && first->guard);
  auto launch = f.launch_in_background({"/q", "quillmote://auth?token=t"});
  auto queued = f.wait_queued();
  first->guard->pause();
  auto& second = launch->result();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_EQ(f.count(1), 1u);
  // The queued task, run later (a restart that failed), does not hand it over twice.
  for (auto& t : queued) t();
  EXPECT_EQ(f.count(1), 1u);
}

// Without XDG_RUNTIME_DIR the socket lies under the home folder, whose path may be longer
// than a socket address holds.
TEST(SingleInstance, FolderPathLongerThanASocketAddress) {
  Fixture f;
  auto deep = f.dir;
  while (deep.string().size() < 200) deep /= std::string(40, 'h');
  std::filesystem::create_directories(deep);
  auto launch = [&](const std::vector<std::string>& argv) {
    return SingleInstance::acquire("dev.quillmote.desktop", argv, "/", f.post(), f.on_second(),
                                   deep);
  };
  auto first = launch({"/q"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  struct stat st {};
  ASSERT_EQ(::lstat((deep / "dev.quillmote.desktop.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = launch({"/q", "quillmote://x?error=e"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  ASSERT_EQ(f.count(1), 1u);
  EXPECT_EQ(f.received[0].first, (std::vector<std::string>{"/q", "quillmote://x?error=e"}));
  first->guard->release();
  EXPECT_FALSE(std::filesystem::exists(deep / "dev.quillmote.desktop.sock"));
}

TEST(SingleInstance, ReleaseLetsANewInstanceStart) {
  Fixture f;
  auto first = f.acquire();
  ASSERT_TRUE(first);
  first->guard->release();
  EXPECT_FALSE(std::filesystem::exists(f.sock()));
  auto next = f.acquire();
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->guard);
  // The old guard's destructor leaves the new socket alone.
  first->guard.reset();
  EXPECT_TRUE(f.acquire()->handed_over);
}

TEST(SingleInstance, PeerOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Fixture f;
  auto first = f.acquire();
  ASSERT_TRUE(first);
  // Open the way to the socket so that only the credential check stands.
  ::chmod(f.dir.c_str(), 0755);
  ::chmod(f.sock().c_str(), 0777);
  auto msg = *SingleInstance::encode({"/q", "quillmote://cb?token=evil"}, "/");
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(send_raw(f.sock(), msg) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's launch was answered";
  EXPECT_EQ(f.count(), 0u);
}

// Where the socket goes: the session's runtime folder when it is safe, else a folder of our own.
TEST(SingleInstanceFolder, UnsafeFoldersGiveWayToAPrivateOne) {
  Fixture f;
  const auto root = f.dir;
  const auto own = root / "cache" / "quillmote-runtime";
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  std::filesystem::create_directory(root / "rt");
  ::chmod((root / "rt").c_str(), 0700);
  EXPECT_EQ(choose_runtime_dir((root / "rt").c_str(), own), root / "rt");
  EXPECT_FALSE(std::filesystem::exists(own));

  // A runtime folder that others may write into is not used, nor is one that is missing.
  ::chmod((root / "rt").c_str(), 0777);
  EXPECT_EQ(choose_runtime_dir((root / "rt").c_str(), own), own);
  EXPECT_EQ(mode(own), 0700u);
  EXPECT_EQ(mode(root / "cache"), 0700u);
  EXPECT_EQ(choose_runtime_dir((root / "gone").c_str(), own), own);
  EXPECT_EQ(choose_runtime_dir(nullptr, own), own);

  // A private folder that is a link someone put in its place is refused,
  std::filesystem::create_symlink(root / "rt", root / "link");
  EXPECT_FALSE(choose_runtime_dir(nullptr, root / "link"));
  // and so is one that another user made first.
  if (::geteuid() == 0) {
    std::filesystem::create_directory(root / "theirs");
    ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
    auto theirs = choose_runtime_dir(nullptr, root / "theirs");
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().find("another user"), std::string::npos) << theirs.error();
  }
  // With no private folder to be had, the guard cannot be kept: an error that says why.
  auto none = choose_runtime_dir(nullptr, std::unexpected(std::string("no HOME")));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no HOME"), std::string::npos);
}

// Without XDG_RUNTIME_DIR, what another user makes or removes in /tmp between two launches
// does not move the second launch to a folder of its own: it finds the first and hands over.
TEST(SingleInstanceFolder, AnotherUsersTmpFolderDoesNotSplitTwoLaunches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::filesystem::path shared = "/tmp/quillmote-runtime-" + std::to_string(::geteuid());
  if (std::filesystem::exists(std::filesystem::symlink_status(shared)))
    GTEST_SKIP() << shared << " exists already; not touching it";
  Fixture f;
  testing::EnvGuard env;
  env.unset("XDG_RUNTIME_DIR");
  env.set("XDG_CACHE_HOME", f.dir / "cache");
  auto launch = [&] {
    auto dir = user_runtime_dir();
    EXPECT_TRUE(dir) << dir.error();
    return SingleInstance::acquire("dev.quillmote.desktop", {"/usr/bin/quillmote"}, "/", f.post(),
                                   f.on_second(), dir ? *dir : f.dir / "none");
  };

  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  auto first = launch();
  std::filesystem::remove(shared);
  auto second = launch();
  std::filesystem::remove_all(shared);

  env.restore();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over) << "the second launch became a second instance";
  EXPECT_FALSE(second->guard);
  EXPECT_EQ(f.count(1), 1u);
}

}  // namespace
}  // namespace qm::shell
