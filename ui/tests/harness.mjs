// Page test harness: serves the interface files the way the program's file table does,
// drives Debian's Chromium through playwright-core, and opens the page on a scripted bridge.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
const UI = path.join(ROOT, 'ui');
const NM = path.join(ROOT, 'node_modules');

// Paths of the file table that come from npm packages rather than the ui folder.
const NPM_ASSETS = {
  '/fonts/onest-cyrillic.woff2':
    '@fontsource-variable/onest/files/onest-cyrillic-wght-normal.woff2',
  '/fonts/onest-latin.woff2': '@fontsource-variable/onest/files/onest-latin-wght-normal.woff2',
  '/fonts/jbmono-cyrillic.woff2':
    '@fontsource/jetbrains-mono/files/jetbrains-mono-cyrillic-500-normal.woff2',
  '/fonts/jbmono-latin.woff2':
    '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2',
  '/flags/LICENSE.txt': 'flag-icons/LICENSE',
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain; charset=utf-8',
};

export function assetFile(urlPath) {
  if (NPM_ASSETS[urlPath]) return path.join(NM, NPM_ASSETS[urlPath]);
  const flag = /^\/flags\/([a-z0-9-]+)\.svg$/.exec(urlPath);
  if (flag) return path.join(NM, 'flag-icons/flags/1x1', flag[1] + '.svg');
  if (!/^\/[A-Za-z0-9_./-]+$/.test(urlPath) || urlPath.includes('..')) return null;
  if (urlPath.startsWith('/tests/')) return null;
  return path.join(UI, urlPath === '/' ? 'index.html' : urlPath);
}

export function startServer() {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    // The land grid is generated at build time; the page tests draw the map without land.
    if (urlPath === '/map-data.js') {
      res.writeHead(200, { 'content-type': TYPES['.js'], 'cache-control': 'no-store' });
      res.end('export const MAP_DATA = null;\n');
      return;
    }
    const file = assetFile(urlPath);
    fs.readFile(file || '', (err, data) => {
      if (err || !file) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found');
        return;
      }
      res.writeHead(200, {
        'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

// Debian's headless shell when installed: the same engine as its Chromium without the
// browser around it, which opens a page in a third of the time (the page tests open hundreds).
const DEBIAN_CHROMIUM = ['/usr/bin/chromium-headless-shell', '/usr/bin/chromium'];
const defaultChromium = () => DEBIAN_CHROMIUM.find((p) => fs.existsSync(p)) || DEBIAN_CHROMIUM[1];

// The Chromium that PAVRIN_CHROMIUM names, else Debian's. Playwright gives every launch a
// fresh temporary profile (its own --user-data-dir) and removes it on close.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.PAVRIN_CHROMIUM || defaultChromium(),
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

const BRIDGE = fs.readFileSync(path.join(here, 'bridge.js'), 'utf8');
export const EXPOSE = fs.readFileSync(path.join(here, 'expose.js'), 'utf8');

// Opens the page in a fresh context. Options: snapshot, answers ({cmd: {value}|{error}|{hold}}),
// mac (navigator.platform says Mac), language (navigator.language), visible, theme (stored
// value), storageFails, viewport, reducedMotion, clock (time paused at that moment, or now when
// true), wait (for the first render, default true).
export async function openPage(browser, baseUrl, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1120, height: 720 },
    reducedMotion: opts.reducedMotion || 'no-preference',
    deviceScaleFactor: opts.scale || 1,
  });
  if (opts.clock) {
    // Time stands still at the given moment and moves only when the test says so.
    const at = opts.clock === true ? Date.now() : opts.clock;
    await context.clock.install({ time: at - 1000 });
    await context.clock.pauseAt(at);
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  const cfg = {
    snapshot: opts.snapshot === undefined ? null : opts.snapshot,
    answers: opts.answers || {},
    visible: opts.visible,
  };
  const platform = opts.mac ? 'MacIntel' : 'Win32';
  const language = opts.language || 'en-US';
  await page.addInitScript(
    ({ cfg, platform, language, theme, storageFails }) => {
      Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
      Object.defineProperty(Navigator.prototype, 'language', { get: () => language });
      if (storageFails) {
        const fail = () => {
          throw new DOMException('denied', 'SecurityError');
        };
        Storage.prototype.getItem = fail;
        Storage.prototype.setItem = fail;
      } else if (theme !== undefined) {
        localStorage.setItem('pavrin.theme.v2', theme);
      }
      window.__bridgeConfig = cfg;
    },
    { cfg, platform, language, theme: opts.theme, storageFails: !!opts.storageFails },
  );
  await page.addInitScript({ content: BRIDGE });
  await page.goto(baseUrl + 'index.html');
  // The modules have run by the load event; their exports become the tests' globals.
  await page.evaluate(EXPOSE);
  if (opts.wait !== false) {
    await page.waitForFunction(() => typeof ui !== 'undefined' && ui.screen !== null);
  }
  return { page, context, errors };
}

// Shared set-up for a test file: one server and one browser. pageErrors() gathers the script
// errors of every page opened through it; closePages() closes those still open (an idle page
// keeps animating its map, so many open pages slow the rest down).
export async function setup() {
  const server = await startServer();
  const browser = await launchBrowser();
  const pages = [];
  return {
    server,
    browser,
    open: async (opts) => {
      const opened = await openPage(browser, server.url, opts);
      pages.push(opened);
      return opened;
    },
    pageErrors: () => pages.flatMap((p) => p.errors),
    closePages: async () => {
      for (const p of pages.filter((o) => !o.closed)) {
        p.closed = true;
        await p.context.close();
      }
    },
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

// Returns once the page has drawn n more animation frames.
export function afterFrames(page, n = 2) {
  return page.evaluate(
    (n) =>
      new Promise((done) => {
        const step = (k) => (k ? requestAnimationFrame(() => step(k - 1)) : done());
        step(n);
      }),
    n,
  );
}

// Returns once the page's tasks queued so far have run (a zero-delay timer set before this one).
export function afterQueuedTasks(page) {
  return page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
}

// Waits until fn(arg) in the page is truthy, within a generous deadline; a failure names the
// step and what fn(arg) gave last.
export async function until(page, step, fn, arg, timeout = 15000) {
  try {
    return await page.waitForFunction(fn, arg, { timeout });
  } catch (e) {
    let last;
    try {
      last = JSON.stringify(await page.evaluate(fn, arg));
    } catch (e2) {
      last = String(e2);
    }
    throw new Error(`${step}: not reached within ${timeout} ms (last seen: ${last})`);
  }
}
