#pragma once
// Reading the small files the program keeps or consults (its stores, the desktop's
// mimeapps.list, its own .desktop file). The open never blocks (a FIFO or a device in the
// file's place), only a regular file is read, and never more than kMaxSmallFileBytes of it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// The most the program reads of any such file; larger ones are not read at all.
inline constexpr std::size_t kMaxSmallFileBytes = 1024 * 1024;

struct SmallFileError {
  bool missing = false;    // the file (or a folder on its way) does not exist
  std::string reason;      // why it was not read; names no content of the file
  bool too_large = false;  // a regular file over kMaxSmallFileBytes
};

// Whether a symbolic link in the file's own place is followed: always (Follow, the system
// resolves the path), only through links of this user or root to a regular file of this user
// (FollowOwn), or never (Refuse). FollowOwn and Refuse also take the folders on the way only
// through links of this user or root.
enum class Links { Follow, FollowOwn, Refuse };

// The whole file.
std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path,
                                                           Links links);

struct PathEnd;

// The whole file that `end` names (resolve_path of posix_files.h, FollowOwn or Refuse): a
// regular file, of this user when a link led there, opened without following and only when it
// is still the file that `end` saw.
std::expected<std::string, SmallFileError> read_small_file_at(const PathEnd& end, Links links);

// The same, for a reader that treats every failure as "no file": a file that is there but
// cannot be read gets one line on standard error ("WHAT: ignoring PATH: REASON").
std::optional<std::string> read_small_file_or_report(const std::filesystem::path& path, Links links,
                                                     const char* what);

}  // namespace qm
