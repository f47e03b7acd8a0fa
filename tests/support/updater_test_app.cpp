// A stand-in for the program in the update tests: it records each start in a report file (one
// JSON line: version, pid, arguments), holds a Unix socket like the single-instance guard
// (released before a restart), checks for an update and installs it.
//
//   updater_test_app --report FILE --endpoint URL --ca FILE --pubkey B64 --socket PATH [ARGS...]
//
// Exit status: 0 no update (or restarted into the new version), 3 the socket was still taken,
// 4 bad settings, 5 the check failed, 6 the install failed (after reporting it; the program
// was still running).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "shell/process.h"
#include "shell/updater.h"

namespace {

std::string g_report;

void report(qm::Json line) {
  line["version"] = QM_TEST_APP_VERSION;
  line["pid"] = ::getpid();
  std::ofstream(g_report, std::ios::app) << line.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  qm::process::set_launch(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string endpoint, ca, pubkey, socket_path;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--report") g_report = args[i + 1];
    if (args[i] == "--endpoint") endpoint = args[i + 1];
    if (args[i] == "--ca") ca = args[i + 1];
    if (args[i] == "--pubkey") pubkey = args[i + 1];
    if (args[i] == "--socket") socket_path = args[i + 1];
  }
  report({{"event", "start"}, {"args", args}});

  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock, 4) != 0) {
    report({{"event", "socket-busy"}, {"error", std::strerror(errno)}});
    return 3;
  }
  qm::process::on_hand_over(
      [sock, socket_path] {
        ::close(sock);
        ::unlink(socket_path.c_str());
      },
      nullptr);
  // This stand-in's start-up ends with its socket: an old copy that restarted into it ends.
  qm::process::report_started();

  qm::Json settings = {
      {"endpoints", {endpoint}}, {"pubkey", pubkey}, {"windows", {{"installMode", "passive"}}}};
  qm::updater::Options options;
  options.ca_file = ca;
  auto updater = qm::updater::Updater::create(settings, QM_TEST_APP_VERSION, options);
  if (!updater) {
    report({{"event", "settings-refused"}, {"error", updater.error()}});
    return 4;
  }
  auto found = updater->check();
  if (!found) {
    report({{"event", "check-failed"}, {"error", found.error()}});
    return 5;
  }
  if (!*found) {
    report({{"event", "no-update"}});
    ::unlink(socket_path.c_str());
    return 0;
  }
  uint64_t received = 0;
  auto done = updater->download_and_install(**found, [&](const qm::updater::Progress& p) {
    if (p.kind == qm::updater::Progress::Kind::Chunk) received += p.chunk_length;
  });
  // Only a failure comes back here: a successful install ends this process.
  report({{"event", "install-failed"},
          {"error", done ? std::string() : done.error()},
          {"received", received}});
  report({{"event", "still-running"}});
  ::unlink(socket_path.c_str());
  return 6;
}
