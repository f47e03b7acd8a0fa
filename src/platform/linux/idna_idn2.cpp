#include <idn2.h>

#include <cstdlib>

#include "platform/idna.h"

namespace qm::detail {

std::expected<std::string, std::string> idna_label_to_ascii(std::string_view utf8_label) {
  std::string input(utf8_label);  // idn2 wants a NUL-terminated string
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::unexpected(std::string(idn2_strerror(rc)));
  std::string result(out);
  idn2_free(out);
  return result;
}

}  // namespace qm::detail
