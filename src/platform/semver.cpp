/*
 * Parses SemVer 2.0.0 strings, rebuilds their text and orders them by precedence. parse_semver
 * cuts off build metadata at the first '+', then a pre-release at the first '-' of what remains.
 * It checks that exactly two dots split the core and passes the parts to parse_number and
 * parse_identifiers, returning the first error they give. compare_precedence uses compare_numeric
 * for identifiers made only of digits.
 */
#include "platform/semver.h"

namespace qm {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

std::expected<uint64_t, std::string> parse_number(std::string_view s, const char* what) {
  if (s.empty()) return std::unexpected(std::string("invalid version: empty ") + what);
  if (!all_digits(s))
    return std::unexpected(std::string("invalid version: ") + what + " is not a number");
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(std::string("invalid version: leading zero in ") + what);
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses before multiplying when v * 10 + d would pass UINT64_MAX: "18446744073709551615"
    // passes, while "18446744073709551616" stops at its last digit, since 1844674407370955161 >
    // (UINT64_MAX - 6) / 10.
    if (v > (UINT64_MAX - d) / 10)
      return std::unexpected(std::string("invalid version: ") + what + " is too large");
    v = v * 10 + d;
  }
  return v;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s,
                                                                       bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Empty identifiers come from an empty part or from doubled, leading or trailing dots:
    // "1.0.0-", "1.0.0-a..b" and "1.0.0+x." all fail here.
    if (id.empty())
      return std::unexpected(std::string("invalid version: empty ") + what + " identifier");
    for (char c : id)
      if (!is_ident_char(c))
        return std::unexpected(std::string("invalid version: bad character in ") + what);
    // Leading zeros are refused in numeric pre-release identifiers only; build metadata such as
    // "001" is kept as it stands.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected("invalid version: leading zero in numeric pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers without leading zeros: longer means larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Holds only without leading zeros, as parse_identifiers ensures: "9" < "10" by length, and
  // equal lengths compare digit by digit.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // '+' is taken first, so a '-' inside build metadata ("1.0.0+build-7") is not read as a
  // pre-release, while one inside the pre-release ("1.0.0-rc-1") stays in it.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  // Also catches a missing first dot, since d2 is then npos too.
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected("invalid version: expected MAJOR.MINOR.PATCH");
  auto major = parse_number(core.substr(0, d1), "major version");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor version");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(d2 + 1), "patch version");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Example: 1.2.3 with pre-release {"rc", "1"} and build {"5"} gives "1.2.3-rc.1+5".
  for (size_t i = 0; i < pre_release.size(); ++i) s += (i ? "." : "-") + pre_release[i];
  for (size_t i = 0; i < build.size(); ++i) s += (i ? "." : "+") + build[i];
  return s;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal cores, 1.0.0-rc.1 < 1.0.0; build metadata is never looked at, so 1.0.0+a and
  // 1.0.0+b are equal here though operator== tells them apart.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn)
      c = compare_numeric(x, y);
    else if (xn != yn)
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  // When every shared identifier is equal, the longer list is higher, so 1.0.0-alpha <
  // 1.0.0-alpha.1; two equal lists compare equal.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace qm
