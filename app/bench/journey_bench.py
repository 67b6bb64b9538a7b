#!/usr/bin/env python3
"""How long a person waits at each step of the journey, beside the floor of that step.

Run on a display: bash scripts/test-session python3 app/bench/journey_bench.py [--runs 5]
Prints figures; it is not a test. Each run is a journey of its own in the real window (a new
home, keyring and loopback VPN service of scripts/demo_service.py), driven with clicks and
keys through WebKitWebDriver: the link in the onboarding field, Enter -> the list shown; a
country -> "on"; another country -> "on" there; that server dies -> "on" on another
(failover); the main button -> "off". Each step is timed from the person's action to the
window showing its outcome (polled every 20 ms).

The floor of a step is the same step in the same run with the page's work taken out: the
command sent straight through the page's bridge and timed in the page until the native state
(get_state, polled every 10 ms) shows the outcome; it leaves out the key or click, the page's
checks, the "state" event and the redraw. The link's floor is a second add of the same link
after a removal (the keychain key exists by then). The failover floor is dominated by the
health check's 20-second period, which both sides wait alike.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "tests", "e2e"))
import journey_steps as steps  # noqa: E402
from journey_steps import Person  # noqa: E402

STEPS = ("paste -> list shown", "connect -> on", "server switch -> on", "failover -> on",
         "disconnect -> off")

# In the page: sends one command through the bridge and polls get_state until `until(s)`;
# the milliseconds taken, or an error text.
NATIVE = """
const [cmd, args, until] = arguments;
const test = new Function('s', 'return ' + until);
const invoke = window.__PAVRIN__.core.invoke;
const t0 = performance.now();
let failed = null;
if (cmd) invoke(cmd, args).catch((e) => { failed = String(e); });
(async () => {
  for (;;) {
    const s = await invoke('get_state', {});
    if (test(s)) return done(performance.now() - t0);
    if (failed !== null && !test(s)) return done('error: ' + failed);
    if (performance.now() - t0 > 120000) return done('timed out');
    await new Promise((r) => setTimeout(r, 10));
  }
})();
"""

ON_IN = ("s.conn.status === 'on' && ((s.sub && s.sub.servers || []).find("
         "(x) => x.id === s.conn.server_id) || {}).country {} '{}'")


def on_in(country):
    return ON_IN.replace("{} '{}'", f"=== '{country}'")


def on_not_in(country):
    return ON_IN.replace("{} '{}'", f"!== '{country}'")


def timed(what, act, outcome, limit=120):
    """Milliseconds from act() to outcome() being true (polled every 20 ms)."""
    t0 = time.monotonic()
    act()
    while not outcome():
        if time.monotonic() - t0 > limit:
            raise RuntimeError(f"{what}: no outcome after {limit} s")
        time.sleep(0.02)
    return (time.monotonic() - t0) * 1000


def native(p, what, cmd, args, until):
    """Milliseconds of one command sent through the bridge, until the native state shows
    `until` (a JavaScript expression over the snapshot s)."""
    script = NATIVE.replace("const [cmd, args, until] = arguments;",
                            f"const [cmd, args, until] = {json.dumps([cmd, args, until])};")
    ms = p.d.run(script, timeout=180)
    if not isinstance(ms, (int, float)):
        raise RuntimeError(f"{what}: {ms}")
    return ms


def one_journey(opts, out):
    p = Person(opts.pavrin, opts.driver, out)
    w = p.w
    shows = lambda state, title: steps.status_and_title(w) == (state, title)  # noqa: E731
    measured, floors = [], []
    try:
        steps.start_at_onboarding(p, w)
        # Timed from the Enter key: the link is in the field already, as after a paste.
        w.type("#subUrl", p.service.link)
        measured.append(timed("paste", lambda: w.type("#subUrl", steps.ENTER),
                              lambda: steps.main_list_shown(w)))
        group = '#list [data-act=group][data-key="{}"]'.format
        measured.append(timed("connect", lambda: w.click(group("DE")),
                              lambda: shows("on", "Germany")))
        measured.append(timed("switch", lambda: w.click(group("NL")),
                              lambda: shows("on", "Netherlands")))
        nl = p.service.servers[1]
        measured.append(timed("failover", nl.stop, lambda: (s := steps.status_and_title(w))[0]
                              == "on" and s[1] not in (None, "", "Netherlands")))
        measured.append(timed("disconnect", lambda: w.click("#mainBtn"),
                              lambda: steps.status(w) == "off"))

        # The floors: the same steps with the page's work taken out.
        native(p, "remove", "remove_subscription", {}, "!s.sub")
        floors.append(native(p, "add", "add_subscription", {"url": p.service.link},
                             "!!s.sub && s.sub.servers.length === 5"))
        floors.append(native(p, "connect", "connect", {"serverId": None, "group": "DE"},
                             on_in("DE")))
        nl.start()
        floors.append(native(p, "switch", "connect", {"serverId": None, "group": "NL"},
                             on_in("NL")))
        nl.stop()  # timed from here in the page, a few milliseconds later
        floors.append(native(p, "failover", None, {}, on_not_in("NL")))
        floors.append(native(p, "disconnect", "disconnect", {}, "s.conn.status === 'off'"))

        steps.open_settings(w)
        w.click(steps.switch_css("close_to_tray"))
        steps.wait_for("tray off", lambda: not steps.switch_on(w, "close_to_tray"), 10)
        w.type(steps.switch_css("close_to_tray"), steps.ESCAPE)
        p.quit_by_closing()
    finally:
        p.close()
    return measured, floors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--one", action="store_true", help="one journey, its figures as JSON")
    opts = ap.parse_args()
    opts.pavrin = os.path.join(opts.build, "Pavrin.app", "Contents", "MacOS", "pavrin")
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return 1
    out = os.path.join(opts.build, "journey-bench")
    os.makedirs(out, exist_ok=True)
    if opts.one:
        print(json.dumps(one_journey(opts, out)))
        return 0
    runs = []
    for i in range(opts.runs):
        # Each journey on a bus of its own with a keyring of its own, as the journey test.
        r = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                            "--one", "--build", opts.build, "--driver", opts.driver],
                           stdout=subprocess.PIPE, text=True, timeout=900)
        lines = r.stdout.strip().splitlines()
        if r.returncode != 0 or not lines:
            print(f"run {i + 1} failed ({r.returncode}): {r.stdout[-2000:]}", file=sys.stderr)
            return 1
        runs.append(json.loads(lines[-1]))
        print(f"run {i + 1} (window/floor): " +
              ", ".join(f"{m:.0f}/{f:.0f}" for m, f in zip(*runs[-1])), flush=True)
    print(f"a person's waits, ms, median of {opts.runs} journeys (window / floor)")
    print(f"  {'step':<24} {'window':>9} {'floor':>9} {'beyond':>9}")
    for i, name in enumerate(STEPS):
        m = statistics.median(r[0][i] for r in runs)
        f = statistics.median(r[1][i] for r in runs)
        print(f"  {name:<24} {m:9.0f} {f:9.0f} {m - f:9.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
