// The main screen in the states worth looking at; shared by the screenshot script and the
// layout test.
import { snapshot } from './fixtures.mjs';

const HOUR = 3600 * 1000;

export const SCENES = {
  off: {
    snap: () => snapshot({ set: { favorites: ['NL'] } }),
  },
  // Off with a last server: the button names its country, or the LTE group.
  last: {
    snap: () => snapshot({ set: { last_server: 'de1' } }),
  },
  lastLte: {
    snap: () => snapshot({ set: { last_server: 'lte1' } }),
  },
  connecting: {
    snap: () =>
      snapshot({ c: { status: 'connecting', server_id: 'de1' }, set: { last_server: 'de1' } }),
    unfold: ['DE'],
  },
  on: {
    snap: () =>
      snapshot({
        c: {
          status: 'on',
          server_id: 'nl1',
          since: Date.now() - 1.25 * HOUR,
          exit: {
            ip: '185.231.44.19',
            country_code: 'NL',
            city: 'Amsterdam',
            lat: 52.37,
            lon: 4.9,
          },
        },
        set: { last_server: 'nl1', favorites: ['NL', 'DE'] },
        unstable: ['de2'],
      }),
    stats: { up: 184320, down: 3355443 },
    unfold: ['DE'],
  },
  error: {
    snap: () =>
      snapshot({
        c: { status: 'error', error: 'server_unreachable' },
        set: { last_server: 'de1' },
      }),
  },
  blocked: {
    snap: () =>
      snapshot({
        c: { status: 'error', error: 'killswitch_active', blocked: true },
        set: { mode: 'tun', kill_switch: true, last_server: 'de1' },
      }),
  },
  foreign: {
    snap: () =>
      snapshot({
        c: {
          status: 'on',
          server_id: 'de2',
          since: Date.now() - 0.2 * HOUR,
          proxy: { kind: 'foreign', addr: '127.0.0.1:7890' },
          exit: {
            ip: '91.108.56.130',
            country_code: 'DE',
            city: 'Frankfurt am Main',
            lat: 50.1,
            lon: 8.7,
          },
        },
        set: { last_server: 'de2' },
      }),
    stats: { up: 2048, down: 51200 },
  },
};

// Opens the page on a scene.
export async function showScene(
  open,
  name,
  { lang = 'en', theme = 'original', mac = true, viewport } = {},
) {
  const opened = await open({
    snapshot: SCENES[name].snap(),
    theme,
    mac,
    viewport,
    reducedMotion: 'reduce',
  });
  await applyScene(opened.page, name, lang);
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

// Plays a scene on a page that is open already.
export async function applyScene(page, name, lang) {
  const scene = SCENES[name];
  const snap = scene.snap();
  snap.settings.lang = lang;
  await page.evaluate(
    ([s, st, unfold]) => {
      ui.open.clear();
      ui.prevStatus = null;
      __bridge.push(s);
      if (st) __bridge.emit('stats', st);
      for (const k of unfold) ui.open.add(k);
      renderList();
      document.getElementById('app').scrollTop = 0;
    },
    [snap, scene.stats || null, scene.unfold || []],
  );
}
