#pragma once
// The user's settings, kept in "settings.json".
#include <expected>
#include <string>
#include <string_view>

#include "lib/app_handle.h"
#include "platform/json_value.h"

namespace qm {

struct Settings {
  std::string hotkey;
  std::string cancelHotkey;
  std::string language;
  bool autoPaste = true;
  std::string apiBaseUrl;
  std::string initialPrompt;
};

Settings default_settings();
// Never fails: a store that cannot be opened gives the defaults.
Settings load_settings(const AppHandle& app);
// The error is the store facility's message.
std::expected<void, std::string> save_settings(const AppHandle& app, const Settings& s);

// The record as the page sends it (object or array form); the error is the reader's text.
std::expected<Settings, std::string> settings_from_json(const Json& value);
Json settings_to_json(const Settings& s);

}  // namespace qm
