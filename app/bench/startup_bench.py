#!/usr/bin/env python3
"""pavrin beside a bare WebKitGTK window (the shell demo): start-up time and idle memory.

Run on a display: bash scripts/test-session python3 app/bench/startup_bench.py
Prints figures; it is not a test. Start-up: pavrin from main() to its first "state" event and
to its page's first "get_state" call (pavrin_startup_bench, the same program with timing hooks)
against the demo from main() to its first drawn page (its own start page). Memory: each program
with its window open and idle, per process (the program, WebKitNetworkProcess,
WebKitWebProcess) and in all, both showing the compiled-in interface page with the shell's web
view settings. RSS (every resident page, shared libraries counted in each process) and USS
(private pages only) from /proc; "together" counts each physical page the three processes hold
once (from /proc/PID/pagemap; needs root, else not printed). USS and PSS swing with whatever
else on the machine maps the same libraries; RSS and "together" do not.
With --connected-rounds N, pavrin is then connected to the loopback service of scripts/demo
through its window and the three processes are read after each of N latency rounds, one
every --round-every seconds: growth shows there (app/bench/connected_run.py).
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "shell", "tests"))
from webdriver_test import descendants  # noqa: E402
from connected_run import connected_footprint  # noqa: E402


ROLES = ("program", "WebKitNetworkProcess", "WebKitWebProcess")


def memory_kib(pid):
    """(RSS, USS) in KiB from smaps_rollup; zeros if the process is gone."""
    rss = uss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1])
    except OSError:
        pass
    return rss, uss


def resident_frames(pid):
    """Physical frame numbers of the process's resident pages; empty without the right."""
    ranges, frames = [], set()
    try:
        with open(f"/proc/{pid}/smaps") as f:
            span = None
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and "-" in parts[0] and ":" in parts[3]:
                    span = tuple(int(x, 16) for x in parts[0].split("-"))
                elif parts[0] == "Rss:" and int(parts[1]) > 0:
                    ranges.append(span)
        with open(f"/proc/{pid}/pagemap", "rb") as pm:
            for lo, hi in ranges:
                pm.seek(lo // 4096 * 8)
                for (e,) in struct.iter_unpack("<Q", pm.read((hi - lo) // 4096 * 8)):
                    if e >> 63:
                        frames.add(e & ((1 << 55) - 1))
    except OSError:
        return set()
    frames.discard(0)  # without CAP_SYS_ADMIN every frame number reads as 0
    return frames


PROGRAMS = ("pavrin", "pavrin-shell-demo")


def role(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            name = os.path.basename(f.read().split(b"\0", 1)[0].decode(errors="replace"))
    except OSError:
        return None
    if name in PROGRAMS:
        return "program"
    return name if name in ROLES else None


def footprint(pids):
    """RSS and USS in KiB per role, in all ("all") and each page once ("together", RSS only)."""
    sample = {r: (0, 0) for r in ROLES}
    frames = set()
    for pid in pids:
        r = role(pid)
        if r is not None:
            rss, uss = memory_kib(pid)
            sample[r] = (sample[r][0] + rss, sample[r][1] + uss)
            frames |= resident_frames(pid)
    sample["together"] = (len(frames) * 4, 0)
    sample["all"] = (sum(sample[r][0] for r in ROLES), sum(sample[r][1] for r in ROLES))
    return sample


def timed(cmd, pattern, env, runs):
    values = []
    for _ in range(runs):
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60).stdout
        m = re.search(pattern, out)
        if m:
            values.append(float(m.group(1)))
    return statistics.median(values) if values else float("nan")


def idle_memory(cmd, env, settle, runs):
    """Median RSS and USS in MiB per role and in all ("all"), idle after `settle` seconds."""
    samples = []
    for _ in range(runs):
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        time.sleep(settle)
        kids = descendants(p.pid)
        samples.append(footprint([p.pid] + kids))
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
    return {key: tuple(statistics.median(s[key][i] for s in samples) / 1024 for i in (0, 1))
            for key in ROLES + ("all", "together")}


def print_memory(label, mem):
    print(f"idle memory, {label} (RSS / USS, MiB):")
    for key in ROLES + ("all",):
        rss, uss = mem[key]
        print(f"  {key:26} {rss:7.1f} / {uss:7.1f}")
    if mem["together"][0] > 0:
        print(f"  {'together (each page once)':26} {mem['together'][0]:7.1f}")


def print_connected(figures, every):
    mib = lambda kib: kib / 1024  # noqa: E731
    print(f"connected, a latency round every {every:g} s (MiB, RSS / USS; driven through "
          "WebDriver):")
    print(f"  {'s':>6} {'program':>13} {'network':>13} {'web':>13} {'all':>13} {'together':>9}")
    for t, f in figures:
        print(f"  {t:6.0f} " + " ".join(f"{mib(f[k][0]):6.1f} /{mib(f[k][1]):5.1f}"
                                        for k in ROLES + ("all",)) +
              f" {mib(f['together'][0]):9.1f}")
    first, last = figures[0][1], figures[-1][1]
    print("  growth from the connection to the last round, RSS / USS: " + ", ".join(
        f"{k} {mib(last[k][0] - first[k][0]):+.1f} / {mib(last[k][1] - first[k][1]):+.1f}"
        for k in ROLES + ("all",)) +
        f", together {mib(last['together'][0] - first['together'][0]):+.1f} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=4.0, help="seconds before reading memory")
    ap.add_argument("--connected-rounds", type=int, default=0,
                    help="also connect to the loopback service and run this many latency rounds")
    ap.add_argument("--round-every", type=float, default=60.0,
                    help="seconds between the latency rounds while connected")
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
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
        mem_pavrin = idle_memory([pavrin], env, opts.settle, opts.runs)
        mem_bare = idle_memory([demo], env, opts.settle, opts.runs)
        connected = []
        if opts.connected_rounds > 0:
            bundled = os.path.join(opts.build, "Pavrin.app", "Contents", "MacOS", "pavrin")
            connected = connected_footprint(bundled, opts.driver, env,
                                            lambda root: footprint(descendants(root)),
                                            opts.round_every, opts.connected_rounds)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"median of {opts.runs} runs")
    print(f"start-up: pavrin to first state event {t_pavrin:.1f} ms; "
          f"bare window to first drawn page {t_bare:.1f} ms; ratio {t_pavrin / t_bare:.2f}")
    print(f"start-up: pavrin's page to its first get_state {t_page:.1f} ms; "
          f"ratio to the bare window {t_page / t_bare:.2f}")
    print_memory("pavrin", mem_pavrin)
    print_memory("bare window", mem_bare)
    print(f"idle memory in all: pavrin {mem_pavrin['all'][0]:.1f} MiB RSS, "
          f"ratio to the bare window {mem_pavrin['all'][0] / mem_bare['all'][0]:.2f}; "
          f"program alone {mem_pavrin['program'][0]:.1f} MiB RSS, "
          f"ratio {mem_pavrin['program'][0] / mem_bare['program'][0]:.2f}")
    print("target: within 1.3x on both; under 300 MiB in all")
    if connected:
        print_connected(connected, opts.round_every)
    return 0


if __name__ == "__main__":
    sys.exit(main())
