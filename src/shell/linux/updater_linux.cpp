// The updater's install step on Linux: the package is downloaded into a file beside the
// executable and renamed over it, so the file at the program's path is at every moment either
// the whole old or the whole new program. The old file stays as a hard link beside it until
// the new version has taken over.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "shell/updater.h"

namespace qm::updater {
namespace {

std::string sys_error(const std::string& what, int err) {
  return "Cannot install the update: " + errno_text(what, err) + "; nothing was installed.";
}

std::filesystem::path folder_of(const std::filesystem::path& executable) {
  return executable.parent_path().empty() ? std::filesystem::path(".") : executable.parent_path();
}

std::filesystem::path backup_of(const std::filesystem::path& executable) {
  return folder_of(executable) / ("." + executable.filename().string() + ".previous");
}

void sync_folder(const std::filesystem::path& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
}

// ---- what this machine runs

constexpr std::string_view kNotAProgram =
    "The update package is not a Linux program; nothing was installed.";

std::string refused(const std::string& why) {
  return "The update package " + why + "; nothing was installed.";
}

// The fields of an ELF header that say which machines can run the file.
struct ElfKind {
  unsigned char cls = 0, data = 0, osabi = 0;
  uint16_t machine = 0;
  uint32_t flags = 0;
};

template <class Ehdr>
ElfKind kind_of(const void* bytes) {
  Ehdr h;
  std::memcpy(&h, bytes, sizeof h);
  return {h.e_ident[EI_CLASS], h.e_ident[EI_DATA], h.e_ident[EI_OSABI], h.e_machine, h.e_flags};
}

// The kind an ELF header names; `bytes` holds at least the header of its own class.
ElfKind header_kind(const void* bytes) {
  return static_cast<const unsigned char*>(bytes)[EI_CLASS] == ELFCLASS64
             ? kind_of<Elf64_Ehdr>(bytes)
             : kind_of<Elf32_Ehdr>(bytes);
}

// The running program's own kind, read once from its executable.
const std::optional<ElfKind>& own_kind() {
  static const std::optional<ElfKind> kind = []() -> std::optional<ElfKind> {
    UniqueFd f(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    unsigned char buf[sizeof(Elf64_Ehdr)] = {};
    if (!f || ::read(f.get(), buf, sizeof buf) < static_cast<ssize_t>(sizeof(Elf32_Ehdr)))
      return std::nullopt;
    return header_kind(buf);
  }();
  return kind;
}

// GNU extensions mark some files ELFOSABI_GNU; the loader takes them as System V files.
bool same_abi(unsigned char a, unsigned char b) {
  auto norm = [](unsigned char x) { return x == ELFOSABI_GNU ? ELFOSABI_SYSV : x; };
  return norm(a) == norm(b);
}

std::string describe(const ElfKind& k) {
  return "machine " + std::to_string(k.machine) + (k.cls == ELFCLASS64 ? ", 64-bit" : ", 32-bit") +
         (k.data == ELFDATA2LSB ? ", little-endian" : ", big-endian");
}

// Class and byte order equal the running program's, so the headers read as native structs.
template <class Ehdr, class Phdr>
std::expected<void, std::string> check_program(std::string_view file) {
  if (file.size() < sizeof(Ehdr)) return std::unexpected(refused("is a damaged program file"));
  Ehdr h;
  std::memcpy(&h, file.data(), sizeof h);
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN)
    return std::unexpected(
        refused("is not an executable program (ELF type " + std::to_string(h.e_type) + ")"));
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(Phdr) || h.e_phoff > file.size() ||
      (file.size() - h.e_phoff) / sizeof(Phdr) < h.e_phnum)
    return std::unexpected(refused("is a damaged program file"));
  std::optional<std::string> interpreter;
  for (size_t i = 0; i < h.e_phnum; ++i) {
    Phdr ph;
    std::memcpy(&ph, file.data() + h.e_phoff + i * sizeof(Phdr), sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz == 0 || ph.p_filesz > 4096 || ph.p_offset > file.size() ||
        file.size() - ph.p_offset < ph.p_filesz)
      return std::unexpected(refused("is a damaged program file"));
    std::string_view path(file.data() + ph.p_offset, ph.p_filesz);
    // As the kernel reads it: NUL-terminated within its segment, up to the first NUL.
    if (path.back() != '\0') return std::unexpected(refused("is a damaged program file"));
    interpreter = std::string(path.substr(0, path.find('\0')));
  }
  // A position-independent program names its interpreter; a shared library names none.
  if (h.e_type == ET_DYN && !interpreter)
    return std::unexpected(refused("is a shared library, not a program"));
  if (interpreter) {
    struct stat st {};
    if (interpreter->empty() || interpreter->front() != '/' ||
        ::stat(interpreter->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(interpreter->c_str(), X_OK) != 0)
      return std::unexpected(
          refused("needs the program loader " + *interpreter + ", which this machine lacks"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_executable(std::string_view file) {
  if (file.size() < EI_NIDENT || !file.starts_with("\x7f"
                                                   "ELF"))
    return std::unexpected(std::string(kNotAProgram));
  const auto& own = own_kind();
  if (!own) return std::unexpected(refused("cannot be checked: the running program is unreadable"));
  ElfKind k;
  k.cls = static_cast<unsigned char>(file[EI_CLASS]);
  k.data = static_cast<unsigned char>(file[EI_DATA]);
  k.osabi = static_cast<unsigned char>(file[EI_OSABI]);
  auto foreign = [&] {
    return std::unexpected(refused("is a program for another kind of machine (" + describe(k) +
                                   "; this one is " + describe(*own) + ")"));
  };
  if (k.cls != own->cls || k.data != own->data) return foreign();
  if (file.size() < (k.cls == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)))
    return std::unexpected(refused("is a damaged program file"));
  k = header_kind(file.data());
  if (k.machine != own->machine || k.flags != own->flags || !same_abi(k.osabi, own->osabi))
    return foreign();
  return k.cls == ELFCLASS64 ? check_program<Elf64_Ehdr, Elf64_Phdr>(file)
                             : check_program<Elf32_Ehdr, Elf32_Phdr>(file);
}

// ---- the staged file

namespace {

std::string staged_prefix(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

// The downloads of this process, for abandon_downloads().
struct LiveDownloads {
  std::mutex mu;
  uint64_t next_id = 1;
  std::map<uint64_t, std::filesystem::path> files;
};
LiveDownloads& live_downloads() {
  static auto* l = new LiveDownloads();  // reached until the process ends
  return *l;
}
std::atomic<bool> g_ending{false};  // set once, under LiveDownloads::mu
constexpr std::string_view kEnding = "Cannot install the update: the program is ending.";

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file we created and locked that still is the one at `path` (a sweep may have removed the
// name between the two steps).
bool still_at(int fd, const std::string& path) {
  struct stat by_fd {};
  struct stat by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         same_file(by_fd, by_name);
}

}  // namespace

std::expected<StagedPackage, std::string> StagedPackage::create(
    const std::filesystem::path& executable) {
  const auto dir = folder_of(executable);
  auto& live = live_downloads();
  std::lock_guard lk(live.mu);
  if (g_ending) return std::unexpected(std::string(kEnding));
  // A sweep that opened the new file before it was locked removes it: make another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp = (dir / (staged_prefix(executable) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
      int err = errno;
      if (err == EACCES || err == EPERM || err == EROFS)
        return std::unexpected("Cannot install the update: the program's folder " + dir.string() +
                               " is not writable (a system-wide installation is updated through "
                               "the system's package manager).");
      return std::unexpected(sys_error("cannot create a file in " + dir.string(), err));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error("cannot lock " + tmp, err));
      }
      continue;
    }
    if (!still_at(fd.get(), tmp)) continue;
    StagedPackage p;
    p.fd_ = std::move(fd);
    p.path_ = tmp;
    p.executable_ = executable;
    p.live_id_ = live.next_id++;
    live.files.emplace(p.live_id_, p.path_);
    return p;
  }
  return std::unexpected(sys_error("cannot keep a file in " + dir.string(), EAGAIN));
}

StagedPackage::StagedPackage(StagedPackage&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      executable_(std::move(o.executable_)),
      size_(o.size_),
      map_(std::exchange(o.map_, nullptr)),
      map_size_(o.map_size_),
      live_id_(std::exchange(o.live_id_, 0)) {
  o.path_.clear();
}

StagedPackage::~StagedPackage() {
  unmap();
  // Removed while still locked: a sweep never finds it unlocked under its name.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (live_id_ != 0) {
    auto& live = live_downloads();
    std::lock_guard lk(live.mu);
    live.files.erase(live_id_);
  }
}

void StagedPackage::unmap() {
  if (map_) ::munmap(map_, map_size_);
  map_ = nullptr;
}

std::expected<void, std::string> StagedPackage::write(std::string_view data) {
  unmap();
  if (g_ending.load()) return std::unexpected(std::string(kEnding));
  if (auto w = write_all(fd_.get(), data); !w)
    return std::unexpected(sys_error("cannot write " + path_.string(), w.error()));
  size_ += data.size();
  return {};
}

std::expected<std::string_view, std::string> StagedPackage::contents() {
  if (size_ == 0) return std::string_view();
  if (size_ > std::numeric_limits<size_t>::max())
    return std::unexpected("Cannot install the update: " + path_.string() +
                           " is larger than this machine can map; nothing was installed.");
  if (!map_) {
    const auto length = static_cast<size_t>(size_);
    void* m = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (m == MAP_FAILED) return std::unexpected(sys_error("cannot read " + path_.string(), errno));
    map_ = m;
    map_size_ = length;
  }
  return std::string_view(static_cast<const char*>(map_), map_size_);
}

namespace {

// Whether this user may change what the folder holds. A system-wide installation's folder is
// not the user's: the sweeps leave it alone without trying.
bool ours_to_change(int dfd) { return ::faccessat(dfd, ".", W_OK | X_OK, AT_EACCESS) == 0; }

// A regular file of this user that it can open (to take its lock).
bool own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         ((st.st_mode & S_IRUSR) != 0 || ::geteuid() == 0);
}

bool looks_own(int dfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && own_file(st);
}

// Removes `name` from the folder when it is a regular file of this user whose lock nobody
// holds: whoever still needs the file (its writer, or the old copy that may put a backup
// back) holds the lock for as long as it does.
void remove_if_unheld(int dfd, const std::string& name) {
  UniqueFd f(
      ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat held {};
  struct stat now {};
  if (!f || ::fstat(f.get(), &held) != 0 || !own_file(held)) return;
  if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Only the file that was locked: another may have taken its name meanwhile.
  if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now))
    ::unlinkat(dfd, name.c_str(), 0);
}

UniqueFd open_folder(const std::filesystem::path& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd && !ours_to_change(dfd.get())) dfd.reset();
  return dfd;
}

}  // namespace

void sweep_stale_downloads(const std::filesystem::path& executable) {
  const std::string prefix = staged_prefix(executable);
  UniqueFd dfd = open_folder(folder_of(executable));
  if (!dfd) return;
  DIR* d = ::fdopendir(::dup(dfd.get()));
  if (d == nullptr) return;
  // Bounded work a sweep (each check sweeps again): at most this many of this user's files
  // are opened, and names of other users' files or of anything else cost a look and do not
  // count, so what one sweep removes makes room for the next ones at the next sweep. Only
  // downloads in progress stay in the way, and they end.
  constexpr size_t kMostOpened = 64;
  constexpr size_t kMostEntries = 1 << 16;
  std::vector<std::string> names;
  for (size_t entries = 0; names.size() < kMostOpened && entries < kMostEntries; ++entries) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name(e->d_name);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && looks_own(dfd.get(), name))
      names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const auto& name : names) remove_if_unheld(dfd.get(), name);
}

void abandon_downloads() {
  auto& live = live_downloads();
  std::lock_guard lk(live.mu);
  g_ending = true;
  for (const auto& [id, path] : live.files) ::unlink(path.c_str());
}

// ---- the swap

std::expected<PreviousVersion, std::string> replace_executable(StagedPackage&& package) {
  StagedPackage p(std::move(package));
  const auto& exe = p.executable_;
  const auto dir = folder_of(exe);
  auto fail = [&](const std::string& what, int err) {
    return std::unexpected(sys_error(what, err));
  };

  mode_t mode = 0755;
  struct stat st {};
  bool had_old = ::stat(exe.c_str(), &st) == 0;
  if (had_old) mode = (st.st_mode & 0777) | S_IRUSR | S_IXUSR;
  p.unmap();
  if (::fchmod(p.fd_.get(), mode) != 0)
    return fail("cannot make " + p.path_.string() + " executable", errno);
  if (::fsync(p.fd_.get()) != 0) return fail("cannot write " + p.path_.string(), errno);
  // The program's path must never name a file that is open for writing: starting the program
  // then (a launch during the install) fails with "Text file busy". The lock that keeps other
  // copies' sweeps off the staged file moves to a read-only descriptor before the rename.
  if (::flock(p.fd_.get(), LOCK_SH) != 0) return fail("cannot lock " + p.path_.string(), errno);
  UniqueFd reading(::open(p.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!reading || ::flock(reading.get(), LOCK_SH | LOCK_NB) != 0)
    return fail("cannot lock " + p.path_.string(), errno);
  p.fd_ = std::move(reading);

  PreviousVersion prev;
  prev.executable = exe;
  if (had_old) {
    prev.backup = backup_of(exe);
    ::unlink(prev.backup.c_str());  // one left by an earlier update that was cut short
    if (::link(exe.c_str(), prev.backup.c_str()) != 0)
      return fail("cannot keep the running version as " + prev.backup.string(), errno);
    // Held until the new version has taken over or the backup is back in place; without it a
    // start of the new version elsewhere could sweep the backup that this copy may need.
    prev.lock.reset(::open(prev.backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!prev.lock || ::flock(prev.lock.get(), LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::unlink(prev.backup.c_str());
      return fail("cannot lock " + prev.backup.string(), err);
    }
  }
  if (::rename(p.path_.c_str(), exe.c_str()) != 0) {
    int err = errno;
    if (!prev.backup.empty()) ::unlink(prev.backup.c_str());
    return fail("cannot replace " + exe.string(), err);
  }
  p.path_.clear();   // installed: no longer removed with the staged file
  sync_folder(dir);  // the rename has happened; a failure to sync it is no error
  return prev;
}

std::expected<void, std::string> PreviousVersion::put_back() {
  if (backup.empty()) return std::unexpected("no previous version was kept");
  if (::rename(backup.c_str(), executable.c_str()) != 0)
    return std::unexpected("cannot put " + backup.string() + " back: " + std::strerror(errno));
  sync_folder(folder_of(executable));
  backup.clear();
  lock.reset();
  return {};
}

void PreviousVersion::discard() {
  if (!backup.empty()) ::unlink(backup.c_str());
  backup.clear();
  lock.reset();
}

void remove_unneeded_previous(const std::filesystem::path& executable) {
  // None, still needed, or not this user's: left alone.
  if (UniqueFd dfd = open_folder(folder_of(executable)))
    remove_if_unheld(dfd.get(), backup_of(executable).filename().string());
}

}  // namespace qm::updater
