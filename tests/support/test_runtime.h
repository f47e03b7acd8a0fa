#pragma once
// A headless runtime behind AppHandle for the core's tests: events, tray, windows and the
// opener are recorded; the main-thread queue is drained by the test (or runs at once);
// stores live in a temporary data folder.
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "lib/app_handle.h"
#include "platform/store.h"
#include "tests/support/files.h"

namespace qm::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class TestWindow : public Window {
 public:
  explicit TestWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  VoidResult show() override;
  VoidResult hide() override;
  VoidResult set_focus() override;
  VoidResult unminimize() override;
  std::expected<bool, std::string> is_minimized() override;

  std::mutex mu;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  int show_calls = 0;
  int focus_calls = 0;
  std::vector<std::string> calls;  // "show", "hide", "focus", "unminimize" in order
  bool fail_ops = false;           // every operation fails

 private:
  std::string label_;
};

class TestTray : public Tray {
 public:
  explicit TestTray(TrayDefinition def) : def(std::move(def)) {}
  VoidResult set_icon(const RgbaImage& icon) override;
  VoidResult set_tooltip(const std::string& tooltip) override;
  std::mutex mu;
  TrayDefinition def;  // icon and tooltip follow the changes
};

class TestRuntime : public AppRuntime {
 public:
  // data_dir: the folder of the store files (a fresh temporary folder when empty).
  explicit TestRuntime(std::filesystem::path data_dir = {});
  ~TestRuntime() override;

  bool emit(const std::string& event, const Json& payload) override;
  uint64_t listen(const std::string& event, EventHandler handler) override;
  void unlisten(uint64_t id) override;
  bool run_on_main_thread(std::function<void()> task) override;
  // Kept until advance() has moved the test's clock past its time.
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

  // Test controls and records. All guarded by mu.
  std::mutex mu;
  std::vector<RecordedEvent> events;
  std::vector<std::string> opened_urls;
  std::optional<int> exit_code;
  bool emit_fails = false;
  bool main_queue_closed = false;  // run_on_main_thread refuses
  bool run_main_at_once = true;    // false: tasks wait in main_queue until drain_main()
  std::string open_url_error;      // non-empty: open_url fails with it
  std::string store_error;         // non-empty: store() fails with it
  std::string register_error;      // non-empty: deep_link_register_all fails with it
  std::optional<std::vector<std::string>> current_links;
  std::vector<std::string> schemes{"quillmote"};
  bool tray_fails = false;
  std::shared_ptr<TestWindow> main_window = std::make_shared<TestWindow>("main");

  // Runs every queued main-thread task; returns how many ran.
  size_t drain_main();
  // Moves the test's clock on by `by`, running each delayed task whose time has come (also
  // those that they schedule), in the order of their times.
  void advance(std::chrono::milliseconds by);
  size_t delayed_tasks();
  std::shared_ptr<TestTray> test_tray(const std::string& id);
  std::vector<RecordedEvent> events_named(const std::string& name);
  std::filesystem::path data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<TempDir> own_dir_;  // the folder made for data_dir_, if any
  std::deque<std::function<void()>> main_queue_;
  std::chrono::milliseconds clock_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> delayed_;
  std::map<uint64_t, std::pair<std::string, EventHandler>> listeners_;
  uint64_t next_listener_ = 1;
  std::map<std::string, std::shared_ptr<TestTray>> trays_;
  std::map<std::string, std::shared_ptr<Store>> stores_;
};

// A handle with a fresh TestRuntime; the runtime stays reachable through rt.
struct TestApp {
  std::shared_ptr<TestRuntime> rt = std::make_shared<TestRuntime>();
  AppHandle app{rt};
};

}  // namespace qm::testing
