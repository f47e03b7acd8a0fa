/*
 * Parses JSON text into Json values or straight into caller records, turns values into short
 * descriptions for error messages, and writes Json back out as compact or indented text. A Reader
 * walks one string_view with a byte cursor and keeps only the first failure: its message plus an
 * offset, which error() turns into a line and column. depth_ is counted down on each nested
 * container, so input nested too deeply fails rather than recursing without limit. Typed reads
 * (read_string, read_f64, read_bool, read_record with its FieldFn callback) fill a caller's
 * struct, skip_value passes over members that no field claims, and read_value builds a generic
 * Json. A caller reads one value, then calls finish() to reject trailing text, and asks error()
 * only after a false return.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace qm::json {

namespace {

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at p (0 when it is not one): no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t utf8_seq(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  // cont(k) checks k < left before reading, so a sequence cut off by the end of the buffer gives 0
  // instead of reading past it.
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  // C0 and C1 are left out because any two-byte form starting with them encodes a code point below
  // 0x80, which is overlong.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // After E0, a second byte below A0 would encode a code point below U+0800, which is overlong.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    // After ED, second bytes A0..BF encode U+D800..U+DFFF, the UTF-16 surrogates.
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // After F0, a second byte below 90 is overlong (below U+10000); after F4, one above 8F would
    // encode a code point beyond U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  // This is reached for stray continuation bytes 80..BF, for C0/C1 and for F5..FF.
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  // Reads the bytes as unsigned so the 0x80 tests see values 0..255 rather than negative chars.
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), k = 0;
  while (k < n) {
    // Eight ASCII bytes at a time: the common case in service replies.
    while (k + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + k, 8);
      // The mask is the top bit of each of the eight bytes, so any non-ASCII byte stops the fast
      // path and is handled one byte at a time below. For "abcdefgh\xC3\xA9", the first word
      // passes and k becomes 8; the last two bytes are fewer than eight, and utf8_seq returns 2
      // for C3 A9.
      if (w & 0x8080808080808080ull) break;
      k += 8;
    }
    // The word loop may have consumed the whole input, e.g. an ASCII string whose length is a
    // multiple of eight.
    if (k >= n) break;
    if (p[k] < 0x80) {
      ++k;
      continue;
    }
    std::size_t len = utf8_seq(p + k, n - k);
    if (len == 0) return false;
    k += len;
  }
  return true;
}

namespace {

// Encodes one code point as 1 to 4 bytes. Callers pass at most U+10FFFF and never a lone
// surrogate. Example: U+00E9 → 0xC0|(0xE9>>6) = C3, then 0x80|(0xE9&0x3F) = A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for any byte that is not a hex digit, so callers can report "invalid escape".
int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shortest round-trip digits of a finite, non-zero |d| and the place of the decimal point:
// |d| = 0.DIGITS × 10^point.
void shortest_digits(double d, std::string& digits, int& point) {
  char buf[64];
  // std::to_chars in scientific format with no precision gives the shortest digits that
  // round-trip. The sign is dropped here and written by the callers. Example 1234.5 →
  // "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // std::from_chars does not accept a leading '+', so it is removed before the exponent is parsed.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // In "1.2345e+03" the digits are "12345" and exp is 3, so point = 4: 0.12345 × 10^4. For 0.001
  // ("1e-03"), point = -2: 0.1 × 10^-2.
  point = exp + 1;
}

}  // namespace

std::string Error::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Line numbers start at 1, and column is the count of bytes before offset on its line. For "a\nbc"
// with offset 4, the line is 2 and the column is 2.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  // Offsets past the end, which fail_peek can produce at end of input, are clamped so substr stays
  // in range.
  offset = std::min(offset, text.size());
  std::string_view head = text.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  auto nl = head.rfind('\n');
  std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return {line, column};
}

// ---- reader ---------------------------------------------------------------------------------

int Reader::peek_ws() {
  // Returns the next non-whitespace byte as 0..255 without consuming it, leaving i_ on that byte,
  // or -1 at end of input. Only the four JSON whitespace bytes are skipped.
  const std::size_t n = s_.size();
  while (i_ < n) {
    auto c = static_cast<unsigned char>(s_[i_]);
    if (!is_ws(c)) return c;
    ++i_;
  }
  return -1;
}

// Only the first failure is kept, and later calls just return false. This lets every caller write
// `return fail(...)` while the innermost message wins. The offset is i_ as it stands, usually just
// past the offending byte because callers advance before failing.
bool Reader::fail(std::string msg) {
  if (!failed_) {
    failed_ = true;
    placed_ = true;
    err_at_ = i_;
    msg_ = std::move(msg);
  }
  return false;
}

bool Reader::fail_peek(std::string msg) {
  if (!failed_) {
    failed_ = true;
    placed_ = true;
    err_at_ = std::min(i_ + 1, s_.size());
    msg_ = std::move(msg);
  }
  return false;
}

// Used for rules of a whole record (duplicate or missing field, wrong array length). The offset is
// left open until place_error runs after the closing bracket has been read.
bool Reader::fail_unplaced(std::string msg) {
  if (!failed_) {
    failed_ = true;
    placed_ = false;
    msg_ = std::move(msg);
  }
  return false;
}

// Does nothing if the failure already has a place. Otherwise it fixes the place at the current
// cursor, which is just past the closing bracket when end_map or end_seq consumed it.
void Reader::place_error() {
  if (failed_ && !placed_) {
    placed_ = true;
    err_at_ = i_;
  }
}

Error Reader::error() const {
  // An unplaced failure that place_error never fixed falls back to the current cursor.
  auto [line, column] = position_of(s_, placed_ ? err_at_ : i_);
  return Error{msg_, line, column};
}

// Consumes the rest of a literal after its first letter. On a wrong byte the error lands just
// after it, and input that ends early gives the EOF message, e.g. "tru".
bool Reader::ident(std::string_view rest) {
  for (char c : rest) {
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[i_++] != c) return fail("expected ident");
  }
  return true;
}

// Checks number grammar only, with no conversion. The caller has already peeked a '-' or a digit
// at i_. start includes the sign, and [int_start, int_end) holds the integer digits.
bool Reader::number_text(NumberText& t) {
  const std::size_t n = s_.size();
  t.start = i_;
  t.neg = false;
  if (s_[i_] == '-') {
    t.neg = true;
    ++i_;
  }
  if (i_ >= n) return fail("EOF while parsing a value");
  auto c = static_cast<unsigned char>(s_[i_++]);
  t.int_start = i_ - 1;
  if (c == '0') {
    // A leading zero may not be followed by another digit: "01" fails at the second digit.
    if (i_ < n && is_digit(s_[i_])) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (i_ < n && is_digit(s_[i_])) ++i_;
  } else {
    // Only "-" followed by a non-digit reaches this, e.g. "-a".
    return fail("invalid number");
  }
  t.int_end = i_;
  t.is_float = false;
  if (i_ < n && s_[i_] == '.') {
    ++i_;
    t.is_float = true;
    const std::size_t d0 = i_;
    while (i_ < n && is_digit(s_[i_])) ++i_;
    // A '.' needs at least one digit after it: "1." at end of input gives the EOF message, and
    // "1.x" gives invalid number.
    if (i_ == d0) return fail_peek(i_ < n ? "invalid number" : "EOF while parsing a value");
  }
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    t.is_float = true;
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    // An exponent needs at least one digit after its optional sign: "1e" and "1e+" fail at EOF,
    // and "1ex" fails on the x.
    if (i_ >= n) return fail("EOF while parsing a value");
    if (!is_digit(s_[i_++])) return fail("invalid number");
    while (i_ < n && is_digit(s_[i_])) ++i_;
  }
  return true;
}

// Integers with no fraction or exponent become U64 when non-negative and I64 when negative and in
// range. "-0", floats and integers too wide for 64 bits become the nearest double.
bool Reader::number(Number& num) {
  NumberText t;
  if (!number_text(t)) return false;
  const auto [start, int_start, int_end, neg, is_float] = t;

  if (!is_float) {
    uint64_t v = 0;
    bool overflow = false;
    for (std::size_t k = int_start; k < int_end; ++k) {
      auto digit = static_cast<uint64_t>(s_[k] - '0');
      // Multiplying first could wrap, so the check is v*10+digit ≤ max ⇔ v ≤ (max−digit)/10. With
      // max = 18446744073709551615 and v = 1844674407370955161, digit 5 passes but digit 6
      // overflows, since (max−6)/10 = 1844674407370955160.
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + digit;
    }
    if (!overflow) {
      if (!neg) {
        num.kind = NumKind::U64;
        num.u = v;
        return true;
      }
      if (v == 0) {  // "-0" has no integer form
        num.kind = NumKind::F64;
        num.d = -0.0;
        return true;
      }
      // A negative value may reach 2^63, the magnitude of INT64_MIN, one more than INT64_MAX.
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        num.kind = NumKind::I64;
        // Unsigned negation wraps modulo 2^64, and the conversion to int64_t is modular, so v =
        // 2^63 gives INT64_MIN and v = 5 gives -5.
        num.i = static_cast<int64_t>(0 - v);
        return true;
      }
    }
  }

  // Floating point, or an integer too long for 64 bits: the nearest double.
  num.kind = NumKind::F64;
  const char* first = s_.data() + start;
  const char* last = s_.data() + i_;
  // The range starts at start, so a leading '-' is parsed with the number.
  auto res = std::from_chars(first, last, num.d);
  // On result_out_of_range, from_chars leaves num.d unchanged, so the code works out for itself
  // whether the value is too large or too small.
  if (res.ec == std::errc::result_out_of_range) {
    // Too large, or so small that it rounds to zero: tell them apart by the place of the
    // first non-zero digit plus the exponent.
    long long mag = 0;
    bool nonzero = false;
    std::size_t k = int_start;
    for (; k < int_end; ++k) {
      if (s_[k] != '0') break;
    }
    if (k < int_end) {
      // mag counts the integer digits from the first non-zero one, so "123e5" has a leading digit
      // at 10^2 and mag = 3 before the exponent is added.
      mag = static_cast<long long>(int_end - k);
      nonzero = true;
    } else if (int_end < i_ && s_[int_end] == '.') {
      for (std::size_t f = int_end + 1; f < i_ && is_digit(s_[f]); ++f) {
        if (s_[f] != '0') {
          // With an all-zero integer part, mag is minus the number of zeros after the point before
          // the first non-zero digit: "0.0001" gives mag = -3.
          mag = -static_cast<long long>(f - int_end - 1);
          nonzero = true;
          break;
        }
      }
    }
    // The search starts at int_end and the check stops at i_, so only this number's own exponent
    // is found.
    auto epos = s_.find_first_of("eE", int_end);
    if (epos != std::string_view::npos && epos < i_) {
      std::size_t k2 = epos + 1;
      bool eneg = false;
      if (s_[k2] == '+' || s_[k2] == '-') eneg = s_[k2++] == '-';
      long long ev = 0;
      // The exponent is capped at 10^9 so very long exponents cannot overflow ev; any value that
      // large is far outside double range in either direction.
      for (; k2 < i_; ++k2) ev = std::min(ev * 10 + (s_[k2] - '0'), 1000000000LL);
      mag += eneg ? -ev : ev;
    }
    // "1e400" gives mag = 1 + 400 > 0 and fails. "1e-400" gives 1 − 400 and becomes a zero that
    // keeps the sign of the input.
    if (nonzero && mag > 0) return fail("number out of range");
    num.d = neg ? -0.0 : 0.0;
    return true;
  }
  // Any other conversion failure, or a non-finite result, is reported as out of range.
  if (res.ec != std::errc() || !std::isfinite(num.d)) return fail("number out of range");
  return true;
}

// Both entry points expect i_ just past the opening quote and leave it just past the closing one.
bool Reader::string_skip() { return string_body(nullptr, nullptr); }

bool Reader::read_str(std::string_view& out, std::string& scratch) {
  return string_body(&out, &scratch);
}

// A string's content after its opening quote. Reading (`out` given): without escapes `out`
// points into the input, with escapes to the decoded text in `scratch`. Skipping (`out` null):
// only the grammar is checked and nothing is decoded, so any escape that JSON allows passes,
// lone surrogates included. Either way the bytes must be UTF-8; escapes are ASCII, so checking
// the raw bytes between the quotes is the same rule as checking the decoded text.
bool Reader::string_body(std::string_view* out, std::string* scratch) {
  const std::size_t n = s_.size();
  const char* p = s_.data();
  const std::size_t begin = i_;
  // chunk marks the start of the raw run not yet copied into scratch. Only bytes after the last
  // escape are pending.
  std::size_t chunk = i_;
  bool escaped = false;
  for (;;) {
    while (i_ < n) {
      auto c = static_cast<unsigned char>(p[i_]);
      // Plain bytes, non-ASCII included, are skipped in one scan and checked as UTF-8 only once
      // the closing quote is found.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= n) return fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(p[i_]);
    if (c == '"') {
      std::string_view text(p + begin, i_ - begin);
      if (out && escaped) {
        // With escapes, the last raw run is appended, so the result lives in scratch and stays
        // valid only until scratch is next reused; callers that keep it copy it first.
        scratch->append(p + chunk, i_ - chunk);
        text = *scratch;
      }
      if (out) *out = text;
      ++i_;
      // The closing quote is consumed before the check, so an invalid-UTF-8 error points just
      // after the string.
      if (!valid_utf8(text)) return fail("invalid unicode code point");
      return true;
    }
    if (c < 0x20) {
      // The control byte is consumed first so the error points just after it.
      ++i_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A backslash.
    if (out) {
      // scratch is cleared only on the first escape, so a string without escapes never touches it.
      // The same scratch (key_) can therefore serve keys and values in turn.
      if (!escaped) scratch->clear();
      scratch->append(p + chunk, i_ - chunk);
    }
    escaped = true;
    ++i_;
    if (i_ >= n) return fail("EOF while parsing a string");
    char e = p[i_++];
    char decoded = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        decoded = e;
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        break;
      default:
        return fail("invalid escape");
    }
    if (e != 'u') {
      if (out) scratch->push_back(decoded);
      chunk = i_;
      continue;
    }
    uint32_t u1 = 0;
    if (!hex4(u1)) return false;
    // When skipping, the four hex digits are checked but surrogates are not paired.
    if (!out) {
      chunk = i_;
      continue;
    }
    // A low surrogate (DC00..DFFF) cannot come first.
    if (u1 >= 0xDC00 && u1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (u1 >= 0xD800 && u1 <= 0xDBFF) {
      if (i_ >= n) return fail("EOF while parsing a string");
      if (p[i_] != '\\') {
        // The offending byte is consumed so the error points just after it.
        ++i_;
        return fail("unexpected end of hex escape");
      }
      ++i_;
      if (i_ >= n) return fail("EOF while parsing a string");
      if (p[i_] != 'u') {
        ++i_;
        return fail("unexpected end of hex escape");
      }
      ++i_;
      uint32_t u2 = 0;
      if (!hex4(u2)) return false;
      if (u2 < 0xDC00 || u2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
      // Example: 0x10000 + ((0xD83D−0xD800)<<10) + (0xDE00−0xDC00) = 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      u1 = 0x10000 + ((u1 - 0xD800) << 10) + (u2 - 0xDC00);
    }
    append_utf8(*scratch, u1);
    chunk = i_;
  }
}

bool Reader::hex4(uint32_t& out) {
  // When fewer than four bytes remain, the cursor moves to the end so the EOF error points at the
  // end of input.
  if (i_ + 4 > s_.size()) {
    i_ = s_.size();
    return fail("EOF while parsing a string");
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_val(static_cast<unsigned char>(s_[i_++]));
    // The bad digit has already been consumed, so the error points just after it.
    if (h < 0) return fail("invalid escape");
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}

// Builds "invalid type: <found>, expected <expected>". A scalar is read in full so the message can
// name it and the error lands after it. For "[" and "{" nothing is consumed and the error offset
// is the bracket itself. A malformed scalar reports its own grammar error instead.
bool Reader::invalid_type(std::string_view expected) {
  auto c = static_cast<unsigned char>(s_[i_]);
  std::string found;
  switch (c) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++i_;
      std::string_view v;
      // key_ is the scratch buffer, so an escaped string is decoded there before being described.
      if (!read_str(v, key_)) return false;
      found = describe_string(v);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number num;
        if (!number(num)) return false;
        switch (num.kind) {
          case NumKind::U64:
            found = "integer `" + std::to_string(num.u) + "`";
            break;
          case NumKind::I64:
            found = "integer `" + std::to_string(num.i) + "`";
            break;
          case NumKind::F64:
            found = "floating point `" + describe_float(num.d) + "`";
            break;
        }
        break;
      }
      // A byte that starts no JSON value is reported at that byte.
      return fail_peek("expected value");
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return fail(std::move(msg));
}

bool Reader::read_string(std::string& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return invalid_type("a string");
  ++i_;
  std::string_view v;
  if (!read_str(v, key_)) return false;
  // The view may point into the input or into key_, so the text is copied into out.
  out.assign(v);
  return true;
}

bool Reader::read_optional_string(std::optional<std::string>& out) {
  int c = peek_ws();
  // Only null means absent. Any other input must be a string, so type and EOF errors come from
  // read_string.
  if (c == 'n') {
    ++i_;
    if (!ident("ull")) return false;
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

bool Reader::read_f64(double& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return invalid_type("f64");
  Number num;
  if (!number(num)) return false;
  switch (num.kind) {
    case NumKind::U64:
      // Integers are converted to the nearest double, so 9007199254740993 becomes
      // 9007199254740992.
      out = static_cast<double>(num.u);
      break;
    case NumKind::I64:
      out = static_cast<double>(num.i);
      break;
    case NumKind::F64:
      out = num.d;
      break;
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't') {
    ++i_;
    if (!ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++i_;
    if (!ident("alse")) return false;
    out = false;
    return true;
  }
  return invalid_type("a boolean");
}

bool Reader::colon() {
  int e = peek_ws();
  // The colon is consumed only when present.
  if (e == ':') {
    ++i_;
    return true;
  }
  if (e < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool Reader::end_map() {
  int d = peek_ws();
  // The brace is consumed only when present. When a record rule has already failed, the fail_peek
  // calls below record nothing, since only the first failure is kept.
  if (d == '}') {
    ++i_;
    return true;
  }
  if (d == ',') return fail_peek("trailing comma");
  if (d < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

bool Reader::end_seq() {
  int d = peek_ws();
  if (d == ']') {
    ++i_;
    return true;
  }
  // Reached when an array read as a record has more elements than fields. A comma followed
  // directly by ']' is reported as a trailing comma.
  if (d == ',') {
    ++i_;
    int e = peek_ws();
    return fail_peek(e == ']' ? "trailing comma" : "trailing characters");
  }
  if (d < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// Before the next member of an object (or element of an array): handles the comma and tells
// whether the container ends. `first` is cleared once a member was started.
int Reader::next_in_map(bool& first) {
  // Returns -1 on failure, 0 with '}' still unconsumed, or 1 after consuming the opening quote of
  // the next key. `return fail_peek(...), -1` records the error and yields -1 through the comma
  // operator.
  int d = peek_ws();
  if (d == '}') return 0;
  if (d < 0) return fail_peek("EOF while parsing an object"), -1;
  if (!first) {
    if (d != ',') return fail_peek("expected `,` or `}`"), -1;
    ++i_;
    d = peek_ws();
  }
  first = false;
  if (d == '"') {
    ++i_;
    return 1;
  }
  // A '}' can only be seen here after a comma, as in {"a":1,}. A comma as the first byte, as in
  // {,}, fails as "key must be a string".
  if (d == '}') return fail_peek("trailing comma"), -1;
  if (d < 0) return fail_peek("EOF while parsing a value"), -1;
  return fail_peek("key must be a string"), -1;
}

// Returns 1 with i_ on the first byte of the next element, which is not consumed. A 0 leaves ']'
// in place for the caller to consume.
int Reader::next_in_seq(bool& first) {
  int d = peek_ws();
  if (d == ']') return 0;
  if (d < 0) return fail_peek("EOF while parsing a list"), -1;
  if (!first) {
    if (d != ',') return fail_peek("expected `,` or `]`"), -1;
    ++i_;
    d = peek_ws();
    if (d == ']') return fail_peek("trailing comma"), -1;
    if (d < 0) return fail_peek("EOF while parsing a value"), -1;
  }
  first = false;
  return 1;
}

// Accepts an object matched by key or an array matched by position. field(*this, record, k) reads
// the value of field k into record.
bool Reader::read_record(const RecordShape& shape, void* record, FieldFn field) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '{' && c != '[') return invalid_type(shape.expecting);
  // depth_ counts the nesting still allowed. It is decremented on entry and restored before the
  // closing bracket is read.
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  ++i_;
  bool ok = true;
  const auto& fields = shape.fields;
  if (c == '{') {
    // Bit k of seen is set once field k has been read. It is used to reject repeats and to check
    // required fields.
    uint64_t seen = 0;
    bool first = true;
    for (;;) {
      int step = next_in_map(first);
      if (step < 0) {
        ok = false;
        break;
      }
      if (step == 0) break;
      std::string_view key;
      if (!read_str(key, key_)) {
        ok = false;
        break;
      }
      std::size_t idx = fields.size();
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].key == key) {
          idx = k;
          break;
        }
      }
      // A known key that appears twice is an error, while repeated unknown keys are simply skipped
      // again.
      if (idx < fields.size() && ((seen >> idx) & 1)) {
        ok = fail_unplaced("duplicate field `" + std::string(key) + "`");
        break;
      }
      if (!colon()) {
        ok = false;
        break;
      }
      if (idx == fields.size()) {
        // Members that no field claims are checked for grammar and discarded.
        ok = skip_value();
      } else {
        seen |= uint64_t{1} << idx;
        ok = field(*this, record, idx);
      }
      if (!ok) break;
    }
    if (ok) {
      // Required fields are checked only after every member was read. The first one missing is
      // reported.
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].required && !((seen >> k) & 1)) {
          ok = fail_unplaced("missing field `" + std::string(fields[k].key) + "`");
          break;
        }
      }
    }
    ++depth_;
    // The closing brace is taken even after a record rule failed: that failure is placed
    // just after it.
    bool end_ok = end_map();
    if (!ok) {
      place_error();
      return false;
    }
    return end_ok;
  }

  // The array form needs exactly fields.size() elements, in field order.
  bool first = true;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    int step = next_in_seq(first);
    if (step < 0) {
      ok = false;
      break;
    }
    if (step == 0) {
      // k counts the elements read so far: [1] for a two-field record gives "invalid length 1,
      // expected …". The error is placed after the ']' below.
      ok = fail_unplaced("invalid length " + std::to_string(k) + ", expected " +
                         std::string(shape.expecting_array));
      break;
    }
    if (!field(*this, record, k)) {
      ok = false;
      break;
    }
  }
  ++depth_;
  bool end_ok = end_seq();
  if (!ok) {
    place_error();
    return false;
  }
  return end_ok;
}

bool Reader::skip_value() {
  // No recursion: the open containers are a stack of bytes, so any depth is skipped.
  std::string open;
  // Each pass handles one value, then closes every container that ends after it, until the stack
  // is empty.
  for (;;) {
    int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    bool first = true;
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        break;
      case '"':
        ++i_;
        if (!string_skip()) return false;
        break;
      case '[':
      case '{':
        open.push_back(static_cast<char>(c));
        ++i_;
        break;
      default: {
        if (c != '-' && !is_digit(static_cast<unsigned char>(c)))
          return fail_peek("expected value");
        // Only the grammar is checked, so numbers outside double range still pass.
        NumberText num;  // any number text, not converted: 1e400 is well-formed JSON
        if (!number_text(num)) return false;
      }
    }
    if (c == '[' || c == '{') {
      // After an opening bracket, the next member is the container's first, which needs no comma.
      // After a scalar, a comma or closing bracket must follow.
      first = true;
    } else {
      first = false;
    }
    // Close what ends here, then position on the next value to skip.
    for (;;) {
      if (open.empty()) return true;
      int step = open.back() == '[' ? next_in_seq(first) : next_in_map(first);
      if (step < 0) return false;
      if (step == 0) {
        // next_in_* leaves the closing bracket unconsumed. Once consumed, the finished container
        // counts as a value in its parent, so the parent next expects a comma.
        ++i_;
        open.pop_back();
        first = false;
        continue;
      }
      if (open.back() == '{') {
        // next_in_map has consumed the key's opening quote, so the key and colon are skipped here.
        // The outer loop then skips the member's value.
        if (!string_skip() || !colon()) return false;
      }
      break;
    }
  }
}

bool Reader::value(Json& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      ++i_;
      std::string_view v;
      if (!read_str(v, key_)) return false;
      out = std::string(v);
      return true;
    }
    case '[': {
      if (--depth_ == 0) return fail_peek("recursion limit exceeded");
      ++i_;
      // Elements are appended in input order.
      out = Json::array();
      bool first = true;
      for (;;) {
        int step = next_in_seq(first);
        if (step < 0) return false;
        if (step == 0) break;
        Json elem;
        if (!value(elem)) return false;
        out.push_back(std::move(elem));
      }
      // Consumes the ']' that next_in_seq left unconsumed.
      ++i_;
      ++depth_;
      return true;
    }
    case '{': {
      if (--depth_ == 0) return fail_peek("recursion limit exceeded");
      ++i_;
      out = Json::object();
      // The object storage is reached as its vector of key/value pairs, so members keep input
      // order and can be replaced in place.
      auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
          out.get_ref<Json::object_t&>());
      // Large objects find repeated keys through an index rather than a linear search.
      std::unordered_map<std::string, std::size_t> index;
      bool first = true;
      for (;;) {
        int step = next_in_map(first);
        if (step < 0) return false;
        if (step == 0) break;
        std::string_view kv;
        if (!read_str(kv, key_)) return false;
        // The key is copied before value() runs, because kv may point into key_, which nested
        // string reads overwrite.
        std::string key(kv);
        if (!colon()) return false;
        Json v;
        if (!value(v)) return false;
        std::size_t at = members.size();
        // A repeated key keeps its first position but takes the last value: {"a":1,"a":2} becomes
        // {"a":2}. Below 32 members the search is linear; from 32 on, an index of all members is
        // built once and kept up to date.
        if (members.size() < 32) {
          for (std::size_t k = 0; k < members.size(); ++k) {
            if (members[k].first == key) {
              at = k;
              break;
            }
          }
        } else {
          if (index.empty()) {
            for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
          }
          auto it = index.find(key);
          if (it != index.end()) at = it->second;
        }
        if (at < members.size()) {
          members[at].second = std::move(v);
        } else {
          if (!index.empty()) index.emplace(key, members.size());
          members.emplace_back(std::move(key), std::move(v));
        }
      }
      ++i_;
      ++depth_;
      return true;
    }
    default:
      break;
  }
  // Only numbers remain; any other byte fails at that byte.
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail_peek("expected value");
  Number num;
  if (!number(num)) return false;
  switch (num.kind) {
    case NumKind::U64:
      out = num.u;
      break;
    case NumKind::I64:
      out = num.i;
      break;
    case NumKind::F64:
      out = num.d;
      break;
  }
  return true;
}

bool Reader::read_value(Json& out) { return value(out); }

bool Reader::finish() {
  // After a failed read nothing new is recorded, and the first error stays.
  if (failed_) return false;
  // Only whitespace may follow the value.
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

std::expected<Json, Error> parse_value(std::string_view text) {
  Reader r(text);
  Json v;
  // error() is read only after a failure, so it always carries that failure's message and place.
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

std::expected<Json, std::string> parse(std::string_view text) {
  auto v = parse_value(text);
  if (!v) return std::unexpected(v.error().text());
  return std::move(*v);
}

// ---- descriptions ---------------------------------------------------------------------------

std::string describe_float(double d) {
  // Non-finite values, which JSON cannot hold, are given names.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  // signbit keeps the sign of -0.0, so it is described as "-0.0".
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  std::string digits;
  int point = 0;
  shortest_digits(d, digits, point);
  const int len = static_cast<int>(digits.size());
  // Whole numbers are written out with ".0": 1e21 (digits "1", point 22) becomes "1" plus 21
  // zeros, then ".0". The output never uses an exponent.
  if (point >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else if (point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    // Values below 1 get leading zeros: 0.00012 (digits "12", point -3) becomes "0.00012".
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  static const char* hex = "0123456789abcdef";
  auto escape = [&](unsigned cp) {
    out += "\\u{";
    if (cp >= 0x10) out += hex[cp >> 4];
    out += hex[cp & 0xF];
    out += '}';
  };
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escape(c);
        } else if (c == 0xC2 && k + 1 < s.size() &&
                   (static_cast<unsigned char>(s[k + 1]) & 0xE0) == 0x80) {
          // C2 80..C2 9F: the C1 controls U+0080..U+009F, whose value is the second byte.
          escape(static_cast<unsigned char>(s[++k]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + describe_float(v.get<double>()) + "`";
    case Json::value_t::string:
      return describe_string(v.get_ref<const std::string&>());
    case Json::value_t::array:
    // Binary is described as "sequence" because the writer emits it as an array of byte values.
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::discarded:
      break;
  }
  // The discarded state is described as null.
  return "null";
}

// ---- writer ---------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  // Safe-to-copy bytes are collected as a run from run to k and appended in one go by flush before
  // each escape. Valid UTF-8 is copied unescaped, and only '"', '\\' and bytes below 0x20 are
  // escaped.
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t k = 0, run = 0;
  auto flush = [&] { out.append(s.data() + run, k - run); };
  while (k < n) {
    unsigned char c = p[k];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++k;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8_seq(p + k, n - k);
      if (len > 0) {
        k += len;
        continue;
      }
      // Not UTF-8: the replacement character keeps the output valid JSON.
      flush();
      out += "\xEF\xBF\xBD";
      // Each invalid byte becomes one U+FFFD, so "\xFF\xFE" is written as two replacement
      // characters.
      run = ++k;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    run = ++k;
  }
  flush();
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no literal for NaN or infinity, so they are written as null.
    out += "null";
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int point = 0;
  shortest_digits(d, digits, point);
  const int len = static_cast<int>(digits.size());
  const int k = point - len;  // exponent of the last digit
  // Whole values with at most 16 integer digits are written fixed with ".0": 1e15 →
  // "1000000000000000.0", while 1e16 (point 17) falls through to "1e16".
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // Scientific form is one digit, an optional fraction, then 'e' and the exponent with no '+' or
    // padding: 1.5e300 → "1.5e300", 1e-6 → "1e-6".
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

namespace {

// indent 0 writes compact text. Otherwise each element or member starts a new line indented by
// indent × its depth, and the closing bracket returns to the parent's depth. Empty containers stay
// "[]" and "{}" in both modes.
void write_value(std::string& out, const Json& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      write_double(out, v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      out.push_back('[');
      bool first = true;
      // Binary data is written as an array of byte values, e.g. [1,255].
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        write_value(out, e, indent, level + 1);
      }
      if (indent) newline(level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Members are written in the object's iteration order. Keys go through the same escaping as
      // string values.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        write_string(out, it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, level + 1);
      }
      if (indent) newline(level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string dump(const Json& v) {
  std::string out;
  // Compact: no spaces or newlines, and ":" between key and value.
  write_value(out, v, 0, 0);
  return out;
}

std::string dump_pretty(const Json& v) {
  std::string out;
  // Two spaces per level, with ": " between key and value.
  write_value(out, v, 2, 0);
  return out;
}

}  // namespace qm::json
