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
// form, prehashed or legacy). The package at "url" (https) is the program's new executable
// (an ELF file).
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

namespace qm::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kBundleType = "bin";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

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
};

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
  // knows no release newer than the running program.
  std::expected<std::optional<Update>, std::string> check() const;

  // Downloads the package with progress notices and returns it once its signature has been
  // verified.
  std::expected<std::string, std::string> download(const Update& update,
                                                   const ProgressFn& on_progress) const;
  // Puts a verified package in place of the executable.
  std::expected<void, std::string> install(std::string_view package) const;
  // download(), install(), then the restart; returns only when one of them failed (or the
  // restart is a stand-in).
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
  std::expected<Json, std::string> download_and_install(const Json& args,
                                                        const std::function<void(const Json&)>& emit);
  // Forgets a resource id (the page released it).
  void close(uint64_t rid);

 private:
  std::shared_ptr<const Updater> updater_;
  std::mutex mu_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, Update> updates_;
};

// The Linux install step: writes the package beside `executable` (a temporary file in the same
// folder), syncs it, makes it executable with the old file's permissions and renames it over
// `executable` in one step. On failure the executable is left as it was.
std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    std::string_view package);

}  // namespace qm::updater
