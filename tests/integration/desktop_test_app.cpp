// The program with one addition for the desktop tests: after setup, a core listener prints
// every "status", "auth" and "auth-error" event on standard output as
//   event NAME PAYLOAD_JSON
// and a line "restart" on standard input restarts it as an installed update does. With
// QM_TEST_HOLD_ON_AUTH_ERROR_MS the main thread is held that long after each "auth-error" (a
// program busy with a launch's link, as with a keyring that waits to be unlocked).
//
// For the update tests: built with QM_TEST_APP_VERSION it is that version; QM_TEST_UPDATE_ENDPOINT,
// QM_TEST_UPDATE_PUBKEY and QM_TEST_UPDATE_CA point its updater at a local update server; and
// when QM_TEST_DIE_IN_STARTUP_VERSION names its version it ends with status 1 2.5 s after it
// started, before its start-up has finished (a new version that cannot come up).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "config/app_context.h"
#include "shell/process.h"
#include "shell/run.h"

namespace {

const auto g_started = std::chrono::steady_clock::now();

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

qm::AppContext test_context(qm::WebAssets assets) {
  qm::AppContext ctx = qm::context_thread_main(std::move(assets));
#ifdef QM_TEST_APP_VERSION
  ctx.configuration.version = QM_TEST_APP_VERSION;
#endif
  if (std::string endpoint = env("QM_TEST_UPDATE_ENDPOINT"); !endpoint.empty()) {
    const qm::Json* current = ctx.configuration.facility_settings.find("updater");
    qm::Json updater = current ? *current : qm::Json::object();
    updater["endpoints"] = qm::Json::array({endpoint});
    updater["pubkey"] = env("QM_TEST_UPDATE_PUBKEY");
    ctx.configuration.facility_settings.insert("updater", std::move(updater));
  }
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  qm::shell::record_launch(argc, argv);
  qm::shell::RunOptions opt;
  opt.automation = qm::shell::automation_requested();
  opt.context_body = test_context;
  opt.hooks.updater_ca_file = env("QM_TEST_UPDATE_CA");
  opt.hooks.after_setup = [](const qm::AppHandle& app) {
#ifdef QM_TEST_APP_VERSION
    if (env("QM_TEST_DIE_IN_STARTUP_VERSION") == QM_TEST_APP_VERSION) {
      std::this_thread::sleep_until(g_started + std::chrono::milliseconds(2500));
      std::cerr << "dying during start-up as asked" << std::endl;
      std::_Exit(1);
    }
#endif
    static std::mutex mu;
    const int hold_ms = std::atoi(env("QM_TEST_HOLD_ON_AUTH_ERROR_MS").c_str());
    for (const char* name : {"status", "auth", "auth-error"}) {
      std::string event = name;
      app->listen(event, [event, hold_ms](const std::string& payload) {
        {
          std::lock_guard lk(mu);
          std::cout << "event " << event << " " << payload << std::endl;
        }
        if (event == "auth-error" && hold_ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      });
    }
    std::thread([app] {
      for (std::string line; std::getline(std::cin, line);)
        if (line == "restart")
          (void)app->run_on_main_thread([] {
            std::string why = qm::process::restart({qm::process::kTakeOverTimeout, nullptr});
            std::lock_guard lk(mu);
            std::cout << "restart failed: " << why << std::endl;
          });
    }).detach();
    std::lock_guard lk(mu);
    std::cout << "pid " << getpid() << std::endl;
    std::cout << "setup done" << std::endl;
  };
  qm::shell::run_with(std::move(opt));
}
