/*
 * Implements the GTK application runtime: window handles, event delivery, main-thread task posting
 * and shutdown. Each window operation goes through on_main, which runs the GTK call directly on
 * the main thread or posts it with run_on_main_thread and blocks until a result arrives or the
 * task is discarded. GtkRuntime keeps its listeners, windows and trays in maps under one mutex.
 * Reads copy entries out under the lock so that handlers run after it is released. Events reach
 * native listeners synchronously as JSON text, then page listeners as script evaluated in every
 * web view on the main thread.
 */
#include "shell/linux/gtk_runtime.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "shell/linux/deep_link_xdg.h"
#include "shell/linux/tray_sni.h"

namespace qm::shell {

namespace {

// As a GLib source callback, returning G_SOURCE_REMOVE makes each posted task run at most once.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
// Destroy-notify for the boxed task; it runs whether or not the task was dispatched, so the
// captured state is always released.
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// ---- windows ------------------------------------------------------------------------------

template <typename F>
auto GtkWindowHandle::on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  // Posting and waiting here would deadlock, because the loop cannot dispatch while its own thread
  // blocks.
  if (rt_->on_main_thread()) return f();
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
    bool dropped = false;
  };
  // Shared by the waiter, the task and the guard, so it outlives whichever of them ends last.
  auto w = std::make_shared<Wait>();
  // The guard answers "dropped" when the task is destroyed without running (loop gone).
  struct Guard {
    std::shared_ptr<Wait> w;
    // Runs when the last reference goes, which is when the task's closure is destroyed after
    // running or without running; an unset result then means the task was dropped.
    ~Guard() {
      std::lock_guard lk(w->mu);
      if (!w->result) w->dropped = true;
      w->cv.notify_all();
    }
  };
  auto guard = std::shared_ptr<Guard>(new Guard{w});
  bool posted = rt_->run_on_main_thread([f = std::move(f), w, guard]() mutable {
    R r = f();
    std::lock_guard lk(w->mu);
    w->result = std::move(r);
    w->cv.notify_all();
  });
  // The waiter must not hold the guard, or a task destroyed unrun would never run ~Guard and the
  // wait below would never end.
  guard.reset();
  // A refused task has already been destroyed, so the guard has marked it dropped; the error is
  // returned without waiting.
  if (!posted) return std::unexpected(std::string("the event loop has stopped"));
  std::unique_lock lk(w->mu);
  // The predicate covers spurious wakeups; either a result or a drop ends the wait.
  w->cv.wait(lk, [&] { return w->result.has_value() || w->dropped; });
  if (!w->result) return std::unexpected(std::string("the event loop has stopped"));
  return std::move(*w->result);
}

namespace {
std::string gone(const std::string& label) { return "window " + label + " no longer exists"; }
}  // namespace

VoidResult GtkWindowHandle::show() {
  return on_main([this]() -> VoidResult {
    // window_ is read on the main thread, the same thread on which window_destroyed clears it, so
    // a handle kept after destruction gets this error.
    if (!window_) return std::unexpected(gone(label_));
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

VoidResult GtkWindowHandle::hide() {
  return on_main([this]() -> VoidResult {
    if (!window_) return std::unexpected(gone(label_));
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

VoidResult GtkWindowHandle::set_focus() {
  return on_main([this]() -> VoidResult {
    if (!window_) return std::unexpected(gone(label_));
    // A window manager with focus-stealing prevention honours a present only with a current
    // timestamp; the X server's time is current whatever event led here.
    guint32 ts = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // With no GdkWindow yet, or on a non-X11 backend, the timestamp stays GDK_CURRENT_TIME.
    if (gw && GDK_IS_X11_WINDOW(gw)) ts = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(window_, ts);
    return {};
  });
}

VoidResult GtkWindowHandle::unminimize() {
  return on_main([this]() -> VoidResult {
    if (!window_) return std::unexpected(gone(label_));
    gtk_window_deiconify(window_);
    return {};
  });
}

std::expected<bool, std::string> GtkWindowHandle::is_minimized() {
  return on_main([this]() -> std::expected<bool, std::string> {
    if (!window_) return std::unexpected(gone(label_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // An unrealized widget has no GdkWindow, so it counts as not minimized rather than as an
    // error.
    if (!gw) return false;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

VoidResult GtkWindowHandle::close() {
  return on_main([this]() -> VoidResult {
    if (!window_) return std::unexpected(gone(label_));
    gtk_window_close(window_);
    return {};
  });
}

// ---- runtime ------------------------------------------------------------------------------

GtkRuntime::GtkRuntime(AppContext context)
    : main_thread_(std::this_thread::get_id()),
      context_(std::move(context)),
      stores_(context_.configuration.identifier) {}

GtkRuntime::~GtkRuntime() = default;

// The result only tells whether the page part was posted; native handlers have already run even
// when it is false.
bool GtkRuntime::emit(const std::string& event, const Json& payload) {
  std::vector<EventHandler> core;
  {
    std::lock_guard lk(mu_);
    // The map is ordered by id, so handlers for one event run in registration order.
    for (const auto& [id, l] : listeners_)
      if (l.first == event) core.push_back(l.second);
  }
  if (!core.empty()) {
    // The payload is serialized once and only when some native handler wants it.
    std::string text = dump_json(payload);
    for (auto& h : core) h(text);
  }
  // The page's listeners are looked up when the script runs, on the main thread.
  return run_on_main_thread([this, event, payload] {
    auto ids = page_listeners_.handlers(event);
    if (ids.empty()) return;
    std::string js = emit_script(event, payload, ids);
    // windows() takes its own copy under mu_; evaluation results and errors are ignored.
    for (auto& w : windows())
      if (w->view)
        webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
  });
}

uint64_t GtkRuntime::listen(const std::string& event, EventHandler handler) {
  std::lock_guard lk(mu_);
  // Ids start at 1 and only increase, so one is never reused; unlisten of an unknown id erases
  // nothing.
  uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(event, std::move(handler)));
  return id;
}

void GtkRuntime::unlisten(uint64_t id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

bool GtkRuntime::run_on_main_thread(std::function<void()> task) {
  // Once close_loop clears accepting_, tasks are refused even on the main thread.
  if (!accepting_) return false;
  if (on_main_thread()) {
    task();
    return true;
  }
  // Never g_main_context_invoke: before the loop runs it would run the task right here.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  drop_task);
  return true;
}

bool GtkRuntime::run_on_main_thread_after(std::chrono::milliseconds delay,
                                          std::function<void()> task) {
  if (!accepting_) return false;
  // Negative delays are clamped, so -5 ms becomes 0. Unlike run_on_main_thread, this path always
  // goes through the loop, even on the main thread.
  auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, new std::function<void()>(std::move(task)),
                     drop_task);
  return true;
}

std::shared_ptr<Window> GtkRuntime::window(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

void GtkRuntime::add_window(std::shared_ptr<GtkWindowHandle> w) {
  std::lock_guard lk(mu_);
  // A second window with the same label replaces the first handle in the map.
  windows_[w->label()] = std::move(w);
}

std::vector<std::shared_ptr<GtkWindowHandle>> GtkRuntime::windows() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<GtkWindowHandle>> out;
  for (auto& [l, w] : windows_) out.push_back(w);
  return out;
}

std::vector<std::shared_ptr<Tray>> GtkRuntime::trays() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Tray>> out;
  for (auto& [id, t] : trays_) out.push_back(t);
  return out;
}

void GtkRuntime::window_destroyed(const std::string& label) {
  bool last;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it != windows_.end()) {
      // Handles held elsewhere stay alive, so they are cut off from the widget, and emit stops
      // evaluating scripts in this view.
      it->second->forget();
      it->second->view = nullptr;
      windows_.erase(it);
    }
    // Computed under the lock; quit runs after it is released. The check also holds for an unknown
    // label, so the call can quit even when nothing was erased.
    last = windows_.empty();
  }
  // The last window gone ends the program.
  if (last) quit(0);
}

void GtkRuntime::quit(int code) {
  // Only the first call counts. For example, exit(3) followed by the last window closing keeps the
  // status at 3.
  if (quitting_) return;
  quitting_ = true;
  exit_status_ = code;
  gtk_main_quit();
}

VoidResult GtkRuntime::create_tray(TrayDefinition def) {
  // The id is copied before def is moved; a tray with an existing id replaces the old one.
  std::string id = def.id;
  auto tray = create_sni_tray(std::move(def));
  if (!tray) return std::unexpected(tray.error());
  std::lock_guard lk(mu_);
  trays_[id] = *tray;
  return {};
}

std::shared_ptr<Tray> GtkRuntime::tray_by_id(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<Store>, std::string> GtkRuntime::store(const std::string& file,
                                                                     Links links) {
  return stores_.open(file, links);
}

VoidResult GtkRuntime::open_url(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    // GLib's message is preferred, and the error is freed once it has been copied.
    std::string msg = err ? err->message : "cannot open " + url;
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  return {};
}

std::vector<std::string> GtkRuntime::deep_link_schemes() {
  if (deep_links_) return deep_links_->schemes();
  return {};
}

VoidResult GtkRuntime::deep_link_register_all() {
  if (deep_links_) return deep_links_->register_all();
  return std::unexpected(std::string("the deep-link facility is not part of this application"));
}

std::expected<std::optional<std::vector<std::string>>, std::string>
GtkRuntime::deep_link_get_current() {
  if (deep_links_) return deep_links_->get_current();
  // Without the facility, there is simply no current link, which is not an error.
  return std::optional<std::vector<std::string>>{};
}

void GtkRuntime::deep_link_set_current(std::vector<std::string> links) {
  if (deep_links_) deep_links_->set_current(std::move(links));
}

void GtkRuntime::exit(int code) {
  if (on_main_thread()) {
    quit(code);
    return;
  }
  (void)run_on_main_thread([this, code] { quit(code); });
}

}  // namespace qm::shell
