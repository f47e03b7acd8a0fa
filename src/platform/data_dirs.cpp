#include "platform/data_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qm {
namespace {
bool absolute_env(const char* name, std::filesystem::path& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return false;
  out = v;
  return true;
}
}  // namespace

std::expected<std::filesystem::path, std::string> user_data_dir() {
  std::filesystem::path p;
  if (absolute_env("XDG_DATA_HOME", p)) return p;
  if (absolute_env("HOME", p)) return p / ".local" / "share";
  return std::unexpected(std::string("cannot determine the data folder: HOME is not set"));
}

std::expected<std::filesystem::path, std::string> app_data_dir(const std::string& identifier) {
  auto base = user_data_dir();
  if (!base) return base;
  return *base / identifier;
}

std::expected<std::filesystem::path, std::string> user_runtime_dir() {
  std::filesystem::path p;
  if (absolute_env("XDG_RUNTIME_DIR", p)) return p;
  p = "/tmp/quillmote-runtime-" + std::to_string(::getuid());
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + p.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected("runtime folder " + p.string() + " is not ours");
  }
  if ((st.st_mode & 077) != 0) ::chmod(p.c_str(), 0700);
  return p;
}

}  // namespace qm
