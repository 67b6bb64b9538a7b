#!/usr/bin/env python3
"""End to end: the page served from the compiled-in interface files in the real window.

The shell demo shows the interface table in its window "main"; its "emit" command lets the
test play a snapshot into the page as the native side would. Runs inside scripts/test-session.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "shell", "tests"))
from webdriver_test import (FAILS, check, end_session, expose_page_modules,  # noqa: E402
                            launch_driver, window_test_options)

HERE = os.path.dirname(os.path.abspath(__file__))


def snapshot_json(expr="m.snapshot({c: {status: 'on', server_id: 'de1', since: Date.now() - 60000}})"):
    script = f"import('./fixtures.mjs').then(m => process.stdout.write(JSON.stringify({expr})))"
    return subprocess.run(["node", "--input-type=module", "-e", script], cwd=HERE, check=True,
                          capture_output=True, text=True).stdout


ESCAPE = "\ue00c"
WAIT = """
const t0 = Date.now();
(function wait() {
  let v;
  try { v = (%s); } catch (e) { v = undefined; }
  if (v) return done(v);
  if (Date.now() - t0 > 30000) return done(null);
  setTimeout(wait, 50);
})();"""


def element(d, css):
    found = d.call("POST", f"/session/{d.session}/element", {"using": "css selector", "value": css})
    return next(iter(found.values()))


def click(d, css):
    d.call("POST", f"/session/{d.session}/element/{element(d, css)}/click", {})


def press(d, key):
    d.call("POST", f"/session/{d.session}/actions", {"actions": [{
        "type": "key", "id": "keyboard",
        "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
    d.call("DELETE", f"/session/{d.session}/actions")


def wait_for(d, expr):
    return d.run(WAIT % expr)


def cut_text_flow(d):
    """The main button's label in both languages, its letters whole in this web engine too."""
    with open(os.path.join(HERE, "text-cut.mjs")) as f:
        cut_text = f.read().replace("export function", "function")
    for lang in ("en", "ru"):
        for last in ("de1", "lte1"):
            snap = snapshot_json("m.snapshot({set: {last_server: '%s', lang: '%s'}})" % (last, lang))
            found = d.run("""
window.__PAVRIN__.core.invoke('emit', {event: 'state', payload: %s}).then(async () => {
  await document.fonts.ready;
  const label = document.querySelector('#mainBtn .cta-text').textContent;
  done({label, cut: cutText()});
}, (e) => done({error: String(e)}));
%s""" % (snap, cut_text))
            check(f"no letter cut on the main screen ({lang}, last server {last})",
                  isinstance(found, dict) and found.get("cut") == []
                  and " · " in found.get("label", ""), found)


def app_routes_flow(d):
    """The app-routing editor in the real window against the real rules: a refused value shows
    the rules' own sentence in the dialog and is not stored; a good one is."""
    routes = {"enabled": True, "mode": "bypass", "entries": [
        {"kind": "path", "value": "/Applications/Foo.app/Contents/MacOS/Foo:Helper",
         "display_path": "/Applications/Foo.app/Contents/MacOS/Foo:Helper"}]}
    snap = snapshot_json("m.snapshot({set: {mode: 'tun', app_routes: %s}})" % json.dumps(routes))
    played = d.run("window.__PAVRIN__.core.invoke('emit', {event: 'state', payload: %s})"
                   ".then(() => done(true), (e) => done(String(e)));" % snap)
    check("a snapshot with per-app routing is played", played is True, played)
    check("the summary row shows it",
          wait_for(d, "document.querySelector('#appRoutes .apps-row-s').textContent === "
                      "'Selected: 1 · TUN'"), "")

    click(d, "#btnSettings")
    check("Settings opens and takes the focus",
          wait_for(d, "document.getElementById('dSettings').contains(document.activeElement) && "
                      "getComputedStyle(document.getElementById('dSettings')).transform === 'none'"))
    click(d, "#appRoutes button")
    check("the editor opens as a modal dialog with the focus inside",
          wait_for(d, "document.getElementById('appsEditor').matches(':modal') && "
                      "document.getElementById('appsEditor').contains(document.activeElement)"))
    d.run("const s = document.querySelector('#appsEditor select[data-i=\"0\"]'); s.value = 'name';"
          "s.dispatchEvent(new Event('change', {bubbles: true})); done(true);")
    check("matching by file name shows the last component",
          wait_for(d, "document.querySelector('#appsEditor .app-path').textContent === 'Foo:Helper'"))
    click(d, "#appsEditor [data-act='save']")
    shown = wait_for(d, "(() => { const e = document.querySelector('#appsEditor .dlg-err');"
                        " return !e.hidden && e.textContent; })()")
    check("the rules' refusal shows unchanged in the editor",
          shown == "app_routes: invalid match type or path", shown)
    stored = d.run(CALL_STATE)
    check("nothing was stored", isinstance(stored, dict) and stored.get("entries") == routes["entries"]
          and d.run("done(document.getElementById('appsEditor').open)") is True, stored)

    press(d, ESCAPE)
    check("Escape closes the editor and gives the focus back to its button",
          wait_for(d, "!document.getElementById('appsEditor').open && "
                      "document.activeElement.closest('#appRoutes') !== null"))
    check("the drawer stays under it", d.run(
        "done(document.getElementById('dSettings').classList.contains('open'))") is True)

    click(d, "#appRoutes button")
    wait_for(d, "document.getElementById('appsEditor').open")
    click(d, "#appsEditor [data-act='mode'][data-mode='only']")
    click(d, "#appsEditor [data-act='save']")
    check("an accepted value closes the editor",
          wait_for(d, "!document.getElementById('appsEditor').open"))
    stored = d.run(CALL_STATE)
    check("the value is stored as the rules normalise it",
          isinstance(stored, dict) and stored.get("mode") == "only"
          and stored.get("entries") == routes["entries"], stored)

    press(d, ESCAPE)
    check("Escape closes the drawer and gives the focus back to the Settings button",
          wait_for(d, "!document.getElementById('dSettings').classList.contains('open') && "
                      "document.activeElement.id === 'btnSettings'"))


CALL_STATE = ("window.__PAVRIN__.core.invoke('get_state', {})"
              ".then((s) => done(s.settings.app_routes), (e) => done(String(e)));")


def onboarding_flow(d):
    """Onboarding in the real window: the orbits are drawn around the logo."""
    snap = snapshot_json("m.snapshot({sub: null})")
    d.run("window.__PAVRIN__.core.invoke('emit', {event: 'state', payload: %s})"
          ".then(() => done(true), (e) => done(String(e)));" % snap)
    drawn = wait_for(d, """(() => {
  const hero = document.getElementById('hero');
  if (document.getElementById('vLogin').hidden || !hero.clientWidth) return null;
  const rings = document.querySelectorAll('#orbits .orbit-ring');
  const logo = document.getElementById('heroLogo').getBoundingClientRect();
  const h = hero.getBoundingClientRect();
  return {rings: rings.length, sats: document.querySelectorAll('#orbits .orbit-sat').length,
          cx: Math.round(logo.left + logo.width / 2 - h.left), W: hero.clientWidth,
          ring: +rings[0].getAttribute('cx')};
})()""")
    check("onboarding draws five rings and six satellites around the logo",
          isinstance(drawn, dict) and drawn["rings"] == 5 and drawn["sats"] == 6
          and drawn["cx"] == drawn["ring"] == (drawn["W"] + 1) // 2, drawn)


def main():
    opts = window_test_options()
    if opts is None:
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
  if (document.readyState === 'complete' && window.__PAVRIN__) return done(location.href);
  if (Date.now() - t0 > 20000) return done('timeout: ' + location.href);
  setTimeout(wait, 50);
})();""")
        check("the page's modules load through the scheme", expose_page_modules(d) is True)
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
        cut_text_flow(d)
        app_routes_flow(d)
        onboarding_flow(d)
        if opts.screenshot:
            import base64
            png = d.call("GET", f"/session/{d.session}/screenshot")
            with open(opts.screenshot, "wb") as f:
                f.write(base64.b64decode(png))
    finally:
        end_session(d, driver_proc)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{'FAIL' if FAILS else 'ok'}: page in the real window")
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
