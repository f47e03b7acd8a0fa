#pragma once
// The deep-link facility on a freedesktop desktop: registration of the program's URL schemes
// for the current user (the program's one desktop entry, APP_ID.desktop in
// $XDG_DATA_HOME/applications, with MimeType=x-scheme-handler/SCHEME, made the default handler
// with xdg-mime), the links the program was launched with, and the current link list. The same
// entry is the program's application-menu entry; an installation puts it in place itself.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"

namespace qm::shell {

struct DeepLinkConfig {
  std::vector<std::string> schemes;  // lower case, as the URL parser gives them
  std::string app_id;                // names the .desktop file: APP_ID.desktop
  std::string app_name;              // its Name=
  std::filesystem::path executable;  // absolute; its Exec= runs it with the link (%u)
  std::string comment;               // its Comment=
  std::string icon;                  // its Icon= (an icon name of the hicolor theme)
};

// The program's own settings: its schemes, identifier, name and description from the context.
DeepLinkConfig deep_link_config(const AppContext& ctx, std::filesystem::path executable);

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

  // Makes the program's desktop entry the default handler of every scheme. The entry the
  // desktop sees under our name (the user's own, else the first of $XDG_DATA_DIRS) is kept
  // when it runs this executable; otherwise ours is written (atomically) to the user's folder,
  // and the desktop database refreshed when update-desktop-database is installed. An installed
  // entry (see desktop_entry) that runs another executable is left alone: that installed copy
  // keeps the links, and this one says so in its error.
  std::expected<void, std::string> register_all();

  // The launch links until set_current replaces them; none when there were none.
  std::optional<std::vector<std::string>> get_current() const;
  void set_current(std::vector<std::string> links);

  // The desktop entry's text. An installation's entry carries the line kInstalledMark, which
  // tells the program's own registration not to replace it, and shows in the menu; the entry
  // of a copy that is not installed is hidden from it (NoDisplay).
  std::string desktop_entry(bool installed = false) const;
  static constexpr const char* kInstalledMark = "X-Quillmote-Installed=true";
  std::string desktop_file_name() const { return config_.app_id + ".desktop"; }

 private:
  DeepLinkConfig config_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> current_;
};

// The Exec= value that runs `exe` with one URL argument: quoted and escaped as the Desktop
// Entry format asks.
std::string desktop_exec_line(const std::filesystem::path& exe);

// The program that an Exec= value runs (its first word, unquoted and unescaped); nothing when
// the value is empty or its quoting is broken.
std::optional<std::filesystem::path> desktop_exec_program(const std::string& value);

}  // namespace qm::shell
