#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "platform/data_dirs.h"
#include "platform/posix_files.h"

namespace qm::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[4] = {'Q', 'M', 'I', '1'};
constexpr size_t kHeader = 8;
// A launch handing over gives the running instance longer than that instance gives it, so
// that a slow machine rather than a slow peer decides.
constexpr auto kHandOverDeadline = std::chrono::seconds(15);
// Launches that start together queue on the lock; each holds it for one hand-over at most.
constexpr auto kLockDeadline = std::chrono::seconds(40);
constexpr char kAck = 'K';

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60000));
}

// Waits until the non-blocking socket is ready for `events`; false at the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = ms_until(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;
  }
}

// The address of the socket at `path`. A path longer than a Unix socket address holds is
// reached through a descriptor of its folder, opened here and kept in `dir` while the address
// is in use: /proc/self/fd/N/NAME names the same folder whatever its own path.
struct Address {
  sockaddr_un addr{};
  UniqueFd dir;
};

std::expected<Address, std::string> address(const std::filesystem::path& path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof a.addr.sun_path) {
    a.dir.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.dir) return std::unexpected(errno_text("cannot open " + path.parent_path().string()));
    p = "/proc/self/fd/" + std::to_string(a.dir.get()) + "/" + path.filename().string();
    if (p.size() >= sizeof a.addr.sun_path) {
      return std::unexpected("socket name too long: " + path.filename().string());
    }
  }
  std::memcpy(a.addr.sun_path, p.c_str(), p.size() + 1);
  return a;
}

// A listening Unix stream socket (what a restart's old copy passes on) bound to NAME.
bool listening_socket_named(int fd, const std::string& name) {
  int value = 0;
  socklen_t len = sizeof value;
  auto is = [&](int option, int want) {
    len = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 && value == want;
  };
  if (!is(SO_DOMAIN, AF_UNIX) || !is(SO_TYPE, SOCK_STREAM) || !is(SO_ACCEPTCONN, 1)) return false;
  sockaddr_un addr{};
  socklen_t alen = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) return false;
  std::string bound(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
  return bound.ends_with("/" + name);
}

// Hands the launch over: connected and the running instance answered.
enum class Handover { Done, NobodyListens };

std::expected<Handover, std::string> try_hand_over(const sockaddr_un& addr,
                                                   const std::string& message) {
  const auto deadline = Clock::now() + kHandOverDeadline;
  const std::string no_answer = "a running instance did not take the launch";
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket"));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Handover::NobodyListens;
    if (errno == EINTR) continue;
    // A full queue of connections: the instance is there but busy.
    if (errno != EAGAIN) return std::unexpected(errno_text("connect"));
    if (ms_until(deadline) == 0) return std::unexpected(no_answer + " (it accepts nothing)");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The launch may carry a sign-in token: it goes only to a process of this user.
  if (!same_user(fd.get())) {
    return std::unexpected(std::string("the instance socket belongs to another user"));
  }
  std::string_view rest = message;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(fd.get(), POLLOUT, deadline)) continue;
    return std::unexpected(no_answer + " (it stopped reading)");
  }
  for (;;) {
    char ack = 0;
    ssize_t n = ::recv(fd.get(), &ack, 1, 0);
    if (n == 1 && ack == kAck) return Handover::Done;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(fd.get(), POLLIN, deadline)) continue;
    return std::unexpected(no_answer);
  }
}

}  // namespace

std::expected<std::string, std::string> SingleInstance::encode(const std::vector<std::string>& argv,
                                                               const std::string& cwd) {
  std::string body;
  put_u32(body, static_cast<uint32_t>(argv.size()));
  size_t size = kHeader + 4;
  for (const auto& a : argv) size += 4 + a.size();
  size += 4 + cwd.size();
  if (size > kMaxMessage) {
    return std::unexpected(std::string("the command line is too long to hand over"));
  }
  for (const auto& a : argv) {
    put_u32(body, static_cast<uint32_t>(a.size()));
    body += a;
  }
  put_u32(body, static_cast<uint32_t>(cwd.size()));
  body += cwd;
  std::string msg(kMagic, sizeof kMagic);
  put_u32(msg, static_cast<uint32_t>(body.size()));
  return msg + body;
}

std::optional<std::pair<std::vector<std::string>, std::string>> SingleInstance::decode_body(
    std::string_view body) {
  size_t at = 0;
  auto take_len = [&](uint32_t& v) {
    if (body.size() - at < 4) return false;
    v = get_u32(body, at);
    at += 4;
    return true;
  };
  auto take_text = [&](std::string& out) {
    uint32_t n;
    if (!take_len(n) || body.size() - at < n) return false;
    out.assign(body.substr(at, n));
    at += n;
    return true;
  };
  uint32_t argc;
  if (!take_len(argc)) return std::nullopt;
  // Every argument takes at least its length field.
  if (argc > (body.size() - at) / 4) return std::nullopt;
  std::vector<std::string> argv(argc);
  for (auto& a : argv) {
    if (!take_text(a)) return std::nullopt;
  }
  std::string cwd;
  if (!take_text(cwd) || at != body.size()) return std::nullopt;
  return std::make_pair(std::move(argv), std::move(cwd));
}

std::expected<SingleInstance::Acquired, std::string> SingleInstance::acquire(
    const std::string& app_id, const std::vector<std::string>& argv, const std::string& cwd,
    PostToMain post, OnSecondInstance on_second, std::optional<std::filesystem::path> folder,
    int inherited) {
  std::filesystem::path dir;
  if (folder) {
    dir = *folder;
  } else {
    auto rt = user_runtime_dir();
    if (!rt) return std::unexpected(rt.error());
    dir = *rt;
  }
  const std::filesystem::path path = dir / (app_id + ".sock");
  if (inherited >= 0) {
    // A restart's new copy: the old copy has stopped taking launches, which wait on this
    // socket for us; nobody else may become the instance meanwhile.
    UniqueFd socket(inherited);
    if (listening_socket_named(socket.get(), path.filename().string()) &&
        ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK) == 0) {
      auto guard = std::unique_ptr<SingleInstance>(
          new SingleInstance(socket.release(), path, std::move(post), std::move(on_second)));
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) guard->inode_ = st.st_ino;
      if (auto started = guard->start(); !started) return std::unexpected(started.error());
      return Acquired{std::move(guard), false};
    }
    std::cerr << "single instance: the socket passed on by the old copy is not one; taking "
                 "the instance anew\n";
  }
  auto addr = address(path);
  if (!addr) return std::unexpected(addr.error());

  // Two launches at the same moment: the lock makes one of them the first instance.
  UniqueFd lock(
      ::open((dir / (app_id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text("cannot open the instance lock"));
  const auto lock_deadline = Clock::now() + kLockDeadline;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(errno_text("cannot take the instance lock"));
    if (ms_until(lock_deadline) == 0)
      return std::unexpected(std::string("another launch holds the instance lock"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto message = encode(argv, cwd);
  if (!message) return std::unexpected(message.error());
  auto handed = try_hand_over(addr->addr, *message);
  if (!handed) return std::unexpected(handed.error());
  if (*handed == Handover::Done) return Acquired{nullptr, true};

  // Nobody listens: whatever is at the path is left from a run that ended without cleaning.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected("not a socket: " + path.string());
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) != 0) {
    return std::unexpected(errno_text("cannot bind " + path.string()));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 64) != 0) return std::unexpected(errno_text("listen"));

  auto guard = std::unique_ptr<SingleInstance>(
      new SingleInstance(fd.release(), path, std::move(post), std::move(on_second)));
  if (::lstat(path.c_str(), &st) == 0) guard->inode_ = st.st_ino;
  if (auto started = guard->start(); !started) return std::unexpected(started.error());
  return Acquired{std::move(guard), false};
}

std::expected<void, std::string> SingleInstance::start() {
  if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(errno_text("pipe"));
  }
  thread_ = std::thread([this] { serve(); });
  return {};
}

void SingleInstance::stop(bool drain) {
  if (!thread_.joinable()) return;
  drain_ = drain;
  stop_ = true;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  char buf[16];
  while (::read(wake_[0], buf, sizeof buf) > 0) {
  }
  stop_ = false;
  drain_ = false;
}

void SingleInstance::pause() {
  if (released_) return;
  stop(true);
  paused_ = true;
  std::vector<std::shared_ptr<Launch>> waiting;
  {
    std::lock_guard lk(mu_);
    for (auto& w : pending_)
      if (auto l = w.lock()) waiting.push_back(std::move(l));
    pending_.clear();
  }
  for (auto& l : waiting) take(*l, on_second_);
}

void SingleInstance::resume() {
  if (released_ || thread_.joinable()) return;
  paused_ = false;
  if (auto started = start(); !started) std::cerr << "single instance: " << started.error() << "\n";
}

SingleInstance::SingleInstance(int listen_fd, std::filesystem::path path, PostToMain post,
                               OnSecondInstance on_second)
    : listen_fd_(listen_fd),
      path_(std::move(path)),
      post_(std::move(post)),
      on_second_(std::move(on_second)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (released_.exchange(true)) return;
  stop(false);
  // Remove the socket only while it is still ours (a new copy may have bound its own), and
  // not once paused: a restart's new copy serves it now.
  struct stat st {};
  if (!paused_ && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  ::close(listen_fd_);
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// A launch read whole and posted to the main thread.
struct SingleInstance::Launch {
  UniqueFd conn;
  std::vector<std::string> argv;
  std::string cwd;
  std::atomic<bool> taken{false};
};

void SingleInstance::take(Launch& launch, const OnSecondInstance& on_second) {
  if (launch.taken.exchange(true)) return;
  // The main thread has it: the launch may end now, however long handling it takes (a
  // keyring that waits to be unlocked, say). One byte into an empty socket buffer: it goes,
  // or the peer has gone. A launch that gave up waiting (the main thread was held longer than
  // its deadline) has already said that it was not taken; acting on it now would make that
  // untrue, so it is dropped.
  bool told = ::send(launch.conn.get(), &kAck, 1, MSG_NOSIGNAL) == 1;
  launch.conn.reset();
  if (!told) {
    std::cerr << "single instance: a launch gave up waiting before it was taken; it is not acted "
                 "on\n";
    return;
  }
  if (on_second) on_second(launch.argv, launch.cwd);
}

struct SingleInstance::Peer {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string data;  // what has arrived: the header, then the body
  explicit Peer(int f)
      : fd(f), deadline(Clock::now() + std::chrono::milliseconds(kPeerDeadlineMs)) {}
};

void SingleInstance::serve() {
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<pollfd> fds;
  // Pausing: no new connection is taken (they wait on the socket), those under way may finish.
  std::optional<Clock::time_point> draining;
  for (;;) {
    if (stop_ && !draining) {
      if (!drain_) return;
      draining = Clock::now() + std::chrono::milliseconds(kPauseDrainMs);
    }
    if (draining && (peers.empty() || Clock::now() >= *draining)) return;
    // A listener that is never ready stands in for the listening socket while draining.
    fds.assign({{draining ? -1 : listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    Clock::time_point next = draining ? *draining : Clock::time_point::max();
    for (const auto& p : peers) {
      fds.push_back({p->fd.get(), POLLIN, 0});
      next = std::min(next, p->deadline);
    }
    int timeout = next == Clock::time_point::max() ? -1 : std::max(1, ms_until(next));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::cerr << errno_text("single instance: poll") << "\n";
      return;
    }
    if (fds[1].revents & POLLIN) {
      char buf[16];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      fds[1].revents = 0;
      if (stop_ && !draining) continue;
    }
    // Each peer's deadline counts from its connection, whatever it sends meanwhile.
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Peer>> kept;
    for (size_t i = 0; i < peers.size(); ++i) {
      short ev = fds[i + 2].revents;
      bool open = true;
      if (ev & (POLLIN | POLLHUP | POLLERR)) open = on_readable(*peers[i]);
      if (open && now < peers[i]->deadline) kept.push_back(std::move(peers[i]));
    }
    peers = std::move(kept);
    if (fds[0].revents & POLLIN) {
      for (;;) {
        UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn.get() < 0) break;
        // Another user's process is not heard at all; past the limit, nobody new is.
        if (!same_user(conn.get()) || peers.size() >= kMaxPeers) continue;
        peers.push_back(std::make_unique<Peer>(conn.release()));
      }
    }
  }
}

bool SingleInstance::on_readable(Peer& peer) {
  char buf[65536];
  for (;;) {
    // Never more than the message still owes: the header first, then the body it announces.
    size_t want = kHeader - std::min(kHeader, peer.data.size());
    if (want == 0) {
      if (std::memcmp(peer.data.data(), kMagic, sizeof kMagic) != 0) return false;
      uint32_t len = get_u32(peer.data, 4);
      if (len > kMaxMessage - kHeader) return false;
      want = kHeader + len - peer.data.size();
    }
    if (want == 0) break;
    ssize_t n = ::recv(peer.fd.get(), buf, std::min(want, sizeof buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;  // more later
    if (n <= 0) return false;
    peer.data.append(buf, static_cast<size_t>(n));
  }
  auto launch = decode_body(std::string_view(peer.data).substr(kHeader));
  if (!launch) return false;
  // A launch that has stopped waiting (closed its socket, which a Unix socket reports as a
  // hang-up; a mere end of its sending is not one) has told its user that it failed: it is
  // not acted on. That happens when this instance was held up past the launch's deadline.
  pollfd gone{peer.fd.get(), POLLIN, 0};
  if (::poll(&gone, 1, 0) > 0 && (gone.revents & POLLHUP)) return false;
  // The acknowledgement goes once the main thread has taken the launch: a task that the loop
  // drops unrun (it is ending) closes the connection unanswered, and the launch reports that
  // it was not taken instead of ending as handed over.
  auto taken = std::make_shared<Launch>();
  taken->conn = std::move(peer.fd);
  taken->argv = std::move(launch->first);
  taken->cwd = std::move(launch->second);
  {
    std::lock_guard lk(mu_);
    std::erase_if(pending_, [](const std::weak_ptr<Launch>& w) { return w.expired(); });
    pending_.push_back(taken);
  }
  (void)post_([taken, cb = on_second_] { take(*taken, cb); });
  return false;
}

}  // namespace qm::shell
