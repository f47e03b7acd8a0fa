#pragma once
// The embedded page: the generated table of brotli-compressed files, their decompression
// and the content type of each served file.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/web_assets.h"

namespace qm::shell {

// The files the build embedded (generated source), keyed by request path ("/index.html").
WebAssets embedded_web_assets();

// The stored bytes decompressed (RFC 7932). The error names what went wrong.
std::expected<std::vector<uint8_t>, std::string> decompress_asset(std::span<const uint8_t> stored);

// The Content-Type for a request path, by its extension.
std::string content_type_for(std::string_view path);

}  // namespace qm::shell
