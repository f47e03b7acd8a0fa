#include "shell/run.h"

#include <cstdio>
#include <cstdlib>

#include "lib/commands.h"
#include "lib/deep_links.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "platform/url.h"
#include "shell/assets.h"
#include "shell/process.h"

namespace qm {

void run() { shell::run_with({shell::automation_requested(), {}, nullptr}); }

namespace shell {

void record_launch(int argc, char** argv) {
  process::set_launch(argc, argv,
                      [](std::string_view arg) { return reads_as_scheme(arg, kLinkScheme); });
}

bool automation_requested() {
  for (const auto& a : process::launch_args())
    if (a == "--automation") return true;
  return false;
}

void run_with(RunOptions options) {
  std::shared_ptr<AppState> state = start_core();

  Builder builder;
  builder.single_instance(on_second_instance);
  builder.opener().store().deep_link().updater().process();
  builder.manage<AppState>(state);
  builder.on_window_event(hide_on_minimize);
  builder.invoke_handler(dispatch_command);
  builder.setup([](const AppHandle& app) { return setup_app(app); });
  builder.automation(options.automation);
  builder.test_hooks(std::move(options.hooks));

  // The context is built on a thread of its own with a large stack; a failure there ends
  // the process with status 101.
  AppContext context = build_context_on_startup_thread(
      embedded_web_assets(), options.context_body ? options.context_body : context_thread_main);

  auto status = builder.run(std::move(context));
  if (!status) fatal_startup("error while running Quillmote", status.error());
  std::fflush(stdout);
  std::fflush(stderr);
  // The audio worker and the hotkey listener are still running: end without unwinding.
  std::_Exit(*status);
}

}  // namespace shell
}  // namespace qm
