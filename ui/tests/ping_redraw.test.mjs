// A latency round sends "ping" events many times a second: they are coalesced into at most
// one list and map redraw per animation frame.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setup } from './harness.mjs';
import { bigSnapshot, snapshot } from './fixtures.mjs';

let env;
before(async () => {
  env = await setup();
});
after(() => env.close());

// Emits n pings in bursts of 25 every 50 ms (about one second), counting list redraws
// between animation frames.
function playPings(n) {
  return new Promise((resolve) => {
    const first = listDraws;
    let seen = first;
    let maxPerFrame = 0;
    let frames = 0;
    let counting = true;
    const tick = () => {
      frames++;
      maxPerFrame = Math.max(maxPerFrame, listDraws - seen);
      seen = listDraws;
      if (counting) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const ids = ST.sub.servers.map((s) => s.id);
    let sentCount = 0;
    const started = performance.now();
    const burst = setInterval(() => {
      for (let k = 0; k < 25 && sentCount < n; k++, sentCount++) {
        __bridge.emit('ping', {
          id: ids[sentCount % ids.length],
          ms: sentCount === n - 1 ? 7 : 100 + (sentCount % 50),
        });
      }
      if (sentCount >= n) {
        clearInterval(burst);
        // Two frames on: the redraw asked for by the last ping has run.
        const twoFrames = (f) => requestAnimationFrame(() => requestAnimationFrame(f));
        twoFrames(() => {
          counting = false;
          resolve({
            redraws: listDraws - first,
            frames,
            maxPerFrame,
            elapsed: performance.now() - started,
            lastKey: groupKeyOf(serverById(ids[(n - 1) % ids.length])),
          });
        });
      }
    }, 50);
  });
}

test('500 pings in a second: at most one redraw per frame, and the last value shows', async () => {
  const { page, errors } = await env.open({ snapshot: bigSnapshot(300) });
  await page.evaluate(() => {
    for (const g of groups().slice(0, 4)) ui.open.add(g.key);
    renderList();
  });
  const r = await page.evaluate(playPings, 500);
  console.log(
    `500 pings over ${Math.round(r.elapsed)} ms: ${r.redraws} redraws in ${r.frames} frames`,
  );
  assert.ok(r.maxPerFrame <= 1, `${r.maxPerFrame} redraws in one frame`);
  assert.ok(r.redraws >= 1 && r.redraws <= r.frames, `${r.redraws} redraws in ${r.frames} frames`);
  assert.ok(r.redraws < 500 / 4, `${r.redraws} redraws for 500 events`);
  // The last answer is the group's lowest latency.
  const cell = await page.$eval(
    `[data-act="group"][data-key="${r.lastKey}"] .ms`,
    (el) => el.textContent,
  );
  assert.equal(cell, '7 ms');
  assert.deepEqual(errors, []);
});

test('without a subscription pings redraw nothing', async () => {
  const { page, errors } = await env.open({ snapshot: snapshot({ sub: null }) });
  const r = await page.evaluate(() => {
    const first = listDraws;
    for (let i = 0; i < 20; i++) __bridge.emit('ping', { id: 'x' + i, ms: 1 });
    return new Promise((res) =>
      requestAnimationFrame(() =>
        requestAnimationFrame(() => res([listDraws - first, ST.pings.x3])),
      ),
    );
  });
  assert.deepEqual(r, [0, 1]);
  assert.deepEqual(errors, []);
});
