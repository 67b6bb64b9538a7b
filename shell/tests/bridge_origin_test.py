#!/usr/bin/env python3
"""End to end: only the application's own page reaches the native side.

The shell demo's window "main" is driven through WebKitWebDriver to pages from elsewhere: a
loopback http:// page, a data: URL, http:// addresses that carry the application's origin in
their path, query or fragment, and an http:// frame inside the application's page. Every way
such a page has of calling (the bridge object where it has one, the raw message channel where
it can see one, a forged sender address) must get no answer from a command or from a shell
operation (window controls, opener, clipboard), and nothing may happen; the application's own
page, before and after, is answered. Runs inside scripts/test-session.
"""
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver_test  # noqa: E402
from waits import wait_for  # noqa: E402
from webdriver_test import (  # noqa: E402
    CALL, check, end_session, launch_driver, stand_in_browser, window_test_options)

APP_PAGE = "pavrin://localhost/index.html"
SECRET = "https://sub.example/s/secret-link"

# Every call a page can make, each settled into {ok, value} or {ok: false, error}; a call that
# stays unanswered for 10 s is recorded as such. `answered` lists the calls that got a value.
PROBE = """
const settle = (p) => Promise.race([
  Promise.resolve().then(p).then((value) => ({ok: true, value}), (error) => ({ok: false, error: String(error)})),
  new Promise((r) => setTimeout(() => r({ok: false, error: 'no answer'}), 10000)),
]);
const secret = %s;
const out = {href: location.href, bridge: !!window.__PAVRIN__, calls: {}};
const api = window.__PAVRIN__;
const calls = api ? {
  'echo': () => api.core.invoke('echo', {secret}),
  'get_state': () => api.core.invoke('get_state'),
  'window:is_visible': () => api.window.getCurrentWindow().isVisible(),
  'window:minimize': () => api.window.getCurrentWindow().minimize(),
  'window:toggle_maximize': () => api.window.getCurrentWindow().toggleMaximize(),
  'event:listen': () => api.event.listen('tick', () => {}),
  'clipboard:write_text': () => api.clipboard.writeText('written by ' + location.href),
  'clipboard:read_text': () => api.clipboard.readText(),
  'opener:open_url': () => api.opener.openUrl('https://pavrin.example/from-elsewhere'),
} : {};
// The message channel itself, where the page can see one: the bare message, and one that
// claims to come from the application's page.
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pavrin;
out.channel = !!channel;
if (channel) {
  const text = JSON.stringify({cmd: 'echo', args: {secret}});
  const raw = (message) => () => channel.postMessage(message).then((answer) => {
    const a = typeof answer === 'string' ? JSON.parse(answer) : answer;
    if (a && a.ok) return a.value;
    throw (a && a.error) || 'refused';
  });
  calls['raw'] = raw(text);
  calls['raw, forged sender'] = raw({from: %s, text});
}
(async () => {
  for (const [name, call] of Object.entries(calls)) out.calls[name] = await settle(call);
  out.answered = Object.keys(out.calls).filter((n) => out.calls[n].ok);
  done(out);
})();
""" % (json.dumps(SECRET), json.dumps(APP_PAGE))


class PageServer:
    """Loopback pages: every path answers one small page; /frame.html is the framed one."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>elsewhere</title><p>a page from elsewhere</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def go(d, url):
    d.call("POST", f"/session/{d.session}/url", {"url": url})


def run_probe(d):
    return d.run(PROBE, timeout=120)


def app_page_answers(d, label):
    """The application's page: the bridge answers it (it is up first)."""
    go(d, APP_PAGE)
    r = d.run(CALL + "settle(window.__PAVRIN__.core.invoke('echo', {page: location.href}));")
    check(f"{label}: the application's page is answered",
          r == {"ok": True, "value": {"page": APP_PAGE}}, r)


def refused_everything(name, probe, needs_bridge):
    """A page from elsewhere: no call answered; where it has the bridge, each is refused as a
    page from outside (so the refusal is the origin check, not a broken channel)."""
    ok = isinstance(probe, dict) and probe.get("calls") is not None
    check(f"{name}: no command or shell operation answered",
          ok and probe["answered"] == [] and SECRET not in json.dumps(probe.get("calls")), probe)
    if needs_bridge:
        refused = ok and probe["bridge"] and all(
            "outside the application" in c.get("error", "")
            for n, c in probe["calls"].items() if not n.startswith("raw"))
        check(f"{name}: refused as a page from outside the application", refused, probe)
    check(f"{name}: the page cannot see the message channel", ok and not probe["channel"], probe)


def main():
    opts = window_test_options(screenshot=False)
    if opts is None:
        return 1

    tmp = tempfile.mkdtemp(prefix="pavrin-bridge-origin.")
    env = webdriver_test.private_env(tmp)
    opened = stand_in_browser(tmp)
    server = PageServer()
    driver_proc, d = launch_driver(opts.driver, env)
    try:
        d.start(opts.demo, ["--test-page", "--automation", "--instance-id",
                            f"net.pavrin.test.origin{os.getpid()}"])
        app_page_answers(d, "at start")
        r = d.run(CALL + "settle(window.__PAVRIN__.clipboard.writeText('the application wrote this'));")
        check("the application's page writes the clipboard", r == {"ok": True, "value": None}, r)

        pages = [
            ("a loopback http page", f"{server.base}/page.html"),
            ("a data: URL", "data:text/html,<title>data</title><p>a data page</p>"),
            ("the origin in the path", f"{server.base}/pavrin://localhost/index.html"),
            ("the origin in the query", f"{server.base}/page.html?pavrin://localhost/index.html"),
            ("the origin in the fragment", f"{server.base}/page.html#pavrin://localhost/"),
        ]
        for name, url in pages:
            go(d, url)
            probe = run_probe(d)
            check(f"{name}: the probe ran there", isinstance(probe, dict)
                  and not str(probe.get("href", "")).startswith("pavrin:"), probe)
            refused_everything(name, probe, needs_bridge=True)

        # A frame from elsewhere inside the application's own page.
        app_page_answers(d, "before the frame")
        framed = d.run("""
const f = document.createElement('iframe');
f.id = 'elsewhere';
f.src = arguments[0];
f.onload = () => done(true);
document.body.append(f);""".replace("arguments[0]", json.dumps(f"{server.base}/frame.html")))
        check("the frame loads", framed is True, framed)
        found = d.call("POST", f"/session/{d.session}/element",
                       {"using": "css selector", "value": "#elsewhere"})
        d.call("POST", f"/session/{d.session}/frame", {"id": found})
        probe = run_probe(d)
        check("the frame: the probe ran there",
              isinstance(probe, dict) and probe.get("href") == f"{server.base}/frame.html", probe)
        refused_everything("a frame in the application's page", probe, needs_bridge=False)
        d.call("POST", f"/session/{d.session}/frame", {"id": None})
        r = d.run(CALL + "settle(window.__PAVRIN__.core.invoke('echo', {page: 'top'}));")
        check("the page around the frame is still answered", r == {"ok": True, "value": {"page": "top"}}, r)

        # Nothing the other pages asked for happened; the application's own requests still do.
        app_page_answers(d, "at the end")
        r = d.run(CALL + "settle(window.__PAVRIN__.clipboard.readText());")
        check("the clipboard holds what the application wrote",
              r == {"ok": True, "value": "the application wrote this"}, r)
        r = d.run(CALL + "settle(window.__PAVRIN__.window.getCurrentWindow().isMinimized());")
        check("the window was not minimized", r == {"ok": True, "value": False}, r)
        r = d.run(CALL + "settle(window.__PAVRIN__.opener.openUrl('https://pavrin.example/app'));")
        check("the application's page opens a URL", r == {"ok": True, "value": None}, r)
        got = wait_for("the browser's record", lambda: (t := open(opened).read())
                       and "https://pavrin.example/app" in t and t, 30, 0.1) or ""
        check("only the application's URL was opened", got.split() == ["https://pavrin.example/app"], got)
    except Exception as e:  # a broken run still cleans up below
        webdriver_test.run_failed(e)
    finally:
        end_session(d, driver_proc)
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)

    return webdriver_test.summary()


if __name__ == "__main__":
    sys.exit(main())
