#!/usr/bin/python3
"""Idle CPU and resident memory of the running program, inside scripts/headless-session.

  idle_memory.py [--build DIR] [--out FILE]

1. Starts the fake service, a tray host and the program (as its user runs it: no automation,
   signed in beforehand through the page bridge of a first run), and beside it the references:
   the bare WebKit view that loads the same page (qm_bare_webview) and a bare 200 ms poll loop
   (qm_poll_loop, the floor set by the hotkey listener's poll).
2. Idle CPU: utime+stime of each process and its descendants (the WebKit helper processes) from
   /proc, before and after QM_BENCH_IDLE_SECONDS (30) of doing nothing; the same again with the
   program's window hidden in the tray.
3. Memory: VmRSS of the program at idle, then the record hotkey, QM_BENCH_RECORD_SECONDS (600)
   of audio played into the virtual microphone, VmRSS again before the recording ends. The
   capture keeps 32-bit float samples, so the growth should be 4 bytes per sample and channel.
   The cancel hotkey ends the recording (nothing is uploaded).

Prints the figures and writes them as JSON to --out (read by scripts/bench).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/e2e"))
import harness as h  # noqa: E402

TOKEN = "bench-token"
TICK = os.sysconf("SC_CLK_TCK")


def log(*a):
    print("idle_memory:", *a, file=sys.stderr, flush=True)


def env_seconds(name, default):
    v = os.environ.get(name)
    try:
        return float(v) if v else float(default)
    except ValueError:
        raise SystemExit(f"{name} is not a number of seconds: {v!r}")


# --- /proc ---------------------------------------------------------------------------------

def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (field 3 on), or None."""
    try:
        s = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return s[s.rindex(")") + 2:].split()


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            f = stat_fields(int(d))
            if f:
                children.setdefault(int(f[1]), []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def cpu_ticks(pids):
    """utime+stime per pid (the process's own threads, live and ended)."""
    out = {}
    for p in pids:
        f = stat_fields(p)
        if f:
            out[p] = int(f[11]) + int(f[12])
    return out


def status_kb(pid, field):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def rss_parts_kb(pid):
    """VmRSS split into anonymous memory (the samples), mapped files and shared memory (the
    sound server's transfer pool)."""
    return {f: status_kb(pid, f) for f in ("RssAnon", "RssFile", "RssShmem")}


def tree_rss_kb(pid):
    return sum(rss_kb(p) or 0 for p in descendants(pid))


# --- the session ---------------------------------------------------------------------------

def default_source_spec():
    """(rate, channels) of the default source, which the capture records in its own spec."""
    info = subprocess.run(["pactl", "info"], capture_output=True, text=True, check=True).stdout
    name = re.search(r"^Default Source: (.+)$", info, re.M).group(1).strip()
    short = subprocess.run(["pactl", "list", "short", "sources"], capture_output=True, text=True,
                           check=True).stdout
    for line in short.splitlines():
        cols = line.split("\t")
        if len(cols) >= 4 and cols[1] == name:
            m = re.search(r"(\d+)ch (\d+)Hz", cols[3])
            if m:
                return int(m.group(2)), int(m.group(1))
    raise RuntimeError(f"no sample spec for the default source {name!r}: {short}")


def tray(*args, timeout=30):
    r = subprocess.run(["/usr/bin/python3", str(ROOT / "tests/support/tray_host.py"), *args],
                       capture_output=True, text=True, timeout=timeout + 10)
    return r.returncode, r.stdout.strip()


def wait_tooltip(text, timeout=30):
    rc, out = tray("wait-tooltip", text, "--timeout", str(timeout), timeout=timeout)
    if rc != 0:
        raise RuntimeError(f"the tray tooltip never became {text!r}: {out}")


def visible_windows(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                       capture_output=True, text=True)
    return r.stdout.split()


def start_bare(build):
    """The bare WebKit view; returns once its page's first script ran."""
    p = subprocess.Popen([str(build / "qm_bare_webview")], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    if line.strip() != "first-script":
        p.kill()
        raise RuntimeError("the bare WebKit view never ran its page's first script")
    return p


def feed_microphone(seconds, rate, channels):
    """Pink noise at the sink's own spec played into the virtual microphone, paced by pacat."""
    sink = os.environ.get("QM_PULSE_SINK", "feed")
    sox = subprocess.Popen(
        ["sox", "-q", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", "-e",
         "signed-integer", "-t", "raw", "-", "synth", str(seconds), "pinknoise", "vol", "0.3"],
        stdout=subprocess.PIPE)
    pacat = subprocess.Popen(
        ["pacat", "-p", "-d", sink, "--raw", f"--rate={rate}", f"--channels={channels}",
         "--format=s16le"], stdin=sox.stdout)
    sox.stdout.close()
    return sox, pacat


def idle_cpu(procs, seconds):
    """Per name: percent of one core used over `seconds` by the process and its descendants.
    Descendants are listed at the start and the end; one that ended in between counts with
    what it had used when last seen."""
    trees = {n: descendants(p.pid) for n, p in procs.items()}
    before = {n: cpu_ticks(t) for n, t in trees.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    out = {}
    for n, p in procs.items():
        pids = set(trees[n]) | set(descendants(p.pid))
        after = cpu_ticks(pids)
        used = sum(after.get(q, before[n].get(q, 0)) - before[n].get(q, 0) for q in pids)
        by_process = {}
        for q in pids:
            name = comm(q) if q in after else f"ended {q}"
            used_q = after.get(q, before[n].get(q, 0)) - before[n].get(q, 0)
            by_process[name] = by_process.get(name, 0.0) + 100.0 * used_q / TICK / elapsed
        out[n] = {"percent": 100.0 * used / TICK / elapsed, "seconds": elapsed,
                  "by_process": by_process}
    return out


def sign_in():
    """Stores the session token through the page bridge of a first run with automation, so the
    measured run starts signed in, as its user's program does, with no automation."""
    first = h.Program(automation=True)
    try:
        d = first.connect()
        ok, err = d.js_async(
            "const [token, cb] = arguments;"
            "window.__QM__.invoke('set_token', {token}).then(() => cb([true, null]),"
            " e => cb([false, String(e)]));", TOKEN)
        if not ok:
            raise RuntimeError(f"set_token failed: {err}")
    finally:
        first.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(h.build_dir()))
    ap.add_argument("--out")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    os.environ["QM_BUILD_DIR"] = str(build)
    idle_s = env_seconds("QM_BENCH_IDLE_SECONDS", 30)
    record_s = env_seconds("QM_BENCH_RECORD_SECONDS", 600)
    settle_s = env_seconds("QM_BENCH_SETTLE_SECONDS", 10)
    results = {"tick_hz": TICK}

    def save():
        if args.out:
            Path(args.out).write_text(json.dumps(results, indent=2))

    cleanup = []
    try:
        svc = h.FakeService("--token", TOKEN)
        cleanup.append(svc.stop)
        h.write_settings(apiBaseUrl=svc.url, autoPaste=False)
        host = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests/support/tray_host.py"),
                                 "watcher"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cleanup.append(host.terminate)

        sign_in()
        prog = h.Program(automation=False)
        cleanup.append(prog.stop)
        try:
            h.wait_until(lambda: visible_windows(prog.proc.pid) or prog.proc.poll() is not None,
                         60, what="the program's window")
            if prog.proc.poll() is not None:
                raise RuntimeError(f"the program ended with {prog.proc.returncode}")
            wait_tooltip("Quillmote — idle (press the hotkey to record)", 60)
            h.wait_until(lambda: any(r["path"] == "/v1/account" for r in svc.requests()), 60,
                         what="the account read of the signed-in page")
        except Exception:
            log("the program's standard error:\n" + prog.stderr())
            raise

        bare = start_bare(build)
        cleanup.append(bare.kill)
        poll = subprocess.Popen([str(build / "qm_poll_loop")])
        cleanup.append(poll.kill)
        refs = {"program": prog.proc, "bare": bare, "poll": poll}
        log(f"settling for {settle_s:.0f} s")
        time.sleep(settle_s)

        log(f"idle CPU over {idle_s:.0f} s, window shown")
        shown = idle_cpu(refs, idle_s)
        results["idle_cpu_shown"] = shown
        save()

        for w in visible_windows(prog.proc.pid):
            subprocess.run(["xdotool", "windowminimize", w], check=False)
        h.wait_until(lambda: not visible_windows(prog.proc.pid), 20,
                     what="the window to hide in the tray")
        time.sleep(2)
        log(f"idle CPU over {idle_s:.0f} s, window hidden in the tray")
        hidden = idle_cpu(refs, idle_s)
        results["idle_cpu_hidden"] = hidden
        save()

        results["rss_idle"] = {
            "program_kb": rss_kb(prog.proc.pid), "bare_kb": rss_kb(bare.pid),
            "program_tree_kb": tree_rss_kb(prog.proc.pid), "bare_tree_kb": tree_rss_kb(bare.pid)}
        for p in (bare, poll):
            p.kill()
            p.wait()
        save()

        rate, channels = default_source_spec()
        rss_before = rss_kb(prog.proc.pid)
        parts_before = rss_parts_kb(prog.proc.pid)
        h.key("F9")
        wait_tooltip("Quillmote — listening…", 30)
        t0 = time.monotonic()
        log(f"recording {record_s:.0f} s at {rate} Hz, {channels} channel(s)")
        sox, pacat = feed_microphone(record_s + 5, rate, channels)
        cleanup.append(pacat.kill)
        cleanup.append(sox.kill)
        peak = rss_before
        end = t0 + record_s
        while True:
            now = time.monotonic()
            if now >= end:
                break
            time.sleep(min(5.0, end - now))
            peak = max(peak, rss_kb(prog.proc.pid) or 0)
        rss_after = rss_kb(prog.proc.pid)
        elapsed = time.monotonic() - t0
        parts_after = rss_parts_kb(prog.proc.pid)
        peak = max(peak, rss_after)
        h.key("F8")
        sox.kill()
        pacat.kill()
        try:
            wait_tooltip("Quillmote — idle (press the hotkey to record)", 60)
            time.sleep(1)
            rss_cancelled = rss_kb(prog.proc.pid)
        except RuntimeError:
            rss_cancelled = None
        expected_bytes = 4 * rate * channels * elapsed
        growth_bytes = (rss_after - rss_before) * 1024
        results["recording"] = {
            "seconds": elapsed, "rate": rate, "channels": channels,
            "rss_before_kb": rss_before, "rss_after_kb": rss_after, "rss_peak_kb": peak,
            "rss_after_cancel_kb": rss_cancelled,
            "parts_before_kb": parts_before, "parts_after_kb": parts_after,
            "growth_bytes": growth_bytes, "expected_bytes": expected_bytes,
            "ratio": growth_bytes / expected_bytes}
        save()
    finally:
        for f in reversed(cleanup):
            try:
                f()
            except Exception as e:  # keep cleaning up the rest
                log("cleanup:", e)

    for key in ("idle_cpu_shown", "idle_cpu_hidden"):
        r = results[key]
        parts = ", ".join(f"{k} {v:.3f}" for k, v in sorted(r["program"]["by_process"].items()))
        log(f"{key}: program {r['program']['percent']:.3f} % ({parts}), "
            f"bare view {r['bare']['percent']:.3f} %, 200 ms poll loop {r['poll']['percent']:.3f} %")
    m = results["rss_idle"]
    log(f"rss idle: program {m['program_kb'] / 1024:.1f} MB, bare view {m['bare_kb'] / 1024:.1f} MB")
    r = results["recording"]
    log(f"recording {r['seconds']:.1f} s: growth {r['growth_bytes'] / 1e6:.2f} MB, expected "
        f"{r['expected_bytes'] / 1e6:.2f} MB, ratio {r['ratio']:.3f}")
    grew = ", ".join(f"{k} {(r['parts_after_kb'][k] - r['parts_before_kb'][k]) / 1024:+.2f} MB"
                     for k in r["parts_before_kb"] if r["parts_before_kb"][k] is not None)
    log(f"growth by kind: {grew}; after the cancel {r['rss_after_cancel_kb']} kB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
