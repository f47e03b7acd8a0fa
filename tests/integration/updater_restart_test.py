#!/usr/bin/python3
"""The whole update of an installed program: the stand-in program (tests/support/
updater_test_app.cpp, built as version 0.1.11 and as 0.2.0) finds 0.2.0 on the update server,
downloads and verifies it, renames it over its own executable and restarts into it with the
same arguments; the old process ends with status 0. Then the same from a folder the program
may not write to: the install fails with its text before anything is downloaded, the program
keeps running and its file stays as it was. Last, a signed new version that ends at once when
started: the previous executable is put back and the old program keeps running.

usage: updater_restart_test.py OLD_APP NEW_APP
"""
import json
import os
import platform
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from update_server import UpdateServer  # noqa: E402
from waiting import holds_within  # noqa: E402

OLD_APP, NEW_APP = sys.argv[1], sys.argv[2]
ARCH = {"amd64": "x86_64", "arm64": "aarch64"}.get(platform.machine().lower(),
                                                   platform.machine())


def read_report(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class UpdateAndRestart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-update-restart-")
        os.chmod(cls.tmp, 0o755)  # the unprivileged run below must reach the CA file
        cls.server = UpdateServer(os.path.join(cls.tmp, "server"))
        os.chmod(cls.server.dir, 0o755)
        os.chmod(cls.server.ca_file, 0o644)
        with open(NEW_APP, "rb") as f:
            cls.new_bytes = f.read()
        with open(OLD_APP, "rb") as f:
            cls.old_bytes = f.read()
        cls.publish(NEW_APP)

    @classmethod
    def publish(cls, package):
        """Offers `package` as version 0.2.0."""
        sig = cls.server.sign(package, comment="version:0.2.0")
        cls.server.set_route("/pkg/quillmote-0.2.0", {"file": package, "chunk": 65536})
        cls.server.set_route("/latest/updater-linux.json", {"json": {
            "version": "0.2.0", "notes": "Bản mới", "pub_date": "2026-12-01T08:00:00Z",
            "platforms": {f"linux-{ARCH}": {
                "url": cls.server.base + "/pkg/quillmote-0.2.0", "signature": sig}}}})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def install_old(self, name):
        app_dir = os.path.join(self.tmp, name, "bin")
        run_dir = os.path.join(self.tmp, name, "run")
        os.makedirs(app_dir)
        os.makedirs(run_dir)
        os.chmod(run_dir, 0o777)
        exe = os.path.join(app_dir, "quillmote")
        shutil.copyfile(OLD_APP, exe)
        os.chmod(exe, 0o755)
        report = os.path.join(run_dir, "report.jsonl")
        args = ["--report", report,
                "--endpoint", self.server.base + "/latest/updater-{{target}}.json",
                "--ca", self.server.ca_file, "--pubkey", self.server.pubkey,
                "--socket", os.path.join(run_dir, "instance.sock"),
                "an argument with spaces", "quillmote://auth?token=x&y=ü"]
        return app_dir, exe, report, args

    def test_installs_the_new_version_and_restarts_into_it(self):
        self.publish(NEW_APP)
        app_dir, exe, report, args = self.install_old("writable")
        seen = len(self.server.requests())
        old = subprocess.run([exe, *args], timeout=60)
        self.assertEqual(old.returncode, 0, read_report(report))

        self.assertTrue(holds_within(lambda: any(l["event"] == "no-update" for l in read_report(report))),
                        read_report(report))
        lines = read_report(report)
        self.assertEqual([(l["version"], l["event"]) for l in lines],
                         [("0.1.11", "start"), ("0.2.0", "start"), ("0.2.0", "no-update")])
        self.assertEqual(lines[0]["args"], args)
        self.assertEqual(lines[1]["args"], args)
        self.assertNotEqual(lines[0]["pid"], lines[1]["pid"])

        with open(exe, "rb") as f:
            self.assertEqual(f.read(), self.new_bytes)
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o755)
        self.assertEqual(os.listdir(app_dir), ["quillmote"])
        log = self.server.requests()[seen:]
        self.assertEqual(log.count("GET /pkg/quillmote-0.2.0"), 1)
        self.assertGreaterEqual(log.count("GET /latest/updater-linux.json"), 2)

    def test_a_folder_it_may_not_write_keeps_the_program(self):
        self.publish(NEW_APP)
        app_dir, exe, report, args = self.install_old("system-wide")
        seen = len(self.server.requests())
        os.chmod(app_dir, 0o555)
        cmd = [exe, *args]
        if os.geteuid() == 0:  # root may write anywhere: run as an ordinary user
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]
        try:
            run = subprocess.run(cmd, timeout=60)
        finally:
            os.chmod(app_dir, 0o755)
        self.assert_kept_the_old_program(
            run, report, app_dir, exe,
            f"Cannot install the update: the program's folder {app_dir} is not writable (a "
            "system-wide installation is updated through the system's package manager).")
        self.assertEqual(read_report(report)[1]["received"], 0)
        self.assertNotIn("GET /pkg/quillmote-0.2.0", self.server.requests()[seen:])

    def test_a_new_version_that_cannot_start_is_undone(self):
        failing = os.path.join(self.tmp, "false-0.2.0")
        shutil.copyfile(shutil.which("false"), failing)
        self.publish(failing)
        app_dir, exe, report, args = self.install_old("cannot-start")
        run = subprocess.run([exe, *args], timeout=60)
        self.assert_kept_the_old_program(
            run, report, app_dir, exe,
            f"The new version could not start (cannot start {exe}: it ended with exit status 1 "
            "before its start-up finished); the previous version was put back.")
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o755)

    def assert_kept_the_old_program(self, run, report, app_dir, exe, error):
        """The install failed with `error`, the program went on, its file is the old one."""
        lines = read_report(report)
        self.assertEqual(run.returncode, 6, lines)
        self.assertEqual([l["event"] for l in lines], ["start", "install-failed", "still-running"])
        self.assertEqual(lines[1]["error"], error)
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), self.old_bytes)
        self.assertEqual(os.listdir(app_dir), ["quillmote"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
