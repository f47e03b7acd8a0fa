#pragma once
// The deep-link facility on a freedesktop desktop: registration of the program's URL schemes
// for the current user (a .desktop file in $XDG_DATA_HOME/applications with
// MimeType=x-scheme-handler/SCHEME, made the default handler with xdg-mime), the links the
// program was launched with, and the current link list.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

struct DeepLinkConfig {
  std::vector<std::string> schemes;  // lower case, as the URL parser gives them
  std::string app_id;                // names the .desktop file: APP_ID.desktop
  std::string app_name;              // its Name=
  std::filesystem::path executable;  // absolute; its Exec= runs it with the link (%u)
};

class XdgDeepLinks {
 public:
  // launch_args: the program's own arguments without the program path. Those that parse as
  // absolute URLs of a configured scheme are the launch links (as their serializations).
  XdgDeepLinks(DeepLinkConfig config, const std::vector<std::string>& launch_args);

  const std::vector<std::string>& schemes() const { return config_.schemes; }

  // True for an argument that a URL parser reads as a link of one of the schemes, whether or
  // not the rest of it parses. Such an argument is a message to the program, not a setting of
  // its run: once read it is dropped from the launch (see process::forget_launch_args).
  bool is_link_argument(std::string_view arg) const;

  // Writes the .desktop file (atomically) and makes it the default handler of every scheme;
  // refreshes the desktop database when update-desktop-database is installed.
  std::expected<void, std::string> register_all();

  // The launch links until set_current replaces them; none when there were none.
  std::optional<std::vector<std::string>> get_current() const;
  void set_current(std::vector<std::string> links);

  // The .desktop file's text (exposed for tests).
  std::string desktop_entry() const;
  std::string desktop_file_name() const { return config_.app_id + ".desktop"; }

 private:
  DeepLinkConfig config_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> current_;
};

// The Exec= value that runs `exe` with one URL argument: quoted and escaped as the Desktop
// Entry format asks.
std::string desktop_exec_line(const std::filesystem::path& exe);

}  // namespace qm::shell
