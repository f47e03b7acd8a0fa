#pragma once
// The web user interface compiled into the program: a read-only map from request path
// ("/index.html", "/assets/...") to the file's brotli-compressed bytes, with the
// content-security-policy hashes that go with it. The bytes are constant data of the program
// (generated code); the map refers to them without copying.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class WebAssets {
 public:
  using Files = std::map<std::string, std::span<const uint8_t>, std::less<>>;

  WebAssets() = default;
  // global_csp_hashes apply to every page ("'sha256-...'" hash sources); page_csp_hashes
  // are keyed by request path.
  WebAssets(Files files, std::vector<std::string> global_csp_hashes,
            std::map<std::string, std::vector<std::string>, std::less<>> page_csp_hashes = {})
      : files_(std::move(files)),
        global_csp_hashes_(std::move(global_csp_hashes)),
        page_csp_hashes_(std::move(page_csp_hashes)) {}

  // The stored (compressed) bytes of a request path, or nothing.
  std::optional<std::span<const uint8_t>> find(std::string_view path) const {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  const Files& files() const { return files_; }
  const std::vector<std::string>& global_csp_hashes() const { return global_csp_hashes_; }
  // The hashes of one page only (empty when it has none).
  const std::vector<std::string>& page_csp_hashes(std::string_view path) const {
    static const std::vector<std::string> none;
    auto it = page_csp_hashes_.find(path);
    return it == page_csp_hashes_.end() ? none : it->second;
  }

 private:
  Files files_;
  std::vector<std::string> global_csp_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_csp_hashes_;
};

}  // namespace qm
