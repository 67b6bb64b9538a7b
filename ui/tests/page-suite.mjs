// The usual frame of a page test file: one server and browser for the file, each test's pages
// closed when it ends, and no script error on any page by the end.
import assert from 'node:assert/strict';
import { after, afterEach, before } from 'node:test';
import { setup } from './harness.mjs';

// The returned object gets the harness's methods (open, pageErrors, ...) before the first test.
export function pageSuite() {
  const env = {};
  before(async () => {
    Object.assign(env, await setup());
  });
  afterEach(() => env.closePages());
  after(async () => {
    const errors = env.pageErrors();
    await env.close();
    assert.deepEqual(errors, [], 'no page errors');
  });
  return env;
}
