// The updater's install step on Linux: the new executable replaces the running one by a rename
// inside its folder, so the file at the program's path is at every moment either the whole old
// or the whole new program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/updater.h"

namespace qm::updater {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string sys_error(const std::string& what, int err) {
  return "Cannot install the update: " + what + ": " + std::strerror(err) +
         "; nothing was installed.";
}

}  // namespace

std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    std::string_view package) {
  const auto dir = executable.parent_path().empty() ? std::filesystem::path(".")
                                                    : executable.parent_path();
  mode_t mode = 0755;
  struct stat st{};
  if (::stat(executable.c_str(), &st) == 0) mode = (st.st_mode & 0777) | S_IRUSR | S_IXUSR;

  std::string tmp = (dir / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  Fd f;
  f.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (f.fd < 0) {
    int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS)
      return std::unexpected("Cannot install the update: the program's folder " + dir.string() +
                             " is not writable (a system-wide installation is updated through "
                             "the system's package manager).");
    return std::unexpected(sys_error("cannot create a file in " + dir.string(), err));
  }
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error(what, err));
  };
  for (size_t done = 0; done < package.size();) {
    ssize_t n = ::write(f.fd, package.data() + done, package.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + tmp);
    done += static_cast<size_t>(n);
  }
  if (::fchmod(f.fd, mode) != 0) return fail("cannot make " + tmp + " executable");
  if (::fsync(f.fd) != 0) return fail("cannot write " + tmp);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail("cannot write " + tmp);
  if (::rename(tmp.c_str(), executable.c_str()) != 0)
    return fail("cannot replace " + executable.string());
  // Make the rename itself durable; it has happened, so a failure here is not an error.
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace qm::updater
