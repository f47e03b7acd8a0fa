#pragma once
// A blocking HTTP client (one client per request). TLS uses the system's certificate store.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;                           // bytes
  // Time allowed until the response head has arrived (connect and sending included), and
  // then again for reading the body.
  std::chrono::milliseconds head_timeout{30000};
  std::chrono::milliseconds body_timeout{30000};
  int max_redirects = 10;
  // Extra certificate authority file to trust (tests); empty: the system's store only.
  std::string ca_file;
  // Called for each received body chunk with its length and the announced total length
  // (when the server sent one). Returning false aborts the transfer.
  std::function<bool(uint64_t chunk, std::optional<uint64_t> total)> on_chunk;
};

struct Response {
  long status = 0;
  std::string url;  // the final URL after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Error {
  enum class Kind { Builder, Send, Redirect, Body };
  Kind kind;
  std::string message;  // never holds a header value
};

std::expected<Response, Error> perform(const Request& req);

// A multipart/form-data body; the boundary is four random 64-bit numbers in hex joined by "-".
struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};
std::string make_boundary();
std::string encode_multipart(const std::vector<FormPart>& parts, const std::string& boundary);

}  // namespace qm::http
