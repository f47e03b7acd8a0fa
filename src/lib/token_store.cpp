/*
 * Keeps the session token in "secure.json" under "session_token". A write stores the token as an
 * object whose "protected" field holds the base64 of protect_data's output. A read also accepts a
 * plain string value. If saving fails, the store's previous value is put back in memory.
 */
#include "lib/token_store.h"

#include <span>

#include "platform/base64.h"
#include "platform/json.h"
#include "platform/protect.h"
#include "platform/store.h"

namespace qm {

namespace {

constexpr const char* kFile = "secure.json";
constexpr const char* kKey = "session_token";

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The token held by the stored value, in either form; none when it cannot be had.
std::optional<std::string> token_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("protected");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  auto sealed = base64_decode(it->get_ref<const std::string&>());
  if (!sealed) return std::nullopt;
  auto plain = unprotect_data(*sealed);
  if (!plain) return std::nullopt;
  std::string token(plain->begin(), plain->end());
  // Bytes that unprotect but are not valid UTF-8 count as no token.
  if (!json::valid_utf8(token)) return std::nullopt;
  return token;
}

}  // namespace

std::optional<std::string> read_token(const AppHandle& app) {
  auto store = app->store(kFile);
  if (!store) return std::nullopt;
  auto v = (*store)->get(kKey);
  if (!v) return std::nullopt;
  auto token = token_of(*v);
  // An empty token reads as none, the same as a missing key.
  if (!token || token->empty()) return std::nullopt;
  return token;
}

std::expected<void, TokenWriteError> write_token_checked(const AppHandle& app,
                                                         const std::string& token) {
  using enum ProtectFailure;
  auto store = app->store(kFile);
  if (!store) return std::unexpected(TokenWriteError{Other, store.error()});
  auto sealed = protect_data(bytes_of(token));
  if (!sealed) {
    return std::unexpected(TokenWriteError{
        sealed.error().kind, "cannot protect the session token: " + sealed.error().message});
  }
  // Kept so that a failed save can restore the key as it was, or remove it if it was absent.
  auto before = (*store)->get(kKey);
  (*store)->set(kKey, Json{{"protected", base64_encode(std::span<const uint8_t>(*sealed))}});
  auto saved = (*store)->save();
  if (!saved) {
    // A token that is not in the file is not stored: the session stays as the file has it.
    if (before) {
      (*store)->set(kKey, *before);
    } else {
      (*store)->remove(kKey);
    }
    return std::unexpected(TokenWriteError{Other, saved.error()});
  }
  return {};
}

std::expected<void, std::string> write_token(const AppHandle& app, const std::string& token) {
  auto r = write_token_checked(app, token);
  // Only the message is kept; the failure's kind is dropped.
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

// Removing a key that is not there still saves the file.
std::expected<void, std::string> remove_token(const AppHandle& app) {
  auto store = app->store(kFile);
  if (!store) return std::unexpected(store.error());
  (*store)->remove(kKey);
  return (*store)->save();
}

}  // namespace qm
