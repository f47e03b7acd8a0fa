#pragma once
// Verification of minisign signatures (Ed25519).
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of
// "Ed" + key id (8 bytes) + public key (32 bytes).
// A signature file is four lines: "untrusted comment: ...", the Base64 of
// algorithm ("Ed": the file itself is signed, "ED": its BLAKE2b-512 hash is signed) +
// key id (8 bytes) + signature (64 bytes), "trusted comment: TEXT", and the Base64 of the
// global signature (64 bytes) over the signature bytes followed by TEXT.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_hex(const KeyId& id);

// Parses the text of a public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// Parses the text of a signature (.minisig) file.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// Checks that `sig` was made over `data` by `key`, trusted comment included. Returns the
// trusted comment.
std::expected<std::string, std::string> verify(const PublicKey& key, const Signature& sig,
                                               std::string_view data);

}  // namespace qm::minisign
