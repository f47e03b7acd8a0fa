#include <idn2.h>

#include "platform/idna.h"

namespace qm::detail {
namespace {

std::expected<std::string, int> to_ascii(const std::string& label, int flags) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &out, flags);
  if (rc != IDN2_OK) return std::unexpected(rc);
  std::string result(out);
  idn2_free(out);
  return result;
}

// The characters that transitional and non-transitional processing map differently
// (ß, ς, ZWNJ, ZWJ, and ẞ, which maps to ß).
bool has_deviation_character(std::string_view s) {
  for (std::string_view d :
       {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE1\xBA\x9E"})
    if (s.find(d) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::expected<std::string, std::string> idna_label_to_ascii(std::string_view utf8_label) {
  // idn2 reads a C string: an embedded NUL would cut the label short and hide the rest.
  if (utf8_label.find('\0') != std::string_view::npos)
    return std::unexpected("invalid character in domain");
  const std::string label(utf8_label);
  auto ascii = to_ascii(label, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // libidn2 adds the IDNA2008 rules on top of UTS #46 and so refuses symbols that UTS #46
  // allows (U+2603, emoji). Its transitional mode skips those rules; for a label without
  // deviation characters it maps exactly as non-transitional processing does, and it still
  // refuses what UTS #46 disallows.
  if (!ascii && ascii.error() == IDN2_DISALLOWED && !has_deviation_character(label))
    ascii = to_ascii(label, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
  if (!ascii) return std::unexpected(std::string(idn2_strerror(ascii.error())));
  return std::move(*ascii);
}

}  // namespace qm::detail
