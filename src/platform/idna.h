#pragma once
// Domain to ASCII as the URL Standard runs it: UTS #46 ToASCII with CheckHyphens=false,
// CheckBidi=true, CheckJoiners=true, UseSTD3ASCIIRules=false, Transitional_Processing=false,
// VerifyDnsLength=false and IgnoreInvalidPunycode=false. The input is the whole domain (UTF-8,
// percent-decoded); Bidi rules look at every label of it. The caller checks the result for
// forbidden domain code points and for being empty.
#include <expected>
#include <string>
#include <string_view>

namespace qm::detail {
std::expected<std::string, std::string> idna_domain_to_ascii(std::string_view utf8_domain);
}  // namespace qm::detail
