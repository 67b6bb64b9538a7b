// Page memory over a long connected session, in Chromium: does the page keep what it no
// longer needs? The page is connected on the 300-server snapshot and fed its events faster
// than the program sends them (traffic figures ten times a second, a latency round of "ping"
// events for every server every few seconds, a "state" event at each round's start and end),
// while its clock and the map's idle animation run as they do in the window. Every interval
// the garbage is collected and the live JavaScript heap, the DOM nodes and the event
// listeners are read. Prints figures; not a pass/fail test.
// Usage: node ui/tests/memory-bench.mjs [minutes] [round seconds] (default 10 and 3)
import { setup } from './harness.mjs';
import { bigSnapshot } from './fixtures.mjs';

const minutes = Number(process.argv[2]) || 10;
const roundEvery = Number(process.argv[3]) || 3;
const readings = 10;

const env = await setup();
try {
  const snap = bigSnapshot(300);
  const now = Math.floor(Date.now() / 1000);
  snap.conn = {
    ...snap.conn,
    status: 'on',
    server_id: 'srv1',
    since: now,
    protected: true,
    exit: { ip: '127.0.0.11', country_code: 'DE', city: 'Frankfurt', lat: 50.1, lon: 8.7 },
  };
  const { page } = await env.open({ snapshot: snap });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');

  await page.evaluate(
    ({ snap, roundEvery }) => {
      const ids = snap.sub.servers.map((s) => s.id);
      let up = 0;
      let down = 0;
      let round = 0;
      window.__memoryRounds = 0;
      setInterval(() => {
        const du = 1000 + Math.floor(Math.random() * 50000);
        const dd = 5000 + Math.floor(Math.random() * 500000);
        up += du;
        down += dd;
        __bridge.emit('stats', { up: du, down: dd, up_total: up, down_total: down });
      }, 100);
      setInterval(() => {
        round += 1;
        window.__memoryRounds = round;
        const next = structuredClone(snap);
        next.pinging = true;
        __bridge.emit('state', next);
        let i = 0;
        const burst = setInterval(() => {
          for (let k = 0; k < 25 && i < ids.length; k++, i++) {
            __bridge.emit('ping', {
              id: ids[i],
              ms: i % 13 === 0 ? null : 30 + ((i * 37 + round * 11) % 400),
            });
          }
          if (i >= ids.length) {
            clearInterval(burst);
            const done = structuredClone(snap);
            done.pings = Object.fromEntries(
              ids.map((id, j) => [id, j % 13 === 0 ? null : 30 + ((j * 37 + round * 11) % 400)]),
            );
            __bridge.emit('state', done);
          }
        }, 50);
      }, roundEvery * 1000);
    },
    { snap, roundEvery },
  );

  const read = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    const rounds = await page.evaluate(() => window.__memoryRounds);
    return {
      heap: m.JSHeapUsedSize / 1048576,
      nodes: m.Nodes,
      listeners: m.JSEventListeners,
      rounds,
    };
  };

  console.log(
    `page memory, connected on 300 servers, a latency round every ${roundEvery} s, ` +
      `traffic figures 10/s (Chromium ${env.browser.version()}); after a forced collection:`,
  );
  console.log(
    `${'min'.padStart(6)} ${'rounds'.padStart(7)} ${'JS heap MiB'.padStart(12)} ${'nodes'.padStart(7)} ${'listeners'.padStart(10)}`,
  );
  const rows = [];
  const show = (t, r) =>
    console.log(
      `${t.toFixed(1).padStart(6)} ${String(r.rounds).padStart(7)} ` +
        `${r.heap.toFixed(2).padStart(12)} ${String(r.nodes).padStart(7)} ${String(r.listeners).padStart(10)}`,
    );
  // The first reading comes after one round, so the page's first-round allocations are in it.
  await page.waitForTimeout(roundEvery * 1000 + 2000);
  const started = Date.now();
  rows.push(await read());
  show(0, rows[0]);
  for (let n = 1; n <= readings; n++) {
    await page.waitForTimeout(Math.max(0, started + (n * minutes * 60000) / readings - Date.now()));
    rows.push(await read());
    show((Date.now() - started) / 60000, rows[n]);
  }
  const first = rows[0];
  const last = rows[rows.length - 1];
  console.log(
    `growth: JS heap ${(last.heap - first.heap).toFixed(2)} MiB, nodes ${last.nodes - first.nodes}, ` +
      `listeners ${last.listeners - first.listeners} over ${last.rounds - first.rounds} rounds`,
  );
  const errors = env.pageErrors();
  if (errors.length) console.log('page errors:', errors.slice(0, 5));
} finally {
  await env.close();
}
