#pragma once
// The updater facility: asks the update server for a newer release, downloads it, checks its
// minisign signature against the configured public key, puts it in place of the running
// executable and starts it.
//
// Settings (the "updater" entry of the facility settings):
//   {"endpoints": ["https://host/latest/updater-{{target}}.json"],
//    "pubkey": Base64 of a minisign public-key file,
//    "windows": {"installMode": "passive"}}
// Before each check the endpoint's "{{target}}" becomes "linux", "{{arch}}" the processor
// ("x86_64", "aarch64", ...), "{{current_version}}" the program's version and
// "{{bundle_type}}" "bin" (the package is a bare executable). The Windows install mode has
// no meaning here: the Linux install is always unattended.
//
// Release manifest (JSON; a 204 answer means no update):
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "url": "https://...", "signature": "..."}
// or, with one entry per platform keyed "{target}-{arch}":
//   {"version": ..., "notes": ..., "pub_date": ...,
//    "platforms": {"linux-x86_64": {"url": ..., "signature": ...}}}
// "signature" is the Base64 of the text of the package's .minisig file (either minisign
// form, prehashed or legacy) whose trusted comment names the version (kVersionField). The
// package at "url" is the program's new executable: an ELF program for this machine.
//
// Manifest and package are fetched over https only, redirects included; the manifest may be
// 1 MiB at most, the package 512 MiB, streamed to a temporary file beside the executable
// (".NAME.update-XXXXXX"). Such files left by a copy that was killed while it downloaded are
// removed at the next start and before each check; the end of the program removes its own.
// The old executable is kept (".NAME.previous" beside it, locked while this copy waits) until
// the new one has taken over, and put back when it does not; a later start removes one whose
// new copy took over but whose old copy was ended before it could remove it.
//
// check() and download_and_install() block on the network: call them off the main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.h"
#include "platform/minisign.h"
#include "platform/posix_files.h"
#include "shell/process.h"

namespace qm::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kBundleType = "bin";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The trusted comment of a package's signature is a list of fields separated by tabs or spaces;
// exactly one of them is "version:" followed by the version the package is offered under, so
// an older signed build cannot be passed off as a newer one. `minisign -S -t "version:0.2.0"`
// makes such a comment ("v0.2.0" is read as "0.2.0").
inline constexpr std::string_view kVersionField = "version:";
// The version a trusted comment names, or why it names none.
std::expected<std::string, std::string> signed_version(std::string_view trusted_comment);

// The processor architecture as release manifests name it.
std::string_view arch();

// A release newer than the running program.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;   // the manifest's "pub_date"
  std::optional<std::string> notes;  // the manifest's "notes"
  std::string url;
  std::string signature;  // Base64 of the .minisig text
};

// One download notice.
struct Progress {
  enum class Kind { Started, Chunk, Finished };
  Kind kind = Kind::Started;
  std::optional<uint64_t> content_length;  // Started: the length the server announced
  uint64_t chunk_length = 0;               // Chunk
};
using ProgressFn = std::function<void(const Progress&)>;

// The page's payload of an "updater://progress" notice.
Json progress_payload(const Progress& p);

struct Options {
  // Extra certificate authority to trust (tests).
  std::string ca_file;
  // The executable to replace; empty: the running one.
  std::filesystem::path executable;
  // Starts the new version and ends the program; returns only with the reason it could not
  // (an empty reason counts as done: stand-ins that do not end the program). Empty: the
  // process facility's restart.
  std::function<std::string()> restart;
  std::chrono::milliseconds check_timeout{30000};
  // Time allowed for reading the whole package once its download has begun.
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
  // How long the new version has to finish its start-up and take over after the restart.
  std::chrono::milliseconds start_timeout = process::kTakeOverTimeout;
};

// The executable an install replaced, kept beside the new one until the new one has taken
// over. It is locked (flock) while kept, so that no other start removes it meanwhile.
class PreviousVersion {
 public:
  // Puts the previous executable back in place of the new one.
  std::expected<void, std::string> put_back();
  // The new version has taken over: the previous one is no longer needed.
  void discard();

  std::filesystem::path executable, backup;  // backup empty: there was no previous file
  UniqueFd lock;
};

// Removes the previous executable that an update left beside `executable` once nobody holds
// its lock (its old copy has ended), and only when it is this user's own file in a folder this
// user may change. A start that an update's restart made never calls it.
void remove_unneeded_previous(const std::filesystem::path& executable);

// A downloaded package: a temporary file beside the executable, removed when this is dropped
// unless it has been installed. It holds an exclusive lock (flock) on the file for as long as
// it lives, so that a sweep of another copy of the program leaves it alone.
class StagedPackage {
 public:
  static std::expected<StagedPackage, std::string> create(const std::filesystem::path& executable);
  StagedPackage(StagedPackage&& o) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();

  std::expected<void, std::string> write(std::string_view data);
  // The whole file, mapped read-only (not copied into memory); valid while this lives.
  std::expected<std::string_view, std::string> contents();
  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& executable() const { return executable_; }

 private:
  StagedPackage() = default;
  friend std::expected<PreviousVersion, std::string> replace_executable(StagedPackage&&);
  void unmap();
  UniqueFd fd_;
  std::filesystem::path path_, executable_;
  uint64_t size_ = 0;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  uint64_t live_id_ = 0;  // its entry among the downloads abandon_downloads() removes
};

// Removes what downloads cut short by a kill or a crash left beside `executable`: the
// ".NAME.update-*" files of this user whose lock nobody holds. A download in progress, in this
// process or another, holds its lock and is left alone. A sweep opens at most 64 files of this
// user, so that one that has more before it is reached by a later sweep; in a folder that
// this user may not change (a system-wide installation) it does nothing.
void sweep_stale_downloads(const std::filesystem::path& executable);

// For the end of the program: every download in progress fails from here on and its file is
// removed now; no download starts after.
void abandon_downloads();

// Refuses what this machine cannot run as the program: anything but an ELF file of the
// running program's class, byte order, machine, OS ABI and flags; a shared library or any
// other ELF type that is not an executable (ET_EXEC, or ET_DYN with a program interpreter);
// a program whose interpreter does not exist here.
std::expected<void, std::string> check_executable(std::string_view file);

class Updater {
 public:
  // Reads the settings. Refuses an endpoint that is not a URL or whose scheme is not
  // "https" (kInsecureEndpoint), and a current version that is not a semantic version.
  static std::expected<Updater, std::string> create(const Json& settings,
                                                    std::string current_version,
                                                    Options options = {});

  // The endpoints with their placeholders filled.
  std::vector<std::string> endpoint_urls() const;

  // Asks the endpoints in turn; the first that answers decides. Nothing when the server
  // knows no release newer than the running program. Sweeps stale downloads first.
  std::expected<std::optional<Update>, std::string> check() const;

  // Downloads the package with progress notices into a file beside the executable and returns
  // it once its signature has been verified and names update.version.
  std::expected<StagedPackage, std::string> download(const Update& update,
                                                     const ProgressFn& on_progress) const;
  // Puts a verified package in place of the executable once check_executable passes.
  std::expected<PreviousVersion, std::string> install(StagedPackage package) const;
  // The file that install() replaces.
  std::filesystem::path executable() const;
  // download(), install(), then the restart; returns only when one of them failed (or the
  // restart is a stand-in). When the new version cannot start, the previous one is put back.
  std::expected<void, std::string> download_and_install(const Update& update,
                                                        const ProgressFn& on_progress) const;

 private:
  Updater() = default;
  std::vector<std::string> endpoints_;
  std::expected<minisign::PublicKey, std::string> pubkey_ = std::unexpected("");
  std::string current_version_;
  Options options_;
};

// The page's commands "plugin:updater|check" and "plugin:updater|download_and_install": an
// update found by a check is kept under a resource id that the page hands back to install it.
class Commands {
 public:
  explicit Commands(std::shared_ptr<const Updater> updater) : updater_(std::move(updater)) {}

  // null, or {rid, currentVersion, version, date, body}.
  std::expected<Json, std::string> check();
  // args {rid, onEvent}: `emit` gets each progress payload (for the listener "onEvent"). On
  // success the program restarts; null comes back only when the restart is not the real one.
  std::expected<Json, std::string> download_and_install(
      const Json& args, const std::function<void(const Json&)>& emit);
  // "plugin:resources|close" {rid}: forgets an update the page no longer holds.
  std::expected<Json, std::string> close(const Json& args);
  // How many updates are held (each check keeps only the one it found).
  size_t held() const;

 private:
  std::shared_ptr<const Updater> updater_;
  mutable std::mutex mu_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, Update> updates_;
};

// The Linux install step: keeps the old executable as a hard link ".NAME.previous" beside it,
// syncs the staged file, gives it the old file's permissions and renames it over the
// executable in one step. On failure the executable is left as it was.
std::expected<PreviousVersion, std::string> replace_executable(StagedPackage&& package);

}  // namespace qm::updater
