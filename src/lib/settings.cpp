/*
 * Reads, checks and writes the user's settings in "settings.json", and converts them to and from
 * the record the page sends. The kKeys order is shared by the store loader, the object and array
 * readers and text_field, so one index names one field everywhere. load_settings starts from
 * default_settings and lays over it each stored value of the right type. save_settings checks a
 * changed service address with token_safe_url, writes all six fields at once, then saves.
 */
#include "lib/settings.h"

#include <array>
#include <utility>
#include <vector>

#include "config/deployment.h"
#include "lib/service_client.h"
#include "platform/json.h"
#include "platform/store.h"

namespace qm {

namespace {

constexpr const char* kFile = "settings.json";
// Users keep this file in a dotfiles folder and link it; the token's file stays a plain file.
constexpr Links kLinks = Links::FollowOwn;
// Index of "autoPaste" in kKeys, the only boolean field; every other index is a text field.
constexpr std::size_t kAutoPaste = 3;
// The array form of the record is read in this order, and text_field's cases follow the same
// indices.
constexpr std::array<const char*, 6> kKeys{"hotkey",    "cancelHotkey", "language",
                                           "autoPaste", "apiBaseUrl",   "initialPrompt"};

// Gives null for index 3 and for any index past 5, so callers must treat kAutoPaste before
// dereferencing.
std::string* text_field(Settings& s, std::size_t i) {
  switch (i) {
    case 0:
      return &s.hotkey;
    case 1:
      return &s.cancelHotkey;
    case 2:
      return &s.language;
    case 4:
      return &s.apiBaseUrl;
    case 5:
      return &s.initialPrompt;
    default:
      return nullptr;
  }
}

std::string type_text(const Json& found, std::string_view expected) {
  return "invalid type: " + json::describe(found) + ", expected " + std::string(expected);
}

// Takes field i from a value of the page's record.
std::expected<void, std::string> take(Settings& s, std::size_t i, const Json& v) {
  // A wrong type stops the whole read with the reader's text, unlike load_settings, which keeps
  // the default.
  if (i == kAutoPaste) {
    if (!v.is_boolean()) return std::unexpected(type_text(v, "a boolean"));
    s.autoPaste = v.get<bool>();
    return {};
  }
  if (!v.is_string()) return std::unexpected(type_text(v, "a string"));
  *text_field(s, i) = v.get<std::string>();
  return {};
}

}  // namespace

Settings default_settings() {
  Settings s;
  s.hotkey = "F9";
  s.cancelHotkey = "F8";
  s.language = "auto";
  s.autoPaste = true;
  s.apiBaseUrl = std::string(deployment::api_base_url());
  s.initialPrompt = "";
  return s;
}

Settings load_settings(const AppHandle& app) {
  Settings s = default_settings();
  auto store = app->store(kFile, kLinks);
  if (!store) return s;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto v = (*store)->get(kKeys[i]);
    if (!v) continue;
    // A value of the wrong type leaves that key's default.
    if (i == kAutoPaste) {
      if (v->is_boolean()) s.autoPaste = v->get<bool>();
    } else if (v->is_string()) {
      *text_field(s, i) = v->get<std::string>();
    }
  }
  return s;
}

// Comparing with load_settings opens and reads the store a second time; an unchanged address is
// saved even if token_safe_url would refuse it.
std::expected<void, std::string> save_settings(const AppHandle& app, const Settings& s) {
  auto store = app->store(kFile, kLinks);
  if (!store) return std::unexpected(store.error());
  // A new service address must keep the token off plain http; the one already in use (the
  // page sends it back unchanged) stays as the user wrote it.
  if (s.apiBaseUrl != load_settings(app).apiBaseUrl)
    if (auto url = token_safe_url(s.apiBaseUrl); !url) return std::unexpected(url.error());
  Json obj = settings_to_json(s);
  std::vector<std::pair<std::string, Json>> entries;
  // The object's entries become key and value pairs so that set_all_if_readable gets every field
  // in one call.
  for (auto it = obj.begin(); it != obj.end(); ++it) entries.emplace_back(it.key(), it.value());
  if (auto set = (*store)->set_all_if_readable(entries); !set)
    return std::unexpected("settings not saved: " + std::string(kFile) + " " + set.error());
  return (*store)->save();
}

// In object form each of the six keys must appear exactly once and unknown keys are ignored. In
// array form exactly six elements are needed, in kKeys order.
std::expected<Settings, std::string> settings_from_json(const Json& value) {
  Settings s = default_settings();
  if (value.is_object()) {
    std::array<bool, 6> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (it.key() != kKeys[i]) continue;
        // The same key twice fails at its second appearance, before any missing field is reported.
        if (seen[i]) return std::unexpected("duplicate field `" + it.key() + "`");
        seen[i] = true;
        if (auto r = take(s, i, it.value()); !r) return std::unexpected(r.error());
        break;
      }
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!seen[i]) return std::unexpected("missing field `" + std::string(kKeys[i]) + "`");
    }
    return s;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      // Checked before value[i] is read: an array of 4 elements fails here at i = 4 with "invalid
      // length 4".
      if (value.size() == i) {
        return std::unexpected("invalid length " + std::to_string(i) +
                               ", expected struct Settings with 6 elements");
      }
      if (auto r = take(s, i, value[i]); !r) return std::unexpected(r.error());
    }
    // A longer array is refused only after its first six elements have been read, so a type error
    // among them is reported first.
    if (value.size() > kKeys.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected fewer elements in array");
    }
    return s;
  }
  // Any other JSON value, such as a number or null, is a type error.
  return std::unexpected(type_text(value, "struct Settings"));
}

Json settings_to_json(const Settings& s) {
  Json j = Json::object();
  j["hotkey"] = s.hotkey;
  j["cancelHotkey"] = s.cancelHotkey;
  j["language"] = s.language;
  j["autoPaste"] = s.autoPaste;
  j["apiBaseUrl"] = s.apiBaseUrl;
  j["initialPrompt"] = s.initialPrompt;
  return j;
}

}  // namespace qm
