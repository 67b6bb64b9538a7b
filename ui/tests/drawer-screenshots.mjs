// Screenshots of onboarding, the Settings and Account drawers and the app-routing dialogs, in
// both languages and all three themes, at the default and the smallest window size.
// Usage: node ui/tests/drawer-screenshots.mjs [folder] [scene...] (default folder
// build/screenshots/drawers). PNG files are written there and committed nowhere.
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, setup } from './harness.mjs';
import { DRAWER_SCENES, showDrawerScene } from './drawer-scenes.mjs';

const [dir, ...only] = process.argv.slice(2);
const out = path.resolve(dir || path.join(ROOT, 'build/screenshots/drawers'));
fs.mkdirSync(out, { recursive: true });

const SIZES = [
  { name: '420x600', width: 420, height: 600 },
  { name: '1120x720', width: 1120, height: 720 },
];
const scenes = only.length ? only : Object.keys(DRAWER_SCENES);

const env = await setup();
let n = 0;
try {
  for (const size of SIZES) {
    for (const theme of ['original', 'black', 'light']) {
      for (const lang of ['ru', 'en']) {
        for (const scene of scenes) {
          const { page, context } = await showDrawerScene(env.open, scene, {
            lang,
            theme,
            viewport: { width: size.width, height: size.height },
          });
          const base = path.join(out, `${size.name}-${theme}-${lang}-${scene}`);
          await page.screenshot({ path: base + '.png' });
          // In the one-column layout onboarding scrolls: the form is below the hero.
          if (scene.startsWith('onb-') && size.width <= 860) {
            await page.evaluate(() => {
              const app = document.getElementById('app');
              app.scrollTop = document.getElementById('onb').offsetTop - 40;
            });
            await page.screenshot({ path: base + '-form.png' });
            n++;
          }
          await context.close();
          n++;
        }
      }
    }
  }
} finally {
  await env.close();
}
console.log(`${n} screenshots in ${out}`);
