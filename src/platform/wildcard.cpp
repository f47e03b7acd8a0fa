#include "platform/wildcard.h"

namespace qm {
namespace {

// Length of the UTF-8 sequence starting at s[i] (1 for a stray byte, so matching never
// stalls on malformed text).
size_t code_point_length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

std::expected<WildcardPattern, std::string> WildcardPattern::compile(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return std::unexpected("invalid pattern: dangling escape");
      ++i;
    }
  }
  return WildcardPattern(std::string(pattern));
}

bool WildcardPattern::matches(std::string_view text) const {
  // Iterative glob matching with one backtrack point for the last '*': linear in practice,
  // and never recursive, so hostile patterns cannot exhaust the stack.
  std::string_view p = pattern_;
  size_t pi = 0, ti = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < text.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size() && p[pi] == '?') {
      ++pi;
      ti += code_point_length(text, ti);
      continue;
    }
    if (pi < p.size()) {
      size_t lit = pi;
      if (p[lit] == '\\') ++lit;
      if (p[lit] == text[ti]) {
        pi = lit + 1;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    star_t += code_point_length(text, star_t);
    ti = star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace qm
