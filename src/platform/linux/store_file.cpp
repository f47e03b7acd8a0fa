#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/data_dirs.h"
#include "platform/json.h"
#include "platform/small_file.h"
#include "platform/store.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTempInfix = ".tmp-";
constexpr time_t kStaleTempSeconds = 600;

std::string os_error(const std::string& what, const fs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

// Creates the folder and its missing parents, each 0700.
std::expected<void, std::string> make_folder(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(os_error("cannot create folder", cur, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a temporary file beside `path`, flushes it to disk and renames it over `path`, so
// that the file holds either the old content or the new one, never a part.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view data) {
  const fs::path dir = path.parent_path();
  if (auto r = make_folder(dir); !r) return r;
  std::string tmpl = (dir / ("." + path.filename().string() + kTempInfix + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(os_error("cannot save", path, errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(os_error("cannot save", path, err));
  };
  if (!write_all(fd, data)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself must reach the disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Temporary files left by a save that was killed half-way.
void remove_stale_temps(const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + kTempInfix;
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

Store::Store(fs::path path, Json content) : path_(std::move(path)), content_(std::move(content)) {}

std::shared_ptr<Store> Store::open(const fs::path& folder, const std::string& file) {
  fs::path path = folder / file;
  Json content = Json::object();
  // The store's own file is always a regular file (saves rename one into place): anything
  // else there, or a file too large to be a store, reads as an empty store.
  if (auto text = read_small_file_or_report(path, Links::Refuse, "store")) {
    auto v = json::parse(*text);
    if (v && v->is_object()) content = std::move(*v);
  }
  remove_stale_temps(path);
  return std::make_shared<Store>(std::move(path), std::move(content));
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
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = json::dump_pretty(content_);
  }
  return write_atomically(path_, text);
}

fs::path Store::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

StoreRegistry::StoreRegistry(std::string app_identifier) : identifier_(std::move(app_identifier)) {}

std::expected<std::shared_ptr<Store>, std::string> StoreRegistry::open(const std::string& file) {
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
  auto s = Store::open(*dir, file);
  stores_.emplace_back(path, s);
  return s;
}

}  // namespace qm
