#!/usr/bin/python3
"""Screenshots of the program's own window, with the page walked into each state.

The program must come from a screenshot build (QM_UI_SCREENSHOT_BRIDGE=ON), whose page carries
the stand-in bridge of tests/support/ui_fake_bridge.js. For each state the program is started
with --automation, WebKitWebDriver loads the page again with #STATE as its hash, and once
the stand-in reports the state on show the window is resized to each width and its pixels are
read from the X server.

Usage: ui_window_screenshot.py --build-dir DIR --out DIR [--size WxH ...] [--scenario NAME ...]
Run it inside scripts/headless-session.
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402

SCENARIOS = ["signin", "recorder", "usage", "settings"]


def shoot_state(name, sizes, out):
    prog = harness.Program()
    try:
        d = prog.connect()
        # The state is chosen by the hash when the page loads, so load the page again with it;
        # the mark tells the old document from the new one.
        d.js("window.__qmOld = true; location.hash = arguments[0]; location.reload();", name)
        state = harness.wait_until(
            lambda: d.js("return window.__qmOld || window.__qmScreenshotReady === undefined"
                         " ? null : String(window.__qmScreenshotReady)"),
            20, what=f"state {name}")
        if state != "true":
            raise AssertionError(f"{name}: {state}")
        wid = harness.wait_until(lambda: harness.window_ids(), 10, what="the window")[0]
        for w, h in sizes:
            subprocess.run(["xdotool", "windowsize", wid, str(w), str(h)], check=True)
            harness.wait_until(lambda: d.js("return window.innerWidth") == w, 10,
                               what=f"width {w}")
            time.sleep(0.5)  # the new layout's transitions
            png = out / f"window-{name}-{w}.png"
            subprocess.run(["import", "-window", wid, str(png)], check=True)
            inner = d.js("return [window.innerWidth, window.innerHeight]")
            print(f"{png}: {inner[0]}x{inner[1]}")
    finally:
        prog.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size", action="append", default=[])
    ap.add_argument("--scenario", action="append", default=[])
    args = ap.parse_args()
    os.environ["QM_BUILD_DIR"] = str(Path(args.build_dir).resolve())
    sizes = [tuple(int(v) for v in s.split("x")) for s in (args.size or ["460x640", "640x640"])]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    failed = 0
    for name in args.scenario or SCENARIOS:
        try:
            shoot_state(name, sizes, out)
        except Exception as e:  # report every state, then fail
            print(f"{name}: {e}", file=sys.stderr)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
