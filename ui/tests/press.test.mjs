// A press changes the screen at once, before the native side answers: the main button and
// the rows show the connect they sent, a second press on the main button cancels it, and the
// page's view of the pending command ends with the snapshot that shows it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { conn, snapshot } from './fixtures.mjs';

const env = pageSuite();
const held = { connect: { hold: true }, disconnect: { hold: true } };
const open = (opts = {}) => env.open({ snapshot: snapshot(), answers: held, ...opts });

// Clicks in the page and reads the screen in the same task: no frame, no answer in between.
const pressAndRead = (page, css) =>
  page.evaluate((css) => {
    document.querySelector(css).click();
    return {
      button: document.querySelector('#mainBtn .cta-text').textContent,
      label: document.getElementById('stLabel').textContent,
      row: document.querySelector('[data-act="group"][data-key="NL"] .row-sub').textContent,
      connects: __bridge.commands('connect').map((c) => c.args),
      disconnects: __bridge.commands('disconnect').length,
    };
  }, css);

describe('a press shows at once', () => {
  test('the main button: Connecting and Cancel at once; a second press cancels', async () => {
    const { page } = await open();
    const first = await pressAndRead(page, '#mainBtn');
    assert.equal(first.button, 'Cancel');
    assert.equal(first.label, 'Connecting…');
    assert.deepEqual(first.connects, [{ serverId: null, group: null }]);

    // A snapshot from before the press (a latency round's) keeps the press on screen.
    await page.evaluate((s) => __bridge.push(s), snapshot({ pings: { de1: 40 } }));
    assert.equal(await page.textContent('#mainBtn .cta-text'), 'Cancel', 'an older snapshot');

    const second = await pressAndRead(page, '#mainBtn');
    assert.equal(second.disconnects, 1, 'the second press sends a disconnect');
    assert.equal(second.connects.length, 1, 'and no second connect');
    assert.equal(second.button, 'Connect');
  });

  test('the pending view ends with the snapshot that shows the connection, or a refusal', async () => {
    const { page } = await open();
    await pressAndRead(page, '#mainBtn');
    await page.evaluate(
      (s) => __bridge.push(s),
      snapshot({ c: conn({ status: 'on', server_id: 'de1', since: Date.now() }) }),
    );
    assert.equal(await page.textContent('#mainBtn .cta-text'), 'Disconnect');
    // The held connect answers late: the screen stays with the snapshot.
    await page.evaluate(() => __bridge.resolve('connect', null));
    assert.equal(await page.textContent('#mainBtn .cta-text'), 'Disconnect');

    const again = await open();
    await pressAndRead(again.page, '#mainBtn');
    await again.page.evaluate(() => __bridge.reject('connect', 'no_server'));
    await again.page.waitForFunction(
      () => document.querySelector('#mainBtn .cta-text').textContent === 'Connect',
    );
  });

  test('a cancel stays on screen until a snapshot shows the connection down', async () => {
    const { page } = await open();
    await pressAndRead(page, '#mainBtn');
    const cancelled = await pressAndRead(page, '#mainBtn');
    assert.equal(cancelled.button, 'Connect');
    // States the native side published before it took the cancel: a latency round's, then
    // the connect's "connecting".
    const late = [
      ['a latency round', snapshot({ pings: { de1: 40 } })],
      ['the overtaken connect', snapshot({ c: conn({ status: 'connecting', server_id: 'de1' }) })],
    ];
    for (const [name, state] of late) {
      await page.evaluate((s) => __bridge.push(s), state);
      assert.equal(await page.textContent('#mainBtn .cta-text'), 'Connect', name);
    }
    // A press now is the user's new connect, not a second cancel.
    const again = await pressAndRead(page, '#mainBtn');
    assert.equal(again.disconnects, 1, 'no second disconnect');
    assert.equal(again.connects.length, 2);
    assert.equal(again.button, 'Cancel');

    // The off state ends the cancel, as its answer would.
    const other = await open();
    await pressAndRead(other.page, '#mainBtn');
    await other.page.evaluate(
      (s) => __bridge.push(s),
      snapshot({ c: conn({ status: 'connecting', server_id: 'de1' }) }),
    );
    await pressAndRead(other.page, '#mainBtn');
    await other.page.evaluate((s) => __bridge.push(s), snapshot());
    await other.page.evaluate((s) => __bridge.push(s), snapshot({ pings: { de1: 40 } }));
    const after = await pressAndRead(other.page, '#mainBtn');
    assert.deepEqual(
      [after.disconnects, after.connects.length, after.button],
      [1, 2, 'Cancel'],
      'a press after the off state connects',
    );
  });

  test('a row: Connecting at once, and a second press sends nothing more', async () => {
    const { page } = await open();
    const row = '[data-act="group"][data-key="NL"]';
    const first = await pressAndRead(page, row);
    assert.equal(first.row, 'Connecting…');
    assert.equal(first.button, 'Cancel');
    const second = await pressAndRead(page, row);
    assert.deepEqual(second.connects, [{ serverId: null, group: 'NL' }]);
  });
});
