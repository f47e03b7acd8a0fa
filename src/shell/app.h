#pragma once
// The application shell: a builder that takes the facilities, the managed state, the window
// event handlers, the command handler and the setup hook, and runs the application with the
// build-time context. The implementation is GTK 3 + WebKitGTK (src/shell/linux); this header
// stays free of toolkit types.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "lib/app_handle.h"
#include "lib/commands.h"

namespace qm::shell {

using qm::WindowEvent;

using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event)>;
using SetupHook = std::function<VoidResult(const AppHandle& app)>;
using CommandHandler = std::function<bool(CommandRequest request)>;
// A second launch's argument list (program path first) and working directory.
using SecondInstanceHandler = std::function<void(
    const AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd)>;

// Hooks only the test programs set; the program itself never does.
struct TestHooks {
  // Load this address in the window "main" instead of the embedded page (and let the view
  // stay there): shows what a page of another origin gets.
  std::optional<std::string> start_url;
  // Adds a document-start script that reports to stdout, once, "first-script MS" (the
  // milliseconds since the process started) when the page's first script runs.
  bool report_first_script = false;
  // Runs on the main thread right after the setup hook.
  std::function<void(const AppHandle& app)> after_setup;
  // An extra certificate authority for the updater (a local update server).
  std::string updater_ca_file;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Facilities, in the order the program adds them.
  Builder& single_instance(SecondInstanceHandler on_second_instance);
  Builder& opener();
  Builder& store();
  Builder& deep_link();
  Builder& updater();
  Builder& process();

  // Managed state: one value per type; a second value of a managed type is refused.
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    add_state([v = std::move(value)](AppRuntime& rt) { return rt.manage<T>(v); });
    return *this;
  }

  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  // Lets WebKitWebDriver drive the window (only the --automation flag turns it on).
  Builder& automation(bool allowed);
  Builder& test_hooks(TestHooks hooks);

  // Builds the application from the context and runs its event loop on this thread. Returns
  // the exit status asked for when the loop ends; an error when the application cannot be
  // built. A second launch is handed to the first instance and ends inside (status 0).
  std::expected<int, std::string> run(AppContext context);

  struct Impl;

 private:
  void add_state(std::function<bool(AppRuntime&)> add);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::shell
