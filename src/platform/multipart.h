#pragma once
// The multipart/form-data body of an upload (RFC 7578), independent of the HTTP client that
// sends it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::http {

// A multipart/form-data body; the boundary is four random 64-bit numbers in hex joined by "-".
// A part's content is a view: it must outlive the encode_multipart call only, so a large
// recording is copied once, straight into the body.
struct FormPart {
  std::string name;
  std::string_view content;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};
std::string make_boundary();
std::string encode_multipart(const std::vector<FormPart>& parts, const std::string& boundary);

}  // namespace qm::http
