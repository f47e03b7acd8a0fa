#include "platform/data_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix_files.h"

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

std::expected<std::filesystem::path, std::string> user_cache_dir() {
  std::filesystem::path p;
  if (absolute_env("XDG_CACHE_HOME", p)) return p;
  if (absolute_env("HOME", p)) return p / ".cache";
  return std::unexpected(std::string("cannot determine the cache folder: HOME is not set"));
}

namespace {

// A folder of this user that nobody else may write into (the folder itself, not a link).
std::expected<void, std::string> check_private(const std::filesystem::path& p, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return std::unexpected(errno_text(p.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(p.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(p.string() + " belongs to another user");
  if ((st.st_mode & 022) != 0) return std::unexpected(p.string() + " is writable by others");
  return {};
}

// Creates the folder (and missing parents) 0700, or takes it when it is ours already.
std::expected<void, std::string> make_private(const std::filesystem::path& p) {
  if (auto made = make_private_folders(p); !made) return made;
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(p.c_str(), 0700);
  }
  return check_private(p, false);
}

}  // namespace

std::expected<std::filesystem::path, std::string> choose_runtime_dir(
    const char* xdg_runtime_dir,
    const std::expected<std::filesystem::path, std::string>& private_folder) {
  std::string why;
  if (xdg_runtime_dir && xdg_runtime_dir[0] == '/') {
    auto ok = check_private(xdg_runtime_dir, true);
    if (ok) return std::filesystem::path(xdg_runtime_dir);
    why = "XDG_RUNTIME_DIR " + ok.error() + "; ";
  }
  if (!private_folder) return std::unexpected(why + private_folder.error());
  auto ok = make_private(*private_folder);
  if (!ok) return std::unexpected(why + ok.error());
  return *private_folder;
}

std::expected<std::filesystem::path, std::string> user_runtime_dir() {
  auto cache = user_cache_dir();
  if (!cache) return choose_runtime_dir(std::getenv("XDG_RUNTIME_DIR"), cache);
  return choose_runtime_dir(std::getenv("XDG_RUNTIME_DIR"), *cache / "quillmote-runtime");
}

}  // namespace qm
