#pragma once
// Semantic Versioning 2.0.0: parsing of "MAJOR.MINOR.PATCH[-PRE][+BUILD]" and precedence.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;        // build metadata identifiers, empty when none

  std::string to_string() const;

  // Equality includes the build metadata; precedence (below) ignores it.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Refuses everything SemVer 2.0.0 refuses: missing parts, leading zeros in numeric parts
// and numeric pre-release identifiers, empty identifiers, characters outside [0-9A-Za-z-],
// numbers beyond 64 bits, a "v" prefix or surrounding spaces.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence as SemVer 2.0.0 §11: major, minor, patch numerically; a version with a
// pre-release is lower than the same version without; pre-release identifiers compared one
// by one (numeric ones numerically and lower than alphanumeric ones, those in ASCII order; a
// shorter list is lower when all before are equal). Build metadata does not count.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace qm
