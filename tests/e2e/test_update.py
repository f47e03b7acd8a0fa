#!/usr/bin/python3
"""An update installed from the settings view, as its user installs it: the update server
(tests/support/update_server.py) offers a signed newer build of the same program, the page's
"Tải về & cài đặt" installs it, and the new process must have the hotkeys, the tray item and
the window; a new build that dies during its start-up is put back and the old one works on.

The program is the desktop test build (the program with an event printer) copied into a
folder of its own, since an update replaces the file it runs from; the newer build is the same
source as version 0.2.0."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import harness as h  # noqa: E402
from e2e_case import E2ECase, main  # noqa: E402
from update_server import UpdateServer  # noqa: E402

IDLE = "Quillmote — idle (press the hotkey to record)"
LISTENING = "Quillmote — listening…"
ARCH = os.uname().machine


def item_pids(items):
    return [int(m.group(1)) for m in (re.match(r"org\.kde\.StatusNotifierItem-(\d+)-", i)
                                      for i in items) if m]


class Update(E2ECase):
    def setUp(self):
        super().setUp()
        self.tmp = Path(tempfile.mkdtemp(prefix="qm-e2e-update-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        (self.tmp / "server").mkdir()
        self.server = UpdateServer(str(self.tmp / "server"))
        self.addCleanup(self.server.stop)
        new = h.build_dir() / "quillmote_desktop_test_app_next"
        sig = self.server.sign(str(new), comment="version:0.2.0")
        self.server.set_route("/pkg/quillmote-0.2.0", {"file": str(new), "chunk": 1 << 20})
        self.server.set_route("/latest/updater-linux.json", {"json": {
            "version": "0.2.0", "notes": "Bản mới", "pub_date": "2026-12-01T08:00:00Z",
            "platforms": {f"linux-{ARCH}": {
                "url": self.server.base + "/pkg/quillmote-0.2.0", "signature": sig}}}})
        (self.tmp / "bin").mkdir()
        self.exe = self.tmp / "bin" / "quillmote"
        shutil.copyfile(h.build_dir() / "quillmote_desktop_test_app", self.exe)
        self.exe.chmod(0o755)
        self.old_bytes = self.exe.read_bytes()
        self.env = {"QM_TEST_UPDATE_ENDPOINT": self.server.base + "/latest/updater-{{target}}.json",
                    "QM_TEST_UPDATE_PUBKEY": self.server.pubkey,
                    "QM_TEST_UPDATE_CA": self.server.ca_file}
        self.others = []  # processes the test did not start itself: the new copies
        self.addCleanup(self.end_others)

    def end_others(self):
        for pid in self.others:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def install_from_settings(self, extra_env=None):
        """Starts the old version and installs the offered update from its settings view."""
        p = self.start_program(binary=self.exe, env={**self.env, **(extra_env or {})})
        d = p.driver
        self.sign_in_through_page(d)
        self.wait_tooltip(IDLE)
        d.click("button[aria-label='Cài đặt']")
        d.wait_text("0.1.11")
        d.click_text("Kiểm tra bản cập nhật")
        d.wait_text("Có bản mới: 0.2.0", 30)
        d.click_text("Tải về & cài đặt")
        return p

    def tray_items(self):
        rc, out = self.tray_cmd("items")
        return out.split() if rc == 0 else []

    def assert_desktop_works_for(self, pid):
        """One tray item and one window, both `pid`'s; its hotkeys record, cancel and show."""
        h.wait_until(lambda: item_pids(self.tray_items()) == [pid], 20,
                     what=f"one tray item, of process {pid}")
        self.wait_tooltip(IDLE)
        h.key("F9")
        self.wait_tooltip(LISTENING)
        h.key("F8")
        self.wait_tooltip(IDLE)
        wid = h.wait_until(lambda: h.window_ids(), 20, what="the window")[0]
        subprocess.run(["xdotool", "windowminimize", wid], check=True)
        h.wait_until(lambda: not h.window_ids(), 10, what="the window to hide")
        h.key("ctrl+alt+s")
        shown = h.wait_until(lambda: h.window_ids(), 10, what="the show-window hotkey")
        self.assertEqual(len(shown), 1, "one visible window")
        owner = subprocess.run(["xdotool", "getwindowpid", shown[0]], capture_output=True,
                               text=True).stdout.strip()
        self.assertEqual(owner, str(pid), "the window is that process's")
        self.assertEqual(item_pids(self.tray_items()), [pid])

    def test_installed_update_takes_hotkeys_tray_and_window(self):
        p = self.install_from_settings()
        self.assertEqual(p.wait_exit(60), 0, "the old process ends once the new one has taken over")
        pids = item_pids(self.tray_items())
        self.others.extend(pids)
        self.assertEqual(len(pids), 1, f"one tray item once the old process has ended: {pids}")
        new_pid = pids[0]
        self.assertNotEqual(new_pid, p.proc.pid)
        self.assertTrue(os.path.exists(f"/proc/{new_pid}"))
        self.assertEqual(self.exe.read_bytes(),
                         (h.build_dir() / "quillmote_desktop_test_app_next").read_bytes())
        self.assertEqual(sorted(os.listdir(self.exe.parent)), ["quillmote"], "no backup is left")
        self.assert_desktop_works_for(new_pid)
        self.assertNotIn("already registered", p.stderr())

    def copies_running(self):
        """The pids of the processes that run the installed program (whatever its version)."""
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/exe").startswith(str(self.exe)):
                    with open(f"/proc/{pid}/stat") as f:
                        if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                            pids.append(int(pid))
            except OSError:
                pass
        return sorted(pids)

    def test_launches_during_the_restart_reach_one_copy(self):
        old_file = self.exe.stat().st_ino
        p = self.install_from_settings()
        # A launch every 30 ms from the install on (the new file renamed over the old one; the
        # restart follows at once), 50 of them: the old copy lets go and the new one starts
        # meanwhile. (Each launch is a start of the whole program, up to the hand-over: many
        # more would only slow the new copy's start past its time limit on a busy machine.)
        h.wait_until(lambda: self.exe.stat().st_ino != old_file, 120, interval=0.01,
                     what="the install")
        launches = []
        for _ in range(50):
            launches.append(subprocess.Popen([str(self.exe)], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.PIPE))
            time.sleep(0.03)
        self.assertEqual(p.wait_exit(60), 0, "the old process ends once the new one has taken over")
        failed = []
        for launch in launches:
            _, err = launch.communicate(timeout=60)
            if launch.returncode != 0:
                failed.append((launch.returncode, err.decode(errors="replace").strip()))
        running = self.copies_running()
        self.others.extend(running)
        self.assertEqual(len(running), 1, f"one copy runs after {len(launches)} launches: "
                         f"{running}")
        self.assertNotEqual(running[0], p.proc.pid)
        self.assertFalse(os.readlink(f"/proc/{running[0]}/exe").endswith(" (deleted)"),
                         "it runs the installed file")
        self.assertEqual(self.exe.read_bytes(),
                         (h.build_dir() / "quillmote_desktop_test_app_next").read_bytes(),
                         "the new version stays installed")
        self.assertEqual(sorted(os.listdir(self.exe.parent)), ["quillmote"], "no backup is left")
        self.assertNotIn("put back", p.stderr())
        self.assertEqual(failed, [], f"of {len(launches)} launches these failed")
        self.assert_desktop_works_for(running[0])

    def test_new_version_dying_in_start_up_is_put_back(self):
        p = self.install_from_settings({"QM_TEST_DIE_IN_STARTUP_VERSION": "0.2.0"})
        d = p.driver
        want = (f"The new version could not start (cannot start {self.exe}: it ended with exit "
                "status 1 before its start-up finished); the previous version was put back.")
        d.wait_text(want, 40)
        self.assertIsNone(p.proc.poll(), "the old process runs on")
        self.assertIn(want, p.stderr())
        self.assertEqual(self.exe.read_bytes(), self.old_bytes, "the old executable is back")
        self.assertEqual(sorted(os.listdir(self.exe.parent)), ["quillmote"])
        self.assert_desktop_works_for(p.proc.pid)


if __name__ == "__main__":
    main()
