#include "platform/posix_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace qm {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  // Linux frees the descriptor even when close reports EINTR: it is gone either way.
  if (rc != 0 && errno == EINTR) return 0;
  return rc;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);  // nothing taken and no errno: never a stale one
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> make_private_folders(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected("cannot create folder " + cur.string() + ": " +
                           std::strerror(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own resolution

// `through`: a link in the path's own last place was followed.
PathError path_error(int err, bool through) {
  if (err == ENOENT || err == ENOTDIR)
    return !through ? PathError{"missing", true} : PathError{"a link to a missing file", false};
  return PathError{std::strerror(err), false};
}

}  // namespace

std::expected<PathEnd, PathError> resolve_path(const std::filesystem::path& path,
                                               bool follow_last) {
  const uid_t me = ::geteuid();
  auto open_start = [](bool absolute) {
    return UniqueFd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  UniqueFd dir = open_start(path.is_absolute());
  if (!dir) return std::unexpected(path_error(errno, false));
  std::filesystem::path where = path.is_absolute() ? std::filesystem::path("/") : ".";
  std::deque<std::string> rest;
  for (const auto& part : path.relative_path()) rest.push_back(part.string());
  int links = 0;
  bool through = false;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return std::unexpected(path_error(errno, through));
      dir = std::move(up);
      where = where.parent_path();
      continue;
    }
    const bool last = rest.empty();
    UniqueFd fd(::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT && last)
      return PathEnd{std::move(dir), part, where / part, links, through, std::nullopt};
    if (!fd) return std::unexpected(path_error(errno, through));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(path_error(errno, through));
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      through = through || last;
      if (++links > kMaxLinks) return std::unexpected(PathError{std::strerror(ELOOP)});
      if (st.st_uid != me && st.st_uid != 0)
        return std::unexpected(
            PathError{"through a link of another user: " + (where / part).string()});
      char buf[PATH_MAX];
      // The target of this very link, whatever has taken its name since it was opened.
      ssize_t n = ::readlinkat(fd.get(), "", buf, sizeof buf);
      if (n < 0) return std::unexpected(path_error(errno, through));
      if (static_cast<std::size_t>(n) == sizeof buf)
        return std::unexpected(PathError{std::strerror(ENAMETOOLONG)});
      std::filesystem::path target(std::string(buf, static_cast<std::size_t>(n)));
      if (target.is_absolute()) {
        dir = open_start(true);
        if (!dir) return std::unexpected(path_error(errno, through));
        where = "/";
      }
      std::vector<std::string> parts;
      for (const auto& p : target.relative_path()) parts.push_back(p.string());
      rest.insert(rest.begin(), parts.begin(), parts.end());
      continue;
    }
    if (last) return PathEnd{std::move(dir), part, where / part, links, through, st};
    if (!S_ISDIR(st.st_mode)) return std::unexpected(path_error(ENOTDIR, through));
    dir = std::move(fd);
    where /= part;
  }
  // The path ends in a folder ("/", "x/..", "x/.").
  return std::unexpected(PathError{"not a regular file"});
}

int rename_no_replace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the no-replace rename: a second name, then the first goes.
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  ::unlinkat(dir, from, 0);
  return 0;
}

std::expected<FileId, AtomicWriteError> write_file_atomically_at(int dir, const std::string& name,
                                                                 std::string_view data,
                                                                 unsigned mode, bool replace) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string prefix = "." + name + std::string(kAtomicTempInfix);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    unsigned char r[6];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      return std::unexpected(AtomicWriteError{"create", errno ? errno : EIO});
    tmp = prefix;
    for (unsigned char c : r) tmp += kChars[c % (sizeof kChars - 1)];
    fd.reset(
        ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return std::unexpected(AtomicWriteError{"create", errno});
  }
  if (!fd) return std::unexpected(AtomicWriteError{"create", EEXIST});
  auto fail = [&](const char* step, int err) -> std::expected<FileId, AtomicWriteError> {
    fd.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(AtomicWriteError{step, err});
  };
  // Made 0600 whatever the umask; any other mode is set on the descriptor before data goes in.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail("create", errno);
  if (auto w = write_all(fd.get(), data); !w) return fail("write", w.error());
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("close", errno);
  if (replace) {
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail("rename", errno);
  } else if (int err = rename_no_replace(dir, tmp.c_str(), name.c_str()); err != 0) {
    return fail("rename", err);
  }
  // The rename itself must reach the disk too.
  UniqueFd dfd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return FileId{st.st_dev, st.st_ino};
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view data, unsigned mode) {
  const std::filesystem::path dir =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  UniqueFd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return std::unexpected(AtomicWriteError{"create", errno});
  auto written = write_file_atomically_at(dfd.get(), path.filename().string(), data, mode);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<std::optional<ChildExit>, int> wait_child_until(
    pid_t pid, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ChildExit{status};
    if (r < 0 && errno != EINTR) return std::unexpected(errno);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ChildExit>{};
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

std::string describe_exit(const ChildExit& e) {
  if (WIFEXITED(e.status)) return "exit status " + std::to_string(WEXITSTATUS(e.status));
  if (WIFSIGNALED(e.status)) return "signal " + std::to_string(WTERMSIG(e.status));
  return "status " + std::to_string(e.status);
}

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace qm
