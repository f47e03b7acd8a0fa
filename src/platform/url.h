#pragma once
// URLs as the WHATWG URL Standard defines them: the basic URL parser (special and
// non-special schemes, opaque paths, IPv4, IPv6, domain and opaque hosts, domain to ASCII
// with UTS #46 processing) and the URL serializer. The getters follow the standard's URL
// record; the ones named after the URL class of browsers (protocol, search, hash, ...)
// return exactly what those attributes return.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

class Url {
 public:
  Url() = default;

  // The serialization of the whole URL ("href").
  std::string href() const;
  // The serialization without the fragment.
  std::string href_without_fragment() const;

  // URL record fields.
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // The serialized host: a domain, dotted IPv4, "[...]" IPv6, an opaque host or empty.
  // Empty also when the URL has no host at all; has_host() tells the two apart.
  const std::string& host() const { return host_; }
  bool has_host() const { return has_host_; }
  // Explicit port; absent when none was given or it equals the scheme's default port.
  std::optional<uint16_t> port() const { return port_; }
  // The port, or the default port of a special scheme ("http" 80, "https" 443, ...).
  std::optional<uint16_t> port_or_default() const;
  // The serialized path: the opaque path as is, otherwise "/" + segments joined by "/".
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // The path's segments (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return segments_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

  // The URL class's attributes.
  std::string protocol() const { return scheme_ + ":"; }
  std::string hostname() const { return host_; }
  std::string host_with_port() const;  // the attribute "host": hostname plus ":port"
  std::string port_text() const;       // the attribute "port": "" or the decimal port
  std::string pathname() const { return path(); }
  std::string search() const;  // "" or "?" + query (also "" for an empty query)
  std::string hash() const;    // "" or "#" + fragment (also "" for an empty fragment)
  std::string origin() const;  // ASCII serialization of the origin, "null" when opaque

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  bool has_host_ = false;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` against `base` (may be null). A failure of the standard's parser gives an
// error text that names the kind of failure; the input itself is never echoed, since URLs
// may carry tokens.
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// The application/x-www-form-urlencoded parser: a query (without the "?") into its name and
// value pairs, in order, with '+' as space and percent-escapes decoded (invalid UTF-8 becomes
// U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Replaces every ill-formed UTF-8 sequence (overlong forms, surrogates, truncated or stray
// bytes) by U+FFFD as the Encoding Standard's decoder does; valid text comes back unchanged.
std::string utf8_replace_invalid(std::string_view text);

// True when the basic URL parser reads `input`'s scheme as `scheme` (lower case), whether or
// not the rest of `input` parses.
bool reads_as_scheme(std::string_view input, std::string_view scheme);

// Percent-decodes bytes ("%41" -> "A"; a '%' not followed by two hex digits stays as is).
std::string percent_decode(std::string_view text);

// True when the URL's host is this machine by its address or name: "localhost", 127.0.0.0/8
// or [::1].
bool is_loopback_host(const Url& url);

}  // namespace qm
