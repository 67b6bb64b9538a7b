#!/usr/bin/env python3
"""How long a person waits for a big subscription's list, beside the floor of that wait.

Run on a display: bash scripts/test-session python3 app/bench/add_bench.py [--servers 1000]
Prints figures; it is not a test. In pavrin's real window (a new home, keyring and loopback
service of scripts/demo_service.py, its subscription swapped for SERVERS configurations of
about 1 KB each, as add_subscription_bench serves, encoded once as that bench's server holds
them; the service's download alone is timed with curl, a libcurl client as pavrin's), the link is put in the onboarding field
and Enter pressed; the page notes the key, the "servers" step (download parsed), the
command's answer, the first "state" event holding the list, and the first frame whose rAF
sees the list's rows, timed after that frame (a message posted from the rAF runs once it is
painted). Onboarding's 700 ms pause after the answer is taken off the figure where the list
waited for its end; the list a "state" event shows before the pause ends is timed as is. Between rounds the subscription is removed through the
bridge, which brings onboarding back; the first round also creates the keychain's key.

The floor is add_subscription_bench's (download + parse + seal + write, called directly, of
as many servers), run once in the same run after the window's rounds.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "tests", "e2e"))
import journey_steps as steps  # noqa: E402
from journey_steps import Person  # noqa: E402

PAUSE_MS = 700  # onboarding's pause between the answer and the list
COUNTRIES = ("DE", "NL", "FI", "US", "JP")

# Armed before the key: notes the times of the steps in window.__addBench.
ARM = """
const b = window.__addBench = {key: null, sent: null, parsed: null, state: null, answer: null, rows: null,
                               painted: null};
addEventListener('keydown', () => { if (b.key === null) b.key = performance.now(); }, true);
// The page's bridge is looked up at each call: the answer is timed where the page gets it.
if (!bridge.__benchWrapped) {
  const plain = bridge.invoke;
  bridge.invoke = (cmd, args) => {
    if (cmd === 'add_subscription' && window.__addBench) window.__addBench.sent = performance.now();
    const p = plain(cmd, args);
    if (cmd === 'add_subscription' && window.__addBench)
      p.then(() => { window.__addBench.answer = performance.now(); }, () => {});
    return p;
  };
  bridge.__benchWrapped = true;
  listen('state', (e) => {
    const a = window.__addBench;
    if (a && a.key !== null && a.state === null && e.payload && e.payload.sub) a.state = performance.now();
  });
  listen('sub_step', (e) => {
    if (e.payload === 'servers' && window.__addBench) window.__addBench.parsed = performance.now();
  });
}
const main = document.getElementById('vMain');
const field = document.getElementById('subUrl');
const shown = (el) => el && el.getClientRects().length > 0;
const frame = () => {
  if (b.key !== null && shown(main) && !shown(field) &&
      document.querySelectorAll('#list .grp [data-act=group]').length > 0) {
    b.rows = performance.now();
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { b.painted = performance.now(); };
    ch.port2.postMessage(0);
    return;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return true;
"""

# After the rounds: the snapshot's size and the page's render of it alone, with its layout.
RENDER = """
const text = JSON.stringify(ST);
const ts = [];
for (let i = 0; i < 5; i++) {
  const t0 = performance.now();
  ui.screen = null;
  setState(JSON.parse(text));
  document.body.offsetHeight;
  ts.push(performance.now() - t0);
}
ts.sort((a, b) => a - b);
return [text.length, ts[2]];
"""

FIGURES = "return window.__addBench && window.__addBench.painted !== null ? window.__addBench : null"


def outbound(i):
    """A VLESS REALITY outbound like the command bench's, its address on loopback."""
    return {
        "tag": "proxy", "protocol": "vless",
        "settings": {"vnext": [{
            "address": f"127.1.{i // 250}.{i % 250 + 1}", "port": 443,
            "users": [{"id": "6f1b2c1e-1d2b-4c3a-9f7e-0a1b2c3d4e5f", "flow": "xtls-rprx-vision",
                       "encryption": "none", "level": 0}]}]},
        "streamSettings": {
            "network": "tcp", "security": "reality",
            "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                                "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                                "shortId": "6ba85179e30d4fc2", "spiderX": "/", "show": False,
                                "mldsa65Verify": ""},
            "tcpSettings": {"header": {"type": "none"}, "acceptProxyProtocol": False},
            "sockopt": {"tcpFastOpen": True, "mark": 255, "tcpKeepAliveInterval": 30,
                        "tcpKeepAliveIdle": 300, "domainStrategy": "UseIPv4",
                        "tcpcongestion": "bbr", "tcpUserTimeout": 10000, "tcpMptcp": False,
                        "interface": "", "v6only": False}},
        "proxySettings": {"tag": "", "transportLayer": False},
        "mux": {"enabled": False, "concurrency": -1, "xudpConcurrency": 16,
                "xudpProxyUDP443": "reject"}}


def configurations(servers):
    configs = []
    for i in range(servers):
        code = COUNTRIES[i % len(COUNTRIES)]
        configs.append({
            "remarks": f"{steps.demo_service.flag(code)} City {i}",
            "outbounds": [{"tag": "direct", "protocol": "freedom"}, outbound(i)],
            "dns": {"servers": ["1.1.1.1"]},
            "routing": {"rules": [{"outboundTag": "direct", "domain": ["geosite:ru"]}]}})
    return configs


def service_download(service, rounds=5):
    """The service's answer alone, fetched by curl (libcurl, as pavrin): the median ms."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "--cacert", service.ca_file]
    for h in ("x-hwid: 0123456789abcdef", "x-device-os: macOS", "x-ver-os: 14.5",
              "x-device-model: Bench"):
        args += ["-H", h]
    ts = []
    for _ in range(rounds):
        out = subprocess.run(args + [service.link + "/json"], check=True, capture_output=True,
                             text=True, timeout=60).stdout
        ts.append(float(out) * 1000)
    return statistics.median(ts)


def window_rounds(opts, out):
    """The rounds in one window: per round (parsed, answer, painted) in ms from the key."""
    p = Person(opts.pavrin, opts.driver, out)
    w = p.w
    configs = configurations(opts.servers)
    p.service.configurations = lambda: configs
    # Encoded once, as add_subscription_bench's server does: the service sends bytes it holds.
    body = json.dumps(configs).encode()
    p.service.subscription_body = lambda: body
    rounds = []
    try:
        steps.start_at_onboarding(p, w)
        w.module_js("return true")  # the page's exports (invoke, ST...) as globals from here on
        for i in range(opts.rounds):
            if i:
                p.d.run("invoke('remove_subscription', {}).then(() => done(true),"
                        " (e) => done(String(e)));", timeout=60)
                if not steps.wait_for("onboarding again", lambda: steps.onboarding_shown(w), 60):
                    raise RuntimeError("no onboarding after the removal")
            w.type("#subUrl", p.service.link)
            w.js(ARM)
            w.type("#subUrl", steps.ENTER)
            if not steps.wait_for("the list", lambda: w.js(FIGURES) is not None, 120):
                raise RuntimeError(f"round {i + 1}: no list")
            b = w.js(FIGURES)
            r = [b[k] - b["key"] if b[k] is not None else float("nan")
                 for k in ("parsed", "state", "answer", "painted", "sent")]
            # Less the pause only where the list waited for its end.
            r.insert(4, r[3] - PAUSE_MS if r[3] >= r[2] + PAUSE_MS else r[3])
            rounds.append(r)
            print(f"  round {i + 1}: sent {r[5]:.0f}, parsed {r[0]:.0f}, state event {r[1]:.0f}, answer "
                  f"{r[2]:.0f}, painted {r[3]:.0f} ms after the key; the wait {r[4]:.0f} ms",
                  flush=True)
        size, render_ms = w.module_js(RENDER)
        print(f"  the snapshot: {size / 1024:.0f} KB; its parse and render with layout alone: "
              f"{render_ms:.0f} ms (median of 5)", flush=True)
        print(f"  the service's download alone (curl): {service_download(p.service):.0f} ms "
              "(median of 5)", flush=True)
    finally:
        p.close()
    return rounds


def floor(opts):
    """add_subscription_bench's floor median and its full text."""
    exe = os.path.join(opts.build, "app", "tests", "commands", "add_subscription_bench")
    text = subprocess.run([exe, str(opts.servers), str(max(opts.rounds, 7))], check=True,
                          capture_output=True, text=True, timeout=600).stdout
    m = re.search(r"floor \(download \+ parse \+ seal \+ write\): median ([0-9.]+) ms", text)
    if not m:
        raise RuntimeError(f"no floor in: {text}")
    return float(m.group(1)), text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    ap.add_argument("--servers", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=7)
    opts = ap.parse_args()
    opts.pavrin = os.path.join(opts.build, "Pavrin.app", "Contents", "MacOS", "pavrin")
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return 1
    if not os.environ.get("PAVRIN_ADD_BENCH_BUS"):
        # A bus of its own with a keyring of its own, as the journey test has.
        return subprocess.call(["dbus-run-session", "--", sys.executable,
                                os.path.abspath(__file__)] + sys.argv[1:],
                               env=dict(os.environ, PAVRIN_ADD_BENCH_BUS="1"))
    out = os.path.join(opts.build, "add-bench")
    os.makedirs(out, exist_ok=True)
    print(f"paste -> painted list in the window, {opts.servers} servers, {opts.rounds} rounds",
          flush=True)
    rounds = window_rounds(opts, out)
    floor_ms, floor_text = floor(opts)
    med = lambda k: statistics.median(r[k] for r in rounds)  # noqa: E731
    painted = med(4)
    print(f"medians of {len(rounds)} rounds, ms after the key (Enter on the pasted link)")
    print(f"  the command sent (page's checks):       {med(5):7.0f}")
    print(f"  download parsed ('servers' step seen):  {med(0):7.0f}")
    print(f"  'state' event with the list:            {med(1):7.0f}")
    print(f"  answer in the page:                     {med(2):7.0f}")
    print(f"  list painted:                           {med(3):7.0f}")
    print(f"  the wait (less the {PAUSE_MS} ms pause if held): {painted:7.0f}")
    print(f"  floor (add_subscription_bench):         {floor_ms:7.0f}")
    print(f"  ratio: {painted / floor_ms:.2f}x (target: within 1.5x)")
    print("the floor's bench said:\n  " + "\n  ".join(floor_text.strip().splitlines()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
