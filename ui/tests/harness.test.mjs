// The page tests' own launcher: both harnesses start the Chromium PAVRIN_CHROMIUM names.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

describe('the page tests launcher', () => {
  const missing = '/nonexistent/pavrin-test-chromium';
  for (const [file, name] of [
    ['./harness.mjs', 'launchBrowser'],
    ['./map-harness.mjs', 'launch'],
  ]) {
    it(`${file} ${name}() starts the browser PAVRIN_CHROMIUM names`, async () => {
      const saved = process.env.PAVRIN_CHROMIUM;
      process.env.PAVRIN_CHROMIUM = missing;
      try {
        const launch = (await import(file))[name];
        const started = await launch().catch((e) => e);
        if (!(started instanceof Error)) await started.close();
        assert.ok(
          started instanceof Error && started.message.includes(missing),
          started instanceof Error ? started.message : 'another browser started',
        );
      } finally {
        if (saved === undefined) delete process.env.PAVRIN_CHROMIUM;
        else process.env.PAVRIN_CHROMIUM = saved;
      }
    });
  }
});
