/*
 * Parses URL strings into Url values and turns them back into text, with special schemes, hosts,
 * paths, queries and fragments. Raw input is trimmed, made into well-formed UTF-8 and stripped of
 * tabs and newlines. UrlParser::parse then walks it byte by byte through a state machine that
 * fills the Url's fields directly, calling parse_host for the authority and the percent-encode
 * sets for each component. parse_host picks IPv6, opaque, IPv4 or domain handling, and
 * domain_to_ascii either lowercases or calls the IDNA helper. The Url accessors rebuild text from
 * those fields, and free helpers decode escapes, split form-encoded queries and test schemes and
 * loopback hosts.
 */
#include "platform/url.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/idna.h"

namespace qm {
namespace {

using Fail = std::unexpected<std::string>;

// Sentinel for reading past the end. It is negative, so no byte can equal it once bytes are cast
// through unsigned char to 0..255.
constexpr int kEof = -1;

// These classifiers take int so that kEof can be passed to them and is simply reported as false;
// only ASCII ranges count.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only ASCII letters change; bytes >= 0x80 pass through unchanged.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Assumes c has already passed is_hex; for any other byte the final line returns a meaningless
// value.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-encode sets as 256-entry tables over bytes. Every byte >= 0x80 is in every set, so
// encoding byte-wise equals UTF-8 percent-encoding code points.
struct EncodeSet {
  // in[b] true means byte b is written as %XX instead of itself.
  std::array<bool, 256> in{};
};

// With a null base, the set starts as every byte below 0x20 or above 0x7E, which includes DEL and
// every non-ASCII byte. With a base, it starts as a copy of that set. Each byte of extra is then
// added.
constexpr EncodeSet make_set(const char* extra, const EncodeSet* base) {
  EncodeSet s{};
  if (base) {
    s = *base;
  } else {
    for (int c = 0; c < 256; ++c) s.in[c] = c < 0x20 || c > 0x7E;
  }
  for (const char* p = extra; *p; ++p) s.in[static_cast<unsigned char>(*p)] = true;
  return s;
}

// The sets nest: query contains C0, path contains query, and userinfo contains path. Fragment
// extends C0 and special-query extends query. '%' is in none of them, so existing escapes pass
// through unchanged.
constexpr EncodeSet kC0Control = make_set("", nullptr);
constexpr EncodeSet kFragment = make_set(" \"<>`", &kC0Control);
constexpr EncodeSet kQuery = make_set(" \"#<>", &kC0Control);
constexpr EncodeSet kSpecialQuery = make_set("'", &kQuery);
constexpr EncodeSet kPath = make_set("?^`{}", &kQuery);
constexpr EncodeSet kUserinfo = make_set("/:;=@[\\]|", &kPath);

// Uses uppercase hex. For example, a space (0x20) in the query set becomes "%20", while 'a' is
// copied as it is.
void percent_encode_byte(std::string& out, unsigned char c, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set.in[c]) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

// Appends to out without clearing it, so callers can build a component piece by piece.
void percent_encode(std::string& out, std::string_view s, const EncodeSet& set) {
  for (char c : s) percent_encode_byte(out, static_cast<unsigned char>(c), set);
}

// A strict check that rejects stray continuation bytes, lead bytes of F8 and above, truncated
// sequences, overlong forms (through kMin per length), surrogates and values above 0x10FFFF. The
// mask 0x7F >> n keeps 5, 4 or 3 payload bits for n = 2, 3 or 4. For example, C0 80 decodes to 0,
// which is below 0x80, so it is rejected as overlong.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

// The Encoding Standard's UTF-8 decoder (replacement mode), re-encoded: every maximal
// ill-formed subpart becomes one U+FFFD.
std::string utf8_replace_invalid(std::string_view s) {
  // Well-formed input is returned as a plain copy, without the byte-by-byte pass.
  if (is_valid_utf8(s)) return std::string(s);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t need = 0;
    // lo and hi bound only the second byte. After E0 it must be A0..BF (no overlongs), after ED at
    // most 9F (no surrogates), after F0 at least 90, and after F4 at most 8F (stays below
    // 0x110000). Lead bytes C0, C1, F5..FF and lone continuation bytes fall to the final else
    // branch.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    // Stops at the end of input or at the first out-of-range byte, so k counts the lead byte plus
    // the continuation bytes accepted.
    for (; k <= need && i + k < s.size(); ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if (d < lo || d > hi) break;
      lo = 0x80, hi = 0xBF;  // only the second byte has a narrower range
    }
    // Example: E2 82 41 gives need 2. 0x82 is accepted, then 'A' breaks the loop with k = 2, so
    // one U+FFFD is written and 'A' is read again on the next pass.
    if (k == need + 1) {
      out.append(s.substr(i, k));
    } else {
      out += kReplacement;  // the bytes that broke the sequence are looked at again
    }
    i += k;
  }
  return out;
}

namespace {

// Compared exactly, so this relies on the parser having lowercased the scheme.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// file is special but has no default port, so it gets nullopt here like non-special schemes.
std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// '|' is accepted as well as ':'. Only the ':' form counts as normalized, and Path rewrites '|' to
// ':' for the first file segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter must be followed by the end of input or a separator. For example, "c:/x" and "c|"
// are true, but "c:x" is false.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// An ASCII-only, case-insensitive compare, used for "%2e" and "xn--".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
// Dot segments also match percent-encoded dots in any case. For example, ".%2E" counts as a double
// dot.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Bytes rejected in every non-bracketed host. '%' is absent, so opaque hosts may keep escapes.
bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
// Domains additionally reject all C0 controls, DEL and '%'. The '%' check applies after
// percent-decoding and IDNA, so an escape that survives those steps fails here.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- hosts ----------------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  // address holds eight 16-bit pieces, piece is the next index to fill, and compress is the index
  // where "::" stood. at() returns kEof past the end, so lookahead never goes out of bounds.
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  const std::string bad = "invalid IPv6 address";
  // Leading "::": a single leading colon fails. The first piece is left as zero, and compress
  // marks index 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return Fail(bad);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return Fail(bad);
    if (at(p) == ':') {
      if (compress) return Fail(bad);
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    // Reads at most four hex digits. A fifth digit falls through to the final else-if and fails.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return Fail(bad);
      p -= length;
      if (piece > 6) return Fail(bad);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return Fail(bad);
        }
        if (!is_digit(at(p))) return Fail(bad);
        while (is_digit(at(p))) {
          uint32_t number = static_cast<uint32_t>(at(p) - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return Fail(bad);
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return Fail(bad);
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return Fail(bad);
      break;
    } else if (at(p) == ':') {
      // A colon after a piece must be followed by more input, so "1:" fails.
      ++p;
      if (at(p) == kEof) return Fail(bad);
    } else if (at(p) != kEof) {
      return Fail(bad);
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end, swapping from the back. For "1::2", pieces are
  // [1,0,2,0,0,0,0,0] with compress 2 and piece 3, so one swap moves 2 into index 7.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return Fail(bad);
  }

  // Serialize, compressing the first longest run of two or more zero pieces.
  size_t best_start = 8, best_len = 1;
  // Finds the first longest zero run. best_len starts at 1, so a single zero piece is never
  // compressed, and the strict > keeps the first of equal runs.
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // ignore0 skips the rest of the compressed run. Index 0 writes "::"; elsewhere only ":" is
  // written, because the previous piece already added its trailing colon. For example, "1::2"
  // serializes as "[1::2]".
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[5];
    int n = 0;
    bool started = false;
    // Drops leading zero digits. The shift == 0 case ensures a zero piece still prints as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (address[i] >> shift) & 15;
      if (d || started || shift == 0) buf[n++] = kHex[d], started = true;
    }
    out.append(buf, static_cast<size_t>(n));
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// An IPv4 number: decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values are
// capped just above 2^32, which is enough to tell every valid address from an invalid one.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is invalid. "0x" with nothing after it yields 0, while a lone "0" reads as
  // decimal because the octal prefix needs a second character.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  uint64_t value = 0;
  for (char ch : in) {
    int c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Capping at 2^33 keeps value * 16 from overflowing uint64_t. The capped value is still above
    // every accepted limit (at most 2^32 - 1), so an oversized number is still rejected.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Always returns at least one part: "a." gives ["a", ""], and "" gives [""].
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a domain goes on to IPv4 parsing. One trailing empty label is ignored, then the
// result is true if the last label is all digits or reads as an IPv4 number such as "0x1f". For
// example, "example.com" is false, while "foo.1" is true and then fails in parse_ipv4.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  // Permits exactly one trailing dot, as in "1.2.3.4.".
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const std::string bad = "invalid IPv4 address";
  if (parts.size() > 4) return Fail(bad);
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Fail(bad);
    numbers.push_back(*n);
  }
  // Every number but the last must fit in a byte. The last fills the remaining bytes, so its limit
  // is 256^(5 - count). For example, with two numbers the last must be below 2^24, so "0x7f.1"
  // becomes 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Fail(bad);
  uint64_t last = numbers.back();
  if (last >= (uint64_t{1} << (8 * (5 - numbers.size())))) return Fail(bad);
  uint64_t ipv4 = last;
  // Shifts each leading number into its byte position, counting down from the top byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 255);
    if (shift) out += '.';
  }
  return out;
}

// Hosts of non-special schemes are neither decoded nor passed through IDNA. Forbidden bytes fail,
// and control and non-ASCII bytes are percent-encoded.
std::expected<std::string, std::string> parse_opaque_host(std::string_view in) {
  for (char c : in)
    if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
      return Fail("invalid character in host");
  std::string out;
  percent_encode(out, in, kC0Control);
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Whether domain to ASCII may be skipped: an ASCII domain of which no label claims to be
// Punycode only needs lowercasing, since UTS #46 then changes nothing else.
bool is_plain_ascii_domain(std::string_view domain) {
  if (!is_ascii(domain)) return false;
  // Tests the start of every label for "xn--" in any case. The loop bound includes size(), so an
  // empty final label is visited without harm.
  for (size_t start = 0; start <= domain.size();) {
    if (domain.size() - start >= 4 && iequals(domain.substr(start, 4), "xn--")) return false;
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Both paths must produce a non-empty result free of forbidden domain bytes. Errors from the IDNA
// helper are passed on unchanged.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_plain_ascii_domain(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result += to_lower(c);
  } else {
    auto ascii = detail::idna_domain_to_ascii(domain);
    if (!ascii) return Fail(ascii.error());
    result = std::move(*ascii);
  }
  if (result.empty()) return Fail("empty host");
  for (char c : result)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
      return Fail("invalid character in host");
  return result;
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool not_special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return Fail("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (not_special) return parse_opaque_host(in);
  std::string domain = utf8_replace_invalid(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// ---- parser -----------------------------------------------------------------------------

class UrlParser {
 public:
  // Parses raw, resolving it against base when one is given, and returns either a filled Url or an
  // error message.
  static std::expected<Url, std::string> parse(std::string_view raw, const Url* base);

 private:
  // Drops the last path segment, except the lone drive-letter segment of a file URL. An empty path
  // is left as it is.
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.segments_.size() == 1 &&
        is_normalized_windows_drive_letter(url.segments_[0]))
      return;
    if (!url.segments_.empty()) url.segments_.pop_back();
  }
  // Copies userinfo, host and port but not the scheme, which callers set separately.
  static void copy_authority(Url& url, const Url& base) {
    url.username_ = base.username_;
    url.password_ = base.password_;
    url.host_ = base.host_;
    url.has_host_ = base.has_host_;
    url.port_ = base.port_;
  }
  // Copies both path forms, so an opaque base path stays opaque.
  static void copy_path(Url& url, const Url& base) {
    url.opaque_path_ = base.opaque_path_;
    url.opaque_path_text_ = base.opaque_path_text_;
    url.segments_ = base.segments_;
  }
};

std::expected<Url, std::string> UrlParser::parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  // in is a view. owned holds its storage only after trimming has been followed by a change.
  std::string_view in = raw.substr(b, e - b);
  std::string owned;  // only when the input needs changing
  // The input is a string of code points: ill-formed UTF-8 is replaced first, so a tab or
  // newline inside a broken sequence ends it ("\xC3\t\xA9" is two U+FFFD, not "é").
  if (!is_valid_utf8(in)) {
    owned = utf8_replace_invalid(in);
    in = owned;
  }
  // Runs after the UTF-8 repair, so the removal sees the repaired bytes.
  bool has_tab_or_newline = false;
  for (char ch : in) has_tab_or_newline |= ch == '\t' || ch == '\n' || ch == '\r';
  if (has_tab_or_newline) {
    std::string removed;
    removed.reserve(in.size());
    for (char ch : in)
      if (ch != '\t' && ch != '\n' && ch != '\r') removed += ch;
    owned = std::move(removed);
    in = owned;
  }
  // n is signed because states step p back to -1 or below its current value.
  const ptrdiff_t n = static_cast<ptrdiff_t>(in.size());

  // p is the index being read. A state that does --p hands the same byte to its successor, and a
  // state that does ++p skips one extra byte.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // buffer collects the text of the component being read (scheme, authority, host, port, path
  // segment or query). The three flags track progress through the authority.
  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Whether the scheme is special, kept up to date with every change of the scheme.
  bool is_special_url = false;
  auto special = [&] { return is_special_url; };
  auto set_scheme = [&](std::string scheme) {
    url.scheme_ = std::move(scheme);
    is_special_url = is_special_scheme(url.scheme_);
  };
  // Sets an engaged but empty optional, so a bare "?" yields an empty query that href keeps,
  // unlike no query at all; begin_fragment does the same for fragments.
  auto begin_query = [&] {
    url.query_ = "";
    state = State::Query;
  };
  auto begin_fragment = [&] {
    url.fragment_ = "";
    state = State::Fragment;
  };
  // Returns the text after position p, or an empty view at or past the end.
  auto remaining = [&](ptrdiff_t p) {
    return p + 1 <= n ? in.substr(static_cast<size_t>(p + 1)) : std::string_view{};
  };

  for (ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[static_cast<size_t>(p)]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      // On any other byte the scheme guess is abandoned, and p = -1 restarts the whole input in
      // NoScheme.
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Non-special scheme with no slash, for example "mailto:x": the rest becomes an opaque
            // path.
            url.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      // Scheme-less input fails without a base. Against an opaque-path base, only "#..." succeeds;
      // it copies the base's path and query.
      case State::NoScheme:
        if (!base || (base->opaque_path_ && c != '#'))
          return Fail(base ? "relative URL against a base with an opaque path"
                           : "relative URL without a base");
        if (base->opaque_path_ && c == '#') {
          set_scheme(base->scheme_);
          copy_path(url, *base);
          url.query_ = base->query_;
          begin_fragment();
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // Reached only when the special scheme equals the base's. "//" starts a new authority;
        // anything else resolves relative to the base.
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        set_scheme(base->scheme_);
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          copy_path(url, *base);
          url.query_ = base->query_;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      // For special schemes, any second slash means an authority. Otherwise the input is an
      // absolute path under the base's authority.
      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // Consumes "//" when both slashes are present. Otherwise c is handed to the next state,
        // which skips any run of '/' and '\'.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining(p).starts_with('/'))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      // Buffers characters until an '@'. Each later '@' is kept in the userinfo as "%40". The
      // first ':' overall splits username from password, and later colons are encoded into the
      // password. For example, "a:b@c@d" gives username "a", password "b%40c" and host "d".
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url.password_ : url.username_,
                                static_cast<unsigned char>(ch), kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Fail("missing host");
          // Rewinds to the last '@', or to just before the authority when there was none, so that
          // Host rereads the buffered text. For "user@host/", p goes from '/' back to '@', and the
          // loop's ++p lands on 'h'.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // A colon outside brackets starts the port, so IPv6 colons are not mistaken for it. An
        // empty host before the colon fails for every scheme.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Fail("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return Fail(host.error());
          url.host_ = std::move(*host);
          url.has_host_ = true;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return Fail("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return Fail(host.error());
          url.host_ = std::move(*host);
          url.has_host_ = true;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return Fail("invalid port number");
            }
            if (default_port(url.scheme_) == port)
              url.port_.reset();
            else
              url.port_ = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return Fail("invalid port number");
        }
        break;

      // File URLs always get a host, empty by default, so they serialize with "//". With a file
      // base, the host, path and query are inherited. Relative text drops the query and either
      // shortens the path or, when it starts with a drive letter, clears it.
      case State::File:
        set_scheme("file");
        url.host_.clear();
        url.has_host_ = true;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.has_host_ = base->has_host_;
          copy_path(url, *base);
          url.query_ = base->query_;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(in.substr(static_cast<size_t>(p))))
              shorten_path(url);
            else
              url.segments_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      // A single slash, as in "file:/x", inherits the base's host. It also inherits the base's
      // drive letter, unless the input brings its own.
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.has_host_ = base->has_host_;
            if (!starts_with_windows_drive_letter(in.substr(static_cast<size_t>(p))) &&
                !base->segments_.empty() && is_normalized_windows_drive_letter(base->segments_[0]))
              url.segments_.push_back(base->segments_[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is not reset: it becomes the path's first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_.clear();
            url.has_host_ = true;
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return Fail(host.error());
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            url.has_host_ = true;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      // Special schemes swallow one slash or backslash. Non-special ones swallow a '/' and reread
      // anything else, and at end of input the path stays empty.
      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      // A segment ends at a separator or terminator. ".." pops a segment and, when last, leaves an
      // empty one, so "/a/b/.." gives "/a/". A final "." adds an empty segment, and "." before a
      // slash adds nothing. A first file segment such as "c|" becomes "c:". Since '%' is never
      // encoded, "%2e" reaches the dot checks as typed.
      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.segments_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.segments_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.segments_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.segments_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          }
        } else {
          percent_encode_byte(buffer, static_cast<unsigned char>(c), kPath);
        }
        break;

      // Opaque path bytes are encoded only with the C0 set, so characters like '<' stay as typed.
      case State::OpaquePath:
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c == ' ') {
          // A space right before the query or fragment is escaped so that it survives
          // serializing and parsing again.
          std::string_view rest = remaining(p);
          url.opaque_path_text_ += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode_byte(url.opaque_path_text_, static_cast<unsigned char>(c), kC0Control);
        }
        break;

      // Query bytes are buffered until '#' or the end, then encoded. Special schemes also escape
      // "'".
      case State::Query:
        if (c == '#' || c == kEof) {
          percent_encode(*url.query_, buffer, special() ? kSpecialQuery : kQuery);
          buffer.clear();
          if (c == '#') {
            begin_fragment();
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      // Fragment bytes are encoded as they arrive, since nothing can end the fragment except the
      // end of input.
      case State::Fragment:
        if (c != kEof)
          percent_encode_byte(*url.fragment_, static_cast<unsigned char>(c), kFragment);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

// Public entry point that forwards to the parser class.
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
  return UrlParser::parse(input, base);
}

// ---- serialization and attributes ---------------------------------------------------------

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Returns the stored port or else the scheme's default, which is nullopt for file and for
// non-special schemes.
std::optional<uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

// A hierarchical path is each segment prefixed with '/', so no segments gives an empty string and
// one empty segment gives "/".
std::string Url::path() const {
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  for (const auto& s : segments_) {
    out += '/';
    out += s;
  }
  return out;
}

// Userinfo is written only if a username or password is set, and ':' only with a password. The
// port appears only when stored, and defaults never are.
std::string Url::href_without_fragment() const {
  std::string out = scheme_ + ":";
  if (has_host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  out += path();
  if (query_) out += "?" + *query_;
  return out;
}

// The fragment is appended even when empty, so "x#" round-trips with its '#'.
std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// Returns an empty string when there is no host. Otherwise the port is added only when stored.
std::string Url::host_with_port() const {
  if (!has_host_) return "";
  return port_ ? host_ + ":" + std::to_string(*port_) : host_;
}

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : ""; }

// An empty query reads as "" just like a missing one, though href still writes the '?'; hash
// treats fragments the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse_url(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp")
    return scheme_ + "://" + host_with_port();
  return "null";
}

// ---- helpers ----------------------------------------------------------------------------

std::string percent_decode(std::string_view text) {
  // Malformed escapes are kept as typed: "%zz" and a trailing "%4" stay unchanged, while "%41"
  // becomes "A". The result may be invalid UTF-8, which callers repair.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on '&' and skips empty pieces. The name is the text before the first '=', and a piece
// without '=' gets an empty value. '+' becomes a space before decoding, so "%2B" still yields '+'.
// For example, "a=1+2&&b" gives ("a","1 2") and ("b","").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view seq =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!seq.empty()) {
      size_t eq = seq.find('=');
      std::string name(seq.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1));
      for (char& ch : name)
        if (ch == '+') ch = ' ';
      for (char& ch : value)
        if (ch == '+') ch = ' ';
      out.emplace_back(utf8_replace_invalid(percent_decode(name)),
                       utf8_replace_invalid(percent_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// Tests, without a full parse, whether input begins with scheme and ':'. scheme must be lowercase,
// since it is compared with lowered characters. For example, "  HT\ntp:x" reads as "http".
bool reads_as_scheme(std::string_view input, std::string_view scheme) {
  // As the parser reads it: without leading C0 controls and spaces, and without tabs and line
  // breaks anywhere; the scheme in lower case.
  size_t i = 0;
  while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
  size_t matched = 0;
  for (; i < input.size(); ++i) {
    char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Once the whole scheme has matched, the next kept character must be ':'. Running out of input
    // first returns false.
    if (matched == scheme.size()) return c == ':';
    if (c != scheme[matched]) return false;
    ++matched;
  }
  return false;
}

// Looks only at the host string and accepts "localhost", "[::1]" or a dotted 127.x.x.x address
// made of digits and exactly three dots.
bool is_loopback_host(const Url& url) {
  const std::string& host = url.host();
  // The parser gives IPv4 hosts in dotted form, whatever form the text used.
  return host == "localhost" || host == "[::1]" ||
         (host.starts_with("127.") && std::count(host.begin(), host.end(), '.') == 3 &&
          host.find_first_not_of("0123456789.") == std::string::npos);
}

}  // namespace qm
