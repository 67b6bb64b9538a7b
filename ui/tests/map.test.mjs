// The world map (map.js) in Chromium: projection and decoding, view limits, framing, zoom,
// pointer picking, frame pacing and what a frame draws.
import { after, afterEach, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { RECORDER, launch, mapPage, serve } from './map-harness.mjs';
import { afterFrames, until } from './harness.mjs';

let browser;
let server;
let pageNo = 0;
let pages = [];

before(async () => {
  server = await serve();
  browser = await launch();
});
afterEach(async () => {
  await Promise.all(pages.map((p) => p.close()));
  pages = [];
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the map alone on a page of its own.
async function open(opts = {}, pageOpts = {}) {
  const path = `/map-${++pageNo}.html`;
  server.route(path, mapPage(opts));
  const page = await browser.newPage({
    viewport: { width: opts.w || 1120, height: opts.h || 720 },
    ...pageOpts,
  });
  pages.push(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(RECORDER);
  await page.goto(server.url + path);
  await page.evaluate(() => document.fonts.ready);
  page.errors = errors;
  return page;
}

const near = (a, b, eps, what) =>
  assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} is not ${b} (±${eps})`);

// Calls made by one full redraw at time t (the dot layer's too when `layer` is set).
function recordFrame(page, t, layer = false) {
  return page.evaluate(
    ([t, layer]) => {
      window.__rec = [];
      window.__recLayer = layer;
      PnMap.debug.redraw(t);
      const rec = window.__rec;
      window.__rec = null;
      return rec;
    },
    [t, layer],
  );
}

const arcs = (rec, r) =>
  rec.filter((c) => c.name === 'arc' && !c.layer && Math.abs(c.args[2] - r) < 1e-6);

describe('projection and land grid', () => {
  it('projects latitudes as the hand-computed values, clamped to 84 and -80', async () => {
    const page = await open();
    const cases = [
      [0, 0],
      [45, 50.498987],
      [84, 168.948079],
      [89, 168.948079],
      [-33.87, -36.034656],
      [-80, -139.586617],
      [-85, -139.586617],
    ];
    const got = await page.evaluate((c) => c.map(([lat]) => PnMap.debug.yOf(lat)), cases);
    cases.forEach(([lat, y], i) => near(got[i], y, 1e-5, `yOf(${lat})`));
  });

  it('places a point on the canvas from the initial view (25, 52, 8 px per degree)', async () => {
    const page = await open();
    const { v, moscow, centre } = await page.evaluate(() => ({
      v: PnMap.debug.view(),
      moscow: PnMap.debug.project(37.62, 55.75),
      centre: PnMap.debug.project(25, 52),
    }));
    near(v.x, 25, 1e-9, 'V.x');
    near(v.y, 61.086566, 1e-5, 'V.y');
    near(v.s, 8, 1e-9, 'V.s');
    near(centre.x, 560, 1e-6, 'centre x');
    near(centre.y, 360, 1e-6, 'centre y');
    near(moscow.x, 660.96, 1e-4, 'Moscow x');
    near(moscow.y, 309.07038, 1e-4, 'Moscow y');
  });

  it('decodes bits least significant first into a staggered grid, ignoring bits past the last cell', async () => {
    // 5 x 3 cells, step 1, y1 10; cells 0, 6, 9 and 14 are land; bit 15 lies past the grid.
    const data = {
      step: 1,
      y1: 10,
      cols: 5,
      rows: 3,
      bits: Buffer.from([0x41, 0xc2]).toString('base64'),
    };
    const page = await open({ data: null, before: `window.MAP_DATA = ${JSON.stringify(data)};` });
    const d = await page.evaluate(() => {
      const D = PnMap.debug.DOTS;
      return {
        n: D.n,
        x: [...D.x],
        y: [...D.y],
        row: [...D.row],
        col: [...D.col],
        types: [D.x, D.row].map((a) => a.constructor.name),
      };
    });
    assert.deepEqual(d, {
      n: 4,
      x: [-179.75, -178.25, -175.25, -175.75],
      y: [10, 9, 9, 8],
      row: [0, 1, 1, 2],
      col: [0, 1, 4, 4],
      types: ['Float32Array', 'Uint16Array'],
    });
  });

  it('draws markers without land when the data is missing or unreadable', async () => {
    for (const before of [
      '',
      'window.MAP_DATA = { step: 0.7, y1: 168.9481, cols: 514, rows: 339, bits: "%%%" };',
    ]) {
      const page = await open({ data: null, before });
      await page.evaluate(() =>
        PnMap.setModel({ home: { lon: 25, lat: 52, label: 'You' }, markers: [], active: null }),
      );
      const rec = await recordFrame(page, 0);
      assert.equal(await page.evaluate(() => PnMap.debug.DOTS.n), 0);
      assert.equal(arcs(rec, 5).length, 1, 'home disc');
      assert.deepEqual(page.errors, []);
    }
  });

  it('puts land under the data-centre cities of well-known countries and none in open sea', async () => {
    const page = await open();
    const land = {
      DE: [8.68, 50.11],
      FR: [2.35, 48.86],
      ES: [-3.7, 40.42],
      PL: [21.01, 52.23],
      RU: [37.62, 55.75],
      KZ: [76.95, 43.24],
      CN: [116.4, 39.9],
      IN: [72.88, 19.08],
      US: [-74.01, 40.71],
      CA: [-79.38, 43.65],
      MX: [-99.13, 19.43],
      BR: [-46.63, -23.55],
      ZA: [28.05, -26.2],
      EG: [31.24, 30.04],
      AU: [151.21, -33.87],
      JP: [139.69, 35.69],
      MN: [106.92, 47.92],
      AR: [-58.38, -34.6],
      TR: [28.98, 41.01],
      FI: [24.94, 60.17],
    };
    const sea = {
      'North Atlantic': [-40, 35],
      'South Atlantic': [-15, -30],
      Pacific: [-150, 0],
      'Indian Ocean': [80, -20],
      'Black Sea': [31.5, 43.5],
      'Caspian Sea': [50.5, 42],
      'Tasman Sea': [160, -38],
    };
    // Distance from each point to the nearest land dot, in grid steps (longitude and projected y).
    const dist = await page.evaluate(
      (pts) => {
        const { DOTS, yOf, GRID } = PnMap.debug;
        const out = {};
        for (const [k, [lon, lat]] of Object.entries(pts)) {
          const y = yOf(lat);
          let best = Infinity;
          for (let i = 0; i < DOTS.n; i++)
            best = Math.min(best, Math.hypot(DOTS.x[i] - lon, DOTS.y[i] - y));
          out[k] = best / GRID.step;
        }
        return out;
      },
      { ...land, ...sea },
    );
    for (const k of Object.keys(land))
      assert.ok(dist[k] <= 1.5, `${k} is ${dist[k].toFixed(2)} steps from land`);
    for (const k of Object.keys(sea))
      assert.ok(dist[k] >= 2, `${k} has land ${dist[k].toFixed(2)} steps away`);
  });
});

describe('view limits and framing', () => {
  const MOW = [37.62, 55.75];
  const FRA = [8.68, 50.11];
  const NYC = [-74.01, 40.71];

  it('never shows space beyond the data: at the minimum scale the data fills the canvas', async () => {
    for (const [w, h, s, axis] of [
      [1120, 720, 1120 / 360, 'width'],
      [400, 900, 900 / 237.3, 'height'],
    ]) {
      const page = await open({ w, h });
      const r = await page.evaluate(() => {
        PnMap.zoom(0.001);
        const { GRID, project } = PnMap.debug;
        const a = project(-180, 0);
        const b = project(180, 0);
        const v = PnMap.debug.view();
        const top = PnMap.debug.state().H / 2 - (GRID.top - v.y) * v.s;
        const bottom = PnMap.debug.state().H / 2 - (GRID.bottom - v.y) * v.s;
        return { v, left: a.x, right: b.x, top, bottom };
      });
      near(r.v.s, s, 1e-9, `minimum scale (${axis})`);
      assert.ok(r.left <= 1e-6 && r.right >= w - 1e-6, `${w}x${h}: width ${r.left}..${r.right}`);
      assert.ok(r.top <= 1e-6 && r.bottom >= h - 1e-6, `${w}x${h}: height ${r.top}..${r.bottom}`);
      if (axis === 'width') near(r.v.x, 0, 1e-9, 'centre longitude when all 360 degrees show');
      else near(r.v.y, 50.6481, 1e-9, 'centred between top and bottom');
    }
  });

  it('frames points with the hand-computed scale and centre, within the limits', async () => {
    const page = await open();
    const cases = [
      // Moscow and New York: the width decides.
      { pts: [MOW, NYC], x: -18.195, y: 56.047994, s: 6.22055 },
      // Moscow and Frankfurt want 23.99 px per degree: capped at 22.
      { pts: [MOW, FRA], x: 23.15, y: 62.765988, s: 22 },
      // One point: the box grows to 14 x 10.
      { pts: [FRA], x: 8.68, y: 58.079207, s: 22 },
      // The whole world: the minimum scale, centred longitude.
      {
        pts: [
          [-179, 83],
          [179, -79],
        ],
        x: 0,
        y: null,
        s: 1120 / 360,
      },
    ];
    for (const c of cases) {
      const v = await page.evaluate((pts) => {
        PnMap.fit(pts, true);
        return PnMap.debug.view();
      }, c.pts);
      near(v.s, c.s, 1e-5, `scale for ${JSON.stringify(c.pts)}`);
      near(v.x, c.x, 1e-5, 'centre x');
      if (c.y !== null) near(v.y, c.y, 1e-5, 'centre y');
    }
  });

  it('animates a framing over 1100 ms and jumps when the system asks for reduced motion', async () => {
    const page = await open();
    const target = await page.evaluate(
      (pts) => {
        PnMap.fit(pts, true);
        const v = PnMap.debug.view();
        PnMap.fit([[25, 52]], true);
        return v;
      },
      [MOW, NYC],
    );
    const start = await page.evaluate(
      (pts) => {
        PnMap.fit(pts, false);
        return { v: PnMap.debug.view(), animating: PnMap.debug.state().animating };
      },
      [MOW, NYC],
    );
    assert.equal(start.animating, true);
    assert.notEqual(start.v.s, target.s);
    await until(
      page,
      'a frame half-way',
      (t) => {
        const s = PnMap.debug.view().s;
        return s < 22 && s > t;
      },
      target.s,
    );
    await until(page, 'the animation ends', () => !PnMap.debug.state().animating);
    const end = await page.evaluate(() => ({
      v: PnMap.debug.view(),
      animating: PnMap.debug.state().animating,
    }));
    assert.equal(end.animating, false);
    for (const k of ['x', 'y', 's']) near(end.v[k], target[k], 1e-9, `end ${k}`);

    const calm = await open({}, { reducedMotion: 'reduce' });
    const jumped = await calm.evaluate(
      (pts) => {
        PnMap.fit(pts, false);
        return { v: PnMap.debug.view(), animating: PnMap.debug.state().animating };
      },
      [MOW, NYC],
    );
    assert.equal(jumped.animating, false);
    near(jumped.v.s, target.s, 1e-9, 'reduced motion jumps');
  });

  it('re-applies the framing on resize until the user moves the view', async () => {
    const page = await open();
    const resize = (w, h) =>
      page.evaluate(
        async ([w, h]) => {
          const box = document.getElementById('box');
          box.style.width = `${w}px`;
          box.style.height = `${h}px`;
          await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
          return PnMap.debug.view();
        },
        [w, h],
      );
    await page.evaluate((pts) => PnMap.fit(pts, true), [MOW, NYC]);
    let v = await resize(800, 600);
    near(v.s, (0.62 * 800) / 111.63, 1e-5, 'framing kept after resize');
    await page.evaluate(() => PnMap.zoom(1.4));
    const zoomed = await page.evaluate(() => PnMap.debug.view());
    v = await resize(900, 600);
    near(v.s, zoomed.s, 1e-9, 'a moved view is only clamped');
    assert.equal(await page.evaluate(() => PnMap.debug.state().userMoved), true);
  });

  it('keeps a framing asked for while the canvas has no size and applies it on the next resize', async () => {
    const page = await open();
    const r = await page.evaluate(
      async (pts) => {
        const box = document.getElementById('box');
        box.style.display = 'none';
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        const before = PnMap.debug.view();
        const W = PnMap.debug.state().W;
        PnMap.fit(pts, true);
        const during = PnMap.debug.view();
        box.style.display = '';
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        return { W, before, during, after: PnMap.debug.view() };
      },
      [MOW, NYC],
    );
    assert.equal(r.W, 0);
    assert.deepEqual(r.during, r.before);
    near(r.after.s, 6.22055, 1e-5, 'framing applied once the canvas has a size');
  });
});

describe('zoom and pointer', () => {
  const model = {
    home: { lon: 37.62, lat: 55.75, label: 'You · Moscow' },
    markers: [
      { key: 'DE', lon: 8.68, lat: 50.11, label: 'Germany' },
      { key: 'NL', lon: 4.9, lat: 52.37, label: 'Netherlands' },
      { key: 'FI', lon: 24.94, lat: 60.17, label: 'Finland' },
    ],
    active: null,
  };

  async function withMarkers() {
    const page = await open({}, { viewport: { width: 1300, height: 800 } });
    await page.evaluate((m) => PnMap.setModel(m), model);
    const pos = await page.evaluate(() => ({
      DE: PnMap.debug.project(8.68, 50.11),
      NL: PnMap.debug.project(4.9, 52.37),
      FI: PnMap.debug.project(24.94, 60.17),
    }));
    return { page, pos };
  }

  it('zooms with the wheel around the pointer without scrolling the page, up to 30 px per degree', async () => {
    const page = await open({ scroll: true });
    await page.mouse.move(300, 200);
    const geo = () =>
      page.evaluate(() => {
        const v = PnMap.debug.view();
        return { lon: v.x + (300 - 560) / v.s, y: v.y - (200 - 360) / v.s, s: v.s };
      });
    const g0 = await geo();
    await page.mouse.wheel(0, -100);
    await until(page, 'one wheel step applied', (s0) => PnMap.debug.view().s !== s0, g0.s);
    const g1 = await geo();
    near(g1.s, 8 * Math.exp(0.15), 1e-9, 'scale after one wheel step');
    near(g1.lon, g0.lon, 1e-9, 'longitude under the pointer');
    near(g1.y, g0.y, 1e-9, 'projected y under the pointer');
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -500);
    await until(page, 'the zoom limit reached', () => Math.abs(PnMap.debug.view().s - 30) < 1e-9);
    near((await geo()).s, 30, 1e-9, 'zoom limit');
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    assert.equal(await page.evaluate(() => PnMap.debug.state().userMoved), true);
  });

  it("zooms with the zoom buttons' factors at the centre", async () => {
    const page = await open();
    const v = await page.evaluate(() => {
      PnMap.zoom(1.4);
      const a = PnMap.debug.view();
      PnMap.zoom(1 / 1.4);
      return [a, PnMap.debug.view()];
    });
    near(v[0].s, 11.2, 1e-9, 'zoom in');
    near(v[0].x, 25, 1e-9, 'centre kept');
    near(v[1].s, 8, 1e-9, 'zoom out');
  });

  it('zooms on a trackpad pinch (gesture events)', async () => {
    const page = await open();
    const s = await page.evaluate(() => {
      const c = document.getElementById('map');
      const send = (type, scale) => {
        const e = new Event(type, { cancelable: true });
        Object.defineProperties(e, {
          scale: { value: scale },
          clientX: { value: 560 },
          clientY: { value: 360 },
        });
        c.dispatchEvent(e);
        return e.defaultPrevented;
      };
      const prevented =
        send('gesturestart', 1) & send('gesturechange', 1.5) & send('gesturechange', 2);
      send('gestureend', 2);
      return { s: PnMap.debug.view().s, prevented };
    });
    near(s.s, 16, 1e-9, 'pinch to twice the size');
    assert.equal(s.prevented, 1);
  });

  it('picks the nearest marker within 16 px on a click; 4 px of movement is a drag', async () => {
    const { page, pos } = await withMarkers();
    const click = async (x, y, dx = 0) => {
      await page.mouse.move(x, y);
      await page.mouse.down();
      if (dx) await page.mouse.move(x + dx, y);
      await page.mouse.up();
      return page.evaluate(() => window.picks.splice(0));
    };
    assert.deepEqual(await click(pos.DE.x + 3, pos.DE.y - 2), ['DE']);
    assert.deepEqual(await click(pos.FI.x, pos.FI.y + 15.5), ['FI']);
    assert.deepEqual(await click(pos.FI.x, pos.FI.y + 17), [], 'beyond 16 px');
    assert.deepEqual(await click(pos.DE.x, pos.DE.y, 3), ['DE'], '3 px is still a click');
    const v0 = await page.evaluate(() => PnMap.debug.view());
    assert.deepEqual(await click(pos.NL.x, pos.NL.y, 4), [], '4 px is a drag');
    const v1 = await page.evaluate(() => PnMap.debug.view());
    near(v1.x, v0.x - 4 / v0.s, 1e-9, 'the drag panned the view');
    assert.equal(await page.evaluate(() => PnMap.debug.state().userMoved), true);
  });

  it('pans by dragging with the point under the pointer following it, and stops at the data edge', async () => {
    const page = await open();
    await page.mouse.move(500, 300);
    await page.mouse.down();
    await page.mouse.move(520, 330, { steps: 4 });
    assert.equal(
      await page.evaluate(() => document.getElementById('map').style.cursor),
      'grabbing',
    );
    let v = await page.evaluate(() => PnMap.debug.view());
    near(v.x, 25 - 20 / 8, 1e-9, 'pan x');
    near(v.y, 61.086566 + 30 / 8, 1e-5, 'pan y');
    await page.mouse.up();
    for (let i = 0; i < 2; i++) {
      await page.mouse.move(10, 300);
      await page.mouse.down();
      await page.mouse.move(1110, 300, { steps: 4 });
      await page.mouse.up();
    }
    v = await page.evaluate(() => PnMap.debug.view());
    near(v.x, -180 + 560 / 8, 1e-9, 'left edge of the data');
  });

  it('hovers the nearest marker with a pointer cursor and clears it on leaving', async () => {
    const { page, pos } = await withMarkers();
    const hover = () =>
      page.evaluate(() => [PnMap.debug.state().hover, document.getElementById('map').style.cursor]);
    await page.mouse.move(pos.NL.x + 5, pos.NL.y);
    assert.deepEqual(await hover(), ['NL', 'pointer']);
    const rec = await recordFrame(page, 0);
    assert.ok(
      rec.some((c) => c.name === 'fillText' && c.args[0] === 'Netherlands'),
      'hovered label drawn',
    );
    assert.equal(arcs(rec, 6).length, 1, 'hovered disc is larger');
    await page.mouse.move(pos.NL.x + 40, pos.NL.y);
    assert.deepEqual(await hover(), [null, '']);
    await page.mouse.move(pos.DE.x, pos.DE.y);
    assert.deepEqual(await hover(), ['DE', 'pointer']);
    await page.mouse.move(1200, 400);
    assert.deepEqual(await hover(), [null, '']);
  });
});

describe('frames', () => {
  const frames = (page) => page.evaluate(() => PnMap.debug.stats.frames);
  // Waits, with a limit a loaded machine stays far inside, for the frame count to pass `n`.
  const moreFramesThan = async (page, n, what) => {
    const passed = await page
      .waitForFunction((least) => PnMap.debug.stats.frames > least, n, { timeout: 10000 })
      .then(
        () => true,
        () => false,
      );
    assert.ok(passed, `${what}: ${await frames(page)} frames, more than ${n} expected`);
  };

  it('draws no frame while paused or while the page is hidden, and resumes after', async () => {
    const page = await open();
    await page.evaluate(() =>
      PnMap.setModel({ home: { lon: 25, lat: 52, label: 'You' }, markers: [], active: null }),
    );
    await afterFrames(page);
    await page.evaluate(() => PnMap.setPaused(true));
    let n = await frames(page);
    await page.evaluate(() =>
      PnMap.setModel({ home: { lon: 30, lat: 50, label: 'You' }, markers: [], active: null }),
    );
    await page.evaluate(() => PnMap.fit([[30, 50]], false));
    await afterFrames(page, 30);
    assert.equal(await frames(page), n, 'paused');
    await page.evaluate(() => PnMap.setPaused(false));
    await moreFramesThan(page, n + 3, 'resumed');

    await page.evaluate(() => {
      window.__hidden = true;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__hidden });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await afterFrames(page, 2); // a frame asked for before has come and gone
    n = await frames(page);
    await afterFrames(page, 30);
    assert.equal(await frames(page), n, 'hidden');
    await page.evaluate(() => {
      window.__hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await moreFramesThan(page, n + 3, 'visible again');
  });

  it('keeps the idle animation at about 30 frames a second and redraws land only on view changes', async () => {
    const page = await open();
    await page.evaluate(() =>
      PnMap.setModel({ home: { lon: 25, lat: 52, label: 'You' }, markers: [], active: null }),
    );
    await page.waitForTimeout(200);
    const a = await page.evaluate(() => ({ ...PnMap.debug.stats }));
    await page.waitForTimeout(1000);
    const b = await page.evaluate(() => ({ ...PnMap.debug.stats }));
    const fps = b.frames - a.frames;
    assert.ok(fps >= 8 && fps <= 32, `${fps} idle frames in a second`);
    assert.equal(b.layers, a.layers, 'land layer reused while the view stands');
    // The next frame draws the new layer; on a loaded machine it may come late.
    const layersAfter = async (n) => {
      await page
        .waitForFunction((least) => PnMap.debug.stats.layers > least, n, { timeout: 10000 })
        .catch(() => {});
      return page.evaluate(() => PnMap.debug.stats.layers);
    };
    await page.evaluate(() => PnMap.zoom(1.1));
    const c = await layersAfter(b.layers);
    assert.equal(c, b.layers + 1, 'one new layer after a zoom');
    await page.evaluate(() => {
      document.documentElement.dataset.theme = 'light';
      window.dispatchEvent(new Event('pavrin-theme-change'));
    });
    assert.equal(await layersAfter(c), c + 1, 'one new layer after a theme change');
  });

  it('stops the idle animation under reduced motion', async () => {
    const page = await open({}, { reducedMotion: 'reduce' });
    await page.evaluate(() =>
      PnMap.setModel({ home: { lon: 25, lat: 52, label: 'You' }, markers: [], active: null }),
    );
    // Settled first: a layer finished after the model may still draw once. Then nothing more.
    let n = await frames(page);
    for (let round = 0; ; round++) {
      await afterFrames(page, 10);
      const now = await frames(page);
      if (now === n) break;
      assert.ok(
        round < 20,
        `the map still draws after ${round} rounds of ten frames: ${now} frames`,
      );
      n = now;
    }
    await afterFrames(page, 30);
    assert.equal(await frames(page), n);
    await page.evaluate(() => PnMap.zoom(1.2));
    await until(page, 'the frame for the zoom', (least) => PnMap.debug.stats.frames > least, n);
    await afterFrames(page, 10);
    assert.equal(await frames(page), n + 1, 'one frame per change');
  });
});

describe('what a frame draws', () => {
  const home = { lon: 25, lat: 52, label: 'You · Moscow' };
  const activeAt = (lon, status) => ({ key: 'DE', lon, lat: 52, label: 'Germany · 40 ms', status });

  it('skips the home disc and the route when the active point is 10 px from home', async () => {
    const page = await open();
    // At 8 px per degree 1.25 degrees of longitude are 10 px.
    await page.evaluate((m) => PnMap.setModel(m), {
      home,
      markers: [],
      active: activeAt(26.25, 'on'),
    });
    let rec = await recordFrame(page, 0);
    assert.equal(rec.filter((c) => c.name === 'quadraticCurveTo').length, 0, 'no route');
    assert.equal(arcs(rec, 5).length, 0, 'no home disc');
    assert.equal(arcs(rec, 9).length, 0, 'no home ring');
    assert.equal(arcs(rec, 6.5).length, 1, 'active disc');

    await page.evaluate((m) => PnMap.setModel(m), {
      home,
      markers: [],
      active: activeAt(28.25, 'on'),
    }); // 26 px
    rec = await recordFrame(page, 0);
    assert.equal(rec.filter((c) => c.name === 'quadraticCurveTo').length, 2, 'base line and flow');
    assert.deepEqual(
      arcs(rec, 5).map((c) => c.args.slice(0, 2)),
      [[560, 360]],
      'home disc',
    );
    const texts = rec.filter((c) => c.name === 'fillText').map((c) => c.args[0]);
    assert.deepEqual(texts, ['Germany · 40 ms'], 'home label only beyond 60 px');

    await page.evaluate((m) => PnMap.setModel(m), {
      home,
      markers: [],
      active: activeAt(35, 'on'),
    }); // 80 px
    rec = await recordFrame(page, 0);
    const homeText = rec.find((c) => c.name === 'fillText' && c.args[0] === home.label);
    assert.ok(homeText && homeText.args[2] > 360, 'home label sits below home');
  });

  it('bows the route upwards whichever way it runs', async () => {
    const page = await open();
    for (const [lon, lat] of [
      [40, 52],
      [10, 52],
      [28, 40],
      [22, 60],
    ]) {
      await page.evaluate((m) => PnMap.setModel(m), {
        home,
        markers: [],
        active: { key: 'X', lon, lat, label: 'X', status: 'on' },
      });
      const rec = await recordFrame(page, 0);
      const ap = await page.evaluate(([lon, lat]) => PnMap.debug.project(lon, lat), [lon, lat]);
      const [cx, cy] = rec.find((c) => c.name === 'quadraticCurveTo').args;
      const d = Math.hypot(ap.x - 560, ap.y - 360);
      near(
        Math.hypot(cx - (560 + ap.x) / 2, cy - (360 + ap.y) / 2),
        0.3 * d,
        1e-6,
        'control point offset',
      );
      assert.ok(cy <= (360 + ap.y) / 2 + 1e-9, `arc to ${lon},${lat} bows up`);
    }
  });

  it('flows a dashed line while connected and runs a comet while connecting', async () => {
    const page = await open();
    await page.evaluate((m) => PnMap.setModel(m), {
      home,
      markers: [],
      active: activeAt(40, 'on'),
    });
    let rec = await recordFrame(page, 700);
    const strokes = rec.filter((c) => c.name === 'stroke' && c.dash.length);
    assert.deepEqual(
      strokes.map((c) => c.dash),
      [
        [2, 5],
        [12, 8],
      ],
    );
    const comet = (r) =>
      r.filter((c) => c.name === 'fill' && c.fill.startsWith('rgba(255, 90, 160'));
    assert.equal(comet(rec).length, 0);

    await page.evaluate((m) => PnMap.setModel(m), {
      home,
      markers: [],
      active: activeAt(40, 'connecting'),
    });
    rec = await recordFrame(page, 550); // lead at u = 0.5: all 16 dots
    assert.equal(comet(rec).length, 16);
    assert.deepEqual(
      rec.filter((c) => c.name === 'stroke' && c.dash.length).map((c) => c.dash),
      [[2, 5]],
    );
    rec = await recordFrame(page, 1100 + 11); // lead at u = 0.01: the second dot would be at -0.003
    assert.equal(comet(rec).length, 1);
  });

  it('pulses the active point with the status period and paints the glow only onto the land', async () => {
    const page = await open();
    const radii = async (status, t) => {
      await page.evaluate((m) => PnMap.setModel(m), {
        home,
        markers: [],
        active: activeAt(40, status),
      });
      const rec = await recordFrame(page, t);
      const ap = await page.evaluate(() => PnMap.debug.project(40, 52));
      return rec
        .filter((c) => c.name === 'arc' && !c.layer && c.args[0] === ap.x && c.args[2] > 6.5)
        .map((c) => Math.round(c.args[2] * 1000) / 1000);
    };
    assert.deepEqual(await radii('on', 0), [7, 17, 27]);
    assert.deepEqual(await radii('on', 550), [14.5, 24.5, 34.5]);
    assert.deepEqual(await radii('connecting', 550), [22, 32, 12]);
    const rec = await recordFrame(page, 0);
    const glow = rec.find((c) => c.name === 'createRadialGradient');
    assert.equal(glow.args[5], 80, 'glow radius at 8 px per degree');
    assert.ok(rec.some((c) => c.name === 'fillRect' && c.op === 'source-atop'));
  });

  it("draws every marker except the active group's and those more than 20 px outside", async () => {
    const page = await open();
    // At the initial view the canvas's right edge is longitude 95.
    const markers = [
      { key: 'DE', lon: 8.68, lat: 50.11, label: 'Germany' },
      { key: 'NL', lon: 4.9, lat: 52.37, label: 'Netherlands' },
      { key: 'IN', lon: 95 + 15 / 8, lat: 19.08, label: 'India' },
      { key: 'JP', lon: 95 + 25 / 8, lat: 35.69, label: 'Japan' },
    ];
    await page.evaluate((m) => PnMap.setModel(m), {
      home,
      markers,
      active: { ...markers[0], status: 'on' },
    });
    const rec = await recordFrame(page, 0);
    const drawn = arcs(rec, 4.6).map((c) => Math.round(c.args[0] * 100) / 100);
    assert.deepEqual(drawn, [399.2, 1135]);
  });

  it('keeps a label pill 8 px inside the canvas', async () => {
    const page = await open();
    // Home at the top left corner: the pill is pushed right and down.
    await page.evaluate(() => {
      const v = PnMap.debug.view();
      const lon = v.x - 558 / v.s;
      PnMap.setModel({
        home: { lon, lat: 52 + 40, label: 'You · Reykjavik' },
        markers: [],
        active: null,
      });
    });
    const rec = await recordFrame(page, 0);
    const text = rec.find((c) => c.name === 'fillText');
    assert.equal(text.args[1], 18, 'text 10 px inside a pill at x = 8');
    assert.ok(
      text.args[2] > 8 + 13 && text.args[2] < 8 + 26,
      `baseline ${text.args[2]} inside a pill at y = 8`,
    );
  });

  // Alpha and colour of the canvas pixels under land dots: [row, col, r, g, b, a] for the dots
  // whose centres lie well inside the canvas.
  const DOT_PIXELS = () => {
    const { DOTS, project, state } = PnMap.debug;
    const { W, H } = state();
    const img = document.getElementById('map').getContext('2d').getImageData(0, 0, W, H).data;
    const out = [];
    for (let i = 0; i < DOTS.n; i++) {
      const lat =
        (2 * Math.atan(Math.exp(DOTS.y[i] / (180 / Math.PI))) - Math.PI / 2) * (180 / Math.PI);
      const p = project(DOTS.x[i], lat);
      if (p.x < 40 || p.y < 40 || p.x > W - 40 || p.y > H - 40) continue;
      const o = (Math.floor(p.y) * W + Math.floor(p.x)) * 4;
      out.push([DOTS.row[i], DOTS.col[i], img[o], img[o + 1], img[o + 2], img[o + 3], p.x, p.y]);
    }
    return out;
  };

  it('uses the palette of the page theme, "original" for an unknown one', async () => {
    const cases = [
      ['light', [56, 75, 110, 0.28], '#ffffff'],
      ['black', [190, 190, 190, 0.23], '#000000'],
      ['sepia', [178, 186, 216, 0.16], '#0b0c12'],
      [null, [178, 186, 216, 0.16], '#0b0c12'],
    ];
    const page = await open();
    await page.evaluate(() =>
      PnMap.setModel({
        home: null,
        markers: [{ key: 'DE', lon: 8.68, lat: 50.11, label: 'Germany' }],
        active: null,
      }),
    );
    for (const [theme, [r, g, b, a], marker] of cases) {
      await page.evaluate((theme) => {
        if (theme) document.documentElement.dataset.theme = theme;
        else delete document.documentElement.dataset.theme;
        window.dispatchEvent(new Event('pavrin-theme-change'));
      }, theme);
      const rec = await recordFrame(page, 0);
      // Without home and active point the marker's disc is the frame's first fill.
      assert.equal(rec.find((c) => c.name === 'fill').fill, marker, `${theme} marker`);
      const px = (await page.evaluate(DOT_PIXELS)).filter(
        (d) => Math.hypot(d[6] - 429, d[7] - 384) > 30,
      );
      assert.ok(px.length > 1000);
      for (const d of px.slice(0, 200)) {
        const [rr, gg, bb, aa] = d.slice(2, 6);
        assert.ok(Math.abs(aa - a * 255) <= 4, `${theme}: alpha ${aa} for ${a}`);
        assert.ok(
          Math.abs(rr - r) <= 8 && Math.abs(gg - g) <= 8 && Math.abs(bb - b) <= 8,
          `${theme}: ${rr},${gg},${bb}`,
        );
      }
    }
  });

  it('thins the land by level of detail and draws tiny dots as squares', async () => {
    const page = await open();
    // [scale, level, radius, square]: the gap between dots is g = 0.7 x scale.
    const cases = [
      [8, 1, 1.344, false], // g 5.6
      [50 / 7, 1, 1.2, true], // g 5
      [6, 2, 2.016, false], // g 4.2
      [30 / 7, 2, 1.44, false], // g 3
      [3.2, 3, 1.6128, false], // g 2.24
    ];
    for (const [s, level, radius, square] of cases) {
      const r = await page.evaluate(
        ([s, DOT_PIXELS]) => {
          PnMap.zoom(s / PnMap.debug.view().s);
          PnMap.debug.redraw(0);
          return {
            s: PnMap.debug.view().s,
            dots: PnMap.debug.state().dots,
            px: eval(`(${DOT_PIXELS})`)(),
          };
        },
        [s, DOT_PIXELS.toString()],
      );
      near(r.s, s, 1e-9, 'scale');
      assert.equal(r.dots.level, level, `level at scale ${s}`);
      near(r.dots.radius, radius, 1e-9, `radius at scale ${s}`);
      assert.equal(r.dots.square, square, `shape at scale ${s}`);
      const kept = r.px.filter(([row, col]) => row % level === 0 && col % level === 0);
      assert.ok(kept.length > 300, `${kept.length} dots at scale ${s}`);
      const bare = kept.filter((d) => d[5] === 0);
      assert.equal(
        bare.length,
        0,
        `kept dots without paint at scale ${s}: ${JSON.stringify(bare[0])}`,
      );
      // A thinned dot's pixel stays empty unless a kept dot is close enough to reach it.
      const thinned = r.px.filter(([row, col]) => row % level || col % level);
      const reach = radius + 1.5;
      const painted = thinned.filter(
        (d) => d[5] > 0 && !kept.some((k) => Math.hypot(k[6] - d[6], k[7] - d[7]) < reach),
      );
      if (level > 1) assert.ok(thinned.length > 300);
      assert.equal(
        painted.length,
        0,
        `thinned dots painted at scale ${s}: ${JSON.stringify(painted[0])}`,
      );
    }
  });
});
