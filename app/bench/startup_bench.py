#!/usr/bin/env python3
"""pavrin beside a bare WebKitGTK window (the shell demo): start-up time and idle memory.

Run on a display: bash scripts/test-session python3 app/bench/startup_bench.py
Prints figures; it is not a test. Start-up: pavrin from main() to its first "state" event and
to its page's first "get_state" call (pavrin_startup_bench, the same program with timing hooks)
against the demo from main() to its first drawn page (its own start page). Memory: the resident set of each program with its
window open and idle, alone and with its WebKit child processes, both showing the compiled-in
interface page.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "shell", "tests"))
from webdriver_test import descendants  # noqa: E402


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def timed(cmd, pattern, env, runs):
    values = []
    for _ in range(runs):
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60).stdout
        m = re.search(pattern, out)
        if m:
            values.append(float(m.group(1)))
    return statistics.median(values) if values else float("nan")


def idle_rss(cmd, env, settle, runs):
    own, tree = [], []
    for _ in range(runs):
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        time.sleep(settle)
        kids = descendants(p.pid)
        own.append(rss_kib(p.pid))
        tree.append(own[-1] + sum(rss_kib(k) for k in kids))
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        for k in kids:
            try:
                os.kill(k, signal.SIGKILL)
            except OSError:
                pass
    return statistics.median(own) / 1024, statistics.median(tree) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=4.0, help="seconds before reading memory")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return 1
    pavrin = os.path.join(opts.build, "app", "pavrin")
    bench = os.path.join(opts.build, "app", "pavrin_startup_bench")
    demo = os.path.join(opts.build, "shell", "pavrin-shell-demo")

    tmp = tempfile.mkdtemp(prefix="pavrin-bench.")
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "Library", "Application Support", "net.pavrin.macos"))
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1",
               AT_SPI_BUS_ADDRESS="unix:path=/nonexistent-a11y-bus")
    try:
        t_pavrin = timed([bench], r"first state event: ([0-9.]+) ms", env, opts.runs)
        t_page = timed([bench], r"first get_state: ([0-9.]+) ms", env, opts.runs)
        t_bare = timed([demo, "--test-page", "--bench-startup"],
                       r"first drawn page: ([0-9.]+) ms", env, opts.runs)
        own_pavrin, tree_pavrin = idle_rss([pavrin], env, opts.settle, opts.runs)
        own_bare, tree_bare = idle_rss([demo], env, opts.settle, opts.runs)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"median of {opts.runs} runs")
    print(f"start-up: pavrin to first state event {t_pavrin:.1f} ms; "
          f"bare window to first drawn page {t_bare:.1f} ms; ratio {t_pavrin / t_bare:.2f}")
    print(f"start-up: pavrin's page to its first get_state {t_page:.1f} ms; "
          f"ratio to the bare window {t_page / t_bare:.2f}")
    print(f"idle RSS, program: pavrin {own_pavrin:.1f} MiB; bare window {own_bare:.1f} MiB; "
          f"ratio {own_pavrin / own_bare:.2f}")
    print(f"idle RSS, with WebKit processes: pavrin {tree_pavrin:.1f} MiB; "
          f"bare window {tree_bare:.1f} MiB; ratio {tree_pavrin / tree_bare:.2f}")
    print("target: within 1.3x on both")
    return 0


if __name__ == "__main__":
    sys.exit(main())
