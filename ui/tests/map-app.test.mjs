// The world map inside the real page (index.html with its scripts) on the scripted bridge: what
// a marker click sends, the model and framing that renders give the map, the zoom buttons,
// and no frames while the window is hidden.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { serveApp } from './map-harness.mjs';
import { afterFrames, until } from './harness.mjs';

describe('the map in the page', () => {
  let env;
  let fx;
  before(async () => {
    const harness = await import('./harness.mjs');
    fx = await import('./fixtures.mjs');
    const server = await serveApp(harness.assetFile);
    const browser = await harness.launchBrowser();
    env = {
      open: (opts) => harness.openPage(browser, server.url + '/', opts),
      close: async () => {
        await browser.close();
        await server.close();
      },
    };
  });
  after(async () => env?.close());

  const model = (page) => page.evaluate(() => PnMap.debug.model());
  const state = (page) => page.evaluate(() => PnMap.debug.state());

  it('sends "connect" with the group of a clicked marker, and nothing for the group in use', async () => {
    const { page, context, errors } = await env.open({
      snapshot: fx.snapshot({ c: { status: 'on', server_id: 'de1' } }),
    });
    const at = (code) => page.evaluate((code) => PnMap.debug.project(...GEO[code]), code);
    const box = await page.locator('#map').boundingBox();
    // Frames the markers anew before each click: a press shows Connecting at once, and the
    // page frames the route for it.
    const click = async (code) => {
      await page.evaluate(() =>
        PnMap.fit(
          [
            [-80, 40],
            [40, 60],
          ],
          true,
        ),
      );
      const p = await at(code);
      const before = await page.evaluate(() => __bridge.commands('connect').length);
      await page.mouse.click(box.x + p.x + 2, box.y + p.y + 2);
      return page.evaluate(
        (n) =>
          __bridge
            .commands('connect')
            .slice(n)
            .map((c) => c.args),
        before,
      );
    };
    assert.deepEqual(await click('NL'), [{ serverId: null, group: 'NL' }]);
    assert.deepEqual(await click('US'), [{ serverId: null, group: 'US' }]);
    assert.deepEqual(await click('DE'), [], 'the group in use');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows home, every placeable country and the server in use, with latencies', async () => {
    const snap = fx.snapshot({
      c: { status: 'connecting', server_id: 'lte1' },
      pings: { de1: 41, de2: 90, nl1: null },
    });
    const { page, context } = await env.open({ snapshot: snap });
    const m = await model(page);
    assert.deepEqual(m.home, { lon: 37.62, lat: 55.75, label: 'You · Moscow' });
    assert.deepEqual(
      m.markers.map((x) => [x.key, x.label]),
      [
        ['DE', 'Germany · 41 ms'],
        ['NL', 'Netherlands'],
        ['FI', 'Finland'],
        ['US', 'United States'],
        ['GB', 'United Kingdom'],
      ],
    );
    assert.deepEqual(m.active, {
      key: 'LTE',
      lon: 24.94,
      lat: 60.17,
      label: await page.evaluate(() => t('lte.name')),
      status: 'connecting',
    });

    // A latency event relabels the marker at the next animation frame.
    await page.evaluate(() => __bridge.emit('ping', { id: 'nl1', ms: 33 }));
    await page.waitForFunction(
      () => PnMap.debug.model().markers.find((x) => x.key === 'NL').label === 'Netherlands · 33 ms',
    );
    await context.close();
  });

  it('frames at once on entering the main screen and with animation on a status change', async () => {
    const { page, context } = await env.open({ snapshot: fx.snapshot() });
    let st = await state(page);
    assert.equal(st.animating, false);
    assert.ok(
      st.intent.some(([lon, lat]) => lon === 8.68 && lat === 50.11),
      'home and the European servers',
    );
    await page.evaluate(
      (s) => __bridge.push(s),
      fx.snapshot({ c: { status: 'connecting', server_id: 'us1' } }),
    );
    st = await state(page);
    assert.equal(st.animating, true);
    assert.deepEqual(st.intent, [
      [37.62, 55.75],
      [-74.01, 40.71],
    ]);
    await page.evaluate(
      (s) => __bridge.push(s),
      fx.snapshot({ c: { status: 'error', error: 'no_server' } }),
    );
    assert.deepEqual(
      (await state(page)).intent,
      [
        [37.62, 55.75],
        [-74.01, 40.71],
      ],
      'no reframing on an error',
    );
    await context.close();
  });

  it('zooms with the buttons and frames again with the fit button', async () => {
    const { page, context } = await env.open({ snapshot: fx.snapshot() });
    const s0 = (await page.evaluate(() => PnMap.debug.view())).s;
    await page.click('#zoomIn');
    const s1 = (await page.evaluate(() => PnMap.debug.view())).s;
    assert.ok(Math.abs(s1 - Math.min(30, s0 * 1.4)) < 1e-9, `${s0} -> ${s1}`);
    assert.equal((await state(page)).userMoved, true);
    await page.click('#zoomOut');
    assert.ok(Math.abs((await page.evaluate(() => PnMap.debug.view())).s - s0) < 1e-9);
    await page.click('#zoomFit');
    const st = await state(page);
    assert.equal(st.userMoved, false);
    await context.close();
  });

  it('draws no frame while the window is hidden and resumes when it is shown', async () => {
    const { page, context } = await env.open({
      snapshot: fx.snapshot({ c: { status: 'on', server_id: 'de1' } }),
    });
    const frames = () => page.evaluate(() => PnMap.debug.stats.frames);
    await page.evaluate(() => __bridge.emit('app-visibility', false));
    await until(page, 'the map paused', () => PnMap.debug.state().paused);
    await afterFrames(page, 2); // a frame asked for before the pause has come and gone
    const n = await frames();
    await afterFrames(page, 30);
    assert.equal(await frames(), n);
    await page.evaluate(() => __bridge.emit('app-visibility', true));
    await until(page, 'the map draws again', (least) => PnMap.debug.stats.frames > least, n + 3);
    await context.close();
  });
});
