// Onboarding, the drawers and the app-routing dialogs in the states worth looking at; shared by
// the screenshot script and the layout test.
import zlib from 'node:zlib';
import { snapshot } from './fixtures.mjs';
import { afterFrames } from './harness.mjs';

const LINK = 'https://sub.pavrin.net/s/Ab12Cd34Ef56Gh78';

// A 32 x 32 PNG data URL: a rounded square in one colour, as an application icon.
export function iconPng(rgb) {
  const size = 32;
  const raw = Buffer.alloc((size * 4 + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const dx = Math.max(0, Math.abs(x - 15.5) - 9);
      const dy = Math.max(0, Math.abs(y - 15.5) - 9);
      const inside = Math.hypot(dx, dy) <= 6;
      const o = y * (size * 4 + 1) + 1 + x * 4;
      raw[o] = rgb[0];
      raw[o + 1] = rgb[1];
      raw[o + 2] = rgb[2];
      raw[o + 3] = inside ? 255 : 0;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(size, 0);
  head.writeUInt32BE(size, 4);
  head[8] = 8;
  head[9] = 6;
  const png = Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  return 'data:image/png;base64,' + png.toString('base64');
}
export const PNG = iconPng([42, 171, 238]);
const PNG2 = iconPng([255, 122, 69]);

export const ROUTES = {
  enabled: true,
  mode: 'bypass',
  entries: [
    {
      kind: 'path',
      value: '/Applications/Telegram.app/Contents/MacOS/Telegram',
      display_path: '/Applications/Telegram.app/Contents/MacOS/Telegram',
    },
    {
      kind: 'name',
      value: 'Steam Helper',
      display_path: '/Applications/Steam.app/Contents/MacOS/Steam Helper',
    },
    { kind: 'path', value: '/Applications/Visual Studio Code.app/Contents/MacOS/Electron' },
  ],
};

export const APPS = [
  { name: 'Firefox', path: '/Applications/Firefox.app/Contents/MacOS/firefox' },
  { name: 'Google Chrome', path: '/Applications/Google Chrome.app/Contents/MacOS/Google Chrome' },
  { name: 'Slack', path: '/Applications/Slack.app/Contents/MacOS/Slack' },
  { name: 'Spotify', path: '/Applications/Spotify.app/Contents/MacOS/Spotify' },
  { name: 'Telegram', path: '/Applications/Telegram.app/Contents/MacOS/Telegram' },
  { name: 'zoom.us', path: '/Applications/zoom.us.app/Contents/MacOS/zoom.us' },
];

const login = () => snapshot({ sub: null });

async function submitHeld(page) {
  await page.fill('#subUrl', LINK);
  await page.click('#subForm button[type="submit"]');
  await page.waitForFunction(() => !document.getElementById('onbCheck').hidden);
}

async function openSettings(page) {
  await page.click('#btnSettings');
  await page.waitForFunction(() => document.activeElement.classList.contains('drawer-close'));
}

async function openEditor(page) {
  await openSettings(page);
  await page.click('#appRoutes button');
  await page.waitForFunction(() => document.getElementById('appsEditor').open);
}

export const DRAWER_SCENES = {
  'onb-idle': { snap: login },
  'onb-fetch': {
    snap: login,
    answers: { add_subscription: { hold: true } },
    act: submitHeld,
  },
  'onb-servers': {
    snap: login,
    answers: { add_subscription: { hold: true } },
    act: async (page) => {
      await submitHeld(page);
      await page.evaluate(() => __bridge.emit('sub_step', 'servers'));
    },
  },
  'onb-ping': {
    snap: login,
    answers: { add_subscription: { hold: true } },
    act: async (page) => {
      await submitHeld(page);
      // The last step shows during the pause after the answer; hold it there.
      await page.evaluate(() => markStep('ping'));
    },
  },
  'onb-limit': {
    snap: login,
    answers: { add_subscription: { error: 'device_limit' } },
    act: async (page) => {
      await page.fill('#subUrl', LINK);
      await page.click('#subForm button[type="submit"]');
      await page.waitForFunction(() => !document.getElementById('onbLimit').hidden);
    },
  },
  'onb-error': {
    snap: login,
    answers: { add_subscription: { error: 'http:503' } },
    act: async (page) => {
      await page.fill('#subUrl', LINK);
      await page.click('#subForm button[type="submit"]');
      await page.waitForFunction(() => !document.getElementById('onbErr').hidden);
    },
  },
  settings: {
    snap: () => snapshot({ set: { app_routes: ROUTES, kill_switch: true } }),
    act: openSettings,
  },
  'settings-install': {
    snap: () =>
      snapshot({ service: { installed: false }, update: { version: '0.3.0', notes: '' } }),
    act: async (page) => {
      await openSettings(page);
      await page.click('#dSettings [data-mode="tun"]');
    },
  },
  'settings-bottom': {
    snap: () =>
      snapshot({
        set: { mode: 'tun', kill_switch: true },
        update: { version: '0.3.0', notes: '' },
      }),
    act: async (page) => {
      await openSettings(page);
      await page.evaluate(() => {
        const b = document.querySelector('#dSettings .drawer-body');
        b.scrollTop = b.scrollHeight;
      });
    },
  },
  'settings-updates': {
    // Elsewhere than on a Mac the updater line shows.
    mac: false,
    snap: () => snapshot({ set: { mode: 'tun', kill_switch: true } }),
    answers: { check_for_updates: { error: 'network' } },
    act: async (page) => {
      await openSettings(page);
      await page.click('#updBtn');
      await page.waitForFunction(() => upd.phase === 'failed');
      await page.evaluate(() => {
        const b = document.querySelector('#dSettings .drawer-body');
        b.scrollTop = b.scrollHeight;
      });
    },
  },
  account: {
    snap: () => snapshot(),
    act: async (page) => {
      await page.click('#btnAccount');
      await page.waitForFunction(() => document.activeElement.classList.contains('drawer-close'));
    },
  },
  'account-bottom': {
    snap: () => {
      const s = snapshot();
      s.sub.info.expire = null;
      s.sub.info.total = 200 * 1024 ** 3;
      return s;
    },
    act: async (page) => {
      await page.click('#btnAccount');
      await page.waitForFunction(() => document.activeElement.classList.contains('drawer-close'));
      await page.evaluate(() => {
        const b = document.getElementById('accBody');
        b.scrollTop = b.scrollHeight;
      });
    },
  },
  editor: {
    snap: () =>
      snapshot({ set: { app_routes: ROUTES }, service: { installed: true, outdated: true } }),
    answers: { application_icons: { value: { [ROUTES.entries[0].value]: PNG } } },
    act: async (page) => {
      await openEditor(page);
      await page.click('#appsEditor summary');
    },
  },
  'editor-error': {
    snap: () => snapshot({ set: { app_routes: ROUTES, mode: 'tun' } }),
    answers: { set_settings: { error: 'app_routes: invalid match type or path' } },
    act: async (page) => {
      await openEditor(page);
      await page.click('#appsEditor [data-act="save"]');
      await page.waitForFunction(() => !document.querySelector('#appsEditor .dlg-err').hidden);
      await page.evaluate(() => {
        const d = document.getElementById('appsEditor');
        d.scrollTop = d.scrollHeight;
      });
    },
  },
  picker: {
    snap: () => snapshot({ set: { mode: 'tun' } }),
    answers: {
      list_applications: { value: APPS },
      application_icons: { value: { [APPS[0].path]: PNG2, [APPS[4].path]: PNG } },
    },
    act: async (page) => {
      await openEditor(page);
      await page.click('#appsEditor summary');
      await page.click('#appsEditor [data-source="installed"]');
      await page.waitForSelector('#appsPicker .pick-row');
      await page.click('#appsPicker .pick-row:nth-child(2) input');
    },
  },
};

// Opens the page on a scene.
export async function showDrawerScene(
  open,
  name,
  { lang = 'en', theme = 'original', mac = true, viewport } = {},
) {
  const scene = DRAWER_SCENES[name];
  const snap = scene.snap();
  snap.settings.lang = lang;
  const opened = await open({
    snapshot: snap,
    answers: scene.answers,
    theme,
    mac: scene.mac === undefined ? mac : scene.mac,
    viewport,
    reducedMotion: 'reduce',
  });
  await opened.page.evaluate(() => document.fonts.ready);
  if (scene.act) await scene.act(opened.page);
  // Let the drawers finish sliding in (no animation with reduced motion, but a frame or two).
  await afterFrames(opened.page, 3);
  return opened;
}
