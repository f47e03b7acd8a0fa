// The program as the shell's integration tests run it: the same start-up, plus the test hooks
// that only this binary sets, from its environment:
//   QM_TEST_START_URL=URL      the window loads URL instead of the embedded page
//   QM_TEST_FIRST_SCRIPT=1     print "first-script" when the page's first script runs
//   QM_TEST_BROKEN_CONTEXT=1   the context fails to build, as in a broken build
// and a core listener: the event "test://emit-from-thread" {count, intervalMs} makes a
// thread of its own emit "status" events {state: "idle", message: "tick N"}.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/context_errors.h"
#include "lib/status.h"
#include "shell/process.h"
#include "shell/run.h"

namespace {

qm::AppContext broken_context(qm::WebAssets) {
  qm::throw_context_error("package version", "unexpected character 'x' at 4");
}

void emit_from_thread(const qm::AppHandle& app, const std::string& payload_json) {
  qm::Json p = qm::Json::parse(payload_json, nullptr, false);
  int count = p.is_object() ? p.value("count", 3) : 3;
  int interval = p.is_object() ? p.value("intervalMs", 20) : 20;
  std::thread([app, count, interval] {
    for (int i = 1; i <= count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      (void)app->emit("status",
                      qm::Json{{"state", "idle"}, {"message", "tick " + std::to_string(i)}});
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  qm::shell::record_launch(argc, argv);
  qm::shell::RunOptions opt;
  opt.automation = qm::shell::automation_requested();
  if (const char* u = std::getenv("QM_TEST_START_URL"); u && *u) opt.hooks.start_url = u;
  if (const char* f = std::getenv("QM_TEST_FIRST_SCRIPT"); f && *f == '1')
    opt.hooks.report_first_script = true;
  if (const char* b = std::getenv("QM_TEST_BROKEN_CONTEXT"); b && *b == '1')
    opt.context_body = broken_context;
  opt.hooks.after_setup = [](const qm::AppHandle& app) {
    app->listen("test://emit-from-thread",
                [app](const std::string& payload) { emit_from_thread(app, payload); });
  };
  qm::shell::run_with(std::move(opt));
}
