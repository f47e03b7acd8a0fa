#pragma once
// The process's one X error handler. Xlib has a single handler for every connection, and its
// default ends the process, so each facility that opens a connection of its own routes that
// connection's errors here: they stop here (a reader's window that went away mid-transfer, a
// key someone else has grabbed) and, where the facility asks, are kept by request serial for it
// to read. Errors of connections not routed here go to the handler that was there before
// (the toolkit's, usually).
#include <X11/Xlib.h>

namespace qm::x11 {

enum class KeepErrors { No, Yes };

// From now on errors on `dpy` stop here; with KeepErrors::Yes they are kept for
// take_first_error. Puts the handler on top of the chain.
void route_errors(Display* dpy, KeepErrors keep);
// Before XCloseDisplay: errors on `dpy` go on down the chain again and what was kept is dropped.
void unroute_errors(Display* dpy);
// Puts the handler on top again, should a toolkit have replaced it since.
void reinstall_error_handler();
// The code of the first error kept for `dpy` from request serial `first` on (0: none); every
// error kept for `dpy` so far is dropped.
int take_first_error(Display* dpy, unsigned long first);
// Drops the errors kept for `dpy` so far.
inline void drop_errors(Display* dpy) { (void)take_first_error(dpy, 0); }

}  // namespace qm::x11
