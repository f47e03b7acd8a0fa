#pragma once
// A blocking HTTP client (one client per request, nothing pooled or kept between requests).
// TLS uses the system's certificate store.
//
// Redirects: only 301, 302, 303, 307 and 308 with a Location are followed (to http or https);
// every other status, 3xx included, is the final response with its own body. 301, 302 and 303
// turn the request into a GET without a body or body headers (Content-Type, Content-Length,
// Content-Encoding, Transfer-Encoding); 307 and 308 repeat the method and the body. Once a leg
// goes to another scheme, host or port than the first URL, the Authorization header (and any
// Cookie or Proxy-Authorization) is dropped for the rest of the request.
//
// Proxies: the user's settings (http_proxy, https_proxy, ALL_PROXY, NO_PROXY in the
// environment) apply, except to an address on this machine (localhost, 127.0.0.0/8, [::1]),
// which is always reached directly.
//
// Bodies: every request carries the largest response body its caller accepts (`max_body`, one
// of `limits` below). An announced Content-Length is never used to reserve memory; a length
// over the limit, or more bytes than the limit, or memory that cannot be had, ends the
// request with an Error of kind Body.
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

// The body limits of the program's requests, all in one place (docs/limits.md lists them).
namespace limits {
inline constexpr uint64_t kMiB = 1024 * 1024;
// Answers of the transcription service (the upload's and the page's requests).
inline constexpr uint64_t kServiceAnswer = 4 * kMiB;
// The update server's release manifest.
inline constexpr uint64_t kReleaseManifest = 1 * kMiB;
// An update package (streamed to a file, never held in memory).
inline constexpr uint64_t kUpdatePackage = 512 * kMiB;
// All the header lines of one response head.
inline constexpr uint64_t kResponseHead = 256 * 1024;
}  // namespace limits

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
  // For uploads that may take longer than head_timeout to send: set, the head time counts
  // only from when the peer has taken the whole body (every byte acknowledged), and until
  // then the request ends (an Error of kind Send) as soon as the peer has taken fewer than
  // `bytes` of it in the last `window` (connecting included, so never before `window`). The
  // body time is unchanged.
  struct SendPace {
    uint64_t bytes = 0;
    std::chrono::milliseconds window{30000};
  };
  std::optional<SendPace> min_send_pace;
  // Redirects followed at most; one more is an Error of kind Redirect.
  int max_redirects = 10;
  // The largest response body accepted, in bytes. Required: a request without one is refused
  // with a Builder error.
  std::optional<uint64_t> max_body;
  // Only https, for the first URL and every redirect leg (an Error of kind Insecure).
  bool https_only = false;
  // Extra certificate authority file to trust beside the system's store (tests).
  std::string ca_file;
  // Called for each received body chunk with its length and the announced total length
  // (when the server sent one). Returning false aborts the transfer (body_error is set).
  std::function<bool(uint64_t chunk, std::optional<uint64_t> total)> on_chunk;
  // Where the body goes: unset, into Response::body; set, each chunk is handed to it (after
  // on_chunk) and Response::body stays empty. Returning false aborts the transfer.
  std::function<bool(std::string_view data)> body_sink;
};

struct Response {
  long status = 0;
  std::string url;                                           // the final URL after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
  // Set when the head arrived but the body could not be read completely (time-out, dropped
  // connection, aborted by on_chunk or body_sink); `body` is then empty.
  std::optional<std::string> body_error;
};

struct Error {
  enum class Kind { Builder, Send, Redirect, Insecure, Body };
  Kind kind;
  // "builder error", "error sending request", "error following redirect", "refused an address
  // that is not https" (Insecure) or, for Body, "response body over the limit of N MiB" or
  // "not enough memory for the response body"; followed by " for url (URL)" when the URL was
  // parsed. Never holds a header value.
  std::string message;
  std::string detail;  // the transport's own words, for diagnostics; no header values
};

std::expected<Response, Error> perform(const Request& req);

}  // namespace qm::http
