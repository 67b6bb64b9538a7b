// Shared by the map's page tests, screenshots and benchmark: serves the interface folder
// (with a freshly generated map-data.js) from 127.0.0.1 and drives Debian's Chromium.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildMapData, mapDataScript } from '../../tools/gen-map-data.mjs';

export { launchBrowser as launch } from './harness.mjs';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');

let mapDataCache = null;
export function mapDataJs() {
  if (!mapDataCache) mapDataCache = mapDataScript(buildMapData().data);
  return mapDataCache;
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain',
};

const uiFile = (path) => {
  const file = normalize(join(UI_DIR, path));
  return file.startsWith(UI_DIR + '/') ? file : null;
};

// A static server over the interface folder. `routes` maps a path to a text (or a function
// returning one) served in place of a file, for fixtures and generated files; `route` adds
// one later. `fileOf` finds the file of any other path (null: not found).
export async function serve(routes = {}, fileOf = uiFile) {
  const table = { '/map-data.js': () => mapDataJs(), ...routes };
  const server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let body = null;
    if (Object.prototype.hasOwnProperty.call(table, path)) {
      const v = table[path];
      body = typeof v === 'function' ? v() : v;
    } else {
      const file = fileOf(path);
      try {
        body = file ? readFileSync(file) : null;
      } catch {
        body = null;
      }
    }
    if (body === null) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[extname(path)] || 'application/octet-stream',
      'cache-control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    route: (path, body) => {
      table[path] = body;
    },
    close: () => new Promise((ok) => server.close(ok)),
  };
}

// The whole page as the program serves it (files found by the page tests' `assetFile`),
// with the generated land grid.
export function serveApp(assetFile) {
  return serve({}, (path) => assetFile(path === '/' ? '/index.html' : path));
}

// A page that holds only the map: a canvas filling a box of the given size, the map's
// module, and the page theme. `before` is script run before the map starts (for example
// a window.MAP_DATA of its own, with `data` set to null, read in place of the module's).
export function mapPage({
  w = 1120,
  h = 720,
  theme = null,
  data = '/map-data.js',
  before = '',
  after = '',
  scroll = false,
} = {}) {
  const bg = { light: 'radial-gradient(#fff, #e8edf5)', black: '#000' }[theme] || '#0a0b11';
  return `<!doctype html>
<html lang="en"${theme ? ` data-theme="${theme}"` : ''}>
<head><meta charset="utf-8"><style>
  html, body { margin: 0; background: ${bg}; }
  body { ${scroll ? 'height: 4000px;' : ''} }
  #box { position: relative; width: ${w}px; height: ${h}px; overflow: hidden; }
  #map { position: absolute; inset: 0; width: 100%; height: 100%; display: block; }
</style></head>
<body><div id="box"><canvas id="map"></canvas></div>
<script type="module">
  ${data ? `import { MAP_DATA } from '${data}';` : 'const MAP_DATA = null;'}
  import * as PnMap from '/map.js';
  window.PnMap = PnMap;
  ${before}
  window.picks = [];
  PnMap.init(document.getElementById('map'), (key) => window.picks.push(key), window.MAP_DATA || MAP_DATA);
  ${after}
</script>
</body></html>`;
}

// Records the calls made on the map canvas's 2D context while window.__rec is an array, and
// those on the land layer as window.__recLayer says.
export const RECORDER = `(() => {
  const P = CanvasRenderingContext2D.prototype;
  const names = ['arc', 'rect', 'fill', 'stroke', 'fillText', 'quadraticCurveTo', 'setLineDash',
    'drawImage', 'moveTo', 'fillRect', 'createRadialGradient', 'createLinearGradient'];
  for (const name of names) {
    const orig = P[name];
    P[name] = function (...args) {
      const rec = window.__rec;
      const layer = this.canvas && this.canvas.id !== 'map';
      // On the land layer only fills, unless every dot is wanted (window.__recLayer = 'all').
      if (rec && this.canvas && (!layer || window.__recLayer === 'all' || (window.__recLayer && name === 'fill'))) {
        rec.push({ name, args: args.map((a) => (typeof a === 'number' || typeof a === 'string' ? a : Array.isArray(a) ? a.slice() : String(a))),
          fill: String(this.fillStyle), stroke: String(this.strokeStyle), dash: this.getLineDash(),
          op: this.globalCompositeOperation, layer });
      }
      return orig.apply(this, args);
    };
  }
})();`;
