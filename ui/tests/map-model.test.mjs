// The main page's map model and framing in Chromium (index.html with its scripts on the scripted
// bridge): home and active points, markers and the framing rules, for snapshots the bridge
// pushes.
import { after, afterEach, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, assetFile } from './harness.mjs';
import { launch, serveApp } from './map-harness.mjs';
import * as fx from './fixtures.mjs';

let browser;
let server;
let opened;

before(async () => {
  server = await serveApp(assetFile);
  browser = await launch();
});
afterEach(async () => {
  if (opened) assert.deepEqual(opened.errors, []);
  await opened?.context.close();
  opened = null;
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const srv = (id, country, extra = {}) =>
  fx.server(id, country, `${country} #${id}`, 'vless', extra);

// XX is a country the map has no place for.
const SERVERS = [
  srv('de1', 'DE'),
  srv('de2', 'DE'),
  srv('nl1', 'NL'),
  srv('us1', 'US'),
  srv('xx1', 'XX'),
  srv('lte1', 'RU', { lte: true, exit_country: 'FI', protocol: 'hysteria2' }),
  srv('lte2', 'RU', { lte: true }),
];

const SPB = {
  ip: '198.51.100.7',
  country_code: 'RU',
  city: 'Saint Petersburg',
  lat: 59.94,
  lon: 30.31,
};

function snapshot({
  home = SPB,
  status = 'off',
  server = null,
  pings = {},
  servers = SERVERS,
  sub = true,
} = {}) {
  const s = fx.snapshot({ home, pings, c: { status, server_id: server } });
  if (sub) s.sub.servers = servers;
  else s.sub = null;
  return s;
}

// Pushes a snapshot to the page (opening it on the first) and returns the map's model.
async function withSnapshot(st) {
  if (!opened) {
    opened = await openPage(browser, server.url + '/', { snapshot: st });
  } else {
    await opened.page.evaluate((s) => __bridge.push(s), st);
  }
  return opened.page.evaluate(() => PnMap.debug.model());
}

const frameNow = () =>
  opened.page.evaluate(() => {
    fitView(true);
    const st = PnMap.debug.state();
    return { intent: st.intent, animating: st.animating };
  });

describe('home, active point and markers', () => {
  it("places home at the snapshot's position, or Moscow with the plain label when there is none", async () => {
    const cases = [
      [SPB, { lon: 30.31, lat: 59.94, label: 'You · Saint Petersburg' }],
      [
        { lat: 48.2, lon: 0, city: '', country_code: 'FR' },
        { lon: 0, lat: 48.2, label: 'You · France' },
      ],
      [
        { lat: 0, lon: 0, city: 'Nowhere', country_code: 'RU' },
        { lon: 37.62, lat: 55.75, label: 'You' },
      ],
      [null, { lon: 37.62, lat: 55.75, label: 'You' }],
    ];
    for (const [home, want] of cases) {
      const model = await withSnapshot(snapshot({ home }));
      assert.deepEqual(model.home, want, JSON.stringify(home));
    }
  });

  it("takes the active point from the server in use, by its country or an LTE server's exit", async () => {
    const cases = [
      [
        'on',
        'de2',
        { de2: 41 },
        { key: 'DE', lon: 8.68, lat: 50.11, label: 'Germany · 41 ms', status: 'on' },
      ],
      [
        'connecting',
        'nl1',
        { nl1: null },
        { key: 'NL', lon: 4.9, lat: 52.37, label: 'Netherlands', status: 'connecting' },
      ],
      ['on', 'lte1', {}, { key: 'LTE', lon: 24.94, lat: 60.17, label: 'LTE bypass', status: 'on' }],
      [
        'on',
        'lte2',
        { lte2: 120 },
        { key: 'LTE', lon: 37.62, lat: 55.75, label: 'LTE bypass · 120 ms', status: 'on' },
      ],
      ['on', 'xx1', {}, null],
      ['on', 'gone', {}, null],
      ['off', 'de1', {}, null],
      ['error', 'de1', {}, null],
    ];
    for (const [status, server, pings, want] of cases) {
      const model = await withSnapshot(snapshot({ status, server, pings }));
      assert.deepEqual(model.active, want, `${status} ${server}`);
    }
  });

  it('marks every placeable country group once, with its best latency, and never the LTE group', async () => {
    const model = await withSnapshot(snapshot({ pings: { de1: 90, de2: 40, nl1: null } }));
    assert.deepEqual(model.markers, [
      { key: 'DE', lon: 8.68, lat: 50.11, label: 'Germany · 40 ms' },
      { key: 'NL', lon: 4.9, lat: 52.37, label: 'Netherlands' },
      { key: 'US', lon: -74.01, lat: 40.71, label: 'United States' },
    ]);
  });

  it('leaves the map alone without a subscription', async () => {
    const before = await withSnapshot(snapshot());
    const framed = await frameNow();
    const model = await withSnapshot(snapshot({ sub: false, status: 'on', server: 'de1' }));
    assert.deepEqual(model, before);
    // A latency event and a reframing find nothing to show either.
    await opened.page.evaluate(() => __bridge.emit('ping', { id: 'de1', ms: 12 }));
    await opened.page.evaluate(
      () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))),
    );
    assert.deepEqual(
      await opened.page.evaluate(() => (renderMapModel(), PnMap.debug.model())),
      before,
    );
    assert.deepEqual(await frameNow(), framed);
  });
});

describe('framing rules', () => {
  const cases = [
    [
      'a far active server: home and server',
      { status: 'on', server: 'us1' },
      [
        [30.31, 59.94],
        [-74.01, 40.71],
      ],
    ],
    [
      'an active server just over 3 degrees away: home and server',
      { status: 'on', server: 'nl1', home: { ...SPB, lon: 8.9, lat: 52.37 } },
      [
        [8.9, 52.37],
        [4.9, 52.37],
      ],
    ],
    [
      'an active server within 3 degrees: a box around it',
      { status: 'on', server: 'lte1', home: { ...SPB, lon: 27.5, lat: 61 } },
      [
        [24.94 - 14, 60.17 - 7],
        [24.94 + 14, 60.17 + 6],
      ],
    ],
    [
      'nothing active: home and the European servers',
      { status: 'off' },
      [
        [30.31, 59.94],
        [8.68, 50.11],
        [4.9, 52.37],
      ],
    ],
    [
      'an active server the map cannot place: as if nothing were active',
      { status: 'on', server: 'xx1' },
      [
        [30.31, 59.94],
        [8.68, 50.11],
        [4.9, 52.37],
      ],
    ],
    [
      'no server near: home with a box west of it',
      { status: 'off', servers: [srv('us1', 'US'), srv('jp1', 'JP')] },
      [
        [30.31, 59.94],
        [30.31 - 40, 59.94 - 12],
        [30.31 + 3, 59.94 + 7],
      ],
    ],
    [
      'no position: from Moscow',
      { status: 'off', home: null, servers: [srv('nl1', 'NL')] },
      [
        [37.62, 55.75],
        [4.9, 52.37],
      ],
    ],
  ];
  for (const [name, opts, want] of cases) {
    it(name, async () => {
      await withSnapshot(snapshot(opts));
      const r = await frameNow();
      assert.equal(r.animating, false);
      assert.equal(r.intent.length, want.length);
      r.intent.forEach((p, i) => {
        assert.ok(
          Math.abs(p[0] - want[i][0]) < 1e-9 && Math.abs(p[1] - want[i][1]) < 1e-9,
          `${JSON.stringify(r.intent)} is not ${JSON.stringify(want)}`,
        );
      });
    });
  }

  it('animates unless asked to frame at once', async () => {
    await withSnapshot(snapshot({ status: 'on', server: 'us1' }));
    assert.equal(
      await opened.page.evaluate(() => (fitView(false), PnMap.debug.state().animating)),
      true,
    );
  });
});
