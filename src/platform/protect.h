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

// The error names the failure (no Secret Service, a locked keyring, no answer in time...);
// it never holds the data.
std::expected<std::vector<uint8_t>, std::string> protect_data(std::span<const uint8_t> plain);
// Fails when the key is not available or the bytes were not sealed with it (or are damaged).
std::expected<std::vector<uint8_t>, std::string> unprotect_data(std::span<const uint8_t> sealed);

}  // namespace qm
