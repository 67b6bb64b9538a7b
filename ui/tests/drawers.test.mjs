// The Settings and Account drawers: every control and what it sends, the helper install box,
// the updater line, the diagnostics, the subscription card and the two-click removal.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { snapshot } from './fixtures.mjs';

const env = pageSuite();
const open = (opts = {}) => env.open({ snapshot: snapshot(), mac: true, ...opts });
const sent = (page, name) => page.evaluate((n) => __bridge.commands(n).map((c) => c.args), name);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (page, sel) => page.$eval(sel, (el) => el.hidden);
const push = (page, s) => page.evaluate((s) => __bridge.push(s), s);
const toastText = async (page) => {
  await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
  return text(page, '#toast .toast-text');
};

async function openSettings(page) {
  await page.click('#btnSettings');
  await page.waitForFunction(() => document.getElementById('dSettings').classList.contains('open'));
}

describe('Settings drawer', () => {
  test('opens at its top whatever it was scrolled to before', async () => {
    const { page } = await open({ viewport: { width: 1120, height: 480 } });
    const body = '#dSettings .drawer-body';
    await page.click('#btnSettings');
    await page.$eval(body, (el) => (el.scrollTop = el.scrollHeight));
    assert.ok((await page.$eval(body, (el) => el.scrollTop)) > 0, 'the drawer scrolls');
    await page.keyboard.press('Escape');
    await page.click('#btnSettings');
    assert.equal(await page.$eval(body, (el) => el.scrollTop), 0);
  });

  test('every switch shows its key and sends it when changed', async () => {
    const keys = [
      'kill_switch',
      'auto_failover',
      'auto_connect',
      'autostart',
      'close_to_tray',
      'notifications',
      'discord_rpc',
    ];
    const { page } = await open({ snapshot: snapshot({ set: { mode: 'tun' } }) });
    await openSettings(page);
    for (const key of keys) {
      const sel = `#dSettings input[data-key="${key}"]`;
      const before = await page.evaluate((k) => ST.settings[k], key);
      assert.equal(await page.isChecked(sel), before, key);
      await page.click(sel);
      await page.waitForFunction(([k, v]) => ST.settings[k] === v, [key, !before]);
      assert.deepEqual((await sent(page, 'set_settings')).at(-1), { patch: { [key]: !before } });
      assert.equal(await page.isChecked(sel), !before, key);
    }
    // The switches' names and hints.
    const labels = await page.$$eval('#dSettings input[data-key]', (els) =>
      els.map((el) => document.getElementById(el.getAttribute('aria-labelledby')).textContent),
    );
    assert.deepEqual(labels, [
      'Kill switch',
      'Switch servers on failure',
      'Connect on launch',
      'Start at login',
      'Hide to the tray on close',
      'macOS notifications',
      'Discord status',
    ]);
  });

  test('a refused change shows the raw error and puts the switch back', async () => {
    const { page } = await open({ answers: { set_settings: { error: 'settings: disk full' } } });
    await openSettings(page);
    await page.click('#dSettings input[data-key="notifications"]');
    assert.equal(await toastText(page), 'settings: disk full');
    assert.equal(await page.isChecked('#dSettings input[data-key="notifications"]'), true);
    assert.equal(await page.evaluate(() => ST.settings.notifications), true);
  });

  test('the kill switch works in mode tun only', async () => {
    const { page } = await open();
    await openSettings(page);
    assert.equal(await page.isDisabled('#rowKill input'), true);
    assert.equal(await text(page, '#killHint'), 'Works in TUN mode only.');
    assert.equal(await page.$eval('#rowKill', (el) => el.classList.contains('off')), true);
    await push(page, snapshot({ set: { mode: 'tun' } }));
    assert.equal(await page.isDisabled('#rowKill input'), false);
    assert.equal(
      await text(page, '#killHint'),
      'Keeps TUN active if the VPN core fails. Does not protect after the helper stops or the Mac restarts.',
    );
  });

  test('mode options and the helper install box', async () => {
    const { page } = await open({ snapshot: snapshot({ service: { installed: false } }) });
    await openSettings(page);
    const pressed = () =>
      page.$$eval('#dSettings [data-mode]', (els) =>
        els.map((el) => el.getAttribute('aria-pressed')),
      );
    assert.deepEqual(await pressed(), ['true', 'false']);
    assert.equal(await hidden(page, '#svcBox'), true);

    // "tun" without the helper only asks.
    await page.click('#dSettings [data-mode="tun"]');
    assert.deepEqual(await sent(page, 'set_settings'), []);
    assert.equal(await hidden(page, '#svcBox'), false);
    assert.equal(await text(page, '#svcTitle'), 'The Pavrin service is needed');
    assert.equal(await text(page, '#svcInstall'), 'Install service');
    assert.equal(await hidden(page, '#svcLater'), false);
    assert.deepEqual(await pressed(), ['true', 'false']);
    await page.click('#svcLater');
    assert.equal(await hidden(page, '#svcBox'), true);

    // Asking, then choosing "proxy", drops the question and sends the mode.
    await page.click('#dSettings [data-mode="tun"]');
    await page.click('#dSettings [data-mode="proxy"]');
    assert.equal(await hidden(page, '#svcBox'), true);
    assert.deepEqual(await sent(page, 'set_settings'), [{ patch: { mode: 'proxy' } }]);

    // In mode "tun" with the helper missing the box stays, without "Later".
    await push(page, snapshot({ set: { mode: 'tun' }, service: { installed: false } }));
    assert.equal(await hidden(page, '#svcBox'), false);
    assert.equal(await hidden(page, '#svcLater'), true);

    // Outdated: the update texts; installed and current: no box, "tun" is sent.
    await push(page, snapshot({ service: { installed: true, outdated: true } }));
    await page.click('#dSettings [data-mode="tun"]');
    assert.equal(await text(page, '#svcTitle'), 'Update the Pavrin service');
    assert.equal(
      await text(page, '#svcText'),
      'The network component needs updating. macOS asks for an administrator password.',
    );
    assert.equal(await text(page, '#svcInstall'), 'Update service');
    await push(page, snapshot({ service: { installed: true, outdated: false } }));
    await page.click('#dSettings [data-mode="tun"]');
    assert.equal(await hidden(page, '#svcBox'), true);
    assert.deepEqual((await sent(page, 'set_settings')).at(-1), { patch: { mode: 'tun' } });
  });

  test('installing the helper, then switching to tun', async () => {
    const { page } = await open({
      snapshot: snapshot({ service: { installed: false } }),
      answers: { install_service: { hold: true } },
    });
    await openSettings(page);
    await page.click('#dSettings [data-mode="tun"]');
    await page.click('#svcInstall');
    assert.equal(await text(page, '#svcInstall'), 'Installing…');
    assert.equal(await page.isDisabled('#svcInstall'), true);
    assert.equal(await hidden(page, '#svcLater'), true);
    await page.evaluate(() => installService());
    assert.equal((await sent(page, 'install_service')).length, 1, 'one installation at a time');

    const installed = { service: { installed: true, outdated: false } };
    await page.evaluate(
      (s) => __bridge.setAnswer('set_settings', { value: s }),
      snapshot({ ...installed, set: { mode: 'tun' } }),
    );
    await page.evaluate((s) => __bridge.resolve('install_service', s), snapshot(installed));
    assert.equal(await toastText(page), 'Service installed, TUN mode is on');
    assert.deepEqual(await sent(page, 'set_settings'), [{ patch: { mode: 'tun' } }]);
    assert.equal(await page.evaluate(() => ST.settings.mode), 'tun');
    assert.equal(await hidden(page, '#svcBox'), true);
    assert.deepEqual(
      await page.$$eval('#dSettings [data-mode]', (els) =>
        els.map((el) => el.getAttribute('aria-pressed')),
      ),
      ['false', 'true'],
    );
  });

  test('a failed installation shows its error and changes nothing', async () => {
    const { page } = await open({
      snapshot: snapshot({ service: { installed: false } }),
      answers: { install_service: { error: 'service_install_cancelled' } },
    });
    await openSettings(page);
    await page.click('#dSettings [data-mode="tun"]');
    await page.click('#svcInstall');
    assert.equal(
      await toastText(page),
      'Installation cancelled: administrator permission was not granted.',
    );
    assert.equal(await page.$eval('#toast', (el) => el.classList.contains('err')), true);
    assert.deepEqual(await sent(page, 'set_settings'), []);
    assert.equal(await text(page, '#svcInstall'), 'Install service');
    assert.equal(await page.isDisabled('#svcInstall'), false);
    assert.equal(await hidden(page, '#svcBox'), false, 'still asking');
  });

  test('the updater line: check, results and an update being installed', async () => {
    const { page } = await open({ mac: false, answers: { check_for_updates: { hold: true } } });
    await openSettings(page);
    const line = async () => [
      await text(page, '#updVersion'),
      await text(page, '#updState'),
      await text(page, '#updBtn'),
      await page.isDisabled('#updBtn'),
    ];
    // No check has answered yet: the line claims nothing.
    assert.deepEqual(await line(), ['Version 0.2.13-macos.1', '', 'Check', false]);
    await page.click('#updBtn');
    assert.deepEqual(await line(), [
      'Version 0.2.13-macos.1',
      'Checking for updates…',
      'Check',
      true,
    ]);
    await page.evaluate(() => __bridge.resolve('check_for_updates', null));
    await page.waitForFunction(() => upd.phase === 'latest');
    assert.deepEqual(await line(), [
      'Version 0.2.13-macos.1',
      'You have the latest version',
      'Check',
      false,
    ]);
    // A failed check says why: the answer is the updater's own words (without an update
    // endpoint, its refusal).
    await page.click('#updBtn');
    await page.evaluate(() =>
      __bridge.reject('check_for_updates', 'Updater does not have any endpoints set.'),
    );
    await page.waitForFunction(() => upd.phase === 'failed');
    assert.deepEqual(await line(), [
      'Version 0.2.13-macos.1',
      'Couldn’t check for updates: Updater does not have any endpoints set.',
      'Check',
      false,
    ]);
    await page.click('#updBtn');
    await page.evaluate(() => __bridge.reject('check_for_updates', ''));
    await page.waitForFunction(() => upd.phase === 'failed' && !upd.reason);
    assert.deepEqual(await line(), [
      'Version 0.2.13-macos.1',
      'Couldn’t check for updates',
      'Check',
      false,
    ]);
    assert.equal((await sent(page, 'check_for_updates')).length, 3);

    // A known update: the button installs it; progress with and without a size.
    await push(page, snapshot({ update: { version: '0.3.0', notes: '' } }));
    assert.deepEqual(await line(), [
      'Version 0.2.13-macos.1',
      'Version 0.3.0 is available',
      'Install',
      false,
    ]);
    await page.click('#updBtn');
    assert.deepEqual(await sent(page, 'install_update'), [{}]);
    await push(page, snapshot({ update: { version: '0.3.0' }, updating: true }));
    assert.deepEqual(await line(), [
      'Version 0.2.13-macos.1',
      'Version 0.3.0 is available',
      'Installing…',
      true,
    ]);
    await page.evaluate(() => __bridge.emit('update_progress', { got: 300, total: 1000 }));
    assert.equal(await text(page, '#updBtn'), 'Downloading 30%');
    await page.evaluate(() => __bridge.emit('update_progress', { got: 600, total: null }));
    assert.equal(await text(page, '#updBtn'), 'Installing…');
    assert.equal(await text(page, '#updPill'), 'Installing…');

    await page.evaluate(() => __bridge.setAnswer('install_update', { error: 'signature' }));
    await push(page, snapshot({ update: { version: '0.3.0' } }));
    await page.click('#updBtn');
    assert.equal(await toastText(page), 'Couldn’t install the update. Try again later.');
  });

  test('the updates group is hidden on macOS', async () => {
    const { page } = await open();
    await openSettings(page);
    assert.equal(await page.$eval('.set-updates', (el) => getComputedStyle(el).display), 'none');
  });

  test('diagnostics, the version and the language buttons', async () => {
    const { page } = await open({
      snapshot: snapshot({ set: { socks_port: 20001, http_port: 20002 } }),
      answers: { get_logs: { value: ['[app] start', '[app] connect'] } },
    });
    await openSettings(page);
    assert.equal(
      await text(page, '#setPorts'),
      'Local proxy: SOCKS5 127.0.0.1:20001 · HTTP 127.0.0.1:20002',
    );
    assert.equal(await text(page, '#setVersion'), 'Pavrin for macOS 0.2.13-macos.1');
    await page.click('#btnCopyLog');
    assert.equal(await toastText(page), 'Log copied');
    assert.equal(await page.evaluate(() => __bridge.clipboard), '[app] start\n[app] connect');
    await page.click('#dSettings [data-lang="ru"]');
    await page.waitForFunction(() => lang === 'ru');
    assert.deepEqual(await sent(page, 'set_settings'), [{ patch: { lang: 'ru' } }]);
    assert.equal(
      await text(page, '#setPorts'),
      'Локальный прокси: SOCKS5 127.0.0.1:20001 · HTTP 127.0.0.1:20002',
    );
    assert.equal(await text(page, '#killHint'), 'Работает только в режиме TUN.');
  });

  test("diagnostics name the running core's ports, the settings' ports once it is off", async () => {
    const set = { socks_port: 17808, http_port: 17809, lang: 'en' };
    const on = {
      status: 'on',
      server_id: 'de1',
      since: Date.now(),
      ports: { socks: 32981, http: 33809 },
    };
    const { page } = await open({ snapshot: snapshot({ set, c: on }) });
    await openSettings(page);
    assert.equal(
      await text(page, '#setPorts'),
      'Local proxy: SOCKS5 127.0.0.1:32981 · HTTP 127.0.0.1:33809',
    );
    await push(page, snapshot({ set }));
    await page.waitForFunction(() => !ST.conn.ports);
    assert.equal(
      await text(page, '#setPorts'),
      'Local proxy: SOCKS5 127.0.0.1:17808 · HTTP 127.0.0.1:17809',
    );
  });
});

describe('Account drawer', () => {
  const DAY = 86400;
  const now = () => Math.floor(Date.now() / 1000);

  async function openAccount(page) {
    await page.click('#btnAccount');
    await page.waitForFunction(() =>
      document.getElementById('dAccount').classList.contains('open'),
    );
  }

  const figures = (page) =>
    page.$$eval('.acc-fig', (els) => els.map((el) => [...el.children].map((c) => c.innerText)));

  function withInfo(info, extra = {}) {
    const s = snapshot(extra);
    Object.assign(s.sub.info, info);
    return s;
  }

  test('subscription card, figures, link and device', async () => {
    const expire = Date.UTC(2031, 6, 15, 12) / 1000;
    const { page } = await open({ snapshot: withInfo({ expire, title: '' }) });
    await openAccount(page);
    assert.equal(await text(page, '.acc-name'), 'Pavrin VPN');
    assert.equal(await text(page, '.acc-pill'), 'Active');
    assert.equal(await text(page, '.acc-until'), 'until 15 July 2031');
    const days = Math.floor((expire - Date.now() / 1000) / DAY);
    assert.equal(await text(page, '.acc-days'), `${days}days left`);
    const figs = await figures(page);
    assert.deepEqual(figs, [
      ['TRAFFIC', '8.9 GB', 'Unlimited'],
      ['UPDATED', '10 min ago', 'Every 12 h'],
    ]);
    assert.equal(await text(page, '.acc-url'), 'https://sub.pavrin.net/s/Ab12••••••Ef56');
    assert.equal(await text(page, '.acc-dev'), 'MacBook Pro · macOS 14.5');
    assert.equal(await text(page, '.acc-id'), 'ID a1b2c3d4');

    await push(
      page,
      withInfo(
        { expire, total: 200 * 1024 ** 3, update_interval_h: 1, title: 'Family' },
        { set: { lang: 'ru' } },
      ),
    );
    assert.equal(await text(page, '.acc-name'), 'Family');
    assert.equal(await text(page, '.acc-until'), 'до 15 июля 2031 г.');
    const ru = await figures(page);
    assert.deepEqual(ru, [
      ['ТРАФИК', '8,9 ГБ', 'из 200 ГБ'],
      ['ОБНОВЛЕНО', '10 мин назад', 'Каждый час'],
    ]);
    // Russian plural forms of the days left.
    for (const [n, form] of [
      [21, 'день'],
      [22, 'дня'],
      [25, 'дней'],
      [11, 'дней'],
    ]) {
      await push(page, withInfo({ expire: now() + n * DAY + 3600 }, { set: { lang: 'ru' } }));
      assert.equal(await text(page, '.acc-days'), `${n}${form} осталось`);
    }
  });

  test('expiry: the expired pill, days clamped at 0; no end date', async () => {
    const { page } = await open({ snapshot: withInfo({ expire: now() - 3 * DAY }) });
    await openAccount(page);
    assert.equal(await text(page, '.acc-pill'), 'Expired');
    assert.equal(await page.$eval('.acc-pill', (el) => el.classList.contains('bad')), true);
    assert.equal(await text(page, '.acc-days b'), '0');
    assert.equal(await text(page, '.acc-days span'), 'days left');
    await push(page, withInfo({ expire: now() + DAY + 60 }));
    assert.equal(await text(page, '.acc-days'), '1day left');
    await push(page, withInfo({ expire: null }));
    assert.equal(await text(page, '.acc-nolimit'), 'No expiry date');
    assert.equal(await page.$('.acc-days'), null);
    assert.equal(await text(page, '.acc-pill'), 'Active');
    assert.equal(await hidden(page, '#daysPill'), true);
  });

  // The last day is "less than a day", never expired; expired starts at the end time itself.
  test('the last day and the end of the subscription, in both languages', async () => {
    const at = Date.UTC(2031, 6, 15, 12);
    const end = (secs) => at / 1000 + secs;
    const { page } = await open({ clock: at, snapshot: withInfo({ expire: end(30 * DAY) }) });
    await openAccount(page);
    const card = () =>
      page.evaluate(() => {
        const q = (sel) => document.querySelector(sel);
        return [
          q('.acc-pill').textContent,
          q('.acc-pill').classList.contains('bad'),
          q('.acc-days').textContent,
          q('#daysPill .pill-text').textContent,
          q('#daysPill').classList.contains('warn'),
        ];
      });
    const cases = [
      // [seconds to the end, English card, Russian card]
      [
        DAY,
        ['Active', false, '1day left', '1 d', true],
        ['Активна', false, '1день осталось', '1 дн.', true],
      ],
      [
        DAY - 1,
        ['Active', false, '< 1day left', '< 1 d', true],
        ['Активна', false, '< 1дня осталось', '< 1 дн.', true],
      ],
      [
        23 * 3600,
        ['Active', false, '< 1day left', '< 1 d', true],
        ['Активна', false, '< 1дня осталось', '< 1 дн.', true],
      ],
      [
        3600,
        ['Active', false, '< 1day left', '< 1 d', true],
        ['Активна', false, '< 1дня осталось', '< 1 дн.', true],
      ],
      [
        1,
        ['Active', false, '< 1day left', '< 1 d', true],
        ['Активна', false, '< 1дня осталось', '< 1 дн.', true],
      ],
      [
        0,
        ['Expired', true, '0days left', '0 d', true],
        ['Истекла', true, '0дней осталось', '0 дн.', true],
      ],
      [
        -1,
        ['Expired', true, '0days left', '0 d', true],
        ['Истекла', true, '0дней осталось', '0 дн.', true],
      ],
    ];
    for (const [secs, en, ru] of cases) {
      await push(page, withInfo({ expire: end(secs) }));
      assert.deepEqual(await card(), en, `${secs} s, English`);
      await push(page, withInfo({ expire: end(secs) }, { set: { lang: 'ru' } }));
      assert.deepEqual(await card(), ru, `${secs} s, Russian`);
    }
  });

  test('copy and refresh; the buttons stay busy across a rebuild', async () => {
    const { page } = await open({
      answers: {
        get_sub_url: { value: 'https://sub.pavrin.net/s/Ab12Cd34Ef56' },
        refresh_subscription: { hold: true },
      },
    });
    await openAccount(page);
    await page.click('#accBody [data-act="copy"]');
    assert.equal(await toastText(page), 'Copied');
    assert.equal(
      await page.evaluate(() => __bridge.clipboard),
      'https://sub.pavrin.net/s/Ab12Cd34Ef56',
    );

    await page.click('#accBody [data-act="refresh"]');
    const busyState = () =>
      page.$$eval('[data-refresh-sub]', (els) =>
        els.map((el) => [el.disabled, el.classList.contains('spinning')]),
      );
    assert.deepEqual(await busyState(), [
      [true, true],
      [true, true],
    ]);
    await push(page, snapshot()); // the drawer is rebuilt while the refresh runs
    assert.deepEqual(await busyState(), [
      [true, true],
      [true, true],
    ]);
    await page.click('#btnRefresh', { force: true });
    assert.equal((await sent(page, 'refresh_subscription')).length, 1);
    await page.evaluate((s) => __bridge.resolve('refresh_subscription', s), snapshot());
    assert.equal(await toastText(page), 'Subscription updated');
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-refresh-sub]')].every((el) => !el.disabled),
    );
    assert.deepEqual(await busyState(), [
      [false, false],
      [false, false],
    ]);
  });

  test('the account and support buttons open their links', async () => {
    const s = snapshot();
    s.sub.info.support_url = 'https://help.example/chat';
    const { page } = await open({ snapshot: s });
    await openAccount(page);
    await page.click('#accBody [data-open-site]');
    await page.click('#accBody [data-open-support]');
    assert.deepEqual(
      (await sent(page, 'opener.openUrl')).map((a) => a.url),
      ['https://pavrin.net/', 'https://help.example/chat'],
    );
  });

  test('removal takes two clicks within 3 s; later it only arms again', async () => {
    const { page } = await open({ clock: true });
    await openAccount(page);
    const label = () => text(page, '#accBody [data-act="logout"]');
    await page.click('#accBody [data-act="logout"]');
    assert.equal(await label(), 'Click again to remove');
    await page.clock.runFor(3001);
    assert.equal(await label(), 'Remove subscription');
    await page.click('#accBody [data-act="logout"]');
    assert.equal(await label(), 'Click again to remove', 'a click after 3 s arms again');
    assert.deepEqual(await sent(page, 'remove_subscription'), []);

    // A rebuild (new snapshot) disarms.
    await push(page, snapshot());
    assert.equal(await label(), 'Remove subscription');
    await page.click('#accBody [data-act="logout"]');
    await page.clock.runFor(2000);
    await page.evaluate(() =>
      __bridge.setAnswer('remove_subscription', { value: Object.assign(ST, { sub: null }) }),
    );
    await page.click('#accBody [data-act="logout"]');
    await page.waitForFunction(() => ui.screen === 'login');
    assert.deepEqual(await sent(page, 'remove_subscription'), [{}]);
    assert.equal(await hidden(page, '#vLogin'), false);
    assert.equal(await page.$eval('#dAccount', (el) => el.classList.contains('open')), false);
  });

  test('a refused removal says why', async () => {
    const { page } = await open({
      answers: { remove_subscription: { error: 'storage_keychain' } },
    });
    await openAccount(page);
    await page.click('#accBody [data-act="logout"]');
    await page.click('#accBody [data-act="logout"]');
    assert.equal(
      await toastText(page),
      'Could not save the subscription with Keychain. Allow Pavrin access to its key and retry.',
    );
    assert.equal(await page.evaluate(() => ui.screen), 'main');
  });
});

test('snapshot values reach both drawers as text', async () => {
  const evil = `<img src=x onerror="window.__pwned=1"><b class='inj'>x</b>`;
  const s = snapshot({ version: evil, device: { hwid: evil, name: evil, os: evil } });
  Object.assign(s.sub.info, { title: evil });
  s.sub.url_masked = evil;
  s.settings.socks_port = evil;
  const { page } = await open({ snapshot: s });
  await page.click('#btnAccount');
  await page.waitForFunction(() => document.getElementById('dAccount').classList.contains('open'));
  assert.equal(await text(page, '.acc-name'), evil);
  assert.equal(await text(page, '.acc-url'), evil);
  assert.equal(await text(page, '.acc-dev'), `${evil} · macOS ${evil}`);
  assert.equal(await text(page, '.acc-id'), `ID ${evil}`);
  assert.equal(await text(page, '#setVersion'), `Pavrin for macOS ${evil}`);
  assert.match(await text(page, '#setPorts'), /SOCKS5 127\.0\.0\.1:<img/);
  assert.equal(await page.$$eval('#app img, #app .inj', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
