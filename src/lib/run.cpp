#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "audio/audio_worker.h"

namespace qm {

void hide_on_minimize(Window& window, const WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::Resized) return;
  auto minimized = window.is_minimized();
  if (!minimized || !*minimized) return;
  // Hide first: un-minimising first lets the window manager map the window again, and the
  // hidden window would keep its iconified state and never come back.
  (void)window.hide();
  (void)window.unminimize();
}

void fatal_startup(std::string_view message, std::string_view error) {
  std::string line(message);
  if (!error.empty()) line += ": " + std::string(error);
  line += "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

std::shared_ptr<AppState> start_core() {
  auto recording = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_channel<AudioCmd>();
  try {
    // Nobody joins the worker: it lives as long as the process.
    std::thread([rx = std::move(rx), recording]() mutable {
      audio_worker_loop(std::move(rx), recording);
    }).detach();
  } catch (const std::system_error& e) {
    fatal_startup("failed to spawn thread", e.what());
  }
  auto state = std::make_shared<AppState>();
  state->tx = std::move(tx);
  state->recording = std::move(recording);
  return state;
}

}  // namespace qm
