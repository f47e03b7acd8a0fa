#!/usr/bin/python3
"""Screenshots of the built page in a WebKitGTK window, with the screenshot bridge.

Serves the built page on the loopback, opens it in a GTK window holding a WebKit web view of
the requested size (the same engine and toolkit as the program's window), injects the
stand-in bridge at document start the way the shell injects its own, waits until the stand-in
reports its state on show and captures the window's pixels from the X server.

Usage: ui_screenshot.py --dist DIR --bridge JS --out DIR [--size WxH ...] [--scenario NAME ...]
(JS: tests/support/ui_fake_bridge.js; the protocol file beside it goes in front of it.)
Needs an X display (run it inside scripts/headless-session).
"""
import argparse
import functools
import http.server
import os
import subprocess
import sys
import threading
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk, WebKit2  # noqa: E402,F401

SCENARIOS = ["signin", "recorder", "usage", "settings"]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(directory):
    handler = functools.partial(QuietHandler, directory=directory)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def shoot(url, bridge_js, width, height, out_png, timeout_s=20):
    ucm = WebKit2.UserContentManager()
    ucm.add_script(
        WebKit2.UserScript.new(
            bridge_js,
            WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START,
            None,
            None,
        )
    )
    view = WebKit2.WebView.new_with_user_content_manager(ucm)
    settings = view.get_settings()
    settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    win = Gtk.Window(title="Quillmote")
    win.set_default_size(width, height)
    win.set_resizable(False)
    win.add(view)
    win.show_all()

    loop = GLib.MainLoop()
    result = {"state": None}

    def poll():
        def done(v, res):
            try:
                value = v.evaluate_javascript_finish(res)
                state = value.to_string() if value is not None else "undefined"
            except GLib.Error:
                state = "undefined"
            if state == "true":
                result["state"] = "ready"
                loop.quit()
            elif state.startswith("error"):
                result["state"] = state
                loop.quit()

        view.evaluate_javascript("String(window.__qmScreenshotReady)", -1, None, None, None, done)
        return True

    def give_up():
        result["state"] = result["state"] or "timed out"
        loop.quit()
        return False

    view.load_uri(url)
    poll_id = GLib.timeout_add(100, poll)
    timeout_id = GLib.timeout_add_seconds(timeout_s, give_up)
    loop.run()
    GLib.source_remove(poll_id)
    GLib.source_remove(timeout_id)

    ok = result["state"] == "ready"
    if ok:
        # Give the compositor a frame to show the last change, then read the window's pixels.
        for _ in range(20):
            while Gtk.events_pending():
                Gtk.main_iteration()
            GLib.usleep(10000)
        xid = win.get_window().get_xid()
        got = win.get_window().get_width(), win.get_window().get_height()
        subprocess.run(["import", "-window", str(xid), out_png], check=True)
        print(f"{out_png}: {got[0]}x{got[1]}")
    else:
        print(f"{out_png}: {result['state']}", file=sys.stderr)
    win.destroy()
    while Gtk.events_pending():
        Gtk.main_iteration()
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size", action="append", default=[])
    ap.add_argument("--scenario", action="append", default=[])
    args = ap.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in (args.size or ["460x640", "640x640"])]
    scenarios = args.scenario or SCENARIOS
    # The stand-in: the fake-bridge protocol beside the driver, then the driver.
    bridge = Path(args.bridge)
    protocol = bridge.with_name("ui_fake_bridge_protocol.js")
    bridge_js = protocol.read_text("utf-8") + bridge.read_text("utf-8")
    os.makedirs(args.out, exist_ok=True)
    httpd = serve(args.dist)
    port = httpd.server_address[1]
    failed = 0
    for name in scenarios:
        for w, h in sizes:
            png = os.path.join(args.out, f"{name}-{w}.png")
            if not shoot(f"http://127.0.0.1:{port}/index.html#{name}", bridge_js, w, h, png):
                failed += 1
    httpd.shutdown()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
