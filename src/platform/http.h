#pragma once
// A blocking HTTP client (one client per request, nothing pooled or kept between requests).
// TLS uses the system's certificate store. Redirects to http and https are followed; a custom
// Authorization header is never sent to another host, port or scheme than the first one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given. A value holding a control character (a line break, say) cannot stand in a
  // header: the request is refused with a Builder error before anything is sent. Accept
  // "*/*" is sent unless given here; no User-Agent is ever added.
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  // The request body. Without one nothing (no Content-Length, no Content-Type) is sent for
  // it; with one only the Content-Type given in `headers` is sent.
  std::optional<std::string> body;
  // Time allowed until the response head has arrived (connect, sending the body and any
  // redirects included), and then afresh for reading the body.
  std::chrono::milliseconds head_timeout{30000};
  std::chrono::milliseconds body_timeout{30000};
  int max_redirects = 10;
  // Extra certificate authority file to trust beside the system's store (tests).
  std::string ca_file;
  // Called for each received body chunk with its length and the announced total length
  // (when the server sent one). Returning false aborts the transfer (body_error is set).
  std::function<bool(uint64_t chunk, std::optional<uint64_t> total)> on_chunk;
};

struct Response {
  long status = 0;
  std::string url;                                           // the final URL after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
  // Set when the head arrived but the body could not be read completely (time-out, dropped
  // connection, aborted by on_chunk); `body` is then empty.
  std::optional<std::string> body_error;
};

struct Error {
  enum class Kind { Builder, Send, Redirect };
  Kind kind;
  // "builder error", "error sending request" or "error following redirect", followed by
  // " for url (URL)" when the URL was parsed. Never holds a header value.
  std::string message;
  std::string detail;  // the transport's own words, for diagnostics; no header values
};

std::expected<Response, Error> perform(const Request& req);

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
