#!/usr/bin/env python3
"""End to end: the real `pavrin` under WebKitWebDriver, in a private session.

Runs inside scripts/test-session (X display); a D-Bus session bus of its own keeps the single
instance apart from other tests. Drives the commands that complete at once, the window's
close-to-tray and visibility events, a second launch, "quit_app" and "--minimized"; starts with
what cannot be opened in place of settings.json (a FIFO, a folder, a file of mode 000); quits
during a latency round whose requests hang.
"""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "shell", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
import demo_service  # noqa: E402
import webdriver_test  # noqa: E402
from waits import describe_log, scaled, wait_for  # noqa: E402
from webdriver_test import (  # noqa: E402
    CALL, alive, check, descendants, end_session, launch_driver, run_failed, window_test_options)


DATA = os.path.join("Library", "Application Support", "net.pavrin.macos")

# Page helpers: an invoke that settles into {ok, value|error}, and a recorder of events.
WAIT_BRIDGE = """
const t0 = Date.now();
(function wait() {
  if (window.__PAVRIN__) return done(true);
  if (Date.now() - t0 > arguments[0]) return done(false);
  setTimeout(wait, 50);
})();"""

RECORD = """
window.__events = window.__events || {};
const name = arguments[0];
window.__events[name] = window.__events[name] || [];
window.__PAVRIN__.event.listen(name, (e) => window.__events[name].push(e.payload))
  .then(() => done(true), (e) => done('listen failed: ' + e));"""


class Session:
    """One pavrin process started by the driver through a wrapper that records its status."""

    def __init__(self, driver, wrapper, status_file, args):
        self.d = driver
        self.status_file = status_file
        if os.path.exists(status_file):
            os.remove(status_file)
        self.d.start(wrapper, ["--automation"] + args)
        body = {"script": "const done = arguments[arguments.length - 1];\n" + WAIT_BRIDGE,
                "args": [scaled(20) * 1000]}
        ok = self.d.call("POST", f"/session/{self.d.session}/execute/async", body, 60)
        if ok is not True:
            raise RuntimeError(f"the bridge did not come up in {scaled(20):.0f} s")

    def invoke(self, cmd, args=None):
        a = "undefined" if args is None else json.dumps(args)
        return self.d.run(CALL + f"settle(window.__PAVRIN__.core.invoke({json.dumps(cmd)}, {a}));")

    def invoke_ending(self, cmd):
        """A call that ends the program: its answer may not reach the page before the end."""
        try:
            self.invoke(cmd)
        except RuntimeError:
            pass

    def listen(self, event):
        body = {"script": "const done = arguments[arguments.length - 1];\n" + RECORD,
                "args": [event]}
        return self.d.call("POST", f"/session/{self.d.session}/execute/async", body, 30)

    def events(self, event):
        body = {"script": "return (window.__events || {})[arguments[0]] || [];", "args": [event]}
        return self.d.call("POST", f"/session/{self.d.session}/execute/sync", body, 30)

    def wait_events(self, event, count, timeout=10):
        got = []

        def enough():
            got[:] = self.events(event)
            return len(got) >= count
        wait_for(f"{count} \"{event}\" events", enough, timeout, 0.1)
        return got

    def visible(self):
        r = self.d.run(CALL + "settle(window.__PAVRIN__.window.getCurrentWindow().isVisible());")
        return r.get("value") if r.get("ok") else None

    def wait_status(self, timeout=20):
        """The program's exit status once it has ended; None if it has not in time."""
        def status():
            with open(self.status_file) as f:
                return f.read().strip()
        text = wait_for("the program's exit status", status, timeout, 0.1)
        return int(text) if text else None

    def end(self):
        try:
            self.d.stop()
        except Exception:
            self.d.session = None


def write_wrapper(folder, pavrin):
    """A script in `folder` that runs pavrin and records its exit status; its path and the
    status file's."""
    status_file = os.path.join(folder, "status")
    wrapper = os.path.join(folder, "pavrin-wrapper")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{pavrin}" "$@"\necho $? > "{status_file}"\n')
    os.chmod(wrapper, 0o755)
    return wrapper, status_file


USERS_SETTINGS = '{"lang": "en", "favorites": ["DE"], "close_to_tray": true}'


def settings_in_the_way(what, d, driver_proc, wrapper, status_file, data, pavrin):
    """`what` in place of settings.json at start: the window answers, the page's first patch
    is saved, the thing is kept aside whole with the user's bytes, and SIGTERM still ends the
    program."""
    shutil.rmtree(data)
    os.makedirs(data)
    target = os.path.join(data, "settings.json")
    if what == "a FIFO":
        os.mkfifo(target)
    elif what == "a folder":
        os.makedirs(target)
        with open(os.path.join(target, "inside"), "w") as f:
            f.write("the user's")
    else:
        with open(target, "w") as f:
            f.write(USERS_SETTINGS)
        os.chmod(target, 0)
    s = Session(d, wrapper, status_file, [])
    st = s.invoke("get_state")
    check(f"{what}: get_state answers", st.get("ok") and "settings" in st["value"], st)
    r = s.invoke("set_settings", {"patch": {"favorites": ["NL"]}})
    check(f"{what}: a patch is saved", r.get("ok"), r)
    kept = os.path.join(data, "settings.json.unreadable")
    if what == "a FIFO":
        aside = os.path.exists(kept) and stat.S_ISFIFO(os.lstat(kept).st_mode)
    elif what == "a folder":
        aside = os.path.isfile(os.path.join(kept, "inside"))
    else:
        aside = os.path.isfile(kept) and not os.path.islink(kept)
        if aside:
            os.chmod(kept, 0o600)  # for a test that runs as the file's owner, not root
            with open(kept) as f:
                aside = f.read() == USERS_SETTINGS
    check(f"{what}: kept aside whole", aside)
    with open(target) as f:
        check(f"{what}: settings.json written anew", json.load(f)["favorites"] == ["NL"])
    with open(os.path.join(data, "pavrin.log")) as f:
        check(f"{what}: the log says why",
              "moved to settings.json.unreadable: every setting is its default" in f.read())
    program = os.path.realpath(pavrin)
    pids = [p for p in descendants(driver_proc.pid)
            if os.path.realpath(f"/proc/{p}/exe") == program]
    check(f"{what}: pavrin found", len(pids) == 1, pids)
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    check(f"{what}: SIGTERM ends it with status 0", s.wait_status() == 0)
    s.end()


class SilentEndpoint:
    """A loopback listener that takes every connection and never answers: a probe endpoint
    whose requests hang until their own limit."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        for conn in [self.listener] + self.held:
            conn.close()


def quit_during_a_round(driver, env, folder, pavrin):
    """Quit while a latency round's requests hang: pavrin and every process it started, the
    round's probe core included, are gone soon after."""
    home = os.path.join(folder, "home")
    data = os.path.join(home, DATA)
    standin = os.path.join(folder, "standin")
    os.makedirs(data)
    service = demo_service.VpnService(os.path.join(folder, "service")).start()
    silent = SilentEndpoint()
    services_file = os.path.join(folder, "services.json")
    demo_service.write_outside_services(services_file, f"https://127.0.0.1:{service.port}",
                                        service.ca_file)
    with open(services_file) as f:
        services = json.load(f)
    services["probe_endpoints"] = [f"https://127.0.0.1:{silent.port}",
                                   f"https://localhost:{silent.port}"]
    with open(services_file, "w") as f:
        json.dump(services, f)
    wrapper, status_file = write_wrapper(folder, pavrin)
    env = dict(env, HOME=home, PAVRIN_OUTSIDE_SERVICES=services_file,
               PAVRIN_STANDIN_STATE=standin, XDG_DATA_HOME=os.path.join(folder, "data"))
    os.makedirs(env["XDG_DATA_HOME"])
    # The subscription is sealed with a keychain key: a keyring on this test's bus, in the
    # leg's data folder. It leaves with the bus.
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                   input=b"pavrin-e2e", env=env, capture_output=True, timeout=scaled(30))
    driver_proc, d = launch_driver(driver, env)
    ours = set()
    try:
        s = Session(d, wrapper, status_file, [])
        r = s.invoke("add_subscription", {"url": service.link})
        check("a round: the subscription added", r.get("ok"), r)
        runs = os.path.join(standin, "xray", "runs")

        def probe_cores():
            return [int(p) for p in os.listdir(runs)] if os.path.isdir(runs) else []

        def round_hangs():
            st = s.invoke("get_state")
            return (st.get("ok") and st["value"]["pinging"] and silent.held
                    and any(alive(p) for p in probe_cores()))
        check("a round: its requests hang at the probe endpoint",
              wait_for("a round's requests held", round_hangs, 60, 0.1))
        program = os.path.realpath(pavrin)
        pids = [p for p in descendants(driver_proc.pid)
                if os.path.realpath(f"/proc/{p}/exe") == program]
        check("a round: pavrin found", len(pids) == 1, pids)
        ours |= set(probe_cores()) | set(pids)
        for pid in pids:
            ours |= set(descendants(pid))
        s.invoke_ending("quit_app")
        check("a round: quit_app exits with status 0", s.wait_status() == 0)
        wait_for("pavrin's processes to end", lambda: not any(alive(p) for p in ours), 5, 0.1)
        stray = {p: exe_of(p) for p in ours if alive(p)}
        check("a round: no process of pavrin's left, its probe core included", not stray, stray)
        s.end()
    finally:
        end_session(d, driver_proc)
        for pid in ours:  # what a failed quit left outside the driver's tree
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        silent.close()
        service.stop()


def exe_of(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def main():
    opts = window_test_options("--pavrin", screenshot=False)
    if opts is None:
        return 1

    tmp = tempfile.mkdtemp(prefix="pavrin-e2e.")
    home = os.path.join(tmp, "home")
    data = os.path.join(home, DATA)
    os.makedirs(data)  # not a first start: the start lines reach the file
    wrapper, status_file = write_wrapper(tmp, opts.pavrin)
    env = dict(os.environ)
    env.update({"HOME": home, "NO_AT_BRIDGE": "1",
                "AT_SPI_BUS_ADDRESS": "unix:path=/nonexistent-a11y-bus",
                "XDG_CONFIG_HOME": f"{tmp}/config", "XDG_DATA_HOME": f"{tmp}/data",
                "XDG_CACHE_HOME": f"{tmp}/cache"})
    env.pop("ProgramFiles", None)

    describe_log(os.path.join(data, "pavrin.log"))
    driver_proc, d = launch_driver(opts.driver, env)
    try:
        s = Session(d, wrapper, status_file, [])
        check("window shown at start", s.visible() is True)
        s.listen("state")
        s.listen("app-visibility")

        st = s.invoke("get_state")
        snap = st.get("value") or {}
        check("get_state answers the snapshot",
              st.get("ok") and sorted(snap) == ["best", "conn", "device", "home", "pinging",
                                                "pings", "platform", "service", "settings",
                                                "sub", "sub_loading", "unstable", "update",
                                                "updating", "version"], st)
        check("snapshot values",
              snap.get("platform") == "macos" and snap.get("version") == "0.2.13-macos.1"
              and snap.get("sub") is None and snap.get("conn", {}).get("status") == "off"
              and snap.get("conn", {}).get("protected") is False
              # Before the start-up helper check, then after it (no helper here).
              and snap.get("service") in ({"installed": False},
                                          {"installed": False, "outdated": False,
                                           "version": None})
              and len(snap.get("device", {}).get("hwid", "")) == 8
              and len(snap.get("settings", {})) == 18, snap)

        def start_lines():
            with open(os.path.join(data, "pavrin.log")) as f:
                text = f.read()
            return ("[app] start 0.2.13-macos.1 on " in text and " from /" in text
                    and "[app] windows: macOS " in text
                    and "[app] system proxy at start: off" in text
                    and "[app] antivirus: macOS platform protections" in text)
        check("start lines in pavrin.log", wait_for("the start lines", start_lines, 10, 0.1))

        r = s.invoke("get_sub_url")
        check("get_sub_url without a subscription", r == {"ok": True, "value": None}, r)

        r = s.invoke("get_logs")
        lines = r.get("value") or []
        check("get_logs: file lines, then diagnostics",
              r.get("ok") and any("[app] start " in l for l in lines)
              and "--- diagnostics ---" in lines and lines[-1] == "service log: none", r)

        before = len(s.events("state"))
        r = s.invoke("set_settings", {"patch": {"favorites": ["DE"], "close_to_tray": True}})
        check("set_settings answers the merged snapshot",
              r.get("ok") and r["value"]["settings"]["favorites"] == ["DE"], r)
        with open(os.path.join(data, "settings.json")) as f:
            saved = json.load(f)
        check("set_settings saves", saved.get("favorites") == ["DE"], saved)
        got = s.wait_events("state", before + 1)
        check("set_settings publishes", len(got) > before
              and got[-1]["settings"]["favorites"] == ["DE"], len(got))

        r = s.invoke("set_settings", {"patch": {"socks_port": "x"}})
        check("set_settings refuses a bad value",
              r.get("ok") is False and "expected u16" in r.get("error", ""), r)
        r = s.invoke("set_settings", {})
        check("set_settings without patch",
              r == {"ok": False, "type": "string",
                    "error": "invalid args `patch` for command `set_settings`: "
                             "command set_settings missing required key patch"}, r)
        r = s.invoke("connect", {"serverId": 5})
        check("connect with a mistyped server id",
              r.get("ok") is False and r.get("error", "").startswith(
                  "invalid args `serverId` for command `connect`: invalid type"), r)
        r = s.invoke("Get_state")
        check("names are exact", r.get("ok") is False and "Get_state" in r.get("error", ""), r)

        before = len(s.events("state"))
        r = s.invoke("disconnect")
        check("disconnect answers null", r == {"ok": True, "value": None}, r)
        check("disconnect publishes", len(s.wait_events("state", before + 1)) > before)
        r = s.invoke("remove_subscription")
        check("remove_subscription without one",
              r.get("ok") and r["value"]["sub"] is None
              and r["value"]["settings"]["last_server"] is None, r)

        r = s.invoke("window_close")
        check("window_close answers null", r == {"ok": True, "value": None}, r)
        check("window_close hides with close_to_tray", s.visible() is False)
        vis = s.wait_events("app-visibility", 1)
        check("hiding emits app-visibility false", vis[:1] == [False], vis)

        second = subprocess.run([opts.pavrin], env=env, timeout=scaled(30), capture_output=True)
        check("second launch ends with status 0", second.returncode == 0, second.stderr[-300:])
        wait_for("the window shown again", lambda: s.visible() is True, 10, 0.1)
        check("second launch shows the first one's window", s.visible() is True)
        vis = s.wait_events("app-visibility", 2)
        check("showing emits app-visibility true", vis[1:2] == [True], vis)

        os.remove(os.path.join(data, "settings.json"))
        s.invoke_ending("quit_app")
        check("quit_app exits with status 0", s.wait_status() == 0)
        check("quit_app writes settings.json", os.path.exists(os.path.join(data, "settings.json")))
        with open(os.path.join(data, "pavrin.log")) as f:
            check("exit is logged", f.read().rstrip().endswith("[app] exit"))
        s.end()

        s = Session(d, wrapper, status_file, ["--minimized"])
        check("--minimized starts hidden", s.visible() is False)
        r = s.invoke("set_settings", {"patch": {"close_to_tray": False}})
        check("close_to_tray off", r.get("ok") and r["value"]["settings"]["close_to_tray"] is False,
              r)
        s.invoke_ending("window_close")
        check("window_close without close_to_tray exits with status 0", s.wait_status() == 0)
        s.end()

        # What the program may not open in place of settings.json.
        for what in ("a FIFO", "a folder"):
            settings_in_the_way(what, d, driver_proc, wrapper, status_file, data, opts.pavrin)
        # A file of mode 000 matters to root only without the right to pass over a file's mode:
        # a driver of its own then runs without it.
        without_dac = ["setpriv", "--bounding-set=-dac_override,-dac_read_search",
                       "--inh-caps=-dac_override,-dac_read_search", "--"]
        other_proc, other = launch_driver(opts.driver, env,
                                          without_dac if os.geteuid() == 0 else ())
        try:
            settings_in_the_way("a file of mode 000", other, other_proc, wrapper, status_file,
                                data, opts.pavrin)
        finally:
            end_session(other, other_proc)

        quit_during_a_round(opts.driver, env, os.path.join(tmp, "round"), opts.pavrin)

        left = descendants(driver_proc.pid)
        wait_for("the programs to end", lambda: not any(alive(p) for p in left), 15, 0.1)
        stray = [p for p in left if alive(p)]
        check("no process left", not stray, stray)
    except Exception as e:  # a broken run still cleans up below
        run_failed(e)
    finally:
        end_session(d, driver_proc)
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{webdriver_test.PASSES} passed, {len(webdriver_test.FAILS)} failed")
    return 1 if webdriver_test.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
