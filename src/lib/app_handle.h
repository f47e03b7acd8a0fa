#pragma once
// The one handle through which the dictation core reaches the running application. It is
// backed by the GTK runtime of src/shell (the real program) or by the headless runtime of
// tests/support (unit tests). Every operation may be called from any thread unless it says
// otherwise; window and tray operations are carried out on the main thread by the runtime.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/json_value.h"
#include "platform/small_file.h"

namespace qm {

class Store;  // src/platform/store.h

// An image of width × height pixels, four bytes each: red, green, blue, alpha.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

using VoidResult = std::expected<void, std::string>;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual VoidResult show() = 0;
  virtual VoidResult hide() = 0;
  virtual VoidResult set_focus() = 0;
  virtual VoidResult unminimize() = 0;
  virtual std::expected<bool, std::string> is_minimized() = 0;
};

// What happened to a window, as the shell reports it. Minimising a window is reported as a
// resize of it.
struct WindowEvent {
  enum class Kind { Resized, Moved, Focused, Blurred, CloseRequested, Destroyed };
  Kind kind = Kind::Resized;
  int width = 0;
  int height = 0;
};

// What happened on the tray icon.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayDefinition {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void(const TrayEvent&)> on_event;           // main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual VoidResult set_icon(const RgbaImage& icon) = 0;
  virtual VoidResult set_tooltip(const std::string& tooltip) = 0;
  // Leaves the notification area to a new copy of the program, and comes back (main thread).
  // A tray that no host shows has nothing to leave.
  virtual void withdraw() {}
  virtual void reinstate() {}
};

// A listener receives the event's payload as JSON text.
using EventHandler = std::function<void(const std::string& payload_json)>;

class AppRuntime {
 public:
  virtual ~AppRuntime() = default;

  // Events: to every page listener and every core listener. False when the emit failed.
  virtual bool emit(const std::string& event, const Json& payload) = 0;
  virtual uint64_t listen(const std::string& event, EventHandler handler) = 0;
  virtual void unlisten(uint64_t id) = 0;

  // Runs the task on the main thread: at once when called there, otherwise posted behind the
  // work queued before. False when the event loop no longer takes tasks.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;
  // Runs the task on the main thread once `delay` has passed. False when the event loop no
  // longer takes tasks.
  virtual bool run_on_main_thread_after(std::chrono::milliseconds delay,
                                        std::function<void()> task) = 0;

  virtual std::shared_ptr<Window> window(const std::string& label) = 0;

  // Main thread only.
  virtual VoidResult create_tray(TrayDefinition def) = 0;
  virtual std::shared_ptr<Tray> tray_by_id(const std::string& id) = 0;

  // The key-value store facility: a store file in the program's data folder. `links` says
  // whether the file may be a symbolic link to one of the user's own files (see Store::open);
  // the first open of a file in a run decides.
  virtual std::expected<std::shared_ptr<Store>, std::string> store(const std::string& file,
                                                                   Links links) = 0;
  std::expected<std::shared_ptr<Store>, std::string> store(const std::string& file) {
    return store(file, Links::Refuse);
  }

  // Opens a URL with the system's default handler.
  virtual VoidResult open_url(const std::string& url) = 0;

  // Deep links: the configured schemes, registration for the current user, and the current
  // list of links (the launch links until a second launch replaces them).
  virtual std::vector<std::string> deep_link_schemes() = 0;
  virtual VoidResult deep_link_register_all() = 0;
  virtual std::expected<std::optional<std::vector<std::string>>, std::string>
  deep_link_get_current() = 0;
  virtual void deep_link_set_current(std::vector<std::string> links) = 0;

  // Ends the program with the exit status.
  virtual void exit(int code) = 0;

  // An event's standing payload: what a page listener that subscribes to the event later is
  // handed once its subscription stands (the page bridge sends it). nullopt clears it.
  void set_standing(const std::string& event, std::optional<Json> payload) {
    std::lock_guard lk(state_mu_);
    if (payload)
      standing_[event] = std::move(*payload);
    else
      standing_.erase(event);
  }
  std::optional<Json> standing(const std::string& event) {
    std::lock_guard lk(state_mu_);
    auto it = standing_.find(event);
    if (it == standing_.end()) return std::nullopt;
    return it->second;
  }

  // Managed state, one value per type.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mu_);
    return state_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> state() {
    std::lock_guard lk(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::unordered_map<std::string, Json> standing_;
};

// Copyable handle to the runtime.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppRuntime> rt) : rt_(std::move(rt)) {}
  AppRuntime* operator->() const { return rt_.get(); }
  AppRuntime& runtime() const { return *rt_; }
  explicit operator bool() const { return rt_ != nullptr; }
  // For callbacks that the runtime itself keeps (tray handlers, event listeners): they must
  // not keep the runtime alive in turn.
  std::weak_ptr<AppRuntime> weak() const { return rt_; }

 private:
  std::shared_ptr<AppRuntime> rt_;
};

}  // namespace qm
