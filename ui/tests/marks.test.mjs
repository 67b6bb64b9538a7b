// The list's marks agree with the rest of the screen: the server carrying the connection is
// not called silent from a sample older than the connection, and the Fastest row names the
// server the list shows as best while a latency round fills the cells.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { until } from './harness.mjs';
import { conn, snapshot } from './fixtures.mjs';

const env = pageSuite();

const cellOf = (page, css) => page.$eval(css, (el) => el.querySelector('.ping').textContent);

test('the server carrying the connection is silent only by a sample taken since it came on', async () => {
  const since = Math.floor(Date.now() / 1000);
  const onDe1 = (extra = {}) =>
    snapshot({
      c: conn({ status: 'on', server_id: 'de1', since, ...extra }),
      pings: { de1: null, de2: null, nl1: 62 },
    });
  const cases = [
    { name: 'a failure from before the connection', snap: onDe1(), want: '—' },
    {
      name: 'a failure measured since the connection came on',
      snap: onDe1(),
      ping: { id: 'de1', ms: null },
      want: 'no response',
    },
    {
      name: 'a server the health check finds silent',
      snap: onDe1({ server_down: true }),
      want: 'no response',
    },
    {
      name: 'no connection',
      snap: snapshot({ pings: { de1: null, de2: null } }),
      want: 'no response',
    },
    {
      name: 'a failure from before a reconnect to the same server',
      snap: onDe1(),
      ping: { id: 'de1', ms: null },
      then: snapshot({
        c: conn({ status: 'on', server_id: 'de1', since: since + 60 }),
        pings: { de1: null, de2: null },
      }),
      want: '—',
    },
  ];
  for (const c of cases) {
    const { page } = await env.open({ snapshot: c.snap });
    await page.evaluate(() => {
      ui.open.add('DE');
      renderList();
    });
    if (c.ping) {
      await page.evaluate((p) => __bridge.emit('ping', p), c.ping);
    }
    if (c.then) await page.evaluate((s) => __bridge.push(s), c.then);
    const group = '[data-act="group"][data-key="DE"]';
    const entry = '[data-act="server"][data-id="de1"]';
    await until(
      page,
      `${c.name}: the cells drawn`,
      ([g, e, want]) =>
        document.querySelector(g).querySelector('.ping').textContent === want &&
        document.querySelector(e).querySelector('.ping').textContent === want,
      [group, entry, c.want],
    );
    assert.equal(await cellOf(page, group), c.want, `${c.name}: the group row`);
    assert.equal(await cellOf(page, entry), c.want, `${c.name}: the server entry`);
  }
});

// The first round after an add: the snapshot names the first server (nothing measured yet),
// then "ping" events bring each server's median and the server a plain connect takes now.
test('Fastest equals the list’s best as the first round fills the cells', async () => {
  const { page } = await env.open({
    snapshot: snapshot({ pings: {}, best: 'de1', pinging: true }),
  });
  const events = [
    { id: 'de1', ms: 58, best: 'de1', unstable: false },
    { id: 'de2', ms: 95, best: 'de1', unstable: false },
    { id: 'nl1', ms: 33, best: 'nl1', unstable: false },
    { id: 'lte1', ms: 20, best: 'nl1', unstable: false },
    { id: 'nl1', ms: 31, best: 'de1', unstable: true },
    { id: 'fi1', ms: 40, best: 'fi1', unstable: false },
  ];
  for (const [i, p] of events.entries()) {
    await page.evaluate((p) => __bridge.emit('ping', p), p);
    const seen = await page.evaluate(
      () =>
        new Promise((done) =>
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              // The list's best: the lowest latency among the country rows, unstable ones aside.
              let best = null;
              for (const s of ST.sub.servers) {
                const v = pingOf(s.id);
                if (s.lte || typeof v !== 'number' || isUnstable(s.id)) continue;
                if (!best || v < best.ms) best = { name: serverLabel(s), ms: v };
              }
              const fast = document.querySelector('[data-act="fast"]');
              done({
                best: best && `${best.name} ${best.ms} ms`,
                fastest:
                  fast.querySelector('.row-sub').textContent +
                  ' ' +
                  (fast.querySelector('.ms') || { textContent: '' }).textContent,
              });
            }),
          ),
        ),
    );
    assert.equal(seen.fastest, `Right now: ${seen.best}`, `after event ${i}`);
  }
});
