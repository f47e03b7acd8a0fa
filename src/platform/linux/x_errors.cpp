#include "platform/linux/x_errors.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qm::x11 {
namespace {

struct Error {
  unsigned long serial;
  int code;
};

struct Route {
  KeepErrors keep;
  std::vector<Error> kept;
};

struct Router {
  std::mutex mu;
  std::map<Display*, Route> routes;
  XErrorHandler previous = nullptr;
};

// Never destroyed: Xlib may call the handler while other threads' statics are being torn down.
Router& router() {
  static auto* r = new Router();
  return *r;
}

int on_x_error(Display* dpy, XErrorEvent* ev) {
  XErrorHandler prev;
  {
    std::lock_guard lk(router().mu);
    auto it = router().routes.find(dpy);
    if (it != router().routes.end()) {
      if (it->second.keep == KeepErrors::Yes)
        it->second.kept.push_back({ev->serial, ev->error_code});
      return 0;
    }
    prev = router().previous;
  }
  // A toolkit that put its handler on top of ours passes other connections' errors to ours;
  // when ours went on top again and took that one as the previous, the chain is a loop: end
  // it here.
  thread_local bool passing_on = false;
  if (!prev || passing_on) return 0;
  passing_on = true;
  int r = prev(dpy, ev);
  passing_on = false;
  return r;
}

// With the router's lock held.
void put_on_top() {
  XErrorHandler cur = XSetErrorHandler(on_x_error);
  if (cur != on_x_error) router().previous = cur;
}

}  // namespace

void route_errors(Display* dpy, KeepErrors keep) {
  std::lock_guard lk(router().mu);
  router().routes[dpy] = Route{keep, {}};
  put_on_top();
}

void unroute_errors(Display* dpy) {
  std::lock_guard lk(router().mu);
  router().routes.erase(dpy);
}

void reinstall_error_handler() {
  std::lock_guard lk(router().mu);
  put_on_top();
}

int take_first_error(Display* dpy, unsigned long first) {
  std::vector<Error> kept;
  {
    std::lock_guard lk(router().mu);
    auto it = router().routes.find(dpy);
    if (it == router().routes.end()) return 0;
    kept = std::exchange(it->second.kept, {});
  }
  for (const Error& e : kept)
    if (e.serial >= first) return e.code;
  return 0;
}

}  // namespace qm::x11
