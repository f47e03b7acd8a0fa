#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/small_file.h"

namespace qm {

std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                           Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    struct stat lst {};
    if (err == ENOENT && links == Links::FollowOwn && ::lstat(path.c_str(), &lst) == 0 &&
        S_ISLNK(lst.st_mode))
      return std::unexpected(SmallFileError{false, "a link to a missing file"});
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(SmallFileError{true, "missing"});
    if (err == ELOOP && links == Links::Refuse)
      return std::unexpected(SmallFileError{false, "a symbolic link"});
    return std::unexpected(SmallFileError{false, std::strerror(err)});
  }
  auto fail = [fd](std::string reason) {
    ::close(fd);
    return std::unexpected(SmallFileError{false, std::move(reason)});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (links == Links::FollowOwn && st.st_uid != ::geteuid()) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode))
      return fail("a link to a file of another user");
  }
  auto too_large = [&] {
    ::close(fd);
    return std::unexpected(SmallFileError{
        false, "larger than " + std::to_string(kMaxSmallFileBytes >> 20) + " MiB", true});
  };
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > kMaxSmallFileBytes)
    return too_large();
  // The size is only a hint: the file may grow while it is read.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxSmallFileBytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_small_file_or_report(const std::filesystem::path& path, Links links,
                                                     const char* what) {
  auto text = read_small_file(path, links);
  if (text) return std::move(*text);
  if (!text.error().missing)
    std::cerr << what << ": ignoring " << path.string() << ": " << text.error().reason << "\n";
  return std::nullopt;
}

}  // namespace qm
