/*
 * Finds the per-user data, cache and runtime folders from the XDG variables or HOME, and makes
 * folders private to the effective user. Environment values count only when absolute. The runtime
 * folder is XDG_RUNTIME_DIR when it passes the privacy check; otherwise it is a folder under the
 * cache folder that is created and tightened. make_app_folders_private works on the data and cache
 * folders joined with the identifier and reports each change or failure on standard error instead
 * of returning it.
 */
#include "platform/data_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_files.h"

namespace qm {
namespace {
// Treats an unset value and one not starting with '/' alike, so a relative value falls through to
// the next source.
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
  // follow picks stat, which judges a link's target, or lstat, which judges the entry itself, so a
  // link is refused as not a folder.
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return std::unexpected(errno_text(p.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(p.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(p.string() + " belongs to another user");
  // Only group and other write bits are refused here; read and search bits pass.
  if ((st.st_mode & 022) != 0) return std::unexpected(p.string() + " is writable by others");
  return {};
}

// Creates the folder (and missing parents) 0700, or takes it when it is ours already.
std::expected<void, std::string> make_private(const std::filesystem::path& p) {
  if (auto made = make_private_folders(p); !made) return made;
  struct stat st {};
  // Any group or other bit on our own real directory is cleared; check_private below then judges
  // the outcome without following links.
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
  // A failed XDG_RUNTIME_DIR check is kept in why and put before the later error, so the message
  // gives both reasons.
  if (!private_folder) return std::unexpected(why + private_folder.error());
  auto ok = make_private(*private_folder);
  if (!ok) return std::unexpected(why + ok.error());
  return *private_folder;
}

std::expected<std::filesystem::path, std::string> user_runtime_dir() {
  auto cache = user_cache_dir();
  // The cache error is still passed in, so XDG_RUNTIME_DIR alone can still give a runtime folder.
  if (!cache) return choose_runtime_dir(std::getenv("XDG_RUNTIME_DIR"), cache);
  return choose_runtime_dir(std::getenv("XDG_RUNTIME_DIR"), *cache / "quillmote-runtime");
}

void make_app_folders_private(const std::string& identifier) {
  for (auto base : {user_data_dir(), user_cache_dir()}) {
    if (!base) continue;  // no home: the stores and the web view say so in their own words
    const std::filesystem::path dir = *base / identifier;
    auto say = [&](const std::string& what) {
      std::fprintf(stderr, "private folders: %s %s\n", dir.c_str(), what.c_str());
    };
    auto end = resolve_path(dir, true);
    // Creates the folder when resolution finds no entry at the end or reports it missing, then
    // resolves again so the checks below see the new folder.
    if ((end && !end->entry) || (!end && end.error().missing)) {
      if (auto made = make_private_folders(dir); !made) {
        std::fprintf(stderr, "private folders: %s\n", made.error().c_str());
        continue;
      }
      end = resolve_path(dir, true);
    }
    if (!end) {
      say("is left as it is: " + end.error().reason);
      continue;
    }
    // Leaves alone anything that is not a directory of this user, and a folder with no group or
    // other bits, which needs no change.
    if (!end->entry || !S_ISDIR(end->entry->st_mode) || end->entry->st_uid != ::geteuid() ||
        (end->entry->st_mode & 077) == 0)
      continue;
    // Opened relative to the resolved parent without following a final link, then compared by
    // inode and device with what resolution saw, so the mode change lands on the very folder that
    // was checked.
    UniqueFd fd(::openat(end->folder.get(), end->name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    std::string why;
    if (!fd || ::fstat(fd.get(), &st) != 0)
      why = std::strerror(errno);
    else if (st.st_ino != end->entry->st_ino || st.st_dev != end->entry->st_dev)
      why = "it was replaced while it was looked at";
    else if (::fchmod(fd.get(), 0700) != 0)
      why = std::strerror(errno);
    if (!why.empty()) {
      say("is open to others and cannot be made private: " + why);
      continue;
    }
    char mode[8];
    // The mode reported is the one fstat read before fchmod, such as 0755.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    say("was open to others (mode " + std::string(mode) + "); now 0700");
  }
}

}  // namespace qm
