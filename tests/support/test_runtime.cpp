#include "tests/support/test_runtime.h"

namespace qm::testing {

namespace {
VoidResult fail_or_ok(bool fail) {
  if (fail) return std::unexpected(std::string("window operation failed"));
  return {};
}
}  // namespace

// The call is logged and counted even when fail_ops makes it fail, and a failed call leaves the
// window state unchanged.
VoidResult TestWindow::show() {
  std::lock_guard lk(mu);
  calls.push_back("show");
  ++show_calls;
  if (fail_ops) return fail_or_ok(true);
  visible = true;
  return {};
}
VoidResult TestWindow::hide() {
  std::lock_guard lk(mu);
  calls.push_back("hide");
  if (fail_ops) return fail_or_ok(true);
  visible = false;
  return {};
}
VoidResult TestWindow::set_focus() {
  std::lock_guard lk(mu);
  calls.push_back("focus");
  ++focus_calls;
  if (fail_ops) return fail_or_ok(true);
  focused = true;
  return {};
}
VoidResult TestWindow::unminimize() {
  std::lock_guard lk(mu);
  calls.push_back("unminimize");
  if (fail_ops) return fail_or_ok(true);
  minimized = false;
  return {};
}
std::expected<bool, std::string> TestWindow::is_minimized() {
  std::lock_guard lk(mu);
  if (fail_ops) return std::unexpected(std::string("window operation failed"));
  return minimized;
}

VoidResult TestTray::set_icon(const RgbaImage& icon) {
  std::lock_guard lk(mu);
  def.icon = icon;
  return {};
}
VoidResult TestTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard lk(mu);
  def.tooltip = tooltip;
  return {};
}

// With no folder given, the runtime owns a TempDir and uses its "data" subfolder. If that folder
// could not be made, data_dir_ stays empty.
TestRuntime::TestRuntime(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
  if (data_dir_.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    if (!own_dir_->path.empty()) data_dir_ = own_dir_->path / "data";
  }
}

TestRuntime::~TestRuntime() = default;

// The event is recorded even when emit_fails makes this return false. Matching handlers are copied
// under the lock and called after it is released, so a handler may call listen, unlisten or emit
// without deadlocking on mu. The payload is serialised once, and every handler gets the same text.
bool TestRuntime::emit(const std::string& event, const Json& payload) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lk(mu);
    events.push_back({event, payload});
    if (emit_fails) return false;
    for (auto& [id, l] : listeners_) {
      if (l.first == event) handlers.push_back(l.second);
    }
  }
  const std::string text = payload.dump();
  for (auto& h : handlers) h(text);
  return true;
}

uint64_t TestRuntime::listen(const std::string& event, EventHandler handler) {
  std::lock_guard lk(mu);
  uint64_t id = next_listener_++;
  listeners_[id] = {event, std::move(handler)};
  return id;
}

void TestRuntime::unlisten(uint64_t id) {
  std::lock_guard lk(mu);
  listeners_.erase(id);
}

bool TestRuntime::run_on_main_thread(std::function<void()> task) {
  {
    std::lock_guard lk(mu);
    if (main_queue_closed) return false;
    // With run_main_at_once set, the task runs at once on the caller's thread, outside the lock.
    if (!run_main_at_once) {
      main_queue_.push_back(std::move(task));
      return true;
    }
  }
  task();
  return true;
}

bool TestRuntime::run_on_main_thread_after(std::chrono::milliseconds delay,
                                           std::function<void()> task) {
  std::lock_guard lk(mu);
  if (main_queue_closed) return false;
  // The due time is relative to the virtual clock, not the wall clock.
  delayed_.emplace(clock_ + delay, std::move(task));
  return true;
}

// Runs due tasks in order of due time, with clock_ set to each task's time while it runs. The lock
// is dropped around each call, so a task may post more delayed work, and that work also runs in
// this call if it falls due by `until`. For example, from 0 with tasks at 50 and 120, advance(100)
// runs the first, ends with clock_ at 100, and leaves the second.
void TestRuntime::advance(std::chrono::milliseconds by) {
  std::unique_lock lk(mu);
  const auto until = clock_ + by;
  while (!delayed_.empty() && delayed_.begin()->first <= until) {
    auto first = delayed_.begin();
    clock_ = first->first;
    auto task = std::move(first->second);
    delayed_.erase(first);
    lk.unlock();
    task();
    lk.lock();
  }
  clock_ = until;
}

size_t TestRuntime::delayed_tasks() {
  std::lock_guard lk(mu);
  return delayed_.size();
}

// Tasks queued by a running task are also run before this returns. The count includes them.
size_t TestRuntime::drain_main() {
  size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lk(mu);
      if (main_queue_.empty()) return n;
      task = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    task();
    ++n;
  }
}

std::shared_ptr<Window> TestRuntime::window(const std::string& label) {
  std::lock_guard lk(mu);
  if (main_window && label == main_window->label()) return main_window;
  return nullptr;
}

VoidResult TestRuntime::create_tray(TrayDefinition def) {
  std::lock_guard lk(mu);
  if (tray_fails) return std::unexpected(std::string("tray icon cannot be created"));
  // The id is copied before def is moved from. A second tray with the same id replaces the first.
  std::string id = def.id;
  trays_[id] = std::make_shared<TestTray>(std::move(def));
  return {};
}

std::shared_ptr<Tray> TestRuntime::tray_by_id(const std::string& id) { return test_tray(id); }

std::shared_ptr<TestTray> TestRuntime::test_tray(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<Store>, std::string> TestRuntime::store(const std::string& file,
                                                                      Links links) {
  std::lock_guard lk(mu);
  // store_error is checked before the cache, so it fails even for a file already opened. The links
  // only matter when a file is first opened.
  if (!store_error.empty()) return std::unexpected(store_error);
  auto it = stores_.find(file);
  if (it != stores_.end()) return it->second;
  auto s = Store::open(data_dir_, file, links);
  stores_[file] = s;
  return s;
}

VoidResult TestRuntime::open_url(const std::string& url) {
  std::lock_guard lk(mu);
  if (!open_url_error.empty()) return std::unexpected(open_url_error);
  // Only successful calls are recorded.
  opened_urls.push_back(url);
  return {};
}

std::vector<std::string> TestRuntime::deep_link_schemes() {
  std::lock_guard lk(mu);
  return schemes;
}

VoidResult TestRuntime::deep_link_register_all() {
  std::lock_guard lk(mu);
  if (!register_error.empty()) return std::unexpected(register_error);
  return {};
}

std::expected<std::optional<std::vector<std::string>>, std::string>
TestRuntime::deep_link_get_current() {
  std::lock_guard lk(mu);
  return current_links;
}

void TestRuntime::deep_link_set_current(std::vector<std::string> links) {
  std::lock_guard lk(mu);
  current_links = std::move(links);
}

// Only records the code; the process keeps running.
void TestRuntime::exit(int code) {
  std::lock_guard lk(mu);
  exit_code = code;
}

std::vector<RecordedEvent> TestRuntime::events_named(const std::string& name) {
  std::lock_guard lk(mu);
  std::vector<RecordedEvent> out;
  for (auto& e : events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

}  // namespace qm::testing
