// The program with one addition for the desktop tests: after setup, a core listener prints
// every "status", "auth" and "auth-error" event on standard output as
//   event NAME PAYLOAD_JSON
// and a line "restart" on standard input restarts it as an installed update does.
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "shell/process.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  qm::shell::record_launch(argc, argv);
  qm::shell::RunOptions opt;
  opt.hooks.after_setup = [](const qm::AppHandle& app) {
    static std::mutex mu;
    for (const char* name : {"status", "auth", "auth-error"}) {
      std::string event = name;
      app->listen(event, [event](const std::string& payload) {
        std::lock_guard lk(mu);
        std::cout << "event " << event << " " << payload << std::endl;
      });
    }
    std::thread([app] {
      for (std::string line; std::getline(std::cin, line);)
        if (line == "restart")
          (void)app->run_on_main_thread([] {
            std::string why = qm::process::restart();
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
