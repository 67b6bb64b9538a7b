#!/usr/bin/env node
// Builds map-data.js, the land grid behind the interface's dotted world map, from the
// Natural Earth land shapes of the world-atlas npm module.
//
//   node tools/gen-map-data.mjs --out <file> [--atlas <land topojson>]
//
// The grid is staggered: row r sits at projected y = Y1 - r * STEP (Mercator in degrees),
// and cell c of that row at longitude -180 + (c + h + 0.25) * STEP, with h = 0.5 on odd
// rows. Land is read from the shapes with the even-odd rule, so their holes (the Caspian,
// the Great Lakes) stay water.

import { readFileSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { feature } from 'topojson-client';

export const STEP = 0.7;
export const COLS = 514;
export const ROWS = 339;
export const TOP_LAT = 84;
// Land dots the reference picture shows; printed beside ours so a data change is visible.
export const REFERENCE_DOTS = 53460;

const K = 180 / Math.PI;
const yOf = (lat) => K * Math.log(Math.tan(Math.PI / 4 + lat / K / 2));
const latOf = (y) => K * (2 * Math.atan(Math.exp(y / K)) - Math.PI / 2);

// Rounded as the page reads it, so that both sides place the rows identically.
export const Y1 = Math.round(yOf(TOP_LAT) * 1e4) / 1e4;

const here = dirname(fileURLToPath(import.meta.url));
export const DEFAULT_ATLAS = resolve(here, '../node_modules/world-atlas/land-50m.json');

// A ring as a flat [lon0, lat0, lon1, lat1, ...] array with continuous longitudes: a ring
// that crosses the antimeridian (Chukotka, Fiji) jumps from 180 to -180 in the data and is
// carried on past 180 instead. A ring around a pole is closed along the pole.
function unwrapRing(ring) {
  const flat = [];
  let shift = 0;
  let prev = ring[0][0];
  for (const [lon, lat] of ring) {
    if (lon - prev > 180) shift -= 360;
    else if (prev - lon > 180) shift += 360;
    prev = lon;
    flat.push(lon + shift, lat);
  }
  if (shift !== 0) {
    let sum = 0;
    for (let i = 1; i < flat.length; i += 2) sum += flat[i];
    const pole = sum < 0 ? -90 : 90;
    flat.push(flat[flat.length - 2], pole, flat[0], pole, flat[0], flat[1]);
  }
  return flat;
}

// The land shapes as polygons, each a list of rings (its outline first, then its holes).
function landPolygons(topology) {
  const object = topology.objects && topology.objects.land;
  if (!object) throw new Error('the atlas has no "land" object');
  const geo = feature(topology, object);
  const features = geo.type === 'FeatureCollection' ? geo.features : [geo];
  const polygons = [];
  for (const f of features) {
    const g = f.geometry;
    if (!g) continue;
    const list = g.type === 'Polygon' ? [g.coordinates] : g.type === 'MultiPolygon' ? g.coordinates : [];
    for (const polygon of list) {
      const rings = polygon.filter((r) => r.length >= 4).map(unwrapRing);
      if (!rings.length) continue;
      // Holes go into the outline's frame of longitude.
      const centre = (r) => {
        let sum = 0;
        for (let i = 0; i < r.length; i += 2) sum += r[i];
        return sum / (r.length / 2);
      };
      const c0 = centre(rings[0]);
      for (const hole of rings.slice(1)) {
        const k = Math.round((c0 - centre(hole)) / 360);
        if (k) for (let i = 0; i < hole.length; i += 2) hole[i] += 360 * k;
      }
      polygons.push(rings.map((r) => Float64Array.from(r)));
    }
  }
  return polygons;
}

// Where the rings cross latitude `lat`, sorted: even-odd pairs of them are spans of land.
function crossings(rings, lat, xs) {
  xs.length = 0;
  for (const ring of rings) {
    const n = ring.length;
    for (let i = 0, j = n - 2; i < n; j = i, i += 2) {
      const la = ring[j + 1];
      const lb = ring[i + 1];
      // Half-open on latitude, so a vertex on the scan line counts once.
      if (la <= lat === lb <= lat) continue;
      const lo = ring[j];
      xs.push(lo + ((lat - la) / (lb - la)) * (ring[i] - lo));
    }
  }
  return xs.sort((a, b) => a - b);
}

// The grid's land cells, one bit per cell (least significant bit first). A cell is the
// STEP x STEP box around its dot; it is land when at least half of the box is land,
// measured on SUBLINES scan lines, so coasts neither grow nor shrink.
const SUBLINES = 8;
const LAND_SHARE = 0.5;

export function rasterize(polygons) {
  const bytes = new Uint8Array(Math.ceil((COLS * ROWS) / 8));
  const cover = new Float64Array(COLS);
  const xs = [];
  let land = 0;
  let left0 = 0;
  // Adds the share of [a, b] (longitudes in -180..180) to the cells it overlaps.
  const addSpan = (a, b) => {
    const c0 = Math.max(0, Math.floor((a - left0) / STEP));
    const c1 = Math.min(COLS - 1, Math.floor((b - left0) / STEP));
    for (let c = c0; c <= c1; c++) {
      const lo = left0 + c * STEP;
      const overlap = Math.min(b, lo + STEP) - Math.max(a, lo);
      if (overlap > 0) cover[c] += overlap / STEP / SUBLINES;
    }
  };
  // Bounds of each polygon's latitudes, to skip the ones a scan line misses.
  const bounds = polygons.map((rings) => {
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = 1; i < rings[0].length; i += 2) {
      lo = Math.min(lo, rings[0][i]);
      hi = Math.max(hi, rings[0][i]);
    }
    return [lo, hi];
  });
  for (let r = 0; r < ROWS; r++) {
    const y = Y1 - r * STEP;
    // Left edge of cell 0's box.
    left0 = -180 + ((r & 1 ? 0.5 : 0) + 0.25 - 0.5) * STEP;
    cover.fill(0);
    for (let k = 0; k < SUBLINES; k++) {
      const lat = latOf(y + STEP * ((k + 0.5) / SUBLINES - 0.5));
      for (let p = 0; p < polygons.length; p++) {
        if (lat < bounds[p][0] || lat > bounds[p][1]) continue;
        crossings(polygons[p], lat, xs);
        for (let q = 0; q + 1 < xs.length; q += 2) {
          const shift = 360 * Math.floor((xs[q] + 180) / 360);
          const a = xs[q] - shift;
          const b = xs[q + 1] - shift;
          addSpan(a, Math.min(b, 180));
          if (b > 180) addSpan(-180, b - 360);
        }
      }
    }
    for (let c = 0; c < COLS; c++) {
      if (cover[c] < LAND_SHARE - 1e-9) continue;
      const i = r * COLS + c;
      bytes[i >> 3] |= 1 << (i & 7);
      land++;
    }
  }
  return { bytes, land };
}

export function buildMapData(atlasPath = DEFAULT_ATLAS) {
  const topology = JSON.parse(readFileSync(atlasPath, 'utf8'));
  const { bytes, land } = rasterize(landPolygons(topology));
  const data = { step: STEP, y1: Y1, cols: COLS, rows: ROWS, bits: Buffer.from(bytes).toString('base64') };
  return { data, land };
}

export function mapDataScript(data) {
  return `// Generated by tools/gen-map-data.mjs from the world-atlas land shapes. Do not edit.\n` +
    `export const MAP_DATA = ${JSON.stringify(data)};\n`;
}

function parseArgs(argv) {
  const args = { out: null, atlas: DEFAULT_ATLAS };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if ((a === '--out' || a === '--atlas') && i + 1 < argv.length) args[a.slice(2)] = argv[++i];
    else throw new Error(`unknown argument ${a}; usage: gen-map-data.mjs --out <file> [--atlas <land topojson>]`);
  }
  if (!args.out) throw new Error('usage: gen-map-data.mjs --out <file> [--atlas <land topojson>]');
  return args;
}

function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
    const { data, land } = buildMapData(args.atlas);
    // Written beside the target and moved into place, so a failed run leaves no half file.
    const tmp = `${args.out}.tmp-${process.pid}`;
    writeFileSync(tmp, mapDataScript(data));
    renameSync(tmp, args.out);
    console.log(`map-data: ${land} land dots (reference picture: ${REFERENCE_DOTS}), ${COLS}x${ROWS} cells -> ${args.out}`);
  } catch (err) {
    console.error(`gen-map-data: ${err.message}`);
    process.exit(1);
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
