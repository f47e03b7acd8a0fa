"""Drives the built program as its user does, inside scripts/headless-session.

The program runs as a child of the test (so its exit status and standard error are ours to
read) with --automation; WebKitWebDriver attaches to it through the inspector server, which is
how clicks and page reads reach the real window. Keys go through XTest (xdotool), speech through
the session's virtual microphone (paplay into the "feed" sink), and the transcription service is
tests/support/fake_service.py on the loopback.
"""

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from waiting import wait_until  # noqa: E402,F401  (the cases take it from here)

APP_ID = "dev.quillmote.desktop"


def build_dir():
    return Path(os.environ.get("QM_BUILD_DIR", ROOT / "build" / "main"))


def program_path():
    return build_dir() / "quillmote"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def data_dir():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ["HOME"], ".local/share")
    return Path(base) / APP_ID


def write_settings(**values):
    d = data_dir()
    d.mkdir(parents=True, exist_ok=True, mode=0o700)
    path = d / "settings.json"
    current = json.loads(path.read_text()) if path.exists() else {}
    current.update(values)
    path.write_text(json.dumps(current, indent=2, ensure_ascii=False))


def http_json(method, url, body=None, timeout=30):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            raw = r.read()
    except urllib.error.HTTPError as e:
        raw = e.read()
    return json.loads(raw) if raw else None


class FakeService:
    """tests/support/fake_service.py on a free loopback port."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tests/support/fake_service.py"), "--port", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"fake service did not start: {line!r}")
        self.port = int(line.split()[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def requests(self):
        return http_json("GET", self.url + "/__requests")

    def script(self, **values):
        return http_json("POST", self.url + "/__script", values)

    def reset(self):
        http_json("POST", self.url + "/__reset", {})

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


class WebDriver:
    """A minimal W3C WebDriver client for WebKitWebDriver attached to a running program."""

    def __init__(self, inspector_port):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="webdriver-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", f"--target=127.0.0.1:{inspector_port}"],
            stdout=self.log, stderr=self.log)
        wait_until(lambda: port_open(self.port), 10, what="WebKitWebDriver")
        r = self._req("POST", "/session", {"capabilities": {}})
        if "sessionId" not in (r.get("value") or {}):
            raise RuntimeError(f"no WebDriver session: {r}")
        self.sid = r["value"]["sessionId"]

    def _req(self, method, path, body=None):
        return http_json(method, f"http://127.0.0.1:{self.port}{path}", body)

    def cmd(self, method, path, body=None):
        r = self._req(method, f"/session/{self.sid}{path}", body)
        v = r.get("value") if isinstance(r, dict) else None
        if isinstance(v, dict) and "error" in v:
            raise RuntimeError(f"WebDriver {path}: {v['error']}: {v.get('message')}")
        return v

    def js(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        """script gets its arguments and, last, the callback to call with the result."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def find(self, css):
        v = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(v.values()))

    def click(self, css):
        self.cmd("POST", f"/element/{self.find(css)}/click", {})

    def click_text(self, text, tag="button"):
        """Clicks the first element of the tag whose text contains text."""
        ok = self.js(
            "const [t, tag] = arguments;"
            "const el = [...document.querySelectorAll(tag)].find(e => e.textContent.includes(t));"
            "if (!el) return false; el.click(); return true;", text, tag)
        if not ok:
            raise AssertionError(f"no {tag} with text {text!r}; page: {self.body_text()[:500]}")

    def type_into(self, css, text):
        el = self.find(css)
        self.cmd("POST", f"/element/{el}/clear", {})
        self.cmd("POST", f"/element/{el}/value", {"text": text})

    def body_text(self):
        return self.js("return document.body ? document.body.innerText : ''") or ""

    def wait_text(self, text, timeout=15):
        return wait_until(lambda: text in self.body_text(), timeout, what=f"page text {text!r}")

    def screenshot(self, path):
        Path(path).write_bytes(base64.b64decode(self.cmd("GET", "/screenshot")))

    def close(self):
        try:
            self._req("DELETE", f"/session/{self.sid}")
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Program:
    """The built program (or another build of the shell: binary) as a child process, optionally
    driven through WebDriver."""

    def __init__(self, *args, automation=True, env=None, binary=None):
        self.args = list(args)
        self.automation = automation
        self.inspector_port = free_port()
        self.stderr_path = Path(tempfile.mkstemp(prefix="quillmote-", suffix=".err")[1])
        full_env = dict(os.environ)
        if automation:
            full_env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        full_env.update(env or {})
        argv = [str(binary or program_path())] + (["--automation"] if automation else []) + self.args
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(argv, env=full_env, stdout=subprocess.DEVNULL,
                                         stderr=err)
        self.driver = None

    def connect(self):
        """Attaches WebDriver and waits for the page's script to run."""
        wait_until(lambda: port_open(self.inspector_port) or self.proc.poll() is not None, 20,
                   what="the inspector server")
        if self.proc.poll() is not None:
            raise AssertionError(f"program ended with {self.proc.returncode}: {self.stderr()}")
        self.driver = WebDriver(self.inspector_port)
        wait_until(lambda: self.driver.js("return document.readyState") == "complete", 20,
                   what="the page")
        return self.driver

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_exit(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"program still running after {timeout}s: {self.stderr()}")

    def stop(self):
        if self.driver:
            self.driver.close()
            self.driver = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def key(combo):
    """Presses and releases a key combination through XTest, e.g. "F9" or "ctrl+alt+s"."""
    subprocess.run(["xdotool", "key", "--clearmodifiers", combo], check=True)


def clipboard_text():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                       timeout=10)
    return r.stdout.decode("utf-8", errors="replace") if r.returncode == 0 else None


def make_speech(text, rate=48000, channels=1, fmt="s16"):
    """A WAV of espeak-ng speaking text, at the sink's rate and format (raw samples returned too)."""
    d = Path(tempfile.mkdtemp(prefix="speech-"))
    raw = d / "espeak.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "170", text, "-w", str(raw)], check=True)
    out = d / "speech.wav"
    bits = {"s16": "16", "s32": "32", "float": "32"}[fmt]
    enc = ["-e", "floating-point"] if fmt == "float" else ["-e", "signed-integer"]
    subprocess.run(["sox", str(raw), "-r", str(rate), "-c", str(channels), "-b", bits, *enc,
                    str(out)], check=True)
    return out


def play_into_microphone(wav):
    subprocess.run(["paplay", "-d", os.environ.get("QM_PULSE_SINK", "feed"), str(wav)],
                   check=True, timeout=60)


def window_ids(name="Quillmote"):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                       capture_output=True, text=True)
    return [w for w in r.stdout.split()]


def screenshot_screen(path):
    subprocess.run(["import", "-window", "root", str(path)], check=True)


def artifacts_dir():
    d = Path(os.environ.get("QM_ARTIFACTS", build_dir() / "e2e-artifacts"))
    d.mkdir(parents=True, exist_ok=True)
    return d
