#pragma once
// The setup hook: tray, URL scheme and sign-in links, hotkeys with their listener, first status.
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "lib/app_handle.h"
#include "platform/hotkeys.h"

namespace qm {

// What setup reaches outside the application handle; tests replace these.
struct SetupHooks {
  std::function<std::expected<std::shared_ptr<HotKeyManager>, std::string>()> create_hotkeys;
  // Starts the listener body on a thread of its own, detached; the error is the system's.
  std::function<std::expected<void, std::string>(std::function<void()>)> spawn;
  // Ends the process after a fatal failure.
  std::function<void(int code)> fatal_exit;
  std::ostream* err = nullptr;
};

// The hooks of the real program: the platform's hotkey facility, std::thread, std::_Exit,
// standard error.
SetupHooks default_setup_hooks();

// Main thread, once. Fails only when the tray icon cannot be built.
VoidResult setup_app(const AppHandle& app);
VoidResult setup_app(const AppHandle& app, const SetupHooks& hooks);

}  // namespace qm
