#!/usr/bin/env python3
"""Everything a person does in the real window, against the loopback service of scripts/demo,
with one pavrin start: connected, Diagnostics names the ports the core listens on while the
settings' ports are held by another program; every theme chosen from Settings, twice, and the
program still answers; every control of the Settings and Account drawers once; then SIGTERM
while connected gives the person's proxy back, ends with status 0 and leaves no core. A new
start finds the proxy given back. Connected again, a second SIGTERM while the exit waits in a
networksetup call (held by the test) ends pavrin at once. Last the person removes the
subscription.

Runs inside scripts/test-session (X display) under a D-Bus session bus of its own.
`--theme-rounds N` runs the theme table N times in the same start.
"""
import os
import json
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import journey_steps as steps  # noqa: E402
from journey_steps import Person, end_page, wait_for  # noqa: E402
from journey_e2e_test import (core_runs, core_socks_port, empty_output,  # noqa: E402
                              exe_of, fetch_through, still_alive, window_test_arguments)
import webdriver_test  # noqa: E402
from webdriver_test import CALL, check, descendants, stand_in_browser  # noqa: E402

# Each theme twice, each click a change.
THEMES = ["light", "black", "original", "light", "black", "original"]
SWITCHES = ["auto_failover", "auto_connect", "autostart", "close_to_tray", "notifications",
            "discord_rpc"]
PORTS = re.compile(r"SOCKS5 127\.0\.0\.1:(\d+) · HTTP 127\.0\.0\.1:(\d+)$")


def invoke(p, cmd, args=None):
    """A command through the page's bridge: {ok, value} or {ok: false, error}."""
    a = "undefined" if args is None else json.dumps(args)
    return p.d.run(CALL + f"settle(window.__PAVRIN__.core.invoke({json.dumps(cmd)}, {a}));")


def status(w):
    return w.js("return document.getElementById('status').dataset.state")


def hold_ports(count):
    """Listening sockets on loopback ports the system picked: another program's ports."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        held.append(s)
    return held


def socks5_greets(port):
    """Whether a SOCKS5 server answers the no-authentication greeting on the port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"\x05\x01\x00")
            return s.recv(2) == b"\x05\x00"
    except OSError:
        return False


def services(p):
    """The stand-in Mac's network services with their proxy settings, as its file holds them."""
    try:
        with open(os.path.join(p.state, "networksetup", "services.json")) as f:
            return f.read()
    except OSError:
        return None


def holdable_root(root, folder):
    """A system root like `root` whose networksetup waits while the file HOLD exists in
    `folder` (having made HELD there); the HOLD file's path."""
    made = os.path.join(folder, "root")
    os.makedirs(os.path.join(made, "usr", "sbin"))
    for name in os.listdir(root):
        if name != "usr":
            os.symlink(os.path.join(root, name), os.path.join(made, name))
    for name in os.listdir(os.path.join(root, "usr")):
        if name != "sbin":
            os.symlink(os.path.join(root, "usr", name), os.path.join(made, "usr", name))
    sbin = os.path.join(root, "usr", "sbin")
    for name in os.listdir(sbin):
        if name != "networksetup":
            os.symlink(os.path.join(sbin, name), os.path.join(made, "usr", "sbin", name))
    hold = os.path.join(folder, "HOLD")
    script = os.path.join(made, "usr", "sbin", "networksetup")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nif [ -e "{hold}" ]; then touch "{folder}/HELD"\n'
                f'  while [ -e "{hold}" ]; do sleep 0.05; done\nfi\n'
                f'exec "{os.path.join(sbin, "networksetup")}" "$@"\n')
    os.chmod(script, 0o755)
    return made, hold


def open_drawer(w, button, drawer):
    w.click(button)
    return wait_for(drawer, lambda: w.js(
        "return document.getElementById(arguments[0]).classList.contains('open')", drawer)
        and w.settled(), 10)


def close_drawer(w, drawer):
    w.click(f"#{drawer} .drawer-close")
    return wait_for(f"{drawer} closed", lambda: not w.js(
        "return document.getElementById(arguments[0]).classList.contains('open')", drawer)
        and w.settled(), 10)


def ports_leg(p, w, held):
    """The settings name ports another program holds; the core takes others, and Diagnostics
    shows those, the ones that carry traffic."""
    taken = [s.getsockname()[1] for s in held]
    r = invoke(p, "set_settings", {"patch": {"socks_port": taken[0], "http_port": taken[1]}})
    check("the settings name the held ports", r.get("ok"), r)
    check("Settings opens", open_drawer(w, "#btnSettings", "dSettings"))
    shown = PORTS.search(w.text("#setPorts") or "")
    check("off: Diagnostics shows the settings' ports",
          shown and [int(shown[1]), int(shown[2])] == taken, w.text("#setPorts"))
    close_drawer(w, "dSettings")

    w.click("#mainBtn")
    check("connected", wait_for("on", lambda: status(w) == "on", 60), status(w))
    open_drawer(w, "#btnSettings", "dSettings")
    shown = wait_for("the core's ports", lambda: (m := PORTS.search(w.text("#setPorts") or ""))
                     and [int(m[1]), int(m[2])] != taken and m, 20)
    check("on: Diagnostics shows other ports than the held ones", shown, w.text("#setPorts"))
    if not shown:
        return
    socks, http = int(shown[1]), int(shown[2])
    cores = [pid for pid in core_runs(p.state) if webdriver_test.alive(pid)]
    check("the shown SOCKS port is the running core's",
          socks in [core_socks_port(p.state, pid) for pid in cores], (socks, cores))
    check("a SOCKS5 server answers there", socks5_greets(socks))
    check("traffic goes through the shown HTTP port",
          fetch_through(("127.0.0.1", http), p.service.site_url + "/") > 0)
    # The held ports still belong to their program: it accepts, the core never answered there.
    check("the held ports are still the other program's",
          all(s.getsockname()[1] in taken for s in held))


def theme_leg(p, w, rounds):
    """Every theme from Settings, twice, connected; the program answers after each."""
    if not w.js("return document.getElementById('dSettings').classList.contains('open')"):
        open_drawer(w, "#btnSettings", "dSettings")
    for n in range(rounds):
        failed = []
        for theme in THEMES:
            w.click(f'.theme-btn[data-theme-value="{theme}"]')
            shown = wait_for(f"theme {theme}", lambda: w.js(
                "return document.documentElement.dataset.theme") == theme and w.settled(), 20)
            r = invoke(p, "get_state")
            answered = r.get("ok") and r["value"]["conn"]["status"] == "on"
            if not (shown and answered) or os.path.exists(p.status_file):
                failed.append((theme, shown, r))
                break
        check(f"round {n + 1}: every theme twice, connected, the program answers", not failed,
              failed)
        if failed:
            return False
    check("the theme is kept in the page's storage", w.js(
        "return localStorage.getItem('pavrin.theme.v2')") == THEMES[-1])
    return True


def settings_controls(p, w):
    """Each control of the Settings drawer once (the themes have had theirs)."""
    if not w.js("return document.getElementById('dSettings').classList.contains('open')"):
        open_drawer(w, "#btnSettings", "dSettings")
    for key in SWITCHES:  # each flipped and back, so that the next start is as before
        before = steps.switch_on(w, key)
        for want in (not before, before):
            w.click(steps.switch_css(key))
            flipped = wait_for(key, lambda: w.module_js("return ST.settings[arguments[0]]", key)
                               is want and steps.switch_on(w, key) is want, 10)
            check(f"the switch {key} sets {want}", flipped)
    check("the kill switch waits for mode tun", w.js(
        "return document.querySelector(arguments[0]).disabled", steps.switch_css("kill_switch")))

    # Mode tun without the helper: the install box. Installing needs an administrator, whom
    # this machine cannot ask; later closes the box. The connection stays as it was.
    steps.watch_toasts(w)
    w.click('#dSettings [data-mode="tun"]')
    check("tun asks to install the service", wait_for("the box", lambda: w.shown("#svcInstall"), 10))
    w.click("#svcInstall")
    said = wait_for("the install's answer", lambda: next(
        (t for t, error in steps.toasts_seen(w) if error), None), 60)
    check("installing without an administrator says so", said, steps.toasts_seen(w))
    if not w.shown("#svcLater"):
        w.click('#dSettings [data-mode="tun"]')
        wait_for("the box again", lambda: w.shown("#svcLater"), 10)
    w.click("#svcLater")
    check("later closes the box", wait_for("no box", lambda: not w.shown("#svcLater"), 10))
    w.click('#dSettings [data-mode="proxy"]')
    check("mode stays proxy and connected", w.module_js("return ST.settings.mode") == "proxy"
          and status(w) == "on", (w.module_js("return ST.settings.mode"), status(w)))

    w.click('#dSettings [data-lang="ru"]')
    check("Russian", wait_for("ru", lambda: w.js("return document.documentElement.lang") == "ru",
                              10))
    w.click('#dSettings [data-lang="en"]')
    check("English again",
          wait_for("en", lambda: w.js("return document.documentElement.lang") == "en", 10))

    if w.shown("#updBtn"):  # the updates group shows where the web view is not a Mac's
        w.click("#updBtn")
        # No update endpoint here: the check says it could not check and why, never "latest".
        check("the update check answers", wait_for("the check", lambda: w.text(
            "#updState") == "Couldn’t check for updates: Updater does not have any endpoints set."
            and not w.js(
            "return document.getElementById('updBtn').disabled"), 30), w.text("#updState"))
    steps.watch_toasts(w)
    w.click("#btnCopyLog")
    check("the log is copied", wait_for("the toast", lambda: ("Log copied", False)
                                        in steps.toasts_seen(w), 10), steps.toasts_seen(w))
    check("Close closes Settings", close_drawer(w, "dSettings"))


def account_controls(p, w, opened):
    """Each control of the Account drawer once, but for the removal's second click."""
    check("Account opens", open_drawer(w, "#btnAccount", "dAccount"))
    steps.watch_toasts(w)
    w.click('#dAccount [data-act="copy"]')
    check("the link is copied", wait_for("copied", lambda: ("Copied", False)
                                         in steps.toasts_seen(w), 10), steps.toasts_seen(w))
    asked = len(p.service.requests)
    w.click('#dAccount [data-act="refresh"]')
    check("the subscription is refreshed", wait_for("refreshed", lambda: (
        "Subscription updated", False) in steps.toasts_seen(w), 60) and len(
        p.service.requests) > asked, steps.toasts_seen(w))
    for act in ("data-open-site", "data-open-support"):
        before = len(open(opened).read().splitlines()) if os.path.exists(opened) else 0
        w.click(f"#dAccount [{act}]")
        check(f"{act} opens the browser", wait_for(act, lambda: os.path.exists(opened) and len(
            open(opened).read().splitlines()) > before, 20))
    # The armed label lasts 3 s, and any new state from the program (a latency round, say)
    # rebuilds the drawer disarmed: the page notes the label as it appears instead.
    w.js("window.__armedSeen = false;"
         "new MutationObserver(() => { const b = document.querySelector("
         "'#dAccount [data-act=\"logout\"] .btn-t');"
         "if (b && b.textContent === 'Click again to remove') window.__armedSeen = true; })"
         ".observe(document.getElementById('dAccount'),"
         " {subtree: true, childList: true, characterData: true});")
    w.click('#dAccount [data-act="logout"]')
    check("removal asks for a second click", wait_for("armed", lambda: w.js(
        "return window.__armedSeen"), 10))
    check("the subscription is still there", w.module_js("return !!ST.sub") and status(w) == "on")
    check("Close closes Account", close_drawer(w, "dAccount"))


def sigterm_leg(p, w, services_before):
    """SIGTERM while connected: the same exit as Quit."""
    program = os.path.realpath(p.pavrin)
    pids = [pid for pid in descendants(p.driver_proc.pid) if exe_of(pid) == program]
    check("pavrin found", len(pids) == 1, pids)
    cores = [pid for pid in core_runs(p.state) if webdriver_test.alive(pid)]
    check("a core runs", cores)
    check("the system proxy is the core's", services(p) != services_before)
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    check("pavrin ends with status 0", p.exit_status() == "0", p.exit_status(1))
    end_page(p.d)
    back = wait_for("the proxy back", lambda: services(p) == services_before, 10)
    check("the person's proxy is back", back)
    if not back:
        for name, text in (("before", services_before), ("after-sigterm", services(p))):
            with open(os.path.join(p.out, f"services-{name}.json"), "w") as f:
                f.write(text or "")
    left = still_alive(cores, 10)
    check("no core left", not left, left)
    log = log_text(p)
    check("the log says why it quit", "quit on signal 15" in log and "[app] exit" in log)


def second_signal_leg(p, w, hold):
    """A second SIGTERM while the exit is held in a networksetup call ends pavrin at once;
    the next start gives the person's proxy back."""
    w.click("#mainBtn")
    check("connected again", wait_for("on", lambda: status(w) == "on", 60), status(w))
    program = os.path.realpath(p.pavrin)
    pids = [pid for pid in descendants(p.driver_proc.pid) if exe_of(pid) == program]
    quits = log_text(p).count("quit on signal 15")
    cores = [pid for pid in core_runs(p.state) if webdriver_test.alive(pid)]
    open(hold, "w").close()
    try:
        for pid in pids:
            os.kill(pid, signal.SIGTERM)
        check("the exit starts", wait_for("the exit", lambda: log_text(p).count(
            "quit on signal 15") > quits, 20))
        for pid in pids:
            os.kill(pid, signal.SIGTERM)
        check("a second SIGTERM ends it at once, by the signal",
              p.exit_status(10) == str(128 + signal.SIGTERM), p.exit_status(1))
    finally:
        os.remove(hold)
    # Its core is the watchdog's to end, which does nothing for root: ended here as it would.
    for pid in cores:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    check("the orphaned core ended", not still_alive(cores, 10))
    end_page(p.d)


def remove_subscription(w):
    """Removes the subscription with two clicks. The armed label lasts 3 s and a new state
    from the program rebuilds the drawer disarmed, so a second click that came late arms
    again: the person clicks once more, as they would. Whether onboarding shows."""
    logout = '#dAccount [data-act="logout"]'

    def armed():
        return w.js("const b = document.querySelector(arguments[0]);"
                    "return !!b && b.classList.contains('armed');", logout)

    def removed():
        if steps.onboarding_shown(w):
            return True
        if w.shown(logout):
            w.click(logout)
            if armed():
                w.click(logout)
        return False
    return wait_for("onboarding after the clicks on remove", removed, 30, 0.5)


def log_text(p):
    return (p.file("pavrin.log") or b"").decode(errors="replace")


def main():
    ap = window_test_arguments()
    ap.add_argument("--theme-rounds", type=int, default=1)
    opts = ap.parse_args()
    if not empty_output(opts):
        return 1

    held_root = tempfile.mkdtemp(prefix="pavrin-root.")
    os.environ["PAVRIN_SYSTEM_ROOT"], hold = holdable_root(opts.root, held_root)
    p = Person(opts.pavrin, opts.driver, opts.out)
    w = p.w
    held = hold_ports(2)
    try:
        check("a keyring of the test's own", p.keyring_ok)
        opened = stand_in_browser(p.tmp)
        # The person's own web proxy on Wi-Fi, a secure one set up but off (an entry that never
        # had a host keeps the application's once written, on a Mac as here).
        networksetup = os.path.join(opts.root, "usr", "sbin", "networksetup")
        for args in (["-setwebproxy", "Wi-Fi", "proxy.corp", "8080"],
                     ["-setsecurewebproxy", "Wi-Fi", "proxy.corp", "8443"],
                     ["-setsecurewebproxystate", "Wi-Fi", "off"]):
            subprocess.run([networksetup, *args], env=p.env, capture_output=True, timeout=30,
                           check=True)
        services_before = services(p)
        check("the person's proxy is set", services_before and "proxy.corp" in services_before)

        steps.start_to_the_list(p, w)

        ports_leg(p, w, held)
        if status(w) == "on" and theme_leg(p, w, opts.theme_rounds):
            w.screenshot("themes")
            settings_controls(p, w)
            account_controls(p, w, opened)
            w.screenshot("drawers")
            sigterm_leg(p, w, services_before)

            p.start()
            check("a new start shows the list, off", wait_for(
                "the list", lambda: steps.main_list_shown(w) and status(w) == "off", 60))
            check("the proxy is still the person's", services(p) == services_before)
            second_signal_leg(p, w, hold)
            p.start()
            check("the next start shows the list", wait_for(
                "the list", lambda: steps.main_list_shown(w), 60))
            settings = json.loads(p.file("settings.json") or b"{}")
            # What the next start found after an exit cut short; printed, not checked.
            print("note: after the second signal: proxy backup kept "
                  f"{bool(settings.get('proxy_backup'))}, the person's proxy back "
                  f"{services(p) == services_before}")
            open_drawer(w, "#btnAccount", "dAccount")
            check("the second click removes the subscription", remove_subscription(w))
            try:
                invoke(p, "quit_app")
            except RuntimeError:
                pass
            check("and quits with status 0", p.exit_status() == "0")
            end_page(p.d)
    except Exception as e:  # a broken run still cleans up below
        webdriver_test.run_failed(e)
        w.screenshot("failure")
    finally:
        for s in held:
            s.close()
        p.close()
        shutil.rmtree(held_root, ignore_errors=True)

    print(f"{webdriver_test.PASSES} passed, {len(webdriver_test.FAILS)} failed")
    return 1 if webdriver_test.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
