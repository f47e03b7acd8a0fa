/*
 * Builds a multipart/form-data body: make_boundary draws the random delimiter, and
 * encode_multipart writes each part between delimiters and closes the body with the final one.
 */
#include "platform/multipart.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace qm::http {

std::string make_boundary() {
  std::random_device rd;
  std::string boundary;
  for (int i = 0; i < 4; ++i) {
    // Two rd() values fill one 64-bit number; "%016llx" zero-pads it to 16 hex digits, so the
    // boundary is always 67 characters, within the 70 that RFC 2046 allows.
    uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    if (i) boundary += '-';
    boundary += buf;
  }
  return boundary;
}

namespace {
// Quotes, CR and LF in a name are percent-encoded, as browsers do in form data.
std::string quoted_param(std::string_view v) {
  std::string quoted = "\"";
  for (char c : v) {
    if (c == '"')
      quoted += "%22";
    else if (c == '\r')
      quoted += "%0D";
    else if (c == '\n')
      quoted += "%0A";
    else
      quoted += c;
  }
  return quoted + "\"";
}
}  // namespace

std::string encode_multipart(const std::vector<FormPart>& parts, const std::string& boundary) {
  // An estimate for a single reserve: the closing delimiter, plus for each part its content, name,
  // delimiter and 128 bytes for headers; filenames and content types are not counted.
  size_t size = boundary.size() + 8;
  for (const auto& p : parts) size += p.content.size() + p.name.size() + boundary.size() + 128;
  std::string body;
  body.reserve(size);
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quoted_param(p.name);
    if (p.filename) body += "; filename=" + quoted_param(*p.filename);
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n";
    body += p.content;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace qm::http
