#pragma once
// Small POSIX pieces that several facilities need: owning a file descriptor, making a private
// folder, replacing a file atomically and waiting for a child with a deadline.
#include <sys/stat.h>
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

// Which file a name stands for: device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Where a path leads when it is followed one link at a time (resolve_path).
struct PathEnd {
  UniqueFd folder;                     // O_PATH descriptor of the folder that holds the last entry
  std::string name;                    // the last entry's name in that folder
  std::filesystem::path path;          // the last entry's path with every link resolved
  int links = 0;                       // links followed on the way
  bool through_link = false;           // a link in the path's own last place was followed
  std::optional<struct ::stat> entry;  // the entry itself (never followed); none: no such name
};

struct PathError {
  std::string reason;    // names the link or the failure, never any content
  bool missing = false;  // a folder on the way does not exist and no link led there
};

// Follows `path` as the kernel would, but one entry at a time through descriptors, so that
// what is checked is what is used: every link on the way, the folders' included, must belong
// to this user or to root ("through a link of another user: LINK" otherwise), at most 40
// links are followed, and a link in the last place is followed only when `follow_last`.
// Each link is opened without following and its owner and target are read from that one
// descriptor. What stands at the end is not opened, only looked at.
std::expected<PathEnd, PathError> resolve_path(const std::filesystem::path& path, bool follow_last);

// Renames `from` to `to` in the folder `dir` only when nothing has the name `to`: 0, or the
// errno value (EEXIST when the name is taken; nothing changed then).
int rename_no_replace(int dir, const char* from, const char* to);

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

// The same in the folder `dir` (an open descriptor; O_PATH will do) under `name`. With
// `replace` false the file is put there only when nothing has that name (else "rename" fails
// with EEXIST and nothing changed). Returns the identity of the new file.
std::expected<FileId, AtomicWriteError> write_file_atomically_at(int dir, const std::string& name,
                                                                 std::string_view data,
                                                                 unsigned mode = 0600,
                                                                 bool replace = true);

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
