// The land grid generator (tools/gen-map-data.mjs): the grid's shape, its bits, and the
// command line.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const GEN = resolve(fileURLToPath(import.meta.url), '../../../tools/gen-map-data.mjs');

async function withTemp(fn) {
  const dir = mkdtempSync(join(tmpdir(), 'pavrin-map-data-'));
  try {
    return await fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The generated module's MAP_DATA (a copy of the file under a name of its own: a module is
// loaded once per URL).
let loads = 0;
async function loadMapData(file) {
  const copy = `${file}.${++loads}.mjs`;
  writeFileSync(copy, readFileSync(file));
  return (await import(pathToFileURL(copy).href)).MAP_DATA;
}

describe('map-data.js', () => {
  it('exports MAP_DATA with the grid: 514 x 339 cells of 0.7, top row at latitude 84', () =>
    withTemp(async (dir) => {
      const out = join(dir, 'map-data.js');
      const said = execFileSync(process.execPath, [GEN, '--out', out], { encoding: 'utf8' });
      const d = await loadMapData(out);
      assert.deepEqual(Object.keys(d), ['step', 'y1', 'cols', 'rows', 'bits']);
      assert.equal(d.step, 0.7);
      assert.equal(d.y1, 168.9481);
      assert.equal(d.cols, 514);
      assert.equal(d.rows, 339);
      assert.equal(d.bits.length, 29044);
      const bytes = Buffer.from(d.bits, 'base64');
      assert.equal(bytes.length, 21781);
      assert.equal(bytes[21780] >> 6, 0, 'the two bits past the last cell are 0');

      let land = 0;
      const rows = new Set();
      for (let i = 0; i < 514 * 339; i++) {
        if (bytes[i >> 3] & (1 << (i & 7))) {
          land++;
          rows.add(Math.floor(i / 514));
        }
      }
      // The reference picture has 53 460; another mask of the same shapes differs a little.
      assert.ok(Math.abs(land - 53460) < 53460 * 0.02, `${land} land dots`);
      assert.equal(Math.min(...rows), 6, 'nothing north of Greenland');
      assert.ok(Math.max(...rows) >= 335, 'Tierra del Fuego reaches the bottom rows');
      assert.match(
        said,
        new RegExp(`${land} land dots .*53460`),
        'prints its count beside the reference',
      );
    }));

  it('carries land across the antimeridian (Chukotka and Fiji) without stray rows', () => {
    // Whole rows of land would come from a ring's jump from 180 to -180 read as an edge.
    return withTemp(async (dir) => {
      const out = join(dir, 'map-data.js');
      execFileSync(process.execPath, [GEN, '--out', out]);
      const bytes = Buffer.from((await loadMapData(out)).bits, 'base64');
      const isLand = (r, c) => !!(bytes[(r * 514 + c) >> 3] & (1 << ((r * 514 + c) & 7)));
      const rowOfLat = (lat) =>
        Math.round(
          (168.9481 - (180 / Math.PI) * Math.log(Math.tan(Math.PI / 4 + (lat / 360) * Math.PI))) /
            0.7,
        );
      const colOfLon = (lon, r) => Math.round((lon + 180) / 0.7 - (r % 2 ? 0.5 : 0) - 0.25);
      for (let r = 0; r < 339; r++) {
        let run = 0;
        let longest = 0;
        for (let c = 0; c < 514; c++) {
          run = isLand(r, c) ? run + 1 : 0;
          longest = Math.max(longest, run);
        }
        assert.ok(longest < 400, `row ${r} has ${longest} land cells in a row`);
      }
      const chukotka = rowOfLat(66);
      assert.ok(isLand(chukotka, colOfLon(-172, chukotka)), 'Chukotka east of 180');
      assert.ok(isLand(chukotka, colOfLon(175, chukotka)), 'Chukotka west of 180');
      const pacific = rowOfLat(10);
      assert.ok(
        !isLand(pacific, colOfLon(-179, pacific)) && !isLand(pacific, colOfLon(179, pacific)),
        'open Pacific',
      );
    });
  });

  it('fails with a message and leaves nothing behind on bad arguments or a bad atlas', () =>
    withTemp((dir) => {
      const out = join(dir, 'map-data.js');
      const bad = join(dir, 'atlas.json');
      writeFileSync(bad, JSON.stringify({ type: 'Topology', objects: {}, arcs: [] }));
      const cases = [
        [[], /usage/],
        [['--out'], /usage/],
        [['--out', out, '--frobnicate'], /unknown argument --frobnicate/],
        [['--out', out, '--atlas', join(dir, 'missing.json')], /ENOENT/],
        [['--out', out, '--atlas', bad], /no "land" object/],
      ];
      for (const [args, message] of cases) {
        const r = spawnSync(process.execPath, [GEN, ...args], { encoding: 'utf8' });
        assert.notEqual(r.status, 0, args.join(' '));
        assert.match(r.stderr, message);
      }
      assert.deepEqual(readdirSync(dir), ['atlas.json']);
      assert.equal(existsSync(out), false);
    }));
});
