// The main screen: status section, tiles, locations list, map chip, footer, days pill, and
// what each click sends.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setup } from './harness.mjs';
import { server, snapshot } from './fixtures.mjs';

let env;
let P; // one page, driven by pushed snapshots
let page;

before(async () => {
  env = await setup();
  P = await env.open({ snapshot: snapshot(), mac: true });
  page = P.page;
});
after(async () => {
  assert.deepEqual(P.errors, [], 'no page errors');
  await env.close();
});

// Shows a snapshot as a fresh page would: folded groups, first tab, no search, no message.
async function show(snap) {
  await page.evaluate((s) => {
    ui.open.clear();
    ui.q = '';
    document.getElementById('q').value = '';
    selectTab('all');
    ui.prevStatus = null;
    __bridge.sent.length = 0;
    __bridge.push(s);
    document.getElementById('toast').classList.remove('show');
  }, snap);
}

const text = (sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (sel) => page.$eval(sel, (el) => el.hidden);
const sent = (name) => page.evaluate((n) => __bridge.commands(n).map((c) => c.args), name);
const texts = (sel) => page.$$eval(sel, (els) => els.map((el) => el.textContent));

describe('status section', () => {
  // [name, conn, settings, state attribute, label, warning text or null, warning button or null]
  const table = [
    ['off', {}, {}, 'off', 'Not protected', null, null],
    [
      'connecting',
      { status: 'connecting', server_id: 'de1' },
      {},
      'connecting',
      'Connecting…',
      null,
      null,
    ],
    ['on', { status: 'on', server_id: 'de1' }, {}, 'on', 'Protected', null, null],
    ['error', { status: 'error', error: 'core_crashed' }, {}, 'off', 'Not connected', null, null],
    [
      'unprotected, proxy not set',
      { status: 'on', server_id: 'de1', proxy: { kind: 'not_set', addr: null } },
      {},
      'unprotected',
      'Not protected',
      'Couldn’t turn on the system proxy. Restart Pavrin as administrator or check your antivirus.',
      'Try again',
    ],
    [
      'unprotected, silent server wins over the proxy notice',
      {
        status: 'on',
        server_id: 'de1',
        server_down: true,
        proxy: { kind: 'foreign', addr: '1.2.3.4:80' },
      },
      {},
      'unprotected',
      'Not protected',
      'The server is unreachable. Your network may be restricted: try “LTE bypass” or “For LTE”.',
      '',
    ],
    [
      'foreign proxy in mode proxy',
      { status: 'on', server_id: 'de1', proxy: { kind: 'foreign', addr: '127.0.0.1:7890' } },
      { mode: 'proxy' },
      'unprotected',
      'Not protected',
      'The system proxy is taken by another program (address: 127.0.0.1:7890). Browsers bypass Pavrin.',
      'Take back',
    ],
    [
      'foreign proxy in mode tun',
      { status: 'on', server_id: 'de1', proxy: { kind: 'foreign', addr: '127.0.0.1:7890' } },
      { mode: 'tun' },
      'unprotected',
      'Not protected',
      'The system proxy points to another app (127.0.0.1:7890). Browsers follow its settings.',
      'Turn proxy off',
    ],
    [
      'proxy notice while off is not shown',
      { status: 'off', proxy: { kind: 'foreign', addr: 'x' } },
      {},
      'off',
      'Not protected',
      null,
      null,
    ],
    [
      'blocked overrides everything',
      { status: 'error', error: 'killswitch_active', blocked: true, server_down: true },
      { mode: 'tun', kill_switch: true },
      'blocked',
      'Internet blocked',
      'The internet comes back once Pavrin connects.',
      'Remove block',
    ],
    [
      'blocked while connecting',
      { status: 'connecting', server_id: 'de1', blocked: true },
      { mode: 'tun' },
      'blocked',
      'Internet blocked',
      'The internet comes back once Pavrin connects.',
      'Remove block',
    ],
  ];
  for (const [name, c, set, state, label, warn, button] of table) {
    test(name, async () => {
      await show(snapshot({ c, set }));
      assert.equal(await page.getAttribute('#status', 'data-state'), state);
      assert.equal(await text('#stLabel'), label);
      assert.equal(await hidden('#warn'), warn === null);
      if (warn !== null) {
        assert.equal(await text('#warnText'), warn);
        assert.equal(await hidden('#warnBtn'), button === '');
        if (button) assert.equal(await text('#warnBtn'), button);
        const red = await page.$eval('#warn', (el) => el.classList.contains('bad'));
        assert.equal(red, state === 'blocked');
      }
    });
  }

  test('label colours: green on, amber connecting and unprotected, red otherwise', async () => {
    const colour = () => page.$eval('#stLabel', (el) => getComputedStyle(el.parentElement).color);
    const want = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      const rgb = (v) => {
        const d = document.createElement('i');
        d.style.color = s.getPropertyValue(v);
        document.body.append(d);
        const c = getComputedStyle(d).color;
        d.remove();
        return c;
      };
      return { ok: rgb('--ok'), warn: rgb('--warn'), bad: rgb('--bad') };
    });
    const cases = [
      [{ status: 'on', server_id: 'de1' }, want.ok],
      [{ status: 'connecting', server_id: 'de1' }, want.warn],
      [{ status: 'on', server_id: 'de1', proxy: { kind: 'not_set', addr: null } }, want.warn],
      [{ status: 'off' }, want.bad],
      [{ status: 'error', error: 'no_server' }, want.bad],
      [{ status: 'on', server_id: 'de1', blocked: true }, want.bad],
    ];
    for (const [c, rgb] of cases) {
      await show(snapshot({ c }));
      assert.equal(await colour(), rgb, JSON.stringify(c));
    }
  });

  test('the error line: shown for errors, not for the kill switch block it repeats', async () => {
    await show(snapshot({ c: { status: 'error', error: 'tun:vpn_conflict' } }));
    assert.equal(await hidden('#stErr'), false);
    assert.match(await text('#stErr'), /^Another VPN is already connected/);
    await show(snapshot({ c: { status: 'error', error: 'killswitch_active', blocked: true } }));
    assert.equal(await hidden('#stErr'), true);
    await show(snapshot({ c: { status: 'error', error: 'core_crashed', blocked: true } }));
    assert.equal(await text('#stErr'), 'The VPN core stopped unexpectedly. Connect again.');
    await show(snapshot({ c: { status: 'error', error: 'killswitch_active', blocked: false } }));
    assert.equal(await hidden('#stErr'), false);
    await show(snapshot({ c: { status: 'on', server_id: 'de1', error: 'core_crashed' } }));
    assert.equal(await hidden('#stErr'), true);
  });

  test('heading and meta line', async () => {
    const cases = [
      [snapshot(), 'Russia', 'IP 203.0.113.7 · your provider sees your traffic', 'ru'],
      [snapshot({ home: null }), 'Your connection', 'Your provider sees your traffic', null],
      [
        snapshot({ home: { ip: '', country_code: 'FI', city: '', lat: 1, lon: 1 } }),
        'Finland',
        'Your provider sees your traffic',
        'fi',
      ],
      [
        snapshot({ c: { blocked: true, status: 'error', error: 'x' } }),
        'Russia',
        'Kill switch: no traffic bypasses the VPN',
        'ru',
      ],
      [
        snapshot({ c: { status: 'connecting', server_id: 'de2' } }),
        'Germany',
        'Germany #2 · trojan · checking the connection',
        'de',
      ],
      [
        snapshot({
          c: {
            status: 'on',
            server_id: 'nl1',
            exit: { ip: '5.6.7.8', country_code: 'NL', city: 'Amsterdam', lat: 0, lon: 0 },
          },
        }),
        'Netherlands',
        'IP 5.6.7.8 · vless · Amsterdam',
        'nl',
      ],
      [
        snapshot({
          c: {
            status: 'on',
            server_id: 'nl1',
            exit: { ip: '5.6.7.8', country_code: 'NL', city: '', lat: 0, lon: 0 },
          },
        }),
        'Netherlands',
        'IP 5.6.7.8 · vless',
        'nl',
      ],
      [
        snapshot({ c: { status: 'on', server_id: 'nl1' } }),
        'Netherlands',
        'Detecting your new IP… · vless',
        'nl',
      ],
      [
        snapshot({ c: { status: 'on', server_id: 'lte2' } }),
        'LTE bypass',
        'Detecting your new IP… · vless',
        'lte',
      ],
      // An id the subscription does not hold counts as no server.
      [
        snapshot({ c: { status: 'on', server_id: 'gone' } }),
        'Russia',
        'IP 203.0.113.7 · your provider sees your traffic',
        'ru',
      ],
    ];
    for (const [snap, title, meta, flag] of cases) {
      await show(snap);
      assert.equal(await text('#stTitle'), title);
      assert.equal(await text('#stMeta'), meta);
      const f = await page.$eval('#stFlag', (el) =>
        el.hidden ? null : el.firstElementChild.outerHTML,
      );
      if (flag === null) assert.equal(f, null);
      else if (flag === 'lte') assert.match(f, /class="flag lte"/);
      else assert.match(f, new RegExp(`flags/${flag}\\.svg`));
    }
    await show(
      snapshot({
        c: {
          status: 'on',
          server_id: 'nl1',
          exit: { ip: '5.6.7.8', country_code: 'NL', city: '', lat: 0, lon: 0 },
        },
      }),
    );
    assert.equal(await text('#stMeta .mono'), '5.6.7.8');
  });

  test('main button texts and styles', async () => {
    const cases = [
      [{}, {}, 'Connect', 'primary'],
      [{}, { last_server: 'fi1' }, 'Connect · Finland', 'primary'],
      [{}, { last_server: 'lte1' }, 'Connect · LTE bypass', 'primary'],
      [{}, { last_server: 'gone' }, 'Connect', 'primary'],
      [{ status: 'error', error: 'no_server' }, { last_server: 'fi1' }, 'Connect again', 'primary'],
      [{ status: 'connecting', server_id: 'fi1' }, {}, 'Cancel', 'secondary'],
      [{ status: 'on', server_id: 'fi1' }, {}, 'Disconnect', 'secondary'],
    ];
    for (const [c, set, label, style] of cases) {
      await show(snapshot({ c, set }));
      assert.equal(await text('#mainBtn .cta-text'), label);
      assert.equal(await page.$eval('#mainBtn', (el, s) => el.classList.contains(s), style), true);
    }
  });

  test('main button sends connect or disconnect', async () => {
    await show(snapshot({ set: { last_server: 'fi1' } }));
    await page.click('#mainBtn');
    await show(snapshot({ c: { status: 'error', error: 'x' } }));
    await page.click('#mainBtn');
    assert.deepEqual(await sent('connect'), [{ serverId: null, group: null }]);
    for (const c of [
      { status: 'on', server_id: 'de1' },
      { status: 'connecting', server_id: 'de1' },
    ]) {
      await show(snapshot({ c }));
      await page.click('#mainBtn');
      assert.deepEqual(await sent('disconnect'), [{}]);
    }
  });
});

describe('warning button', () => {
  const foreign = (mode) =>
    snapshot({
      c: { status: 'on', server_id: 'de1', proxy: { kind: 'foreign', addr: '127.0.0.1:7890' } },
      set: { mode },
    });
  const toast = () =>
    page.evaluate(() => {
      const el = document.getElementById('toast');
      return [el.classList.contains('show'), el.classList.contains('err'), el.textContent.trim()];
    });

  test('reclaims: disabled until the answer, then a message by mode', async () => {
    for (const [mode, msg] of [
      ['proxy', 'Done: the system proxy goes through Pavrin again'],
      ['tun', 'Proxy turned off. Restart apps that read it only at startup, such as Claude'],
    ]) {
      await page.evaluate(() => __bridge.setAnswer('reclaim_proxy', { hold: true }));
      await show(foreign(mode));
      await page.click('#warnBtn');
      assert.equal(await page.$eval('#warnBtn', (el) => el.disabled), true);
      await page.evaluate((s) => __bridge.push(s), foreign(mode));
      assert.equal(
        await page.$eval('#warnBtn', (el) => el.disabled),
        true,
        'a redraw keeps it disabled',
      );
      await page.evaluate(() =>
        __bridge.resolve('reclaim_proxy', { ok: true, kind: 'ours', addr: null, code: null }),
      );
      await page.waitForFunction(() => !document.getElementById('warnBtn').disabled);
      assert.deepEqual(await toast(), [true, false, msg]);
    }
    assert.equal((await sent('reclaim_proxy')).length, 1);
  });

  test('a failed reclaim stays 8 s as an error; a rejection shows errText', async () => {
    await page.evaluate(() =>
      __bridge.setAnswer('reclaim_proxy', {
        value: { ok: false, kind: 'foreign', addr: '10.1.1.1:8080', code: null },
      }),
    );
    await show(foreign('proxy'));
    const timer = await page.evaluate(() => {
      const orig = window.setTimeout;
      window.__delays = [];
      window.setTimeout = (f, ms) => {
        window.__delays.push(ms);
        return orig(f, ms);
      };
      document.getElementById('warnBtn').click();
      return new Promise((r) =>
        orig(() => {
          window.setTimeout = orig;
          r(window.__delays);
        }, 50),
      );
    });
    assert.ok(timer.includes(8000), `delays ${timer}`);
    assert.deepEqual(await toast(), [
      true,
      true,
      'That didn’t work: another program has taken the proxy again (address: 10.1.1.1:8080).',
    ]);

    await page.evaluate(() =>
      __bridge.setAnswer('reclaim_proxy', { error: 'proxy:networksetup failed' }),
    );
    await show(foreign('proxy'));
    await page.click('#warnBtn');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.deepEqual(await toast(), [
      true,
      true,
      'Could not change the macOS system proxy. Check permission to change network settings.',
    ]);
  });

  test('while blocked it disconnects; a rejection shows errText', async () => {
    const blocked = snapshot({
      c: { status: 'error', error: 'killswitch_active', blocked: true },
      set: { mode: 'tun' },
    });
    await show(blocked);
    await page.click('#warnBtn');
    assert.deepEqual(await sent('disconnect'), [{}]);
    assert.equal((await sent('reclaim_proxy')).length, 0);
    await page.evaluate(() => __bridge.setAnswer('disconnect', { error: 'tun:service_timeout' }));
    await show(blocked);
    await page.click('#warnBtn');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.deepEqual(await toast(), [
      true,
      true,
      'The Pavrin service isn’t responding. Try again.',
    ]);
    await page.evaluate(() => __bridge.setAnswer('disconnect', { value: null }));
  });
});

describe('tiles', () => {
  const tiles = () =>
    page.$$eval('.tile', (els) =>
      els.map((el) => [el.children[0].textContent, el.children[1].textContent]),
    );

  test('by status', async () => {
    await show(snapshot({ c: { status: 'on', server_id: 'nl1', since: Date.now() - 3725000 } }));
    const on = await tiles();
    assert.deepEqual(
      on.map((x) => x[0]),
      ['Time', 'Download', 'Upload'],
    );
    assert.match(on[0][1], /^01:02:0[56]$/);
    assert.deepEqual(
      on.slice(1).map((x) => x[1]),
      ['↓ 0 B/s', '↑ 0 B/s'],
    );

    await show(snapshot({ c: { status: 'on', server_id: 'nl1', since: null } }));
    assert.equal((await tiles())[0][1], '00:00:00');

    await show(snapshot({ c: { status: 'connecting', server_id: 'de2' } }));
    assert.deepEqual(await tiles(), [
      ['Server', 'Germany #2'],
      ['Protocol', 'trojan'],
      ['Latency', '95 ms'],
    ]);
    const noPing = snapshot({ c: { status: 'connecting', server_id: 'lte2' } });
    await show(noPing);
    assert.deepEqual(await tiles(), [
      ['Server', 'LTE bypass #2'],
      ['Protocol', 'vless'],
      ['Latency', '—'],
    ]);

    await show(snapshot({ set: { last_server: 'fi1' } }));
    assert.deepEqual(await tiles(), [
      ['Protocol', 'hysteria2'],
      ['Mode', 'Proxy'],
      ['RU sites', 'Direct'],
    ]);
    await show(snapshot({ best: 'gb1', set: { mode: 'tun' } }));
    assert.deepEqual(await tiles(), [
      ['Protocol', 'trojan'],
      ['Mode', 'TUN'],
      ['RU sites', 'Direct'],
    ]);
    await show(snapshot({ best: null }));
    assert.deepEqual((await tiles())[0], ['Protocol', 'Auto']);
  });
});

describe('locations list', () => {
  const rows = () =>
    page.$$eval('#list .row-main', (els) =>
      els.map((el) => el.querySelector('.row-name').textContent),
    );
  const sub = (key) =>
    page.$eval(`[data-act="group"][data-key="${key}"] .row-sub`, (el) => el.textContent);

  test('groups in collation order, LTE last, the Fastest row first', async () => {
    await show(snapshot());
    assert.deepEqual(await rows(), [
      'Fastest',
      'Finland',
      'Germany',
      'Netherlands',
      'United Kingdom',
      'United States',
      'LTE bypass',
    ]);
    assert.deepEqual(await texts('#list .sec'), ['Countries · 5', 'Mobile internet']);
    await show(snapshot({ set: { lang: 'ru' } }));
    assert.deepEqual(await rows(), [
      'Самый быстрый',
      'Великобритания',
      'Германия',
      'Нидерланды',
      'Соединенные Штаты',
      'Финляндия',
      'Анти-глушилки',
    ]);
    await show(snapshot());
  });

  test('second lines', async () => {
    await show(snapshot());
    assert.equal(await sub('DE'), '2 servers · vless, trojan');
    assert.equal(await sub('FI'), '1 server · hysteria2');
    assert.equal(await sub('LTE'), 'For restricted networks');
    await show(snapshot({ c: { status: 'connecting', server_id: 'de2' } }));
    assert.equal(await sub('DE'), 'Connecting…');
    await show(snapshot({ c: { status: 'on', server_id: 'de2' } }));
    assert.equal(await sub('DE'), 'Connected · Germany #2');
    const cls = await page.$eval('[data-key="DE"]', (el) => el.closest('.grp').className);
    assert.match(cls, /active/);
    assert.match(cls, /\bon\b/);
    await show(snapshot({ set: { lang: 'ru' } }));
    assert.equal(await sub('DE'), '2 сервера · vless, trojan');
    await show(snapshot());
  });

  test('serverLabel', async () => {
    const cases = [
      [server('a', 'DE', 'Berlin # 12 ', 'vless'), 'Germany #12'],
      [server('a', 'DE', 'Berlin #2', 'vless'), 'Germany #2'],
      [server('a', 'DE', 'Berlin#7', 'vless'), 'Germany #7'],
      [server('a', 'DE', 'Berlin #3 fast', 'vless'), 'Germany'],
      [server('a', 'DE', 'Berlin 3', 'vless'), 'Germany'],
      [server('a', 'RU', 'LTE #3', 'vless', { lte: true }), 'LTE bypass #3'],
      [server('a', 'RU', 'LTE #4', 'vless', { lte: true, exit_country: 'FI' }), 'Finland #4'],
      [server('a', '', 'Somewhere', 'vless'), 'Other'],
    ];
    for (const [s, want] of cases)
      assert.equal(await page.evaluate((x) => serverLabel(x), s), want);
  });

  test('latency cells: groups, failures, unstable servers', async () => {
    const snap = snapshot({
      pings: { de1: null, fi1: null, nl1: 40, us1: 180, gb1: 400 },
      unstable: ['nl1'],
    });
    snap.sub.servers.push(server('fi2', 'FI', 'Helsinki #2', 'vless'));
    snap.pings.fi2 = null;
    await show(snap);
    const cell = (key) =>
      page.$eval(`[data-act="group"][data-key="${key}"] .ping`, (el) => [
        el.className,
        el.textContent,
      ]);
    assert.deepEqual(await cell('DE'), ['ping muted', '—'], 'one failed, one never measured');
    assert.deepEqual(await cell('FI'), ['ping muted fail', 'no response'], 'all failed');
    assert.deepEqual(await cell('NL'), ['ping q3', '40 ms'], 'a group row has no unstable mark');
    assert.deepEqual(await cell('US'), ['ping q2', '180 ms']);
    assert.deepEqual(await cell('GB'), ['ping q1', '400 ms']);
    assert.equal(
      await page.getAttribute('[data-key="FI"] .ping', 'title'),
      await page.evaluate(() => t('ping.failure_hint')),
    );

    await page.click('[data-act="fold"][data-key="NL"]');
    const srv = await page.$eval('[data-id="nl1"] .ping', (el) => [el.className, el.title]);
    assert.equal(srv[0], 'ping q1 unstable');
    assert.match(srv[1], / · Answers only some of the time$/);
    const bars = await page.$$eval('[data-id="nl1"] .bars i', (els) =>
      els.map((el) => getComputedStyle(el).backgroundColor),
    );
    assert.notEqual(bars[0], bars[1]);
    assert.equal(bars[1], bars[2]);

    await show(snapshot({ pings: {}, pinging: true }));
    assert.equal(await page.$eval('[data-key="DE"] .ping', (el) => el.textContent), '…');
  });

  test('the Fastest row', async () => {
    const sub = () => page.$eval('[data-act="fast"] .row-sub', (el) => el.textContent);
    await show(snapshot({ best: 'gb1' }));
    assert.equal(await sub(), 'Right now: United Kingdom #1');
    await show(snapshot({ best: null }));
    assert.equal(await sub(), 'Picked by latency');
    assert.equal(await page.$('[data-act="fast"] .ping'), null);
    const noBest = snapshot({ pings: { lte1: 5, us1: 70, gb1: 70, de1: null } });
    delete noBest.best;
    await show(noBest);
    assert.equal(
      await sub(),
      'Right now: United States #1',
      'lowest non-LTE latency, first on a tie',
    );
    await show(snapshot({ best: 'missing' }));
    assert.equal(await sub(), 'Picked by latency');

    await page.click('[data-act="fast"]');
    assert.deepEqual(await sent('connect'), [{ serverId: null, group: '*' }]);

    await page.fill('#q', 'ger');
    assert.equal(await page.$('[data-act="fast"]'), null, 'only with an empty search');
    await page.click('[data-tab="fav"]');
    await page.fill('#q', '');
    assert.equal(await page.$('[data-act="fast"]'), null, 'only on the first tab');
  });

  test('tabs and search', async () => {
    await show(snapshot({ set: { favorites: ['NL', 'LTE'] } }));
    await page.click('[data-tab="fav"]');
    assert.equal(await page.getAttribute('[data-tab="fav"]', 'aria-selected'), 'true');
    assert.deepEqual(await rows(), ['Netherlands', 'LTE bypass']);
    assert.deepEqual(await texts('#list .sec'), ['Favourites', 'Mobile internet']);

    await page.click('[data-tab="lte"]');
    assert.deepEqual(await rows(), ['LTE bypass']);
    assert.deepEqual(await texts('#list .sec'), ['Mobile internet']);
    assert.match(await text('#list .note'), /^Servers for mobile internet/);

    await page.click('[data-tab="all"]');
    await page.fill('#q', '  AMSTERDAM ');
    assert.deepEqual(await rows(), ['Netherlands']);
    await page.fill('#q', 'hysteria');
    assert.deepEqual(await rows(), ['Finland']);
    await page.fill('#q', 'kingdom #1');
    assert.deepEqual(await rows(), ['United Kingdom']);
    await page.fill('#q', 'gb');
    assert.deepEqual(await rows(), ['United Kingdom'], 'by country code');
    await page.fill('#q', 'nl');
    assert.deepEqual(
      await rows(),
      ['Finland', 'Netherlands', 'LTE bypass'],
      'fiNLand, an LTE exit in Finland',
    );
    await page.fill('#q', 'lte');
    assert.deepEqual(await rows(), ['LTE bypass']);
    await page.fill('#q', ' zzz ');
    assert.equal(await text('#list .empty'), 'Nothing found for “zzz”.');

    await page.fill('#q', '');
    await show(snapshot({ set: { favorites: [] } }));
    await page.click('[data-tab="fav"]');
    assert.equal(await text('#list .empty'), 'Star countries and they show up here.');
    await page.fill('#q', 'x');
    assert.equal(await text('#list .empty'), 'Nothing found for “x”.');
  });

  test('the LTE tab without LTE servers', async () => {
    const snap = snapshot();
    snap.sub.servers = snap.sub.servers.filter((s) => !s.lte);
    await show(snap);
    await page.click('[data-tab="lte"]');
    assert.equal(await text('#list .empty'), 'Nothing found for “”.');
  });

  test('clicks send connect as the row says', async () => {
    await show(snapshot({ c: { status: 'connecting', server_id: 'de1' } }));
    await page.click('[data-act="group"][data-key="DE"]');
    assert.deepEqual(await sent('connect'), [], 'the group being connected');
    await page.click('[data-act="fold"][data-key="DE"]');
    await page.click('[data-act="server"][data-id="de1"]');
    assert.deepEqual(await sent('connect'), [], 'the server being connected');
    await page.click('[data-act="server"][data-id="de2"]');
    await page.click('[data-act="group"][data-key="NL"]');
    await page.click('[data-act="group"][data-key="LTE"]');
    assert.deepEqual(await sent('connect'), [
      { serverId: 'de2', group: null },
      { serverId: null, group: 'NL' },
      { serverId: null, group: 'LTE' },
    ]);

    await show(snapshot({ c: { status: 'on', server_id: 'lte1' } }));
    await page.click('[data-act="group"][data-key="LTE"]');
    assert.deepEqual(await sent('connect'), [], 'an LTE server belongs to the LTE group');
    await page.click('[data-act="group"][data-key="FI"]');
    assert.deepEqual(await sent('connect'), [{ serverId: null, group: 'FI' }]);

    await show(snapshot({ c: { status: 'error', server_id: 'de1', error: 'core' } }));
    await page.click('[data-act="group"][data-key="DE"]');
    await page.click('[data-act="fold"][data-key="DE"]');
    await page.click('[data-act="server"][data-id="de1"]');
    assert.deepEqual(await sent('connect'), [
      { serverId: null, group: 'DE' },
      { serverId: 'de1', group: null },
    ]);
  });

  test('stars change the favourites, keeping the order of the others', async () => {
    await show(snapshot({ set: { favorites: ['FI', 'DE', 'NL'] } }));
    assert.equal(
      await page.getAttribute('[data-act="star"][data-key="DE"]', 'aria-label'),
      'Remove from favourites: Germany',
    );
    assert.equal(
      await page.getAttribute('[data-act="star"][data-key="GB"]', 'aria-label'),
      'Add to favourites: United Kingdom',
    );
    await page.click('[data-act="star"][data-key="DE"]');
    await page.waitForFunction(() => ST.settings.favorites.length === 2);
    await page.click('[data-act="star"][data-key="LTE"]');
    await page.waitForFunction(() => ST.settings.favorites.length === 3);
    assert.deepEqual(await sent('set_settings'), [
      { patch: { favorites: ['FI', 'NL'] } },
      { patch: { favorites: ['FI', 'NL', 'LTE'] } },
    ]);
    assert.equal(
      await page.getAttribute('[data-act="star"][data-key="LTE"]', 'aria-pressed'),
      'true',
    );
  });

  test('unfolded groups, tab and search survive new snapshots; so does the scroll position', async () => {
    await show(snapshot());
    await page.click('[data-act="fold"][data-key="DE"]');
    assert.equal(
      await page.getAttribute('[data-act="fold"][data-key="DE"]', 'aria-label'),
      'Servers: Germany',
    );
    assert.equal(
      await page.getAttribute('[data-act="fold"][data-key="DE"]', 'aria-expanded'),
      'true',
    );
    assert.deepEqual(await texts('.srv .srv-name'), ['Germany #1', 'Germany #2']);
    await page.fill('#q', 'e');
    await page.evaluate(
      (s) => __bridge.push(s),
      snapshot({ c: { status: 'on', server_id: 'de2' } }),
    );
    assert.deepEqual(await texts('.srv .srv-name'), ['Germany #1', 'Germany #2']);
    assert.equal(await page.inputValue('#q'), 'e');
    assert.match(await page.$eval('[data-id="de2"]', (el) => el.className), /active/);
    await page.click('[data-act="fold"][data-key="DE"]');
    assert.equal(await page.$('.srv'), null);

    await page.fill('#q', '');
    await page.evaluate(() => {
      for (const g of groups()) ui.open.add(g.key);
      renderList();
      document.getElementById('list').scrollTop = 120;
    });
    await page.evaluate((s) => __bridge.push(s), snapshot());
    assert.equal(await page.$eval('#list', (el) => el.scrollTop), 120);
  });

  test('LTE entries show the flag of their exit country', async () => {
    await show(snapshot());
    await page.click('[data-act="fold"][data-key="LTE"]');
    const flags = await page.$$eval('.srv', (els) =>
      els.map((el) => (el.querySelector('.flag') || {}).outerHTML || ''),
    );
    assert.match(flags[0], /flags\/fi\.svg/);
    assert.equal(flags[1], '');
    assert.deepEqual(await texts('.srv .srv-name'), ['Finland #1', 'LTE bypass #2']);
  });

  test('the latency button pulses at once and sends ping_servers', async () => {
    await show(snapshot());
    assert.equal(await page.$eval('#btnPing', (el) => el.disabled), false);
    await page.click('#btnPing');
    assert.deepEqual(
      await page.$eval('#btnPing', (el) => [el.disabled, el.classList.contains('pulsing')]),
      [true, true],
    );
    assert.deepEqual(await sent('ping_servers'), [{}]);
    await page.evaluate((s) => __bridge.push(s), snapshot({ pinging: true }));
    assert.equal(await page.$eval('#btnPing', (el) => el.classList.contains('pulsing')), true);
    await page.evaluate((s) => __bridge.push(s), snapshot({ pinging: false }));
    assert.deepEqual(
      await page.$eval('#btnPing', (el) => [el.disabled, el.classList.contains('pulsing')]),
      [false, false],
    );
  });
});

describe('status changes', () => {
  const toast = () =>
    page.evaluate(() => {
      const el = document.getElementById('toast');
      return el.classList.contains('show')
        ? [el.classList.contains('err'), el.textContent.trim()]
        : null;
    });
  const step = (s) =>
    page.evaluate((x) => {
      document.getElementById('toast').classList.remove('show');
      __bridge.push(x);
    }, s);

  test('messages on connect, disconnect and error; none on the first snapshot', async () => {
    await show(snapshot({ c: { status: 'on', server_id: 'nl1' } }));
    assert.equal(await toast(), null, 'the first snapshot tells nothing');
    await step(snapshot({ c: { status: 'off' } }));
    assert.deepEqual(await toast(), [false, 'VPN disconnected']);
    await step(snapshot({ c: { status: 'connecting', server_id: 'fi1' } }));
    assert.equal(await toast(), null);
    await step(snapshot({ c: { status: 'on', server_id: 'fi1' } }));
    assert.deepEqual(await toast(), [false, 'Connected: Finland #1']);
    await step(snapshot({ c: { status: 'error', error: 'http:503' } }));
    assert.deepEqual(await toast(), [
      true,
      'The subscription server returned an error (503). Try again later.',
    ]);
    await step(snapshot({ c: { status: 'off' } }));
    assert.equal(await toast(), null, 'off after error is quiet');
    await step(snapshot({ c: { status: 'on', server_id: 'gone' } }));
    assert.equal(await toast(), null, 'no server found, no message');
  });
});

describe('map chip, footer, days pill, title bar', () => {
  test('map chip', async () => {
    const chip = () =>
      page.$eval('#mapChip', (el) => [el.querySelector('.dot').className, el.textContent]);
    await show(snapshot());
    assert.deepEqual(await chip(), ['dot bad', 'VPN is off · pick a country']);
    await show(snapshot({ c: { status: 'error', blocked: true, error: 'killswitch_active' } }));
    assert.deepEqual(await chip(), ['dot bad', 'Internet blocked · kill switch']);
    await show(snapshot({ c: { status: 'connecting', server_id: 'de1' } }));
    assert.deepEqual(await chip(), ['dot warn', 'Moscow → Germany #1 · connecting']);
    await show(snapshot({ c: { status: 'on', server_id: 'nl1' } }));
    assert.deepEqual(await chip(), ['dot ok', 'Moscow → Netherlands · vless · 62 ms']);
    await show(
      snapshot({
        c: { status: 'on', server_id: 'lte2' },
        home: { ip: '1.1.1.1', country_code: 'RU', city: '', lat: 1, lon: 1 },
      }),
    );
    assert.deepEqual(await chip(), ['dot ok', 'Russia → LTE bypass #2 · vless']);
    await show(snapshot({ c: { status: 'on', server_id: 'nl1' }, home: null }));
    assert.deepEqual(await chip(), ['dot ok', 'You → Netherlands · vless · 62 ms']);
  });

  test('footer chips', async () => {
    const chips = () =>
      page.$$eval('#foot .chip', (els) =>
        els.map((el) => [
          el.querySelector('.dot').className,
          el.textContent,
          el.hasAttribute('data-open-settings'),
        ]),
      );
    await show(snapshot());
    assert.deepEqual(await chips(), [
      ['dot ok', 'Russian sites go direct', false],
      ['dot ok', 'System proxy', true],
    ]);
    await show(snapshot({ set: { mode: 'tun' } }));
    assert.deepEqual(
      (await chips()).map((c) => c[1]),
      ['Russian sites go direct', 'TUN mode'],
    );
    await show(snapshot({ set: { mode: 'tun', kill_switch: true } }));
    assert.deepEqual((await chips())[2], ['dot ok', 'Kill switch', true]);
    await show(
      snapshot({
        set: { mode: 'tun', kill_switch: true },
        c: { status: 'error', blocked: true, error: 'x' },
      }),
    );
    assert.deepEqual((await chips())[2], ['dot bad', 'Kill switch', true]);
    await show(snapshot({ set: { mode: 'proxy', kill_switch: true } }));
    assert.equal((await chips()).length, 2);
  });

  test('days pill', async () => {
    const pill = () =>
      page.$eval('#daysPill', (el) =>
        el.hidden ? null : [el.textContent, el.classList.contains('warn')],
      );
    const withExpire = (secs) => {
      const s = snapshot();
      s.sub.info.expire = secs === null ? null : Math.floor(Date.now() / 1000) + secs;
      return s;
    };
    await show(withExpire(5 * 86400 + 3600));
    assert.deepEqual(await pill(), ['5 d', true]);
    await show(withExpire(6 * 86400 + 3600));
    assert.deepEqual(await pill(), ['6 d', false]);
    await show(withExpire(-3 * 86400));
    assert.deepEqual(await pill(), ['0 d', true]);
    await show(withExpire(null));
    assert.equal(await pill(), null);
    await show(withExpire(30 * 86400));
    await show(snapshot({ sub: null }));
    assert.equal(await pill(), null, 'removing the subscription hides it');
    await show(snapshot());
  });

  test('the screen follows the subscription and closes the drawers', async () => {
    await show(snapshot());
    await page.click('#btnSettings');
    assert.equal(await page.$eval('#dSettings', (el) => el.classList.contains('open')), true);
    await show(snapshot({ sub: null }));
    assert.equal(await hidden('#vLogin'), false);
    assert.equal(await hidden('#btnAccount'), true);
    assert.equal(await page.$eval('#dSettings', (el) => el.classList.contains('open')), false);
    await show(snapshot());
    assert.equal(await hidden('#vMain'), false);
    assert.equal(await hidden('#btnAccount'), false);
  });

  test('update pill', async () => {
    await show(snapshot());
    assert.equal(await hidden('#updPill'), true);
    await show(snapshot({ update: { version: '0.3.0', notes: '' } }));
    assert.equal(await text('#updPill'), 'Update to 0.3.0');
    await page.click('#updPill');
    assert.deepEqual(await sent('install_update'), [{}]);
    await page.evaluate(
      (s) => __bridge.push(s),
      snapshot({ update: { version: '0.3.0' }, updating: true }),
    );
    assert.equal(await text('#updPill'), 'Installing…');
    assert.equal(await page.$eval('#updPill', (el) => el.disabled), true);
    await page.evaluate(() => __bridge.emit('update_progress', { got: 512, total: 1024 }));
    assert.equal(await text('#updPill'), 'Downloading 50%');
    await page.evaluate(() => __bridge.emit('update_progress', { got: 2048, total: 1024 }));
    assert.equal(await text('#updPill'), 'Downloading 100%');
    await page.evaluate(() => __bridge.emit('update_progress', { got: 2048, total: null }));
    assert.equal(await text('#updPill'), 'Installing…');

    await page.evaluate(() => __bridge.setAnswer('install_update', { error: 'signature' }));
    await show(snapshot({ update: { version: '0.3.0' } }));
    await page.click('#updPill');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await text('#toast .toast-text'), 'Couldn’t install the update. Try again later.');
  });
});

test('snapshot values reach the page as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><b class="inj">x</b>';
  const snap = snapshot({
    c: {
      status: 'on',
      server_id: 'e"1',
      exit: { ip: evil, country_code: 'NL', city: evil, lat: 0, lon: 0 },
      proxy: { kind: 'foreign', addr: evil },
    },
    home: { ip: evil, country_code: '<i>', city: evil, lat: 1, lon: 1 },
    best: 'e"1',
    update: { version: evil },
  });
  snap.sub.servers.push(
    server('e"1', 'NL', evil + ' #7', evil),
    server('<b class="inj">', '<b class="inj">', evil, 'vless'),
  );
  snap.pings['e"1'] = 20;
  await show(snap);
  await page.evaluate(() => {
    for (const g of groups()) ui.open.add(g.key);
    renderList();
  });
  await page.fill('#q', '');
  assert.equal(
    await page.$$eval(
      '#app img, #app .inj, #app i:not(.dot):not(.bars i)',
      (els) => els.filter((el) => !el.closest('.bars')).length,
    ),
    0,
  );
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.match(
    await text('#stMeta'),
    /IP <img src=x onerror="window.__pwned=1"><b class="inj">x<\/b> · <img/,
  );
  assert.equal(
    await text('#warnText'),
    `The system proxy is taken by another program (address: ${evil}). Browsers bypass Pavrin.`,
  );
  assert.ok((await texts('.srv .chip-proto')).includes(evil));
  assert.ok(
    (await texts('.srv .srv-name')).includes('Netherlands #7'),
    'the name gives the number only',
  );
  assert.ok(
    (await texts('.row-name')).includes('<b class="inj">'),
    'an unnamed country code shows as text',
  );
  assert.equal(await text('#updPill'), `Update to ${evil}`);
  await page.click('[data-act="server"][data-id="<b class=\\"inj\\">"]');
  assert.deepEqual(await sent('connect'), [{ serverId: '<b class="inj">', group: null }]);

  await show(snapshot({ c: { status: 'error', error: evil } }));
  assert.equal(await text('#stErr'), evil);
  assert.equal(await page.$$eval('#app .inj', (els) => els.length), 0);
});
