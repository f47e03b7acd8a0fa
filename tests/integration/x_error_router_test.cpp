// The process's X error router against a real X server (run inside the headless session).
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, ...) clash with its templates.
#include "platform/linux/x_errors.h"

namespace qm::x11 {
namespace {

// A window id that no client has made: every request on it fails with BadWindow.
constexpr Window kNoWindow = 0x1fffffff;

// The error handler that was there before the router (the toolkit's, in the program).
int g_below_calls = 0;
Display* g_below_display = nullptr;
int below(Display* dpy, XErrorEvent*) {
  ++g_below_calls;
  g_below_display = dpy;
  return 0;
}

// Makes one failing request and waits until its error has been handled.
void fail_once(Display* dpy) {
  XUnmapWindow(dpy, kNoWindow);
  XSync(dpy, False);
}

class XErrorRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = XOpenDisplay(nullptr);
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(own_, nullptr) << "no X display";
    ASSERT_NE(other_, nullptr);
    XSetErrorHandler(below);
    g_below_calls = 0;
    g_below_display = nullptr;
  }
  void TearDown() override {
    if (own_) unroute_errors(own_);
    if (own_) XCloseDisplay(own_);
    if (other_) XCloseDisplay(other_);
  }
  Display* own_ = nullptr;
  Display* other_ = nullptr;
};

TEST_F(XErrorRouter, KeepsErrorsOfItsConnectionsBySerial) {
  route_errors(own_, KeepErrors::Yes);
  fail_once(own_);
  // An error before the serial asked for is not one of the caller's.
  const unsigned long first = NextRequest(own_);
  XSync(own_, False);
  EXPECT_EQ(take_first_error(own_, first), 0);
  // Taking dropped the older error; a new one is reported with its code.
  const unsigned long again = NextRequest(own_);
  fail_once(own_);
  EXPECT_EQ(take_first_error(own_, again), BadWindow);
  EXPECT_EQ(take_first_error(own_, again), 0) << "taken once only";
  EXPECT_EQ(g_below_calls, 0);
}

TEST_F(XErrorRouter, OtherConnectionsGoToTheHandlerBelow) {
  route_errors(own_, KeepErrors::No);
  fail_once(own_);
  EXPECT_EQ(g_below_calls, 0);
  EXPECT_EQ(take_first_error(own_, 0), 0) << "KeepErrors::No keeps nothing";
  fail_once(other_);
  EXPECT_EQ(g_below_calls, 1);
  EXPECT_EQ(g_below_display, other_);
  // Once unrouted (before its XCloseDisplay), a connection's errors go down the chain again.
  unroute_errors(own_);
  fail_once(own_);
  EXPECT_EQ(g_below_calls, 2);
  EXPECT_EQ(g_below_display, own_);
}

// A toolkit that puts its handler on top and passes unknown connections' errors to the one it
// replaced; the router then goes on top again and takes the toolkit's as the one below.
XErrorHandler g_replaced = nullptr;
int g_toolkit_calls = 0;
int toolkit(Display* dpy, XErrorEvent* ev) {
  ++g_toolkit_calls;
  return g_replaced ? g_replaced(dpy, ev) : 0;
}

TEST_F(XErrorRouter, ALoopThroughAToolkitEnds) {
  route_errors(own_, KeepErrors::Yes);
  g_replaced = XSetErrorHandler(toolkit);
  g_toolkit_calls = 0;
  fail_once(own_);
  EXPECT_EQ(g_toolkit_calls, 1);
  EXPECT_EQ(take_first_error(own_, 0), BadWindow) << "the toolkit passed it on to the router";

  reinstall_error_handler();
  fail_once(other_);  // router -> toolkit -> router: ends there
  EXPECT_EQ(g_toolkit_calls, 2);
  XSetErrorHandler(below);
}

}  // namespace
}  // namespace qm::x11
