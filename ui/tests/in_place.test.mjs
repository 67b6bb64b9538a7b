// The page updates in place: what a person is pressing, focusing, hovering or reading keeps
// its element across every "ping" and "state" event, so a click during a latency round lands.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { until } from './harness.mjs';
import { bigSnapshot, snapshot } from './fixtures.mjs';

const env = pageSuite();

// A latency round as the native side sends it: a "ping" every 20 ms, each with a new value.
function startRound(page) {
  return page.evaluate(() => {
    const ids = ST.sub.servers.map((s) => s.id);
    let n = 0;
    window.__round = setInterval(() => {
      __bridge.emit('ping', { id: ids[n % ids.length], ms: 20 + ((n * 53) % 500) });
      n++;
    }, 20);
  });
}

const connects = (page) =>
  page.evaluate(() => __bridge.sent.filter((c) => c.cmd === 'connect').map((c) => c.args.group));

describe('a press during a latency round', () => {
  test('held 0 to 150 ms on a country row always connects', async () => {
    const { page } = await env.open({ snapshot: bigSnapshot(300) });
    const key = await page.$eval('.grp [data-act="group"]', (el) => el.dataset.key);
    const row = `[data-act="group"][data-key="${key}"]`;
    const box = await page.locator(row).boundingBox();
    await page.mouse.move(box.x + box.width / 3, box.y + box.height / 2);
    await startRound(page);
    // The round is running: the row's latency cell has been redrawn at least once.
    const first = await page.$eval(`${row} .ping`, (el) => el.outerHTML);
    await until(
      page,
      `a ping redraws the ${key} row`,
      ([s, h]) => document.querySelector(s + ' .ping').outerHTML !== h,
      [row, first],
    );
    const reached = {};
    for (const hold of [0, 30, 60, 100, 150]) {
      const before = (await connects(page)).length;
      for (let i = 0; i < 20; i++) {
        await page.mouse.down();
        // The press lasts as long as a hand holds it; pings keep arriving meanwhile.
        if (hold) await new Promise((r) => setTimeout(r, hold));
        await page.mouse.up();
      }
      // Each press sends at once; the deadline only bounds the wait for a press that did not.
      await until(
        page,
        `20 presses held ${hold} ms reach "connect"`,
        (w) => __bridge.sent.filter((c) => c.cmd === 'connect').length >= w,
        before + 20,
        3000,
      ).catch(() => {});
      reached[hold + ' ms'] = `${(await connects(page)).length - before} of 20`;
    }
    const all = Object.fromEntries(Object.keys(reached).map((k) => [k, '20 of 20']));
    assert.deepEqual(reached, all, 'presses that sent "connect", by hold');
    const sent = await connects(page);
    assert.deepEqual([...new Set(sent)], [key], 'every press connects the pressed row');
    await page.evaluate(() => clearInterval(window.__round));
  });
});

// The events a person's focus, hover and selection must survive.
const EVENTS = [
  ['ping', (page, id) => page.evaluate((i) => __bridge.emit('ping', { id: i, ms: 7 }), id)],
  [
    'state',
    (page, id) =>
      page.evaluate((i) => {
        const s = JSON.parse(JSON.stringify(ST));
        s.conn.status = 'connecting';
        s.conn.server_id = s.sub.servers.find((x) => x.id !== i).id;
        s.pinging = true;
        __bridge.push(s);
      }, id),
  ],
];

describe('focus, hover and selection survive events', () => {
  for (const [name, fire] of EVENTS) {
    test(`a row keeps its element, focus and hover across a "${name}"`, async () => {
      const { page } = await env.open({ snapshot: snapshot() });
      const row = '[data-act="group"][data-key="NL"]';
      await page.hover(row);
      await page.focus(row);
      await page.evaluate((s) => (document.querySelector(s).__mark = 'kept'), row);
      await fire(page, 'nl1');
      await until(
        page,
        `the "${name}" is drawn`,
        (n) =>
          n === 'ping'
            ? document.querySelector('[data-key="NL"] .ms').textContent === '7 ms'
            : ui.prevStatus === 'connecting',
        name,
      );
      const got = await page.evaluate((s) => {
        const el = document.querySelector(s);
        return {
          same: el.__mark === 'kept',
          focus: document.activeElement === el,
          hover: el.matches(':hover'),
        };
      }, row);
      assert.deepEqual(got, { same: true, focus: true, hover: true });
    });
  }

  test('text selected in the Account drawer stays selected across a "state"', async () => {
    const { page } = await env.open({ snapshot: snapshot() });
    await page.click('#btnAccount');
    await until(page, 'Account drawer open', () =>
      document.querySelector('#dAccount').classList.contains('open'),
    );
    const selected = () => String(getSelection());
    await page.evaluate(() => {
      const r = document.createRange();
      r.selectNodeContents(document.querySelector('#accBody .acc-id'));
      getSelection().removeAllRanges();
      getSelection().addRange(r);
    });
    const before = await page.evaluate(selected);
    assert.match(before, /a1b2c3d4/);
    await page.evaluate(() => {
      const s = JSON.parse(JSON.stringify(ST));
      s.sub.info.download += 1e9;
      __bridge.push(s);
    });
    await until(page, 'the new traffic figure is drawn', () =>
      /9\.[0-9] GB/.test(document.querySelector('#accBody .acc-fig-v').textContent),
    );
    assert.equal(await page.evaluate(selected), before);
  });
});
