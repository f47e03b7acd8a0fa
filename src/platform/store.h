#pragma once
// The key-value store facility: one JSON object per file in the program's data folder.
// The first open of a file in a run reads it; later opens of the same file share the same
// in-memory store. Every operation is atomic under the store's own lock. save() writes the
// whole store atomically (a temporary file beside the file, flushed, renamed over it).
// The interface is the core's; src/platform/linux/store_file.cpp keeps each store in a JSON
// file of the user's data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_value.h"
#include "platform/small_file.h"

namespace qm {

// What a save of a Store may replace: decided by its open, moved on by each save.
struct StoreTarget {
  bool at_end = false;   // the entry that the store's links lead to; else the store's own place
  bool present = false;  // there was something there: the save replaces only that (dev, ino)
  std::uint64_t dev = 0, ino = 0;
  std::uint64_t folder_dev = 0, folder_ino = 0;  // at_end and not present: the folder...
  std::string name;                              // ...and the name where the file goes
  unsigned mode = 0600;                          // of the file written
};

class Store {
 public:
  // Opens `file` (a bare file name such as "settings.json") in `folder`. A file that is
  // missing, unreadable, not a regular file or not a JSON object opens as an empty store (all
  // but a missing one with a line on standard error). One over kMaxSmallFileBytes is renamed
  // aside first ("FILE.too-large-YYYYMMDDTHHMMSSZ" beside it, the line names it), so that no
  // save writes over it; when that cannot be done, every save fails instead.
  // `links`: Refuse reads a symbolic link as no file and a save replaces the link itself;
  // FollowOwn (Follow is taken as FollowOwn) reads, through links of this user or root, a
  // regular file of this user, and saves replace that file, keeping the links; a link of
  // another user anywhere on the way (the folders' too) is refused with its own line, and
  // nothing reached through it is read, renamed or written.
  static std::shared_ptr<Store> open(const std::filesystem::path& folder, const std::string& file,
                                     Links links = Links::Refuse);

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  // Sets every entry, or none: when the store saved with them would be larger than the
  // reader takes back at the next start (kMaxSmallFileBytes), nothing changes and the error
  // gives the size it would have.
  std::expected<void, std::string> set_all_if_readable(
      const std::vector<std::pair<std::string, Json>>& entries);
  void remove(const std::string& key);
  // Writes the whole store; creates the folder (0700) when missing. It replaces only what the
  // open found (the same file, by device and inode, or nothing at all where it found nothing)
  // and refuses otherwise, writing nothing. The error is the operating system's message, or
  // says why the file is not written.
  std::expected<void, std::string> save();

  std::filesystem::path path() const;

  using Target = StoreTarget;

  Store(std::filesystem::path path, Json content, Links links = Links::Refuse,
        std::string unsaveable = {}, Target target = {});

 private:
  mutable std::mutex mu_;
  std::mutex save_mu_;  // one save at a time, so the last save writes the latest content
  std::filesystem::path path_;
  Json content_;
  Links links_;
  std::string unsaveable_;  // why no save may write the file, when one may not
  Target target_;           // under save_mu_
};

// The per-run registry of open stores: one Store per path.
class StoreRegistry {
 public:
  explicit StoreRegistry(std::string app_identifier);
  // Fails only when the data folder cannot be determined (or `file` is not a bare name).
  // `links` as for Store::open; the first open of a file decides.
  std::expected<std::shared_ptr<Store>, std::string> open(const std::string& file,
                                                          Links links = Links::Refuse);

 private:
  std::mutex mu_;
  std::string identifier_;
  // keyed by the resolved path
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<Store>>> stores_;
};

}  // namespace qm
