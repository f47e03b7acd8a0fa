#!/usr/bin/python3
"""The clipboard owner and the paste on a real X display (run inside headless-session).

usage: clipboard_x11_test.py CLIPBOARD_TOOL [clipboard|paste|keep]

keep: the text handed to a clipboard manager when the program ends (the Xfce settings daemon's,
a manager that never answers, none at all).
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

TOOL = sys.argv[1]
WHAT = sys.argv[2] if len(sys.argv) > 2 else "all"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def read_line(proc, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r, _, _ = select.select([proc.stdout], [], [], max(0, end - time.monotonic()))
        if r:
            line = proc.stdout.readline()
            if not line:
                return None
            return line.decode().rstrip("\n")
    return None


class Holder:
    """clipboard_tool holding a text on the clipboard until stopped."""

    def __init__(self, data, mode="serve", *extra):
        self.file = tempfile.NamedTemporaryFile(delete=False)
        self.file.write(data)
        self.file.close()
        self.proc = subprocess.Popen([TOOL, mode, self.file.name, *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.first = read_line(self.proc, 30)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        os.unlink(self.file.name)


def xclip(target=None):
    cmd = ["xclip", "-o", "-selection", "clipboard"]
    if target:
        cmd += ["-t", target]
    return subprocess.run(cmd, capture_output=True, timeout=60)


def clipboard_cases():
    texts = {
        "vietnamese": "Tiếng Việt có dấu: ắằẳẵặ, Nguyễn Thị Lan, ỡợ ừứ.\nDòng hai\t.".encode(),
        "emoji": "😀 👍🏽 👨‍👩‍👧 𝄞".encode(),
        "empty": b"",
        "20 MB": ("Xin chào thế giới 🌏 " * 800000).encode()[: 20 * 1024 * 1024],
    }
    for name, data in texts.items():
        h = Holder(data)
        if len(data) > 1 << 20:
            # A reader that goes away in the middle of a transfer in pieces: the owner's
            # requests on its window then fail, and the owner must carry on.
            gone = subprocess.Popen(["xclip", "-o", "-selection", "clipboard"],
                                    stdout=subprocess.DEVNULL)
            time.sleep(0.3)
            gone.kill()
            gone.wait()
        check(h.first == "OK", "%s: placed (%s)" % (name, h.first))
        for target in (None, "UTF8_STRING", "text/plain;charset=utf-8"):
            t0 = time.monotonic()
            out = xclip(target)
            took = time.monotonic() - t0
            check(out.returncode == 0 and out.stdout == data,
                  "%s: read back byte for byte as %s (%d bytes, %.0f ms)"
                  % (name, target or "default", len(out.stdout), took * 1000))
        if len(data) > 1 << 20:
            check(h.proc.poll() is None, "%s: the owner outlived a reader that left mid-transfer"
                  % name)
        h.stop()

    h = Holder("café ☕ ñ".encode())
    targets = xclip("TARGETS").stdout.decode().split()
    check(set(targets) >= {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8",
                           "TEXT", "STRING"}, "targets offered: %s" % targets)
    check(xclip("STRING").stdout == "café ? ñ".encode("latin-1"), "STRING is Latin-1")
    check(xclip("TEXT").stdout == "café ☕ ñ".encode(), "TEXT is UTF-8")
    check(xclip("image/png").returncode != 0, "an unknown target is refused")
    # A second writer takes the clipboard over; the first one's text is gone.
    h2 = Holder("thứ hai".encode())
    check(xclip().stdout == "thứ hai".encode(), "a later text replaces the earlier one")
    h2.stop()
    h.stop()


def end_keeping(h, timeout=10):
    """Ends a "keep" holder: (its HANDED answer, seconds from the end of stdin to its exit)."""
    t0 = time.monotonic()
    h.proc.stdin.close()
    answer = read_line(h.proc, timeout)
    h.proc.wait(timeout)
    took = time.monotonic() - t0
    os.unlink(h.file.name)
    return answer, took


def keep_cases():
    import clipboard_manager as cm

    text = "Tiếng Việt có dấu: ắằẳẵặ 😀\nDòng hai.".encode()
    # No manager: nothing to wait for, and the text goes with the program.
    h = Holder(text, "keep")
    check(h.first == "OK", "placed")
    answer, took = end_keeping(h)
    check(answer == "HANDED no", "no manager: nothing handed over (%s)" % answer)
    check(took < 1.0, "no manager: the end is not delayed (%.0f ms)" % (took * 1000))
    check(xclip().returncode != 0, "no manager: the text is gone with the program")

    silent = cm.Silent()
    try:
        h = Holder(text, "keep")
        answer, took = end_keeping(h)
        check(answer == "HANDED no" and 1.5 <= took < 3.5,
              "a manager that never answers holds the end only for the bounded wait (%s, %.0f ms)"
              % (answer, took * 1000))
    finally:
        silent.stop()

    # Now and then, on a busy machine, an xfsettingsd refuses or leaves unanswered every save
    # request from some point on (its own state, not the request's). Before each text is judged
    # the manager shows that it takes a save, with a bound far above ours; one that does not is
    # replaced by a fresh one. Our side is then judged once, with the program's own bound.
    managers = []

    def manager_that_takes_a_save():
        for _ in range(3):
            if not managers:
                managers.append(cm.Xfsettingsd())
            probe = Holder("thử".encode(), "keep", "10000")
            answer, took = end_keeping(probe, 20)
            if answer == "HANDED yes":
                return True
            print("note: the manager did not take a probe text (%s, %.0f ms); a fresh one"
                  % (answer, took * 1000), flush=True)
            managers.pop().stop()
        return False

    try:
        # What the manager keeps, within the program's own bound (None). A text above the
        # largest request goes over in pieces, one per target: the manager reads 3 × 20 MB, which
        # on a busy machine alone takes about 2 s, so that one is given 10 s.
        texts = {"vietnamese": (text, None), "empty": (b"", None),
                 "20 MB, in pieces": (("Xin chào thế giới 🌏 " * 800000).encode()[: 20 << 20],
                                      "10000")}
        for name, (data, bound_ms) in texts.items():
            if not manager_that_takes_a_save():
                check(False, "%s: a clipboard manager that takes a save could be started" % name)
                continue
            h = Holder(data, "keep", *([bound_ms] if bound_ms else []))
            ours = cm.owner("CLIPBOARD")
            answer, took = end_keeping(h, 20)
            check(answer == "HANDED yes", "%s: the manager took the text within %s (%s, %.0f ms)"
                  % (name, bound_ms + " ms" if bound_ms else "the program's own bound", answer,
                     took * 1000))
            check(cm.owner("CLIPBOARD") not in (0, ours), "%s: the manager owns the clipboard" % name)
            for target in (None, "UTF8_STRING", "text/plain;charset=utf-8"):
                out = xclip(target)
                check(out.returncode == 0 and out.stdout == data,
                      "%s: readable as %s after the program ended (%d bytes)"
                      % (name, target or "default", len(out.stdout)))
            if name == "vietnamese":
                latin1 = "".join(c if ord(c) < 256 else "?" for c in data.decode())
                check(xclip("STRING").stdout == latin1.encode("latin-1"),
                      "STRING (Latin-1) kept too")
        # The clipboard taken over by someone else before the end: that text stays, ours is not
        # handed over.
        h = Holder(text, "keep")
        other = Holder("của người khác".encode())
        answer, took = end_keeping(h)
        check(answer == "HANDED no", "a clipboard lost before the end is not handed over (%s)"
              % answer)
        check(xclip().stdout == "của người khác".encode(), "the later owner's text stays")
        other.stop()
    finally:
        for mgr in managers:
            mgr.stop()


def paste_case(name, data, before=None, after=None):
    target = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "gtk_entry.py"), "30"],
                              stdout=subprocess.PIPE)
    ready = read_line(target, 20)
    if ready != "READY":
        check(False, "%s: the GTK entry got the focus (%s)" % (name, ready))
        target.kill()
        return
    if before:
        subprocess.run(before, check=True)
    h = Holder(data, "deliver")
    pasted = read_line(h.proc, 10)
    want = data.decode()
    got = None
    end = time.monotonic() + 5
    while time.monotonic() < end:
        line = read_line(target, end - time.monotonic())
        if line is None:
            break
        if line.startswith("TEXT "):
            got = json.loads(line[5:])
            if got == want:
                break
    if after:
        subprocess.run(after, check=True)
    check(pasted == "PASTED" and got == want, "%s: pasted into the GTK entry (%r)" % (name, got))
    h.stop()
    target.kill()
    target.wait()


def paste_cases():
    text = "Xin chào 👋 – dán thử".encode()
    paste_case("us layout", text)
    paste_case("Control+Alt still held", text,
               before=["xdotool", "keydown", "ctrl+alt"], after=["xdotool", "keyup", "ctrl+alt"])
    paste_case("ru layout (no 'v' key)", text,
               before=["setxkbmap", "ru"], after=["setxkbmap", "us"])
    paste_case("us,ru with Russian active", text,
               before=["setxkbmap", "-layout", "ru,us"], after=["setxkbmap", "us"])
    # No key for 'v' is left mapped after the paste.
    subprocess.run(["setxkbmap", "ru"], check=True)
    h = Holder(b"x", "deliver")
    read_line(h.proc, 10)
    h.stop()
    keymap = subprocess.run(["xmodmap", "-pke"], capture_output=True, text=True).stdout
    check(" v " not in keymap + " " and "= v" not in keymap,
          "the spare key is given back after the paste")
    subprocess.run(["setxkbmap", "us"], check=True)


if WHAT in ("all", "clipboard"):
    clipboard_cases()
if WHAT in ("all", "paste"):
    paste_cases()
if WHAT in ("all", "keep"):
    keep_cases()
print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
