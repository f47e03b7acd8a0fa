#include "lib/setup.h"

#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "lib/deep_links.h"
#include "lib/hotkey_listener.h"
#include "lib/settings.h"
#include "lib/status.h"

namespace qm {

SetupHooks default_setup_hooks() {
  SetupHooks h;
  h.create_hotkeys = [] { return create_hotkey_manager(); };
  h.spawn = [](std::function<void()> body) -> std::expected<void, std::string> {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  };
  h.fatal_exit = [](int code) {
    std::cerr.flush();
    std::_Exit(code);
  };
  h.err = &std::cerr;
  return h;
}

VoidResult setup_app(const AppHandle& app) { return setup_app(app, default_setup_hooks()); }

VoidResult setup_app(const AppHandle& handle, const SetupHooks& hooks) {
  AppHandle app = handle;
  std::ostream& err = hooks.err ? *hooks.err : std::cerr;

  if (auto tray = build_tray(app); !tray) return tray;

  if (auto reg = app->deep_link_register_all(); !reg) {
    err << "deep-link register_all failed: " << reg.error() << "\n";
  }
  // The runtime keeps its listeners: this one holds it weakly.
  app->listen("deep-link://new-url", [rt = app.weak()](const std::string& payload) {
    if (auto live = rt.lock()) on_deep_link_event(AppHandle(live), payload);
  });
  // A sign-in link that started the program is handled before the page loads; an error
  // reading the launch links is not reported.
  if (auto current = app->deep_link_get_current(); current && *current) {
    handle_auth_urls(app, **current);
  }

  Settings settings = load_settings(app);

  auto manager = hooks.create_hotkeys();
  if (!manager) {
    err << "hotkey manager error: " << manager.error() << "\n";
  } else {
    std::shared_ptr<HotKeyManager> hk = *manager;
    // Kept for the rest of the run: releasing it would drop every registration.
    app->manage<HotKeyManager>(hk);

    HotKey record = parse_hotkey(settings.hotkey).value_or(HotKey{0, KeyCode::F9});
    HotKey show{hotkey_mods::kControl | hotkey_mods::kAlt, KeyCode::KeyS};
    HotKey cancel = parse_hotkey(settings.cancelHotkey).value_or(HotKey{0, KeyCode::F8});

    if (auto r = hk->register_hotkey(record); !r) {
      err << "failed to register record hotkey " << settings.hotkey << ": " << r.error() << "\n";
    }
    if (auto r = hk->register_hotkey(show); !r) {
      err << "failed to register show hotkey: " << r.error() << "\n";
    }
    if (auto r = hk->register_hotkey(cancel); !r) {
      err << "failed to register cancel hotkey " << settings.cancelHotkey << ": " << r.error()
          << "\n";
    }

    HotkeyIds ids{show.id(), cancel.id(), record.id()};
    auto events = hk->events();
    auto spawned = hooks.spawn([app, ids, events] { hotkey_listener_loop(app, ids, events); });
    if (!spawned) {
      err << "failed to spawn thread: " << spawned.error() << "\n";
      err.flush();
      hooks.fatal_exit(101);
      return std::unexpected("failed to spawn thread: " + spawned.error());
    }
  }

  set_status(app, "idle", "Idle — press the hotkey to record");
  return {};
}

}  // namespace qm
