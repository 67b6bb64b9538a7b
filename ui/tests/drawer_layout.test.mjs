// Onboarding, the drawers and the dialogs fit the smallest window in both languages: nothing
// leaves its panel sideways and no button, label or letter is cut.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setup } from './harness.mjs';
import { DRAWER_SCENES, showDrawerScene } from './drawer-scenes.mjs';
import { cutText } from './text-cut.mjs';

let env;
before(async () => {
  env = await setup();
});
after(() => env.close());

function problems() {
  const bad = [];
  const name = (el) =>
    el.tagName.toLowerCase() +
    (el.id ? '#' + el.id : '') +
    (typeof el.className === 'string' && el.className.trim()
      ? '.' + el.className.trim().split(/\s+/).join('.')
      : '');
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const app = document.getElementById('app');
  if (app.scrollWidth > app.clientWidth + 1)
    bad.push(`window scrolls sideways: ${app.scrollWidth}`);
  // The panels in view: the open drawer and dialogs, else the onboarding screen.
  const panels = [...document.querySelectorAll('.drawer.open, dialog[open]')];
  if (!panels.length) panels.push(document.getElementById('vLogin'));
  for (const panel of panels) {
    const p = panel.getBoundingClientRect();
    if (p.left < -0.5 || p.right > innerWidth + 0.5) bad.push(`${name(panel)} leaves the window`);
    for (const el of panel.querySelectorAll('*')) {
      if (!shown(el) || el.closest('svg')) continue;
      const r = el.getBoundingClientRect();
      if (r.left < p.left - 0.5 || r.right > p.right + 0.5)
        bad.push(`${name(el)} leaves ${name(panel)}: ${r.left}..${r.right}`);
    }
    // Content wider than its box: cut off or spilling over, unless the box scrolls or is
    // meant to end in an ellipsis (the link, application names).
    for (const el of panel.querySelectorAll('*')) {
      if (!shown(el) || el.closest('svg') || el.matches('input, select, .acc-url, .app-name'))
        continue;
      const cs = getComputedStyle(el);
      if (cs.display === 'inline' || cs.overflowX === 'auto' || cs.overflowX === 'scroll') continue;
      if (el.scrollWidth > el.clientWidth + 1)
        bad.push(`${name(el)} is too narrow for "${el.textContent.trim().slice(0, 60)}"`);
    }
  }
  return bad;
}

// The smallest window; the languages side by side to keep the test short.
describe('420x600', { concurrency: true }, () => {
  for (const lang of ['ru', 'en']) {
    test(lang, async () => {
      const found = [];
      for (const scene of Object.keys(DRAWER_SCENES)) {
        const { page, context, errors } = await showDrawerScene(env.open, scene, {
          lang,
          viewport: { width: 420, height: 600 },
        });
        for (const p of await page.evaluate(problems)) found.push(`${scene}: ${p}`);
        for (const p of await page.evaluate(cutText)) found.push(`${scene}: ${p}`);
        for (const e of errors) found.push(`${scene}: page error ${e}`);
        await context.close();
      }
      assert.deepEqual(found, []);
    });
  }
});
