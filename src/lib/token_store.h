#pragma once
// The session token, kept protected in "secure.json".
#include <expected>
#include <optional>
#include <string>

#include "lib/app_handle.h"

namespace qm {

// The token, or none (no file, no key, cannot be unprotected, empty). Never fails.
std::optional<std::string> read_token(const AppHandle& app);
std::expected<void, std::string> write_token(const AppHandle& app, const std::string& token);
std::expected<void, std::string> remove_token(const AppHandle& app);

}  // namespace qm
