#!/usr/bin/env python3
"""End to end: the shell demo's window "main" driven through WebKitWebDriver.

Runs inside scripts/test-session (X display and private D-Bus session). Checks the bridge
(commands, rejections, events), the interface-file scheme (a flag, a font, not found), the
permission list and the opener's URL rule, single instance, and that nothing is left running.

The window tests share its driver, its checks and its element steps: every wait has a scaled
deadline (waits.py) and a failure names its step, what it waited for and what it saw last.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from waits import (describe_with, failure_report, scaled, step_done,  # noqa: E402
                   wait_for)

FAILS = []
PASSES = 0
LAST_STEP = [None, time.monotonic()]  # the last check made and when
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def check(name, ok, detail=""):
    """Records a step; each line says how long the step took since the one before."""
    global PASSES
    now = time.monotonic()
    took = f"[{now - LAST_STEP[1]:.1f} s]"
    LAST_STEP[1] = now
    if ok:
        PASSES += 1
        print(f"ok   {name} {took}", flush=True)
    else:
        FAILS.append(name)
        print(f"FAIL {name} {took} {detail}", flush=True)
        report = failure_report()
        if report:
            print(report, flush=True)
    LAST_STEP[0] = name
    step_done()


def run_failed(error):
    """A run broken off by an error: named by the step it broke off after."""
    after = f" (after the step \"{LAST_STEP[0]}\")" if LAST_STEP[0] else " (before any step)"
    check("run", False, f"{error!r}{after}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DriverError(RuntimeError):
    """A WebDriver call that failed or got no answer; the message names the call."""


class Driver:
    # How long a page script may run before the driver gives up on it.
    SCRIPT_SECONDS = 120

    def __init__(self, port, proc=None):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.proc = proc  # the driver process, when this test started it

    def call(self, method, path, body=None, timeout=60):
        """One call with a scaled limit; DriverError names the call when it fails."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        limit = scaled(timeout)
        try:
            with urllib.request.urlopen(req, timeout=limit) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise DriverError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None
        except (TimeoutError, socket.timeout):
            raise DriverError(f"{method} {path}: no answer in {limit:.0f} s") from None
        except (urllib.error.URLError, OSError) as e:
            raise DriverError(f"{method} {path}: {e}") from None

    def start(self, binary, args, timeout=90):
        """A session whose browser is `binary`. A start the driver refused or did not answer
        in time is tried again, after what it started is ended, until the scaled deadline."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        deadline = time.monotonic() + scaled(timeout)
        attempt = 0
        while True:
            attempt += 1
            before = set(descendants(self.proc.pid)) if self.proc else set()
            try:
                self.session = self.call("POST", "/session", caps, timeout=timeout / 2)["sessionId"]
                break
            except DriverError as e:
                if self.proc is not None and self.proc.poll() is not None:
                    raise DriverError(f"the driver ended ({self.proc.returncode}): {e}") from None
                if time.monotonic() >= deadline:
                    raise DriverError(f"no session after {attempt} attempts: {e}") from None
                print(f"note: session attempt {attempt}: {e}; trying again", flush=True)
                if self.proc is not None:
                    stray = [p for p in descendants(self.proc.pid) if p not in before]
                    for p in stray:
                        try:
                            os.kill(p, signal.SIGKILL)
                        except OSError:
                            pass
                    wait_for("the failed attempt's programs to end",
                             lambda: not any(alive(p) for p in stray), 15)
        try:
            self.call("POST", f"/session/{self.session}/timeouts",
                      {"script": int(scaled(self.SCRIPT_SECONDS) * 1000)})
        except DriverError as e:  # the driver's own limit (30 s) then holds
            print(f"note: the script limit stays the driver's: {e}", flush=True)

    def run(self, script, timeout=30):
        """Runs an async script; `done` is its callback."""
        body = {"script": "const done = arguments[arguments.length - 1];\n" + script, "args": []}
        return self.call("POST", f"/session/{self.session}/execute/async", body,
                         max(timeout, self.SCRIPT_SECONDS) + 10)

    def stop(self):
        if self.session:
            try:
                self.call("DELETE", f"/session/{self.session}", timeout=30)
            finally:
                self.session = None


# Where an element stands, read in one go: there, shown, enabled and its box. With a selector
# (arguments[1]) the page counts from now on the clicks it gets on elements that match it
# (capture phase, before the page's own handlers).
_ELEMENT_STATE = """
const e = arguments[0];
if (arguments[1]) {
  window.__clickCss = arguments[1];
  window.__clicks = 0;
  if (!window.__clickWatch) {
    window.__clickWatch = true;
    document.addEventListener('click', (c) => {
      if (window.__clickCss && c.target instanceof Element && c.target.closest(window.__clickCss))
        window.__clicks++;
    }, true);
  }
}
if (!e || !e.isConnected) return {there: false};
const r = e.getBoundingClientRect();
const style = getComputedStyle(e);
return {there: true,
        shown: !e.closest('[hidden]') && e.getClientRects().length > 0 &&
               style.visibility !== 'hidden' && style.display !== 'none',
        enabled: !e.disabled && !e.closest('fieldset[disabled]'),
        rect: [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 10) / 10)};"""
# Errors after which the element is looked up and waited for again.
_RETRY = ("stale element reference", "element not interactable", "element click intercepted",
          "no such element")


def element_state(d, element, count_clicks_on=None):
    return d.call("POST", f"/session/{d.session}/execute/sync",
                  {"script": _ELEMENT_STATE, "args": [{ELEMENT: element}, count_clicks_on]}, 30)


def _ready_element(d, look_up, what, deadline, css=None):
    """An element that is there, shown, enabled and still (the same box twice running);
    raises, naming what it saw last, at the deadline."""
    seen = previous = None
    while True:
        try:
            element = look_up()
            state = element_state(d, element, css)
            seen = state
            if state.get("there") and state.get("shown") and state.get("enabled"):
                if previous == (element, state["rect"]):
                    return element
                previous = (element, state["rect"])
            else:
                previous = None
        except RuntimeError as e:
            seen, previous = str(e), None
        if time.monotonic() >= deadline:
            raise DriverError(f"{what} never stood ready: last saw {seen}")
        time.sleep(0.05)


def interact(d, look_up, action, what="the element", timeout=20, css=None):
    """Does `action(element)` once the element look_up() names is there, shown, enabled and
    still. The page redraws from every "state" event: an element replaced between the look
    and the action, or covered for a moment, is looked up and waited for again, as a person's
    second try would be."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        element = _ready_element(d, look_up, what, deadline, css)
        try:
            return action(element)
        except RuntimeError as e:
            if not any(text in str(e) for text in _RETRY) or time.monotonic() >= deadline:
                raise DriverError(f"{what}: {e}") from None


def click_fresh(d, look_up, what="the element", timeout=20, css=None):
    """Clicks the element that look_up() names (see interact). With `css`, the selector
    look_up() uses, a click the page never got on such an element (it landed while the page
    was replacing it) is made again."""
    def click(e):
        d.call("POST", f"/session/{d.session}/element/{e}/click", {})
        if css and not wait_for(f"the page to get the click on {css}", lambda: d.call(
                "POST", f"/session/{d.session}/execute/sync",
                {"script": "return window.__clicks;", "args": []}, 30), 2, 0.05):
            raise DriverError("element not interactable: the click did not reach it")
    interact(d, look_up, click, what, timeout, css)


def type_fresh(d, look_up, text, what="the field", clear=False, timeout=20):
    """Types `text` into the element that look_up() names (see interact)."""
    def send(e):
        if clear:
            d.call("POST", f"/session/{d.session}/element/{e}/clear", {})
        d.call("POST", f"/session/{d.session}/element/{e}/value", {"text": text})
    interact(d, look_up, send, what, timeout)


# The page as a failure report shows it: where it is, what shows, what the status says.
_PAGE_STATE = """
const shown = (e) => !e.closest('[hidden]') && e.getClientRects().length > 0;
const status = document.getElementById('status');
const toast = document.getElementById('toast');
return {url: location.href, ready: document.readyState,
        views: [...document.querySelectorAll('[id]')]
          .filter((e) => (e.classList.contains('drawer') ? e.classList.contains('open')
                                                         : /^v[A-Z]|^onb$/.test(e.id)) && shown(e))
          .map((e) => e.id),
        status: status ? status.dataset.state : null,
        toast: toast && toast.classList.contains('show') ? toast.textContent.trim() : null};"""


# The page's module exports as globals for a test's page scripts (ST, ui, PnMap...), as the
# page tests have them. The page keeps no globals but the bridge: run after every page load.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "tests",
                       "expose.js"), encoding="utf-8") as _f:
    EXPOSE = _f.read().rstrip().rstrip(";")  # an expression, to chain on


def expose_page_modules(d):
    """True once the page's modules are loaded and exposed; else what went wrong."""
    return d.run(EXPOSE + ".then(() => done(true), (e) => done(String(e)));")


def describe_page(d):
    """Failure reports show the page's state while the driver's session is open."""
    def read():
        if not d.session:
            return None
        return json.dumps(d.call("POST", f"/session/{d.session}/execute/sync",
                                 {"script": _PAGE_STATE, "args": []}, 10), ensure_ascii=False)
    describe_with("the page", read)


def launch_driver(driver, env, prefix=()):
    """Starts WebKitWebDriver on a free port and waits until it answers. `prefix` is a command
    line that runs the driver (for instance as another user). The port can be taken between its
    choice and the driver's bind: a driver that ends before answering is started again on
    another port, twice at most; a failure shows what the driver printed."""
    verbose = bool(os.environ.get("PAVRIN_E2E_VERBOSE"))
    attempts = 3
    for attempt in range(1, attempts + 1):
        port = free_port()
        output = None if verbose else tempfile.TemporaryFile()
        proc = subprocess.Popen([*prefix, driver, f"--port={port}"], env=env,
                                stdout=subprocess.DEVNULL, stderr=output)
        d = Driver(port, proc)

        def answers():
            if proc.poll() is not None:
                return "ended"
            return d.call("GET", "/status", timeout=2) is not None

        try:
            seen = wait_for(f"the driver to answer on port {port}", answers, 20, 0.1)
        except BaseException:
            stop_driver(proc)
            raise
        if seen is True:
            if output:
                # Kept for the driver's life: the program it starts prints there too (a
                # sanitizer's report, a crash), and a failure shows the end of it.
                describe_with("what the driver and the program printed last",
                              lambda: printed_tail(output))
            describe_page(d)
            return proc, d
        stop_driver(proc)
        printed = ""
        if output:
            output.seek(0)
            printed = output.read()[-800:].decode(errors="replace").strip()
            output.close()
        what = (f"{driver} ended with status {proc.returncode} before answering on port {port}"
                if seen == "ended" else f"{driver} did not answer on port {port}")
        if seen != "ended" or attempt == attempts:
            raise DriverError(f"{what}; it printed: {printed or '(nothing)'}")
        print(f"note: {what}, started again; it printed: {printed or '(nothing)'}", flush=True)


def printed_tail(output, count=20):
    """The last lines written to `output`, read without moving the offset the writers share."""
    fd = output.fileno()
    size = os.fstat(fd).st_size
    text = os.pread(fd, 16384, max(0, size - 16384)).decode(errors="replace")
    return "\n".join(text.splitlines()[-count:]) or None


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
  if (Date.now() - t0 > %d) return done('timeout: ' + location.href);
  setTimeout(wait, 50);
})();""" % (scaled(20) * 1000))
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
        got = wait_for("the browser's record", lambda: os.path.exists(opened) and open(
            opened).read().strip(), 30, 0.1) or ""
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
                                timeout=scaled(30), capture_output=True)
        check("second launch ends with status 0", second.returncode == 0, second.stderr[-300:])
        r = wait_for("the window shown again", lambda: (v := d.run(
            CALL + "settle(window.__PAVRIN__.window.getCurrentWindow().isVisible());"))
            == {"ok": True, "value": True} and v, 10, 0.1)
        check("second launch shows the first one's window", r == {"ok": True, "value": True}, r)

        left = descendants(driver_proc.pid)
        d.stop()
        wait_for("the session's programs to end", lambda: not any(alive(p) for p in left), 15, 0.1)
        stray = [p for p in left if alive(p)]
        check("no process left after the session", not stray and left, f"{left} {stray}")
    except Exception as e:  # a broken run still cleans up below
        run_failed(e)
    finally:
        end_session(d, driver_proc)
        shutil.rmtree(tmp, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
