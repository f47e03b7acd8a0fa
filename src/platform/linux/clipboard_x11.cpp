// The CLIPBOARD selection owner on X11. All Xlib calls on its connection happen on its own
// thread: callers hand it a request and wait for the answer, and it serves the readers'
// SelectionRequests whatever the rest of the program is doing.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/x_errors.h"

namespace qm::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// ICCCM STRING is Latin-1: characters beyond it become '?'.
std::string to_latin1(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80)
      cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0)
      cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = c & 0x0F, len = 3;
    else if ((c & 0xF8) == 0xF0)
      cp = c & 0x07, len = 4;
    else
      cp = '?', len = 1;
    if (i + len > s.size()) len = 1, cp = '?';
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        cp = '?';
        len = k;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return out;
}

class X11Owner : public Owner {
 public:
  static std::expected<std::shared_ptr<X11Owner>, std::string> open() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected("cannot open the X display");
    auto o = std::shared_ptr<X11Owner>(new X11Owner(dpy));
    if (pipe(o->wake_) != 0) {
      XCloseDisplay(dpy);
      return std::unexpected("cannot make a pipe");
    }
    // Errors on this connection (a reader's window that went away mid-transfer, say) are
    // expected and harmless.
    x11::route_errors(dpy, x11::KeepErrors::No);
    o->thread_ = std::thread([o] { o->run(); });
    o->thread_.detach();
    return o;
  }

  std::expected<bool, std::string> try_take(std::shared_ptr<const std::string> text) override {
    std::promise<bool> done;
    auto answer = done.get_future();
    {
      std::lock_guard lk(mu_);
      requests_.push_back({std::move(text), std::move(done)});
    }
    char b = 1;
    if (write(wake_[1], &b, 1) != 1) return std::unexpected("the clipboard thread is gone");
    return answer.get();
  }

  bool hand_over(std::chrono::milliseconds limit) {
    std::promise<bool> done;
    auto answer = done.get_future();
    {
      std::lock_guard lk(mu_);
      hand_overs_.push_back({Clock::now() + limit, std::move(done)});
    }
    char b = 1;
    if (write(wake_[1], &b, 1) != 1) return false;
    // The owner's thread keeps the time itself; this is only for a thread that no longer
    // answers at all.
    if (answer.wait_for(limit + std::chrono::milliseconds(500)) != std::future_status::ready)
      return false;
    return answer.get();
  }

 private:
  struct TakeRequest {
    std::shared_ptr<const std::string> text;
    std::promise<bool> done;
  };
  struct HandOver {
    Clock::time_point deadline;
    std::promise<bool> done;
  };
  // A transfer in pieces to one reader (INCR), for texts above the largest request.
  struct Incr {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    Clock::time_point last;
  };

  explicit X11Owner(Display* dpy) : dpy_(dpy) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "TIMESTAMP",
                           "UTF8_STRING",
                           "text/plain;charset=utf-8",
                           "TEXT",
                           "INCR",
                           "_QM_CLIPBOARD_TIME",
                           "MULTIPLE",
                           "ATOM_PAIR",
                           "CLIPBOARD_MANAGER",
                           "SAVE_TARGETS",
                           "_QM_SAVE_TARGETS"};
    constexpr int kAtoms = sizeof names / sizeof names[0];
    Atom atoms[kAtoms];
    XInternAtoms(dpy_, const_cast<char**>(names), kAtoms, False, atoms);
    clipboard_ = atoms[0], targets_ = atoms[1], timestamp_ = atoms[2], utf8_ = atoms[3];
    text_plain_ = atoms[4], text_ = atoms[5], incr_atom_ = atoms[6];
    time_prop_ = atoms[7], multiple_ = atoms[8], atom_pair_ = atoms[9];
    manager_ = atoms[10], save_targets_ = atoms[11], save_prop_ = atoms[12];
    long units = XExtendedMaxRequestSize(dpy_);
    if (units == 0) units = XMaxRequestSize(dpy_);
    // Room for the request's own header; a larger property would fail with BadLength.
    max_bytes_ = static_cast<size_t>(units) * 4 - 256;
    chunk_ = std::min<size_t>(max_bytes_, 1 << 20);
  }

  void run() {
    const int fd = ConnectionNumber(dpy_);
    while (true) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      serve_requests();
      expire_transfers();
      XFlush(dpy_);
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, poll_timeout());
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!read(wake_[0], buf, sizeof buf);
      }
    }
  }

  void serve_requests() {
    std::deque<TakeRequest> todo;
    std::deque<HandOver> hand_overs;
    {
      std::lock_guard lk(mu_);
      todo.swap(requests_);
      hand_overs.swap(hand_overs_);
    }
    for (auto& r : todo) r.done.set_value(take(std::move(r.text)));
    for (auto& h : hand_overs) begin_hand_over(std::move(h));
  }

  int poll_timeout() const {
    int ms = incr_.empty() ? -1 : 1000;
    if (pending_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_->deadline - Clock::now());
      int l = static_cast<int>(std::max<long>(0, left.count()));
      ms = ms < 0 ? l : std::min(ms, l);
    }
    return ms;
  }

  // The clipboard manager convention: ask the owner of CLIPBOARD_MANAGER to convert
  // SAVE_TARGETS, with the targets to keep listed in a property of ours. The manager then reads
  // them from us like any reader, takes over the CLIPBOARD and answers with a SelectionNotify.
  void begin_hand_over(HandOver h) {
    if (pending_ || !text_ptr_ || XGetSelectionOwner(dpy_, clipboard_) != win_ ||
        XGetSelectionOwner(dpy_, manager_) == None) {
      h.done.set_value(false);
      return;
    }
    // Each target is a copy of its own in the manager: TEXT, the same bytes as UTF8_STRING, is
    // left out.
    long keep[] = {static_cast<long>(utf8_), static_cast<long>(text_plain_),
                   static_cast<long>(XA_STRING)};
    XChangeProperty(dpy_, win_, save_prop_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(keep), 3);
    XConvertSelection(dpy_, manager_, save_targets_, save_prop_, win_, owned_since_);
    pending_ = std::move(h);
  }

  void end_hand_over(bool saved) {
    if (!pending_) return;
    pending_->done.set_value(saved);
    pending_.reset();
  }

  // A server timestamp (from a zero-length append to a property of our own), then the claim,
  // then the check that the claim held.
  bool take(std::shared_ptr<const std::string> text) {
    XChangeProperty(dpy_, win_, time_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    while (true) {
      XWindowEvent(dpy_, win_, PropertyChangeMask, &ev);
      if (ev.xproperty.atom == time_prop_) break;
    }
    Time t = ev.xproperty.time;
    XSetSelectionOwner(dpy_, clipboard_, win_, t);
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) return false;
    text_ptr_ = std::move(text);
    latin1_.reset();
    owned_since_ = t;
    return true;
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionNotify:
        if (ev.xselection.requestor == win_ && ev.xselection.selection == manager_ &&
            ev.xselection.target == save_targets_)
          end_hand_over(ev.xselection.property != None);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) {
          text_ptr_.reset();
          latin1_.reset();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete)
          next_piece(ev.xproperty.window, ev.xproperty.atom);
        break;
      case DestroyNotify:
        // A reader gone mid-transfer. Its window id may soon name another client's window.
        std::erase_if(incr_,
                      [&](const Incr& t) { return t.requestor == ev.xdestroywindow.window; });
        break;
      default:
        break;
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = None;
    reply.time = r.time;
    // Obsolete readers name no property: the target serves as one.
    Atom prop = r.property == None ? r.target : r.property;
    bool ok = false;
    bool current = r.time == CurrentTime || r.time >= owned_since_;
    if (r.selection == clipboard_ && r.owner == win_ && text_ptr_ && current)
      ok = r.target == multiple_ ? convert_multiple(r.requestor, r.property)
                                 : convert(r.requestor, r.target, prop);
    if (ok) reply.property = prop;
    XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // Writes the text as `target` into the requestor's property; false for a target we lack.
  bool convert(Window requestor, Atom target, Atom prop) {
    if (target == targets_) {
      long list[] = {static_cast<long>(targets_),    static_cast<long>(timestamp_),
                     static_cast<long>(multiple_),   static_cast<long>(utf8_),
                     static_cast<long>(text_plain_), static_cast<long>(text_),
                     static_cast<long>(XA_STRING)};
      XChangeProperty(dpy_, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 7);
    } else if (target == timestamp_) {
      long t = static_cast<long>(owned_since_);
      XChangeProperty(dpy_, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
    } else if (target == utf8_ || target == text_plain_ || target == text_) {
      send_data(requestor, prop, target == text_ ? utf8_ : target, text_ptr_);
    } else if (target == XA_STRING) {
      if (!latin1_) latin1_ = std::make_shared<const std::string>(to_latin1(*text_ptr_));
      send_data(requestor, prop, XA_STRING, latin1_);
    } else {
      return false;
    }
    return true;
  }

  // MULTIPLE (clipboard managers ask this way): the requestor's property lists pairs of a target
  // and a property; each is converted on its own, and a pair that fails gets None as property.
  bool convert_multiple(Window requestor, Atom prop) {
    if (prop == None) return false;
    constexpr long kMaxPairs = 64;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, requestor, prop, 0, kMaxPairs * 2, False, atom_pair_, &type,
                           &format, &n, &after, &data) != Success)
      return false;
    std::vector<long> pairs;  // Xlib hands 32-bit items over as longs
    if (data && type == atom_pair_ && format == 32) {
      auto* items = reinterpret_cast<long*>(data);
      pairs.assign(items, items + (n / 2) * 2);
    }
    if (data) XFree(data);
    if (pairs.empty()) return false;
    for (size_t i = 0; i < pairs.size(); i += 2) {
      auto target = static_cast<Atom>(pairs[i]);
      auto into = static_cast<Atom>(pairs[i + 1]);
      if (into == None || target == multiple_ || !convert(requestor, target, into))
        pairs[i + 1] = None;
    }
    XChangeProperty(dpy_, requestor, prop, atom_pair_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  void send_data(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> d) {
    if (d->size() <= max_bytes_) {
      XChangeProperty(dpy_, requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(d->data()),
                      static_cast<int>(d->size()));
      return;
    }
    // The reader deletes the INCR property to ask for the first piece, then each piece. A
    // new request on the same window and property supersedes an unfinished one.
    std::erase_if(incr_,
                  [&](const Incr& t) { return t.requestor == requestor && t.property == prop; });
    XSelectInput(dpy_, requestor, PropertyChangeMask | StructureNotifyMask);
    long total = static_cast<long>(d->size());
    XChangeProperty(dpy_, requestor, prop, incr_atom_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&total), 1);
    incr_.push_back({requestor, prop, type, std::move(d), 0, Clock::now()});
  }

  void next_piece(Window w, Atom prop) {
    for (size_t i = 0; i < incr_.size(); ++i) {
      auto& t = incr_[i];
      if (t.requestor != w || t.property != prop) continue;
      size_t n = std::min(chunk_, t.data->size() - t.offset);
      XChangeProperty(dpy_, w, prop, t.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t.data->data() + t.offset),
                      static_cast<int>(n));
      t.offset += n;
      t.last = Clock::now();
      // The zero-length piece, once written, ends the transfer.
      if (n == 0) finish(i);
      return;
    }
  }

  void finish(size_t i) {
    Window w = incr_[i].requestor;
    incr_.erase(incr_.begin() + static_cast<long>(i));
    bool other = false;
    for (auto& t : incr_) other = other || t.requestor == w;
    if (!other) XSelectInput(dpy_, w, NoEventMask);
  }

  // A reader that stopped asking (gone, or stuck) must not hold its copy forever.
  void expire_transfers() {
    auto now = Clock::now();
    for (size_t i = incr_.size(); i-- > 0;)
      if (now - incr_[i].last > std::chrono::seconds(10)) finish(i);
    // A manager that does not answer in time: the program ends without it.
    if (pending_ && now >= pending_->deadline) end_hand_over(false);
  }

  Display* dpy_;
  Window win_ = 0;
  Atom clipboard_ = 0, targets_ = 0, timestamp_ = 0, utf8_ = 0, text_plain_ = 0, text_ = 0;
  Atom incr_atom_ = 0, time_prop_ = 0, multiple_ = 0, atom_pair_ = 0;
  Atom manager_ = 0, save_targets_ = 0, save_prop_ = 0;
  size_t max_bytes_ = 0, chunk_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::deque<TakeRequest> requests_;
  std::deque<HandOver> hand_overs_;
  // Touched only on the owner's thread.
  std::shared_ptr<const std::string> text_ptr_;
  std::shared_ptr<const std::string> latin1_;
  Time owned_since_ = 0;
  std::vector<Incr> incr_;
  std::optional<HandOver> pending_;
  std::thread thread_;
};

std::mutex g_owner_mu;
std::shared_ptr<X11Owner>* g_owner = new std::shared_ptr<X11Owner>();  // lives forever

}  // namespace

std::expected<std::shared_ptr<Owner>, std::string> system_owner() {
  std::lock_guard lk(g_owner_mu);
  if (!*g_owner) {
    auto made = X11Owner::open();
    if (!made) return std::unexpected(made.error());
    *g_owner = *made;
  }
  return *g_owner;
}

bool hand_over_to_manager(std::chrono::milliseconds limit) {
  std::shared_ptr<X11Owner> owner;
  {
    std::lock_guard lk(g_owner_mu);
    owner = *g_owner;
  }
  // A process that never placed a text has no owner, and nothing to hand over.
  return owner && owner->hand_over(limit);
}

}  // namespace qm::clipboard
