#pragma once
// Small POSIX pieces that several facilities need: owning a file descriptor, making a private
// folder, replacing a file atomically and waiting for a child with a deadline.
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  // Closes now and reports close's own result (0, or -1 with errno set); the owner is empty
  // afterwards either way.
  int close() noexcept;

 private:
  int fd_;
};

// Writes all of `data`, retrying short writes and EINTR. On failure returns the errno value
// (EIO when the descriptor accepted nothing without saying why).
std::expected<void, int> write_all(int fd, std::string_view data);

// Creates `dir` and each missing parent with mode 0700. An existing folder on the way is taken
// as it is. The error names the part that could not be made.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& dir);

// The failure of an atomic replacement: the step that failed and its errno value.
struct AtomicWriteError {
  std::string step;  // "create", "write", "sync", "close" or "rename"
  int err = 0;
};

// Replaces `path` with `data`: a temporary file beside it (".NAME.tmp-XXXXXX", mode `mode`),
// flushed to disk, renamed over `path`, then the folder synced. A reader sees the old content
// or the new one, never a part; on failure the temporary file is removed and `path` is as it
// was. The folder must exist.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view data,
                                                            unsigned mode = 0600);

// The temporary files' infix, for sweepers of what a killed save left behind.
inline constexpr std::string_view kAtomicTempInfix = ".tmp-";

// How a child ended, or that it is still running.
struct ChildExit {
  int status = 0;  // as waitpid gives it: WIFEXITED / WEXITSTATUS / WTERMSIG apply
};

// Polls `pid` with waitpid(WNOHANG) until it ends or `deadline` passes. Returns its end, or
// nullopt when it still runs at the deadline; an error (errno) when it is not our child.
std::expected<std::optional<ChildExit>, int> wait_child_until(
    pid_t pid, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// "exit status N" or "signal N".
std::string describe_exit(const ChildExit& e);

// "WHAT: the system's text for err" (strerror); by default for errno as it is now.
std::string errno_text(std::string_view what, int err = errno);

}  // namespace qm
