// System-wide hotkeys on X11: passive key grabs on the root window, on a display connection
// and thread of our own. Every X call on that connection happens on the thread; register and
// unregister hand their work to it and wait for the answer.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/hotkeys.h"
#include "platform/linux/x_errors.h"
#include "platform/posix_files.h"

namespace qm {

namespace {

// Maps the facility's key codes to X keysyms. The four ranges use offset arithmetic, so they
// assume each run of KeyCode enumerators is consecutive and in the same order as its keysyms. For
// example, KeyC is KeyA plus 2, which gives XK_a plus 2, that is XK_c. Any key not listed yields
// NoSymbol, which do_register reports as a key that is not on the layout.
KeySym keysym_for(KeyCode k) {
  auto in = [&](KeyCode first, KeyCode last) { return k >= first && k <= last; };
  auto off = [&](KeyCode first) { return static_cast<int>(k) - static_cast<int>(first); };
  if (in(KeyCode::KeyA, KeyCode::KeyZ)) return XK_a + off(KeyCode::KeyA);
  if (in(KeyCode::Digit0, KeyCode::Digit9)) return XK_0 + off(KeyCode::Digit0);
  if (in(KeyCode::Numpad0, KeyCode::Numpad9)) return XK_KP_0 + off(KeyCode::Numpad0);
  if (in(KeyCode::F1, KeyCode::F24)) return XK_F1 + off(KeyCode::F1);
  switch (k) {
    case KeyCode::Backquote:
      return XK_grave;
    case KeyCode::Backslash:
      return XK_backslash;
    case KeyCode::BracketLeft:
      return XK_bracketleft;
    case KeyCode::BracketRight:
      return XK_bracketright;
    case KeyCode::Comma:
      return XK_comma;
    case KeyCode::Equal:
      return XK_equal;
    case KeyCode::Minus:
      return XK_minus;
    case KeyCode::Period:
      return XK_period;
    case KeyCode::Quote:
      return XK_apostrophe;
    case KeyCode::Semicolon:
      return XK_semicolon;
    case KeyCode::Slash:
      return XK_slash;
    case KeyCode::Backspace:
      return XK_BackSpace;
    case KeyCode::CapsLock:
      return XK_Caps_Lock;
    case KeyCode::Enter:
      return XK_Return;
    case KeyCode::Space:
      return XK_space;
    case KeyCode::Tab:
      return XK_Tab;
    case KeyCode::Delete:
      return XK_Delete;
    case KeyCode::End:
      return XK_End;
    case KeyCode::Home:
      return XK_Home;
    case KeyCode::Insert:
      return XK_Insert;
    case KeyCode::PageDown:
      return XK_Page_Down;
    case KeyCode::PageUp:
      return XK_Page_Up;
    case KeyCode::ArrowDown:
      return XK_Down;
    case KeyCode::ArrowLeft:
      return XK_Left;
    case KeyCode::ArrowRight:
      return XK_Right;
    case KeyCode::ArrowUp:
      return XK_Up;
    case KeyCode::Escape:
      return XK_Escape;
    case KeyCode::PrintScreen:
      return XK_Print;
    case KeyCode::ScrollLock:
      return XK_Scroll_Lock;
    case KeyCode::Pause:
      return XK_Pause;
    case KeyCode::NumLock:
      return XK_Num_Lock;
    case KeyCode::NumpadAdd:
      return XK_KP_Add;
    case KeyCode::NumpadDecimal:
      return XK_KP_Decimal;
    case KeyCode::NumpadDivide:
      return XK_KP_Divide;
    case KeyCode::NumpadEnter:
      return XK_KP_Enter;
    case KeyCode::NumpadEqual:
      return XK_KP_Equal;
    case KeyCode::NumpadMultiply:
      return XK_KP_Multiply;
    case KeyCode::NumpadSubtract:
      return XK_KP_Subtract;
    // MediaPlayPause and MediaPlay give the same keysym. With the same modifiers, the second of
    // the two to be registered is refused by do_register's duplicate check.
    case KeyCode::MediaPlayPause:
      return XF86XK_AudioPlay;
    case KeyCode::MediaPlay:
      return XF86XK_AudioPlay;
    case KeyCode::MediaPause:
      return XF86XK_AudioPause;
    case KeyCode::MediaStop:
      return XF86XK_AudioStop;
    case KeyCode::MediaTrackNext:
      return XF86XK_AudioNext;
    case KeyCode::MediaTrackPrevious:
      return XF86XK_AudioPrev;
    case KeyCode::AudioVolumeUp:
      return XF86XK_AudioRaiseVolume;
    case KeyCode::AudioVolumeDown:
      return XF86XK_AudioLowerVolume;
    case KeyCode::AudioVolumeMute:
      return XF86XK_AudioMute;
    default:
      return NoSymbol;
  }
}

// Only these four bits are compared when a press is matched to a grab. Lock and the Num Lock bit
// are masked off because grab() installs every lock variant as a grab of its own.
constexpr unsigned kModMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Alt is taken as Mod1 and Super as Mod4. Flags other than the four are dropped.
unsigned x_mods(uint32_t mods) {
  unsigned m = 0;
  if (mods & hotkey_mods::kShift) m |= ShiftMask;
  if (mods & hotkey_mods::kControl) m |= ControlMask;
  if (mods & hotkey_mods::kAlt) m |= Mod1Mask;
  if (mods & hotkey_mods::kSuper) m |= Mod4Mask;
  return m;
}

// One registered hotkey as X sees it: the keycode that its keysym has on the current layout, the X
// modifier mask, and a down flag. The flag turns a stream of presses into a single Pressed event
// until the key is released.
struct Grab {
  HotKey hk;
  ::KeyCode keycode = 0;
  unsigned mods = 0;
  bool down = false;
};

// One piece of work handed from a caller's thread to the X thread. Its promise is set by
// handle_requests, or by the last loop in run when the thread stops. Suspend and Resume carry an
// empty HotKey.
struct Request {
  enum class Kind { Register, Unregister, Suspend, Resume } kind;
  HotKey hk;
  std::promise<std::expected<void, std::string>> done;
};

class X11HotKeyManager : public HotKeyManager {
 public:
  // DISPLAY is checked first only to give a clear message. XOpenDisplay(nullptr) reads the same
  // variable. The pipe is non-blocking, so wake() never stalls on a full pipe and run's drain loop
  // ends once the pipe is empty.
  static std::expected<std::shared_ptr<X11HotKeyManager>, std::string> create() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
      return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return std::unexpected("cannot open X display " + std::string(name));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int err = errno;  // before XCloseDisplay can change it
      XCloseDisplay(dpy);
      return std::unexpected(errno_text("pipe", err));
    }
    // A grab that fails (BadAccess: another client has the key) must not end the process;
    // grab() reads the errors by serial.
    x11::route_errors(dpy, x11::KeepErrors::Yes);
    // The constructor is private, so the shared_ptr is built from new rather than with
    // make_shared.
    auto m = std::shared_ptr<X11HotKeyManager>(new X11HotKeyManager(dpy, wake));
    // The thread gets a raw pointer, so it does not keep the manager alive. The destructor joins
    // it before any member is destroyed.
    m->thread_ = std::thread([raw = m.get()] { raw->run(); });
    return m;
  }

  // stop_ is set under mu_, so a concurrent submit either sees it or has already queued a request
  // that run's last loop answers. The join comes before the display and the pipe are closed
  // because the thread uses both.
  ~X11HotKeyManager() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    events_->close();
    x11::unroute_errors(dpy_);
    XCloseDisplay(dpy_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::expected<void, std::string> register_hotkey(const HotKey& hk) override {
    return submit(Request::Kind::Register, hk);
  }
  std::expected<void, std::string> unregister_hotkey(const HotKey& hk) override {
    return submit(Request::Kind::Unregister, hk);
  }
  std::shared_ptr<HotKeyEventQueue> events() override { return events_; }
  // The result is dropped; do_suspend never fails.
  void suspend_all() override { (void)submit(Request::Kind::Suspend, {}); }
  std::expected<void, std::string> resume_all() override {
    return submit(Request::Kind::Resume, {});
  }

 private:
  // This runs on the creating thread before the X thread exists, so these X calls cannot overlap
  // with the thread's own.
  X11HotKeyManager(Display* dpy, int wake[2]) : dpy_(dpy) {
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    root_ = DefaultRootWindow(dpy_);
    // A held key repeats as presses only (no fake releases); the down flags drop the repeats.
    Bool supported = False;
    // supported reports whether the server honoured the request. If it did not, the KeyRelease
    // branch of handle_event filters out the repeat pairs itself.
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    detectable_repeat_ = supported;
    read_lock_masks();
  }

  // The caller blocks in fut.get() until the X thread sets the promise. The Request is shared so
  // that it stays alive for whichever side finishes with it last.
  std::expected<void, std::string> submit(Request::Kind kind, const HotKey& hk) {
    auto req = std::make_shared<Request>(Request{kind, hk, {}});
    auto fut = req->done.get_future();
    {
      std::lock_guard lk(mu_);
      if (stop_) return std::unexpected(std::string("hotkey facility stopped"));
      requests_.push_back(req);
    }
    wake();
    return fut.get();
  }

  // One byte is enough to end the X thread's poll. If the pipe is full, the write fails with
  // EAGAIN, which is harmless because a wake-up is already pending.
  void wake() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  // Finds the modifier bit that Num Lock sits on by scanning the eight rows of the modifier map
  // (Shift, Lock, Control, Mod1 to Mod5). Each row holds max_keypermod keycodes. For example, Num
  // Lock in row 4 gives 1 << 4, which is Mod2Mask. If Num Lock has no keycode or is in no row, the
  // mask stays 0.
  void read_lock_masks() {
    numlock_mask_ = 0;
    ::KeyCode numlock = XKeysymToKeycode(dpy_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (map != nullptr) {
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (numlock != 0 && map->modifiermap[mod * map->max_keypermod + k] == numlock) {
            numlock_mask_ = 1u << mod;
          }
        }
      }
      XFreeModifiermap(map);
    }
  }

  // X matches a grab's modifiers exactly, so each combination is grabbed with and without Caps
  // Lock and Num Lock. With Num Lock on Mod2 the variants are {0, Lock, Mod2, Mod2|Lock}, four
  // grabs. Without a Num Lock bit, or when it shares Lock's bit, there are two.
  std::vector<unsigned> lock_variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (numlock_mask_ != 0 && numlock_mask_ != LockMask) {
      v.push_back(numlock_mask_);
      v.push_back(numlock_mask_ | LockMask);
    }
    return v;
  }

  // Grabs every lock variant of the combination; all or nothing.
  std::expected<void, std::string> grab(const Grab& g) {
    // The first XSync and drop_errors clear out errors from earlier requests. The serial of the
    // first XGrabKey then lets take_first_error count only errors from these grabs.
    x11::reinstall_error_handler();
    XSync(dpy_, False);
    x11::drop_errors(dpy_);
    const unsigned long first = NextRequest(dpy_);
    for (unsigned lock : lock_variants()) {
      XGrabKey(dpy_, g.keycode, g.mods | lock, root_, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(dpy_, False);
    const int code = x11::take_first_error(dpy_, first);
    if (code == 0) return {};
    // Removes any variants that did succeed, so a failed combination leaves no partial grab
    // behind.
    ungrab(g);
    if (code == BadAccess)
      return std::unexpected("HotKey already registered: " + g.hk.description());
    char text[256] = {0};
    XGetErrorText(dpy_, code, text, sizeof text);
    return std::unexpected("X error " + std::string(text) + " (code " + std::to_string(code) + ")");
  }

  // Errors from ungrabbing are flushed and discarded here, so they never reach a later grab's
  // check.
  void ungrab(const Grab& g) {
    for (unsigned lock : lock_variants()) XUngrabKey(dpy_, g.keycode, g.mods | lock, root_);
    XSync(dpy_, False);
    x11::drop_errors(dpy_);
  }

  // A keycode of 0 means the key has no keysym or no key on the layout produces it. A grab joins
  // grabs_ only after grab() succeeds, so grabs_ never holds a failed registration.
  std::expected<void, std::string> do_register(const HotKey& hk) {
    Grab g{hk, 0, x_mods(hk.mods), false};
    KeySym sym = keysym_for(hk.key);
    if (sym != NoSymbol) g.keycode = XKeysymToKeycode(dpy_, sym);
    if (g.keycode == 0) {
      return std::unexpected("the key " + std::string(key_code_name(hk.key)) +
                             " is not on the current keyboard layout");
    }
    // X lets a client grab its own combination twice; the facility refuses that like any
    // other holder of the combination.
    for (const Grab& other : grabs_) {
      // A hotkey is refused if its id is already registered, or if another hotkey has the same
      // keycode and modifiers.
      if (other.hk.id() == hk.id() || (other.keycode == g.keycode && other.mods == g.mods)) {
        return std::unexpected("HotKey already registered: " + hk.description());
      }
    }
    if (auto r = grab(g); !r) return r;
    grabs_.push_back(g);
    return {};
  }

  // Matches by id only; the keycode may have changed since registration after regrab_all.
  std::expected<void, std::string> do_unregister(const HotKey& hk) {
    auto it = std::find_if(grabs_.begin(), grabs_.end(),
                           [&](const Grab& g) { return g.hk.id() == hk.id(); });
    if (it == grabs_.end()) return std::unexpected("HotKey not registered: " + hk.description());
    ungrab(*it);
    grabs_.erase(it);
    return {};
  }

  // Running it twice does no harm. The grabs stay in grabs_ for do_resume. Clearing down means the
  // first press after a resume reports Pressed again.
  std::expected<void, std::string> do_suspend() {
    if (!suspended_)
      for (Grab& g : grabs_) {
        ungrab(g);
        g.down = false;
      }
    suspended_ = true;
    return {};
  }

  // Every grab is tried even after one fails, and the first error is returned. A failed grab stays
  // in grabs_ without an X grab.
  std::expected<void, std::string> do_resume() {
    if (!suspended_) return {};
    suspended_ = false;
    std::expected<void, std::string> first = {};
    for (const Grab& g : grabs_)
      if (auto r = grab(g); !r && first) first = r;
    return first;
  }

  std::expected<void, std::string> handle(const Request& r) {
    switch (r.kind) {
      case Request::Kind::Register:
        return do_register(r.hk);
      case Request::Kind::Unregister:
        return do_unregister(r.hk);
      case Request::Kind::Suspend:
        return do_suspend();
      case Request::Kind::Resume:
        return do_resume();
    }
    // This is reached only by a kind value outside the enum.
    return {};
  }

  // The keyboard mapping or the modifier map changed: key codes and the Num Lock bit may
  // have moved, so every grab is made again (while suspended, only once resumed).
  void regrab_all() {
    // The old grabs must be removed with the old keycodes and the old Num Lock mask, so this comes
    // before read_lock_masks and the keycode lookup. A grab whose key vanished keeps keycode 0 and
    // is looked up again on the next mapping change.
    if (!suspended_)
      for (const Grab& g : grabs_) ungrab(g);
    read_lock_masks();
    for (Grab& g : grabs_) {
      KeySym sym = keysym_for(g.hk.key);
      g.keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
      g.down = false;
      if (g.keycode == 0) {
        std::cerr << "hotkey " << g.hk.description() << " lost: key not on the new layout\n";
        continue;
      }
      if (suspended_) continue;
      if (auto r = grab(g); !r) std::cerr << "hotkey re-grab failed: " << r.error() << "\n";
    }
  }

  // The queue is swapped out under the lock and handled without it, so callers can queue more
  // requests while these run.
  void handle_requests() {
    std::deque<std::shared_ptr<Request>> reqs;
    {
      std::lock_guard lk(mu_);
      reqs.swap(requests_);
    }
    for (auto& r : reqs) {
      r->done.set_value(handle(*r));
    }
  }

  void handle_event(XEvent& ev) {
    switch (ev.type) {
      case KeyPress: {
        // Masking drops Lock, Num Lock and pointer-button bits from the state at the time of the
        // press.
        unsigned mods = ev.xkey.state & kModMask;
        for (Grab& g : grabs_) {
          if (g.keycode == ev.xkey.keycode && g.mods == mods) {
            if (!g.down) {
              g.down = true;
              events_->push({g.hk.id(), HotKeyEvent::State::Pressed});
            }
            // Only the first match counts. do_register keeps keycode and modifier pairs unique.
            return;
          }
        }
        break;
      }
      case KeyRelease: {
        // The pair is dropped only when the next press is already queued. Otherwise the release is
        // treated as real.
        if (!detectable_repeat_ && XEventsQueued(dpy_, QueuedAfterReading) > 0) {
          // Without detectable auto-repeat a held key sends release+press pairs with one
          // timestamp: drop both.
          XEvent next;
          XPeekEvent(dpy_, &next);
          if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode &&
              next.xkey.time == ev.xkey.time) {
            XNextEvent(dpy_, &next);
            return;
          }
        }
        // By key code only: the modifiers may have been let go before the key.
        for (Grab& g : grabs_) {
          // One release can end several grabs that share the key but differ in modifiers.
          if (g.keycode == ev.xkey.keycode && g.down) {
            g.down = false;
            events_->push({g.hk.id(), HotKeyEvent::State::Released});
          }
        }
        break;
      }
      case MappingNotify:
        if (ev.xmapping.request == MappingKeyboard || ev.xmapping.request == MappingModifier) {
          // Updates Xlib's cached mapping so that XKeysymToKeycode in regrab_all sees the new
          // layout.
          XRefreshKeyboardMapping(&ev.xmapping);
          regrab_all();
        }
        break;
      default:
        break;
    }
  }

  // Events already buffered by Xlib are handled before each poll, since poll on the socket would
  // not report them. poll then waits with no time-out for X data or a wake byte. EINTR just
  // repeats the turn, and POLLHUP or POLLERR on the X socket ends the loop.
  void run() {
    const int xfd = ConnectionNumber(dpy_);
    while (!stop_) {
      handle_requests();
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle_event(ev);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // The non-blocking pipe is drained until read fails, so a burst of wake() calls costs one
        // turn.
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
    }
    // Answer whatever is still waiting so that no caller blocks for ever.
    std::lock_guard lk(mu_);
    for (auto& r : requests_) {
      r->done.set_value(std::unexpected(std::string("hotkey facility stopped")));
    }
    requests_.clear();
  }

  Display* dpy_;
  Window root_;
  // [0] is the read end polled by the X thread; [1] is the write end used by wake().
  int wake_[2];
  std::thread thread_;
  // Atomic because run reads it without taking mu_.
  std::atomic<bool> stop_{false};
  // Guards requests_ and the change of stop_ to true.
  std::mutex mu_;
  std::deque<std::shared_ptr<Request>> requests_;
  std::vector<Grab> grabs_;  // X thread only
  // A single modifier bit, or 0 when Num Lock is not mapped.
  unsigned numlock_mask_ = 0;
  bool detectable_repeat_ = false;
  bool suspended_ = false;
  std::shared_ptr<HotKeyEventQueue> events_ = std::make_shared<HotKeyEventQueue>();
};

}  // namespace

// Converts the concrete manager to the base interface, and passes any creation error on unchanged.
std::expected<std::shared_ptr<HotKeyManager>, std::string> create_hotkey_manager() {
  auto m = X11HotKeyManager::create();
  if (!m) return std::unexpected(m.error());
  return std::shared_ptr<HotKeyManager>(*m);
}

}  // namespace qm
