#pragma once
// The system-wide hotkey facility: hotkey texts ("Ctrl+Alt+R"), registration with the
// windowing system, and a queue of press and release events for one consumer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Modifier bits of a hotkey id (the id is mods << 16 | key position).
namespace hotkey_mods {
inline constexpr uint32_t kAlt = 1u << 0;
inline constexpr uint32_t kControl = 1u << 3;
inline constexpr uint32_t kShift = 1u << 9;
inline constexpr uint32_t kSuper = 1u << 13;
}  // namespace hotkey_mods

// Physical keys, in the order of the W3C UI Events `code` values; the position is part of the
// hotkey id, so the order never changes (new keys go at the end).
// One row per group of keys.
// clang-format off
enum class KeyCode : uint16_t {
  Backquote, Backslash, BracketLeft, BracketRight, Comma,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  Equal, IntlBackslash, IntlRo, IntlYen,
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Minus, Period, Quote, Semicolon, Slash,
  AltLeft, AltRight, Backspace, CapsLock, ContextMenu, ControlLeft, ControlRight, Enter,
  MetaLeft, MetaRight, ShiftLeft, ShiftRight, Space, Tab,
  Convert, KanaMode, Lang1, Lang2, Lang3, Lang4, Lang5, NonConvert,
  Delete, End, Help, Home, Insert, PageDown, PageUp,
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  NumLock, Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8,
  Numpad9, NumpadAdd, NumpadBackspace, NumpadClear, NumpadClearEntry, NumpadComma,
  NumpadDecimal, NumpadDivide, NumpadEnter, NumpadEqual, NumpadHash, NumpadMemoryAdd,
  NumpadMemoryClear, NumpadMemoryRecall, NumpadMemoryStore, NumpadMemorySubtract,
  NumpadMultiply, NumpadParenLeft, NumpadParenRight, NumpadStar, NumpadSubtract,
  Escape, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Fn, FnLock, PrintScreen, ScrollLock, Pause,
  BrowserBack, BrowserFavorites, BrowserForward, BrowserHome, BrowserRefresh, BrowserSearch,
  BrowserStop, Eject, LaunchApp1, LaunchApp2, LaunchMail,
  MediaPlayPause, MediaSelect, MediaStop, MediaTrackNext, MediaTrackPrevious,
  Power, Sleep, AudioVolumeDown, AudioVolumeMute, AudioVolumeUp, WakeUp,
  MediaPlay, MediaPause,
};
// clang-format on

// The `code` name of the key ("KeyS", "F9").
std::string_view key_code_name(KeyCode key);

struct HotKey {
  uint32_t mods = 0;  // hotkey_mods bits
  KeyCode key = KeyCode::F9;

  uint32_t id() const { return (mods << 16) | static_cast<uint32_t>(key); }
  // "HotKey { mods: CONTROL | ALT, key: KeyS, id: 589861 }"
  std::string description() const;
  bool operator==(const HotKey&) const = default;
};

// Reads a hotkey text: modifier words and one key joined by "+", case ignored. The error
// names what is wrong; callers that fall back to a default do not show it.
std::expected<HotKey, std::string> parse_hotkey(std::string_view text);

struct HotKeyEvent {
  enum class State { Pressed, Released };
  uint32_t id = 0;
  State state = State::Pressed;
};

// The events of the registered hotkeys: filled by the facility's own thread, taken by one
// consumer without waiting.
class HotKeyEventQueue {
 public:
  void push(HotKeyEvent ev) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      q_.push_back(ev);
    }
    cv_.notify_one();
  }
  std::optional<HotKeyEvent> try_take() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    HotKeyEvent ev = q_.front();
    q_.pop_front();
    return ev;
  }
  // For tests and benchmarks: waits up to `timeout_ms` for an event.
  std::optional<HotKeyEvent> take_for(int timeout_ms) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    HotKeyEvent ev = q_.front();
    q_.pop_front();
    return ev;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HotKeyEvent> q_;
  bool closed_ = false;
};

class HotKeyManager {
 public:
  virtual ~HotKeyManager() = default;
  // Fails with "HotKey already registered: " and the description when this program or
  // another one holds the combination already.
  virtual std::expected<void, std::string> register_hotkey(const HotKey& hk) = 0;
  virtual std::expected<void, std::string> unregister_hotkey(const HotKey& hk) = 0;
  virtual std::shared_ptr<HotKeyEventQueue> events() = 0;
  // Lets go of every registered combination for a while (a new copy of the program takes
  // them over) and takes them back; the registrations stay. The error of taking back names
  // the first combination that another program holds by then. Facilities without a
  // windowing system's grabs have nothing to let go of.
  virtual void suspend_all() {}
  virtual std::expected<void, std::string> resume_all() { return {}; }
};

// The platform's facility (on Linux: X11 grabs on a connection and thread of its own).
std::expected<std::shared_ptr<HotKeyManager>, std::string> create_hotkey_manager();

}  // namespace qm
