// The keyboard synthesiser on XTest. One display connection per synthesiser.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/keyboard.h"

namespace qm::keyboard {
namespace {

using Clock = std::chrono::steady_clock;

// A key mapped for one click is taken back no sooner than this: clients reload the keyboard
// map when told of the change, and one that reloads after the restore types nothing.
constexpr std::chrono::milliseconds kRemapHold{100};

KeySym keysym_of(char32_t c) {
  // Latin-1 keysyms are the code points; the rest are Unicode keysyms.
  return c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 | c);
}

class XTestSynth : public Synth {
 public:
  explicit XTestSynth(Display* dpy) : dpy_(dpy) {
    int op, ev, err, major = XkbMajorVersion, minor = XkbMinorVersion;
    has_xkb_ = XkbQueryExtension(dpy_, &op, &ev, &err, &major, &minor);
  }

  ~XTestSynth() override {
    for (auto kc : held_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    XSync(dpy_, False);
    if (remapped_) {
      std::this_thread::sleep_until(remapped_at_ + kRemapHold);
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy_, *remapped_, 1, &none, 1);
      XSync(dpy_, False);
    }
    XCloseDisplay(dpy_);
  }

  bool release_held_modifiers() override {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    XModifierKeymap* mods = XGetModifierMapping(dpy_);
    if (!mods) return false;
    bool ok = true;
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
      KeyCode kc = mods->modifiermap[i];
      if (kc && (keys[kc / 8] & (1 << (kc % 8))))
        ok = XTestFakeKeyEvent(dpy_, kc, False, CurrentTime) && ok;
    }
    XFreeModifiermap(mods);
    XFlush(dpy_);
    return ok;
  }

  bool modifier(Modifier, bool down) override {
    KeyCode kc = XKeysymToKeycode(dpy_, XK_Control_L);
    if (!kc) return false;
    return key(kc, down);
  }

  bool click(char32_t c) override {
    KeySym sym = keysym_of(c);
    KeyCode kc = keycode_in_active_group(sym);
    if (!kc) kc = map_spare(sym);
    if (!kc) return false;
    bool ok = key(kc, true);
    return key(kc, false) && ok;
  }

 private:
  bool key(KeyCode kc, bool down) {
    bool ok = XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
    if (down)
      held_.push_back(kc);
    else
      std::erase(held_, kc);
    XFlush(dpy_);
    return ok;
  }

  // The key that gives `sym` without Shift in the layout group now active: in a layout
  // such as "us,ru" with Russian active, the 'v' of the US group would type 'м'.
  KeyCode keycode_in_active_group(KeySym sym) {
    if (!has_xkb_) return XKeysymToKeycode(dpy_, sym);
    XkbStateRec state;
    if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return XKeysymToKeycode(dpy_, sym);
    XkbDescPtr desc = XkbGetMap(dpy_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!desc) return XKeysymToKeycode(dpy_, sym);
    KeyCode found = 0;
    for (int kc = desc->min_key_code; kc <= desc->max_key_code && !found; ++kc) {
      int groups = XkbKeyNumGroups(desc, kc);
      if (groups == 0) continue;
      int g = state.group < groups ? state.group : state.group % groups;
      if (XkbKeySymEntry(desc, kc, 0, g) == sym) found = static_cast<KeyCode>(kc);
    }
    XkbFreeKeyboard(desc, 0, True);
    return found;
  }

  // A keycode with no symbols at all gets `sym` for the time of the click.
  KeyCode map_spare(KeySym sym) {
    int min_kc, max_kc, per;
    XDisplayKeycodes(dpy_, &min_kc, &max_kc);
    KeySym* map =
        XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (!map) return 0;
    KeyCode spare = 0;
    for (int kc = max_kc; kc >= min_kc && !spare; --kc) {
      KeySym* syms = map + (kc - min_kc) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; }))
        spare = static_cast<KeyCode>(kc);
    }
    XFree(map);
    if (!spare) return 0;
    XChangeKeyboardMapping(dpy_, spare, 1, &sym, 1);
    XSync(dpy_, False);
    remapped_ = spare;
    remapped_at_ = Clock::now();
    return spare;
  }

  Display* dpy_;
  bool has_xkb_ = false;
  std::vector<KeyCode> held_;
  std::optional<KeyCode> remapped_;
  Clock::time_point remapped_at_{};
};

}  // namespace

std::expected<std::unique_ptr<Synth>, std::string> open_synth() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::unexpected("no X display (DISPLAY is not set)");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::unexpected(std::string("cannot open the X display ") + name);
  int ev, err, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return std::unexpected("the X display has no XTest extension");
  }
  return std::make_unique<XTestSynth>(dpy);
}

}  // namespace qm::keyboard
