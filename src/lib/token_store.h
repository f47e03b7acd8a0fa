#pragma once
// The session token, kept protected in "secure.json".
#include <expected>
#include <optional>
#include <string>

#include "lib/app_handle.h"
#include "platform/protect.h"

namespace qm {

// The token, or none (no file, no key, cannot be unprotected, empty). Never fails.
std::optional<std::string> read_token(const AppHandle& app);
std::expected<void, std::string> write_token(const AppHandle& app, const std::string& token);
std::expected<void, std::string> remove_token(const AppHandle& app);

// What stood in the way of storing a token (the protect layer's kinds; a store that cannot be
// opened or saved is Other), for a caller that tells the user what to do.
struct TokenWriteError {
  ProtectFailure kind = ProtectFailure::Other;
  std::string message;  // what write_token returns
};
// write_token with the kind of its failure.
std::expected<void, TokenWriteError> write_token_checked(const AppHandle& app,
                                                         const std::string& token);

}  // namespace qm
