// The X11 hotkey facility against a real X server (run inside the headless session).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/hotkeys.h"
#include "tests/support/child_process.h"
#include "tests/support/env_guard.h"

// After gtest: Xlib's macros (None, Bool, ...) clash with its templates.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

// A second X client that types with XTest, as a user would.
class Typist {
 public:
  Typist() : dpy_(XOpenDisplay(nullptr)) {}
  ~Typist() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  ::KeyCode code(KeySym sym) { return XKeysymToKeycode(dpy_, sym); }
  void key(::KeyCode kc, bool down) {
    XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  void tap(KeySym sym, std::vector<KeySym> mods = {}) {
    for (KeySym m : mods) key(code(m), true);
    key(code(sym), true);
    key(code(sym), false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(code(*it), false);
  }
  Display* dpy() { return dpy_; }

 private:
  Display* dpy_;
};

// Collects events until `expected` have come (or 10 s passed), then for a short while more
// to catch any extra one.
std::vector<HotKeyEvent> drain(HotKeyEventQueue& q, size_t expected = 0,
                               std::chrono::milliseconds settle = 300ms) {
  std::vector<HotKeyEvent> out;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
    if (auto ev = q.take_for(100)) out.push_back(*ev);
  }
  while (auto ev = q.take_for(static_cast<int>(settle.count()))) out.push_back(*ev);
  return out;
}

int count(const std::vector<HotKeyEvent>& evs, uint32_t id, HotKeyEvent::State s) {
  int n = 0;
  for (auto& e : evs) n += e.id == id && e.state == s;
  return n;
}

// Whether another program can take the combination: tests/integration/hotkey_holder grabs it
// on a connection of its own ("held"), or cannot.
std::string hold_elsewhere(const std::string& hotkey) {
  testing::Child holder({QM_HOTKEY_HOLDER, hotkey});
  return holder.line().value_or("refused");
}

// Right after the session starts the window manager may still hold the keyboard now and then:
// once per run, wait until a typed combination with modifiers reaches a grab.
void wait_for_settled_keyboard(Typist& typist) {
  static bool settled = false;
  if (settled) return;
  auto probe = create_hotkey_manager();
  ASSERT_TRUE(probe) << probe.error();
  HotKey hk = *parse_hotkey("Control+Alt+Shift+F12");
  ASSERT_TRUE((*probe)->register_hotkey(hk));
  for (int i = 0; i < 50 && !settled; ++i) {
    typist.tap(XK_F12, {XK_Control_L, XK_Alt_L, XK_Shift_L});
    settled = drain(*(*probe)->events(), 0, 100ms).size() > 0;
  }
  ASSERT_TRUE(settled) << "typed keys never reached a grab";
}

class HotkeyX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(typist.ok()) << "no X display";
    wait_for_settled_keyboard(typist);
    auto m = create_hotkey_manager();
    ASSERT_TRUE(m) << m.error();
    mgr = *m;
  }
  Typist typist;
  std::shared_ptr<HotKeyManager> mgr;
};

TEST_F(HotkeyX11, PressAndReleaseOfRegisteredKeysOnly) {
  HotKey f9 = *parse_hotkey("F9");
  HotKey show = *parse_hotkey("Control+Alt+S");
  ASSERT_TRUE(mgr->register_hotkey(f9));
  ASSERT_TRUE(mgr->register_hotkey(show));
  typist.tap(XK_F9);
  typist.tap(XK_F10);
  typist.tap(XK_s);  // S without the modifiers is not the hotkey
  typist.tap(XK_s, {XK_Control_L, XK_Alt_L});
  auto evs = drain(*mgr->events(), 4);
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].id, f9.id());
  EXPECT_EQ(evs[0].state, HotKeyEvent::State::Pressed);
  EXPECT_EQ(evs[1].id, f9.id());
  EXPECT_EQ(evs[1].state, HotKeyEvent::State::Released);
  EXPECT_EQ(evs[2].id, 589861u);
  EXPECT_EQ(evs[2].state, HotKeyEvent::State::Pressed);
  EXPECT_EQ(evs[3].state, HotKeyEvent::State::Released);
}

TEST_F(HotkeyX11, FiresWithCapsLockAndNumLockOn) {
  HotKey f9 = *parse_hotkey("F9");
  ASSERT_TRUE(mgr->register_hotkey(f9));
  typist.tap(XK_Caps_Lock);
  typist.tap(XK_Num_Lock);
  typist.tap(XK_F9);
  typist.tap(XK_Caps_Lock);
  typist.tap(XK_F9);
  typist.tap(XK_Num_Lock);
  auto evs = drain(*mgr->events(), 4);
  EXPECT_EQ(count(evs, f9.id(), HotKeyEvent::State::Pressed), 2);
}

TEST_F(HotkeyX11, OnePressPerPhysicalPressWhileHeld) {
  // The server repeats a held key (about 25 times a second after 660 ms).
  XKeyboardControl kc;
  kc.auto_repeat_mode = AutoRepeatModeOn;
  XChangeKeyboardControl(typist.dpy(), KBAutoRepeatMode, &kc);
  HotKey f9 = *parse_hotkey("F9");
  ASSERT_TRUE(mgr->register_hotkey(f9));
  typist.key(typist.code(XK_F9), true);
  std::this_thread::sleep_for(1500ms);
  typist.key(typist.code(XK_F9), false);
  typist.tap(XK_F9);
  auto evs = drain(*mgr->events(), 4);
  EXPECT_EQ(count(evs, f9.id(), HotKeyEvent::State::Pressed), 2);
  EXPECT_EQ(count(evs, f9.id(), HotKeyEvent::State::Released), 2);
}

TEST_F(HotkeyX11, CombinationHeldElsewhereIsRefused) {
  auto other = create_hotkey_manager();
  ASSERT_TRUE(other) << other.error();
  HotKey f9 = *parse_hotkey("F9");
  ASSERT_TRUE((*other)->register_hotkey(f9));
  auto r = mgr->register_hotkey(f9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HotKey already registered: HotKey { mods: NONE, key: F9, id: 123 }");
  // Within one facility the same combination is refused too, under any spelling.
  HotKey f8 = *parse_hotkey("F8");
  ASSERT_TRUE(mgr->register_hotkey(f8));
  auto again = mgr->register_hotkey(*parse_hotkey("f8"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("HotKey already registered: ", 0), 0u);
  // The refused one left nothing behind: the holder still gets F9, we get F8.
  typist.tap(XK_F9);
  typist.tap(XK_F8);
  auto theirs = drain(*(*other)->events(), 2);
  auto ours = drain(*mgr->events(), 2);
  EXPECT_EQ(count(theirs, f9.id(), HotKeyEvent::State::Pressed), 1);
  EXPECT_EQ(count(ours, f9.id(), HotKeyEvent::State::Pressed), 0);
  EXPECT_EQ(count(ours, f8.id(), HotKeyEvent::State::Pressed), 1);
  // Once the holder lets go, the combination is free.
  other->reset();
  EXPECT_TRUE(mgr->register_hotkey(f9));
}

TEST_F(HotkeyX11, UnregisterStopsEvents) {
  HotKey f7 = *parse_hotkey("F7");
  ASSERT_TRUE(mgr->register_hotkey(f7));
  ASSERT_EQ(hold_elsewhere("F7"), "refused") << "registered, the key is ours alone";
  ASSERT_TRUE(mgr->unregister_hotkey(f7));
  typist.tap(XK_F7);
  EXPECT_TRUE(drain(*mgr->events(), 0, 600ms).empty());
  // Let go on the server too, not only in our own list.
  EXPECT_EQ(hold_elsewhere("F7"), "held");
  EXPECT_FALSE(mgr->unregister_hotkey(f7));
}

TEST_F(HotkeyX11, KeyboardMappingChangeRegrabs) {
  HotKey f9 = *parse_hotkey("F9");
  ASSERT_TRUE(mgr->register_hotkey(f9));
  Display* d = typist.dpy();
  int min_kc, max_kc, per;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  // Find a key code with no symbol and move F9 there.
  KeySym* map = XGetKeyboardMapping(d, static_cast<::KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  int spare = 0;
  for (int kc = max_kc; kc >= min_kc && spare == 0; --kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty &= map[(kc - min_kc) * per + i] == NoSymbol;
    if (empty) spare = kc;
  }
  XFree(map);
  ASSERT_NE(spare, 0);
  ::KeyCode old_kc = typist.code(XK_F9);
  KeySym none = NoSymbol, f9sym = XK_F9;
  XChangeKeyboardMapping(d, old_kc, 1, &none, 1);
  XChangeKeyboardMapping(d, spare, 1, &f9sym, 1);
  XSync(d, False);
  // The re-grab follows the MappingNotify: try until it has happened.
  std::vector<HotKeyEvent> evs;
  for (int i = 0; i < 25 && count(evs, f9.id(), HotKeyEvent::State::Pressed) == 0; ++i) {
    typist.key(static_cast<::KeyCode>(spare), true);
    typist.key(static_cast<::KeyCode>(spare), false);
    evs = drain(*mgr->events(), 0, 200ms);
  }
  // Put the layout back for the other tests.
  XChangeKeyboardMapping(d, spare, 1, &none, 1);
  XChangeKeyboardMapping(d, old_kc, 1, &f9sym, 1);
  XSync(d, False);
  EXPECT_EQ(count(evs, f9.id(), HotKeyEvent::State::Pressed), 1);
}

TEST(HotkeyX11NoDisplay, CreateFailsWithoutDisplay) {
  testing::EnvGuard env;
  env.unset("DISPLAY");
  auto m = create_hotkey_manager();
  env.set("DISPLAY", ":9999");
  auto bad = create_hotkey_manager();
  env.restore();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "no X display (DISPLAY is not set)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "cannot open X display :9999");
}

}  // namespace
}  // namespace qm
