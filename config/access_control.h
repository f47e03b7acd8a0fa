#pragma once
// Which of the shell's facility commands the page may invoke, fixed when the program is
// built. A facility command is named "plugin:FACILITY|COMMAND"; it runs only when a grant
// under its key matches the calling window and the page's origin. The program's own
// commands (start_recording, get_settings, ...) carry no "plugin:" prefix and are not
// checked while gates_app_commands is false.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.h"
#include "platform/wildcard.h"

namespace qm {

// Where a command request comes from.
struct CommandOrigin {
  enum class Kind { LocalContent, RemoteUrl };
  Kind kind = Kind::LocalContent;
  std::string url;  // the remote page's address (RemoteUrl only)

  static CommandOrigin local() { return {}; }
  static CommandOrigin remote(std::string url) { return {Kind::RemoteUrl, std::move(url)}; }
};

// Which origin a grant admits. A RemoteUrl grant carries the pattern that the remote page's
// address must match.
struct GrantOrigin {
  CommandOrigin::Kind kind = CommandOrigin::Kind::LocalContent;
  std::optional<WildcardPattern> url_pattern;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<WildcardPattern> window_patterns;   // matched against the window's label
  std::vector<WildcardPattern> webview_patterns;  // matched against the webview's label
  std::optional<uint64_t> scope_ref;              // a key of AccessControl::grant_scopes
};

// Values that widen (allow) or narrow (deny) what a facility's commands accept.
struct ScopeLists {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// One permission of a facility's catalogue: the commands it allows and refuses.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A facility's catalogue of permission identifiers and its default permission set.
struct PermissionManifest {
  std::vector<std::string> default_set;
  std::map<std::string, Permission> permissions;
};

struct AccessControl {
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<CommandGrant>> granted_commands;
  std::map<std::string, std::vector<CommandGrant>> forbidden_commands;
  std::map<uint64_t, ScopeLists> grant_scopes;
  std::map<std::string, ScopeLists> facility_scopes;
  bool gates_app_commands = false;

  // May `command` run when the page in the window `window_label` (its webview has the same
  // label unless given) with `origin` invokes it? Refusal text: "Command {} not allowed by
  // ACL" with the command in place of {}.
  std::expected<void, std::string> authorize(
      std::string_view command, std::string_view window_label, const CommandOrigin& origin,
      std::optional<std::string_view> webview_label = std::nullopt) const;

  // Does the opener's scope admit `url`? The text is parsed as a URL (refused when it does
  // not parse); true when no "deny" pattern and some "allow" pattern ("url" members of the
  // "opener" facility scope) glob-matches the whole serialized URL.
  bool opener_allows(std::string_view url) const;
};

// The grants of this program: 118 facility commands for the window "main", local content
// only; the "opener" URL scope; nothing forbidden.
AccessControl build_access_control();

}  // namespace qm
