#include "platform/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view data, unsigned mode) {
  const std::filesystem::path dir =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmp =
      (dir / ("." + path.filename().string() + std::string(kAtomicTempInfix) + "XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return std::unexpected(AtomicWriteError{"create", errno});
  auto fail = [&](const char* step, int err) -> std::expected<void, AtomicWriteError> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{step, err});
  };
  if ((mode & 07777) != 0600 && ::fchmod(fd.get(), mode & 07777) != 0) return fail("create", errno);
  if (auto w = write_all(fd.get(), data); !w) return fail("write", w.error());
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself must reach the disk too.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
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
