// Every scene of the main screen fits the window at each size where the layout changes:
// nothing leaves the window sideways, values and letters are not cut, parts do not overlap.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setup } from './harness.mjs';
import { snapshot } from './fixtures.mjs';
import { SCENES, applyScene } from './scenes.mjs';
import { cutText } from './text-cut.mjs';

const SIZES = [
  [1120, 720],
  [861, 700],
  [860, 720],
  [480, 800],
  [420, 600],
];

let env;
before(async () => {
  env = await setup();
});
after(() => env.close());

function problems() {
  const W = innerWidth;
  const bad = [];
  const name = (el) =>
    el.tagName.toLowerCase() +
    (el.id ? '#' + el.id : '') +
    (el.className && typeof el.className === 'string'
      ? '.' + el.className.trim().split(/\s+/).join('.')
      : '');
  const box = (el) => el.getBoundingClientRect();
  const shown = (el) => {
    const r = box(el);
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const app = document.getElementById('app');
  if (app.scrollWidth > app.clientWidth + 1)
    bad.push(`window scrolls sideways: ${app.scrollWidth} > ${app.clientWidth}`);
  for (const el of document.querySelectorAll('#app *')) {
    if (el.closest('.drawer, #toast, #scrim, svg')) continue;
    if (!shown(el)) continue;
    const r = box(el);
    if (r.left < -0.5 || r.right > W + 0.5)
      bad.push(`${name(el)} leaves the window: ${r.left}..${r.right}`);
  }
  // Tile values may end in an ellipsis: their tooltip holds the whole text.
  for (const el of document.querySelectorAll(
    '.tile-v:not([title]), .tile-k, .cta-text, #stLabel, #warnBtn, .pill-text, .tabs button, .ping',
  )) {
    if (shown(el) && el.scrollWidth > el.clientWidth + 1)
      bad.push(`${name(el)} is cut: "${el.textContent}"`);
  }
  const overlaps = (els, axis) => {
    const list = els.filter(shown).map((el) => [el, box(el)]);
    for (let i = 0; i + 1 < list.length; i++) {
      const [a, ra] = list[i];
      const [b, rb] = list[i + 1];
      const hit = axis === 'y' ? ra.bottom > rb.top + 0.5 : ra.right > rb.left + 0.5;
      if (hit) bad.push(`${name(a)} overlaps ${name(b)}`);
    }
  };
  overlaps([...document.getElementById('status').children], 'y');
  overlaps(
    [
      document.querySelector('.brand'),
      ...document.querySelectorAll('#tbApp > *'),
      document.querySelector('.wc'),
    ].sort((a, b) => box(a).left - box(b).left),
    'x',
  );
  overlaps([document.getElementById('mapChip'), document.querySelector('.zoom')], 'x');
  for (const row of document.querySelectorAll('#list .row-main, #list .srv')) {
    overlaps([...row.children], 'x');
  }
  return bad;
}

for (const [width, height] of SIZES) {
  for (const mac of [true, false]) {
    test(`${width}x${height} ${mac ? 'macOS' : 'other'}`, async () => {
      const { page, errors } = await env.open({
        snapshot: snapshot(),
        mac,
        viewport: { width, height },
        reducedMotion: 'reduce',
      });
      await page.evaluate(() => document.fonts.ready);
      const found = [];
      for (const lang of ['ru', 'en']) {
        for (const scene of Object.keys(SCENES)) {
          await applyScene(page, scene, lang);
          for (const p of await page.evaluate(problems)) found.push(`${lang} ${scene}: ${p}`);
          for (const p of await page.evaluate(cutText)) found.push(`${lang} ${scene}: ${p}`);
        }
      }
      assert.deepEqual(found, []);
      assert.deepEqual(errors, []);
    });
  }
}
