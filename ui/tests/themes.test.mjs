// The theme switcher: stored value, buttons, cross-fade, labels, storage failures.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { snapshot } from './fixtures.mjs';

const env = pageSuite();

const open = (opts) => env.open({ snapshot: snapshot(), ...opts });

const theme = (page) => page.getAttribute('html', 'data-theme');
const stored = (page) => page.evaluate(() => localStorage.getItem('pavrin.theme.v2'));
const pressed = (page) =>
  page.$$eval('.theme-btn', (els) =>
    els
      .filter((el) => el.getAttribute('aria-pressed') === 'true')
      .map((el) => el.dataset.themeValue),
  );

test('the stored theme is applied at start; an unknown value becomes "original" and is written back', async () => {
  for (const [value, want] of [
    ['light', 'light'],
    ['black', 'black'],
    ['purple', 'original'],
    [undefined, 'original'],
  ]) {
    const { page } = await open({ theme: value });
    assert.equal(await theme(page), want);
    assert.equal(await stored(page), want);
    assert.deepEqual(await pressed(page), [want]);
  }
});

test('the group sits at the top of the Settings drawer and follows the language', async () => {
  const { page } = await open({});
  const first = await page.$eval('#dSettings .drawer-body', (el) => el.firstElementChild.className);
  assert.match(first, /theme-group/);
  const labels = () =>
    page.$$eval('.theme-btn', (els) => els.map((el) => [el.title, el.getAttribute('aria-label')]));
  assert.equal(await page.$eval('.theme-group .set-h', (el) => el.textContent), 'APPEARANCE');
  assert.deepEqual(await labels(), [
    ['Original', 'Original'],
    ['Black', 'Black'],
    ['White', 'White'],
  ]);
  await page.evaluate((s) => __bridge.push(s), snapshot({ set: { lang: 'ru' } }));
  assert.equal(await page.$eval('.theme-group .set-h', (el) => el.textContent), 'ОФОРМЛЕНИЕ');
  assert.deepEqual(await labels(), [
    ['Оригинальная', 'Оригинальная'],
    ['Чёрная', 'Чёрная'],
    ['Белая', 'Белая'],
  ]);
});

test('a click applies and stores the theme and announces it', async () => {
  const { page } = await open({ reducedMotion: 'reduce' });
  await page.evaluate(() => {
    window.__events = [];
    for (const name of ['resize', 'pavrin-theme-change']) {
      window.addEventListener(name, () => window.__events.push(name));
    }
  });
  await page.click('#btnSettings');
  await page.click('.theme-btn[data-theme-value="light"]');
  assert.equal(await theme(page), 'light');
  assert.equal(await stored(page), 'light');
  assert.deepEqual(await pressed(page), ['light']);
  assert.deepEqual(await page.evaluate(() => window.__events), ['resize', 'pavrin-theme-change']);
  const bg = await page.$eval('.tb', (el) => getComputedStyle(el).backgroundColor);
  assert.equal(bg, 'rgb(255, 255, 255)', 'the light title bar is white');
  await page.click('.theme-btn[data-theme-value="light"]');
  assert.equal(
    (await page.evaluate(() => window.__events)).length,
    2,
    'the current theme is not applied again',
  );
});

test('switching twice during the cross-fade applies only the first switch', async () => {
  const { page } = await open({});
  assert.equal(await page.evaluate(() => typeof document.startViewTransition), 'function');
  await page.click('#btnSettings');
  await page.evaluate(() => {
    const start = document.startViewTransition.bind(document);
    document.startViewTransition = (cb) => {
      const tr = start(cb);
      window.__fadeOver = tr.finished.catch(() => {});
      return tr;
    };
    document.querySelector('.theme-btn[data-theme-value="black"]').click();
    document.querySelector('.theme-btn[data-theme-value="light"]').click();
  });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'black');
  // The fade's end, and the task after it in which the page takes switches again.
  await page.evaluate(() =>
    window.__fadeOver.then(() => new Promise((done) => setTimeout(done, 0))),
  );
  assert.equal(await theme(page), 'black');
  assert.equal(await stored(page), 'black');
  // Once the fade is over the next switch goes through.
  await page.click('.theme-btn[data-theme-value="light"]');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
});

test('storage that refuses leaves "original" and still lets the user switch for this page life', async () => {
  const { page } = await open({ storageFails: true, reducedMotion: 'reduce' });
  assert.equal(await theme(page), 'original');
  await page.click('#btnSettings');
  await page.click('.theme-btn[data-theme-value="black"]');
  assert.equal(await theme(page), 'black');
});
