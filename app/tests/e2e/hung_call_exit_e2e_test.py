#!/usr/bin/env python3
"""The real pavrin behind a hung networksetup call: a connect in mode proxy whose write of
Wi-Fi's web proxy hangs (a slow Mac), then Disconnect, then SIGTERM or Quit. The window keeps
answering while the Disconnect waits, the program ends within its exit limit (plus room for a
loaded machine) with the call still hung and the backup on disk, and once the call is let go
the next start gives the person's own Wi-Fi proxy back.

Runs inside scripts/test-session (X display) under a D-Bus session bus of its own.
"""
import json
import os
import signal
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import journey_steps as steps  # noqa: E402
from journey_steps import Person, end_page, status, wait_for  # noqa: E402
from journey_e2e_test import (core_runs, empty_output, exe_of, still_alive,  # noqa: E402
                              window_test_arguments)
from window_use_e2e_test import log_text, services  # noqa: E402
import webdriver_test  # noqa: E402
from webdriver_test import CALL, DriverError, check, descendants  # noqa: E402

# The program's exit limit (its default), and room beyond it for a loaded machine: the rows
# check that the program ended while the call was still hung, not how fast.
EXIT_LIMIT = 5
MARGIN = 25
HOLD = "-setwebproxy\tWi-Fi\n"


def held_file(p):
    return os.path.join(p.state, "networksetup", "held")


def bridge_call(p, cmd, limit=10):
    """A command through the page's bridge asked with a short limit: {ok, value}, or None when
    the window does not answer in time (its main thread waits)."""
    body = {"script": "const done = arguments[arguments.length - 1];\n" + CALL +
            f"settle(window.__PAVRIN__.core.invoke({json.dumps(cmd)}));", "args": []}
    try:
        return p.d.call("POST", f"/session/{p.d.session}/execute/async", body, limit)
    except DriverError as e:
        print(f"note: the window did not answer {cmd}: {e}", flush=True)
        return None


def pavrin_pids(p):
    program = os.path.realpath(p.pavrin)
    return [pid for pid in descendants(p.driver_proc.pid) if exe_of(pid) == program]


def sigterm(p):
    pids = pavrin_pids(p)
    check("pavrin found", len(pids) == 1, pids)
    for pid in pids:
        os.kill(pid, signal.SIGTERM)


def quit_app(p):
    bridge_call(p, "quit_app")  # the page goes with the program, often before the answer


ROWS = [("SIGTERM", sigterm, "quit on signal 15"), ("Quit", quit_app, None)]


def hung_set_row(p, w, name, end, log_line, services_before):
    """Connect with the set hung, Disconnect, then `end`; the next start gives back."""
    held = held_file(p)
    with open(os.path.join(p.state, "networksetup", "hold-call"), "w") as f:
        f.write(HOLD)
    w.click("#mainBtn")
    check(f"{name}: the connect's set hangs", wait_for(
        "the held set", lambda: os.path.exists(held), 60))
    cores = [pid for pid in core_runs(p.state) if webdriver_test.alive(pid)]
    try:
        try:
            w.click("#mainBtn")
            clicked = True
        except DriverError as e:  # the window's main thread waits behind the set
            clicked = e
        check(f"{name}: the window takes the Disconnect click", clicked is True, clicked)
        answered = bridge_call(p, "get_state")
        check(f"{name}: the window answers while the Disconnect waits, and says off",
              answered and answered.get("ok") and answered["value"]["conn"]["status"] == "off",
              answered)
        asked = time.monotonic()
        end(p)
        ended = p.exit_status(EXIT_LIMIT + MARGIN)
        if ended:
            print(f"figure: {name}: pavrin ended {time.monotonic() - asked:.1f} s after it was"
                  f" asked (exit limit {EXIT_LIMIT} s)", flush=True)
        check(f"{name}: pavrin ends with status 0 while the call hangs",
              ended == "0" and os.path.exists(held), (ended, os.path.exists(held)))
        if log_line:
            check(f"{name}: the log says why it quit", log_line in log_text(p))
        settings = json.loads(p.file("settings.json") or b"{}")
        check(f"{name}: the backup stays on disk", settings.get("proxy_backup"))
    finally:
        if os.path.exists(held):
            os.remove(held)  # the call goes on, with or without the program
    # The hung write, let go after the program has gone, points Wi-Fi at the dead core.
    check(f"{name}: the let-go write lands", wait_for(
        "Wi-Fi at the local proxy", lambda: "127.0.0.1" in (services(p) or ""), 30))
    p.exit_status(60)  # on a failed row the program ends once its call came back
    end_page(p.d)
    left = still_alive(cores, 10)
    check(f"{name}: no core left", not left, left)

    p.start()
    check(f"{name}: the next start shows the list, off", wait_for(
        "the list", lambda: steps.main_list_shown(w) and status(w) == "off", 60))
    check(f"{name}: the next start gives the person's proxy back", wait_for(
        "the proxy back", lambda: services(p) == services_before, 30))


def main():
    opts = window_test_arguments().parse_args()
    if not empty_output(opts):
        return 1

    p = Person(opts.pavrin, opts.driver, opts.out)
    w = p.w
    try:
        check("a keyring of the test's own", p.keyring_ok)
        networksetup = os.path.join(opts.root, "usr", "sbin", "networksetup")
        for args in (["-setwebproxy", "Wi-Fi", "proxy.corp", "3128"],
                     ["-setproxybypassdomains", "Wi-Fi", "*.corp", "localhost"]):
            subprocess.run([networksetup, *args], env=p.env, capture_output=True, timeout=30,
                           check=True)
        services_before = services(p)
        check("the person's proxy is set", services_before and "proxy.corp" in services_before)
        if steps.start_to_the_list(p, w):
            for name, end, log_line in ROWS:
                hung_set_row(p, w, name, end, log_line, services_before)
            quit_app(p)
            check("the last start quits with status 0", p.exit_status() == "0")
            end_page(p.d)
    except Exception as e:  # a broken run still cleans up below
        webdriver_test.run_failed(e)
        w.screenshot("failure")
    finally:
        held = held_file(p)
        if os.path.exists(held):
            os.remove(held)
        p.close()

    print(f"{webdriver_test.PASSES} passed, {len(webdriver_test.FAILS)} failed")
    return 1 if webdriver_test.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
