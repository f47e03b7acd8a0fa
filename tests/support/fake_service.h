#pragma once
// Starts tests/support/fake_service.py on a free port for the life of the object.
#include <memory>
#include <string>
#include <vector>

#include "platform/json_value.h"

namespace qm::testing {

class Child;

class FakeService {
 public:
  // Extra command-line arguments for the service (for example "--fault", "{...}").
  explicit FakeService(std::vector<std::string> args = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // https when started with "--tls-cert".
  std::string base_url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  static constexpr const char* token() { return "test-token"; }

  // Every request received so far (see the service's /__requests).
  Json requests() const;
  // Posts to /__script: text, seconds, chargedVnd, token, faults.
  void script(const Json& cfg) const;
  void add_fault(const Json& fault) const { script(Json{{"faults", Json::array({fault})}}); }
  void reset() const;
  // The service's own handling time of the last request (reading its body included), and the
  // part of it spent reading the body, in milliseconds.
  double last_handling_ms() const;
  double last_receive_ms() const;

 private:
  std::unique_ptr<Child> proc_;
  int port_ = 0;
  bool tls_ = false;
};

// The value of a header in a recorded request (case-insensitive name); empty when absent.
std::string header_of(const Json& request, const std::string& name);
bool has_header(const Json& request, const std::string& name);

}  // namespace qm::testing
