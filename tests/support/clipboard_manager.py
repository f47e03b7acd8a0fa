#!/usr/bin/python3
"""Clipboard managers on the session's X display, for the tests that end a program which owns
the clipboard.

As a module:
  owner(NAME)     the window that owns the selection NAME, 0 for none
  Xfsettingsd()   the Xfce settings daemon, whose clipboard manager keeps the CLIPBOARD of a
                  program that asks it to (SAVE_TARGETS) and serves it after that program ended;
                  started with the settings store it needs, stopped with stop()
  Silent()        a client that owns CLIPBOARD_MANAGER and never answers anything
As a program:
  clipboard_manager.py silent   owns CLIPBOARD_MANAGER, prints READY and sleeps until killed
"""
import ctypes
import glob
import subprocess
import sys
import time

from waiting import holds_within

_x = ctypes.CDLL("libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XGetSelectionOwner.restype = ctypes.c_ulong
_x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XCreateSimpleWindow.restype = ctypes.c_ulong
_x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
    [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
_x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XConvertSelection.argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * 5
_x.XCheckTypedWindowEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_void_p]
_SELECTION_NOTIFY = 31


def _display():
    d = _x.XOpenDisplay(None)
    if not d:
        raise RuntimeError("cannot open the X display")
    return d


def owner(name):
    d = _display()
    try:
        return _x.XGetSelectionOwner(d, _x.XInternAtom(d, name.encode(), 0))
    finally:
        _x.XCloseDisplay(d)


def answers(name, timeout):
    """True once the owner of the selection NAME answers a request for its TARGETS."""
    d = _display()
    try:
        w = _x.XCreateSimpleWindow(d, _x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
        atom = lambda n: _x.XInternAtom(d, n, 0)  # noqa: E731
        _x.XConvertSelection(d, atom(name.encode()), atom(b"TARGETS"), atom(b"_QM_PROBE"), w, 0)
        _x.XSync(d, 0)
        event = ctypes.create_string_buffer(192)  # an XEvent
        return holds_within(lambda: _x.XCheckTypedWindowEvent(d, w, _SELECTION_NOTIFY, event),
                            timeout, 0.02)
    finally:
        _x.XCloseDisplay(d)


def _wait_owner(name, want, timeout):
    return holds_within(lambda: bool(owner(name)) == want, timeout)


def _wait_bus_name(name, timeout):
    def on_bus():
        r = subprocess.run(["dbus-send", "--session", "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                           capture_output=True, text=True, timeout=10)
        return "boolean true" in r.stdout

    return holds_within(on_bus, timeout, 0.1)


class Xfsettingsd:
    def __init__(self):
        if owner("CLIPBOARD_MANAGER"):
            raise RuntimeError("a clipboard manager runs already")
        found = glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd")
        if not found:
            raise RuntimeError("xfconfd not found (package xfconf)")
        # The session bus starts no service by itself: the settings store first.
        self.store = subprocess.Popen([found[0]], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        # xfsettingsd asks the store synchronously while it starts: on a busy machine a store
        # not yet on the bus holds its main loop (and so the clipboard manager) for the length
        # of a D-Bus time-out.
        if not _wait_bus_name("org.xfce.Xfconf", 30):
            self.stop()
            raise RuntimeError("xfconfd did not come on the session bus")
        self.proc = subprocess.Popen(["xfsettingsd", "--disable-wm-check"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # It takes the selection before the rest of its start-up is done: wait until it answers.
        if not _wait_owner("CLIPBOARD_MANAGER", True, 20) or not answers("CLIPBOARD_MANAGER", 20):
            self.stop()
            raise RuntimeError("xfsettingsd did not take CLIPBOARD_MANAGER")

    def stop(self):
        for p in (getattr(self, "proc", None), self.store):
            if p is None:
                continue
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
        _wait_owner("CLIPBOARD_MANAGER", False, 5)


class Silent:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, __file__, "silent"], stdout=subprocess.PIPE,
                                     text=True)
        if self.proc.stdout.readline().strip() != "READY":
            raise RuntimeError("the silent manager did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        _wait_owner("CLIPBOARD_MANAGER", False, 5)


def _silent():
    d = _display()
    w = _x.XCreateSimpleWindow(d, _x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
    _x.XSetSelectionOwner(d, _x.XInternAtom(d, b"CLIPBOARD_MANAGER", 0), w, 0)
    _x.XSync(d, 0)
    print("READY", flush=True)
    while True:  # requests pile up unread
        time.sleep(60)


if __name__ == "__main__" and sys.argv[1:] == ["silent"]:
    _silent()
