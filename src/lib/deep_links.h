#pragma once
// Sign-in links ("quillmote:…?token=…" or "?error=…") and the hand-over of a second launch.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.h"

namespace qm {

// The decoded value of the first `key=` parameter of the link's query (everything after the
// first '?', fragment included), or none. '+' stays '+'; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> query_param(std::string_view link, std::string_view key);

// Stores a token ("auth" event) or announces an error ("auth-error"), showing the window.
void handle_auth_urls(const AppHandle& app, const std::vector<std::string>& links);

// Listener of "deep-link://new-url": the payload is a JSON array of absolute URLs.
void on_deep_link_event(const AppHandle& app, const std::string& payload_json);

// A second launch handed over its argument list (program path first) and working folder.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& cwd);

}  // namespace qm
