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

// $XDG_CACHE_HOME, or ~/.cache when it is unset or not absolute.
std::expected<std::filesystem::path, std::string> user_cache_dir();

// Makes the program's data and cache folders (user_data_dir() and user_cache_dir() joined with
// the identifier) private before anything else of the program (the web view's engine keeps its
// data there too) makes them: a missing one is created 0700 (its missing parents too), and an
// existing one of this user that others may read, enter or write is made 0700, with a line on
// standard error. Reached through links of this user or root only; any other failure is told
// on standard error and start-up goes on.
void make_app_folders_private(const std::string& identifier);

// A folder for the program's sockets and locks that no other user can use:
// $XDG_RUNTIME_DIR when it is set, absolute, ours and writable by nobody else; otherwise
// quillmote-runtime in the user's cache folder (created 0700). Never a shared folder such as
// /tmp: another user can take or free a name there between two launches, which would then meet
// in different folders and both run. Fails only when neither can be had.
std::expected<std::filesystem::path, std::string> user_runtime_dir();

// The same choice from given candidates (tests): the value of XDG_RUNTIME_DIR (or null) and
// the private folder.
std::expected<std::filesystem::path, std::string> choose_runtime_dir(
    const char* xdg_runtime_dir,
    const std::expected<std::filesystem::path, std::string>& private_folder);

}  // namespace qm
