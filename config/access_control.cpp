#include "config/access_control.h"

#include <algorithm>

#include "config/context_errors.h"
#include "platform/url.h"

namespace qm {
namespace {

// Commands of the shell's facilities that the page in the window "main" may invoke, by
// facility. "runtime_version" is this shell's name for the query of its own version.
struct FacilityGrants {
  std::string_view facility;  // as in the command key
  std::string_view manifest;  // its entry in the permission catalogue
  std::vector<std::string_view> commands;
};

const std::vector<FacilityGrants>& granted_by_facility() {
  static const std::vector<FacilityGrants> grants = {
      {"app",
       "core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "runtime_version", "supports_multiple_windows", "version"}},
      {"deep-link", "deep-link", {"get_current"}},
      {"event", "core:event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", "core:image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       "core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", "opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       "core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", "process", {"restart"}},
      {"resources", "core:resources", {"close"}},
      {"store",
       "store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
        "reset", "save", "set", "values"}},
      {"tray",
       "core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", "updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       "core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       "core:window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "show",
        "theme",
        "title"}},
  };
  return grants;
}

WildcardPattern compile_label_pattern(std::string_view pattern) {
  auto compiled = WildcardPattern::compile(pattern);
  if (!compiled) throw_context_error("window label pattern", compiled.error());
  return std::move(*compiled);
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label,
                   std::string_view webview_label, const CommandOrigin& origin) {
  if (grant.origin.kind != origin.kind) return false;
  if (origin.kind == CommandOrigin::Kind::RemoteUrl &&
      !(grant.origin.url_pattern && grant.origin.url_pattern->matches(origin.url)))
    return false;
  auto matches = [](const std::vector<WildcardPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const WildcardPattern& p) { return p.matches(label); });
  };
  return matches(grant.window_patterns, window_label) ||
         matches(grant.webview_patterns, webview_label);
}

bool any_grant_matches(const std::map<std::string, std::vector<CommandGrant>>& grants,
                       std::string_view command, std::string_view window_label,
                       std::string_view webview_label, const CommandOrigin& origin) {
  auto it = grants.find(std::string(command));
  if (it == grants.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const CommandGrant& g) {
    return grant_matches(g, window_label, webview_label, origin);
  });
}

bool url_pattern_matches(const Json& entry, std::string_view url) {
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return false;
  auto pattern = WildcardPattern::compile(it->get_ref<const std::string&>());
  return pattern && pattern->matches(url);
}

}  // namespace

std::expected<void, std::string> AccessControl::authorize(
    std::string_view command, std::string_view window_label, const CommandOrigin& origin,
    std::optional<std::string_view> webview_label) const {
  const bool facility_command = command.starts_with("plugin:");
  if (!facility_command && !gates_app_commands) return {};
  std::string_view webview = webview_label.value_or(window_label);
  if (!any_grant_matches(forbidden_commands, command, window_label, webview, origin) &&
      any_grant_matches(granted_commands, command, window_label, webview, origin))
    return {};
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

bool AccessControl::opener_allows(std::string_view text) const {
  auto it = facility_scopes.find("opener");
  if (it == facility_scopes.end()) return false;
  // Patterns are matched against the URL as it will be opened (its serialization), so
  // "HTTPS://Example.com" and "https://example.com/" are judged alike; what does not parse as
  // a URL is never opened.
  auto parsed = parse_url(text);
  if (!parsed) return false;
  const std::string url = parsed->href();
  const ScopeLists& scope = it->second;
  for (const Json& d : scope.deny)
    if (url_pattern_matches(d, url)) return false;
  for (const Json& a : scope.allow)
    if (url_pattern_matches(a, url)) return true;
  return false;
}

AccessControl build_access_control() {
  AccessControl ac;

  // The permission catalogue: for each facility, one "allow-COMMAND" permission per command
  // this build grants, and a default set made of them. "core" bundles the built-in
  // facilities' default sets.
  for (const auto& f : granted_by_facility()) {
    PermissionManifest& m = ac.manifests[std::string(f.manifest)];
    for (auto cmd : f.commands) {
      std::string id = "allow-" + std::string(cmd);
      for (char& ch : id)
        if (ch == '_') ch = '-';
      m.permissions[id].allow.emplace_back(cmd);
      m.default_set.push_back(id);
    }
  }
  ac.manifests["core"].default_set = {
      "core:path:default",      "core:event:default", "core:window:default",
      "core:webview:default",   "core:app:default",   "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default"};

  std::vector<std::string> keys;
  for (const auto& f : granted_by_facility())
    for (auto cmd : f.commands)
      keys.push_back("plugin:" + std::string(f.facility) + "|" + std::string(cmd));
  std::sort(keys.begin(), keys.end());
  for (auto& key : keys) {
    CommandGrant grant;
    grant.origin.kind = CommandOrigin::Kind::LocalContent;
    grant.window_patterns.push_back(compile_label_pattern("main"));
    ac.granted_commands.insert_or_assign(std::move(key), std::vector<CommandGrant>{grant});
  }

  ScopeLists opener;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back(Json{{"url", pattern}});
  ac.facility_scopes.insert_or_assign("opener", std::move(opener));
  ac.gates_app_commands = false;
  return ac;
}

}  // namespace qm
