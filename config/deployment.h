#pragma once
// Values fixed by the build's deployment settings (CMake cache variables).
#include <string_view>

namespace qm::deployment {
// Built-in base address of the transcription service: https, scheme and host only.
std::string_view api_base_url();
// Release manifest address with its "{{target}}" placeholder.
std::string_view update_endpoint();
// Base64 of the minisign public-key file that verifies every update.
std::string_view update_pubkey();
}  // namespace qm::deployment
