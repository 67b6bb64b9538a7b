#!/usr/bin/env node
// Screenshots of the world map for review (nothing is compared): each connection state
// (off, connecting, on with the route, blocked) in each theme, plus the whole world. Taken
// on the real page when it is in the tree, else on the map alone with its page glue.
//
//   node ui/tests/map-screenshots.mjs --out <folder>
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { PAGE_HELPERS, UI_DIR, launch, mapPage, serve, serveApp } from './map-harness.mjs';

const argv = process.argv.slice(2);
if (argv[0] !== '--out' || !argv[1]) {
  console.error('usage: map-screenshots.mjs --out <folder>');
  process.exit(2);
}
const out = argv[1];
mkdirSync(out, { recursive: true });

const STATES = ['off', 'connecting', 'on', 'on-far', 'blocked'];

// The real page on the scripted bridge, in the page tests' scenes.
async function realPage() {
  const harness = await import('./harness.mjs');
  const fx = await import('./fixtures.mjs');
  const snaps = {
    off: () => fx.snapshot(),
    connecting: () => fx.snapshot({ c: { status: 'connecting', server_id: 'de1' } }),
    on: () => fx.snapshot({ c: { status: 'on', server_id: 'nl1', protected: true }, pings: { nl1: 38, de1: 45 } }),
    'on-far': () => fx.snapshot({ c: { status: 'on', server_id: 'us1', protected: true }, pings: { us1: 121 } }),
    blocked: () => fx.snapshot({ c: { status: 'error', error: 'killswitch_active', blocked: true }, set: { mode: 'tun', kill_switch: true } }),
  };
  const server = await serveApp(harness.assetFile);
  const browser = await harness.launchBrowser();
  const written = [];
  try {
    for (const theme of ['original', 'black', 'light']) {
      for (const name of STATES) {
        const snap = snaps[name]();
        const { page, context } = await harness.openPage(browser, server.url + '/', { snapshot: snap, theme, mac: true, reducedMotion: 'reduce' });
        await page.evaluate(() => document.fonts.ready);
        await page.waitForTimeout(300);
        const file = join(out, `page-${theme}-${name}.png`);
        await page.screenshot({ path: file });
        written.push(file);
        if (name === 'off') {
          await page.evaluate(() => PnMap.fit([[-179, 83], [179, -56]], true));
          await page.waitForTimeout(200);
          const world = join(out, `page-${theme}-world.png`);
          await page.locator('#mapWrap').screenshot({ path: world });
          written.push(world);
        }
        await context.close();
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
  return written;
}

if (existsSync(join(UI_DIR, 'index.html')) && existsSync(join(UI_DIR, 'tests/harness.mjs'))) {
  console.log((await realPage()).join('\n'));
  process.exit(0);
}

// The map alone: English texts of the keys it uses and stand-ins of the page's helpers.
const PAGE = `
  ${PAGE_HELPERS}
  const TEXTS = { 'map.you': 'You', 'lte.name': 'LTE bypass', ms: '{n} ms' };
  function t(key, vals) { return (TEXTS[key] || key).replace(/\\{(\\w+)\\}/g, (m, k) => (vals && k in vals ? vals[k] : m)); }
  const names = new Intl.DisplayNames(['en'], { type: 'region' });
  function cname(code) { try { return names.of(code); } catch (e) { return code; } }
`;

const servers = ['DE', 'NL', 'FI', 'SE', 'PL', 'FR', 'GB', 'US', 'TR', 'KZ', 'JP', 'SG', 'AE', 'IN', 'BR', 'AU'].map((c, i) => ({
  id: `s${i}`, name: `${c} #1`, country: c, exit_country: null, lte: false, protocol: 'vless',
}));
servers.push({ id: 'lte', name: 'LTE #1', country: 'RU', exit_country: 'FI', lte: true, protocol: 'hysteria2' });
const pings = Object.fromEntries(servers.map((s, i) => [s.id, 30 + i * 17]));
const home = { ip: '198.51.100.7', country_code: 'RU', city: 'Saint Petersburg', lat: 59.94, lon: 30.31 };

const conns = {
  off: { status: 'off', server_id: null, blocked: false },
  connecting: { status: 'connecting', server_id: 's0', blocked: false },
  on: { status: 'on', server_id: 's0', blocked: false },
  blocked: { status: 'off', server_id: null, blocked: true },
  'on-far': { status: 'on', server_id: 's7', blocked: false },
};

const server = await serve();
const browser = await launch();
const written = [];
try {
  for (const theme of ['original', 'black', 'light']) {
    const path = `/shot-${theme}.html`;
    server.route(path, mapPage({ theme: theme === 'original' ? null : theme, before: PAGE, scripts: ['/map-page.js'] }));
    const page = await browser.newPage({ viewport: { width: 1120, height: 720 } });
    await page.goto(server.url + path);
    await page.evaluate(() => document.fonts.ready);
    for (const [name, conn] of Object.entries(conns)) {
      await page.evaluate(
        ([conn, servers, pings, home]) => {
          ST = { sub: { servers }, conn: { ...conn, protected: true }, pings, home };
          renderMapModel();
          fitView(true);
        },
        [conn, servers, pings, home],
      );
      await page.waitForTimeout(400);
      const file = join(out, `map-${theme}-${name}.png`);
      await page.screenshot({ path: file });
      written.push(file);
    }
    await page.evaluate(() => PnMap.fit([[-179, 83], [179, -56]], true));
    await page.waitForTimeout(200);
    const file = join(out, `map-${theme}-world.png`);
    await page.screenshot({ path: file });
    written.push(file);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(written.join('\n'));
