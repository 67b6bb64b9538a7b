// Page start, the events the page handles, the message strip, document-wide handlers and the
// macOS layer.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { until } from './harness.mjs';
import { snapshot } from './fixtures.mjs';

const env = pageSuite();

const open = (opts) => env.open(opts);

const sent = (page, name) => page.evaluate((n) => __bridge.commands(n), name);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const isHidden = (page, sel) => page.$eval(sel, (el) => el.hidden);

describe('page start', () => {
  test('subscribes, asks for the state and renders, in this order', async () => {
    const { page } = await open({ snapshot: snapshot() });
    const log = await page.evaluate(() => __bridge.log.slice());
    assert.deepEqual(log, [
      'listen:state',
      'listen:app-visibility',
      'listen:update_progress',
      'window.isVisible',
      'listen:stats',
      'listen:ping',
      'invoke:get_state',
    ]);
    assert.equal(await isHidden(page, '#vMain'), false);
    assert.equal(await isHidden(page, '#vLogin'), true);
  });

  test('nothing is rendered before get_state answers; the theme group is there already', async () => {
    const { page } = await open({
      snapshot: snapshot(),
      answers: { get_state: { hold: true } },
      wait: false,
    });
    await page.waitForFunction(() => __bridge.heldCount('get_state') === 1);
    assert.equal(await isHidden(page, '#vMain'), true);
    assert.equal(await isHidden(page, '#vLogin'), true);
    assert.equal(await page.locator('#dSettings .theme-btn').count(), 3);
    await page.evaluate(() => __bridge.resolve('get_state', __bridgeConfig.snapshot));
    await page.waitForFunction(() => !document.getElementById('vMain').hidden);
  });

  test('without a subscription the onboarding screen shows', async () => {
    const { page } = await open({ snapshot: snapshot({ sub: null }) });
    assert.equal(await isHidden(page, '#vLogin'), false);
    assert.equal(await isHidden(page, '#vMain'), true);
    assert.equal(await isHidden(page, '#btnAccount'), true);
    assert.equal(await isHidden(page, '#daysPill'), true);
  });

  // The start reads the stored subscription after the page has its first state: until the
  // state says the read ended, a user who has a subscription must not see onboarding flash.
  describe('while the stored subscription is read', () => {
    const table = [
      ['a subscription was read: the list', snapshot(), '#vMain'],
      ['none was read: onboarding', snapshot({ sub: null }), '#vLogin'],
    ];
    for (const [name, next, shown] of table) {
      test(`neither screen shows; then ${name}`, async () => {
        const { page } = await open({ snapshot: snapshot({ sub: null, sub_loading: true }) });
        assert.equal(await isHidden(page, '#vLogin'), true);
        assert.equal(await isHidden(page, '#vMain'), true);
        assert.equal(await isHidden(page, '#btnAccount'), true);
        await page.evaluate((s) => __bridge.emit('state', s), next);
        await page.waitForFunction((sel) => !document.querySelector(sel).hidden, shown);
        const other = shown === '#vMain' ? '#vLogin' : '#vMain';
        assert.equal(await isHidden(page, other), true);
      });
    }
  });

  test('a rejected get_state is asked again until it answers', async () => {
    const { page } = await open({
      snapshot: snapshot(),
      answers: { get_state: { error: 'not ready' } },
      wait: false,
    });
    await page.waitForFunction(() => __bridge.commands('get_state').length >= 1);
    assert.equal(await isHidden(page, '#vMain'), true);
    await page.evaluate(() => __bridge.setAnswer('get_state', { value: __bridgeConfig.snapshot }));
    await page.waitForFunction(() => !document.getElementById('vMain').hidden, null, {
      timeout: 5000,
    });
  });

  describe('first-run language', () => {
    const table = [
      ['ru-RU', 'ru'],
      ['ru', 'ru'],
      ['RU', 'ru'],
      ['en-US', 'en'],
      ['de-DE', 'en'],
      ['uk-UA', 'en'],
    ];
    for (const [browser, want] of table) {
      test(`browser ${browser} stores ${want}`, async () => {
        const { page } = await open({
          snapshot: snapshot({ set: { lang: '' } }),
          language: browser,
        });
        await page.waitForFunction(() => __bridge.commands('set_settings').length === 1);
        assert.deepEqual((await sent(page, 'set_settings'))[0].args, { patch: { lang: want } });
        assert.equal(await page.evaluate(() => [lang, ST.settings.lang].join()), `${want},${want}`);
        assert.equal(await page.getAttribute('html', 'lang'), want);
      });
    }

    test('a stored language is not asked for again', async () => {
      const { page } = await open({
        snapshot: snapshot({ set: { lang: 'ru' } }),
        language: 'en-US',
      });
      assert.equal((await sent(page, 'set_settings')).length, 0);
      assert.equal(await text(page, '[data-tab="all"]'), 'Все');
    });

    test('a refused first-run language still renders in the browser language', async () => {
      const { page } = await open({
        snapshot: snapshot({ set: { lang: '' } }),
        language: 'ru-RU',
        answers: { set_settings: { error: 'disk full' } },
      });
      assert.equal(await text(page, '[data-tab="all"]'), 'Все');
      assert.equal(await page.evaluate(() => ST.settings.lang), '');
    });
  });
});

describe('events', () => {
  test('"state" replaces the snapshot and redraws; the language follows the settings', async () => {
    const { page } = await open({ snapshot: snapshot() });
    assert.equal(await text(page, '[data-tab="fav"]'), 'Favourites');
    await page.evaluate((s) => __bridge.push(s), snapshot({ set: { lang: 'ru' } }));
    assert.equal(await text(page, '[data-tab="fav"]'), 'Избранное');
    assert.equal(await page.getAttribute('#wClose', 'aria-label'), 'Закрыть');
    assert.equal(await page.getAttribute('#q', 'placeholder'), 'Страна или сервер');
  });

  test('"stats" redraws the tiles only while connected; a status change drops the figures', async () => {
    const on = snapshot({ c: { status: 'on', server_id: 'nl1', since: Date.now() } });
    const { page } = await open({ snapshot: on });
    assert.equal(await text(page, '.tile.down .tile-v'), '↓ 0 B/s');
    await page.evaluate(() => __bridge.emit('stats', { up: 2048, down: 3 * 1048576, extra: 1 }));
    assert.equal(await text(page, '.tile.down .tile-v'), '↓ 3.0 MB/s');
    assert.equal(await text(page, '.tile.up .tile-v'), '↑ 2.0 KB/s');

    await page.evaluate(
      (s) => __bridge.push(s),
      snapshot({ c: { status: 'connecting', server_id: 'nl1' } }),
    );
    await page.evaluate(() => __bridge.emit('stats', { up: 1, down: 1 }));
    assert.equal(await text(page, '.tiles .tile:first-child .tile-k'), 'Server');
    assert.equal(await page.evaluate(() => stats && stats.up), 1);
    await page.evaluate((s) => __bridge.push(s), snapshot({ c: { status: 'off' } }));
    assert.equal(await page.evaluate(() => stats), null);
    await page.evaluate((s) => __bridge.push(s), on);
    assert.equal(await text(page, '.tile.down .tile-v'), '↓ 0 B/s');
  });

  test('the clock tile ticks every second and stops while the window is hidden', async () => {
    const start = Date.now();
    const { page } = await open({
      snapshot: snapshot({ c: { status: 'on', server_id: 'nl1', since: start - 5000 } }),
      clock: start,
    });
    assert.equal(await text(page, '.tile.time .tile-v'), '00:00:05');
    await page.clock.runFor(3000);
    assert.equal(await text(page, '.tile.time .tile-v'), '00:00:08');
    await page.evaluate(() => __bridge.emit('app-visibility', false));
    assert.equal(await page.evaluate(() => appHidden), true);
    await page.clock.runFor(3000);
    assert.equal(await text(page, '.tile.time .tile-v'), '00:00:08');
    await page.evaluate(() => __bridge.emit('app-visibility', true));
    assert.equal(await text(page, '.tile.time .tile-v'), '00:00:11');
  });

  test('a window that starts hidden counts as hidden', async () => {
    const { page } = await open({ snapshot: snapshot(), visible: false });
    await page.waitForFunction(() => appHidden === true);
  });

  test('"ping" changes one latency in place; before the first snapshot it is ignored', async () => {
    const { page } = await open({
      snapshot: snapshot(),
      answers: { get_state: { hold: true } },
      wait: false,
    });
    await page.waitForFunction(() => __bridge.heldCount('get_state') === 1);
    await page.evaluate(() => __bridge.emit('ping', { id: 'de1', ms: 5 }));
    await page.evaluate(() => __bridge.resolve('get_state', __bridgeConfig.snapshot));
    await page.waitForFunction(() => ui.screen === 'main');
    assert.equal(await page.evaluate(() => ST.pings.de1), 48);

    await page.evaluate(() => __bridge.emit('ping', { id: 'gb1', ms: null }));
    await page.evaluate(() => __bridge.emit('ping', { id: 'new1', ms: 33 }));
    await until(
      page,
      'the GB row shows its failed latency',
      () =>
        document.querySelector('[data-act="group"][data-key="GB"] .ping').textContent ===
        'no response',
    );
    assert.deepEqual(await page.evaluate(() => [ST.pings.gb1, ST.pings.new1]), [null, 33]);
  });
});

describe('toast', () => {
  test('a second message replaces the first and is shown for its full time', async () => {
    const { page } = await open({ snapshot: snapshot(), clock: true });
    const shown = () => page.$eval('#toast', (el) => el.classList.contains('show'));
    await page.evaluate(() => toast('first'));
    await page.clock.runFor(2000);
    await page.evaluate(() => toast('second', true));
    assert.equal(await text(page, '#toast .toast-text'), 'second');
    assert.equal(await page.$eval('#toast', (el) => el.classList.contains('err')), true);
    assert.equal(await page.getAttribute('#toast use', 'href'), '#i-alert');
    await page.clock.runFor(3100);
    assert.equal(await shown(), true);
    await page.clock.runFor(200);
    assert.equal(await shown(), false);

    await page.evaluate(() => toast('long', false, 8000));
    assert.equal(await page.getAttribute('#toast use', 'href'), '#i-check');
    await page.clock.runFor(7900);
    assert.equal(await shown(), true);
    await page.clock.runFor(200);
    assert.equal(await shown(), false);
  });

  test('a refused set_settings shows the raw error and keeps the stored settings', async () => {
    const { page } = await open({
      snapshot: snapshot(),
      answers: { set_settings: { error: 'favorites: invalid type' } },
    });
    await page.click('[data-act="star"][data-key="DE"]');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await text(page, '#toast .toast-text'), 'favorites: invalid type');
    assert.equal(
      await page.getAttribute('[data-act="star"][data-key="DE"]', 'aria-pressed'),
      'false',
    );
    assert.deepEqual(await page.evaluate(() => ST.settings.favorites), []);
  });
});

describe('commands with answers', () => {
  test('refreshing the subscription: one at a time, buttons busy, the answer rendered', async () => {
    const { page } = await open({
      snapshot: snapshot(),
      answers: { refresh_subscription: { hold: true } },
    });
    await page.click('#btnRefresh');
    await page.evaluate(() => refreshSubscription());
    assert.equal((await sent(page, 'refresh_subscription')).length, 1);
    assert.deepEqual(
      await page.$eval('#btnRefresh', (el) => [el.disabled, el.classList.contains('spinning')]),
      [true, true],
    );
    const next = snapshot();
    next.sub.servers = next.sub.servers.slice(0, 2);
    await page.evaluate((s) => __bridge.resolve('refresh_subscription', s), next);
    await page.waitForFunction(() => !document.getElementById('btnRefresh').disabled);
    assert.equal(await text(page, '#toast .toast-text'), 'Subscription updated');
    assert.equal(await page.evaluate(() => ST.sub.servers.length), 2);
    assert.equal(await page.$eval('#btnRefresh', (el) => el.classList.contains('spinning')), false);

    await page.click('#btnRefresh');
    await page.evaluate(() => __bridge.reject('refresh_subscription', 'http:404'));
    await page.waitForFunction(() => !document.getElementById('btnRefresh').disabled);
    assert.equal(
      await text(page, '#toast .toast-text'),
      'Subscription not found. Make sure you copied the whole link.',
    );
    assert.equal(await page.$eval('#toast', (el) => el.classList.contains('err')), true);
  });

  test('copying the log and the link', async () => {
    const { page } = await open({
      snapshot: snapshot(),
      answers: { get_logs: { value: [] }, get_sub_url: { value: '' } },
    });
    await page.evaluate(() => copyLog());
    assert.equal(await page.evaluate(() => __bridge.clipboard), '(empty)');
    assert.equal(await text(page, '#toast .toast-text'), 'Log copied');
    await page.evaluate(() =>
      __bridge.setAnswer('get_logs', { value: ['[app] start', '[app] exit'] }),
    );
    await page.evaluate(() => copyLog());
    assert.equal(await page.evaluate(() => __bridge.clipboard), '[app] start\n[app] exit');

    await page.evaluate(() => copySubUrl());
    assert.equal(
      await page.evaluate(() => __bridge.clipboard),
      '[app] start\n[app] exit',
      'an empty link is not copied',
    );
    await page.evaluate(() =>
      __bridge.setAnswer('get_sub_url', { value: 'https://sub.example/s/abcdef123456' }),
    );
    await page.evaluate(() => copySubUrl());
    assert.equal(
      await page.evaluate(() => __bridge.clipboard),
      'https://sub.example/s/abcdef123456',
    );
    assert.equal(await text(page, '#toast .toast-text'), 'Copied');
  });
});

describe('document-wide handlers', () => {
  test('links, settings and language marks', async () => {
    const { page } = await open({ snapshot: snapshot() });
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.innerHTML =
        '<a href="#x" id="l1" data-open-site><span>site</span></a>' +
        '<a href="#x" id="l2" data-open-bot>bot</a>' +
        '<a href="#x" id="l3" data-open-support>support</a>' +
        '<button id="l4" data-lang="ru">RU</button>';
      document.getElementById('status').append(box);
    });
    await page.click('#l1 span');
    await page.click('#l2');
    await page.click('#l3');
    await page.evaluate(() => {
      ST.sub.info.support_url = 'https://help.example/ticket';
    });
    await page.click('#l3');
    const urls = (await sent(page, 'opener.openUrl')).map((c) => c.args.url);
    assert.deepEqual(urls, [
      'https://pavrin.net/',
      'https://t.me/pavrin_bot',
      'https://t.me/pavrin_support',
      'https://help.example/ticket',
    ]);
    assert.equal(new URL(page.url()).hash, '', 'the default action is prevented');

    await page.click('#l4');
    await page.waitForFunction(() => lang === 'ru');
    assert.deepEqual((await sent(page, 'set_settings'))[0].args, { patch: { lang: 'ru' } });
    assert.equal(await page.getAttribute('#l4', 'aria-pressed'), 'true');
  });

  test('Escape closes the drawers; footer chips open Settings', async () => {
    const { page } = await open({ snapshot: snapshot() });
    await page.click('#foot [data-open-settings]');
    assert.equal(await page.$eval('#dSettings', (el) => el.classList.contains('open')), true);
    await page.waitForFunction(() => document.activeElement.classList.contains('drawer-close'));
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#dSettings', (el) => el.classList.contains('open')), false);
    assert.equal(await page.$eval('#scrim', (el) => el.classList.contains('show')), false);
    await page.click('#daysPill');
    assert.equal(await page.$eval('#dAccount', (el) => el.classList.contains('open')), true);
    await page.click('#scrim', { position: { x: 20, y: 200 } });
    assert.equal(await page.$eval('#dAccount', (el) => el.classList.contains('open')), false);
  });

  test('the context menu is suppressed except in input fields', async () => {
    const { page } = await open({ snapshot: snapshot() });
    const prevented = (sel) =>
      page.$eval(
        sel,
        (el) =>
          !el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })),
      );
    assert.equal(await prevented('#stTitle'), true);
    assert.equal(await prevented('#q'), false);
  });

  test('window controls', async () => {
    const { page } = await open({ snapshot: snapshot() });
    await page.click('#wMin');
    await page.click('#wMax');
    await page.click('#wClose');
    const log = await page.evaluate(() => __bridge.log.slice(7));
    assert.deepEqual(log, ['window.minimize', 'window.toggleMaximize', 'invoke:window_close']);
    assert.equal(await page.getAttribute('.tb', 'data-pavrin-drag-region'), '');
    assert.equal(await page.getAttribute('.tb-spacer', 'data-pavrin-drag-region'), '');
  });
});

describe('macOS layer', () => {
  test('window controls first, drawers in the window, the Mac shortcuts', async () => {
    const { page } = await open({ snapshot: snapshot({ sub: null }), mac: true });
    assert.equal(await page.evaluate(() => PAVRIN_MACOS), true);
    assert.equal(await page.$eval('html', (el) => el.classList.contains('macos')), true);
    const parents = await page.evaluate(() =>
      ['scrim', 'dSettings', 'dAccount'].map((id) => document.getElementById(id).parentElement.id),
    );
    assert.deepEqual(parents, ['app', 'app', 'app']);
    const xs = await page.evaluate(() =>
      ['wClose', 'wMin', 'wMax'].map((id) => document.getElementById(id).getBoundingClientRect().x),
    );
    const brandX = await page.$eval('.brand', (el) => el.getBoundingClientRect().x);
    assert.ok(xs[0] < xs[1] && xs[1] < xs[2] && xs[2] < brandX, `order ${xs} ${brandX}`);

    // The application group stays visible on the onboarding screen, and Settings opens there.
    assert.equal(await page.$eval('#tbApp', (el) => getComputedStyle(el).visibility), 'visible');
    await page.keyboard.press('Meta+Comma');
    assert.equal(await page.$eval('#dSettings', (el) => el.classList.contains('open')), true);
    assert.equal(await page.$eval('#dSettings', (el) => el.getBoundingClientRect().top), 40);
    await page.keyboard.press('Meta+KeyW');
    assert.equal((await sent(page, 'window_close')).length, 1);
  });

  test('elsewhere the page keeps its own controls and texts', async () => {
    const { page } = await open({ snapshot: snapshot({ sub: null }), mac: false });
    assert.equal(await page.evaluate(() => PAVRIN_MACOS), false);
    assert.equal(await page.$eval('#dSettings', (el) => el.parentElement.id), 'vMain');
    assert.equal(await page.$eval('#tbApp', (el) => getComputedStyle(el).visibility), 'hidden');
    await page.keyboard.press('Meta+KeyW');
    assert.equal((await sent(page, 'window_close')).length, 0);
  });
});
