#pragma once
// The JSON value type used throughout the program: objects keep their members in the order
// they were written, as the service, the page and the store files expect.
#include <nlohmann/json.hpp>

namespace qm {
using Json = nlohmann::ordered_json;
}
