/*
 * Runs the Python fake service as a child process with port 0 and learns the real port from the
 * first line it prints, "PORT n". The control methods then talk to its /__ endpoints over plain
 * HTTP. Each call throws when the request fails or the status is not 200, and otherwise returns
 * the parsed JSON body. The header helpers search a recorded request's list of name and value
 * pairs.
 */
#include "tests/support/fake_service.h"

#include <strings.h>

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "platform/http.h"
#include "tests/support/child_process.h"

namespace qm::testing {

FakeService::FakeService(std::vector<std::string> args) {
  // Any "--tls-cert" argument turns tls_ on, so base_url switches to https.
  for (auto& a : args) tls_ = tls_ || a == "--tls-cert";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(QM_SOURCE_DIR) + "/tests/support/fake_service.py",
                                   "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<Child>(std::move(argv));
  // This blocks until the child prints its first line. If it exits first or prints anything else,
  // the constructor throws, and the already built proc_ ends the child as it goes.
  auto first = proc_->line();
  if (!first || std::sscanf(first->c_str(), "PORT %d", &port_) != 1)
    throw std::runtime_error("fake service did not start");
}

FakeService::~FakeService() = default;

namespace {
Json call(const std::string& base, const std::string& method, const std::string& path,
          std::optional<std::string> body = std::nullopt) {
  http::Request r;
  r.method = method;
  r.url = base + path;
  r.body = std::move(body);
  r.max_body = uint64_t{1} << 30;  // the log holds every upload of the test
  // Only calls with a body send a Content-Type, so the GET calls carry none.
  if (r.body) r.headers.emplace_back("Content-Type", "application/json");
  auto resp = http::perform(r);
  if (!resp || resp->status != 200) throw std::runtime_error("fake service control failed");
  return Json::parse(resp->body);
}
}  // namespace

Json FakeService::requests() const { return call(base_url(), "GET", "/__requests"); }

void FakeService::script(const Json& cfg) const {
  call(base_url(), "POST", "/__script", cfg.dump());
}

double FakeService::last_handling_ms() const {
  return call(base_url(), "GET", "/__stats")["lastHandlingMs"].get<double>();
}

double FakeService::last_receive_ms() const {
  return call(base_url(), "GET", "/__stats")["lastReceiveMs"].get<double>();
}

void FakeService::reset() const { call(base_url(), "POST", "/__reset", "{}"); }

std::string header_of(const Json& request, const std::string& name) {
  // Each entry is a name and value pair and the first match wins. An absent header and one with an
  // empty value both give "", and has_header tells them apart.
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  return {};
}

bool has_header(const Json& request, const std::string& name) {
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return true;
  return false;
}

}  // namespace qm::testing
