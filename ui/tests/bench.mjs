// Page benchmark: how long a snapshot with 300 servers takes to render in Chromium, from the
// "state" event to laid-out markup, and a latency round over a list of 1,000 servers with a
// "ping" every frame. Prints figures; not a pass/fail test.
// Usage: node ui/tests/bench.mjs [servers] [round servers] (default 300 and 1000)
import { setup } from './harness.mjs';
import { bigSnapshot, snapshot } from './fixtures.mjs';

const n = Number(process.argv[2]) || 300;
const roundN = Number(process.argv[3]) || 1000;
const env = await setup();
try {
  const { page } = await env.open({ snapshot: snapshot() });
  const big = bigSnapshot(n);
  const r = await page.evaluate((snap) => {
    const list = document.getElementById('list');
    // One "state" event: the snapshot replaces ST and the page renders; layout is forced so
    // that the figure holds the style and layout work of the frame.
    const once = () => {
      document.body.offsetHeight;
      const t0 = performance.now();
      __bridge.emit('state', snap);
      document.body.offsetHeight;
      return performance.now() - t0;
    };
    const median = (f, runs = 60) => {
      const ts = [];
      for (let i = 0; i < runs; i++) ts.push(f());
      ts.sort((a, b) => a - b);
      return { median: ts[runs >> 1], p90: ts[Math.floor(runs * 0.9)], max: ts[runs - 1] };
    };
    const first = once();
    const folded = median(once);
    list.scrollTop = 600;
    const scrolled = median(once);
    list.scrollTop = 0;
    for (const g of groups().slice(0, 3)) ui.open.add(g.key);
    const someOpen = median(once);
    for (const g of groups()) ui.open.add(g.key);
    const allOpen = median(once, 20);
    ui.open.clear();
    render();
    const pingRedraw = median(() => {
      document.body.offsetHeight;
      const t0 = performance.now();
      renderList();
      renderMap();
      document.body.offsetHeight;
      return performance.now() - t0;
    });
    return { first, folded, scrolled, someOpen, allOpen, pingRedraw, groups: groups().length };
  }, big);
  // A latency round: one "ping" every animation frame over a list of roundN servers, three
  // groups unfolded. Per frame: the script and layout time of the page's coalesced redraw
  // (measured around the frame's callbacks), and the interval between frames.
  const { page: roundPage } = await env.open({ snapshot: bigSnapshot(roundN) });
  const round = await roundPage.evaluate(
    (frames) =>
      new Promise((done) => {
        for (const g of groups().slice(0, 3)) ui.open.add(g.key);
        render();
        const ids = ST.sub.servers.map((x) => x.id);
        const work = [];
        const gaps = [];
        let last = 0;
        let i = 0;
        // Runs first in each frame: sends the ping, whose redraw the page asks for the next frame.
        const frame = (now) => {
          if (last) gaps.push(now - last);
          last = now;
          const t0 = performance.now();
          // The page's own callback (asked for by the previous ping) runs right after this one.
          __bridge.emit('ping', { id: ids[(i * 7) % ids.length], ms: 20 + ((i * 53) % 500) });
          i++;
          setTimeout(() => {
            document.body.offsetHeight;
            work.push(performance.now() - t0);
          }, 0);
          if (i < frames) requestAnimationFrame(frame);
          else setTimeout(() => done({ work, gaps }), 50);
        };
        requestAnimationFrame(frame);
      }),
    300,
  );
  const stats = (ts) => {
    const s = ts.slice().sort((a, b) => a - b);
    return { median: s[s.length >> 1], p90: s[Math.floor(s.length * 0.9)], max: s[s.length - 1] };
  };
  const one = await roundPage.evaluate(() => {
    const ts = [];
    const ids = ST.sub.servers.map((x) => x.id);
    for (let k = 0; k < 60; k++) {
      ST.pings[ids[k]] = 10 + k;
      document.body.offsetHeight;
      const t0 = performance.now();
      renderList();
      renderMap();
      document.body.offsetHeight;
      ts.push(performance.now() - t0);
    }
    return ts;
  });

  const f = (x) => x.toFixed(2) + ' ms';
  const line = (name, s) =>
    console.log(`${name.padEnd(34)} median ${f(s.median)}  p90 ${f(s.p90)}  max ${f(s.max)}`);
  console.log(`snapshot: ${n} servers in ${r.groups} groups (Chromium ${env.browser.version()})`);
  console.log(`${'first render'.padEnd(34)} ${f(r.first)}`);
  line('render, groups folded', r.folded);
  line('render, list scrolled', r.scrolled);
  line('render, three groups unfolded', r.someOpen);
  line('render, every group unfolded', r.allOpen);
  line('latency redraw (list and map)', r.pingRedraw);
  console.log(`latency round: ${roundN} servers, a "ping" every frame, three groups unfolded`);
  line('  one redraw after a changed latency', stats(one));
  line('  frame work (ping, redraw, layout)', stats(round.work));
  line('  interval between frames', stats(round.gaps));
} finally {
  await env.close();
}
