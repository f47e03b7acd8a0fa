#pragma once
// Environment variables changed for one test: each one the guard sets or unsets is put back
// as it was when the guard goes (or at restore()).
#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Also puts back these, whoever changes them meanwhile.
  explicit EnvGuard(std::initializer_list<std::string> names) {
    for (const auto& n : names) keep(n);
  }
  ~EnvGuard() { restore(); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    keep(name);
    ::unsetenv(name.c_str());
  }
  void restore() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    saved_.clear();
  }

 private:
  void keep(const std::string& name) {
    for (auto& [n, v] : saved_)
      if (n == name) return;
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qm::testing
