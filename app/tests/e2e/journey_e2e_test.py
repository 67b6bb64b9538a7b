#!/usr/bin/env python3
"""A person's whole journey, end to end: the real pavrin in its real window, driven through
WebKitWebDriver with clicks, typing and keys, against the loopback VPN service of
scripts/demo (scripts/demo_service.py).

Runs as root inside scripts/test-session (X display). The person is an unprivileged user of
their own: pavrin, the driver, a D-Bus session bus, a keyring and a notification service run
as that user. Mode "tun" installs the real pavrin-helper through the osascript and launchctl
stand-ins, with the administrator agent (root) standing in for the password prompt and a
private view standing in for the Mac's folders; the person's programs see that view's
/var/run, where the helper listens. A screenshot of the window at each step goes to --out.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "shell", "tests"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "scripts"))
import demo_service  # noqa: E402
import webdriver_test  # noqa: E402
from waits import describe_log, scaled, wait_for  # noqa: E402,F401  (wait_for: for journey_steps)
from webdriver_test import (ELEMENT, alive, check, click_fresh, descendants,  # noqa: E402
                            end_session, launch_driver, run_failed, type_fresh)

DATA = os.path.join("Library", "Application Support", "net.pavrin.macos")
ENTER = "\ue007"
ESCAPE = "\ue00c"
# The spare user the helper's tests serve; no account of this machine has it.
PERSON = 4242


class Window:
    """The page as a person meets it: find, click, type, look."""

    def __init__(self, driver, out):
        self.d = driver
        self.out = out
        self.shots = []

    def _s(self, path):
        return f"/session/{self.d.session}{path}"

    def find(self, css):
        found = self.d.call("POST", self._s("/elements"), {"using": "css selector", "value": css})
        return [next(iter(e.values())) if ELEMENT not in e else e[ELEMENT] for e in found or []]

    def _first(self, css):
        def first():
            ids = self.find(css)
            if not ids:
                raise RuntimeError(f"nothing at {css}")
            return ids[0]
        return first

    def click(self, css):
        """Clicks once the element is there, shown, enabled and still."""
        click_fresh(self.d, self._first(css), css, css=css)

    def type(self, css, text):
        type_fresh(self.d, self._first(css), text, css)

    def js(self, script, *args):
        """A synchronous script that reads the page (never the bridge)."""
        return self.d.call("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def module_js(self, script, *args):
        """Like js, with the page's module exports (ST, PnMap...) as globals."""
        exposed = webdriver_test.expose_page_modules(self.d)
        if exposed is not True:
            raise RuntimeError(f"the page's modules: {exposed}")
        return self.js(script, *args)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? e.textContent : null;", css)

    def shown(self, css):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return !!e && !e.closest('[hidden]') && e.getClientRects().length > 0;",
                       css)

    def press(self, css):
        """A click that hides or ends the window: WebDriver's own click would wait on it."""
        try:
            self.js("document.querySelector(arguments[0]).click();", css)
        except (RuntimeError, OSError) as e:  # the program may end before it answers
            print(f"note: {css}: {e}")

    def settled(self):
        """No animation with an end is running (a fade-in, a theme or view transition)."""
        return self.js("return document.getAnimations().every(a => a.playState !== 'running'"
                       " || a.effect.getComputedTiming().endTime === Infinity);")

    def screenshot(self, name):
        wait_for("the page to settle", self.settled, 5)
        try:
            png = base64.b64decode(self.d.call("GET", self._s("/screenshot")))
        except Exception as e:  # a hidden window has nothing to show
            print(f"note: no screenshot {name}: {e}")
            return
        path = os.path.join(self.out, f"{len(self.shots) + 1:02d}-{name}.png")
        with open(path, "wb") as f:
            f.write(png)
        self.shots.append(path)


def end_page(d):
    """Ends the driver's session of a program that has quit."""
    try:
        d.stop()
    except Exception:
        d.session = None


class Notifications:
    """A desktop notification service on the session bus; the notices it got."""

    def __init__(self, person, program, env):
        self.proc = person.popen([program], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.ready = self.proc.stdout.readline().strip() == "ready"
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def texts(self):
        with self._lock:
            return list(self.lines)

    def stop(self):
        self.proc.stdin.close()  # its end
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Person:
    """The person at the Mac: an unprivileged user of their own. Their programs run in a
    mount namespace each, where /var/run is the Mac's (the installed helper listens there)
    and the account files name the person (the bus and the keyring look the user up);
    nothing outside the namespaces changes."""

    NAME = "person"

    def __init__(self, uid, folder, mac_run, home):
        self.uid = uid
        self.mac_run = mac_run
        self.passwd = os.path.join(folder, "passwd")
        self.group = os.path.join(folder, "group")
        for path, line in ((self.passwd, f"{self.NAME}:x:{uid}:{uid}:Person:{home}:/bin/sh"),
                           (self.group, f"{self.NAME}:x:{uid}:")):
            with open("/etc/" + os.path.basename(path)) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text + ("" if text.endswith("\n") else "\n") + line + "\n")
            os.chmod(path, 0o644)

    def at_mac(self):
        """A command-line prefix: what follows runs as the person in a namespace of its own."""
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                'mount --bind "$1" /var/run && mount --bind "$2" /etc/passwd && '
                'mount --bind "$3" /etc/group && u=$4 && shift 4 && '
                'exec setpriv --reuid="$u" --regid="$u" --clear-groups -- "$@"',
                "sh", self.mac_run, self.passwd, self.group, str(self.uid)]

    def popen(self, argv, **kw):
        return subprocess.Popen(self.at_mac() + argv, **kw)

    def run(self, argv, **kw):
        return subprocess.run(self.at_mac() + argv, **kw)


def start_bus(person, env, folder):
    """A D-Bus session bus of the person's own; the process and its address."""
    proc = person.popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                         f"--address=unix:path={folder}/bus"], env=env,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return proc, proc.stdout.readline().strip()


def start_keyring(person, env):
    """A Secret Service keyring on the person's bus, unlocked, in the test's data folder."""
    proc = person.popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                         "--components=secrets"], env=env, stdin=subprocess.PIPE,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(b"pavrin-journey")
    proc.stdin.close()
    ok = wait_for("the keyring on the bus", lambda: person.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
         "org.freedesktop.secrets"], env=env, capture_output=True, text=True).stdout.startswith(
             "(true"), timeout=30)
    return proc, bool(ok)


def stop_process(proc, timeout=10):
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def networksetup(person, root, env, *args):
    r = person.run([os.path.join(root, "usr", "sbin", "networksetup"), *args], env=env,
                   capture_output=True, text=True, timeout=scaled(30))
    return r.stdout


def system_http_proxy(person, root, env):
    """(host, port) of the Wi-Fi service's web proxy when it is on."""
    shown = networksetup(person, root, env, "-getwebproxy", "Wi-Fi")
    fields = dict(line.split(": ", 1) for line in shown.splitlines() if ": " in line)
    if fields.get("Enabled") != "Yes":
        return None
    return fields.get("Server"), int(fields.get("Port", "0"))


def fetch_through(proxy, url, seconds_limit=60):
    """GET url through an HTTP proxy; the number of bytes read."""
    opener = urllib.request.build_opener(
        urllib.request.ProxyHandler({"http": f"http://{proxy[0]}:{proxy[1]}"}))
    with opener.open(url, timeout=scaled(seconds_limit)) as r:
        n = 0
        while True:
            chunk = r.read(65536)
            if not chunk:
                return n
            n += len(chunk)


def core_runs(state):
    """Pids of the stand-in core runs recorded in the stand-in state."""
    runs = os.path.join(state, "xray", "runs")
    return sorted(int(p) for p in os.listdir(runs) if p.isdigit()) if os.path.isdir(runs) else []


def core_socks_port(state, pid):
    """The SOCKS port of a core run, from the document it was given."""
    try:
        with open(os.path.join(state, "xray", "runs", str(pid), "input")) as f:
            inbounds = json.load(f).get("inbounds", [])
    except (OSError, ValueError):
        return None
    return next((i.get("port") for i in inbounds if i.get("tag") == "socks"), None)


def record_lines(state, program, name):
    try:
        with open(os.path.join(state, program, name)) as f:
            return f.read().splitlines()
    except OSError:
        return []


def tunnel_runs(state):
    """Pids of the stand-in sing-box runs, in order ("run PID FILE" records)."""
    return [int(line.split()[1]) for line in record_lines(state, "sing-box", "calls.log")
            if line.startswith("run ")]


def helper_starts(state):
    """Pids of every start of the person's helper by the launchctl stand-in."""
    label = f"net.pavrin.macos.helper.{PERSON}"
    return [int(line.split()[1]) for line in record_lines(state, "launchctl", "starts")
            if line.split()[0] == label]


def helper_status(person, socket_path):
    """The helper's answer to "status", asked as the person; None when it does not answer."""
    ask = ("import socket, sys\n"
           "s = socket.socket(socket.AF_UNIX)\n"
           "s.settimeout(20)\n"
           "s.connect(sys.argv[1])\n"
           "s.sendall(b'{\"cmd\":\"status\"}\\n')\n"
           "print(s.makefile().readline(), end='')\n")
    # The system's Python: the test's own may live in root's home, closed to the person.
    r = person.run(["/usr/bin/python3", "-c", ask, socket_path], capture_output=True, text=True,
                   timeout=scaled(60))
    try:
        return json.loads(r.stdout)
    except ValueError:
        return None


def start_admin_agent(program, state, mac, root):
    """The administrator agent (root): it carries out the osascript stand-in's administrator
    scripts in a private view of this machine with `mac`'s folders as the Mac's."""
    sock = os.path.join(state, "osascript", "agent.sock")
    proc = subprocess.Popen([program, sock, mac, root, str(PERSON)],
                            env={**os.environ, "PAVRIN_STANDIN_STATE": state})
    return proc, bool(wait_for("the administrator agent", lambda: os.path.exists(sock), 30))


def unload_launch_daemons(state, timeout=60):
    """Stops every launch daemon the stand-in loaded, as launchctl bootout does; whether all
    of them ended within `timeout`."""
    jobs = os.path.join(state, "launchctl", "jobs")
    if not os.path.isdir(jobs):
        return True
    for name in os.listdir(jobs):
        try:
            with open(os.path.join(jobs, name)) as f:
                os.kill(int(f.read().split()[0]), signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass
    return bool(wait_for("the launch daemons' end", lambda: not os.listdir(jobs), timeout))


def exe_of(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def still_alive(pids, timeout=15):
    """The pids among `pids` still running after a grace of up to `timeout` seconds."""
    pids = list(pids)
    wait_for("the processes to end", lambda: not any(alive(p) for p in pids), timeout)
    return [p for p in pids if alive(p)]


def window_test_arguments():
    """The arguments of a whole-program test in the window: pavrin, its driver, the stand-in
    system root and the folder for the screenshots."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--pavrin", required=True, help="pavrin inside the application bundle")
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    ap.add_argument("--root", required=True, help="the stand-in system root")
    ap.add_argument("--out", required=True, help="folder for the screenshots")
    return ap


def empty_output(opts):
    """An empty --out folder; False (said) when there is no display to run in."""
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return False
    shutil.rmtree(opts.out, ignore_errors=True)
    os.makedirs(opts.out)
    return True


def main():
    ap = window_test_arguments()
    ap.add_argument("--notifications", required=True, help="journey_notification_sink")
    ap.add_argument("--admin-agent", required=True, help="pavrin-standin-admin-agent")
    opts = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root to install the helper for a test user")
        return 77
    if not empty_output(opts):
        return 1

    tmp = tempfile.mkdtemp(prefix="pavrin-journey.")
    home = os.path.join(tmp, "home")
    data = os.path.join(home, DATA)
    state = os.path.join(tmp, "standin")
    mac = os.path.join(tmp, "mac")
    os.makedirs(home, mode=0o700)
    os.makedirs(os.path.join(tmp, "run"), mode=0o700)
    os.makedirs(os.path.join(tmp, "etc"))
    for program in ("networksetup", "osascript"):
        os.makedirs(os.path.join(state, program))
    status_file = os.path.join(tmp, "status")
    wrapper = os.path.join(tmp, "pavrin-wrapper")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{opts.pavrin}" "$@"\necho $? > "{status_file}"\n')
    os.chmod(wrapper, 0o755)

    # The demo's delays, three times over: a measured request pays half a server's delay, and
    # the demo's 12.5 ms between the two nearest is within what a loaded machine adds.
    countries = [(*c[:4], c[4] * 3) for c in demo_service.COUNTRIES]
    service = demo_service.VpnService(os.path.join(tmp, "service"), countries).start()
    env = {k: v for k, v in os.environ.items()
           if k not in ("DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK")}
    env.update({"HOME": home, "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
                "AT_SPI_BUS_ADDRESS": "unix:path=/nonexistent-a11y-bus",
                "XDG_CONFIG_HOME": f"{tmp}/config", "XDG_DATA_HOME": f"{tmp}/data",
                "XDG_CACHE_HOME": f"{tmp}/cache", "XDG_RUNTIME_DIR": f"{tmp}/run",
                "USER": Person.NAME, "LOGNAME": Person.NAME,
                "PAVRIN_STANDIN_STATE": state,
                "PAVRIN_OUTSIDE_SERVICES": service.outside_services})
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[k], exist_ok=True)
    # Everything of the test's folder is the person's; the Mac's folders (made next by the
    # agent) stay root's.
    for parent, dirs, files in os.walk(tmp):
        for name in [parent] + [os.path.join(parent, n) for n in dirs + files]:
            os.lchown(name, PERSON, PERSON)
    person = Person(PERSON, os.path.join(tmp, "etc"), os.path.join(mac, "var", "run"), home)
    helper_socket = os.path.join(person.mac_run, f"net.pavrin.macos.{PERSON}.sock")
    agent = bus = keyring = notes = driver_proc = d = w = None
    describe_log(os.path.join(data, "pavrin.log"))
    try:
        agent, agent_ok = start_admin_agent(opts.admin_agent, state, mac, opts.root)
        check("an administrator agent of the test's own", agent_ok)

        # The person's Mac before the journey: their own web proxy on Wi-Fi, and a secure web
        # proxy set up but off. (A proxy entry that never had a host keeps the application's
        # host once written: networksetup cannot clear it, on a Mac as here.)
        networksetup(person, opts.root, env, "-setwebproxy", "Wi-Fi", "proxy.corp", "8080")
        networksetup(person, opts.root, env, "-setsecurewebproxy", "Wi-Fi", "proxy.corp", "8443")
        networksetup(person, opts.root, env, "-setsecurewebproxystate", "Wi-Fi", "off")
        services_file = os.path.join(state, "networksetup", "services.json")
        with open(services_file, "rb") as f:
            services_before = f.read()

        def same_services(step, keep=True):
            """Whether the services are as before; a differing copy is kept beside the shots."""
            with open(services_file, "rb") as f:
                now = f.read()
            if now != services_before and keep:
                with open(os.path.join(opts.out, f"services-{step}.json"), "wb") as f:
                    f.write(now)
                with open(os.path.join(opts.out, "services-before.json"), "wb") as f:
                    f.write(services_before)
            return now == services_before

        bus, env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(person, env, tmp)
        check("a session bus of the person's own", env["DBUS_SESSION_BUS_ADDRESS"], bus.poll())
        keyring, keyring_ok = start_keyring(person, env)
        check("a keyring of the person's own", keyring_ok)
        notes = Notifications(person, opts.notifications, env)
        check("a notification service of the person's own", notes.ready)
        driver_proc, d = launch_driver(opts.driver, env, person.at_mac())
        w = Window(d, opts.out)
        seen_pids = set()

        def remember_processes():
            seen_pids.update(descendants(driver_proc.pid))

        d.start(wrapper, ["--automation"])

        # Onboarding: the person switches the language and types the link.
        check("onboarding shows the link field",
              wait_for("onboarding", lambda: w.shown("#subUrl"), 30))
        w.click('#onb button[data-lang="en"]')
        wait_for("English", lambda: w.js("return document.documentElement.lang") == "en", 10)
        wait_for("onboarding drawn", lambda: w.js(
            "const v = [document.getElementById('vLogin'), document.getElementById('onb')];"
            "return v.every(e => getComputedStyle(e).opacity === '1') &&"
            " !!document.querySelector('#onb h1').textContent;"), 10)
        w.screenshot("onboarding")
        w.type("#subUrl", service.link + ENTER)

        # The list: five countries, each with its flag and a ping.
        check("the main screen replaces onboarding",
              wait_for("the main screen", lambda: w.shown("#vMain") and not w.shown("#subUrl"),
                       60))
        asked = service.requests[-1][1] if service.requests else {}
        check("the subscription was asked with the device headers",
              asked.get("x-device-os") == "macOS" and len(asked.get("x-hwid", "")) > 0
              and asked.get("x-ver-os") and asked.get("x-device-model"), asked)
        groups = wait_for("five rows", lambda: w.js(
            "return [...document.querySelectorAll('#list .grp [data-act=group]')].map(e => "
            "({key: e.dataset.key, flag: (e.querySelector('.flag') || {}).style?.backgroundImage"
            " || '', ping: (e.querySelector('.ping') || {}).textContent || ''}));"), 30)
        check("five countries listed", sorted(g["key"] for g in groups or []) ==
              ["DE", "FI", "JP", "NL", "US"], groups)
        check("each with its flag", all(f"flags/{g['key'].lower()}.svg" in g["flag"]
                                        for g in groups or []), groups)

        def ping_texts():
            return w.js("return [...document.querySelectorAll('#list .grp [data-act=group]')]"
                        ".map(e => (e.querySelector('.ping') || {}).textContent || '');")

        def pings():
            rows = ping_texts()
            return rows if rows and all(any(c.isdigit() for c in p) for p in rows) else None

        # The detail says what the page holds: pings missing there while the fastest row
        # knows one point at a snapshot that replaced newer state.
        check("each with a ping", wait_for("the pings", pings, 120), (ping_texts(), w.module_js(
            "return typeof ST === 'object' && ST && {pings: ST.pings, pinging: ST.pinging};")))
        fast = wait_for("the fastest server", lambda: "Germany" in (
            w.text("#list [data-act=fast] .row-sub") or ""), 30)
        check("the fastest server is the nearest one (Germany)", fast,
              w.text("#list [data-act=fast] .row-sub"))
        w.screenshot("server-list")

        # Connect the best server.
        w.click("#list [data-act=fast]")
        on = wait_for("on", lambda: w.js("return document.getElementById('status').dataset.state")
                      == "on", 60)
        check("status on", on, w.js("return document.getElementById('status').dataset.state"))
        remember_processes()
        check("connected to Germany", w.text("#stTitle") == "Germany", w.text("#stTitle"))
        check("the exit address is the German server's",
              wait_for("the exit address", lambda: "127.0.0.11" in (w.text("#stMeta") or ""), 60),
              w.text("#stMeta"))
        route = w.module_js("const m = PnMap.debug.model(); return m.active && "
                     "{key: m.active.key, status: m.active.status};")
        check("the map draws the route to Germany, on", route == {"key": "DE", "status": "on"},
              route)
        check("the map's chip names the route", "→" in (w.text("#mapChip") or ""),
              w.text("#mapChip"))
        proxy = system_http_proxy(person, opts.root, env)
        check("the system proxy points at the core", proxy and proxy[0] == "127.0.0.1", proxy)
        w.screenshot("connected")

        # Traffic through the system proxy's port: the figures move.
        de = service.servers[0]
        before = de.connects
        got = {}
        fetch = threading.Thread(target=lambda: got.update(
            n=fetch_through(proxy, service.site_url + "/stream?seconds=8")), daemon=True)
        fetch.start()

        def down_moving():
            t = w.text("#tiles .tile.down .tile-v") or ""
            return t if any(c in "123456789" for c in t) else None

        check("the download figure moves", wait_for("stats", down_moving, 30),
              w.text("#tiles .tile.down .tile-v"))
        w.screenshot("stats")
        fetch.join(60)
        check("the site answered through the connection", got.get("n", 0) > 0, got)
        check("through the German server", de.connects > before, (before, de.connects))

        # Another country, scrolled to as a person would (it can sit below the list's fold).
        w.js("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})",
             '#list [data-act=group][data-key="NL"]')
        w.click('#list [data-act=group][data-key="NL"]')
        check("switched to the Netherlands", wait_for(
            "NL", lambda: w.text("#stTitle") == "Netherlands" and w.js(
                "return document.getElementById('status').dataset.state") == "on", 60),
            w.text("#stTitle"))
        check("the exit address is the Dutch server's",
              wait_for("the exit address", lambda: "127.0.0.12" in (w.text("#stMeta") or ""), 60),
              w.text("#stMeta"))
        remember_processes()
        w.screenshot("switched")

        # The person puts the window away; the Dutch server dies.
        w.press("#wClose")
        service.servers[1].stop()
        switched = wait_for("the failover notice", lambda: [
            t for t in notes.texts() if "Amsterdam" in t and "Frankfurt" in t], 150, 0.5)
        check("a notification tells of the switch", switched, notes.texts())
        # A second start shows the window again.
        person.run([opts.pavrin], env=env, timeout=scaled(60), capture_output=True)
        check("the new server is shown", wait_for(
            "DE again", lambda: w.text("#stTitle") == "Germany" and w.js(
                "return document.getElementById('status').dataset.state") == "on", 60),
            w.text("#stTitle"))
        remember_processes()
        w.screenshot("failover")

        # Disconnect.
        w.click("#mainBtn")
        check("status off", wait_for("off", lambda: w.js(
            "return document.getElementById('status').dataset.state") == "off", 60),
            w.js("return document.getElementById('status').dataset.state"))
        # The page shows "off" at the press; the give-back lands once the native side has done it.
        given_back = wait_for("the proxy given back", lambda: same_services("disconnect", False),
                              30)
        same_services("disconnect")
        check("the person's own proxy is back", given_back)
        w.screenshot("disconnected")

        # Quit: keep-in-tray off in Settings, then close the window.
        w.click("#btnSettings")
        wait_for("Settings", lambda: w.shown('#dSettings input[data-key="close_to_tray"]'), 10)
        w.screenshot("settings")
        w.click('#dSettings input[data-key="close_to_tray"]')
        wait_for("tray off", lambda: w.js(
            "return !document.querySelector('#dSettings input[data-key=close_to_tray]').checked"),
            10)
        w.type('#dSettings input[data-key="close_to_tray"]', ESCAPE)
        w.press("#wClose")
        status = wait_for("the exit", lambda: os.path.exists(status_file) and open(
            status_file).read().strip(), 30)
        check("pavrin ends with status 0", status == "0", status)
        end_page(d)

        # After quitting.
        check("the network services byte for byte as before", same_services("quit"))
        runs = core_runs(state)
        check("the core ran", len(runs) >= 2, runs)
        check("no core, sing-box or helper of the journey left",
              not still_alive(set(runs) | seen_pids), still_alive(set(runs) | seen_pids))
        with open(os.path.join(data, "settings.json")) as f:
            settings = json.load(f)
        check("settings.json reads back",
              settings.get("lang") == "en" and settings.get("close_to_tray") is False
              and settings.get("mode") == "proxy" and settings.get("last_server")
              and not settings.get("proxy_backup"), settings)
        check("subscription.bin kept", os.path.getsize(os.path.join(data, "subscription.bin"))
              > 0)

        # A new start reads the subscription back: the list, no onboarding.
        os.remove(status_file)
        d.start(wrapper, ["--automation"])
        check("a new start shows the list from subscription.bin", wait_for(
            "the list", lambda: w.shown("#vMain") and len(
                w.find("#list .grp [data-act=group]")) == 5, 60))
        w.screenshot("restarted")

        # The service answers 500 on refresh: a clear text, and the list stays.
        service.subscription_status = 500
        w.click("#btnRefresh")
        said = wait_for("the refresh error", lambda: w.js(
            "return document.getElementById('toast').classList.contains('show')") and "(500)" in (
            w.text("#toast .toast-text") or ""), 60)
        check("a refresh answered 500 tells the person", said, w.text("#toast .toast-text"))
        w.screenshot("refresh-500")
        check("the list stays after the failed refresh",
              len(w.find("#list .grp [data-act=group]")) == 5)
        service.subscription_status = 200

        # SIGKILL while connected; the next start gives the person's proxy back.
        w.click("#mainBtn")
        check("connected again", wait_for("on", lambda: w.js(
            "return document.getElementById('status').dataset.state") == "on", 60))
        remember_processes()
        check("the system proxy is the core's",
              system_http_proxy(person, opts.root, env) is not None)
        program = os.path.realpath(opts.pavrin)
        pids = [p for p in descendants(driver_proc.pid) if exe_of(p) == program]
        check("pavrin found", len(pids) == 1, pids)
        for p in pids:
            os.kill(p, signal.SIGKILL)
        wait_for("the end", lambda: os.path.exists(status_file), 30)
        end_page(d)
        with open(services_file, "rb") as f:
            check("the killed program left the system proxy set", f.read() != services_before)
        orphans = still_alive(core_runs(state), 30)
        check("the core's watchdog ends the killed program's core", not orphans, orphans)
        os.remove(status_file)
        d.start(wrapper, ["--automation"])
        wait_for("the main screen", lambda: w.shown("#vMain"), 60)
        given_back = wait_for("the proxy given back", lambda: same_services("restart", False), 30)
        same_services("restart")
        check("a new start gives the person's proxy back", given_back)
        check("and shows off", w.js("return document.getElementById('status').dataset.state")
              == "off")
        w.screenshot("after-crash")

        # Settings: mode "tun". The helper is not installed yet: the person installs it, and
        # the administrator's consent (the agent) puts it in the Mac's folders and has
        # launchd start it.
        def state_of():
            return w.js("return document.getElementById('status').dataset.state")

        def kill_switch_chip():
            """The footer's kill-switch chip: its light ("ok" or "bad"), or None."""
            return w.js("const c = [...document.querySelectorAll('#foot .chip')].find("
                        "e => e.textContent === 'Kill switch');"
                        "return c ? [...c.querySelector('.dot').classList].find("
                        "k => k !== 'dot') : null;")

        w.click("#btnSettings")
        check("Settings open", wait_for("Settings", lambda: w.js(
            "return document.getElementById('dSettings').classList.contains('open')")
            and w.settled(), 10))
        w.click('#dSettings [data-mode="tun"]')
        check("choosing tun without the helper offers to install it",
              wait_for("the install box", lambda: w.shown("#svcInstall"), 10))
        w.screenshot("tun-install")
        w.click("#svcInstall")
        check("the helper is installed and the mode is tun", wait_for("mode tun", lambda: w.js(
            "return document.querySelector('#dSettings [data-mode=tun]')"
            ".getAttribute('aria-pressed') === 'true' && document.getElementById('svcBox').hidden"),
            90), w.text("#toast .toast-text"))
        daemons = helper_starts(state)
        check("launchd started the person's helper once", len(daemons) == 1, daemons)
        try:
            sock = os.stat(helper_socket)
        except OSError as e:
            sock = e
        check("the helper listens on the person's socket, theirs alone",
              isinstance(sock, os.stat_result) and stat.S_ISSOCK(sock.st_mode)
              and sock.st_uid == PERSON and stat.S_IMODE(sock.st_mode) == 0o600, sock)
        check("the helper answers idle", helper_status(person, helper_socket) ==
              {"kill_switch": False, "ok": True, "running": False},
              helper_status(person, helper_socket))
        kill_switch = '#dSettings input[data-key="kill_switch"]'
        check("the kill switch can be turned on in mode tun", wait_for(
            "the kill switch enabled", lambda: w.js(
                "return !document.querySelector(arguments[0]).disabled", kill_switch), 10))
        w.click(kill_switch)
        check("the kill switch is on", wait_for("kill switch on", lambda: w.js(
            "return document.querySelector(arguments[0]).checked", kill_switch), 10))
        w.screenshot("tun-settings")
        w.type(kill_switch, ESCAPE)
        check("Escape closes Settings", wait_for("Settings closed", lambda: w.js(
            "return !document.querySelector('.drawer.open')"), 10))

        # Connect: the traffic goes through the helper's tunnel, the person's proxy stays.
        w.click("#mainBtn")
        check("connected in mode tun", wait_for("on", lambda: state_of() == "on", 90),
              state_of())
        remember_processes()
        check("the helper's tunnel runs with the kill switch",
              helper_status(person, helper_socket) ==
              {"kill_switch": True, "ok": True, "running": True},
              helper_status(person, helper_socket))
        tunnels = tunnel_runs(state)
        check("one tunnel (sing-box) runs", len(tunnels) == 1 and alive(tunnels[-1]), tunnels)
        check("the person's own proxy stays as it was", same_services("tun"))
        check("the footer shows the kill switch, green", kill_switch_chip() == "ok",
              kill_switch_chip())
        cores = [p for p in core_runs(state) if alive(p)]
        check("one core runs", len(cores) == 1, cores)
        socks_port = core_socks_port(state, cores[-1]) if cores else None
        try:
            with open(os.path.join(mac, "Library", "PrivilegedHelperTools", "net.pavrin.macos",
                                   str(PERSON), "tun.json")) as f:
                proxies = [o for o in json.load(f).get("outbounds", []) if o.get("tag") == "proxy"]
        except (OSError, ValueError) as e:
            proxies = repr(e)
        check("the tunnel leads into the core's SOCKS port", proxies == [
            {"server": "127.0.0.1", "server_port": socks_port, "tag": "proxy", "type": "socks",
             "version": "5"}], (socks_port, proxies))
        w.screenshot("tun-connected")

        # The core dies: the tunnel stays and blocks the traffic.
        for p in cores:
            os.kill(p, signal.SIGKILL)
        check("the window shows the internet blocked",
              wait_for("blocked", lambda: state_of() == "blocked", 60), state_of())
        check("in words", w.text("#stLabel") == "Internet blocked", w.text("#stLabel"))
        check("the footer's kill switch turns red", kill_switch_chip() == "bad",
              kill_switch_chip())
        check("the helper keeps its tunnel with the kill switch",
              helper_status(person, helper_socket) ==
              {"kill_switch": True, "ok": True, "running": True},
              helper_status(person, helper_socket))
        check("the tunnel still runs", tunnels and alive(tunnels[-1]), tunnels)
        w.screenshot("tun-blocked")

        # Disconnect: the block ends and the tunnel stops.
        check("the warning offers to end the block", w.shown("#warnBtn"))
        w.click("#warnBtn")
        check("status off after the block", wait_for("off", lambda: state_of() == "off", 60),
              state_of())
        check("the helper stopped the tunnel", wait_for("the helper idle", lambda: helper_status(
            person, helper_socket) == {"kill_switch": False, "ok": True, "running": False}, 30),
            helper_status(person, helper_socket))
        check("no tunnel left", not still_alive(tunnel_runs(state)), tunnel_runs(state))
        check("the person's own proxy as before", same_services("tun-off"))
        w.screenshot("tun-disconnected")

        w.press("#wClose")  # keep-in-tray is off: this quits
        status = wait_for("the exit", lambda: os.path.exists(status_file) and open(
            status_file).read().strip() == "0", 30)
        check("the last run ends with status 0", status)
        end_page(d)
        with open(os.path.join(data, "settings.json")) as f:
            settings = json.load(f)
        check("settings.json keeps mode tun with the kill switch",
              settings.get("mode") == "tun" and settings.get("kill_switch") is True, settings)
        left = still_alive(set(core_runs(state)) | set(tunnel_runs(state)) | seen_pids)
        check("no core, sing-box or helper of the journey left running", not left, left)
        # The helper is a launch daemon: it stays until it is unloaded, as on a Mac.
        check("the helper stays, idle", helper_status(person, helper_socket) ==
              {"kill_switch": False, "ok": True, "running": False})
        check("unloading the helper ends it", unload_launch_daemons(state)
              and not still_alive(helper_starts(state)), still_alive(helper_starts(state)))
    except Exception as e:  # a broken run still cleans up below
        run_failed(e)
    finally:
        if driver_proc is not None:
            end_session(d, driver_proc)
        if notes is not None:
            notes.stop()
        for proc in (keyring, bus):
            if proc is not None:
                stop_process(proc)
        if agent is not None:
            unload_launch_daemons(state)
            stop_process(agent)
        service.stop()
        for name in ("pavrin.log", "pavrin.old.log"):  # for a look after a failure
            if os.path.exists(os.path.join(data, name)):
                shutil.copy(os.path.join(data, name), opts.out)
        helper_log = os.path.join(mac, "var", "log", f"net.pavrin.macos.helper.{PERSON}.log")
        if os.path.exists(helper_log):
            shutil.copy(helper_log, opts.out)
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"screenshots: {opts.out} ({len(w.shots) if w else 0})")
    print(f"{webdriver_test.PASSES} passed, {len(webdriver_test.FAILS)} failed")
    return 1 if webdriver_test.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
