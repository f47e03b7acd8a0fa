#pragma once
// The setup hook: tray, URL scheme and sign-in links, hotkeys with their listener, first status.
#include <chrono>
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
  // A hotkey that another program holds at start-up (a copy of this one that is still ending,
  // say) is tried again this often, on the main loop, until this much time has passed; only
  // then is its failure line written, and shown as an error status (see setup_app). The rest
  // of setup does not wait for it.
  std::chrono::milliseconds hotkey_retry_every{200};
  std::chrono::milliseconds hotkey_retry_for{5000};
};

// The hooks of the real program: the platform's hotkey facility, std::thread, std::_Exit,
// standard error.
SetupHooks default_setup_hooks();

// Main thread, once. Fails only when the tray icon cannot be built. Its return ends the
// program's start-up: tray, URL scheme, hotkeys tried once, listener and first status are in
// place; hotkeys that were held elsewhere are tried again later, from the main loop. Hotkeys
// that stay unregistered are written to `err` and told as the status "error" with the same
// lines, which stands for a page that subscribes later, until the next status replaces it (it
// waits for a dictation under way to end).
VoidResult setup_app(const AppHandle& app);
VoidResult setup_app(const AppHandle& app, const SetupHooks& hooks);

}  // namespace qm
