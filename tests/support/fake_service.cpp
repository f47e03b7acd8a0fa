#include "tests/support/fake_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <strings.h>

#include "platform/http.h"

namespace qm::testing {

FakeService::FakeService(std::vector<std::string> args) {
  for (auto& a : args) tls_ = tls_ || a == "--tls-cert";
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::string script = std::string(QM_SOURCE_DIR) + "/tests/support/fake_service.py";
  std::vector<std::string> argv_s = {"/usr/bin/python3", script, "--port", "0"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[128] = {};
  if (!out || !fgets(line, sizeof line, out) || std::sscanf(line, "PORT %d", &port_) != 1) {
    if (out) fclose(out);
    throw std::runtime_error("fake service did not start");
  }
  // The service prints nothing more; keep its stdout open so it never gets SIGPIPE.
  (void)out;
}

FakeService::~FakeService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {
Json call(const std::string& base, const std::string& method, const std::string& path,
          std::optional<std::string> body = std::nullopt) {
  http::Request r;
  r.method = method;
  r.url = base + path;
  r.body = std::move(body);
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
