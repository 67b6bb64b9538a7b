// Screenshots of the main screen: every state in both languages and all three themes at the
// window sizes the layout changes at. Usage: node ui/tests/screenshots.mjs [folder]
// (default build/screenshots). PNG files are written there and committed nowhere.
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, setup } from './harness.mjs';
import { SCENES, showScene } from './scenes.mjs';

const out = path.resolve(process.argv[2] || path.join(ROOT, 'build/screenshots'));
fs.mkdirSync(out, { recursive: true });

// The default window, the one-column layout, the small layout and the smallest window.
const SIZES = [
  { name: '1120x720', width: 1120, height: 720 },
  { name: '860x720', width: 860, height: 720 },
  { name: '480x800', width: 480, height: 800 },
  { name: '420x600', width: 420, height: 600 },
];

const env = await setup();
let n = 0;
try {
  for (const size of SIZES) {
    for (const theme of ['original', 'black', 'light']) {
      for (const lang of ['ru', 'en']) {
        for (const scene of Object.keys(SCENES)) {
          const { page, context } = await showScene(env.open, scene, {
            lang,
            theme,
            viewport: { width: size.width, height: size.height },
          });
          const file = path.join(out, `${size.name}-${theme}-${lang}-${scene}.png`);
          await page.screenshot({ path: file });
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
