#!/usr/bin/python3
"""The shell's window and page bridge in a desktop session (run inside headless-session).

    shell_session_test.py CASE PROGRAM TEST_APP

PROGRAM is the real program, TEST_APP the same start-up with the test hooks
(tests/integration/shell_test_app.cpp). Cases:
  geometry     the window opens centred at 460x640 and cannot shrink below 380x520
  minimize     minimising hides it; showing it (from the page, then with the show-window
               hotkey from the listener thread) brings it back focused
  close        closing the window ends the program with status 0; no inspector port opened
  broken       a context that cannot be built ends start-up with status 101 and its text
  nodisplay    (no X server) the shell cannot run: status 101, "error while running Quillmote"
  page         (WebKitWebDriver) the page invokes commands and gets "status" events emitted
               from another thread; a refused facility command gets the ACL text; the page
               cannot navigate away
  remote       (WebKitWebDriver) a page of another origin gets no bridge
  restart      (WebKitWebDriver) started by a sign-in link, signed out and restarted: the new
               copy has no link in its command line and stores no token
  restartfail  (WebKitWebDriver) a restart whose new copy cannot start leaves the old copy
               running and guarding: a later launch is handed to it
  private      the data and cache folders are 0700 after a first start and made 0700 again
               when they were 0755; a settings.json that leads through another user's link
               to a 2 MiB file is not followed: the file keeps its name and bytes, and
               standard error says why
"""
import http.server
import json
import os
import re
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.request

SCREEN_W, SCREEN_H = 1280, 1024


from session_checks import check, fail, session_processes, sh, wait_until  # noqa: E402
from waiting import holds_within  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- X windows ------------------------------------------------------------------------------

def find_window(pid):
    def look():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                            "^Quillmote$"], capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None
    return wait_until(look, what="the window Quillmote")


def wininfo(wid):
    out = sh("xwininfo", "-id", wid)
    def num(label):
        return int(re.search(label + r":\s+(-?\d+)", out).group(1))
    state = re.search(r"Map State:\s+(\w+)", out).group(1)
    return {"x": num("Absolute upper-left X"), "y": num("Absolute upper-left Y"),
            "w": num("Width"), "h": num("Height"), "state": state}


def net_wm_state(wid):
    return sh("xprop", "-id", wid, "_NET_WM_STATE", check_rc=False)


def focused_window():
    return sh("xdotool", "getwindowfocus", check_rc=False).strip()


def close_window(wid, ended=lambda: False):
    # What a user does: the window manager's close (Alt+F4 in openbox) on the focused window.
    # A window mapped moments ago may not have the focus yet on a busy machine, and a key sent
    # before it has goes elsewhere.
    def focused():
        if ended():
            return True
        try:
            sh("xdotool", "windowactivate", "--sync", wid, check_rc=False, timeout=5)
        except subprocess.TimeoutExpired:
            return False
        return focused_window() == wid
    wait_until(focused, what="the window focused before its close")
    if not ended():
        sh("xdotool", "key", "--clearmodifiers", "alt+F4")


def install_fake_browser():
    """Makes a script the user's default handler of http and https links; returns the file
    where it writes each address it is asked to open."""
    data = os.environ.get("XDG_DATA_HOME", os.path.expanduser("~/.local/share"))
    conf = os.environ.get("XDG_CONFIG_HOME", os.path.expanduser("~/.config"))
    log = os.path.join(data, "opened-links.txt")
    script = os.path.join(data, "fake-browser")
    os.makedirs(os.path.join(data, "applications"), exist_ok=True)
    os.makedirs(conf, exist_ok=True)
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
    os.chmod(script, 0o755)
    with open(os.path.join(data, "applications", "qm-fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(conf, "mimeapps.list"), "a") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=qm-fake-browser.desktop\n"
                "x-scheme-handler/https=qm-fake-browser.desktop\n")
    return log


def opened_links(log):
    try:
        with open(log) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def start(program, env_extra=None, args=()):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.Popen([program, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    out, err = proc.communicate(timeout=10)
    return out, err


def wait_exit(proc, timeout, why):
    """The exit status and standard error of a program that must end by itself. Its pipes are
    read meanwhile: a program whose output fills a pipe nobody reads cannot end."""
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        where = threads_of(proc.pid)
        _, err = stop(proc)
        fail(f"{why}; its standard error ended with:\n{(err or '')[-3000:]}\n"
             f"its threads were at:\n{where}")
    return proc.returncode, err


def threads_of(pid):
    """The backtraces of a program's threads (gdb), to tell where an end is held up."""
    try:
        r = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                           capture_output=True, text=True, timeout=60)
        return "\n".join(l for l in r.stdout.splitlines() if l.startswith(("#", "Thread")))[-12000:]
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"(no backtrace: {e})"


# ---- WebDriver ------------------------------------------------------------------------------

class Driver:
    """A WebDriver session on WebKitWebDriver that starts TEST_APP with --automation."""

    def __init__(self, binary, env_extra=None, args=()):
        self.port = free_port()
        env = dict(os.environ)
        env.update(env_extra or {})
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: self._alive(), what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation", *args]}}}}
        r = self.call("POST", "/session", caps)
        self.sid = r["sessionId"]

    def _alive(self):
        try:
            self.call("GET", "/status")
            return True
        except OSError:
            return False

    def call(self, method, path, body=None, tolerate=False):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            if tolerate:
                return None
            fail(f"WebDriver {method} {path}: {e.read().decode(errors='replace')}")

    def run(self, script, *args):
        """Runs an async script: its last argument is the callback."""
        return self.call("POST", f"/session/{self.sid}/execute/async",
                         {"script": script, "args": list(args)})

    def url(self):
        return self.call("GET", f"/session/{self.sid}/url")

    def click(self, css):
        el = self.call("POST", f"/session/{self.sid}/element",
                       {"using": "css selector", "value": css})
        eid = next(iter(el.values()))
        self.call("POST", f"/session/{self.sid}/element/{eid}/click", {})

    def quit(self):
        try:
            # Ending the session closes the window, which ends the program: the driver may
            # find the window gone before it answers.
            self.call("DELETE", f"/session/{self.sid}", tolerate=True)
        finally:
            self.proc.kill()
            self.proc.wait()


# Runs `invoke` on the page and calls back with {ok, value} or {ok: false, error}.
INVOKE = """
const [cmd, args, done] = arguments;
window.__QM__.invoke(cmd, args).then(v => done({ok: true, value: v}),
                                     e => done({ok: false, error: e}));
"""


def invoke(d, cmd, args=None):
    return d.run(INVOKE, cmd, args or {})


# ---- cases ----------------------------------------------------------------------------------

def case_geometry(program, _app):
    p = start(program)
    wid = find_window(p.pid)
    g = wininfo(wid)
    check((g["w"], g["h"]) == (460, 640), f"opens at 460x640 (got {g['w']}x{g['h']})")
    cx, cy = g["x"] + g["w"] / 2, g["y"] + g["h"] / 2
    # The frame's title bar moves the client area down a little; the centre stays within it.
    check(abs(cx - SCREEN_W / 2) <= 8 and abs(cy - SCREEN_H / 2) <= 30,
          f"centred on the screen (client centre {cx},{cy})")
    check("Quillmote" in sh("xdotool", "getwindowname", wid), "titled Quillmote")
    sh("xdotool", "windowsize", "--sync", wid, "100", "100", check_rc=False)
    time.sleep(0.5)
    g = wininfo(wid)
    check(g["w"] >= 380 and g["h"] >= 520, f"cannot shrink below 380x520 (got {g['w']}x{g['h']})")
    sh("xdotool", "windowsize", wid, "900", "800")
    wait_until(lambda: wininfo(wid)["w"] == 900, what="a larger size")
    check("_NET_WM_STATE_ABOVE" not in net_wm_state(wid), "not kept above other windows")
    stop(p)


def case_minimize(_program, app):
    d = Driver(app)
    try:
        wid = wait_until(lambda: sh("xdotool", "search", "--onlyvisible", "--name", "^Quillmote$",
                                    check_rc=False).split(), what="the window")[0]
        for round_ in (1, 2, 3):
            sh("xdotool", "windowminimize", "--sync", wid, check_rc=False)
            wait_until(lambda: wininfo(wid)["state"] == "IsUnMapped", what="the window hidden")
            time.sleep(0.3)  # the second state notice of the same minimise
            check(wininfo(wid)["state"] == "IsUnMapped", f"round {round_}: minimise hides it")
            check("_NET_WM_STATE_HIDDEN" not in net_wm_state(wid),
                  f"round {round_}: hidden, not left iconified")
            if round_ == 1:
                # From the page, on the main thread.
                r = invoke(d, "plugin:window|show")
                check(r == {"ok": True, "value": None}, f"round {round_}: show answers null ({r})")
                r = invoke(d, "plugin:window|set_focus")
                check(r["ok"], f"round {round_}: set_focus answers")
            else:
                # The show-window hotkey: the listener thread asks for it from its own thread.
                sh("xdotool", "key", "ctrl+alt+s")
            wait_until(lambda: wininfo(wid)["state"] == "IsViewable", what="the window shown")
            wait_until(lambda: focused_window() == wid, what=f"round {round_}: focus")
            g = wininfo(wid)
            check((g["w"], g["h"]) == (460, 640), f"round {round_}: back at its normal size")
            check("_NET_WM_STATE_HIDDEN" not in net_wm_state(wid),
                  f"round {round_}: restored, not minimised")
    finally:
        d.quit()


def case_close(program, _app):
    ports = (free_port(), free_port())
    p = start(program, {"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{ports[0]}",
                        "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{ports[1]}"})
    wid = find_window(p.pid)
    time.sleep(1.0)
    for q in ports:
        with socket.socket() as s:
            check(s.connect_ex(("127.0.0.1", q)) != 0, f"no inspector port {q} without the flag")
    # On the new-machine stand-in under a full parallel run, the first Alt+F4 was now and then
    # never seen (the program's main loop idle, no close request): the user presses it again.
    for _ in range(3):
        close_window(wid, ended=lambda: p.poll() is not None)
        if holds_within(lambda: p.poll() is not None, timeout=5):
            break
    rc, err = wait_exit(p, 20, "the program did not end when its window was closed")
    check(rc == 0, f"closing the window ends the program with 0 (got {rc}; stderr {err!r})")


def case_broken(_program, app):
    p = start(app, {"QM_TEST_BROKEN_CONTEXT": "1"})
    rc, err = wait_exit(p, 30, "start-up did not end")
    check(rc == 101, f"exit status 101 (got {rc})")
    check("the generated context failed during its creation" in err, f"the fatal text ({err!r})")
    check("package version does not parse" in err, "the context thread's own report")


def case_nodisplay(program, _app):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    p = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    rc, err = wait_exit(p, 30, "start-up without a display did not end")
    check(rc == 101, f"exit status 101 (got {rc})")
    check("error while running Quillmote: cannot open display" in err, f"the fatal text ({err!r})")


def case_page(_program, app):
    log = install_fake_browser()
    d = Driver(app)
    try:
        wait_until(lambda: d.url().startswith("app://localhost/"), what="the embedded page")
        check(d.url() == "app://localhost/index.html", "the page is /index.html")
        r = invoke(d, "is_recording")
        check(r == {"ok": True, "value": False}, f"a program command answers ({r})")
        r = invoke(d, "plugin:app|version")
        check(r == {"ok": True, "value": "0.1.11"}, f"the version query answers ({r})")
        r = invoke(d, "plugin:resources|close", {"rid": 999})
        check(r == {"ok": False, "error": "resource id 999 is invalid"},
              f"the updater's resources are served ({r})")
        r = invoke(d, "get_settings")
        check(r["ok"] and r["value"]["hotkey"] == "F9", "get_settings gives the settings")
        r = invoke(d, "set_token", {})
        check(not r["ok"] and "set_token" in r["error"] and "token" in r["error"],
              f"a missing argument is refused with its key ({r})")
        for cmd, args, want in (("set_token", {"token": "tok-1"}, None), ("get_token", {}, "tok-1"),
                                ("clear_token", {}, None), ("get_token", {}, None)):
            r = invoke(d, cmd, args)
            check(r == {"ok": True, "value": want}, f"{cmd} answers {want!r} ({r})")
        r = invoke(d, "Is_recording")
        check(r == {"ok": False, "error": "command Is_recording not found"}, f"unknown name ({r})")
        r = invoke(d, "plugin:window|minimize")
        check(r == {"ok": False, "error": "Command plugin:window|minimize not allowed by ACL"},
              f"minimize refused with the ACL text ({r})")

        # Events from another thread reach every listener of the page.
        got = d.run("""
const done = arguments[0];
const seen = {a: [], b: []};
const prev = window.__QM__.__emit;
window.__QM__.__emit = (event, payload, ids) => {
  if (event !== 'status') return prev(event, payload, ids);
  for (const id of ids) (id === 901 ? seen.a : id === 902 ? seen.b : []).push(payload.message);
  if (seen.a.length === 5 && seen.b.length === 5) done(seen);
};
(async () => {
  await window.__QM__.invoke('plugin:event|listen', {event: 'status', handler: 901});
  await window.__QM__.invoke('plugin:event|listen', {event: 'status', handler: 902});
  await window.__QM__.invoke('plugin:event|emit',
      {event: 'test://emit-from-thread', payload: {count: 5, intervalMs: 30}});
})().catch(e => done({error: String(e)}));
setTimeout(() => done(seen), 10000);
""")
        ticks = [f"tick {i}" for i in range(1, 6)]
        check(got == {"a": ticks, "b": ticks}, f"status events from another thread, in order ({got})")

        # The window never leaves its own content, not even for an empty page.
        for target in ("http://127.0.0.1:9/elsewhere", "about:blank", "about:srcdoc",
                       "data:text/html,<p>x</p>", "app://other/index.html"):
            d.run("""
const [target, done] = arguments;
location.href = target;
setTimeout(() => done(location.href), 800);
""", target)
            time.sleep(0.5)
            check(d.url() == "app://localhost/index.html",
                  f"navigation to {target} is cancelled ({d.url()})")
        r = invoke(d, "is_recording")
        check(r["ok"], "the bridge still answers after the refused navigation")

        # Links: one to open elsewhere goes to the system's handler, a plain one nowhere.
        d.run("""
const done = arguments[0];
for (const [id, href, target] of [['ext', 'https://example.com/blank', '_blank'],
                                   ['plain', 'https://example.com/plain', ''],
                                   ['file', 'file:///etc/passwd', '_blank']]) {
  const a = document.createElement('a');
  a.id = id; a.href = href; a.textContent = id;
  if (target) a.target = target;
  a.style.cssText = 'position:fixed;left:20px;z-index:99999;font-size:30px;background:#fff;top:' +
      (id === 'ext' ? 20 : id === 'plain' ? 80 : 140) + 'px';
  document.body.appendChild(a);
}
done(true);
""")
        for css in ("#plain", "#file", "#ext"):
            d.click(css)
        wait_until(lambda: opened_links(log), timeout=15, what="the system handler")
        time.sleep(1.0)
        check(opened_links(log) == ["https://example.com/blank"],
              f"only the _blank web link opens in the system's handler ({opened_links(log)})")
        check(d.url() == "app://localhost/index.html", "the window stays on its page")
        r = invoke(d, "plugin:opener|open_url", {"url": "https://example.com/opener"})
        check(r == {"ok": True, "value": None}, f"the opener command opens a web address ({r})")
        r = invoke(d, "plugin:opener|open_url", {"url": "file:///etc/passwd"})
        check(not r["ok"], f"the opener refuses what its scope does not hold ({r})")
        wait_until(lambda: len(opened_links(log)) == 2, timeout=15, what="the opener's link")
        check(opened_links(log)[1] == "https://example.com/opener", "the opener's address")
    finally:
        d.quit()


class RemotePage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>Quillmote</title><p>remote</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def case_remote(_program, app):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RemotePage)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{srv.server_address[1]}/page.html"
    d = Driver(app, {"QM_TEST_START_URL": url})
    try:
        wait_until(lambda: d.url() == url, what="the remote page")
        got = d.run("""
const done = arguments[0];
const out = {bridge: typeof window.__QM__};
const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qm;
if (!port) { out.port = 'none'; done(out); }
else Promise.resolve(port.postMessage({id: 1, cmd: 'is_recording', args: {}}))
  .then(r => { out.reply = r; done(out); }, e => { out.reply = String(e); done(out); });
""")
        check(got["bridge"] == "undefined", f"no bridge object on a remote page ({got})")
        if got.get("port") != "none":
            check(got["reply"] == {"ok": False, "error": "Command is_recording not allowed by ACL"},
                  f"a hand-made request from a remote page is refused ({got})")
    finally:
        d.quit()
        srv.shutdown()


def case_restart(_program, app):
    secure = os.path.join(os.environ["XDG_DATA_HOME"], "dev.quillmote.desktop", "secure.json")

    def stored_token():
        try:
            with open(secure) as f:
                return "session_token" in json.load(f)
        except (OSError, ValueError):
            return False

    d = Driver(app, args=["quillmote://auth?token=old-token"])
    new = None
    try:
        wait_until(lambda: d.url().startswith("app://localhost/"), what="the embedded page")
        r = invoke(d, "get_token")
        check(r == {"ok": True, "value": None},
              f"the launch link signed nobody in: no sign-in was started ({r})")
        check(invoke(d, "set_token", {"token": "newer-token"})["ok"] and stored_token(),
              "signed in from the page")
        check(invoke(d, "clear_token")["ok"] and not stored_token(), "signed out")
        (old,) = session_processes(app)
        # The program ends under the driver's feet: its answer, if any, does not matter.
        try:
            d.call("POST", f"/session/{d.sid}/execute/async",
                   {"script": "window.__QM__.invoke('plugin:process|restart'); arguments[0](1);",
                    "args": []}, tolerate=True)
        except OSError:
            pass
        wait_until(lambda: [p for p in session_processes(app) if p != old] and
                   old not in session_processes(app), timeout=20, what="the restarted copy")
        (new,) = session_processes(app)
        # The kernel shows the whole argument area that the new copy was started with: a link
        # that the copy wiped as it started would still show there, as that many NULs.
        with open(f"/proc/{new}/cmdline", "rb") as f:
            given = f.read().split(b"\0")[1:]
        check(given == [b"--automation", b""], f"the new copy was started without the link ({given})")
        wait_until(lambda: sh("xdotool", "search", "--onlyvisible", "--pid", str(new), "--name",
                              "^Quillmote$", check_rc=False).split(), what="its window")
        time.sleep(1.0)
        check(not stored_token(), "and stored no token: the sign-out stands")
    finally:
        d.quit()
        for p in session_processes(app):
            os.kill(p, 9)


def case_restartfail(_program, app):
    # A copy whose file cannot be run any more (as after an update that left it so): the
    # restart fails, this copy runs on and must take the single-instance socket back.
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="qm-restartfail-")
    copy = os.path.join(folder, "quillmote")
    shutil.copyfile(app, copy)
    os.chmod(copy, 0o755)
    d = Driver(copy)
    try:
        wait_until(lambda: d.url().startswith("app://localhost/"), what="the embedded page")
        (old,) = session_processes(copy)
        os.chmod(copy, 0o644)
        r = invoke(d, "plugin:process|restart")
        check(not r["ok"] and "cannot start" in r["error"],
              f"the restart reports that the new copy could not start ({r})")
        check(session_processes(copy) == [old], "the old copy runs on")
        second = subprocess.run([app, "--automation"], capture_output=True, text=True, timeout=30)
        check(second.returncode == 0,
              f"a later launch is handed to it (rc {second.returncode}, {second.stderr.strip()})")
        check(session_processes(copy) == [old] and not session_processes(app),
              "and no second copy runs beside it")
    finally:
        d.quit()
        for p in session_processes(copy) + session_processes(app):
            os.kill(p, 9)
        shutil.rmtree(folder, ignore_errors=True)


def case_private(program, _app):
    ident = "dev.quillmote.desktop"
    data = os.path.join(os.environ["XDG_DATA_HOME"], ident)
    cache = os.path.join(os.environ["XDG_CACHE_HOME"], ident)

    def mode(p):
        return stat.S_IMODE(os.stat(p).st_mode)

    check(not os.path.exists(data) and not os.path.exists(cache), "a first start")
    p = start(program)
    find_window(p.pid)
    time.sleep(1.0)  # the page loads: the web view's engine has made its folders
    check((mode(data), mode(cache)) == (0o700, 0o700),
          f"both folders 0700 after a first start (got {mode(data):o}, {mode(cache):o})")
    stop(p)

    # Folders that others may enter, and a settings.json that leads through another user's
    # link to a 2 MiB file of the user's.
    os.chmod(data, 0o755)
    os.chmod(cache, 0o755)
    video = os.path.join(os.environ["HOME"], "video.mkv")
    content = os.urandom(2 << 20)
    with open(video, "wb") as f:
        f.write(content)
    their = os.path.join(os.environ["QM_SESSION_DIR"], "their")
    os.makedirs(their)
    hop = os.path.join(their, "hop")
    os.symlink(video, hop)
    os.lchown(hop, 65534, 65534)
    settings = os.path.join(data, "settings.json")
    os.symlink(hop, settings)
    p = start(program)
    find_window(p.pid)
    time.sleep(1.0)
    _, err = stop(p)
    check((mode(data), mode(cache)) == (0o700, 0o700),
          f"both folders made 0700 again (got {mode(data):o}, {mode(cache):o})")
    for d in (data, cache):
        check(f"private folders: {d} was open to others (mode 0755); now 0700" in err,
              f"the start says it tightened {d} ({err!r})")
    check(f"store: ignoring {settings}: through a link of another user: {hop}" in err,
          f"the start says why settings.json is not read ({err!r})")
    with open(video, "rb") as f:
        check(f.read() == content, "video.mkv keeps its bytes")
    check(sorted(os.listdir(os.environ["HOME"])).count("video.mkv") == 1 and
          not [n for n in os.listdir(os.environ["HOME"]) if n.startswith("video.mkv.")],
          "video.mkv keeps its name and nothing is put beside it")


CASES = {"geometry": case_geometry, "minimize": case_minimize, "close": case_close,
         "broken": case_broken, "nodisplay": case_nodisplay, "page": case_page,
         "remote": case_remote, "restart": case_restart, "restartfail": case_restartfail,
         "private": case_private}

if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    print("PASS " + sys.argv[1])
