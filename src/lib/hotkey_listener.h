#pragma once
// The hotkey listener thread: turns presses of the three system-wide hotkeys into actions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/app_handle.h"
#include "platform/hotkeys.h"

namespace qm {

struct HotkeyIds {
  uint32_t show = 0;
  uint32_t cancel = 0;
  uint32_t record = 0;
};

enum class ListenerStep {
  Idle,     // nothing queued: the loop sleeps
  Handled,  // an event was taken (and acted on when it was a press)
  NoState,  // AppState is not managed: a wiring fault that ends the listener
};

// Takes one event from the queue and acts on it.
ListenerStep hotkey_listener_step(const AppHandle& app, const HotkeyIds& ids,
                                  HotKeyEventQueue& events);

// The thread body. Runs until AppState turns out to be missing; sleeps 200 ms whenever the
// queue is empty. `sleep` is replaceable for tests.
void hotkey_listener_loop(AppHandle app, HotkeyIds ids, std::shared_ptr<HotKeyEventQueue> events,
                          const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace qm
