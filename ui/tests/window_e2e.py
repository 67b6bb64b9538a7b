#!/usr/bin/env python3
"""End to end: the page served from the compiled-in interface files in the real window.

The shell demo shows the interface table in its window "main"; its "emit" command lets the
test play a snapshot into the page as the native side would. Runs inside scripts/test-session.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "shell", "tests"))
from webdriver_test import FAILS, check, launch_driver, stop_driver  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def snapshot_json():
    script = ("import('./fixtures.mjs').then(m => process.stdout.write(JSON.stringify("
              "m.snapshot({c: {status: 'on', server_id: 'de1', since: Date.now() - 60000}}))))")
    return subprocess.run(["node", "--input-type=module", "-e", script], cwd=HERE, check=True,
                          capture_output=True, text=True).stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", required=True)
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    ap.add_argument("--screenshot", help="save the window as PNG")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return 1

    snap = snapshot_json()
    tmp = tempfile.mkdtemp(prefix="pavrin-page-e2e.")
    env = dict(os.environ)
    env.update({"XDG_CONFIG_HOME": f"{tmp}/config", "XDG_DATA_HOME": f"{tmp}/data",
                "XDG_CACHE_HOME": f"{tmp}/cache"})
    driver_proc, d = launch_driver(opts.driver, env)
    try:
        d.start(opts.demo, ["--automation", "--instance-id", f"net.pavrin.test.page{os.getpid()}"])

        ready = d.run("""
const t0 = Date.now();
(function wait() {
  if (document.readyState === 'complete' && window.__PAVRIN__ && typeof render === 'function')
    return done(location.href);
  if (Date.now() - t0 > 20000) return done('timeout: ' + location.href);
  setTimeout(wait, 50);
})();""")
        check("the page comes from the interface files", ready == "pavrin://localhost/index.html",
              ready)

        shown = d.run("""
const snap = %s;
window.__PAVRIN__.core.invoke('emit', {event: 'state', payload: snap}).then(() => {
  const t0 = Date.now();
  (function wait() {
    const text = document.body.innerText;
    if (text.includes('Germany #1') && text.includes('Disconnect')) {
      const fonts = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
      fetch('/flags/de.svg').then((r) => r.text().then((body) => done({
        fonts: [...new Set(fonts)], flag: r.status === 200 && body.includes('viewBox="0 0 512 512"'),
        overflow: document.documentElement.scrollWidth > innerWidth})));
      return;
    }
    if (Date.now() - t0 > 10000) return done({timeout: text.slice(0, 300)});
    setTimeout(wait, 50);
  })();
}, (e) => done({error: String(e)}));""" % snap)
        check("a played snapshot renders the connected main screen",
              isinstance(shown, dict) and "timeout" not in shown and "error" not in shown, shown)
        if isinstance(shown, dict) and "fonts" in shown:
            check("the interface fonts load through the scheme", len(shown["fonts"]) >= 1, shown)
            check("the square flag images come through the scheme", shown["flag"], shown)
            check("nothing overflows the window sideways", not shown["overflow"], shown)
        if opts.screenshot:
            import base64
            png = d.call("GET", f"/session/{d.session}/screenshot")
            with open(opts.screenshot, "wb") as f:
                f.write(base64.b64decode(png))
    finally:
        try:
            d.stop()
        finally:
            stop_driver(driver_proc)
    print(f"{'FAIL' if FAILS else 'ok'}: page in the real window")
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
