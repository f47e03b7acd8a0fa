#pragma once
// Per-user data protection: bytes sealed so that only the same user, with that user's
// keyring unlocked, can open them again. On Linux the key is a random 32-byte key kept by the
// Secret Service and created on the first protect; the sealed form is
// nonce (24 bytes) + XChaCha20-Poly1305 ciphertext with its tag.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qm {

// Why the key could not be had, for callers that tell the user what to do about it.
enum class ProtectFailure {
  Unavailable,  // no keyring service on this desktop (no session bus, nobody serving it)
  Locked,       // the keyring is locked and was not unlocked
  Other,        // anything else: a failed store, no answer in time, a damaged key...
};

struct ProtectError {
  ProtectFailure kind = ProtectFailure::Other;
  std::string message;  // names the failure; never holds the data
};

// May ask the user to unlock a locked keyring through the Secret Service's own prompt, when
// a desktop session can show one (see protect_may_prompt), waiting a bounded time for it.
std::expected<std::vector<uint8_t>, ProtectError> protect_data(std::span<const uint8_t> plain);
// Never prompts. Fails when the key is not available or the bytes were not sealed with it
// (or are damaged).
std::expected<std::vector<uint8_t>, ProtectError> unprotect_data(std::span<const uint8_t> sealed);

// Whether protect_data may show an unlock prompt: a graphical session is present (DISPLAY or
// WAYLAND_DISPLAY) and QUILLMOTE_NO_KEYRING_PROMPT is unset, empty or "0". Test sessions
// set the variable, since nobody is there to answer.
bool protect_may_prompt();

}  // namespace qm
