#!/usr/bin/python3
"""Screenshots of the program's own window, with the page walked into each state.

The page must carry the stand-in bridge of tests/support/ui_fake_bridge.js. Either the program
comes from a screenshot build (QM_UI_SCREENSHOT_BRIDGE=ON, --build-dir), or --program names a
build of the shell that takes its start address from QM_TEST_START_URL (the shell's test
program) and --page a built page folder: the folder is served on the loopback with the
stand-in added to its index.html, so the page measured is the page that ships.

For each state the program is started with --automation, WebKitWebDriver loads the page again
with #STATE as its hash, and once the stand-in reports the state on show the window is resized
to each width and its pixels are read from the X server.

--check-fit also measures the window at each width and fails when an element reaches past the
window's edge or anything scrolls sideways, when a state named long-* (or settings-failed)
shows fewer slots of its long word than it fills, when the language list is not drawn as the
other fields are, or (in the states named *recorder) when the round button, pressed and
cancelled, does not change its looks over 200 ms.

Usage: ui_window_screenshot.py (--build-dir DIR | --program BIN --page DIR) --out DIR
                               [--size WxH ...] [--scenario NAME ...] [--check-fit]
Run it inside scripts/headless-session.
"""
import argparse
import functools
import http.server
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402

SCENARIOS = ["signin", "recorder", "usage", "settings"]
BRIDGE_PATH = "/ui-screenshot-bridge.js"

# How many slots of outside text each state fills with its long word.
LONG_SLOTS = {
    "long-signin": 1,  # the sign-in error
    "long-recorder": 4,  # the hotkey badge, the latest text, the error line, the message
    "long-usage": 3,  # the payment code, the error line, the account error
    "long-settings": 4,  # the banner, the form error, the new version, the update error
    "settings-failed": 1,  # the form error of a failed read
}

FIT_JS = r"""
const W = document.documentElement.clientWidth;
const problems = [];
const name = (el) => {
  const cls = typeof el.className === 'string' ? el.className.trim().split(/\s+/).slice(0, 4) : [];
  const text = (el.textContent || '').trim().slice(0, 24);
  return `<${el.tagName.toLowerCase()}${cls.length ? ' .' + cls.join('.') : ''}> "${text}"`;
};
for (const el of document.body.querySelectorAll('*')) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  if (r.left < -0.5 || r.right > W + 0.5)
    problems.push(`${name(el)} spans ${Math.round(r.left)}..${Math.round(r.right)} px of ${W}`);
  const ox = getComputedStyle(el).overflowX;
  if (ox !== 'visible' && ox !== 'clip' && el.scrollWidth > el.clientWidth + 1)
    problems.push(`${name(el)} scrolls sideways: ${el.scrollWidth} px in ${el.clientWidth}`);
}
const doc = document.documentElement;
if (doc.scrollWidth > W) problems.push(`the document scrolls sideways: ${doc.scrollWidth} px in ${W}`);

const word = window.__qmLongWord;
let long = 0;
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) if (word && n.textContent.includes(word)) long++;

const select = document.querySelector('select#qm-language');
const input = document.querySelector('input#qm-hotkey');
if (select && input) {
  const s = getComputedStyle(select), i = getComputedStyle(input);
  for (const p of ['background-color', 'border-top-color', 'border-top-width', 'border-top-style',
                   'border-top-left-radius', 'font-family', 'font-size', 'color'])
    if (s.getPropertyValue(p) !== i.getPropertyValue(p))
      problems.push(`the language list's ${p} is ${s.getPropertyValue(p)}, the fields' ${i.getPropertyValue(p)}`);
  const hs = select.getBoundingClientRect().height, hi = input.getBoundingClientRect().height;
  if (Math.abs(hs - hi) > 0.5) problems.push(`the language list is ${hs} px high, the fields ${hi} px`);
  const appearance = s.getPropertyValue('appearance') || s.getPropertyValue('-webkit-appearance');
  if (appearance !== 'none') problems.push(`the language list is drawn by the toolkit (appearance ${appearance})`);
  if (!s.backgroundImage.startsWith('url(')) problems.push('the language list has no drawn arrow');
}
return {problems, long, width: W};
"""

# The recorder's round button pressed to listening and cancelled back to idle, as a person does:
# every property of its looks that differs between the two states must change by a transition of
# the page's own that runs 200 ms (a class missing from the style sheet gives none, or the
# default 150 ms).
TRANSITION_JS = r"""
const done = arguments[arguments.length - 1];
const LOOKS = ['background-color', 'border-top-color', 'border-right-color', 'border-bottom-color',
               'border-left-color', 'border-top-width', 'color', 'opacity', 'box-shadow', 'width',
               'height'];
const byLabel = (label) => document.querySelector(`button[aria-label='${label}']`);
const frame = () => new Promise((r) => requestAnimationFrame(r));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const problems = [];
async function step(name, press, from, to) {
  const before = getComputedStyle(byLabel(from));
  const was = LOOKS.map((p) => before.getPropertyValue(p));
  press();
  for (let i = 0; i < 200 && !byLabel(to); i++) await frame();
  const round = byLabel(to);
  if (!round) return problems.push(`${name}: the round button never showed "${to}"`);
  // Asked at once, before the transitions have run out.
  const running = new Map(round.getAnimations().filter((a) => a.transitionProperty)
                               .map((a) => [a.transitionProperty, a.effect.getTiming().duration]));
  await sleep(600);
  const after = getComputedStyle(round);
  const changed = LOOKS.filter((p, i) => after.getPropertyValue(p) !== was[i]);
  if (!changed.includes('background-color'))
    problems.push(`${name}: the round button's background stays ${was[0]}`);
  for (const p of changed) {
    const ms = running.get(p);
    if (ms !== 200) problems.push(`${name}: ${p} changes ${ms === undefined ? 'at once' : `over ${ms} ms`}, not over 200 ms`);
  }
}
(async () => {
  if (!byLabel('Bắt đầu ghi âm')) return done(['the recorder shows no idle round button']);
  await step('idle to listening', () => byLabel('Bắt đầu ghi âm').click(), 'Bắt đầu ghi âm', 'Dừng ghi âm');
  await step('listening to idle', () => byLabel('Huỷ ghi âm').click(), 'Dừng ghi âm', 'Bắt đầu ghi âm');
  done(problems);
})().catch((e) => done([String(e)]));
"""


class PageHandler(http.server.SimpleHTTPRequestHandler):
    """Serves a built page, with the stand-in bridge loaded before the page's own script."""

    bridge = b""

    def log_message(self, *args):
        pass

    def _send(self, body, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0].split("#")[0]
        if path == BRIDGE_PATH:
            return self._send(self.bridge, "text/javascript; charset=utf-8")
        if path in ("/", "/index.html"):
            html = (Path(self.directory) / "index.html").read_text(encoding="utf-8")
            at = html.find("<script")
            if at < 0:
                self.send_error(500, "no script in index.html")
                return
            html = html[:at] + f'<script src="{BRIDGE_PATH}"></script>\n    ' + html[at:]
            return self._send(html.encode(), "text/html; charset=utf-8")
        return super().do_GET()


def serve_page(page_dir, bridge_file):
    # The stand-in: the fake-bridge protocol beside the driver, then the driver.
    bridge = Path(bridge_file)
    protocol = bridge.with_name("ui_fake_bridge_protocol.js")
    PageHandler.bridge = protocol.read_bytes() + bridge.read_bytes()
    handler = functools.partial(PageHandler, directory=str(page_dir))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def check_fit(d, name, w):
    r = d.js(FIT_JS)
    problems = list(r["problems"])
    want = LONG_SLOTS.get(name)
    if want is not None and r["long"] < want:
        problems.append(f"the long word shows in {r['long']} slots, not {want}")
    if r["width"] != w:
        problems.append(f"the page is {r['width']} px wide in a {w} px window")
    return problems


def shoot_state(name, sizes, out, program, start_url, check):
    env = {"QM_TEST_START_URL": start_url} if start_url else None
    prog = harness.Program(binary=program, env=env)
    problems = []
    try:
        d = prog.connect()
        # The state is chosen by the hash when the page loads, so load the page again with it;
        # the mark tells the old document from the new one.
        d.js("window.__qmOld = true; location.hash = arguments[0]; location.reload();", name)
        state = harness.wait_until(
            lambda: d.js("return window.__qmOld || window.__qmScreenshotReady === undefined"
                         " ? null : String(window.__qmScreenshotReady)"),
            30, what=f"state {name}")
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
            if check:
                found = check_fit(d, name, w)
                problems += [f"{name} at {w} px: {p}" for p in found]
                print(f"  fit at {w} px: {'ok' if not found else f'{len(found)} problems'}")
        if check and name.endswith("recorder"):
            found = d.js_async(TRANSITION_JS)
            problems += [f"{name}: {p}" for p in found]
            print(f"  round button's transitions: {'ok' if not found else f'{len(found)} problems'}")
    finally:
        prog.stop()
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir")
    ap.add_argument("--program", help="a shell build that takes QM_TEST_START_URL")
    ap.add_argument("--page", help="the built page folder to serve (with --program)")
    ap.add_argument("--bridge", default=str(Path(__file__).with_name("ui_fake_bridge.js")))
    ap.add_argument("--out", required=True)
    ap.add_argument("--size", action="append", default=[])
    ap.add_argument("--scenario", action="append", default=[])
    ap.add_argument("--check-fit", action="store_true")
    args = ap.parse_args()
    if bool(args.program) != bool(args.page) or bool(args.program) == bool(args.build_dir):
        ap.error("give either --build-dir, or --program with --page")
    if args.build_dir:
        os.environ["QM_BUILD_DIR"] = str(Path(args.build_dir).resolve())
    sizes = [tuple(int(v) for v in s.split("x")) for s in (args.size or ["460x640", "640x640"])]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    httpd = serve_page(args.page, args.bridge) if args.page else None
    start_url = f"http://127.0.0.1:{httpd.server_address[1]}/index.html" if httpd else None
    failed = 0
    problems = []
    try:
        for name in args.scenario or SCENARIOS:
            try:
                problems += shoot_state(name, sizes, out, args.program, start_url, args.check_fit)
            except Exception as e:  # report every state, then fail
                print(f"{name}: {e}", file=sys.stderr)
                failed += 1
    finally:
        if httpd:
            httpd.shutdown()
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if failed or problems else 0


if __name__ == "__main__":
    sys.exit(main())
