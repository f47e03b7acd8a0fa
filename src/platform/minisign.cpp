/*
 * Parses minisign public-key and signature files and verifies a signature with libsodium. The two
 * parsers split the text into lines, check the comment prefixes and decode the Base64 lines into
 * fixed-size fields. verify needs both results and the signed bytes. It compares key ids first,
 * then checks the signature over the data (or over its BLAKE2b hash when prehashed), and checks
 * the global signature over the signature bytes and the trusted comment only after that.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/base64.h"

namespace qm::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init runs once per process, on first use, through the function-local static; 0 or 1
// (already initialised) counts as ready, -1 does not, and a failure is never retried.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Only the Base64 lines go through this, so trailing blanks there still decode; the trusted
// comment is never trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Lines without their "\n" or "\r\n"; a final line break does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\n\nb\n" gives "a", "" and "b"; an empty text gives no lines, which the parsers
  // then refuse as too short.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <size_t N>
std::expected<std::array<uint8_t, N>, std::string> decode_exact(std::string_view b64,
                                                                const char* what) {
  auto bytes = base64_decode(trim(b64));
  if (!bytes) return std::unexpected(std::string(what) + " is not valid Base64");
  // The length is part of the format: 42 bytes for a public key (2 algorithm, 8 id, 32 key), 74
  // for a signature (2, 8, 64) and 64 for a global signature.
  if (bytes->size() != N)
    return std::unexpected(std::string(what) + " has " + std::to_string(bytes->size()) +
                           " bytes instead of " + std::to_string(N));
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // Walks the bytes from last to first, high nibble first: bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    s += digits[id[i] >> 4];
    s += digits[id[i] & 15];
  }
  return s;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(
        "the public key is not a minisign public-key file (a comment line, then the key line)");
  auto raw = decode_exact<42>(lines[1], "the public key line");
  if (!raw) return std::unexpected(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("the public key is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(
        "the signature is not a minisign signature file (untrusted comment, signature, trusted "
        "comment, global signature)");
  auto raw = decode_exact<74>(lines[1], "the signature line");
  if (!raw) return std::unexpected(raw.error());
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.prehashed = false;
  else
    return std::unexpected("the signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact<64>(lines[3], "the global signature line");
  if (!global) return std::unexpected(global.error());
  sig.global_signature = *global;
  return sig;
}

std::expected<std::string, std::string> verify(const PublicKey& key, const Signature& sig,
                                               std::string_view data) {
  if (!sodium_ready()) return std::unexpected("the crypto library could not be initialised");
  if (sig.key_id != key.key_id)
    return std::unexpected("the signature was made with another key (key id " +
                           key_id_hex(sig.key_id) + ", the trusted key is " +
                           key_id_hex(key.key_id) + ")");
  int rc;
  if (sig.prehashed) {
    // crypto_generichash is BLAKE2b; with crypto_generichash_BYTES_MAX the digest is 64 bytes, the
    // BLAKE2b-512 hash that "ED" signatures sign.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
    rc =
        crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(),
                                     reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return std::unexpected("the signature does not match the file");
  // The signature bytes followed by the trusted comment; this is checked only after the data
  // signature passed, so a data mismatch is never reported as an altered comment.
  std::string global_msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_msg += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const uint8_t*>(global_msg.data()),
                                  global_msg.size(), key.key.data()) != 0)
    return std::unexpected("the signature's trusted comment has been altered");
  return sig.trusted_comment;
}

}  // namespace qm::minisign
