#!/usr/bin/python3
"""The program's tray, hotkeys, second launch and sign-in links in a desktop session (run inside
headless-session).

    desktop_e2e_test.py CASE APP HOLDER

APP is the program with an event printer (tests/integration/desktop_test_app.cpp: it prints
"event NAME PAYLOAD" for "status", "auth" and "auth-error"), HOLDER a second X client that
holds hotkeys (tests/integration/hotkey_holder.cpp). Cases:
  tray       the tray item follows the status; Activate and "Show window" bring the hidden
             window back focused; "Quit" ends the program with status 0
  hotkeys    F9 records and F9 again transcribes against the fake service; F8 cancels;
             Control+Alt+S brings the window back
  taken      F9 held by another X client until start-up has ended: taken once let go; F8
             held for good: its registration error line once the tries end, on standard error
             and as the error status (event and tray); the rest works
  second     a second launch with a sign-in link nobody started stores nothing, emits
             "auth-error", shows the window and ends with status 0; while it waits for a
             held-up first instance, another user never sees the link in its command line; an
             error link emits "auth-error"; a launch without a link only shows the window
  xdgopen    xdg-open of a "quillmote" link reaches the running program
  launch     the program started with a sign-in link stores nothing (no sign-in was
             started from its window); the link is gone from its command line
  noserver   (session without a sound server) F9 shows "listening", then "error" with the
             capture's own text on the tray and in the event; F9 again tries again
  nosource   the same on a sound server without any source: "no default input device"
  clipkeep   the transcribed text stays on the clipboard after the program ends (Quit, the
             window closed, a restart, SIGTERM) while a clipboard manager runs; without one
             the program ends at once and the text goes with it; a second signal ends it at
             once while a manager that never answers holds it up
  guard      with an unsafe XDG_RUNTIME_DIR the guard uses a private folder; second launches
             with long command lines reach the first instance while a slow peer holds a
             connection; a first instance that does not answer makes the second one end
             with its text and a non-zero status, never run beside it
  busy       a link handed to a first instance that is then held busy for 20 s by it ends the
             second launch with status 0 at once
  longhome   a home folder path of 200 characters without XDG_RUNTIME_DIR: one instance, and
             a second launch hands over to it
  restartfds after two restarts, the way an installed update restarts, the new copy holds
             the descriptors that a fresh start holds, and no more
"""
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)
TRAY_HOST = ["/usr/bin/python3", os.path.join(SUPPORT, "tray_host.py")]
APP_ID = "dev.quillmote.desktop"
IDLE_TIP = "Quillmote — idle (press the hotkey to record)"


from session_checks import check, fail, session_processes, sh, wait_until  # noqa: E402


def data_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], APP_ID)


def write_json(name, value):
    os.makedirs(data_dir(), mode=0o700, exist_ok=True)
    with open(os.path.join(data_dir(), name), "w") as f:
        json.dump(value, f, indent=2)


def read_json(name):
    try:
        with open(os.path.join(data_dir(), name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def settings(api_base, auto_paste=False):
    write_json("settings.json", {"hotkey": "F9", "cancelHotkey": "F8", "language": "auto",
                                 "autoPaste": auto_paste, "apiBaseUrl": api_base,
                                 "initialPrompt": ""})


class App:
    """The program under test, its printed events and its standard error."""

    def __init__(self, binary, args=(), stdin=None):
        self.proc = subprocess.Popen([binary, *args], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.lines = []
        self.err = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines, True),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.err, False),
                         daemon=True).start()
        self.wait_line("setup done", 30)

    def _read(self, stream, store, events):
        for line in stream:
            line = line.rstrip("\n")
            store.append(line)
            if events and line.startswith("event "):
                _, name, payload = line.split(" ", 2)
                self.events.put((name, json.loads(payload)))

    def wait_line(self, text, timeout=15):
        wait_until(lambda: text in self.lines, timeout, what=f"the line {text!r}")

    def next_event(self, timeout=10):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            fail("no event came; the program's output:\n" + "\n".join(self.lines[-20:]) +
                 "\n--- stderr:\n" + "\n".join(self.err[-20:]))

    def expect_status(self, state, message=None, timeout=10):
        """Skips other events until a status with this state (and message) comes."""
        end = time.time() + timeout
        while time.time() < end:
            name, payload = self.next_event(max(0.1, end - time.time()))
            if name == "status" and payload["state"] == state and (
                    message is None or payload["message"] == message):
                return payload
        fail(f"no status {state} {message or ''}")

    def no_event(self, within=1.0):
        try:
            ev = self.events.get(timeout=within)
        except queue.Empty:
            return True
        fail(f"unexpected event {ev}")

    def window(self):
        def look():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name",
                                "^Quillmote$"], capture_output=True, text=True)
            ids = r.stdout.split()
            return ids[0] if ids else None
        return wait_until(look, 30, what="the window Quillmote")

    def wait_capturing(self, want=True):
        wait_until(lambda: capturing(self.proc.pid) == want, 15,
                   what="the capture to " + ("start" if want else "end"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def map_state(wid):
    m = re.search(r"Map State:\s+(\w+)", sh("xwininfo", "-id", wid, check_rc=False))
    return m.group(1) if m else None


def focused():
    return sh("xdotool", "getwindowfocus", check_rc=False).strip()


def hide(wid):
    sh("xdotool", "windowminimize", "--sync", wid, check_rc=False)
    wait_until(lambda: map_state(wid) == "IsUnMapped", what="the window hidden")
    time.sleep(0.3)


def expect_shown(wid, what):
    wait_until(lambda: map_state(wid) == "IsViewable", what=what + ": window shown")
    wait_until(lambda: focused() == wid, what=what + ": window focused")
    check(True, what + " shows and focuses the window")


def capturing(pid):
    """True while the process records from the sound server (has a capture stream)."""
    out = sh("pactl", "list", "source-outputs", check_rc=False)
    return f'application.process.id = "{pid}"' in out


def show_hotkey_brings_back(app, what):
    wid = app.window()
    hide(wid)
    sh("xdotool", "key", "ctrl+alt+s")
    expect_shown(wid, what)


def start_watcher():
    ready = os.path.join(os.environ["QM_SESSION_DIR"], "tray-ready")
    if os.path.exists(ready):
        os.unlink(ready)
    w = subprocess.Popen(TRAY_HOST + ["watcher", "--ready-file", ready])
    wait_until(lambda: os.path.exists(ready), what="the tray watcher")
    return w


def tray(*args):
    return sh(*TRAY_HOST, *args)


class FakeService:
    def __init__(self, *extra):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "fake_service.py"),
                                      "--port", "0", *extra], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"PORT (\d+)", line)
        if not m:
            fail("the fake service did not start: " + line)
        self.base = f"http://127.0.0.1:{m.group(1)}"

    def requests(self):
        import urllib.request
        with urllib.request.urlopen(self.base + "/__requests") as r:
            return json.load(r)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# ---- cases ----------------------------------------------------------------------------------

def case_tray(app_bin, _holder):
    w = start_watcher()
    app = App(app_bin)
    try:
        tray("items", "--wait", "10")
        props = json.loads(tray("props"))
        check(props["Id"] == "quillmote-tray" and not props["ItemIsMenu"], "the tray item is ours")
        check(props["ToolTip"]["title"] == IDLE_TIP, "starts idle")
        # The status drives the tray: a recording shows "listening".
        sh("xdotool", "key", "F9")
        app.expect_status("listening")
        tray("wait-tooltip", "Quillmote — listening…", "--timeout", "5")
        check(True, "the tray follows the status")
        app.wait_capturing()
        sh("xdotool", "key", "F8")
        app.expect_status("idle", "Đã hủy ghi âm")
        tray("wait-tooltip", IDLE_TIP, "--timeout", "5")

        wid = app.window()
        hide(wid)
        tray("context")
        time.sleep(0.5)
        check(map_state(wid) == "IsUnMapped", "the context-menu request does not show the window")
        tray("activate")
        expect_shown(wid, "Activate")
        hide(wid)
        tray("click", "Show window")
        expect_shown(wid, "the menu's Show window")

        tray("click", "Quit")
        try:
            rc = app.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            fail("Quit did not end the program")
        check(rc == 0, f"Quit ends the program with status 0 (got {rc})")
    finally:
        app.stop()
        w.kill()


def case_hotkeys(app_bin, _holder):
    svc = FakeService()
    settings(svc.base)
    write_json("secure.json", {"session_token": "test-token"})
    app = App(app_bin)
    try:
        sh("xdotool", "key", "F9")
        app.expect_status("listening", "Recording… press the hotkey to stop")
        app.wait_capturing()
        time.sleep(0.3)
        sh("xdotool", "key", "F9")
        app.expect_status("transcribing", "Transcribing…")
        done = app.expect_status("idle", timeout=20)
        check(done["message"].startswith("Copied: Xin chào"), f"transcribed: {done['message']}")
        posts = [r for r in svc.requests() if r["path"] == "/v1/transcribe"]
        check(len(posts) == 1, "one upload to the service")
        clip = sh("xclip", "-o", "-selection", "clipboard", check_rc=False)
        check(clip == "Xin chào, đây là bản ghi thử.", f"the text is on the clipboard ({clip!r})")

        app.wait_capturing(False)
        sh("xdotool", "key", "F9")
        app.expect_status("listening")
        app.wait_capturing()
        sh("xdotool", "key", "F8")
        app.expect_status("idle", "Đã hủy ghi âm")
        check(len([r for r in svc.requests() if r["path"] == "/v1/transcribe"]) == 1,
              "a cancelled recording is not uploaded")
        sh("xdotool", "key", "F8")
        app.no_event(0.8)
        check(True, "F8 without a recording does nothing")

        show_hotkey_brings_back(app, "Control+Alt+S")
    finally:
        app.stop()
        svc.stop()


def hold(holder_bin, key):
    """Another X client that holds `key` until let_go()."""
    holder = subprocess.Popen([holder_bin, key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    if holder.stdout.readline().strip() != "held":
        fail(f"the holder could not take {key}")
    return holder


def let_go(holder):
    if holder.poll() is None:
        holder.stdin.close()
        holder.wait(timeout=10)


def case_taken(app_bin, holder_bin):
    f9 = hold(holder_bin, "F9")
    f8 = hold(holder_bin, "F8")
    w = start_watcher()
    app = App(app_bin)
    try:
        check(not any("hotkey" in l for l in app.err),
              "start-up ends without waiting for the hotkeys held elsewhere")
        let_go(f9)
        want = ("failed to register cancel hotkey F8: HotKey already registered: "
                "HotKey { mods: NONE, key: F8, id: 122 }")
        wait_until(lambda: want in app.err, 20, what="the registration error line of F8")
        check(True, "F8 held for good gives its registration error line")
        app.expect_status("error", want)
        tray("wait-tooltip", "Quillmote — error", "--timeout", "10")
        check(True, "and the same line as the error status, on the tray too")
        check(not any("record hotkey" in l or "show hotkey" in l for l in app.err),
              "F9 (let go after the start) and Control+Alt+S registered")
        sh("xdotool", "key", "F9")
        app.expect_status("listening", "Recording… press the hotkey to stop")
        check(True, "F9, taken once its holder let go, records")
        sh("xdotool", "key", "F8")
        app.no_event(1.0)
        check(True, "F8 goes to its holder, not to us")
        show_hotkey_brings_back(app, "Control+Alt+S with F8 taken")
    finally:
        app.stop()
        w.kill()
        let_go(f9)
        let_go(f8)


def second_launch(app_bin, *args):
    t0 = time.time()
    r = subprocess.run([app_bin, *args], capture_output=True, text=True, timeout=30)
    return r.returncode, time.time() - t0, r


READER = """
import json, os, sys, time
pid, secs = sys.argv[1], float(sys.argv[2])
os.setgroups([]); os.setgid(65534); os.setuid(65534)
assert os.getuid() == 65534
reads, end = [], time.monotonic() + secs
while time.monotonic() < end:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            reads.append(f.read().decode("utf-8", "replace").rstrip("\\0").split("\\0"))
    except OSError:
        break
    time.sleep(0.02)
print(json.dumps(reads))
"""


def instance_socket():
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], APP_ID + ".sock")


def connections_to(path):
    """Connections made to the Unix socket PATH (accepted or still queued)."""
    with open("/proc/net/unix") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    # The listener's own row has the state 01 (listening); each connection's has the path too.
    return sum(1 for r in rows if len(r) >= 8 and r[7] == path and r[5] != "01")


def read_cmdline_as_nobody(pid, secs):
    """Reads /proc/PID/cmdline as the user nobody for SECS seconds; returns every read."""
    r = subprocess.run(["/usr/bin/python3", "-c", READER, str(pid), str(secs)],
                       capture_output=True, text=True, timeout=secs + 20)
    if r.returncode != 0:
        fail("the reader as nobody failed: " + r.stderr)
    return json.loads(r.stdout)


def case_second(app_bin, _holder):
    import signal
    app = App(app_bin)
    try:
        wid = app.window()
        hide(wid)
        # No sign-in was started from the window: the link's token is refused.
        rc, secs, r = second_launch(app_bin, "quillmote://auth?token=tok%20en%2B1")
        check(rc == 0, f"the second launch ends with status 0 (rc {rc}, {r.stderr.strip()})")
        name, payload = app.next_event()
        check((name, payload) == ("auth-error", "signin_not_started"),
              f"auth-error for a sign-in nobody started ({name} {payload})")
        check(read_json("secure.json") is None, "the refused token is not stored")
        expect_shown(wid, "a sign-in link")

        # While the second launch waits for a first instance that is held up (stopped), another
        # user reads its command line: the link's token is never in it.
        hide(wid)
        os.kill(app.proc.pid, signal.SIGSTOP)
        try:
            second = subprocess.Popen([app_bin, "quillmote://auth?token=ps-secret-7"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # Read once it is in the hand-over (connected), past the dynamic loader.
            wait_until(lambda: connections_to(instance_socket()) >= 1, 15,
                       what="the second launch to connect to the held-up first instance")
            reads = read_cmdline_as_nobody(second.pid, 1.0)
        finally:
            os.kill(app.proc.pid, signal.SIGCONT)
        out, err = second.communicate(timeout=30)
        check(second.returncode == 0, f"the held-up hand-over ends with status 0 ({err.strip()})")
        check(reads and all(r == [app_bin] for r in reads),
              f"{len(reads)} reads by another user during the hand-over show no link "
              f"({[r for r in reads if r != [app_bin]][:1]})")
        name, payload = app.next_event()
        check((name, payload) == ("auth-error", "signin_not_started"),
              f"the link was handed over all the same ({name} {payload})")
        expect_shown(wid, "the held-up hand-over")

        hide(wid)
        rc, _, _ = second_launch(app_bin, "QUILLMOTE://x?error=access_denied")
        check(rc == 0, "error link: status 0")
        name, payload = app.next_event()
        check((name, payload) == ("auth-error", "access_denied"), "auth-error event")
        expect_shown(wid, "an error link")

        hide(wid)
        for args in ([], ["https://example.com/?token=x"], ["quillmote://a?token=x", "extra"]):
            rc, _, _ = second_launch(app_bin, *args)
            check(rc == 0, f"launch {args}: status 0")
            expect_shown(wid, f"launch {args}")
            hide(wid)
        app.no_event(0.5)
        check(True, "launches without one link of our scheme announce nothing")
        check(app.proc.poll() is None, "the first instance still runs")
    finally:
        app.stop()


def case_xdgopen(app_bin, _holder):
    app = App(app_bin)
    try:
        # Setup registered the scheme for this user.
        handler = sh("xdg-mime", "query", "default", "x-scheme-handler/quillmote").strip()
        check(handler == APP_ID + ".desktop", f"the scheme's handler is ours ({handler})")
        subprocess.run(["xdg-open", "quillmote://auth?error=from_browser"], timeout=30)
        name, payload = app.next_event(15)
        check((name, payload) == ("auth-error", "from_browser"), "xdg-open reaches the program")
    finally:
        app.stop()


def case_launch(app_bin, _holder):
    app = App(app_bin, ["--before", "quillmote://auth?token=launch-token", "--after"])
    try:
        # A program that was not running started no sign-in: nothing is stored.
        check(read_json("secure.json") is None, "the launch link's token was not stored")
        with open(f"/proc/{app.proc.pid}/cmdline", "rb") as f:
            cmdline = f.read()
        check(b"launch-token" not in cmdline and b"quillmote:" not in cmdline,
              f"the link is gone from the command line others see ({cmdline[:120]!r})")
        check(cmdline.rstrip(b"\0").split(b"\0")[1:] == [b"--before", b"--after"],
              "the other arguments stay")
        app.window()
    finally:
        app.stop()


def mic_cannot_start(app_bin, want_text):
    w = start_watcher()
    app = App(app_bin)
    try:
        tray("items", "--wait", "10")
        for press in (1, 2):
            sh("xdotool", "key", "F9")
            app.expect_status("listening", "Recording… press the hotkey to stop")
            failed = app.expect_status("error")
            text = failed["message"]
            check(text == want_text, f"press {press}: the error is the capture's {want_text!r} "
                  f"({text!r})")
            tray("wait-tooltip", "Quillmote — error", "--timeout", "5")
            check(True, f"press {press}: the tray shows the error")
            wait_until(lambda: app.err.count("mic start error: " + text) == press, 5,
                       what=f"{press} mic start error lines")
            app.no_event(0.5)
            check(True, f"press {press}: nothing follows the error")
        check(not capturing(app.proc.pid), "nothing records")
        sh("xdotool", "key", "F8")
        app.no_event(0.8)
        check(True, "F8 after the failure does nothing (no recording)")
    finally:
        app.stop()
        w.kill()


TRANSCRIPT = "Xin chào, đây là bản ghi thử."


def transcribe_to_clipboard(app):
    sh("xdotool", "key", "F9")
    app.expect_status("listening")
    app.wait_capturing()
    time.sleep(0.3)
    sh("xdotool", "key", "F9")
    done = app.expect_status("idle", timeout=20)
    check(done["message"].startswith("Copied: "), f"transcribed: {done['message']}")
    check(sh("xclip", "-o", "-selection", "clipboard", check_rc=False) == TRANSCRIPT,
          "the text is on the clipboard")


def ended(app, how, timeout=15):
    """Waits for the program's end; returns the seconds it took."""
    t0 = time.monotonic()
    try:
        rc = app.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        fail(how + " did not end the program")
    check(rc == 0, f"{how}: status 0 (got {rc})")
    return time.monotonic() - t0


def clipboard_after_end():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                       timeout=30)
    return r.stdout if r.returncode == 0 else None


def case_clipkeep(app_bin, _holder):
    import clipboard_manager as cm
    import signal

    svc = FakeService()
    settings(svc.base)
    write_json("secure.json", {"session_token": "test-token"})
    w = start_watcher()
    try:
        # No manager: the end is not held up, and the text goes with the program.
        app = App(app_bin)
        transcribe_to_clipboard(app)
        tray("items", "--wait", "10")
        tray("click", "Quit")
        took = ended(app, "Quit")
        check(took < 1.5, f"no manager: Quit ends the program at once ({took * 1000:.0f} ms)")
        check(clipboard_after_end() is None, "no manager: the text is gone with the program")

        # The clipboard manager starts once the hotkeys are ours: it grabs keys of its own.
        for how in ("Quit", "closing the window", "a restart", "SIGTERM"):
            app = App(app_bin, stdin=subprocess.PIPE)
            transcribe_to_clipboard(app)
            mgr = cm.Xfsettingsd()
            try:
                ours = cm.owner("CLIPBOARD")
                if how == "Quit":
                    tray("items", "--wait", "10")
                    tray("click", "Quit")
                elif how == "closing the window":
                    wid = app.window()
                    sh("xdotool", "windowactivate", "--sync", wid, check_rc=False)
                    sh("xdotool", "key", "--clearmodifiers", "alt+F4")
                elif how == "SIGTERM":
                    app.proc.send_signal(signal.SIGTERM)
                else:
                    app.proc.stdin.write("restart\n")
                    app.proc.stdin.flush()
                ended(app, how)
                if how == "a restart":
                    # The new copy prints its own "pid" and "setup done" on the same output.
                    wait_until(lambda: app.lines.count("setup done") == 2, 30,
                               what="the restarted copy")
                    pid = int([l for l in app.lines if l.startswith("pid ")][-1].split()[1])
                    check(pid != app.proc.pid, "a new copy runs after the restart")
                check(cm.owner("CLIPBOARD") not in (0, ours), f"{how}: the manager took over")
                got = clipboard_after_end()
                check(got == TRANSCRIPT, f"{how}: the text stays on the clipboard ({got!r})")
                if how == "a restart":
                    os.kill(pid, 9)
                    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10,
                               what="the restarted copy to end")
            finally:
                mgr.stop()
                app.stop()

        # A manager that never answers holds the end up to the program's own bound: a second
        # signal does not wait for it.
        app = App(app_bin)
        transcribe_to_clipboard(app)
        mgr = cm.Silent()
        try:
            app.proc.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            t0 = time.monotonic()
            app.proc.send_signal(signal.SIGINT)
            rc = app.proc.wait(timeout=15)
            took = time.monotonic() - t0
            check(rc == -signal.SIGINT and took < 1.0,
                  f"a second signal ends the program at once (rc {rc}, {took * 1000:.0f} ms)")
        finally:
            mgr.stop()
            app.stop()
    finally:
        w.kill()
        svc.stop()


def case_noserver(app_bin, _holder):
    # The sound server client's own words for a server that is not there.
    mic_cannot_start(app_bin, "Connection refused")


def case_nosource(app_bin, _holder):
    mic_cannot_start(app_bin, "no default input device")


def case_guard(app_bin, _holder):
    import signal
    import socket
    # A runtime folder that anyone may write into is not trusted with the socket.
    unsafe = os.path.join(os.environ["QM_SESSION_DIR"], "shared-runtime")
    os.makedirs(unsafe)
    os.chmod(unsafe, 0o777)
    os.environ["XDG_RUNTIME_DIR"] = unsafe
    app = App(app_bin)
    slow = socket.socket(socket.AF_UNIX)
    stop = threading.Event()
    try:
        sock = os.path.join(os.environ["XDG_CACHE_HOME"], "quillmote-runtime", APP_ID + ".sock")
        check(os.path.exists(sock) and not os.listdir(unsafe), "the socket is in the private folder")
        check(os.stat(os.path.dirname(sock)).st_mode & 0o777 == 0o700, "which is 0700")

        # A peer that trickles bytes into a connection of its own the whole time.
        slow.connect(sock)

        def trickle():
            while not stop.wait(0.2):
                try:
                    slow.send(b"Q")
                except OSError:
                    return
        threading.Thread(target=trickle, daemon=True).start()

        wid = app.window()
        hide(wid)
        long_link = "quillmote://auth?error=" + "e" * 120000  # near the kernel's 128 KiB per argument
        rc, secs, r = second_launch(app_bin, long_link)
        check(rc == 0, f"a 120 kB link is handed over (rc {rc}, {r.stderr.strip()[:200]})")
        name, payload = app.next_event()
        check((name, payload) == ("auth-error", "e" * 120000), "and arrives whole")
        expect_shown(wid, "the long link")
        hide(wid)
        rc, secs, r = second_launch(app_bin, "a" * 100000, "b" * 100000)
        check(rc == 0 and secs < 10, f"a 200 kB command line is handed over (rc {rc}, {secs:.1f} s)")
        expect_shown(wid, "the 200 kB command line")
        check(session_processes(app_bin) == [app.proc.pid], "only the first instance runs")

        # A first instance that takes no launch (stopped): the second ends with its reason.
        os.kill(app.proc.pid, signal.SIGSTOP)
        try:
            rc, secs, r = second_launch(app_bin, "quillmote://auth?error=x")
        finally:
            os.kill(app.proc.pid, signal.SIGCONT)
        check(rc == 101, f"a launch the first instance does not take ends with 101 (got {rc})")
        check("cannot make sure that no other copy runs (a running instance did not take the "
              "launch); this one ends" in r.stderr, f"and says why ({r.stderr.strip()!r})")
        check(session_processes(app_bin) == [app.proc.pid], "no second instance was left running")
        app.no_event(1.5)
        check(True, "the launch that gave up is not acted on later")
    finally:
        stop.set()
        slow.close()
        app.stop()


def case_busy(app_bin, _holder):
    # Handling the link holds the first instance's main thread for 20 s.
    os.environ["QM_TEST_HOLD_ON_AUTH_ERROR_MS"] = "20000"
    app = App(app_bin)
    try:
        # A sign-in link that no sign-in of this window started: refused with "auth-error".
        rc, secs, r = second_launch(app_bin, "quillmote://auth?token=held-up")
        check(rc == 0 and secs < 3,
              f"the hand-over ends with status 0 within seconds ({rc}, {secs:.1f} s, "
              f"{r.stderr.strip()!r})")
        name, payload = app.next_event()
        check((name, payload) == ("auth-error", "signin_not_started"),
              f"the link was acted on ({name} {payload})")
        check(app.proc.poll() is None, "the first instance still runs")
    finally:
        app.stop()


def case_longhome(app_bin, _holder):
    home = os.path.join(os.environ["QM_SESSION_DIR"], "h")
    while len(home) < 200:
        home = os.path.join(home, "a-long-folder-name")
    home = home[:200].rstrip("/")
    os.makedirs(home)
    os.environ["HOME"] = home
    os.environ["XDG_CACHE_HOME"] = os.path.join(home, ".cache")
    os.environ.pop("XDG_RUNTIME_DIR", None)
    sock = os.path.join(home, ".cache", "quillmote-runtime", APP_ID + ".sock")
    app = App(app_bin)
    try:
        check(os.path.exists(sock), f"the socket is in the private folder under the {len(home)}-"
              "character home")
        rc, secs, r = second_launch(app_bin, "quillmote://auth?error=long_home")
        check(rc == 0, f"the second launch hands over ({rc}, {r.stderr.strip()!r})")
        name, payload = app.next_event()
        check((name, payload) == ("auth-error", "long_home"), f"and reaches it ({name} {payload})")
        check(session_processes(app_bin) == [app.proc.pid], "only the first instance runs")
    finally:
        app.stop()


def open_descriptors(pid):
    """What PID holds open for good, a kind of thing per descriptor, sorted (socket and pipe
    numbers differ from process to process)."""
    out = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        # WebKit's shared memory and its reads of /proc come and go from moment to moment.
        if target.startswith(("/memfd:", "/proc/")):
            continue
        out.append(re.sub(r"^(socket|pipe):\[\d+\]$", r"\1", target))
    return sorted(out)


def case_restartfds(app_bin, _holder):
    fresh = App(app_bin, stdin=subprocess.PIPE)
    try:
        time.sleep(2)  # start-up has settled
        want = open_descriptors(fresh.proc.pid)
    finally:
        fresh.stop()
    app = App(app_bin, stdin=subprocess.PIPE)
    pids = [app.proc.pid]
    try:
        for n in (2, 3):
            app.proc.stdin.write("restart\n")
            app.proc.stdin.flush()
            wait_until(lambda: app.lines.count("setup done") == n, 30,
                       what=f"copy {n} after the restart")
            pids.append(int([l for l in app.lines if l.startswith("pid ")][-1].split()[1]))
            wait_until(lambda: not os.path.exists(f"/proc/{pids[-2]}") or
                       open(f"/proc/{pids[-2]}/stat").read().split()[2] == "Z", 20,
                       what="the old copy to end")
        time.sleep(2)
        got = open_descriptors(pids[-1])
        print("descriptors after two restarts:", got)
        check(session_processes(app_bin) == [pids[-1]], f"only the newest copy runs ({pids})")
        check(got == want, f"the new copy holds what a fresh start holds (fresh {want}, "
              f"after two restarts {got})")
    finally:
        try:
            os.kill(pids[-1], 9)
        except ProcessLookupError:
            pass
        app.stop()


def main():
    case, app_bin, holder = sys.argv[1], sys.argv[2], sys.argv[3]
    globals()["case_" + case](app_bin, holder)
    print("desktop_e2e_test " + case + ": ok")


if __name__ == "__main__":
    main()
