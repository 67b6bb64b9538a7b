#!/usr/bin/env python3
"""The page's figures in pavrin's real window (WebKitGTK with the shell's web view settings),
not in the page tests' Chromium: the render of a 300-server snapshot, the latency redraw, the
map's full redraw and idle frame, and the idle animation's frame rate while connected.

Run on a display: bash scripts/test-session python3 app/bench/page_bench.py
Prints figures; it is not a test. The snapshot is the page tests' `bigSnapshot`
(ui/tests/fixtures.mjs), connected to its second server, handed to the page as a "state"
event would be.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "shell", "tests"))
from webdriver_test import end_session, launch_driver  # noqa: E402

# Runs in the page: `done` answers. A render is timed with the layout it causes, as a frame
# would pay for it; a map redraw with the canvas flushed (a pixel read).
MEASURE = """
const [snap, rounds, batch] = arguments;
// The page's clock ticks in whole milliseconds: each figure is the mean of a batch of
// `batch` runs; the median and p90 are over `rounds` batches.
const median = (f) => {
  const ts = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    for (let j = 0; j < batch; j++) f();
    ts.push((performance.now() - t0) / batch);
  }
  ts.sort((a, b) => a - b);
  return {median: ts[rounds >> 1], p90: ts[Math.floor(rounds * 0.9)], max: ts[rounds - 1]};
};
// A render is timed with the layout it causes, as a frame would pay for it; a map redraw
// with the canvas flushed (a pixel read).
const timed = (f) => () => {
  f();
  document.body.offsetHeight;
};
const state = timed(() => { ST = snap; render(); });
const t0 = performance.now();
state();
const first = performance.now() - t0;
const folded = median(state);
const pingRedraw = median(timed(() => { renderList(); renderMap(); }));
const canvas = document.getElementById('map');
const ctx = canvas.getContext('2d');
PnMap.setPaused(true);  // only the measured redraws draw
let frame = 0;
const mapRedraw = (full) => median(() => {
  PnMap.debug.redraw(16 * frame++, full);
  ctx.getImageData(0, 0, 1, 1);
});
const fullRedraw = mapRedraw(true);
const idleFrame = mapRedraw(false);
PnMap.setPaused(false);
const view = PnMap.debug.state();
setTimeout(() => {
  const f0 = PnMap.debug.stats.frames;
  setTimeout(() => done({first, folded, pingRedraw, fullRedraw, idleFrame,
                         fps: (PnMap.debug.stats.frames - f0) / 2,
                         w: view.W, h: view.H, win: [innerWidth, innerHeight], dpr: view.dpr, dots: PnMap.debug.DOTS.n,
                         markers: PnMap.debug.model().markers.length}), 2000);
}, 1500);
"""


def big_snapshot(servers):
    """The page tests' big snapshot, connected to its second server since now."""
    out = subprocess.run(
        ["node", "--input-type=module", "-e",
         "import { bigSnapshot } from './ui/tests/fixtures.mjs';"
         f"console.log(JSON.stringify(bigSnapshot({servers})));"],
        cwd=ROOT, capture_output=True, text=True, check=True).stdout
    snap = json.loads(out)
    snap["conn"].update(status="on", server_id=snap["sub"]["servers"][1]["id"],
                        since=int(time.time()), protected=True)
    return snap


def measure(pavrin, driver, env, snap, rounds, batch):
    driver_proc, d = launch_driver(driver, env)
    try:
        d.start(pavrin, ["--automation"])
        d.run("const t0 = Date.now(); (function wait() {"
              " if (window.PnMap && typeof render === 'function' && ST) return done(true);"
              " if (Date.now() - t0 > 60000) return done(false); setTimeout(wait, 50); })();",
              timeout=90)
        body = {"script": "const done = arguments[arguments.length - 1];\n" + MEASURE,
                "args": [snap, rounds, batch]}
        return d.call("POST", f"/session/{d.session}/execute/async", body, timeout=300)
    finally:
        end_session(d, driver_proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    ap.add_argument("--servers", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--batch", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return 1
    snap = big_snapshot(opts.servers)
    tmp = tempfile.mkdtemp(prefix="pavrin-page-bench.")
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "Library", "Application Support", "net.pavrin.macos"))
    env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1", LANG="C.UTF-8",
               AT_SPI_BUS_ADDRESS="unix:path=/nonexistent-a11y-bus")
    try:
        runs = [measure(os.path.join(opts.build, "app", "pavrin"), opts.driver, env, snap,
                        opts.rounds, opts.batch) for _ in range(opts.runs)]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    r0 = runs[0]
    ms = lambda v: f"{v:6.2f} ms"  # noqa: E731
    print(f"pavrin's page {r0['win'][0]}x{r0['win'][1]}, its map {r0['w']}x{r0['h']} at pixel ratio "
          f"{r0['dpr']}, {opts.servers} servers "
          f"({r0['markers']} map markers, {r0['dots']} land dots), connected; "
          f"{opts.runs} runs, each the median of {opts.rounds} batches of {opts.batch}")
    for key, name in (("folded", "render of the snapshot (state event)"),
                      ("pingRedraw", "latency redraw (list and map)"),
                      ("fullRedraw", "map full redraw (land layer too)"),
                      ("idleFrame", "map idle frame (layer reused)")):
        print(f"  {name:38} " + "  ".join(
            f"median {ms(r[key]['median'])} p90 {ms(r[key]['p90'])}" for r in runs))
    print(f"  {'first render':38} " + "  ".join(ms(r["first"]) for r in runs))
    print(f"  {'idle animation, frames/s':38} " + "  ".join(f"{r['fps']:6.1f}" for r in runs))
    print("  budgets: render within one frame (16.7 ms); map full redraw under 4 ms median; "
          "idle animation about 30 frames/s (no more)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
