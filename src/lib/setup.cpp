#include "lib/setup.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/deep_links.h"
#include "lib/hotkey_listener.h"
#include "lib/settings.h"
#include "lib/status.h"

namespace qm {

namespace {

constexpr std::string_view kAlreadyRegistered = "HotKey already registered: ";

// The three registrations of setup, in order, and what became of each.
struct Registrations {
  struct Key {
    HotKey hotkey;
    std::string failure_line;  // the start of the line written when it stays unregistered
    std::string error;         // empty: registered
    bool retry = false;
  };
  std::shared_ptr<HotKeyManager> manager;
  std::vector<Key> keys;
  std::ostream* err = nullptr;
  std::chrono::milliseconds every{0};
  int tries_left = 0;

  void add(const HotKey& hotkey, std::string failure_line) {
    keys.push_back(Key{hotkey, std::move(failure_line), {}, false});
  }
  void try_key(Key& k) {
    auto r = manager->register_hotkey(k.hotkey);
    k.error = r ? std::string() : r.error();
  }
  bool pending() const {
    for (const Key& k : keys)
      if (k.retry && !k.error.empty()) return true;
    return false;
  }
  // Once every key is settled, the lines of the ones that failed, in registration order.
  std::string failures() const {
    std::string lines;
    for (const Key& k : keys)
      if (!k.error.empty()) lines += k.failure_line + k.error + "\n";
    return lines;
  }
};

// The user sees the failure lines where they look, the window's status line and the tray: as
// an error status that stands until the next status, once no dictation is under way.
void tell_failures(std::weak_ptr<AppRuntime> rt, std::chrono::milliseconds every,
                   std::string lines) {
  auto live = rt.lock();
  if (!live) return;
  AppHandle app(live);
  if (dictation_under_way(app)) {
    (void)live->run_on_main_thread_after(
        every, [rt, every, lines = std::move(lines)] { tell_failures(rt, every, lines); });
    return;
  }
  set_standing_status(app, "error", lines.substr(0, lines.size() - 1));
}

void report(const std::weak_ptr<AppRuntime>& rt, const Registrations& regs) {
  std::string lines = regs.failures();
  if (lines.empty()) return;
  *regs.err << lines;
  tell_failures(rt, regs.every, std::move(lines));
}

void register_first_time(Registrations& regs) {
  for (size_t i = 0; i < regs.keys.size(); ++i) {
    auto& k = regs.keys[i];
    regs.try_key(k);
    // Held elsewhere, perhaps only for a moment: tried again. A combination this program
    // holds under an earlier key stays refused.
    bool ours = false;
    for (size_t j = 0; j < i; ++j) ours |= regs.keys[j].hotkey.id() == k.hotkey.id();
    k.retry = !ours && std::string_view(k.error).starts_with(kAlreadyRegistered);
  }
}

void retry_later(std::weak_ptr<AppRuntime> rt, std::shared_ptr<Registrations> regs) {
  auto live = rt.lock();
  bool scheduled = live && regs->pending() && regs->tries_left-- > 0 &&
                   live->run_on_main_thread_after(regs->every, [rt, regs] {
                     for (auto& k : regs->keys)
                       if (k.retry && !k.error.empty()) regs->try_key(k);
                     retry_later(rt, regs);
                   });
  if (!scheduled) report(rt, *regs);
}

}  // namespace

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

  std::shared_ptr<Registrations> regs;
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

    regs = std::make_shared<Registrations>();
    regs->manager = hk;
    regs->err = &err;
    regs->add(record, "failed to register record hotkey " + settings.hotkey + ": ");
    regs->add(show, "failed to register show hotkey: ");
    regs->add(cancel, "failed to register cancel hotkey " + settings.cancelHotkey + ": ");
    regs->every = std::max(hooks.hotkey_retry_every, std::chrono::milliseconds(1));
    regs->tries_left = static_cast<int>(hooks.hotkey_retry_for / regs->every);
    register_first_time(*regs);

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
  // After the first status: a failure known already is told at once and stays on show.
  if (regs) retry_later(app.weak(), regs);
  return {};
}

}  // namespace qm
