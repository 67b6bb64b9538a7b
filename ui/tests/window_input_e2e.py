#!/usr/bin/env python3
"""The page in the real window, touched by a real pointer and keyboard (XTEST through xdotool)
while the native side keeps sending events, as during a latency round.

The shell demo shows the interface files; its "emit" command plays "state" and "ping" events
from a thread of its own. The page itself asks for a "ping" every 20 ms (setInterval), so the
events arrive while xdotool holds a button down. Cases:
  - a press held 100 ms on a country row connects that row, 20 presses of 20;
  - a press on the main button shows Cancel in the next frame and a second press cancels,
    20 pairs of 20, some starting from an error whose line goes away with the press;
  - the main button and the first rows keep their place when an error appears or clears;
  - after a latency round the Fastest row shows the lowest latency the list shows;
  - the keyboard focus on a row (reached with Tab) stays on that element across pings and
    states;
  - Tab and Shift+Tab stay inside the open Settings drawer;
  - Escape with the focus in the application picker's search field closes the picker.
Runs inside scripts/test-session. Every wait is a condition with a scaled deadline.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "shell", "tests"))
from waits import scaled, wait_for  # noqa: E402
from webdriver_test import (check, descendants, end_session, expose_page_modules,  # noqa: E402
                            launch_driver, private_env, run_failed, summary,
                            window_test_options)
from window_e2e import snapshot_json  # noqa: E402

XDOTOOL = "/usr/bin/xdotool"
PRESSES = 20
HOLD_SECONDS = 0.1

# The page's own bridge object (page.js's, not frozen) records what the page asks the native
# side for; the pings are asked for through the frozen one, unrecorded.
SETUP = """
if (!window.__asked) {
  window.__asked = [];
  const ask = bridge.invoke;
  window.__ask = ask;
  bridge.invoke = (cmd, args) => {
    window.__asked.push({cmd, args});
    if (window.__native && (cmd === 'connect' || cmd === 'disconnect')) return window.__native(cmd, args);
    return ask(cmd, args);
  };
  window.__pings = 0;
  // How many pings arrived while each press was held.
  window.__pressPings = [];
  document.addEventListener('pointerdown', () => (window.__downAt = window.__pings), true);
  document.addEventListener('pointerup', () => window.__pressPings.push(window.__pings - window.__downAt), true);
  window.__PAVRIN__.event.listen('ping', () => window.__pings++).then(() => done(true),
                                                                       (e) => done(String(e)));
} else {
  done(true);
}"""

# A latency round as the engine runs it: the demo's thread sends a "ping" every 20 ms, each
# naming the next server with a new figure.
START_ROUND = """
window.__PAVRIN__.core.invoke('ping_round', {ids: ST.sub.servers.map((s) => s.id), every_ms: EVERY})
  .then(() => done(true), (e) => done(String(e)));""".replace("EVERY", "20")
STOP_ROUND = """
window.__PAVRIN__.core.invoke('ping_round', {stop: true}).then(() => done(true), (e) => done(String(e)));"""

# An element's box on the screen's scale: the window's viewport, a point a third into it.
BOX = """
const e = document.querySelector(arguments[0]);
if (!e) return done(null);
const r = e.getBoundingClientRect();
done({x: r.x + r.width / 3, y: r.y + r.height / 2, vw: innerWidth, vh: innerHeight});"""


def xdotool(*args):
    """Runs xdotool; its output, or RuntimeError naming the call."""
    r = subprocess.run([XDOTOOL, *args], capture_output=True, text=True, timeout=scaled(30))
    if r.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(args)}: {r.returncode} {r.stderr.strip()}")
    return r.stdout


def js(d, script):
    """Runs a synchronous page script; its value."""
    return d.run(f"done((() => {{ {script} }})());")


def until(d, what, expr, timeout=20):
    """Waits for a page expression to be truthy; its last value."""
    return wait_for(what, lambda: js(d, f"return ({expr});"), timeout, 0.05)


def in_page(d, action, condition, value, timeout):
    """Runs `action` (a page expression, a promise or not), then waits in the page for
    `condition`; {ok, value} with `value` read at the end, whether or not it came."""
    limit = round(scaled(timeout) * 1000)
    return d.run(f"""
Promise.resolve({action}).then(() => {{
  const t0 = Date.now();
  (function wait() {{
    const ok = !!({condition});
    if (ok || Date.now() - t0 > {limit}) return done({{ok, value: {value}}});
    setTimeout(wait, 20);
  }})();
}}, (e) => done({{ok: false, value: String(e)}}));""", timeout=scaled(timeout) + 30)


def demo_window(d, demo, driver_pid):
    """The X window that shows the page and its geometry: the demo's visible window whose size
    is the page's viewport, once it stands still on the screen."""
    demo = os.path.realpath(demo)
    pids = [p for p in descendants(driver_pid) if _exe(p) == demo]
    if not pids:
        raise RuntimeError("the demo's process is not below the driver")
    viewport = js(d, "return [innerWidth, innerHeight];")
    last = [None]

    def placed():
        found = []
        for pid in pids:
            try:
                found += xdotool("search", "--onlyvisible", "--pid", str(pid)).split()
            except RuntimeError:
                pass
        for wid in found:
            g = dict(line.split("=", 1) for line in
                     xdotool("getwindowgeometry", "--shell", wid).split())
            geo = (wid, int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"]))
            if [geo[3], geo[4]] == viewport and geo[1] >= 0 and geo[2] >= 0:
                if last[0] == geo:
                    return geo
                last[0] = geo
                return None
        last[0] = f"windows {found}, viewport {viewport}"
        return None

    geo = wait_for("the demo's window on the screen, still, the page's size", placed, 20, 0.1)
    if not geo:
        raise RuntimeError(f"no window of the demo shows the page: last saw {last[0]}")
    return geo


def _exe(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def point_at(d, win, css):
    """Moves the real pointer onto the element and waits until the page sees it there."""
    box = d.run(BOX.replace("arguments[0]", repr(css)))
    if not box:
        raise RuntimeError(f"{css} is not on the page")
    _, wx, wy, ww, wh = win
    x, y = wx + round(box["x"]), wy + round(box["y"])
    # A pointer already there does not move: --sync would wait for a motion that never comes.
    xdotool("mousemove", str(x + 1), str(y))
    xdotool("mousemove", "--sync", str(x), str(y))
    if not until(d, f"the pointer over {css}", f"document.querySelector({css!r}).matches(':hover')"):
        raise RuntimeError(f"the pointer is not over {css} (box {box}, window {win})")


def play_state(d, change, shown):
    """Plays the page's last state changed by `change` (a script on `s`) as a "state" event,
    and waits for `shown` (a page expression)."""
    played = d.run("const s = JSON.parse(JSON.stringify(ST)); %s\n"
                   "window.__PAVRIN__.core.invoke('emit', {event: 'state', payload: s})"
                   ".then(() => done(true), (e) => done(String(e)));" % change)
    return played is True and until(d, f"the state drawn: {shown}", shown)


def held_click_case(d, win):
    """A press held 100 ms on a country row during a latency round connects that row."""
    row = js(d, "return '[data-act=\"group\"][data-key=\"' + "
                "document.querySelector('.grp [data-act=\"group\"]').dataset.key + '\"]';")
    key = row.split('data-key="')[1].rstrip('"]')
    point_at(d, win, row)
    check("a latency round starts", d.run(START_ROUND) is True)
    first = js(d, f"return document.querySelector({row + ' .ping'!r}).outerHTML;")
    check(f"a ping redraws the {key} row's latency while the pointer is on it",
          until(d, "the row's latency cell to change",
                f"document.querySelector({row + ' .ping'!r}).outerHTML !== {first!r}"), first)
    js(d, "window.__pressPings = []; return true;")
    reached = 0
    for i in range(PRESSES):
        before = js(d, "return __asked.filter((c) => c.cmd === 'connect').length;")
        xdotool("mousedown", "1", "sleep", str(HOLD_SECONDS), "mouseup", "1")
        # A press sends at once; the deadline only bounds the wait for one that did not.
        if until(d, f"press {i + 1} to ask for \"connect\"",
                 f"__asked.filter((c) => c.cmd === 'connect').length > {before}", 3):
            reached += 1
    during = js(d, "return window.__pressPings;")
    d.run(STOP_ROUND)
    print(f"figure: presses held {HOLD_SECONDS * 1000:.0f} ms that connected: {reached} of "
          f"{PRESSES}; pings the page got during each press: {during}", flush=True)
    check(f"{PRESSES} presses held {HOLD_SECONDS * 1000:.0f} ms during pings: all connect",
          reached == PRESSES, f"{reached} of {PRESSES}")
    asked = js(d, "return __asked.filter((c) => c.cmd === 'connect').map((c) => c.args);")
    check("every press connects the pressed row",
          asked and all(a == {"serverId": None, "group": key} for a in asked), asked)
    check("pings arrived during every press",
          len(during) == PRESSES and min(during) >= 1, during)


def focus_case(d):
    """A row reached with Tab keeps the keyboard focus across pings and states."""
    js(d, "document.querySelector('[data-act=\"fast\"]').focus();")
    xdotool("key", "Tab")
    row = until(d, "Tab to move the focus to the first country row", """
document.activeElement.matches('.grp [data-act="group"]') &&
'[data-act="group"][data-key="' + document.activeElement.dataset.key + '"]'""")
    check("Tab from the Fastest row focuses the first country row", row,
          js(d, "return document.activeElement.outerHTML.slice(0, 200);"))
    if not row:
        return
    js(d, "document.activeElement.__mark = 'kept'; return true;")
    pings = js(d, "return window.__pings;")
    d.run(START_ROUND)
    got = until(d, "50 pings to arrive", f"window.__pings - {pings} >= 50 && window.__pings", 30)
    # A few states while the round goes on: another row connects, is on, goes off.
    other = ("s.sub.servers.find((x) => !x.lte && "
             "x.country !== document.activeElement.dataset.key).id")
    states = [
        ("connecting", f"Object.assign(s.conn, {{status: 'connecting', server_id: {other}}});"
                       " s.pinging = true;"),
        ("on", "Object.assign(s.conn, {status: 'on', since: Date.now(),"
               " protected: true});"),
        ("off", "Object.assign(s.conn, {status: 'off', server_id: null, since: null,"
                " protected: false}); s.pinging = false;"),
    ]
    drawn = [name for name, change in states
             if play_state(d, change, f"document.getElementById('status').dataset.state === '{name}'")]
    d.run(STOP_ROUND)
    check("the pings and states arrived", got and len(drawn) == len(states), f"{got} {drawn}")
    kept = js(d, f"""const e = document.querySelector({row!r});
return {{same: !!e && e.__mark === 'kept', focus: document.activeElement === e,
        now: document.activeElement.outerHTML.slice(0, 120)}};""")
    check("the focused row keeps its element and the focus",
          kept.get("same") and kept.get("focus"), kept)


# The connection part of the native side as the engine answers it: a connect publishes
# "connecting" a moment after it was asked and answers only when it ends; a disconnect
# publishes "off", ends the held connect refused, then answers. States go out one after
# another from the demo's thread, as from the engine's one publisher.
CONNECTING_MS = 250
STOPPING_MS = 150
NATIVE = """
window.__emits = Promise.resolve();
window.__held = null;
window.__publish = (change) => {
  window.__emits = window.__emits.then(() => {
    const s = JSON.parse(JSON.stringify(ST));
    change(s);
    return __ask('emit', {event: 'state', payload: s});
  });
  return window.__emits;
};
window.__native = (cmd) => {
  if (cmd === 'connect') {
    const held = {};
    const answer = new Promise((resolve, reject) => Object.assign(held, {resolve, reject}));
    window.__held = held;
    const id = ST.sub.servers.find((x) => !x.lte).id;
    held.started = __ask('later', {ms: CONNECTING_MS}).then(() =>
      __publish((s) => Object.assign(s.conn, {status: 'connecting', server_id: id, error: null})));
    return answer;
  }
  // Commands are taken in order: a connect not yet started publishes "connecting" first.
  const held = window.__held;
  window.__held = null;
  window.__stopping = (window.__stopping || 0) + 1;
  return Promise.resolve(held && held.started)
    .then(() => __ask('later', {ms: STOPPING_MS}))
    .then(() => __publish((s) => Object.assign(s.conn, {status: 'off', server_id: null,
                                                        since: null, protected: false,
                                                        error: null})))
    .then(() => { window.__stopping--; if (held) held.reject('cancelled'); return null; });
};
// Each frame notes the main button's label when it changed; a click on it notes the frame.
window.__frames = 0;
window.__log = [];
window.__logging = true;
let shown = null;
const tick = () => {
  window.__frames++;
  const label = document.querySelector('#mainBtn .cta-text').textContent;
  if (label !== shown) window.__log.push({f: window.__frames, label: (shown = label)});
  if (window.__logging) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
if (!window.__clicksOn) {
  window.__clicksOn = true;
  document.addEventListener('click', (e) => {
    if (window.__logging && e.target.closest('#mainBtn'))
      window.__log.push({f: window.__frames, click: true});
  }, true);
}
done(true);""".replace("CONNECTING_MS", str(CONNECTING_MS)).replace("STOPPING_MS", str(STOPPING_MS))

# Pauses between the press that connects and the one that cancels: before and after the
# native side's "connecting" arrives.
CANCEL_PAUSES = (0.05, 0.15, 0.3, 0.45, 0.7)
# Frames after the click by which the press must be on the screen.
SHOWN_WITHIN_FRAMES = 2

OFF_SHOWN = """document.getElementById('status').dataset.state === 'off' &&
document.querySelector('#mainBtn .cta-text').textContent === 'Connect'"""
# Where a try starts: off, or after a failed connect whose three-line error goes away with
# the press (the button must not move from under the pointer then).
START_STATES = (
    ("off", "Object.assign(s.conn, {status: 'off', error: null});", OFF_SHOWN),
    ("an error", "Object.assign(s.conn, {status: 'error', error: 'server_unreachable'});",
     "!document.getElementById('stErr').hidden && "
     "document.querySelector('#mainBtn .cta-text').textContent === 'Connect again'"),
)


def press_outcome(log, asked):
    """What a connect-and-cancel pair did, from the frame log and the commands asked; None
    when it did what a user meant."""
    clicks = [e["f"] for e in log if e.get("click")]
    if len(clicks) != 2:
        return f"{len(clicks)} clicks reached the button"
    if [a["cmd"] for a in asked] != ["connect", "disconnect"]:
        return f"asked {[a['cmd'] for a in asked]}"
    if asked[0]["args"] != {"serverId": None, "group": None}:
        return f"connect asked with {asked[0]['args']}"
    # Once cancelled, the screen does not go back to Cancel (a state from before the cancel).
    again = [e for e in log if e.get("label") == "Cancel" and e["f"] > clicks[1]]
    if again:
        return f"Cancel shown again in frame {again[0]['f']} after the cancel in frame {clicks[1]}"
    # The first frame after the first click shows it, unless the second came before any frame.
    after = [e for e in log if "label" in e and clicks[0] < e["f"]]
    if clicks[1] > clicks[0]:
        first = after[0] if after else {}
        if first.get("label") != "Cancel" or first["f"] > clicks[0] + SHOWN_WITHIN_FRAMES:
            return f"the first press shown as {after[:1]} after the click in frame {clicks[0]}"
    return None


def main_button_case(d, win):
    """During a latency round a press on the main button shows Connecting and Cancel in the
    next frame, and a second press cancels the connect, whenever it comes."""
    js(d, "document.getElementById('list').scrollTop = 0; return true;")
    check("the connection stand-in and the frame log are set up", d.run(NATIVE) is True)
    check("a latency round starts", d.run(START_ROUND) is True)
    failed = []
    for i in range(PRESSES):
        pause = CANCEL_PAUSES[i % len(CANCEL_PAUSES)]
        start_name, start_change, start_shown = START_STATES[i % len(START_STATES)]
        change = start_change.replace("s.conn, {", "s.conn, {server_id: null, ")
        # One call per step: the page is busy drawing the round, every call waits for it.
        ready = in_page(d, f"__publish((s) => {{ {change} }})", start_shown,
                        "(() => { window.__log = []; const r = document.getElementById('mainBtn')"
                        ".getBoundingClientRect(); return {asked: __asked.length,"
                        " x: r.x + r.width / 3, y: r.y + r.height / 2}; })()", 10)
        if not ready.get("ok"):
            failed.append((i + 1, start_name, pause, f"the screen did not show {start_name}",
                           ready))
            continue
        # The pointer where the button is in this state, as a user's after the failed connect,
        # then the two presses.
        _, wx, wy, _, _ = win
        x, y = wx + round(ready["value"]["x"]), wy + round(ready["value"]["y"])
        start = ready["value"]["asked"]
        xdotool("mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y),
                "mousedown", "1", "sleep", str(HOLD_SECONDS), "mouseup", "1", "sleep", str(pause),
                "mousedown", "1", "sleep", str(HOLD_SECONDS), "mouseup", "1")
        # Ends once the native side has answered both and the screen shows its last state.
        end = in_page(d, "null", f"__asked.length >= {start} + 2 && !window.__held && "
                      f"!window.__stopping && ST.conn.status === 'off' && ({OFF_SHOWN})",
                      f"({{log: window.__log, asked: __asked.slice({start}).filter((c) =>"
                      " c.cmd === 'connect' || c.cmd === 'disconnect')})", 5)
        wrong = (press_outcome(end["value"]["log"], end["value"]["asked"])
                 or (None if end["ok"] else "the screen did not end off"))
        if wrong:
            failed.append((i + 1, start_name, pause, wrong, end["value"]["log"]))
    d.run(STOP_ROUND)
    js(d, "window.__logging = false; window.__native = null; return true;")
    print(f"figure: connect-and-cancel pairs on the main button during a latency round that did "
          f"both: {PRESSES - len(failed)} of {PRESSES}", flush=True)
    check(f"{PRESSES} connect-and-cancel pairs during a latency round: each shows Cancel in the "
          f"next frame and cancels", not failed, failed[:3])


# The rows whose place must not change, and errors of one and of three lines.
STEADY = ("#mainBtn", '#list [data-act="fast"]', '.grp [data-act="group"]')
ERRORS = (
    ("a one-line error", "s.settings.mode = 'tun'; s.conn.error = 'server_stopped';"),
    ("the longest error", "s.settings.mode = 'proxy'; s.conn.error = 'server_unreachable';"),
)
RECTS = """
return Object.fromEntries(arguments[0].map((css) => {
  const r = document.querySelector(css).getBoundingClientRect();
  return [css, [r.x, r.y, r.width, r.height]];
}));"""


def steady_case(d, win):
    """The main button and the first rows keep their place when an error appears or clears,
    and a press where the pointer rests still reaches the main button."""
    rects = RECTS.replace("arguments[0]", repr(list(STEADY)))
    js(d, "document.getElementById('list').scrollTop = 0; return true;")
    check("the screen is off", until(d, "the screen off", OFF_SHOWN, 10))
    point_at(d, win, "#mainBtn")
    before = js(d, rects)
    for name, change in ERRORS:
        shown = play_state(d, "Object.assign(s.conn, {status: 'error', server_id: null}); "
                           + change, "!document.getElementById('stErr').hidden && "
                           "document.getElementById('stErr').textContent")
        lines = js(d, "const e = document.getElementById('stErr');"
                      "const r = document.createRange(); r.selectNodeContents(e);"
                      "return Math.round(r.getBoundingClientRect().height"
                      " / parseFloat(getComputedStyle(e).lineHeight));")
        now = js(d, rects)
        check(f"{name} ({lines} line{'s' if lines != 1 else ''}) is shown; the main button and "
              "the first rows stay put", shown and now == before,
              {k: (before[k], now[k]) for k in STEADY if before[k] != now[k]})
        asked = js(d, "return __asked.length;")
        xdotool("click", "1")
        reached = until(d, "the press on the button under the pointer to ask for \"connect\"",
                        f"__asked.slice({asked}).some((c) => c.cmd === 'connect')", 5)
        check(f"with {name} shown, a press where the pointer rests reaches the main button",
              reached, js(d, f"return __asked.slice({asked});"))
        cleared = play_state(d, "Object.assign(s.conn, {status: 'off', error: null}); "
                                "s.settings.mode = 'tun';", OFF_SHOWN)
        check(f"{name} clears; nothing moved", cleared and js(d, rects) == before, js(d, rects))


# What the list shows: the Fastest row's figure and server, and every group's figure with its
# name and whether it is the LTE group. The figures as drawn ("33 ms"); null for none.
SHOWN_LATENCIES = """
const ms = (row) => {
  const m = row && row.querySelector('.ping .ms');
  return m ? parseInt(m.textContent, 10) : null;
};
const fast = document.querySelector('#list [data-act="fast"]');
return {
  fast: ms(fast),
  fastName: fast.querySelector('.row-sub').textContent,
  groups: [...document.querySelectorAll('.grp [data-act="group"]')]
    .map((r) => [r.querySelector('.row-name').textContent, ms(r), r.dataset.key === 'LTE']),
};"""


def list_best(groups, with_lte):
    """The lowest figure among the groups and the names of the groups that show it."""
    figures = [ms for _, ms, lte in groups if ms is not None and (with_lte or not lte)]
    best = min(figures) if figures else None
    return best, [name for name, ms, lte in groups if ms == best and (with_lte or not lte)]


def fastest_case(d):
    """After a latency round over all servers the Fastest row shows the lowest latency the list
    shows: among the country groups, or among all of them when Fastest takes LTE servers too."""
    js(d, "window.__pings = 0; return true;")
    check("a latency round starts",
          d.run(START_ROUND.replace("every_ms: 20", "every_ms: 5")) is True)
    # One lap over the servers, then stopped; the list drawn with the last of them.
    lap = until(d, "every server measured once in the round",
                "window.__pings >= ST.sub.servers.length", 30)
    d.run(STOP_ROUND)
    settled = wait_for("the last pings drawn, none after them for two frames", lambda: d.run(
        "const n = window.__pings;"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(window.__pings === n)));"),
        10, 0.05)
    shown = js(d, SHOWN_LATENCIES)
    countries, everywhere = list_best(shown["groups"], False), list_best(shown["groups"], True)
    print(f"figure: after the round Fastest shows {shown['fastName']!r} at {shown['fast']} ms; "
          f"the list's best: {countries[1]} at {countries[0]} ms, with LTE {everywhere[1]} at "
          f"{everywhere[0]} ms", flush=True)
    check("the round measured every server and stopped", lap and settled)
    named = countries[0] is not None and shown["fast"] == countries[0] and any(
        name in shown["fastName"] for name in countries[1])
    check("Fastest shows the list's best latency",
          named or (everywhere[0] is not None and shown["fast"] == everywhere[0]),
          f"Fastest {shown['fastName']!r} {shown['fast']} ms, best {countries} {everywhere}")


FOCUS_WALK = """
window.__walk = [];
window.__keys = [];
window.__walkLayer = document.getElementById(arguments[0]);
if (!window.__walkOn) {
  window.__walkOn = true;
  document.addEventListener('focusin', (e) => {
    if (window.__walk) window.__walk.push({inside: window.__walkLayer.contains(e.target),
                                           el: e.target.outerHTML.slice(0, 80)});
  }, true);
  document.addEventListener('keydown', (e) => {
    if (window.__walk) window.__keys.push((e.shiftKey ? 'shift+' : '') + e.key + '/' + e.code);
  }, true);
}
done(window.__walkLayer.querySelectorAll(
  'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"])').length);"""


def drawer_case(d, win):
    """Tab and Shift+Tab cycle inside the open Settings drawer."""
    point_at(d, win, "#btnSettings")
    xdotool("click", "1")
    opened = until(d, "Settings to open with the focus inside", """
document.getElementById('dSettings').contains(document.activeElement) &&
getComputedStyle(document.getElementById('dSettings')).transform === 'none'""")
    check("a click on the Settings button opens the drawer with the focus inside", opened)
    if not opened:
        return
    count = d.run(FOCUS_WALK.replace("arguments[0]", "'dSettings'"))
    for key in ("Tab", "shift+Tab"):
        presses = count + 3  # past both ends
        js(d, "window.__walk = []; window.__keys = []; return true;")
        xdotool("key", "--delay", "30", *[key] * presses)
        walk = until(d, f"{presses} moves of the focus on {key}",
                     f"window.__walk.length >= {presses} && window.__walk", 20)
        walk = walk or js(d, "return window.__walk;")
        outside = [w["el"] for w in walk if not w["inside"]]
        keys = js(d, "return window.__keys;")
        inside = js(d, "return document.getElementById('dSettings').contains(document.activeElement);")
        check(f"{key} pressed {presses} times over {count} controls stays in the drawer",
              len(walk) >= presses and not outside and inside,
              f"moves {len(walk)}, outside {outside[:3]}, focus inside at the end: {inside}, "
              f"keys the page saw {keys[:5]}")


def picker_case(d):
    """Escape with the focus in the picker's search field closes the picker."""
    js(d, "document.querySelector('#appRoutes button').click(); return true;")
    editor = until(d, "the app-routing editor to open", "document.getElementById('appsEditor').open")
    js(d, """const add = document.querySelector('#appsEditor details.dlg-add');
add.open = true;
return true;""")
    until(d, "the editor's add choices", "document.querySelector('#appsEditor [data-act=\"pick\"]')")
    js(d, "document.querySelector('#appsEditor [data-act=\"pick\"][data-source=\"running\"]').click();"
          "return true;")
    focused = until(d, "the picker open with the focus in its search field", """
document.getElementById('appsPicker').open &&
document.activeElement.matches('#appsPicker [data-act="search"]')""")
    check("the picker opens with the focus in its search field", editor and focused)
    if not focused:
        return
    xdotool("type", "--delay", "30", "term")
    until(d, "the typed search", "document.activeElement.value === 'term'")
    xdotool("key", "Escape")
    closed = until(d, "Escape to close the picker", "!document.getElementById('appsPicker').open")
    check("Escape in the picker's search field closes the picker", closed,
          js(d, "return {open: document.getElementById('appsPicker').open, "
                "value: document.activeElement.value};"))
    check("the editor below stays open", js(d, "return document.getElementById('appsEditor').open;"))


def own_display(tmp):
    """An X display of this test's own, so that no other test's window can cover the rows the
    pointer aims at, nor take the keyboard; the Xvfb process, once it accepts connections."""
    number_file = os.path.join(tmp, "display")
    with open(number_file, "w") as out:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(out.fileno()), "-screen", "0",
                                 "1280x800x24", "-nolisten", "tcp", "-noreset"],
                                pass_fds=(out.fileno(),), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def number():
        if xvfb.poll() is not None:
            raise RuntimeError(f"Xvfb ended with status {xvfb.returncode}")
        with open(number_file) as f:
            return f.read().strip()

    shown = wait_for("a display of the test's own", number, 20, 0.1)
    if not shown:
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb reported no display")
    os.environ["DISPLAY"] = f":{shown}"
    return xvfb


def main():
    opts = window_test_options(screenshot=False)
    if opts is None:
        return 1
    snap = snapshot_json("(() => { const s = m.bigSnapshot(300); s.settings.mode = 'tun';"
                         " s.settings.lang = 'en'; return s; })()")
    tmp = tempfile.mkdtemp(prefix="pavrin-page-input.")
    xvfb = own_display(tmp)
    try:
        driver_proc, d = launch_driver(opts.driver, private_env(tmp))
    except BaseException:
        xvfb.terminate()
        xvfb.wait()
        raise
    try:
        d.start(opts.demo, ["--automation", "--instance-id", f"net.pavrin.test.input{os.getpid()}"])
        ready = until(d, "the page with its bridge",
                      "document.readyState === 'complete' && window.__PAVRIN__ && location.href",
                      30)
        check("the page comes from the interface files", ready == "pavrin://localhost/index.html",
              ready)
        check("the page's modules load", expose_page_modules(d) is True)
        played = d.run("window.__PAVRIN__.core.invoke('emit', {event: 'state', payload: %s})"
                       ".then(() => done(true), (e) => done(String(e)));" % snap)
        shown = until(d, "300 servers in the list",
                      "ST && ST.sub && ST.sub.servers.length === 300 && "
                      "document.querySelectorAll('.grp [data-act=\"group\"]').length > 3")
        check("the snapshot of 300 servers is shown", played is True and shown, played)
        check("the page records what it asks for", d.run(SETUP) is True)
        win = demo_window(d, opts.demo, driver_proc.pid)
        xdotool("windowfocus", "--sync", win[0])

        held_click_case(d, win)
        main_button_case(d, win)
        steady_case(d, win)
        fastest_case(d)
        focus_case(d)
        drawer_case(d, win)
        picker_case(d)
    except Exception as e:  # a broken run still cleans up below
        run_failed(e)
    finally:
        end_session(d, driver_proc)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
