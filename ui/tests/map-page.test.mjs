// The main screen's map glue (map-page.js) in Chromium over stand-ins of the page's helpers:
// home and active points, markers and the framing rules.
import { after, afterEach, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_HELPERS, launch, mapPage, serve } from './map-harness.mjs';

// Texts are their keys (with values as JSON), country names are "name:" and the code.
const PAGE_STUBS = `
  ${PAGE_HELPERS}
  function t(key, vals) { return vals ? key + JSON.stringify(vals) : key; }
  function cname(code) { return code && code !== 'UN' ? 'name:' + code : 'Other'; }
`;

let browser;
let server;
let page;

before(async () => {
  server = await serve({
    '/glue.html': mapPage({ before: PAGE_STUBS, scripts: ['/map-page.js'] }),
  });
  browser = await launch();
});
afterEach(async () => {
  await page?.close();
  page = null;
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const srv = (id, country, extra = {}) => ({ id, name: `${country} #${id}`, country, exit_country: null, lte: false, protocol: 'vless', ...extra });

const SERVERS = [
  srv('de1', 'DE'),
  srv('de2', 'DE'),
  srv('nl1', 'NL'),
  srv('us1', 'US'),
  srv('xx1', 'XX'),
  srv('lte1', 'RU', { lte: true, exit_country: 'FI', protocol: 'hysteria2' }),
  srv('lte2', 'RU', { lte: true }),
];

function snapshot({ home = { ip: '198.51.100.7', country_code: 'RU', city: 'Saint Petersburg', lat: 59.94, lon: 30.31 }, status = 'off', server = null, pings = {}, servers = SERVERS, blocked = false, sub = true } = {}) {
  return {
    sub: sub ? { url_masked: 'x', info: {}, servers } : null,
    conn: { status, server_id: server, since: 0, exit: null, error: null, proxy: null, server_down: false, blocked, protected: true },
    pings,
    home,
    settings: { lang: 'en' },
  };
}

async function withSnapshot(st) {
  if (!page) {
    page = await browser.newPage({ viewport: { width: 1120, height: 720 } });
    await page.goto(server.url + '/glue.html');
  }
  await page.evaluate((st) => {
    ST = st;
    renderMapModel();
  }, st);
  return page.evaluate(() => ({ model: PnMap.debug.model() }));
}

describe('home, active point and markers', () => {
  it('places home at the snapshot\'s position, or Moscow with the plain label when there is none', async () => {
    const cases = [
      [{ lat: 59.94, lon: 30.31, city: 'Saint Petersburg', country_code: 'RU' }, { lon: 30.31, lat: 59.94, label: 'map.you · Saint Petersburg' }],
      [{ lat: 48.2, lon: 0, city: '', country_code: 'FR' }, { lon: 0, lat: 48.2, label: 'map.you · name:FR' }],
      [{ lat: 0, lon: 0, city: 'Nowhere', country_code: 'RU' }, { lon: 37.62, lat: 55.75, label: 'map.you' }],
      [null, { lon: 37.62, lat: 55.75, label: 'map.you' }],
    ];
    for (const [home, want] of cases) {
      const { model } = await withSnapshot(snapshot({ home }));
      assert.deepEqual(model.home, want, JSON.stringify(home));
    }
  });

  it('takes the active point from the server in use, by its country or an LTE server\'s exit', async () => {
    const cases = [
      ['on', 'de2', { de2: 41 }, { key: 'DE', lon: 8.68, lat: 50.11, label: 'name:DE · ms{"n":41}', status: 'on' }],
      ['connecting', 'nl1', { nl1: null }, { key: 'NL', lon: 4.9, lat: 52.37, label: 'name:NL', status: 'connecting' }],
      ['on', 'lte1', {}, { key: 'LTE', lon: 24.94, lat: 60.17, label: 'lte.name', status: 'on' }],
      ['on', 'lte2', { lte2: 120 }, { key: 'LTE', lon: 37.62, lat: 55.75, label: 'lte.name · ms{"n":120}', status: 'on' }],
      ['on', 'xx1', {}, null],
      ['on', 'gone', {}, null],
      ['off', 'de1', {}, null],
      ['error', 'de1', {}, null],
    ];
    for (const [status, server, pings, want] of cases) {
      const { model } = await withSnapshot(snapshot({ status, server, pings }));
      assert.deepEqual(model.active, want, `${status} ${server}`);
    }
  });

  it('marks every placeable country group once, with its best latency, and never the LTE group', async () => {
    const { model } = await withSnapshot(snapshot({ pings: { de1: 90, de2: 40, nl1: null } }));
    assert.deepEqual(model.markers, [
      { key: 'DE', lon: 8.68, lat: 50.11, label: 'name:DE · ms{"n":40}' },
      { key: 'NL', lon: 4.9, lat: 52.37, label: 'name:NL' },
      { key: 'US', lon: -74.01, lat: 40.71, label: 'name:US' },
    ]);
  });

  it('does nothing without a subscription', async () => {
    await withSnapshot(snapshot());
    const before = await page.evaluate(() => PnMap.debug.model());
    const after = await withSnapshot(snapshot({ sub: false, status: 'on', server: 'de1' }));
    assert.deepEqual(after.model, before);
    const intent = await page.evaluate(() => {
      fitView(true);
      return PnMap.debug.state().intent;
    });
    assert.equal(intent, null);
  });
});

describe('framing rules', () => {
  const SPB = { lat: 59.94, lon: 30.31, city: 'Saint Petersburg', country_code: 'RU' };
  const cases = [
    ['a far active server: home and server', { status: 'on', server: 'us1' }, [[30.31, 59.94], [-74.01, 40.71]]],
    ['an active server within 3 degrees: a box around it', { status: 'on', server: 'lte1', home: { ...SPB, lon: 27.5, lat: 61 } }, [[24.94 - 14, 60.17 - 7], [24.94 + 14, 60.17 + 6]]],
    ['nothing active: home and the European servers', { status: 'off' }, [[30.31, 59.94], [8.68, 50.11], [4.9, 52.37]]],
    ['an active server the map cannot place: as if nothing were active', { status: 'on', server: 'xx1' }, [[30.31, 59.94], [8.68, 50.11], [4.9, 52.37]]],
    ['no server near: home with a box west of it', { status: 'off', servers: [srv('us1', 'US'), srv('jp1', 'JP')] }, [[30.31, 59.94], [30.31 - 40, 59.94 - 12], [30.31 + 3, 59.94 + 7]]],
    ['no position: from Moscow', { status: 'off', home: null, servers: [srv('nl1', 'NL')] }, [[37.62, 55.75], [4.9, 52.37]]],
  ];
  for (const [name, opts, want] of cases) {
    it(name, async () => {
      await withSnapshot(snapshot({ home: SPB, ...opts }));
      const r = await page.evaluate(() => {
        fitView(true);
        return { intent: PnMap.debug.state().intent, animating: PnMap.debug.state().animating };
      });
      assert.equal(r.animating, false);
      assert.equal(r.intent.length, want.length);
      r.intent.forEach((p, i) => {
        assert.ok(Math.abs(p[0] - want[i][0]) < 1e-9 && Math.abs(p[1] - want[i][1]) < 1e-9, `${JSON.stringify(r.intent)} is not ${JSON.stringify(want)}`);
      });
    });
  }

  it('animates unless asked to frame at once', async () => {
    await withSnapshot(snapshot({ status: 'on', server: 'us1' }));
    assert.equal(await page.evaluate(() => (fitView(false), PnMap.debug.state().animating)), true);
  });
});
