#pragma once
// Per-user folders of the XDG base-directory conventions.
#include <expected>
#include <filesystem>
#include <string>

namespace qm {

// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute. Fails only when neither
// XDG_DATA_HOME nor HOME gives an absolute path.
std::expected<std::filesystem::path, std::string> user_data_dir();

// The program's data folder: user_data_dir() joined with the application identifier.
std::expected<std::filesystem::path, std::string> app_data_dir(const std::string& identifier);

// $XDG_RUNTIME_DIR when it is set and absolute; otherwise a per-user folder under /tmp that
// this function creates with mode 0700 (and refuses when it belongs to someone else).
std::expected<std::filesystem::path, std::string> user_runtime_dir();

}  // namespace qm
