#pragma once
// The build-time application context: identity and version, the window "main", security,
// build and packaging settings, the facilities' settings, the package details, the default
// window icon, the access grants and the embedded web content. Built once at start-up by
// build_context and then only read; nothing in it comes from a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/access_control.h"
#include "config/web_assets.h"
#include "platform/json_value.h"
#include "platform/semver.h"
#include "platform/url.h"

namespace qm {

// An image whose pixels (red, green, blue, alpha per pixel, row by row) are constant data
// of the program.
struct ConstRgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

// One window as the shell creates it at start. Settings the program does not set keep the
// value the shell's reader of window definitions gives them.
struct WindowDefinition {
  std::string label = "main";
  std::filesystem::path url = "index.html";  // a path inside the embedded web content
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;

  bool create = true;
  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;

  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;

  std::optional<std::string> user_agent;
  std::optional<std::string> background_color;
  std::optional<std::string> theme;
  std::optional<bool> devtools;
  std::optional<std::filesystem::path> data_directory;
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
};

// How the page is connected to the shell.
enum class BridgePattern { Plain, Isolated };

struct SecuritySettings {
  std::optional<std::string> csp;      // content-security policy of the packaged page
  std::optional<std::string> dev_csp;  // the same while developing
  bool freeze_prototype = false;       // when on, the shell freezes the page's Object.prototype
  bool dangerous_disable_asset_csp_modification = false;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  std::vector<std::string> capabilities;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  BridgePattern pattern = BridgePattern::Plain;
};

struct ApplicationSettings {
  std::vector<WindowDefinition> window_list;
  SecuritySettings security;
  std::optional<Json> tray_icon;      // absent: the program builds its tray icon at setup
  bool global_bridge_object = false;  // expose the bridge as a global object in the page
  bool private_api = false;
  bool gtk_app_id_from_identifier = false;
};

// Where the page's files come from when building.
struct FrontendLocation {
  enum class Kind { Directory, Address };
  Kind kind = Kind::Directory;
  std::filesystem::path directory;
  std::optional<Url> address;
};

struct BuildSettings {
  std::optional<Url> dev_url;  // development server of the page
  FrontendLocation frontend;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::vector<std::string> features;
  bool remove_unused_commands = false;
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> resources;
  std::vector<std::string> external_binaries;
  std::unordered_map<std::string, Json> platform_defaults;  // per-platform: shell defaults
};

// The URL scheme of the program's links (the deep-link facility's one scheme). Known before
// the context is built: the start hides such arguments before anything else runs.
inline constexpr std::string_view kLinkScheme = "quillmote";

// A facility's settings by the facility's name; only "deep-link" and "updater" have one.
class FacilitySettings {
 public:
  void insert(std::string name, Json value) {
    map_.insert_or_assign(std::move(name), std::move(value));
  }
  // The facility's settings, or null when it has none (it then uses its defaults).
  const Json* find(std::string_view name) const {
    auto it = map_.find(std::string(name));
    return it == map_.end() ? nullptr : &it->second;
  }
  size_t size() const { return map_.size(); }
  const std::unordered_map<std::string, Json>& entries() const { return map_; }

 private:
  std::unordered_map<std::string, Json> map_;
};

struct ConfigurationRecord {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  ApplicationSettings application;
  BuildSettings build;
  PackagingSettings packaging;
  FacilitySettings facility_settings;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view code_name;
};

struct AppContext {
  ConfigurationRecord configuration;
  PackageDetails package;
  std::optional<ConstRgbaImage> default_window_icon;
  std::optional<ConstRgbaImage> tray_icon;  // absent: made at setup
  AccessControl access_control;
  WebAssets web_assets;

  // The window definition with this label, or null.
  const WindowDefinition* window(std::string_view label) const;
};

struct ContextBuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the whole context, moving `web_assets` in unchanged. A built-in value that does not
// parse (a broken build) throws ContextBuildError; there is no partial context.
AppContext build_context(WebAssets web_assets);

// The body of the context thread: builds the context from the embedded assets.
AppContext context_thread_main(WebAssets web_assets);

// Runs context_thread_main on a thread of its own with an 8 MiB stack, waits for it and
// returns the context. Fatal start-up failures (the thread cannot be created: "unable to
// create thread with 8MiB stack"; the context fails to build) write a line to standard
// error and end the process with exit status 101. `body` is replaceable for tests.
AppContext build_context_on_startup_thread(WebAssets web_assets,
                                           AppContext (*body)(WebAssets) = context_thread_main);

// Fills the update endpoint's placeholders "{{target}}", "{{current_version}}", "{{arch}}"
// and "{{bundle_type}}".
std::string fill_endpoint_placeholders(std::string_view endpoint, std::string_view target,
                                       std::string_view current_version, std::string_view arch,
                                       std::string_view bundle_type);

}  // namespace qm
