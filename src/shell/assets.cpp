/*
 * Turns one embedded asset back into its bytes with Brotli's streaming decoder and picks a
 * Content-Type for a request path by its extension. decompress_asset feeds the whole input at once
 * and drains output through a fixed buffer until the decoder reports an outcome. content_type_for
 * is independent and shares no state with it.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace qm::shell {

std::expected<std::vector<uint8_t>, std::string> decompress_asset(std::span<const uint8_t> stored) {
  // The decoder state is owned with the library's destroy function as deleter, so every return
  // below frees it.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::unexpected(std::string("out of memory"));
  std::vector<uint8_t> out;
  // Four times the input is only a first guess at the size; the vector still grows past it.
  out.reserve(stored.size() * 4);
  size_t avail_in = stored.size();
  const uint8_t* next_in = stored.data();
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    auto rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                            nullptr);
    // next_out marks how far this call filled buf, so exactly the produced bytes are kept,
    // whatever the result code.
    out.insert(out.end(), buf.data(), next_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // A complete stream followed by more input is refused rather than silently dropping the
      // extra bytes.
      if (avail_in != 0) return std::unexpected(std::string("trailing bytes after the stream"));
      return out;
    }
    // The buffer was full: loop with it emptied again; avail_in and next_in carry over where the
    // decoder left them.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was supplied up front, so a request for more means the stream was cut short.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected(std::string("truncated brotli stream"));
    return std::unexpected(std::string("corrupt brotli stream: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
  }
}

std::string content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // The dot must follow the last slash: "/a.b/file" has no extension, while "/x/App.JS" gives
  // ".JS", lowered to ".js" and matched; anything unmatched is octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& t : kTypes)
      if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

}  // namespace qm::shell
