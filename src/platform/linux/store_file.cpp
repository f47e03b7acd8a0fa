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

// The mode of a file written where one of the user's links leads: the file's own, less write
// access for others.
unsigned kept_mode(const struct stat& st) { return ((st.st_mode & 0777) & ~022u) | 0600; }

bool same_file(const struct stat& st, std::uint64_t dev, std::uint64_t ino) {
  return static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

// A save's target at the entry that `end` names.
Store::Target target_at(const PathEnd& end, unsigned mode, bool present) {
  Store::Target t;
  t.at_end = true;
  t.mode = mode;
  t.present = present;
  if (present) {
    t.dev = end.entry->st_dev;
    t.ino = end.entry->st_ino;
  } else {
    struct stat folder {};
    if (::fstat(end.folder.get(), &folder) == 0) {
      t.folder_dev = folder.st_dev;
      t.folder_ino = folder.st_ino;
    }
    t.name = end.name;
  }
  return t;
}

// A save's target in the store's own place: whatever stands there now (a link is not followed).
Store::Target target_in_place(const std::expected<PathEnd, PathError>& place) {
  Store::Target t;
  if (place && place->entry) {
    t.present = true;
    t.dev = place->entry->st_dev;
    t.ino = place->entry->st_ino;
  }
  return t;
}

// Renames the file that `end` names, too large to read, out of the way of the next save under
// a name beside it that no earlier one has taken. Returns the new path.
std::expected<fs::path, std::string> keep_aside(const PathEnd& end) {
  struct stat now {};
  if (::fstatat(end.folder.get(), end.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  if (!same_file(now, end.entry->st_dev, end.entry->st_ino))
    return std::unexpected(std::string("it was replaced while it was looked at"));
  char stamp[32];
  const time_t t = std::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = end.name + ".too-large-" + stamp;
  for (int n = 1; n < 100; ++n) {
    std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    int err = rename_no_replace(end.folder.get(), end.name.c_str(), aside.c_str());
    if (err == 0) return end.path.parent_path() / aside;
    if (err != EEXIST) return std::unexpected(std::string(std::strerror(err)));
  }
  return std::unexpected(std::string("no free name beside it"));
}

// Temporary files that a save killed half-way left in `folder` beside `name`.
void remove_stale_temps(const PathEnd& at) {
  const std::string prefix = "." + at.name + std::string(kAtomicTempInfix);
  int fd = ::openat(at.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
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

Store::Store(fs::path path, Json content, Links links, std::string unsaveable, Target target)
    : path_(std::move(path)),
      content_(std::move(content)),
      links_(links == Links::Follow ? Links::FollowOwn : links),
      unsaveable_(std::move(unsaveable)),
      target_(std::move(target)) {}

std::shared_ptr<Store> Store::open(const fs::path& folder, const std::string& file, Links links) {
  if (links == Links::Follow) links = Links::FollowOwn;
  fs::path path = folder / file;
  Json content = Json::object();
  std::string unsaveable, line;
  Target target;
  // The store's own place (a link there not followed), and where its links lead.
  const auto place = resolve_path(path, false);
  const auto end = links == Links::FollowOwn ? resolve_path(path, true) : resolve_path(path, false);
  if (!end) {
    // Nothing behind the place is touched: a save replaces what stands in the place itself.
    if (!end.error().missing) line = end.error().reason;
    target = target_in_place(place);
  } else if (!end->entry) {
    // No file yet (or the user's link leads to a name not taken): the save makes it there.
    target = target_at(*end, 0600, false);
  } else {
    const struct stat& st = *end->entry;
    const unsigned mode = end->through_link ? kept_mode(st) : 0600;
    // What a save may replace: a regular file, of this user when a link led there.
    const bool replaceable =
        S_ISREG(st.st_mode) && (!end->through_link || st.st_uid == ::geteuid());
    auto text = read_small_file_at(*end, links);
    if (text) {
      auto v = json::parse(*text);
      if (v && v->is_object()) content = std::move(*v);
      target = target_at(*end, mode, true);
    } else if (!replaceable) {
      line = text.error().reason;
      target = target_in_place(place);
    } else {
      line = text.error().reason;
      target = target_at(*end, mode, true);
      if (text.error().too_large) {
        // Likely the user's own settings grown by one long value: kept, never written over.
        auto aside = keep_aside(*end);
        if (aside) {
          line += "; kept as " + aside->string();
          target = target_at(*end, mode, false);
        } else {
          unsaveable = "could not keep the oversized file aside: " + aside.error();
          line += "; " + unsaveable + " (no save will write over it)";
        }
      }
    }
  }
  if (!line.empty()) std::cerr << "store: ignoring " << path.string() << ": " << line << "\n";
  if (place) remove_stale_temps(*place);
  if (end && end->through_link) remove_stale_temps(*end);
  return std::make_shared<Store>(std::move(path), std::move(content), links, std::move(unsaveable),
                                 std::move(target));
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
  // The way is taken anew, through the user's links only, and must end at what open found.
  const bool follow = target_.at_end && links_ == Links::FollowOwn;
  auto end = resolve_path(path_, follow);
  if (!end && end.error().missing && !target_.present) {
    if (auto made = make_private_folders(path_.parent_path()); !made) return made;
    end = resolve_path(path_, follow);
  }
  if (!end) {
    const std::string why = end.error().missing ? std::strerror(ENOENT) : end.error().reason;
    return std::unexpected("cannot save " + path_.string() + ": " + why);
  }
  bool same = false;
  if (target_.present) {
    same = end->entry && same_file(*end->entry, target_.dev, target_.ino);
  } else if (!end->entry) {
    struct stat folder {};
    same =
        !target_.at_end || (end->name == target_.name && ::fstat(end->folder.get(), &folder) == 0 &&
                            same_file(folder, target_.folder_dev, target_.folder_ino));
  }
  if (!same) {
    const std::string where = end->path == path_ ? "" : " (" + end->path.string() + ")";
    return std::unexpected("cannot save " + path_.string() +
                           ": it is not what was read at start, it changed since" + where +
                           "; nothing was written (restart the program to read it again)");
  }
  auto written =
      write_file_atomically_at(end->folder.get(), end->name, text, target_.mode, target_.present);
  if (!written) return std::unexpected(os_error("cannot save", end->path, written.error().err));
  target_.present = true;
  target_.dev = written->dev;
  target_.ino = written->ino;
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
