#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform/data_dirs.h"
#include "platform/json.h"
#include "platform/posix_files.h"
#include "platform/small_file.h"
#include "platform/store.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr time_t kStaleTempSeconds = 600;

std::string os_error(const std::string& what, const fs::path& p, int err) {
  return errno_text(what + " " + p.string(), err);
}

// The file that a link in the store's place leads to, when a save may replace it: a regular
// file of this user. Its permissions are kept, less write access for others.
struct LinkTarget {
  fs::path path;
  unsigned mode = 0600;
};

std::optional<LinkTarget> link_target(const fs::path& path, Links links) {
  if (links == Links::Refuse) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (links == Links::FollowOwn && st.st_uid != ::geteuid()) return std::nullopt;
  return LinkTarget{target, ((st.st_mode & 0777) & ~022u) | 0600};
}

// Renames a file too large to read out of the way of the next save, under a name that no
// earlier one has taken. Returns the new name.
std::expected<fs::path, std::string> keep_aside(const fs::path& file) {
  char stamp[32];
  const time_t now = std::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".too-large-" + stamp;
  for (int n = 1; n < 100; ++n) {
    fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno == EEXIST) continue;
    // A file system without the no-replace rename: a second name, then the first goes.
    if (errno != EINVAL || ::link(file.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    ::unlink(file.c_str());
    return aside;
  }
  return std::unexpected(std::string("no free name beside it"));
}

// Temporary files left by a save that was killed half-way.
void remove_stale_temps(const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + std::string(kAtomicTempInfix);
  DIR* d = ::opendir(path.parent_path().c_str());
  if (d == nullptr) return;
  const time_t now = std::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.substr(0, prefix.size()) != prefix || name.size() != prefix.size() + 6) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && now - st.st_mtime > kStaleTempSeconds) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace

Store::Store(fs::path path, Json content, Links links, std::string unsaveable)
    : path_(std::move(path)),
      content_(std::move(content)),
      links_(links),
      unsaveable_(std::move(unsaveable)) {}

std::shared_ptr<Store> Store::open(const fs::path& folder, const std::string& file, Links links) {
  fs::path path = folder / file;
  Json content = Json::object();
  std::string unsaveable;
  // The store's own file is a regular file (saves rename one into place), or a link to one
  // where `links` allows: anything else there reads as an empty store.
  auto text = read_small_file(path, links);
  if (text) {
    auto v = json::parse(*text);
    if (v && v->is_object()) content = std::move(*v);
  } else if (!text.error().missing) {
    std::string line = "store: ignoring " + path.string() + ": " + text.error().reason;
    if (text.error().too_large) {
      // Likely the user's own settings grown by one long value: kept, never written over.
      auto target = link_target(path, links);
      auto aside = keep_aside(target ? target->path : path);
      if (aside) {
        line += "; kept as " + aside->string();
      } else {
        unsaveable = "could not keep the oversized file aside: " + aside.error();
        line += "; " + unsaveable + " (no save will write over it)";
      }
    }
    std::cerr << line << "\n";
  }
  remove_stale_temps(path);
  if (auto target = link_target(path, links)) remove_stale_temps(target->path);
  return std::make_shared<Store>(std::move(path), std::move(content), links, std::move(unsaveable));
}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  content_[key] = std::move(value);
}

void Store::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  content_.erase(key);
}

std::expected<void, std::string> Store::save() {
  std::lock_guard save_lk(save_mu_);
  if (!unsaveable_.empty())
    return std::unexpected("cannot save " + path_.string() + ": " + unsaveable_);
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = json::dump_pretty(content_);
  }
  if (auto made = make_private_folders(path_.parent_path()); !made) return made;
  const auto target = link_target(path_, links_);
  const fs::path& file = target ? target->path : path_;
  auto written = write_file_atomically(file, text, target ? target->mode : 0600);
  if (!written) return std::unexpected(os_error("cannot save", file, written.error().err));
  return {};
}

fs::path Store::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

StoreRegistry::StoreRegistry(std::string app_identifier) : identifier_(std::move(app_identifier)) {}

std::expected<std::shared_ptr<Store>, std::string> StoreRegistry::open(const std::string& file,
                                                                       Links links) {
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) {
    return std::unexpected("invalid store file name: " + file);
  }
  auto dir = app_data_dir(identifier_);
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / file;
  std::lock_guard lk(mu_);
  for (auto& [p, s] : stores_) {
    if (p == path) return s;
  }
  auto s = Store::open(*dir, file, links);
  stores_.emplace_back(path, s);
  return s;
}

}  // namespace qm
