#include "lib/status.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "config/disc_icon.h"

namespace qm {

namespace {

constexpr const char* kTrayId = "quillmote-tray";

struct StatusLook {
  const char* tooltip;
  uint8_t r, g, b;
};

// Indexed by TrayStatus.
constexpr std::array<StatusLook, 4> kLooks{{
    {"Quillmote — idle (press the hotkey to record)", 60, 180, 75},
    {"Quillmote — listening…", 235, 180, 40},
    {"Quillmote — transcribing…", 235, 180, 40},
    {"Quillmote — error", 220, 50, 50},
}};

const StatusLook& look(TrayStatus s) {
  auto i = static_cast<size_t>(s);
  return kLooks[i < kLooks.size() ? i : 0];
}

// Exact, case-sensitive: every unknown word (also "Error" or "") shows as idle.
TrayStatus tray_status_for(const std::string& state) {
  if (state == "error") return TrayStatus::Error;
  if (state == "transcribing") return TrayStatus::Transcribing;
  if (state == "listening") return TrayStatus::Listening;
  return TrayStatus::Idle;
}

// The state word of the last status, for those who must not break into a dictation.
struct StatusBoard {
  std::mutex mu;
  std::string state = "idle";
};

std::shared_ptr<StatusBoard> board(const AppHandle& app) {
  if (auto b = app->state<StatusBoard>()) return b;
  app->manage<StatusBoard>(std::make_shared<StatusBoard>());  // or another thread's, first
  return app->state<StatusBoard>();
}

void announce(const AppHandle& app, const std::string& state, std::string message, bool stands) {
  Json payload = Json::object();
  payload["state"] = state;
  payload["message"] = std::move(message);
  {
    auto b = board(app);
    std::lock_guard lk(b->mu);
    b->state = state;
    // Every status replaces a standing one; only a standing one reaches later subscribers.
    app->set_standing("status", stands ? std::optional<Json>(payload) : std::nullopt);
  }
  update_tray_status(app, tray_status_for(state));
  // Best effort: the page may not be listening yet.
  (void)app->emit("status", payload);
}

}  // namespace

void set_status(const AppHandle& app, const std::string& state, const std::string& message) {
  set_status_owned(app, state, std::string(message));
}

void set_status_owned(const AppHandle& app, const std::string& state, std::string message) {
  announce(app, state, std::move(message), false);
}

void set_standing_status(const AppHandle& app, const std::string& state,
                         const std::string& message) {
  announce(app, state, message, true);
}

bool dictation_under_way(const AppHandle& app) {
  auto b = board(app);
  std::lock_guard lk(b->mu);
  return b->state == "listening" || b->state == "transcribing";
}

void update_tray_status(const AppHandle& app, TrayStatus status) {
  // When the loop is shutting down the task is refused and the tray keeps its last look.
  (void)app->run_on_main_thread([app, status] { apply_tray_status(app, status); });
}

void apply_tray_status(const AppHandle& app, TrayStatus status) {
  auto tray = app->tray_by_id(kTrayId);
  if (!tray) return;
  (void)tray->set_icon(status_icon(status));
  (void)tray->set_tooltip(look(status).tooltip);
}

RgbaImage status_icon(TrayStatus status) {
  const StatusLook& l = look(status);
  RgbaImage img;
  img.width = 32;
  img.height = 32;
  img.rgba.assign(32 * 32 * 4, 0);
  paint_disc(img.rgba.data(), img.width, l.r, l.g, l.b);
  return img;
}

VoidResult build_tray(const AppHandle& app) {
  TrayDefinition def;
  def.id = kTrayId;
  def.icon = status_icon(TrayStatus::Idle);
  def.tooltip = look(TrayStatus::Idle).tooltip;
  def.menu = {{"show", "Show window", true}, {"quit", "Quit", true}};
  def.menu_on_left_click = false;
  // The runtime keeps the tray: the handlers hold it weakly.
  def.on_menu = [rt = app.weak()](const std::string& item_id) {
    if (auto live = rt.lock()) on_tray_menu(AppHandle(live), item_id);
  };
  def.on_event = [rt = app.weak()](const TrayEvent& ev) {
    if (auto live = rt.lock()) on_tray_click(AppHandle(live), ev);
  };
  return app->create_tray(std::move(def));
}

void on_tray_click(const AppHandle& app, const TrayEvent& event) {
  if (event.kind == TrayEvent::Kind::Click && event.button == TrayEvent::Button::Left &&
      event.state == TrayEvent::ButtonState::Up) {
    show_main_window(app);
  }
}

void on_tray_menu(const AppHandle& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app->exit(0);
  }
}

void show_main_window(const AppHandle& app) {
  auto w = app->window("main");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

}  // namespace qm
