// A small program around the tray facility for the tray tests: the status model's tray on a
// GLib main loop, driven by lines on standard input, reporting window and exit requests on
// standard output.
//   status STATE      set_status(STATE, "…")
//   quit              end with status 0
#include <gio/gio.h>
#include <glib-unix.h>

#include <iostream>

#include "lib/status.h"
#include "shell/linux/tray_sni.h"
#include "tests/support/test_runtime.h"

namespace {

// Shared by main, the input watch and ProbeRuntime::exit: the watch is a captureless lambda passed
// as a plain function pointer, so it can reach the loop only through a global.
GMainLoop* loop = nullptr;
// Returned by main. It stays 0 when input ends or "quit" is read, and takes a code only when
// something calls ProbeRuntime::exit.
int exit_status = 0;

// Prints each show and focus request on standard output before passing it on, so whatever drives
// the probe sees the window requests the tray makes.
class ProbeWindow : public qm::testing::TestWindow {
 public:
  ProbeWindow() : TestWindow("main") {}
  qm::VoidResult show() override {
    std::cout << "window show" << std::endl;
    return TestWindow::show();
  }
  qm::VoidResult set_focus() override {
    std::cout << "window focus" << std::endl;
    return TestWindow::set_focus();
  }
};

// Gives the test runtime a real SNI tray and keeps it under its id so tray_by_id finds it again.
// exit reports the code and stops the loop instead of ending the process.
class ProbeRuntime : public qm::testing::TestRuntime {
 public:
  qm::VoidResult create_tray(qm::TrayDefinition def) override {
    // Copied first, because def is moved into create_sni_tray on the next line.
    std::string id = def.id;
    auto t = qm::shell::create_sni_tray(std::move(def));
    if (!t) return std::unexpected(t.error());
    trays_[id] = *t;
    return {};
  }
  std::shared_ptr<qm::Tray> tray_by_id(const std::string& id) override {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
  }
  void exit(int code) override {
    std::cout << "exit " << code << std::endl;
    exit_status = code;
    g_main_loop_quit(loop);
  }
  std::map<std::string, std::shared_ptr<qm::Tray>> trays_;
};

}  // namespace

int main() {
  loop = g_main_loop_new(nullptr, FALSE);
  auto rt = std::make_shared<ProbeRuntime>();
  rt->main_window = std::make_shared<ProbeWindow>();
  qm::AppHandle app(rt);
  // Exit status 101 marks a failed tray build, apart from any status exit() could set.
  if (auto r = qm::build_tray(app); !r) {
    std::cerr << "build_tray: " << r.error() << "\n";
    return 101;
  }
  // Tells the driver that the tray exists and lines may now be sent.
  std::cout << "ready" << std::endl;

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](GIOChannel* ch, GIOCondition, gpointer data) -> gboolean {
        auto* app = static_cast<qm::AppHandle*>(data);
        gchar* line = nullptr;
        gsize len = 0;
        // Reads one whole line. End of input, including the HUP after the writer closes, gives a
        // status other than NORMAL, which stops the loop and removes the watch.
        GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
        if (st != G_IO_STATUS_NORMAL) {
          g_main_loop_quit(loop);
          return G_SOURCE_REMOVE;
        }
        std::string cmd(line, len);
        g_free(line);
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
        // A prefix test. substr(7) drops "status ", so "status busy" sets the state "busy".
        if (cmd.rfind("status ", 0) == 0) {
          qm::set_status(*app, cmd.substr(7), "message");
          std::cout << "ok" << std::endl;
        } else if (cmd == "quit") {
          g_main_loop_quit(loop);
        }
        return G_SOURCE_CONTINUE;
      },
      &app);
  g_main_loop_run(loop);
  // Releases the trays after the loop has stopped and before app and rt go out of scope.
  rt->trays_.clear();
  return exit_status;
}
