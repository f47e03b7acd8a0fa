#pragma once
// The JSON value type used throughout the program: objects keep their members in the order
// they were written, as the service, the page and the store files expect.
#include <nlohmann/json.hpp>
#include <string>

namespace qm {
using Json = nlohmann::ordered_json;

// The compact text of a value. Text that is not valid UTF-8 becomes U+FFFD instead of throwing:
// what reaches the page or a listener must never end the program.
inline std::string dump_json(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace qm
