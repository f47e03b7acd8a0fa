"""Common set-up of the end-to-end cases: a fake service, the program, a tray host."""

import base64
import struct
import subprocess
import time
import unittest
from pathlib import Path

import harness as h

TOKEN = "test-token"


class E2ECase(unittest.TestCase):
    """Each case starts the fake service; start_program() starts the program against it."""

    with_tray_host = True

    def setUp(self):
        self.svc = h.FakeService("--token", TOKEN)
        self.addCleanup(self.svc.stop)
        h.write_settings(apiBaseUrl=self.svc.url)
        self.tray = None
        if self.with_tray_host:
            self.tray = subprocess.Popen(
                ["/usr/bin/python3", str(h.ROOT / "tests/support/tray_host.py"), "watcher"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(self.tray.terminate)
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
            name = self.id().rsplit(".", 1)[-1]
            (h.artifacts_dir() / f"{name}.stderr.txt").write_text(p.stderr())

    def start_program(self, *args, connect=True, **kw):
        p = h.Program(*args, **kw)
        self.programs.append(p)
        if connect:
            p.connect()
        return p

    # --- the page ---------------------------------------------------------------------

    @staticmethod
    def invoke(driver, cmd, args=None):
        """Invokes a command through the page bridge; returns (ok, value)."""
        r = driver.js_async(
            "const [cmd, args, cb] = arguments;"
            "window.__QM__.invoke(cmd, args).then(v => cb([true, v]), e => cb([false, String(e)]));",
            cmd, args or {})
        return r[0], r[1]

    def sign_in_through_page(self, driver):
        ok, err = self.invoke(driver, "set_token", {"token": TOKEN})
        self.assertTrue(ok, err)
        driver.js("location.reload()")
        h.wait_until(lambda: "Ghi âm" in driver.body_text(), 20, what="the signed-in view")

    def shot(self, driver, name):
        """A screenshot of the program's window as the screen shows it."""
        time.sleep(0.3)  # let the page finish painting the change just made
        ids = h.window_ids()
        if ids:
            subprocess.run(["import", "-window", ids[0], str(h.artifacts_dir() / f"{name}.png")],
                           check=True)

    # --- the tray ---------------------------------------------------------------------

    def tray_cmd(self, *args, timeout=20):
        r = subprocess.run(["/usr/bin/python3", str(h.ROOT / "tests/support/tray_host.py"), *args],
                           capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout.strip()

    def wait_tooltip(self, text, timeout=20):
        rc, out = self.tray_cmd("wait-tooltip", text, "--timeout", str(timeout),
                                timeout=timeout + 5)
        self.assertEqual(rc, 0, f"tray tooltip never became {text!r}: {out}")

    # --- the service ------------------------------------------------------------------

    def requests(self, path=None, method=None):
        return [r for r in self.svc.requests()
                if (path is None or r["path"] == path) and (method is None or r["method"] == method)]

    @staticmethod
    def uploaded_wav(request):
        body = base64.b64decode(request["body"]) if request["bodyEncoding"] == "base64" \
            else request["body"].encode("latin-1", "replace")
        start = body.index(b"RIFF")
        size = struct.unpack("<I", body[start + 40:start + 44])[0]
        return body[start:start + 44 + size]


def wav_samples(wav):
    """(rate, channels, bits, samples) of a PCM WAV (the data chunk found by walking chunks)."""
    assert wav[:4] == b"RIFF" and wav[8:12] == b"WAVE"
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(wav):
        cid, size = wav[pos:pos + 4], struct.unpack("<I", wav[pos + 4:pos + 8])[0]
        chunk = wav[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", chunk[:16])
        elif cid == b"data":
            data = chunk
        pos += 8 + size + (size & 1)
    _, channels, rate, _, _, bits = fmt
    n = len(data) // 2
    return rate, channels, bits, list(struct.unpack(f"<{n}h", data[:2 * n]))


def captured_from_played(s):
    """What a 16-bit sample s played into the microphone becomes in the uploaded WAV: the
    capture divides by 32768, the encoder multiplies by 32767 and truncates."""
    import ctypes
    f = ctypes.c_float(ctypes.c_float(s / 32768.0).value * 32767.0).value
    return int(f)


def find_aligned(played, captured, window=400):
    """Offset of the played samples inside the captured ones (exact match of a window that
    starts at the first clearly audible played sample), or None."""
    expect = [captured_from_played(s) for s in played]
    first = next(i for i, v in enumerate(expect) if abs(v) > 500)
    probe = expect[first:first + window]
    for k in range(len(captured) - window):
        if captured[k] == probe[0] and captured[k:k + window] == probe:
            return k - first
    return None


def main():
    unittest.main(verbosity=2)
