// Page benchmark: how long a snapshot with 300 servers takes to render in Chromium, from the
// "state" event to laid-out markup. Prints figures; not a pass/fail test.
// Usage: node ui/tests/bench.mjs [servers] (default 300)
import { setup } from './harness.mjs';
import { bigSnapshot, snapshot } from './fixtures.mjs';

const n = Number(process.argv[2]) || 300;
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
  const f = (x) => x.toFixed(2) + ' ms';
  const line = (name, s) => console.log(`${name.padEnd(34)} median ${f(s.median)}  p90 ${f(s.p90)}  max ${f(s.max)}`);
  console.log(`snapshot: ${n} servers in ${r.groups} groups (Chromium ${env.browser.version()})`);
  console.log(`${'first render'.padEnd(34)} ${f(r.first)}`);
  line('render, groups folded', r.folded);
  line('render, list scrolled', r.scrolled);
  line('render, three groups unfolded', r.someOpen);
  line('render, every group unfolded', r.allOpen);
  line('latency redraw (list and map)', r.pingRedraw);
} finally {
  await env.close();
}
