// Keyboard and accessible names: every drawer and dialog opens from the keyboard, takes the
// focus inside, closes with Escape and gives the focus back; every control has a name.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { afterFrames, until } from './harness.mjs';
import { snapshot } from './fixtures.mjs';
import { APPS, ROUTES } from './drawer-scenes.mjs';

const env = pageSuite();

const focusIn = (page, sel) =>
  page.waitForFunction((s) => document.querySelector(s).contains(document.activeElement), sel);
const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return a.id || a.getAttribute('data-k') || a.className || a.tagName;
  });
// Focus comes back a task after a drawer or dialog closes (a dialog's close event is queued);
// give a loaded machine time before asserting.
const focusBack = (page, sel) =>
  page
    .waitForFunction((s) => document.activeElement === document.querySelector(s), sel, {
      timeout: 5000,
    })
    .catch(() => {});
const isOpen = (page, sel) =>
  page.$eval(sel, (el) => (el.tagName === 'DIALOG' ? el.open : el.classList.contains('open')));

// The app-routing editor opened from the keyboard over the Settings drawer.
async function openEditorFromSettings() {
  const { page } = await env.open({ snapshot: snapshot(), mac: true });
  return openEditorFromSettingsOn(page);
}

async function openEditorFromSettingsOn(page) {
  await page.click('#btnSettings');
  await focusIn(page, '#dSettings');
  await page.focus('#appRoutes button');
  await page.keyboard.press('Enter');
  await focusIn(page, '#appsEditor');
  return page;
}

describe('focus', () => {
  test('drawers: Enter opens, the focus goes in, Escape closes and gives it back', async () => {
    const { page } = await env.open({ snapshot: snapshot(), mac: false });
    for (const [opener, drawer] of [
      ['#btnSettings', '#dSettings'],
      ['#btnAccount', '#dAccount'],
      ['#daysPill', '#dAccount'],
    ]) {
      await page.focus(opener);
      await page.keyboard.press('Enter');
      await focusIn(page, drawer);
      assert.equal(await focused(page), 'tb-btn drawer-close');
      await page.keyboard.press('Tab');
      assert.ok(
        await page.evaluate(
          (d) => document.querySelector(d).contains(document.activeElement),
          drawer,
        ),
        'Tab moves within',
      );
      await page.keyboard.press('Escape');
      assert.equal(await isOpen(page, drawer), false);
      await focusBack(page, opener);
      assert.equal(
        await page.evaluate((o) => document.activeElement === document.querySelector(o), opener),
        true,
        opener,
      );
    }
    // A close button click gives the focus back too; a screen change does not steal it.
    await page.focus('#btnSettings');
    await page.keyboard.press('Enter');
    await focusIn(page, '#dSettings');
    await page.keyboard.press('Enter'); // on the close button
    await focusBack(page, '#btnSettings');
    assert.equal(await focused(page), 'btnSettings');
  });

  test('on macOS the Settings drawer opens over onboarding and gives the focus back to the field', async () => {
    const { page } = await env.open({ snapshot: snapshot({ sub: null }), mac: true });
    await page.focus('#subUrl');
    await page.keyboard.press('Meta+Comma');
    await focusIn(page, '#dSettings');
    await page.keyboard.press('Escape');
    assert.equal(await focused(page), 'subUrl');
  });

  test('dialogs: the editor over the drawer, the picker over the editor, each Escape one step back', async () => {
    const { page } = await env.open({
      snapshot: snapshot({ set: { app_routes: ROUTES } }),
      mac: true,
      answers: { list_applications: { value: APPS }, application_icons: { value: {} } },
    });
    await page.focus('#btnSettings');
    await page.keyboard.press('Enter');
    await focusIn(page, '#dSettings');
    await page.focus('#appRoutes button');
    await page.keyboard.press('Enter');
    await focusIn(page, '#appsEditor');
    assert.equal(await focused(page), 'close');

    // A redraw keeps the focus on its control.
    await page.focus('#appsEditor [data-act="mode"][data-mode="only"]');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'mode-only');
    assert.equal(await page.getAttribute('#appsEditor [data-mode="only"]', 'aria-pressed'), 'true');
    await page.focus('#appsEditor [data-k="remove-0"]');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'remove-0', "the next entry's remove button");

    await page.focus('#appsEditor summary');
    await page.keyboard.press('Enter');
    await page.focus('#appsEditor [data-source="running"]');
    await page.keyboard.press('Enter');
    await focusIn(page, '#appsPicker');
    assert.equal(await focused(page), 'search');
    await page.waitForSelector('#appsPicker .pick-row');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, '#appsPicker'), false);
    assert.equal(await isOpen(page, '#appsEditor'), true);
    await focusBack(page, '#appsEditor [data-k="pick-running"]');
    assert.equal(await focused(page), 'pick-running');

    // Adding from the picker redraws the editor; the focus finds the opener again.
    await page.keyboard.press('Enter');
    await page.waitForSelector('#appsPicker .pick-row');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await page.focus('#appsPicker [data-act="add"]');
    await page.keyboard.press('Enter');
    assert.equal(await isOpen(page, '#appsPicker'), false);
    await focusBack(page, '#appsEditor [data-k="pick-running"]');
    assert.equal(await focused(page), 'pick-running');

    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, '#appsEditor'), false);
    assert.equal(await isOpen(page, '#dSettings'), true, 'Escape in a dialog leaves the drawer');
    await focusBack(page, '#appRoutes [data-k="apps-open"]');
    assert.equal(await focused(page), 'apps-open', 'back on "Configure"');
    assert.equal(
      await page.evaluate(() => document.activeElement.closest('#appRoutes') !== null),
      true,
    );
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, '#dSettings'), false);
    await focusBack(page, '#btnSettings');
    assert.equal(await focused(page), 'btnSettings');
  });

  test("a focus moved elsewhere before the dialog's close event stays where it is", async () => {
    // A quick second Escape closes the drawer before the editor's close event arrives.
    const page = await openEditorFromSettings();
    const after = await page.evaluate(
      () =>
        new Promise((done) => {
          const editor = document.getElementById('appsEditor');
          editor.addEventListener(
            'close',
            () => setTimeout(() => done(document.activeElement.id), 0),
            { once: true },
          );
          editor.close();
          document.getElementById('btnSettings').focus();
        }),
    );
    assert.equal(after, 'btnSettings');
  });

  test('after a save the focus goes back to "Configure", though the row was redrawn', async () => {
    const page = await openEditorFromSettings();
    await page.focus('#appsEditor [data-act="save"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('appsEditor').open);
    assert.equal(
      await page.evaluate(() => document.activeElement.closest('#appRoutes') !== null),
      true,
    );
  });
});

describe('focus stays inside what is open', () => {
  const layers = [
    ['Settings drawer', '#dSettings', (page) => page.click('#btnSettings')],
    ['Account drawer', '#dAccount', (page) => page.click('#btnAccount')],
    [
      'app-routing editor',
      '#appsEditor',
      async (page) => {
        await page.click('#btnSettings');
        await page.click('#appRoutes button');
      },
    ],
  ];
  for (const [name, sel, open] of layers) {
    test(`${name}: Tab and Shift+Tab go round within it`, async () => {
      const { page } = await env.open({
        snapshot: snapshot({ set: { app_routes: ROUTES } }),
        mac: true,
      });
      await open(page);
      await until(
        page,
        `focus inside the ${name}`,
        (s) => document.querySelector(s).contains(document.activeElement),
        sel,
      );
      const stops = await page.$$eval(
        `${sel} button, ${sel} input, ${sel} select, ${sel} summary`,
        (l) => l.length,
      );
      for (const key of ['Tab', 'Shift+Tab']) {
        const seen = new Set();
        for (let i = 0; i < stops + 3; i++) {
          await page.keyboard.press(key);
          const where = await page.evaluate((s) => {
            const a = document.activeElement;
            return {
              inside: document.querySelector(s).contains(a),
              what: a.outerHTML.slice(0, 80),
            };
          }, sel);
          assert.ok(where.inside, `${key} #${i + 1} left the ${name} for ${where.what}`);
          seen.add(where.what);
        }
        assert.ok(seen.size > 1, `${key} moves the focus`);
      }
    });
  }

  // WebKitGTK gives Shift+Tab (ISO_Left_Tab) the key "Unidentified" and the code "Tab".
  test('Shift+Tab as WebKitGTK names it goes round from the first control to the last', async () => {
    const { page } = await env.open({ snapshot: snapshot(), mac: true });
    await page.click('#btnSettings');
    await until(page, 'focus inside Settings', () =>
      document.querySelector('#dSettings').contains(document.activeElement),
    );
    const got = await page.evaluate(() => {
      const all = [
        ...document.querySelectorAll(
          '#dSettings button, #dSettings input, #dSettings select, #dSettings summary',
        ),
      ].filter((el) => !el.disabled && shown(el));
      all[0].focus();
      const e = new KeyboardEvent('keydown', {
        key: 'Unidentified',
        code: 'Tab',
        shiftKey: true,
        bubbles: true,
        cancelable: true,
      });
      all[0].dispatchEvent(e);
      return { last: document.activeElement === all[all.length - 1], held: e.defaultPrevented };
    });
    assert.deepEqual(got, { last: true, held: true });
  });

  test("Escape in the picker's search field closes the picker, also where the field keeps Escape", async () => {
    const { page } = await env.open({
      snapshot: snapshot({ set: { app_routes: ROUTES } }),
      mac: true,
      answers: { list_applications: { value: APPS }, application_icons: { value: {} } },
    });
    await openEditorFromSettingsOn(page);
    await page.click('#appsEditor summary');
    await page.click('#appsEditor [data-source="running"]');
    await until(
      page,
      "focus in the picker's search field",
      () => document.activeElement.dataset.act === 'search',
    );
    // As in WebKitGTK: the dialog itself never gets to cancel on Escape.
    await page.evaluate(() =>
      document.getElementById('appsPicker').addEventListener('cancel', (e) => e.preventDefault()),
    );
    await page.keyboard.type('sa');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, '#appsPicker'), false);
    assert.equal(await isOpen(page, '#appsEditor'), true);
    assert.equal(
      await page.$eval('#appsPicker', (d) => d.querySelector('[data-act="search"]').type),
      'text',
    );
  });

  test("every list row's focus ring is drawn whole", async () => {
    const { page } = await env.open({ snapshot: snapshot() });
    await page.click('[data-act="fold"][data-key="DE"]');
    await page.keyboard.press('Tab'); // the keyboard in use: focus shows its ring
    const rows = [
      '[data-act="fast"]',
      '[data-act="group"][data-key="NL"]',
      '[data-act="star"][data-key="NL"]',
      '[data-act="fold"][data-key="NL"]',
      '[data-act="server"][data-id="de2"]',
    ];
    for (const row of rows) {
      await page.focus(row);
      // The ring's box must lie within every ancestor that clips what it paints.
      const cut = await page.$eval(row, (el) => {
        const cs = getComputedStyle(el);
        if (!el.matches(':focus-visible') || cs.outlineStyle === 'none') return 'no ring';
        const out = parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth);
        const r = el.getBoundingClientRect();
        const ring = { l: r.left - out, t: r.top - out, r: r.right + out, b: r.bottom + out };
        for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
          const ps = getComputedStyle(p);
          const clips =
            ps.overflowX !== 'visible' ||
            ps.overflowY !== 'visible' ||
            ps.contentVisibility === 'auto' ||
            /paint|strict|content/.test(ps.contain);
          if (!clips) continue;
          const b = p.getBoundingClientRect();
          if (
            ring.l < b.left - 0.5 ||
            ring.t < b.top - 0.5 ||
            ring.r > b.right + 0.5 ||
            ring.b > b.bottom + 0.5
          )
            return `clipped by ${p.id || p.className}`;
        }
        return 'whole';
      });
      assert.equal(cut, 'whole', row);
    }
  });
});

// Every control the user can reach, by Chromium's accessibility tree, with no name.
async function unnamed(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const roles = new Set([
    'button',
    'checkbox',
    'switch',
    'textbox',
    'searchbox',
    'combobox',
    'link',
    'radio',
    'tab',
    'DisclosureTriangle',
    'slider',
    'listbox',
  ]);
  const controls = nodes.filter((n) => !n.ignored && n.role && roles.has(n.role.value));
  const bad = controls
    .filter((n) => !(n.name && String(n.name.value).trim()))
    .map((n) => `${n.role.value} #${n.backendDOMNodeId}`);
  return { count: controls.length, bad };
}

describe('accessible names', () => {
  const states = {
    'onboarding form': { snap: () => snapshot({ sub: null }) },
    'onboarding device limit': {
      snap: () => snapshot({ sub: null }),
      answers: { add_subscription: { error: 'device_limit' } },
      act: async (page) => {
        await page.fill('#subUrl', 'https://a.b/c');
        await page.press('#subUrl', 'Enter');
        await page.waitForFunction(() => !document.getElementById('onbLimit').hidden);
      },
    },
    'main screen': { snap: () => snapshot() },
    'Settings drawer with the install box and the updater': {
      mac: false,
      snap: () => snapshot({ service: { installed: false }, update: { version: '0.3.0' } }),
      act: async (page) => {
        await page.click('#btnSettings');
        await page.click('#dSettings [data-mode="tun"]');
      },
    },
    'Account drawer': { snap: () => snapshot(), act: (page) => page.click('#btnAccount') },
    'editor with entries': {
      snap: () => snapshot({ set: { app_routes: ROUTES } }),
      act: async (page) => {
        await page.click('#btnSettings');
        await page.click('#appRoutes button');
        await page.click('#appsEditor summary');
      },
    },
    'picker with results': {
      snap: () => snapshot(),
      answers: { list_applications: { value: APPS }, application_icons: { value: {} } },
      act: async (page) => {
        await page.click('#btnSettings');
        await page.click('#appRoutes button');
        await page.click('#appsEditor summary');
        await page.click('#appsEditor [data-source="installed"]');
        await page.waitForSelector('#appsPicker .pick-row');
      },
    },
  };
  for (const [name, s] of Object.entries(states)) {
    test(name, async () => {
      for (const lang of ['en', 'ru']) {
        const snap = s.snap();
        snap.settings.lang = lang;
        const { page, context } = await env.open({
          snapshot: snap,
          answers: s.answers,
          mac: s.mac !== false,
        });
        if (s.act) await s.act(page);
        await until(page, `${name}: the focus inside what is open`, () => {
          const open = [...document.querySelectorAll('dialog[open], .drawer.open')].pop();
          return !open || open.contains(document.activeElement);
        });
        await afterFrames(page);
        const { count, bad } = await unnamed(page);
        assert.ok(count >= 4, `${lang}: ${count} controls found`);
        assert.deepEqual(bad, [], lang);
        await context.close();
      }
    });
  }
});
