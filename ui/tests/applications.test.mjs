// Per-application routing: the summary row, the editor on its draft, saving through
// "set_settings" with the native refusal shown as sent, the picker and the icons.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { snapshot } from './fixtures.mjs';
import { afterQueuedTasks } from './harness.mjs';
import { APPS, PNG, ROUTES } from './drawer-scenes.mjs';

const env = pageSuite();
const open = (opts = {}) => env.open({ snapshot: snapshot(), mac: true, ...opts });
const sent = (page, name) => page.evaluate((n) => __bridge.commands(n).map((c) => c.args), name);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((el) => el.textContent));
const push = (page, s) => page.evaluate((s) => __bridge.push(s), s);
const E = '#appsEditor ';
const P = '#appsPicker ';

async function openEditor(page) {
  await page.click('#btnSettings');
  await page.click('#appRoutes button');
  await page.waitForFunction(() => document.getElementById('appsEditor').open);
}

async function openPicker(page, source) {
  if (!(await page.$eval(E + 'details', (d) => d.open))) await page.click(E + 'summary');
  await page.click(`${E}[data-source="${source}"]`);
  await page.waitForFunction(() => document.getElementById('appsPicker').open);
}

const entries = (page) =>
  page.$$eval('#appsEditor .app-item', (els) =>
    els.map((el) => [
      el.querySelector('.app-name').textContent,
      el.querySelector('.app-path').textContent,
      el.querySelector('select').value,
      el.querySelector('option[value="path"]').disabled,
    ]),
  );

describe('summary row', () => {
  test('the line follows the stored value and the mode', async () => {
    const { page } = await open();
    const line = () => text(page, '#appRoutes .apps-row-s');
    assert.equal(await text(page, '#appRoutes .apps-row-t'), 'Per-app routing');
    assert.equal(await text(page, '#appRoutes button'), 'Configure');
    assert.equal(await line(), 'Disabled · TUN only');
    await push(page, snapshot({ set: { app_routes: ROUTES } }));
    assert.equal(await line(), 'Selected: 3 · Requires TUN');
    await push(page, snapshot({ set: { app_routes: ROUTES, mode: 'tun' } }));
    assert.equal(await line(), 'Selected: 3 · TUN');
    await push(page, snapshot({ set: { app_routes: ROUTES, mode: 'tun', lang: 'ru' } }));
    assert.equal(await line(), 'Выбрано: 3 · TUN');
    assert.equal(await text(page, '#appRoutes button'), 'Настроить');
    await push(page, snapshot({ set: { app_routes: null, lang: 'ru' } }));
    assert.equal(await line(), 'Выключено · только TUN');
  });
});

describe('editor', () => {
  test('no stored value: off, bypass, nothing selected; warnings by mode and helper', async () => {
    const { page } = await open({
      snapshot: snapshot({
        set: { app_routes: null },
        service: { installed: true, outdated: true },
      }),
    });
    await openEditor(page);
    assert.equal(await page.isChecked(E + '[data-act="enabled"]'), false);
    assert.deepEqual(
      await page.$$eval(E + '[data-act="mode"]', (els) =>
        els.map((el) => [el.textContent, el.getAttribute('aria-pressed')]),
      ),
      [
        ['Bypass VPN', 'true'],
        ['Only selected apps through VPN', 'false'],
      ],
    );
    assert.equal(await text(page, E + '.app-empty'), 'No applications selected');
    assert.equal(await text(page, E + '.dlg-count'), 'Selected: 0');
    assert.deepEqual(await texts(page, E + '.dlg-warn'), [
      'System proxy is selected: per-app rules are inactive.',
      'Update the network component in TUN settings before use.',
    ]);
    await page.keyboard.press('Escape');
    await push(page, snapshot({ set: { mode: 'tun' } }));
    await page.click('#appRoutes button');
    assert.deepEqual(await texts(page, E + '.dlg-warn'), []);
  });

  test('entries: names, match kinds, switching back and forth, removing', async () => {
    const routes = structuredClone(ROUTES);
    routes.entries.push({ kind: 'name', value: 'zoom.us' });
    const { page } = await open({ snapshot: snapshot({ set: { app_routes: routes } }) });
    await openEditor(page);
    assert.deepEqual(await entries(page), [
      ['Telegram', '/Applications/Telegram.app/Contents/MacOS/Telegram', 'path', false],
      ['Steam Helper', 'Steam Helper', 'name', false],
      ['Electron', '/Applications/Visual Studio Code.app/Contents/MacOS/Electron', 'path', false],
      ['zoom.us', 'zoom.us', 'name', true],
    ]);
    await page.selectOption(E + 'select[data-i="2"]', 'name');
    assert.deepEqual((await entries(page))[2], ['Electron', 'Electron', 'name', false]);
    await page.selectOption(E + 'select[data-i="2"]', 'path');
    assert.deepEqual((await entries(page))[2], [
      'Electron',
      '/Applications/Visual Studio Code.app/Contents/MacOS/Electron',
      'path',
      false,
    ]);
    await page.selectOption(E + 'select[data-i="1"]', 'path');
    assert.deepEqual((await entries(page))[1], [
      'Steam Helper',
      '/Applications/Steam.app/Contents/MacOS/Steam Helper',
      'path',
      false,
    ]);
    await page.click(E + '[data-act="remove"][data-i="0"]');
    assert.deepEqual(
      (await entries(page)).map((e) => e[0]),
      ['Steam Helper', 'Electron', 'zoom.us'],
    );
    assert.equal(await text(page, E + '.dlg-count'), 'Selected: 3');
    // A Windows path splits at the backslash.
    await page.evaluate(() => {
      PavrinApps.addPaths([{ path: 'C:\\Program Files\\App\\app.exe' }]);
    });
    await page.click(E + '[data-act="mode"][data-mode="only"]'); // redraws
    assert.deepEqual((await entries(page))[3].slice(0, 2), [
      'app.exe',
      'C:\\Program Files\\App\\app.exe',
    ]);
    assert.deepEqual(await sent(page, 'set_settings'), [], 'nothing is saved before "Save"');
  });

  test('closing, cancelling or Escape drop the draft', async () => {
    const { page } = await open({ snapshot: snapshot({ set: { app_routes: ROUTES } }) });
    for (const how of ['close', 'cancel', 'escape']) {
      await openEditor(page);
      await page.click(E + '[data-act="remove"][data-i="0"]');
      await page.click(E + '[data-act="enabled"]');
      if (how === 'close') await page.click(E + '.dlg-head [data-act="close"]');
      else if (how === 'cancel') await page.click(E + '[data-k="cancel"]');
      else await page.keyboard.press('Escape');
      assert.equal(await page.$eval('#appsEditor', (d) => d.open), false, how);
      await page.click('#appRoutes button');
      assert.equal((await entries(page)).length, 3, how);
      assert.equal(await page.isChecked(E + '[data-act="enabled"]'), true, how);
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(await sent(page, 'set_settings'), []);
  });

  test('saving: an enabled draft needs an entry; a disabled empty one is sent', async () => {
    const { page } = await open();
    await openEditor(page);
    await page.click(E + '[data-act="enabled"]');
    await page.click(E + '[data-act="save"]');
    assert.equal(await text(page, E + '.dlg-err'), 'Select at least one application.');
    assert.deepEqual(await sent(page, 'set_settings'), []);
    assert.equal(await page.$eval('#appsEditor', (d) => d.open), true);

    await page.click(E + '[data-act="enabled"]');
    await page.click(E + '[data-act="mode"][data-mode="only"]');
    await page.click(E + '[data-act="save"]');
    await page.waitForFunction(() => !document.getElementById('appsEditor').open);
    assert.deepEqual(await sent(page, 'set_settings'), [
      { patch: { app_routes: { enabled: false, mode: 'only', entries: [] } } },
    ]);
  });

  test('a native refusal shows unchanged, saves nothing and keeps the draft', async () => {
    const { page } = await open({
      snapshot: snapshot({ set: { app_routes: ROUTES } }),
      answers: { set_settings: { hold: true } },
    });
    await openEditor(page);
    // A file name may not hold ":" natively; the editor leaves that to the native rules.
    await page.evaluate(() =>
      PavrinApps.addPaths([{ path: '/Applications/Foo.app/Contents/MacOS/Foo:Helper' }]),
    );
    await page.click(E + '[data-act="mode"][data-mode="only"]');
    await page.selectOption(E + 'select[data-i="3"]', 'name');
    await page.click(E + '[data-act="save"]');
    assert.equal(
      await page.isDisabled(E + '[data-act="save"]'),
      true,
      'no second save while one runs',
    );
    await page.keyboard.press('Escape');
    assert.equal(
      await page.$eval('#appsEditor', (d) => d.open),
      true,
      'no closing under a running save',
    );
    const [{ patch }] = await sent(page, 'set_settings');
    assert.deepEqual(patch.app_routes.entries[3], {
      kind: 'name',
      value: 'Foo:Helper',
      display_path: '/Applications/Foo.app/Contents/MacOS/Foo:Helper',
    });
    await page.evaluate(() =>
      __bridge.reject('set_settings', 'app_routes: invalid match type or path'),
    );
    await page.waitForFunction(() => !document.querySelector('#appsEditor .dlg-err').hidden);
    assert.equal(await text(page, E + '.dlg-err'), 'app_routes: invalid match type or path');
    assert.equal(await page.$eval('#appsEditor', (d) => d.open), true);
    assert.equal(await page.isDisabled(E + '[data-act="save"]'), false);
    assert.deepEqual(
      await page.evaluate(() => ST.settings.app_routes),
      ROUTES,
      'the stored value is untouched',
    );
    assert.equal((await entries(page)).length, 4, 'the draft stays for correction');
    assert.equal(
      await page.evaluate(() => document.getElementById('toast').classList.contains('show')),
      false,
    );

    // Corrected and saved: the dialog closes and the row follows the answer.
    await page.selectOption(E + 'select[data-i="3"]', 'path');
    await page.evaluate(() => __bridge.setAnswer('set_settings', {}));
    await page.click(E + '[data-act="save"]');
    await page.waitForFunction(() => !document.getElementById('appsEditor').open);
    assert.equal(await text(page, '#appRoutes .apps-row-s'), 'Selected: 4 · Requires TUN');
    assert.equal(await page.evaluate(() => ST.settings.app_routes.mode), 'only');
  });

  test("the limit of 256 entries is the native side's to refuse", async () => {
    const { page } = await open({
      answers: { set_settings: { error: 'app_routes: maximum 256 entries' } },
    });
    await openEditor(page);
    await page.evaluate(() =>
      PavrinApps.addPaths(Array.from({ length: 257 }, (_, i) => ({ path: '/bin/app' + i }))),
    );
    await page.click(E + '[data-act="mode"][data-mode="bypass"]');
    await page.click(E + '[data-act="save"]');
    await page.waitForFunction(() => !document.querySelector('#appsEditor .dlg-err').hidden);
    assert.equal(await text(page, E + '.dlg-err'), 'app_routes: maximum 256 entries');
    assert.equal((await sent(page, 'set_settings'))[0].patch.app_routes.entries.length, 257);
  });

  test('"By path": disabled while the panel is open; a path, a cancel, a failure', async () => {
    const { page } = await open({
      answers: { choose_application: { hold: true }, application_icons: { value: {} } },
    });
    await openEditor(page);
    await page.click(E + 'summary');
    await page.click(E + '[data-act="by-path"]');
    assert.equal(await page.isDisabled(E + '[data-act="by-path"]'), true);
    assert.deepEqual(await sent(page, 'choose_application'), [{}]);
    await page.evaluate(() =>
      __bridge.resolve('choose_application', '/Applications/Slack.app/Contents/MacOS/Slack'),
    );
    await page.waitForFunction(
      () => !document.querySelector('#appsEditor [data-act="by-path"]').disabled,
    );
    assert.deepEqual(await entries(page), [
      ['Slack', '/Applications/Slack.app/Contents/MacOS/Slack', 'path', false],
    ]);

    await page.click(E + '[data-act="by-path"]');
    await page.evaluate(() => __bridge.resolve('choose_application', null));
    await page.waitForFunction(
      () => !document.querySelector('#appsEditor [data-act="by-path"]').disabled,
    );
    assert.equal((await entries(page)).length, 1);

    // The same path in other letters is not added twice.
    await page.click(E + '[data-act="by-path"]');
    await page.evaluate(() =>
      __bridge.resolve('choose_application', '/applications/SLACK.app/contents/macos/slack'),
    );
    await page.waitForFunction(
      () => !document.querySelector('#appsEditor [data-act="by-path"]').disabled,
    );
    assert.equal((await entries(page)).length, 1);

    await page.click(E + '[data-act="by-path"]');
    await page.evaluate(() =>
      __bridge.reject('choose_application', 'No such file or directory (os error 2)'),
    );
    await page.waitForFunction(() => !document.querySelector('#appsEditor .dlg-err').hidden);
    assert.equal(await text(page, E + '.dlg-err'), 'No such file or directory (os error 2)');
  });

  test('addPaths compares path entries ignoring letter case, never name entries', async () => {
    const routes = {
      enabled: true,
      mode: 'bypass',
      entries: [
        { kind: 'path', value: '/Applications/Telegram.app/Contents/MacOS/Telegram' },
        { kind: 'name', value: '/usr/bin/curl' },
      ],
    };
    const { page } = await open({ snapshot: snapshot({ set: { app_routes: routes } }) });
    await openEditor(page);
    await page.evaluate(() => {
      PavrinApps.addPaths([
        { path: '/APPLICATIONS/telegram.app/Contents/MacOS/TELEGRAM' },
        { path: '/usr/bin/curl' },
        { path: '/usr/bin/curl' },
        { path: '' },
        {},
      ]);
    });
    await page.click(E + '[data-act="mode"][data-mode="bypass"]');
    assert.deepEqual(
      (await entries(page)).map((e) => e[1]),
      ['/Applications/Telegram.app/Contents/MacOS/Telegram', '/usr/bin/curl', '/usr/bin/curl'],
    );
  });
});

describe('picker', () => {
  test('titles, notes, loading, search, choice and adding', async () => {
    const { page } = await open({
      answers: { list_applications: { hold: true }, application_icons: { value: {} } },
    });
    await openEditor(page);
    await openPicker(page, 'running');
    assert.equal(await text(page, P + 'h2'), 'Running processes');
    assert.equal(
      await text(page, P + '.dlg-note'),
      'Processes sharing an executable are grouped. Protected processes may be unavailable.',
    );
    assert.equal(await text(page, P + '.pick-list'), 'Loading…');
    assert.equal(await page.isDisabled(P + '[data-act="add"]'), true);
    assert.deepEqual(await sent(page, 'list_applications'), [{ source: 'running' }]);
    await page.evaluate((apps) => __bridge.resolve('list_applications', apps), APPS);
    await page.waitForSelector(P + '.pick-row');
    assert.deepEqual(
      await texts(page, P + '.pick-row .app-name'),
      APPS.map((a) => a.name),
    );

    const count = () =>
      page.evaluate(() => __bridge.sent.filter((c) => c.cmd !== 'application_icons').length);
    const before = await count();
    await page.fill(P + '[data-act="search"]', 'CONTENTS/macos/s');
    assert.deepEqual(await texts(page, P + '.pick-row .app-name'), ['Slack', 'Spotify']);
    await page.fill(P + '[data-act="search"]', 'zoom');
    assert.deepEqual(await texts(page, P + '.pick-row .app-name'), ['zoom.us']);
    await page.fill(P + '[data-act="search"]', 'nothing like this');
    assert.equal(await text(page, P + '.pick-list'), 'No results');
    assert.equal(await count(), before, 'typing sends nothing');

    await page.fill(P + '[data-act="search"]', '');
    await page.check(`${P}input[data-path="${APPS[2].path}"]`);
    await page.check(`${P}input[data-path="${APPS[0].path}"]`);
    assert.equal(await text(page, P + '.dlg-count'), 'Selected: 2');
    await page.fill(P + '[data-act="search"]', 'slack');
    assert.equal(await page.isChecked(P + '.pick-row input'), true, 'a choice survives the filter');
    await page.uncheck(P + '.pick-row input');
    await page.check(P + '.pick-row input');
    assert.equal(await page.isDisabled(P + '[data-act="add"]'), false);
    await page.click(P + '[data-act="add"]');
    assert.equal(await page.$eval('#appsPicker', (d) => d.open), false);
    assert.equal(await page.$eval('#appsEditor', (d) => d.open), true);
    // Added in the list's order, as full paths.
    assert.deepEqual(await entries(page), [
      ['firefox', APPS[0].path, 'path', false],
      ['Slack', APPS[2].path, 'path', false],
    ]);
  });

  test('the list keeps the focus and a held press while it filters', async () => {
    const { page } = await open({
      answers: { list_applications: { value: APPS }, application_icons: { value: {} } },
    });
    await openEditor(page);
    await openPicker(page, 'running');
    await page.waitForSelector(P + '.pick-row');
    const slack = `${P}input[data-path="${APPS[2].path}"]`;
    // Filters as typing does, with the focus left where it is.
    const filter = (q) =>
      page.evaluate((q) => {
        const field = document.querySelector('#appsPicker [data-act="search"]');
        field.value = q;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }, q);
    await page.focus(slack);
    await page.$eval(slack, (el) => (el.mark = 'kept'));
    await filter('s');
    assert.equal(await page.evaluate(() => document.activeElement.mark), 'kept', 'the focus stays');

    const box = await page.$eval(slack, (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await page.mouse.move(box.x, box.y);
    await page.mouse.down();
    await filter('applications');
    await page.mouse.up();
    assert.equal(await page.isChecked(slack), true, 'the press ticks the row');
    assert.equal(await text(page, P + '.dlg-count'), 'Selected: 1');
  });

  test('installed applications: the note follows the system', async () => {
    for (const mac of [true, false]) {
      const { page } = await open({ mac, answers: { list_applications: { value: [] } } });
      await openEditor(page);
      await openPicker(page, 'installed');
      assert.equal(await text(page, P + 'h2'), 'Installed applications');
      assert.equal(
        await text(page, P + '.dlg-note'),
        mac
          ? 'Apps from the Applications folders. If missing, add the app by path.'
          : 'Executables from Start menu shortcuts. If missing, add the application by path.',
      );
      await page.waitForFunction(
        () => document.querySelector('#appsPicker .pick-list').textContent === 'No results',
      );
    }
  });

  test('only the newest listing is shown; a closed picker drops its answer', async () => {
    const { page } = await open({
      answers: { list_applications: { hold: true }, application_icons: { value: {} } },
    });
    await openEditor(page);
    await openPicker(page, 'running');
    // Reopened for the other source (through its refresh path) before the first list arrives.
    await page.evaluate(() => PavrinApps.openPicker('installed'));
    await page.evaluate((a) => __bridge.resolve('list_applications', a), [APPS[0]]);
    await afterQueuedTasks(page); // the dropped answer has been handled
    assert.equal(await text(page, P + '.pick-list'), 'Loading…');
    await page.evaluate((a) => __bridge.resolve('list_applications', a), [APPS[1], APPS[2]]);
    await page.waitForSelector(P + '.pick-row');
    assert.deepEqual(await texts(page, P + '.pick-row .app-name'), ['Google Chrome', 'Slack']);
    assert.equal(await text(page, P + 'h2'), 'Installed applications');

    // Refresh lists again and forgets the choice.
    await page.check(P + '.pick-row input');
    await page.click(P + '[data-act="refresh"]');
    assert.deepEqual((await sent(page, 'list_applications')).at(-1), { source: 'installed' });
    assert.equal(await text(page, P + '.dlg-count'), 'Selected: 0');
    await page.click(P + '.dlg-head [data-act="close"]');
    await page.evaluate((a) => __bridge.resolve('list_applications', a), APPS);
    await openPicker(page, 'running');
    await page.evaluate(() => __bridge.resolve('list_applications', 'not a list'));
    await page.waitForFunction(
      () => document.querySelector('#appsPicker .pick-list').textContent === 'No results',
    );
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#appsPicker', (d) => d.open), false);
    assert.equal(
      await page.$eval('#appsEditor', (d) => d.open),
      true,
      'Escape closes the picker only',
    );
    assert.equal((await entries(page)).length, 0);
  });

  test('a failed listing shows its text', async () => {
    const { page } = await open({
      answers: { list_applications: { error: 'Unknown application source' } },
    });
    await openEditor(page);
    await openPicker(page, 'running');
    await page.waitForFunction(() => !document.querySelector('#appsPicker .dlg-err').hidden);
    assert.equal(await text(page, P + '.dlg-err'), 'Unknown application source');
    assert.equal(await text(page, P + '.pick-list'), '');
  });
});

describe('icons', () => {
  test('asked once per path, in slices of 64 one after another; only PNG data URLs show', async () => {
    const { page } = await open({ answers: { application_icons: { hold: true } } });
    const paths = Array.from(
      { length: 150 },
      (_, i) => '/Applications/A' + i + '.app/Contents/MacOS/a',
    );
    await page.evaluate((p) => {
      PavrinApps.loadIcons(p.concat(p.slice(0, 5), ['', null]));
      PavrinApps.loadIcons(p.slice(0, 10));
    }, paths);
    assert.deepEqual(
      (await sent(page, 'application_icons')).map((a) => a.paths.length),
      [64],
    );
    await page.evaluate(() => __bridge.resolve('application_icons', {}));
    await page.waitForFunction(() => __bridge.commands('application_icons').length === 2);
    await page.evaluate(() => __bridge.reject('application_icons', 'Too many application icons'));
    await page.waitForFunction(() => __bridge.commands('application_icons').length === 3);
    const calls = await sent(page, 'application_icons');
    assert.deepEqual(
      calls.map((a) => a.paths.length),
      [64, 64, 22],
    );
    assert.deepEqual(
      calls.flatMap((a) => a.paths),
      paths,
    );
    await page.evaluate(() => __bridge.resolve('application_icons', {}));
    await page.evaluate((p) => PavrinApps.loadIcons(p), paths);
    assert.equal((await sent(page, 'application_icons')).length, 3, 'never asked again');
  });

  test('answers replace placeholders; other answers leave them', async () => {
    const routes = {
      enabled: true,
      mode: 'bypass',
      entries: [
        { kind: 'path', value: '/a/png' },
        { kind: 'path', value: '/a/svg' },
        { kind: 'path', value: '/a/bad' },
        { kind: 'path', value: '/a/none' },
        { kind: 'name', value: 'tool', display_path: '/a/named' },
        { kind: 'name', value: 'bare' },
      ],
    };
    const answer = {
      '/a/png': PNG,
      '/a/svg': 'data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=',
      '/a/bad': 'data:image/png;base64,AAA" onerror="window.__pwned=1',
      '/a/named': PNG,
      '/a/other': PNG,
    };
    const { page } = await open({
      snapshot: snapshot({ set: { app_routes: routes } }),
      answers: { application_icons: { value: answer } },
    });
    await openEditor(page);
    await page.waitForFunction(
      () => document.querySelectorAll('#appsEditor img.app-ico').length === 2,
    );
    const kinds = await page.$$eval('#appsEditor .app-item > :first-child', (els) =>
      els.map((el) => (el.tagName === 'IMG' ? 'img' : 'placeholder')),
    );
    assert.deepEqual(kinds, [
      'img',
      'placeholder',
      'placeholder',
      'placeholder',
      'img',
      'placeholder',
    ]);
    assert.deepEqual(await sent(page, 'application_icons'), [
      { paths: ['/a/png', '/a/svg', '/a/bad', '/a/none', '/a/named'] },
    ]);
    assert.equal(await page.evaluate(() => PavrinApps.iconCache.has('/a/other')), false);
    // A redraw shows the stored icons at once and asks for nothing.
    await page.click(E + '[data-act="mode"][data-mode="only"]');
    assert.equal(await page.$$eval('#appsEditor img.app-ico', (els) => els.length), 2);
    assert.equal((await sent(page, 'application_icons')).length, 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('values reach the dialogs as text', async () => {
  const evil = `<img src=x onerror="window.__pwned=1"><b class='inj'>x</b>`;
  const routes = {
    enabled: true,
    mode: 'bypass',
    entries: [{ kind: 'path', value: '/' + evil, display_path: `/x'"><b class="inj">` }],
  };
  const { page } = await open({
    snapshot: snapshot({ set: { app_routes: routes } }),
    answers: {
      list_applications: {
        value: [
          { name: evil, path: '/' + evil },
          { name: 'n', path: `/p'"<i class="inj">` },
        ],
      },
      application_icons: { value: {} },
    },
  });
  await openEditor(page);
  assert.equal(await text(page, E + '.app-path'), '/' + evil);
  await openPicker(page, 'running');
  await page.waitForSelector(P + '.pick-row');
  assert.deepEqual(await texts(page, P + '.pick-row .app-path'), [
    '/' + evil,
    `/p'"<i class="inj">`,
  ]);
  await page.check(P + '.pick-row:nth-child(2) input');
  await page.click(P + '[data-act="add"]');
  assert.deepEqual(
    (await entries(page)).map((e) => e[1]),
    ['/' + evil, `/p'"<i class="inj">`],
  );
  assert.equal(await page.$$eval('dialog img, dialog .inj', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
