#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include "platform/data_dirs.h"

namespace qm::shell {

namespace {

constexpr char kMagic[4] = {'Q', 'M', 'I', '1'};
constexpr size_t kHeader = 8;
// The first instance serves one peer at a time and gives each this long; a launch handing
// over waits longer, so that a silent peer ahead of it only delays it.
constexpr int kServeTimeoutMs = 2000;
constexpr int kHandOverTimeoutMs = 10000;
constexpr char kAck = 'K';

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Reads exactly n bytes; false on error, time-out or end of stream.
bool read_exact(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::expected<sockaddr_un, std::string> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) {
    return std::unexpected("socket path too long: " + p);
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Hands the launch over: connected and the running instance answered.
enum class Handover { Done, NobodyListens };

std::expected<Handover, std::string> try_hand_over(const sockaddr_un& addr,
                                                   const std::string& message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Handover::NobodyListens;
    return std::unexpected(errno_text("connect"));
  }
  // The launch may carry a sign-in token: it goes only to a process of this user.
  if (!same_user(fd.get())) {
    return std::unexpected(std::string("the instance socket belongs to another user"));
  }
  set_timeouts(fd.get(), kHandOverTimeoutMs);
  if (!write_all(fd.get(), message.data(), message.size())) {
    return std::unexpected(errno_text("cannot hand over to the running instance"));
  }
  char ack = 0;
  if (!read_exact(fd.get(), &ack, 1) || ack != kAck) {
    return std::unexpected(std::string("the running instance did not take the launch"));
  }
  return Handover::Done;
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
    PostToMain post, OnSecondInstance on_second, std::optional<std::filesystem::path> folder) {
  std::filesystem::path dir;
  if (folder) {
    dir = *folder;
  } else {
    auto rt = user_runtime_dir();
    if (!rt) return std::unexpected(rt.error());
    dir = *rt;
  }
  const std::filesystem::path path = dir / (app_id + ".sock");
  auto addr = address(path);
  if (!addr) return std::unexpected(addr.error());

  // Two launches at the same moment: the lock makes one of them the first instance.
  Fd lock(
      ::open((dir / (app_id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text("cannot open the instance lock"));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text("cannot take the instance lock"));
  }

  auto message = encode(argv, cwd);
  if (!message) return std::unexpected(message.error());
  auto handed = try_hand_over(*addr, *message);
  if (!handed) return std::unexpected(handed.error());
  if (*handed == Handover::Done) return Acquired{nullptr, true};

  // Nobody listens: whatever is at the path is left from a run that ended without cleaning.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected("not a socket: " + path.string());
    ::unlink(path.c_str());
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(errno_text("cannot bind " + path.string()));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return std::unexpected(errno_text("listen"));

  auto guard = std::unique_ptr<SingleInstance>(
      new SingleInstance(fd.release(), path, std::move(post), std::move(on_second)));
  if (::lstat(path.c_str(), &st) == 0) guard->inode_ = st.st_ino;
  if (::pipe2(guard->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(errno_text("pipe"));
  }
  guard->thread_ = std::thread([g = guard.get()] { g->serve(); });
  return Acquired{std::move(guard), false};
}

SingleInstance::SingleInstance(int listen_fd, std::filesystem::path path, PostToMain post,
                               OnSecondInstance on_second)
    : listen_fd_(listen_fd),
      path_(std::move(path)),
      post_(std::move(post)),
      on_second_(std::move(on_second)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (released_) return;
  released_ = true;
  stop_ = true;
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  // Remove the socket only while it is still ours (a new copy may have bound its own).
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  ::close(listen_fd_);
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SingleInstance::serve() {
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::cerr << errno_text("single instance: poll") << "\n";
      return;
    }
    if (stop_ || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) {
      Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() >= 0) handle(conn.get());
    }
  }
}

void SingleInstance::handle(int fd) {
  // Another user's process is not heard at all.
  if (!same_user(fd) || !set_timeouts(fd, kServeTimeoutMs)) return;
  char header[kHeader];
  if (!read_exact(fd, header, kHeader)) return;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return;
  uint32_t len = get_u32(std::string_view(header, kHeader), 4);
  if (len > kMaxMessage - kHeader) return;
  std::string body(len, '\0');
  if (!read_exact(fd, body.data(), len)) return;
  auto launch = decode_body(body);
  if (!launch) return;
  auto cb = on_second_;
  bool posted = post_([cb, launch = std::move(*launch)] {
    if (cb) cb(launch.first, launch.second);
  });
  if (posted) write_all(fd, &kAck, 1);
}

}  // namespace qm::shell
