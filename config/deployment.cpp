/*
 * Returns deployment values compiled in as preprocessor macros set by the build.
 */
#include "config/deployment.h"

namespace qm::deployment {
std::string_view api_base_url() { return QM_API_BASE_URL; }
std::string_view update_endpoint() { return QM_UPDATE_ENDPOINT; }
std::string_view update_pubkey() { return QM_UPDATE_PUBKEY; }
}  // namespace qm::deployment
