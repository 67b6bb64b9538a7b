#!/usr/bin/env python3
"""End to end: the shell demo's window "main" driven through WebKitWebDriver.

Runs inside scripts/test-session (X display and private D-Bus session). Checks the bridge
(commands, rejections, events), the interface-file scheme (a flag, a font, not found), the
permission list and the opener's URL rule, single instance, and that nothing is left running.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

FAILS = []
PASSES = 0


def check(name, ok, detail=""):
    global PASSES
    if ok:
        PASSES += 1
        print(f"ok   {name}")
    else:
        FAILS.append(name)
        print(f"FAIL {name} {detail}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def start(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def run(self, script, timeout=30):
        """Runs an async script; `done` is its callback."""
        body = {"script": "const done = arguments[arguments.length - 1];\n" + script, "args": []}
        return self.call("POST", f"/session/{self.session}/execute/async", body, timeout)

    def stop(self):
        if self.session:
            try:
                self.call("DELETE", f"/session/{self.session}", timeout=30)
            finally:
                self.session = None


def click_fresh(d, look_up, attempts=5):
    """Clicks the element that look_up() names. The page redraws from every "state" event: an
    element found just before a redraw is gone by the click, so it is looked up again, as a
    person's second click would."""
    for attempt in range(attempts):
        try:
            d.call("POST", f"/session/{d.session}/element/{look_up()}/click", {})
            return
        except RuntimeError as e:
            if "stale element reference" not in str(e) or attempt == attempts - 1:
                raise
            time.sleep(0.2)


def launch_driver(driver, env, prefix=()):
    """Starts WebKitWebDriver on a free port and waits until it answers. `prefix` is a command
    line that runs the driver (for instance as another user)."""
    port = free_port()
    proc = subprocess.Popen([*prefix, driver, f"--port={port}"], env=env,
                            stdout=subprocess.DEVNULL,
                            stderr=None if os.environ.get("PAVRIN_E2E_VERBOSE") else subprocess.DEVNULL)
    d = Driver(port)
    for _ in range(100):
        try:
            d.call("GET", "/status", timeout=2)
            break
        except Exception:
            time.sleep(0.1)
    return proc, d


def stop_driver(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def end_session(d, driver_proc):
    """Ends the WebDriver session, kills whatever the driver left below it, stops the driver."""
    try:
        d.stop()
    except Exception:
        pass
    for p in descendants(driver_proc.pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    stop_driver(driver_proc)


def descendants(root):
    """Process ids below `root`, from /proc."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# Invokes a bridge call and answers {ok, value} or {ok: false, error, type}.
CALL = """
const settle = (p) => p.then((value) => done({ok: true, value}),
                              (error) => done({ok: false, error, type: typeof error}));
"""


def stand_in_browser(tmp):
    """Makes a stand-in web browser the default for http and https under `tmp`'s XDG folders
    (config, data); it appends every URL it is given to the file whose path is returned, after
    writing its environment beside it (that path + ".env")."""
    opened = f"{tmp}/opened.txt"
    os.makedirs(f"{tmp}/data/applications", exist_ok=True)
    os.makedirs(f"{tmp}/config", exist_ok=True)
    with open(f"{tmp}/data/applications/pavrin-test-browser.desktop", "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                f"Exec=/bin/sh -c 'env > {opened}.env; printf \"%%s\\\\n\" \"$1\" >> {opened}' sh %u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
    with open(f"{tmp}/config/mimeapps.list", "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=pavrin-test-browser.desktop\n"
                "x-scheme-handler/http=pavrin-test-browser.desktop\n")
    return opened


def window_test_options(program="--demo", screenshot=True):
    """The command line of a real-window test, or None (said why) without a display."""
    ap = argparse.ArgumentParser()
    ap.add_argument(program, required=True)
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    if screenshot:
        ap.add_argument("--screenshot", help="save the window as PNG")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return None
    return opts


def private_env(tmp):
    """The environment of a window test: no accessibility bus (nothing would be started on the
    session bus that outlives the test) and XDG folders of its own under `tmp`."""
    env = dict(os.environ)
    env.update({"NO_AT_BRIDGE": "1", "AT_SPI_BUS_ADDRESS": "unix:path=/nonexistent-a11y-bus",
                "XDG_CONFIG_HOME": f"{tmp}/config", "XDG_DATA_HOME": f"{tmp}/data",
                "XDG_CACHE_HOME": f"{tmp}/cache"})
    return env


def summary():
    """Prints the counts and answers the exit status."""
    print(f"{PASSES} passed, {len(FAILS)} failed")
    return 1 if FAILS else 0


def main():
    opts = window_test_options()
    if opts is None:
        return 1

    tmp = tempfile.mkdtemp(prefix="pavrin-shell-e2e.")
    instance = f"net.pavrin.test.e2e{os.getpid()}"
    env = private_env(tmp)
    opened = stand_in_browser(tmp)

    driver_proc, d = launch_driver(opts.driver, env)
    try:
        print("driver up", flush=True)
        d.start(opts.demo, ["--test-page", "--automation", "--instance-id", instance])
        print("session", d.session, flush=True)

        # The page is up with the bridge.
        ready = d.run("""
const t0 = Date.now();
(function wait() {
  if (document.readyState === 'complete' && window.__PAVRIN__) return done(location.href);
  if (Date.now() - t0 > 20000) return done('timeout: ' + location.href);
  setTimeout(wait, 50);
})();""")
        check("page served from the interface files", ready == "pavrin://localhost/index.html", ready)

        r = d.run(CALL + "settle(window.__PAVRIN__.core.invoke('echo', {a: 1, s: 'ü', n: [null, true]}));")
        check("command answer", r == {"ok": True, "value": {"a": 1, "s": "ü", "n": [None, True]}}, r)
        r = d.run(CALL + "settle(window.__PAVRIN__.core.invoke('fail', {message: 'no_server'}));")
        check("command rejection is the error string",
              r == {"ok": False, "error": "no_server", "type": "string"}, r)
        r = d.run(CALL + "settle(window.__PAVRIN__.core.invoke('no_such_command'));")
        check("unknown command rejected",
              r.get("ok") is False and "no_such_command" in r.get("error", ""), r)
        r = d.run(CALL + "settle(window.__PAVRIN__.core.invoke('later', {ms: 150, value: {x: 42}}));")
        check("answer from another thread, later", r == {"ok": True, "value": {"x": 42}}, r)

        r = d.run("""
const got = [];
window.__PAVRIN__.event.listen('tick', (e) => got.push(e.payload)).then(async (unlisten) => {
  const api = window.__PAVRIN__.core;
  await api.invoke('emit', {event: 'tick', payload: {n: 1}});
  await api.invoke('emit', {event: 'other', payload: 'x'});
  await new Promise((r) => setTimeout(r, 300));
  unlisten();
  await api.invoke('emit', {event: 'tick', payload: {n: 2}});
  await new Promise((r) => setTimeout(r, 300));
  done(got);
}, (e) => done('listen failed: ' + e));""")
        check("event received, and no longer after unlisten", r == [{"n": 1}], r)

        r = d.run("""
(async () => {
  const out = {};
  for (const p of ['flags/de.svg', 'fonts/onest-latin.woff2', 'flags/LICENSE.txt', 'flags/zz.svg',
                   'index.htm', 'Flags/de.svg']) {
    const res = await fetch(p);
    const bytes = new Uint8Array(await res.arrayBuffer());
    out[p] = {status: res.status, type: res.headers.get('content-type'), size: bytes.length,
              head: String.fromCharCode(...bytes.slice(0, 4))};
  }
  done(out);
})().catch((e) => done('fetch failed: ' + e));""")
        flag = r.get("flags/de.svg", {}) if isinstance(r, dict) else {}
        font = r.get("fonts/onest-latin.woff2", {}) if isinstance(r, dict) else {}
        check("flag image through the scheme",
              flag.get("status") == 200 and flag.get("type") == "image/svg+xml"
              and flag.get("head") == "<svg", flag)
        check("font through the scheme",
              font.get("status") == 200 and font.get("type") == "font/woff2"
              and font.get("head") == "wOF2", font)
        check("missing paths are not found",
              isinstance(r, dict) and all(r[p]["status"] == 404 and r[p]["size"] == 0
                                          for p in ("flags/zz.svg", "index.htm", "Flags/de.svg")), r)
        r = d.run("document.fonts.ready.then(() => done(document.fonts.check('800 16px Onest')));")
        check("the page's font loads", r is True, r)

        for op in ("autostart:enable", "updater:check", "window:close", "window:set_size"):
            r = d.run(CALL + f"settle(window.__PAVRIN__.core.invoke('{op}'));")
            check(f"{op} refused", r.get("ok") is False and "not allowed" in r.get("error", ""), r)
        r = d.run(CALL + "settle(window.__PAVRIN__.opener.openUrl('file:///etc/passwd'));")
        check("opener refuses a local file", r.get("ok") is False and "not allowed" in r.get("error", ""), r)
        r = d.run(CALL + "settle(window.__PAVRIN__.opener.openUrl('https://pavrin.example/plans'));")
        check("opener opens an allowed URL", r == {"ok": True, "value": None}, r)
        # The stand-in browser may have made the file and not yet written it; a loaded
        # machine needs more than a few seconds.
        got = ""
        for _ in range(300):
            got = open(opened).read().strip() if os.path.exists(opened) else ""
            if got:
                break
            time.sleep(0.1)
        check("the default browser got the URL", got == "https://pavrin.example/plans", got)
        with open(opened + ".env") as f:
            passed = [v for v in f.read().split("\n")
                      if v.startswith(("GDK_GL=", "WEBKIT_DISABLE_DMABUF_RENDERER="))]
        check("the browser does not inherit the shell's renderer choices", passed == [], passed)

        r = d.run(CALL + "settle(window.__PAVRIN__.window.getCurrentWindow().isVisible());")
        check("allowed window query answers", r == {"ok": True, "value": True}, r)
        r = d.run(CALL + """settle(window.__PAVRIN__.clipboard.writeText('pavrin: копия')
            .then(() => window.__PAVRIN__.clipboard.readText()));""")
        check("clipboard text round trip", r == {"ok": True, "value": "pavrin: копия"}, r)

        if opts.screenshot:
            png = d.call("GET", f"/session/{d.session}/screenshot")
            with open(opts.screenshot, "wb") as f:
                f.write(base64.b64decode(png))

        # Single instance: a second launch ends at once and brings the hidden window back.
        d.run(CALL + "settle(window.__PAVRIN__.core.invoke('hide'));")
        r = d.run(CALL + "settle(window.__PAVRIN__.window.getCurrentWindow().isVisible());")
        check("window hidden", r == {"ok": True, "value": False}, r)
        second = subprocess.run([opts.demo, "--test-page", "--instance-id", instance], env=env,
                                timeout=30, capture_output=True)
        check("second launch ends with status 0", second.returncode == 0, second.stderr[-300:])
        time.sleep(0.3)
        r = d.run(CALL + "settle(window.__PAVRIN__.window.getCurrentWindow().isVisible());")
        check("second launch shows the first one's window", r == {"ok": True, "value": True}, r)

        left = descendants(driver_proc.pid)
        d.stop()
        deadline = time.time() + 15
        while time.time() < deadline and any(alive(p) for p in left):
            time.sleep(0.1)
        stray = [p for p in left if alive(p)]
        check("no process left after the session", not stray and left, f"{left} {stray}")
    except Exception as e:  # a broken run still cleans up below
        check("run", False, repr(e))
    finally:
        end_session(d, driver_proc)
        shutil.rmtree(tmp, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
