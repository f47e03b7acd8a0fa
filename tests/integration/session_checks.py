"""Small checks shared by the session test scripts: each prints what passed and ends the
script with status 1 on the first failure."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import wait_until  # noqa: E402,F401  (the scripts take it from here)


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)
    print("ok: " + msg)


def sh(*args, check_rc=True, timeout=30):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check_rc and r.returncode != 0:
        fail(f"{' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def session_processes(binary):
    """The pids, in order, of the processes of this test session that run BINARY: those started
    with its QM_SESSION_DIR, whoever their parent (a restarted copy is no child of the test)."""
    out = []
    mark = ("QM_SESSION_DIR=" + os.environ["QM_SESSION_DIR"]).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != os.path.realpath(binary):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    out.append(int(pid))
        except OSError:
            pass
    return sorted(out)
