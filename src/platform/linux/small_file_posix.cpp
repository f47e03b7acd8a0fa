/*
 * Reads a small regular file whole into a string, refusing anything over kMaxSmallFileBytes and
 * telling a missing file apart from other failures. read_small_file opens the path directly under
 * Links::Follow; otherwise it resolves the path and passes the result to read_small_file_at. That
 * function checks the entry's type and owner, opens it without following a link, and confirms by
 * device and inode that it is the entry that was checked. Both ways end in read_bounded.
 * read_small_file_or_report prints only failures that are not a missing file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/posix_files.h"
#include "platform/small_file.h"

namespace qm {

namespace {

std::unexpected<SmallFileError> too_large() {
  // The third field marks the error as too large. The limit is shown in whole MiB by shifting 20
  // bits, so a limit of 1048576 bytes reads "1 MiB".
  return std::unexpected(SmallFileError{
      false, "larger than " + std::to_string(kMaxSmallFileBytes >> 20) + " MiB", true});
}

// Reads an open regular file whose size fstat gave as `size`.
std::expected<std::string, SmallFileError> read_bounded(UniqueFd fd, off_t size) {
  if (size < 0 || static_cast<unsigned long long>(size) > kMaxSmallFileBytes) return too_large();
  // The size is only a hint: the file may grow while it is read.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is retried rather than reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SmallFileError{false, std::strerror(errno)});
    if (n == 0) break;
    // The limit is checked against the bytes actually read, so a file that grows after fstat still
    // stops at the limit.
    if (out.size() + static_cast<std::size_t>(n) > kMaxSmallFileBytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, SmallFileError> read_small_file_at(const PathEnd& end, Links links) {
  if (!end.entry) {
    if (end.through_link) return std::unexpected(SmallFileError{false, "a link to a missing file"});
    return std::unexpected(SmallFileError{true, "missing"});
  }
  const struct stat& st = *end.entry;
  if (S_ISLNK(st.st_mode)) return std::unexpected(SmallFileError{false, "a symbolic link"});
  if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileError{false, "not a regular file"});
  // Under FollowOwn, a file reached through a link must belong to the effective user.
  if (links == Links::FollowOwn && end.through_link && st.st_uid != ::geteuid())
    return std::unexpected(SmallFileError{false, "a link to a file of another user"});
  // O_NOFOLLOW rejects a link put at the name since it was checked. O_NONBLOCK keeps the open from
  // hanging if a FIFO was put there.
  UniqueFd fd(::openat(end.folder.get(), end.name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::unexpected(SmallFileError{false, std::strerror(errno)});
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0)
    return std::unexpected(SmallFileError{false, std::strerror(errno)});
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return std::unexpected(SmallFileError{false, "replaced while it was opened"});
  return read_bounded(std::move(fd), now.st_size);
}

std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                           Links links) {
  if (links != Links::Follow) {
    auto end = resolve_path(path, links == Links::FollowOwn);
    if (!end) return std::unexpected(SmallFileError{end.error().missing, end.error().reason});
    return read_small_file_at(*end, links);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    int err = errno;
    // ENOTDIR means some part of the path is not a folder, so the file counts as missing.
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(SmallFileError{true, "missing"});
    return std::unexpected(SmallFileError{false, std::strerror(err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(SmallFileError{false, std::strerror(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileError{false, "not a regular file"});
  return read_bounded(std::move(fd), st.st_size);
}

std::optional<std::string> read_small_file_or_report(const std::filesystem::path& path, Links links,
                                                     const char* what) {
  auto text = read_small_file(path, links);
  if (text) return std::move(*text);
  // Missing files are skipped silently; any other failure is printed.
  if (!text.error().missing)
    std::cerr << what << ": ignoring " << path.string() << ": " << text.error().reason << "\n";
  return std::nullopt;
}

}  // namespace qm
