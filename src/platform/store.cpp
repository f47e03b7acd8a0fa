// Store operations that do not depend on where the store's file lives.
#include "platform/store.h"

#include "platform/json.h"
#include "platform/small_file.h"

namespace qm {

std::expected<void, std::string> Store::set_all_if_readable(
    const std::vector<std::pair<std::string, Json>>& entries) {
  std::lock_guard lk(mu_);
  Json next = content_;
  for (const auto& [key, value] : entries) next[key] = value;
  // What save() would write: a larger file would be ignored when read back.
  size_t size = json::dump_pretty(next).size();
  if (size > kMaxSmallFileBytes)
    return std::unexpected("would take " + std::to_string(size) + " bytes, more than the " +
                           std::to_string(kMaxSmallFileBytes / 1024 / 1024) +
                           " MiB that is read back at the next start");
  content_ = std::move(next);
  return {};
}

}  // namespace qm
