#include <unicode/uidna.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "platform/idna.h"

namespace qm::detail {
namespace {

const UIDNA* processor() {
  // ICU's UTS #46 object is immutable once opened and may be used from any thread.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                   UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// UseSTD3ASCIIRules=false is ICU's default (no UIDNA_USE_STD3_RULES). ICU always runs the
// hyphen and DNS length checks, which the URL Standard turns off (CheckHyphens and
// VerifyDnsLength false), so their errors do not count; an empty label is only an error under
// VerifyDnsLength. Every other bit (disallowed code points, Punycode, ACE labels, Bidi,
// joiners, leading marks, a dot inside a decoded label) is an error of the processing itself.
constexpr uint32_t kErrorsTurnedOff =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                            UErrorCode*);

// One ICU conversion into a string, with the error bits that count; nullopt when ICU itself
// failed (memory, an input too long for its 32-bit lengths).
std::optional<std::pair<std::string, uint32_t>> run(Convert convert, std::string_view in) {
  const UIDNA* idna = processor();
  if (!idna || in.size() > INT32_MAX / 8) return std::nullopt;
  std::string out(in.size() * 2 + 32, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = convert(idna, in.data(), static_cast<int32_t>(in.size()), out.data(),
                        static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return std::pair{std::move(out), info.errors & ~kErrorsTurnedOff};
  }
  return std::nullopt;
}

// With CheckHyphens=false a label must not begin with "xn--" once decoded. ICU reports such a
// label only as a hyphen error, which does not count here, so it is looked at on its own: an
// A-label decodes to a text beginning with "xn--" only if it begins with "xn--xn--".
bool decodes_to_an_ace_prefix(std::string_view ascii_domain) {
  size_t start = 0;
  while (start <= ascii_domain.size()) {
    size_t dot = ascii_domain.find('.', start);
    std::string_view label = ascii_domain.substr(
        start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.starts_with("xn--xn--")) {
      auto decoded = run(uidna_labelToUnicodeUTF8, label);
      if (!decoded || decoded->first.starts_with("xn--")) return true;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

// ICU 72 carries the Unicode 15.0 mapping table, where U+1E9E (ẞ) maps to "ss"; from Unicode
// 15.1 on it maps to U+00DF (ß), a deviation character that non-transitional processing keeps.
// Mapping it ahead of ICU gives the later table's result; ICU maps ß to itself.
std::string map_capital_sharp_s(std::string_view in) {
  static constexpr std::string_view kCapital = "\xE1\xBA\x9E", kSmall = "\xC3\x9F";
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = in.find(kCapital, at)) != std::string_view::npos; at = hit + 3) {
    out.append(in.substr(at, hit - at));
    out.append(kSmall);
  }
  out.append(in.substr(at));
  return out;
}

}  // namespace

std::expected<std::string, std::string> idna_domain_to_ascii(std::string_view utf8_domain) {
  const std::string domain = map_capital_sharp_s(utf8_domain);
  auto ascii = run(uidna_nameToASCII_UTF8, domain);
  if (!ascii || ascii->second != 0 || decodes_to_an_ace_prefix(ascii->first))
    return std::unexpected("invalid international domain name");
  return std::move(ascii->first);
}

}  // namespace qm::detail
