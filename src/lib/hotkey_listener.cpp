#include "lib/hotkey_listener.h"

#include <iostream>
#include <thread>

#include "lib/app_state.h"
#include "lib/flow.h"
#include "lib/recording.h"
#include "lib/status.h"

namespace qm {

ListenerStep hotkey_listener_step(const AppHandle& app, const HotkeyIds& ids,
                                  HotKeyEventQueue& events) {
  auto ev = events.try_take();
  if (!ev) return ListenerStep::Idle;
  if (ev->state != HotKeyEvent::State::Pressed) return ListenerStep::Handled;

  // Order matters when two hotkeys share an id: show, then cancel, then record.
  if (ev->id == ids.show) {
    show_main_window(app);
  } else if (ev->id == ids.cancel) {
    auto state = app->state<AppState>();
    if (!state) return ListenerStep::NoState;
    cancel_recording(app, *state);
  } else if (ev->id == ids.record) {
    auto state = app->state<AppState>();
    if (!state) return ListenerStep::NoState;
    if (state->recording && state->recording->load()) {
      // Reports to the user through the status itself.
      (void)stop_and_transcribe(app, *state);
    } else {
      // Reads `recording` again, so a capture the page started meanwhile is left alone.
      start_recording(app, *state);
    }
  }
  return ListenerStep::Handled;
}

void hotkey_listener_loop(AppHandle app, HotkeyIds ids, std::shared_ptr<HotKeyEventQueue> events,
                          const std::function<void(std::chrono::milliseconds)>& sleep) {
  constexpr std::chrono::milliseconds kPoll{200};
  for (;;) {
    switch (hotkey_listener_step(app, ids, *events)) {
      case ListenerStep::Idle:
        if (sleep) {
          sleep(kPoll);
        } else {
          std::this_thread::sleep_for(kPoll);
        }
        break;
      case ListenerStep::Handled:
        break;
      case ListenerStep::NoState:
        std::cerr << "hotkey listener: application state missing; hotkeys disabled\n";
        return;
    }
  }
}

}  // namespace qm
