#pragma once
// The GTK-backed application runtime behind AppHandle. GTK and WebKit are touched on the main
// thread only: calls from other threads are posted with g_idle_add_full.
//
// Window operations asked from another thread are carried out on the main thread and the
// caller waits for their outcome (so is_minimized can answer); on the main thread they run at
// once. A wait ends with an error once the event loop no longer takes tasks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/app_context.h"
#include "lib/app_handle.h"
#include "platform/store.h"
#include "shell/app.h"
#include "shell/bridge.h"

namespace qm::shell {

class GtkRuntime;
class XdgDeepLinks;

class GtkWindowHandle : public Window {
 public:
  GtkWindowHandle(GtkRuntime* rt, std::string label, GtkWindow* window)
      : rt_(rt), label_(std::move(label)), window_(window) {}
  std::string label() const override { return label_; }
  VoidResult show() override;
  VoidResult hide() override;
  VoidResult set_focus() override;
  VoidResult unminimize() override;
  std::expected<bool, std::string> is_minimized() override;
  VoidResult close();

  // Main thread only.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view = nullptr;
  void forget() { window_ = nullptr; }

 private:
  template <typename F>
  auto on_main(F f) -> decltype(f());
  GtkRuntime* rt_;
  std::string label_;
  GtkWindow* window_;  // null once destroyed
};

class GtkRuntime : public AppRuntime {
 public:
  explicit GtkRuntime(AppContext context);
  ~GtkRuntime() override;

  bool emit(const std::string& event, const Json& payload) override;
  uint64_t listen(const std::string& event, EventHandler handler) override;
  void unlisten(uint64_t id) override;
  bool run_on_main_thread(std::function<void()> task) override;
  bool run_on_main_thread_after(std::chrono::milliseconds delay,
                                std::function<void()> task) override;
  std::shared_ptr<Window> window(const std::string& label) override;
  VoidResult create_tray(TrayDefinition def) override;
  std::shared_ptr<Tray> tray_by_id(const std::string& id) override;
  using AppRuntime::store;
  std::expected<std::shared_ptr<Store>, std::string> store(const std::string& file,
                                                           Links links) override;
  VoidResult open_url(const std::string& url) override;
  std::vector<std::string> deep_link_schemes() override;
  VoidResult deep_link_register_all() override;
  std::expected<std::optional<std::vector<std::string>>, std::string> deep_link_get_current()
      override;
  void deep_link_set_current(std::vector<std::string> links) override;
  void exit(int code) override;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // The loop stops taking tasks (it has quit or is about to).
  bool accepting() const { return accepting_.load(); }
  const AppContext& context() const { return context_; }
  PageListeners& page_listeners() { return page_listeners_; }

  // Main thread.
  void add_window(std::shared_ptr<GtkWindowHandle> w);
  void window_destroyed(const std::string& label);
  std::vector<std::shared_ptr<GtkWindowHandle>> windows();
  std::vector<std::shared_ptr<Tray>> trays();
  // Quits the loop with this status (main thread).
  void quit(int code);
  int exit_status() const { return exit_status_; }
  void close_loop() { accepting_ = false; }
  // The deep-link facility (none: no schemes, no links).
  void set_deep_links(std::shared_ptr<XdgDeepLinks> links) { deep_links_ = std::move(links); }

 private:
  std::thread::id main_thread_;
  std::atomic<bool> accepting_{true};
  AppContext context_;
  int exit_status_ = 0;
  bool quitting_ = false;

  std::mutex mu_;
  uint64_t next_listener_ = 1;
  std::map<uint64_t, std::pair<std::string, EventHandler>> listeners_;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>> windows_;
  std::map<std::string, std::shared_ptr<Tray>> trays_;
  std::shared_ptr<XdgDeepLinks> deep_links_;
  PageListeners page_listeners_;
  StoreRegistry stores_;
};

}  // namespace qm::shell
