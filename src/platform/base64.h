#pragma once
// Base64 with the standard alphabet (RFC 4648 §4) and '=' padding.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: the length must be a multiple of four, padding only at the end (at most two '='),
// no whitespace or characters outside the alphabet, and the unused bits of the last
// character must be zero (so every input has exactly one encoding).
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace qm
