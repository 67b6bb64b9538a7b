#!/usr/bin/env node
// Benchmark of the world map in Chromium (not a pass/fail test): the time of a full redraw
// (land layer and frame) at 1120x720 with every land dot loaded and 80 markers, the time of
// an idle frame, the idle frame rate, and that no frame is drawn while the window is hidden.
//
//   node ui/tests/map-bench.mjs [--rounds N]
import { launch, mapPage, serve } from './map-harness.mjs';

const argv = process.argv.slice(2);
const rounds = argv[0] === '--rounds' ? Number(argv[1]) : 300;

const W = 1120;
const H = 720;

// 80 markers over the inhabited world, in a fixed pseudo-random spread.
const markers = [];
for (let i = 0; i < 80; i++) {
  const a = Math.sin(i * 12.9898) * 43758.5453;
  const b = Math.sin(i * 78.233) * 12345.6789;
  markers.push({
    key: `M${i}`,
    lon: -120 + (a - Math.floor(a)) * 260,
    lat: -40 + (b - Math.floor(b)) * 100,
    label: `Server ${i} · 42 ms`,
  });
}

const server = await serve({ '/bench.html': mapPage({ w: W, h: H }) });
const browser = await launch();
const results = [];
try {
  for (const dpr of [1, 2]) {
    const page = await browser.newPage({
      viewport: { width: W, height: H },
      deviceScaleFactor: dpr,
    });
    await page.goto(server.url + '/bench.html');
    await page.evaluate(() => document.fonts.ready);
    await page.evaluate((markers) => {
      PnMap.setModel({
        home: { lon: 37.62, lat: 55.75, label: 'You · Moscow' },
        markers,
        active: {
          key: 'M3',
          lon: markers[3].lon,
          lat: markers[3].lat,
          label: 'Server 3 · 42 ms',
          status: 'on',
        },
      });
    }, markers);
    for (const [view, pts] of [
      ['initial view (Europe, 8 px/deg)', null],
      [
        'whole world (minimum scale)',
        [
          [-179, 83],
          [179, -60],
        ],
      ],
      ['close (22 px/deg)', [[8.68, 50.11]]],
    ]) {
      const r = await page.evaluate(
        ([pts, rounds]) => {
          if (pts) PnMap.fit(pts, true);
          PnMap.setPaused(true); // only the measured redraws draw
          const canvas = document.getElementById('map');
          const ctx = canvas.getContext('2d');
          const full = [];
          const flushed = [];
          const idle = [];
          for (let i = 0; i < rounds; i++) {
            let t0 = performance.now();
            PnMap.debug.redraw(i * 16);
            full.push(performance.now() - t0);
            // Reading a pixel makes the canvas finish the drawing it has queued.
            t0 = performance.now();
            PnMap.debug.redraw(i * 16);
            ctx.getImageData(0, 0, 1, 1);
            flushed.push(performance.now() - t0);
            // An idle frame: the land layer is reused.
            t0 = performance.now();
            PnMap.debug.redraw(i * 16, false);
            ctx.getImageData(0, 0, 1, 1);
            idle.push(performance.now() - t0);
          }
          PnMap.setPaused(false);
          const med = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
          const p90 = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length * 0.9)];
          return {
            s: PnMap.debug.view().s,
            dots: PnMap.debug.DOTS.n,
            full: [med(full), p90(full)],
            flushed: [med(flushed), p90(flushed)],
            idle: [med(idle), p90(idle)],
          };
        },
        [pts, rounds],
      );
      results.push({ dpr, view, ...r });
    }

    // The idle frame rate.
    const fps = await page.evaluate(async () => {
      await new Promise((ok) => setTimeout(ok, 200));
      const f0 = PnMap.debug.stats.frames;
      await new Promise((ok) => setTimeout(ok, 2000));
      return (PnMap.debug.stats.frames - f0) / 2;
    });

    // Hidden window: paused by the page, and a hidden document.
    const hidden = await page.evaluate(async () => {
      const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));
      const frames = () => PnMap.debug.stats.frames;
      PnMap.setPaused(true);
      await wait(50);
      let n = frames();
      PnMap.fit([[-74, 40.7]], false); // would animate if it could draw
      await wait(1000);
      const whilePaused = frames() - n;
      PnMap.setPaused(false);
      await wait(500);
      const afterResume = frames() - n - whilePaused;
      window.__hidden = true;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__hidden });
      document.dispatchEvent(new Event('visibilitychange'));
      await wait(50);
      n = frames();
      await wait(1000);
      const whileHidden = frames() - n;
      window.__hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
      await wait(500);
      return { whilePaused, afterResume, whileHidden, afterShown: frames() - n - whileHidden };
    });
    results.push({ dpr, idleFps: fps, ...hidden });
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}

const ms = (v) => `${v.toFixed(2)} ms`;
console.log(
  `World map benchmark, ${W}x${H}, 80 markers, home, active server and flowing route; ${rounds} rounds`,
);
console.log('  target: full redraw under 4 ms median; no frame while hidden');
for (const r of results) {
  if (r.view) {
    console.log(
      `  pixel ratio ${r.dpr}, ${r.view}: ${r.dots} land dots loaded, scale ${r.s.toFixed(2)}; ` +
        `full redraw median ${ms(r.full[0])} (p90 ${ms(r.full[1])}); ` +
        `with the canvas flushed median ${ms(r.flushed[0])} (p90 ${ms(r.flushed[1])}); ` +
        `idle frame (layer reused, flushed) median ${ms(r.idle[0])}`,
    );
  } else {
    console.log(
      `  pixel ratio ${r.dpr}: idle animation ${r.idleFps.toFixed(1)} frames/s (limit: about 30)`,
    );
    console.log(
      `  pixel ratio ${r.dpr}: frames drawn while paused (window hidden) for 1 s: ${r.whilePaused}; ` +
        `while the page was hidden for 1 s: ${r.whileHidden}; ` +
        `after showing again, in 0.5 s: ${r.afterResume} and ${r.afterShown}`,
    );
  }
}
