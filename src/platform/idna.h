#pragma once
// Domain to ASCII for one label that is not plain ASCII (or is an "xn--" label): UTS #46
// non-transitional processing without the STD3 rules. The URL parser splits the domain into
// labels and handles plain ASCII labels itself.
#include <expected>
#include <string>
#include <string_view>

namespace qm::detail {
std::expected<std::string, std::string> idna_label_to_ascii(std::string_view utf8_label);
}  // namespace qm::detail
