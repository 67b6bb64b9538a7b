// The page's shared rules: error texts, messages, texts and plurals, formatting helpers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setup } from './harness.mjs';
import { snapshot } from './fixtures.mjs';

let env;
let mac; // a page on macOS
let win; // a page elsewhere

before(async () => {
  env = await setup();
  mac = await env.open({ snapshot: snapshot(), mac: true });
  win = await env.open({ snapshot: snapshot(), mac: false });
});
after(() => env.close());

// Runs fn(arg) in the page with the language and mode given.
function inPage(p, fn, arg, { language = 'en', mode = 'proxy', noSnapshot = false } = {}) {
  return p.page.evaluate(
    ([src, arg, language, mode, noSnapshot]) => {
      const saved = ST;
      lang = language;
      if (noSnapshot) ST = null;
      else ST.settings.mode = mode;
      try {
        return new Function('return (' + src + ')')()(arg);
      } finally {
        ST = saved;
      }
    },
    [fn.toString(), arg, language, mode, noSnapshot],
  );
}

describe('errText', () => {
  const lteVals = { lte: 'lte.name', tab: 'tab.lte' };
  // [code, expected key, values (texts named by key are looked up), page options]
  const table = [
    [null, null],
    [undefined, null],
    ['', null],
    ['device_limit', 'err.device_limit'],
    ['invalid_url', 'err.invalid_url'],
    ['network:timed out', 'err.network'],
    ['network_changed', 'err.network'],
    ['http:404', 'err.http404'],
    ['http:503', 'err.http', { code: '503' }],
    ['http:', 'err.http', { code: '' }],
    ['empty', 'err.empty'],
    ['parse:expected value at line 1', 'err.parse'],
    ['no_server', 'err.no_server'],
    ['no_subscription', 'err.no_subscription'],
    ['server_unreachable', 'err.server_unreachable.proxy', lteVals, { mode: 'proxy' }],
    ['server_unreachable', 'err.server_unreachable', lteVals, { mode: 'tun' }],
    ['server_unreachable', 'err.server_unreachable', lteVals, { noSnapshot: true }],
    ['server_stopped', 'err.server_stopped'],
    ['core_crashed', 'err.core_crashed'],
    ['core_timeout', 'err.core'],
    ['core_exited', 'err.core'],
    ['proxy:networksetup failed', 'err.proxy'],
    ['storage_keychain', 'err.storage_keychain'],
    ['tun:storage_keychain', 'err.storage_keychain'],
    ['tun:vpn_conflict', 'err.vpn_conflict'],
    ['vpn_conflict', 'err.vpn_conflict'],
    ['tun:network_changed', 'err.network_changed'],
    ['service_missing', 'err.service_missing'],
    ['tun:service_missing', 'err.service_missing'],
    ['tun:service_outdated', 'err.service_outdated'],
    ['service_install_cancelled', 'err.service_cancelled'],
    ['service_install_failed: exit 1', 'err.service_install'],
    ['service_install:', 'err.service_install'],
    ['service_install: \n', 'err.service_install'],
    ['service_install:not responding', 'err.service_install.reason', { reason: 'not responding' }],
    [
      'tun:service_install:sing-box missing',
      'err.service_install.reason',
      { reason: 'sing-box missing' },
    ],
    [
      'service_install:0:55: execution error: No user interaction allowed. (-1713)\n',
      'err.service_install.reason',
      { reason: 'No user interaction allowed. (-1713)' },
    ],
    ['tun:service_timeout', 'err.service_busy'],
    ['service', 'err.service_busy'],
    ['killswitch_active', 'err.killswitch_active'],
    ['tun:killswitch_active', 'err.killswitch_active'],
    ['tun:no_traffic', 'err.tun'],
    ['tun:network', 'err.tun'],
    ['tun:tun:vpn_conflict', 'err.tun'],
    ['tun:', 'err.tun'],
    [
      'app_routes: maximum 256 entries',
      'app_routes: maximum 256 entries',
      undefined,
      { raw: true },
    ],
    ['Too many application icons', 'Too many application icons', undefined, { raw: true }],
    ['TUN:vpn_conflict', 'TUN:vpn_conflict', undefined, { raw: true }],
  ];

  for (const [code, key, vals, opts = {}] of table) {
    test(`${JSON.stringify(code)} -> ${key}`, async () => {
      const got = await inPage(mac, (c) => errText(c), code, opts);
      if (key === null) return assert.equal(got, '');
      if (opts.raw) return assert.equal(got, key);
      const want = await inPage(
        mac,
        ([k, v]) => {
          const filled = {};
          for (const n of Object.keys(v || {})) filled[n] = v[n] in I18N.en ? t(v[n]) : v[n];
          return t(k, filled);
        },
        [key, vals],
        opts,
      );
      assert.ok(!want.startsWith('err.'), `${key} has a text`);
      assert.equal(got, want);
    });
  }

  test('server_unreachable tells whether the system proxy was left off', async () => {
    const proxy = await inPage(mac, () => errText('server_unreachable'), null, { mode: 'proxy' });
    const tun = await inPage(mac, () => errText('server_unreachable'), null, { mode: 'tun' });
    assert.match(proxy, /system proxy was not turned on/);
    assert.match(proxy, /“LTE bypass” or “For LTE”/);
    assert.doesNotMatch(tun, /system proxy/);
  });

  test('a connection that dropped says so, in neither mode of a proxy never turned on', async () => {
    for (const mode of ['proxy', 'tun']) {
      const got = await inPage(mac, () => errText('server_stopped'), null, { mode });
      assert.equal(got, 'The server stopped responding.');
    }
  });

  test('the texts only the Mac has are keys elsewhere', async () => {
    for (const code of ['tun:vpn_conflict', 'storage_keychain', 'tun:network_changed']) {
      const got = await inPage(win, (c) => errText(c), code);
      assert.match(got, /^err\.(vpn_conflict|storage_keychain|network_changed)$/);
    }
    assert.equal(await inPage(win, () => t('err.vpn_conflict')), 'err.vpn_conflict');
  });
});

describe('reclaimFailText', () => {
  const table = [
    [
      { ok: false, kind: 'foreign', addr: '127.0.0.1:8080' },
      false,
      'That didn’t work: another program has taken the proxy again (address: 127.0.0.1:8080).',
    ],
    [
      { ok: false, kind: 'foreign', addr: null },
      false,
      'That didn’t work: another program has taken the proxy again (address: ?).',
    ],
    [
      { ok: false, kind: 'foreign', addr: '10.0.0.1:3128' },
      true,
      'Couldn’t turn the proxy off: another program has taken the proxy again (address: 10.0.0.1:3128).',
    ],
    [
      { ok: false, kind: 'ours', code: 14 },
      false,
      'That didn’t work: macOS refused to change the network setting (code 14). Check user permissions and network filters.',
    ],
    [
      { ok: false, kind: 'ours', code: 0 },
      true,
      'Couldn’t turn the proxy off: macOS refused to change the network setting (code 0). Check user permissions and network filters.',
    ],
    [
      { ok: false, kind: 'ours', code: null },
      false,
      'That didn’t work: the setting was saved but undone right away. Antivirus software usually does this: add Pavrin to its exclusions or turn off its proxy settings protection.',
    ],
  ];
  for (const [res, tun, want] of table) {
    test(`${JSON.stringify(res)} tun=${tun}`, async () => {
      assert.equal(await inPage(mac, ([r, tn]) => reclaimFailText(r, tn), [res, tun]), want);
    });
  }
});

describe('texts', () => {
  test('a key missing in English falls back to Russian, then to the key', async () => {
    const got = await mac.page.evaluate(() => {
      lang = 'en';
      I18N.ru['test.ru_only'] = 'только по-русски';
      const r = [t('test.ru_only'), t('no.such.key'), t('ms', { n: 5 })];
      delete I18N.ru['test.ru_only'];
      return r;
    });
    assert.deepEqual(got, ['только по-русски', 'no.such.key', '5 ms']);
  });

  test('every occurrence of a placeholder is filled', async () => {
    const got = await mac.page.evaluate(() => {
      I18N.en['test.twice'] = '{a}-{b}-{a}';
      lang = 'en';
      const r = t('test.twice', { a: 1, b: '$&' });
      delete I18N.en['test.twice'];
      return r;
    });
    assert.equal(got, '1-$&-1');
  });

  test('both languages hold the same keys in the same order', async () => {
    for (const p of [mac, win]) {
      const [ru, en] = await p.page.evaluate(() => [Object.keys(I18N.ru), Object.keys(I18N.en)]);
      assert.deepEqual(en, ru);
    }
  });

  test('plural picks the Russian and English forms', async () => {
    const ru = {
      1: '.1',
      21: '.1',
      101: '.1',
      2: '.2',
      3: '.2',
      4: '.2',
      22: '.2',
      0: '.5',
      5: '.5',
      11: '.5',
      12: '.5',
      14: '.5',
      19: '.5',
      111: '.5',
      112: '.5',
      25: '.5',
    };
    const en = { 1: '.1', 0: '.5', 2: '.5', 21: '.5', 11: '.5' };
    for (const [language, table] of [
      ['ru', ru],
      ['en', en],
    ]) {
      for (const [n, form] of Object.entries(table)) {
        const got = await inPage(mac, (x) => plural(x, 'srv'), Number(n), { language });
        const want = await inPage(mac, (k) => t(k), 'srv' + form, { language });
        assert.equal(got, want, `${language} ${n}`);
      }
    }
  });

  test('the Mac layer rewrites the shared texts', async () => {
    const got = await inPage(mac, () => [
      t('set.autostart'),
      t('set.version', { v: '0.2.13' }),
      t('set.notif'),
      t('svc.text'),
    ]);
    assert.deepEqual(got.slice(0, 3), [
      'Start at login',
      'Pavrin for macOS 0.2.13',
      'macOS notifications',
    ]);
    assert.match(got[3], /macOS asks for an administrator password/);
    const leftovers = await mac.page.evaluate(() =>
      ['ru', 'en'].flatMap((l) => Object.values(I18N[l]).filter((s) => s.includes('Windows'))),
    );
    assert.deepEqual(leftovers, []);
    const plain = await inPage(win, () => [t('set.autostart'), t('set.version', { v: '1' })]);
    assert.deepEqual(plain, ['Start with Windows', 'Pavrin for Windows 1']);
  });
});

describe('formatting', () => {
  test('fmtBytes and fmtSpeed', async () => {
    const table = [
      [1536, 'en', '1.5 KB'],
      [1536, 'ru', '1,5 КБ'],
      [123456789, 'en', '118 MB'],
      [123456789, 'ru', '118 МБ'],
      [0, 'en', '0 B'],
      [1023, 'en', '1023 B'],
      [1024, 'en', '1.0 KB'],
      [102400, 'en', '100 KB'],
      [100.4, 'en', '100 B'],
      [2 * 1024 ** 5, 'en', '2048 TB'],
      ['abc', 'en', '0 B'],
      [null, 'ru', '0 Б'],
      [undefined, 'en', '0 B'],
    ];
    for (const [v, language, want] of table) {
      assert.equal(
        await inPage(mac, (x) => fmtBytes(x), v, { language }),
        want,
        `${v} ${language}`,
      );
    }
    assert.equal(await inPage(mac, (x) => fmtSpeed(x), 1536, { language: 'en' }), '1.5 KB/s');
    assert.equal(await inPage(mac, (x) => fmtSpeed(x), 1536, { language: 'ru' }), '1,5 КБ/с');
  });

  test('fmtTime', async () => {
    const table = [
      [3725000, '01:02:05'],
      [0, '00:00:00'],
      [999, '00:00:00'],
      [-5000, '00:00:00'],
      [100 * 3600 * 1000, '100:00:00'],
      [59 * 60 * 1000 + 59999, '00:59:59'],
    ];
    for (const [ms, want] of table) assert.equal(await inPage(mac, (x) => fmtTime(x), ms), want);
  });

  test('daysLeft and ago', async () => {
    const got = await mac.page.evaluate(() => {
      lang = 'en';
      const now = Date.now() / 1000;
      return [
        daysLeft(now + 5 * 86400 + 3600),
        daysLeft(now + 3600),
        daysLeft(now - 3600),
        daysLeft(now - 2 * 86400 - 10),
        ago(now - 30),
        ago(now - 125),
        ago(now - 7300),
      ];
    });
    assert.deepEqual(got, [5, 0, -1, -3, 'just now', '2 min ago', '2 h ago']);
  });

  test('winName', async () => {
    assert.equal(await inPage(mac, (x) => winName(x), '14.5'), 'macOS 14.5');
    const table = [
      ['10.0.22631', 'Windows 11 (22631)'],
      ['10.0.22000.1', 'Windows 11 (22000)'],
      ['10.0.19045', 'Windows 10 (19045)'],
      ['10.0', 'Windows 10 (10.0)'],
    ];
    for (const [os, want] of table) assert.equal(await inPage(win, (x) => winName(x), os), want);
  });

  test('cname names countries in the page language and caches them', async () => {
    const got = await mac.page.evaluate(() => {
      const out = [];
      for (const l of ['en', 'ru']) {
        lang = l;
        out.push(
          cname(''),
          cname('UN'),
          cname(null),
          cname('DE'),
          cname('de'),
          cname('QQ'),
          cname('gb-eng'),
        );
      }
      return [out, names.has('enDE'), names.has('ruDE')];
    });
    assert.deepEqual(got, [
      [
        'Other',
        'Other',
        'Other',
        'Germany',
        'Germany',
        'QQ',
        'gb-eng',
        'Другое',
        'Другое',
        'Другое',
        'Германия',
        'Германия',
        'QQ',
        'gb-eng',
      ],
      true,
      true,
    ]);
  });

  test('esc', async () => {
    const got = await mac.page.evaluate(() => [esc('<b a="1">&\'x\''), esc(null), esc(7)]);
    assert.deepEqual(got, ["&lt;b a=&quot;1&quot;&gt;&amp;'x'", '', '7']);
  });
});

test('no page errors', () => {
  assert.deepEqual([...mac.errors, ...win.errors], []);
});
