// Nothing moves under the pointer: what a person aims at stays where it is when an error line
// appears, while the picker filters, and when the connection comes and goes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { until } from './harness.mjs';
import { snapshot } from './fixtures.mjs';
import { APPS } from './drawer-scenes.mjs';

const env = pageSuite();

const box = (page, sel) =>
  page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  });

for (const viewport of [
  { width: 1120, height: 720 },
  { width: 760, height: 560 },
]) {
  test(`onboarding ${viewport.width}x${viewport.height}: the field stays put when an error line appears and goes`, async () => {
    const { page } = await env.open({ snapshot: snapshot({ sub: null }), viewport });
    // In view first, so that the only thing that could move it is the page itself.
    await page.$eval('#subUrl', (el) => el.scrollIntoView({ block: 'center' }));
    const before = await box(page, '#subUrl');
    for (const input of ['', 'not a link', 'https://nodot/x']) {
      await page.fill('#subUrl', input);
      await page.press('#subUrl', 'Enter');
      await until(
        page,
        `the error line for "${input}"`,
        () => !document.getElementById('onbErr').hidden,
      );
      assert.deepEqual(await box(page, '#subUrl'), before, `with the error for "${input}"`);
      await page.type('#subUrl', 'a');
      await until(
        page,
        'the error line cleared by typing',
        () => document.getElementById('onbErr').hidden,
      );
      assert.deepEqual(await box(page, '#subUrl'), before, 'after the error went');
    }
  });
}

test('the picker keeps its size and place while its search filters', async () => {
  const { page } = await env.open({
    snapshot: snapshot(),
    mac: true,
    answers: { list_applications: { value: APPS }, application_icons: { value: {} } },
  });
  await page.click('#btnSettings');
  await page.click('#appRoutes button');
  await page.click('#appsEditor summary');
  await page.click('#appsEditor [data-source="running"]');
  await until(
    page,
    'the picker lists the applications',
    () => document.querySelectorAll('#appsPicker .pick-row').length > 1,
  );
  const field = '#appsPicker [data-act="search"]';
  const before = [await box(page, '#appsPicker'), await box(page, field)];
  for (const q of ['s', 'sa', 'zzzz', '']) {
    await page.fill(field, q);
    await until(
      page,
      `the results for "${q}"`,
      (want) => {
        const rows = document.querySelectorAll('#appsPicker .pick-row').length;
        return want ? rows >= 0 : rows > 1;
      },
      q === '' ? 0 : 1,
    );
    assert.deepEqual(
      [await box(page, '#appsPicker'), await box(page, field)],
      before,
      `searching "${q}"`,
    );
  }
});

test('the list keeps its place as the connection comes, changes and goes', async () => {
  const { page } = await env.open({ snapshot: snapshot() });
  const before = await box(page, '#list');
  const states = [
    { status: 'connecting', server_id: 'nl1' },
    {
      status: 'on',
      server_id: 'nl1',
      since: Date.now(),
      exit: { ip: '198.51.100.2', city: 'Amsterdam' },
    },
    { status: 'connecting', server_id: 'de2' },
    { status: 'on', server_id: 'de2', since: Date.now() },
    { status: 'off' },
  ];
  for (const c of states) {
    await page.evaluate((c) => {
      const s = JSON.parse(JSON.stringify(ST));
      Object.assign(
        s.conn,
        { exit: null, proxy: null, error: null, server_id: null, since: null },
        c,
      );
      s.conn.protected = c.status === 'on' && !c.proxy;
      __bridge.push(s);
    }, c);
    await until(page, `status ${c.status} drawn`, (st) => ui.prevStatus === st, c.status);
    const now = await box(page, '#list');
    assert.deepEqual(
      { x: now.x, y: now.y },
      { x: before.x, y: before.y },
      `status ${c.status} on ${c.server_id}`,
    );
  }
});

// The error line's room is kept whatever its text, so a pointer left on the main button or the
// first row still points at it when an error appears, grows or clears.
for (const viewport of [
  { width: 1120, height: 720 },
  { width: 760, height: 560 },
]) {
  test(`main screen ${viewport.width}x${viewport.height}: the main button and the first row stay put as the error line comes and goes`, async () => {
    const { page } = await env.open({ snapshot: snapshot(), viewport });
    const targets = async () => [await box(page, '#mainBtn'), await box(page, '#list .row-main')];
    const before = await targets();
    const states = [
      { status: 'error', error: 'server_stopped', last_server: 'nl1' },
      { status: 'error', error: 'server_unreachable', last_server: 'nl1' },
      { status: 'error', error: 'tun:vpn_conflict' },
      { status: 'off' },
    ];
    for (const c of states) {
      await page.evaluate((c) => {
        const s = JSON.parse(JSON.stringify(ST));
        Object.assign(s.conn, { exit: null, proxy: null, error: null, server_id: null }, c);
        s.conn.protected = false;
        __bridge.push(s);
      }, c);
      await until(
        page,
        `the error line for ${c.error || 'none'}`,
        (want) => {
          const el = document.getElementById('stErr');
          return want ? !el.hidden && el.textContent !== '' : el.hidden;
        },
        !!c.error,
      );
      assert.deepEqual(await targets(), before, `with ${c.error || 'no error'}`);
    }
  });
}

// The routing editor grows downwards from where it opened: "Add…" unfolding or folding moves
// neither the dialog nor the control under the pointer.
for (const viewport of [
  { width: 1120, height: 720 },
  { width: 760, height: 560 },
]) {
  test(`the routing editor ${viewport.width}x${viewport.height} keeps its place as it grows and shrinks`, async () => {
    const { page } = await env.open({ snapshot: snapshot(), mac: true, viewport });
    await page.click('#btnSettings');
    await page.click('#appRoutes button');
    await until(page, 'the editor open', () => document.getElementById('appsEditor').open);
    const top = async () => ({
      dialog: (await box(page, '#appsEditor')).y,
      add: (await box(page, '#appsEditor summary')).y,
    });
    const before = await top();
    for (const step of ['Add… unfolds', 'Add… folds']) {
      const opened = step === 'Add… unfolds';
      await page.click('#appsEditor summary');
      await until(
        page,
        step,
        (want) => document.querySelector('#appsEditor details').open === want,
        opened,
      );
      assert.deepEqual(await top(), before, step);
    }
  });
}

// The message strip covers no control a person could press, and takes no press itself: every
// control whose middle the pointer reaches lies outside the strip, for an error on the main
// screen, a message beside an open drawer, and one over onboarding.
const reachableControlsUnderToast = (page) =>
  page.evaluate(() => {
    const strip = document.getElementById('toast');
    const t = strip.getBoundingClientRect();
    // A press on the strip goes to what lies under it.
    const pressed = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
    const hit = pressed && pressed.closest('#toast') ? ['the strip itself'] : [];
    // What lies under the strip, as if it were not there.
    const was = strip.style.visibility;
    strip.style.visibility = 'hidden';
    const controls = document.querySelectorAll(
      'button, input, select, textarea, a[href], summary, .chip',
    );
    for (const el of controls) {
      if (el.closest('#toast')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const top = document.elementFromPoint(x, y);
      if (!top || !(el === top || el.contains(top))) continue; // out of view or under a scrim
      const overlaps = r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
      if (overlaps) hit.push(el.id || el.className || el.tagName);
    }
    strip.style.visibility = was;
    return hit;
  });

const LONG_ERROR = 'server_unreachable';
for (const c of [
  { name: 'an error on the main screen', viewport: { width: 1120, height: 720 } },
  { name: 'an error on the main screen', viewport: { width: 960, height: 600 } },
  { name: 'an error on the narrow main screen', viewport: { width: 760, height: 560 } },
  { name: 'an error on the narrowest main screen', viewport: { width: 420, height: 600 } },
  {
    name: 'an error while blocked on the narrowest main screen',
    viewport: { width: 420, height: 600 },
    blocked: true,
  },
  {
    name: 'an error while blocked on the main screen',
    viewport: { width: 1120, height: 720 },
    blocked: true,
  },
  {
    name: 'a message beside the Settings drawer',
    viewport: { width: 1120, height: 720 },
    drawer: true,
  },
  { name: 'a message over onboarding', viewport: { width: 1120, height: 720 }, login: true },
  { name: 'a message over narrow onboarding', viewport: { width: 760, height: 560 }, login: true },
]) {
  test(`${c.name} ${c.viewport.width}x${c.viewport.height}: the message strip covers no control`, async () => {
    const base = c.login
      ? snapshot({ sub: null })
      : snapshot({ set: { mode: 'tun', kill_switch: true } });
    const { page } = await env.open({ snapshot: base, viewport: c.viewport });
    if (c.drawer) {
      await page.click('#btnSettings');
      await until(page, 'the drawer open', () =>
        document.getElementById('dSettings').classList.contains('open'),
      );
    }
    if (c.login || c.drawer) {
      await page.evaluate(() => toast('Subscription updated'));
    } else {
      await page.evaluate(
        ([error, blocked]) => {
          const s = JSON.parse(JSON.stringify(ST));
          Object.assign(s.conn, { status: 'error', error, server_id: null, blocked });
          __bridge.push(s);
        },
        [LONG_ERROR, !!c.blocked],
      );
    }
    await until(page, 'the strip shown and settled', () => {
      const el = document.getElementById('toast');
      return el.classList.contains('show') && el.getAnimations().length === 0;
    });
    assert.deepEqual(await reachableControlsUnderToast(page), [], 'controls under the strip');
  });
}
