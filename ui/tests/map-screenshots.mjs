#!/usr/bin/env node
// Screenshots of the world map for review (nothing is compared): each connection state
// (off, connecting, on with the route, blocked) in each theme, plus the whole world, on the
// real page.
//
//   node ui/tests/map-screenshots.mjs --out <folder>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, serveApp } from './map-harness.mjs';
import { openPage, assetFile } from './harness.mjs';
import * as fx from './fixtures.mjs';

const argv = process.argv.slice(2);
if (argv[0] !== '--out' || !argv[1]) {
  console.error('usage: map-screenshots.mjs --out <folder>');
  process.exit(2);
}
const out = argv[1];
mkdirSync(out, { recursive: true });

const STATES = ['off', 'connecting', 'on', 'on-far', 'blocked'];

// The page on the scripted bridge, in each state.
const snaps = {
  off: () => fx.snapshot(),
  connecting: () => fx.snapshot({ c: { status: 'connecting', server_id: 'de1' } }),
  on: () =>
    fx.snapshot({
      c: { status: 'on', server_id: 'nl1', protected: true },
      pings: { nl1: 38, de1: 45 },
    }),
  'on-far': () =>
    fx.snapshot({ c: { status: 'on', server_id: 'us1', protected: true }, pings: { us1: 121 } }),
  blocked: () =>
    fx.snapshot({
      c: { status: 'error', error: 'killswitch_active', blocked: true },
      set: { mode: 'tun', kill_switch: true },
    }),
};

// The whole world with servers on every continent, one LTE server among them.
function worldSnapshot() {
  const list = [
    'DE',
    'NL',
    'FI',
    'SE',
    'PL',
    'FR',
    'GB',
    'US',
    'TR',
    'KZ',
    'JP',
    'SG',
    'AE',
    'IN',
    'BR',
    'AU',
  ].map((c, i) => fx.server(`s${i}`, c, `${c} #1`, 'vless'));
  list.push(fx.server('lte', 'RU', 'LTE #1', 'hysteria2', { lte: true, exit_country: 'FI' }));
  const s = fx.snapshot({ pings: Object.fromEntries(list.map((x, i) => [x.id, 30 + i * 17])) });
  s.sub.servers = list;
  return s;
}

const server = await serveApp(assetFile);
const browser = await launch();
const written = [];
try {
  for (const theme of ['original', 'black', 'light']) {
    for (const name of STATES) {
      const snap = snaps[name]();
      const { page, context } = await openPage(browser, server.url + '/', {
        snapshot: snap,
        theme,
        mac: true,
        reducedMotion: 'reduce',
      });
      await page.evaluate(() => document.fonts.ready);
      await page.waitForTimeout(300);
      const file = join(out, `page-${theme}-${name}.png`);
      await page.screenshot({ path: file });
      written.push(file);
      if (name === 'off') {
        await page.evaluate((s) => {
          __bridge.push(s);
          PnMap.fit(
            [
              [-179, 83],
              [179, -56],
            ],
            true,
          );
        }, worldSnapshot());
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
console.log(written.join('\n'));
