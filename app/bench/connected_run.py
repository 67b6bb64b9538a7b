"""pavrin connected for a while, for the start-up benchmark: the real program in its window,
driven through WebKitWebDriver against the loopback VPN service of scripts/demo
(scripts/demo_service.py): the link is typed, the fastest server connected, then a latency
round is started every `every` seconds and the memory of the three processes read before the
next one. Runs inside scripts/test-session (display, session bus, keyring).
"""
import os
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "shell", "tests"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "app", "tests", "e2e"))
import demo_service  # noqa: E402
from journey_e2e_test import ENTER, Window, wait_for  # noqa: E402
from webdriver_test import end_session, launch_driver  # noqa: E402

# The longest a step of the set-up may take on a loaded machine before the run gives up.
STEP_LIMIT = 120


def connected_footprint(pavrin, driver, env, sample, every, rounds):
    """[(seconds since connected, sample)] from the connection on, one per latency round.

    `sample(pids)` reads the memory of the processes below the driver; `env` is the
    benchmark's environment (its own home)."""
    tmp = tempfile.mkdtemp(prefix="pavrin-connected.")
    state = os.path.join(tmp, "standin")
    os.makedirs(os.path.join(state, "networksetup"))
    service = demo_service.VpnService(os.path.join(tmp, "service")).start()
    env = dict(env, LANG="C.UTF-8", PAVRIN_STANDIN_STATE=state,
               PAVRIN_OUTSIDE_SERVICES=service.outside_services)
    driver_proc, d = launch_driver(driver, env)
    w = Window(d, tmp)
    figures = []
    try:
        d.start(pavrin, ["--automation"])
        step("onboarding", lambda: w.shown("#subUrl"))
        w.type("#subUrl", service.link + ENTER)
        step("the main screen", lambda: w.shown("#vMain") and not w.shown("#subUrl"))
        step("the first latency round", lambda: round_over(w))
        w.click("#list [data-act=fast]")
        step("the connection", lambda: w.js(
            "return document.getElementById('status').dataset.state") == "on")
        start = time.monotonic()
        figures.append((0.0, sample(driver_proc.pid)))
        for n in range(1, rounds + 1):
            w.click("#btnPing")
            step("a latency round", lambda: round_over(w))
            time.sleep(max(0.0, start + n * every - time.monotonic()))
            if w.js("return document.getElementById('status').dataset.state") != "on":
                raise RuntimeError(f"the connection dropped before minute {n}")
            figures.append((time.monotonic() - start, sample(driver_proc.pid)))
    finally:
        end_session(d, driver_proc)
        service.stop()
    return figures


def round_over(w):
    return w.js("const b = document.getElementById('btnPing'); return !!b && !b.disabled;")


def step(what, condition):
    if not wait_for(what, condition, STEP_LIMIT):
        raise RuntimeError(f"no {what} within {STEP_LIMIT} s")
