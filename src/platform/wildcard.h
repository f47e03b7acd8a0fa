#pragma once
// Glob patterns matched against a whole text: '*' matches any run of characters (also none,
// also '/'), '?' exactly one character (one UTF-8 code point), '\' makes the next character
// literal. Everything else matches itself, case-sensitively. Used for window labels in the
// access grants and for the opener's URL patterns.
#include <expected>
#include <string>
#include <string_view>

namespace qm {

class WildcardPattern {
 public:
  // Fails only on a pattern that ends in a lone '\'.
  static std::expected<WildcardPattern, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

  friend bool operator==(const WildcardPattern& a, const WildcardPattern& b) {
    return a.pattern_ == b.pattern_;
  }

 private:
  explicit WildcardPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace qm
