// Onboarding: the link field, pasting, the progress steps, the pause before the main screen,
// refusals and the device limit, and the orbits around the logo.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite } from './page-suite.mjs';
import { snapshot } from './fixtures.mjs';
import { afterFrames, afterQueuedTasks, until } from './harness.mjs';

const env = pageSuite();
const login = () => snapshot({ sub: null });
const open = (opts = {}) => env.open({ snapshot: login(), mac: true, ...opts });
const sent = (page, name) => page.evaluate((n) => __bridge.commands(n).map((c) => c.args), name);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (page, sel) => page.$eval(sel, (el) => el.hidden);
const steps = (page) =>
  page.$$eval('#onbSteps li', (els) =>
    els.map((el) =>
      el.classList.contains('done') ? 'done' : el.classList.contains('doing') ? 'doing' : '-',
    ),
  );

const LINK = 'https://sub.pavrin.net/s/Ab12Cd34Ef56';
const INVALID =
  'That doesn’t look like a subscription link. It looks like this: https://sub.pavrin.net/s/Ab12Cd34Ef56';

describe('the link', () => {
  test('extractUrl', async () => {
    const { page } = await open();
    const cases = [
      ['here: https://sub.example.com/s/abc).', 'https://sub.example.com/s/abc'],
      ['(https://a.b/c);,.', 'https://a.b/c'],
      ['HTTPS://Sub.Example.com/S/x', 'HTTPS://Sub.Example.com/S/x'],
      ['"https://a.b/c" and https://d.e/f', 'https://a.b/c'],
      ['<https://a.b/c>', 'https://a.b/c'],
      ["'https://a.b/c'", 'https://a.b/c'],
      ['http://a.b/c', ''],
      ['no link', ''],
      ['https://a.b/c\nnext line', 'https://a.b/c'],
    ];
    for (const [input, want] of cases) {
      assert.equal(await page.evaluate((s) => extractUrl(s), input), want, input);
    }
  });

  test('what the field accepts', async () => {
    const { page } = await open({ answers: { add_subscription: { error: 'network' } } });
    // [field text, the error shown, or the link sent]
    const cases = [
      [
        '',
        'Paste your subscription link. You can find it in your account and in the Telegram bot.',
      ],
      [
        '   ',
        'Paste your subscription link. You can find it in your account and in the Telegram bot.',
      ],
      ['https://localhost/s/abc', INVALID],
      ['https://sub.example.com', INVALID],
      ['https://sub.example.com/', INVALID],
      ['http://sub.example.com/s/abc', INVALID],
      ['sub.example.com/s/abc', INVALID],
      ['  HtTpS://Sub.Example.com/s/abc  ', { url: 'HtTpS://Sub.Example.com/s/abc' }],
      ['https://a.b/c', { url: 'https://a.b/c' }],
    ];
    for (const [input, want] of cases) {
      await page.evaluate(() => __bridge.sent.splice(0));
      await page.fill('#subUrl', input);
      await page.press('#subUrl', 'Enter');
      if (typeof want === 'string') {
        assert.equal(await text(page, '#onbErr'), want, input);
        assert.deepEqual(await sent(page, 'add_subscription'), [], input);
        assert.equal(await page.getAttribute('#subUrl', 'aria-invalid'), 'true');
        assert.equal(await page.$eval('#subUrl', (el) => el.classList.contains('bad')), true);
      } else {
        await page.waitForFunction(() => !PnOnboarding.debug.busy);
        assert.deepEqual(await sent(page, 'add_subscription'), [want], input);
      }
    }
    // Typing clears the error and the red mark.
    await page.fill('#subUrl', 'x');
    await page.press('#subUrl', 'Enter');
    assert.equal(await hidden(page, '#onbErr'), false);
    await page.type('#subUrl', 'y');
    assert.equal(await hidden(page, '#onbErr'), true);
    assert.equal(await page.$eval('#subUrl', (el) => el.classList.contains('bad')), false);
    assert.equal(await page.getAttribute('#subUrl', 'aria-invalid'), null);
  });

  test('the check view masks the last segment from 9 characters on', async () => {
    const { page } = await open({ answers: { add_subscription: { hold: true } } });
    const cases = [
      ['https://a.b/s/12345678', 'https://a.b/s/12345678'],
      ['https://a.b/s/123456789', 'https://a.b/s/1234••••••6789'],
      ['https://a.b/s/Ab12Cd34Ef56Gh78', 'https://a.b/s/Ab12••••••Gh78'],
    ];
    for (const [link, shown] of cases) {
      await page.fill('#subUrl', link);
      await page.click('#subForm button[type="submit"]');
      assert.equal(await text(page, '#onbLink'), shown);
      await page.evaluate(() => __bridge.reject('add_subscription', 'network'));
      await page.waitForFunction(() => !PnOnboarding.debug.busy);
    }
  });

  test('pasting into the field submits the link found in the text', async () => {
    const { page } = await open({ answers: { add_subscription: { hold: true } } });
    await page.evaluate(() => {
      const f = document.getElementById('subUrl');
      f.value = 'My link (https://sub.example.com/s/abcdef).';
      f.dispatchEvent(new ClipboardEvent('paste', { bubbles: true }));
    });
    await page.waitForFunction(() => PnOnboarding.debug.busy);
    assert.deepEqual(await sent(page, 'add_subscription'), [
      { url: 'https://sub.example.com/s/abcdef' },
    ]);
    assert.equal(await page.inputValue('#subUrl'), 'https://sub.example.com/s/abcdef');
    await page.evaluate(() => __bridge.reject('add_subscription', 'network'));
    await page.waitForFunction(() => !PnOnboarding.debug.busy);

    // A paste without a link leaves the text for the user.
    await page.evaluate(() => {
      __bridge.sent.splice(0);
      const f = document.getElementById('subUrl');
      f.value = 'no link here';
      f.dispatchEvent(new ClipboardEvent('paste', { bubbles: true }));
    });
    await afterQueuedTasks(page); // the paste handler looks at the field a task later
    assert.deepEqual(await sent(page, 'add_subscription'), []);
    assert.equal(await page.inputValue('#subUrl'), 'no link here');
  });

  test('the paste button reads the clipboard', async () => {
    const { page } = await open({ answers: { add_subscription: { hold: true } } });
    await page.click('#onbPaste');
    await page.waitForFunction(() => !document.getElementById('onbErr').hidden);
    assert.equal(
      await text(page, '#onbErr'),
      'There is no subscription link in the clipboard. Copy it from your account or the bot.',
    );
    await page.evaluate(() => {
      __bridge.clipboard = 'Your key: https://sub.example.com/s/QWERTY123.';
    });
    await page.click('#onbPaste');
    await page.waitForFunction(() => PnOnboarding.debug.busy);
    assert.equal(await page.inputValue('#subUrl'), 'https://sub.example.com/s/QWERTY123');
    assert.deepEqual(await sent(page, 'add_subscription'), [
      { url: 'https://sub.example.com/s/QWERTY123' },
    ]);
  });
});

describe('adding a subscription', () => {
  test('steps follow "sub_step"; the main screen comes 700 ms after the answer', async () => {
    const { page } = await open({ clock: true, answers: { add_subscription: { hold: true } } });
    await page.fill('#subUrl', LINK);
    await page.click('#subForm button[type="submit"]');
    assert.equal(await hidden(page, '#onbForm'), true);
    assert.equal(await hidden(page, '#onbCheck'), false);
    assert.deepEqual(await steps(page), ['doing', '-', '-']);
    assert.equal(await page.evaluate(() => __bridge.listenerCount('sub_step')), 1);
    await page.evaluate(() => __bridge.emit('sub_step', 'servers'));
    assert.deepEqual(await steps(page), ['done', 'doing', '-']);
    assert.equal(
      await page.getAttribute('#onbSteps li[data-step="servers"]', 'aria-current'),
      'step',
    );

    // A second submission while one runs is refused.
    await page.evaluate(() => submitSub('https://other.example.com/s/x'));
    assert.equal((await sent(page, 'add_subscription')).length, 1);

    await page.evaluate((s) => __bridge.resolve('add_subscription', s), snapshot());
    await page.waitForFunction(() =>
      document.querySelector('#onbSteps li[data-step="ping"]').classList.contains('doing'),
    );
    assert.deepEqual(await steps(page), ['done', 'done', 'doing']);
    assert.equal(await page.evaluate(() => __bridge.listenerCount('sub_step')), 0);
    await page.clock.runFor(690);
    assert.equal(await hidden(page, '#vLogin'), false, 'still checking during the pause');
    await page.clock.runFor(20);
    await page.waitForFunction(() => ui.screen === 'main');
    assert.equal(await text(page, '#toast .toast-text'), 'Subscription added · 8 servers');
    assert.equal(await page.inputValue('#subUrl'), '');

    // Back on onboarding (the subscription removed), the form is there again.
    await page.evaluate((s) => __bridge.push(s), login());
    assert.equal(await hidden(page, '#onbForm'), false);
    assert.equal(await hidden(page, '#onbCheck'), true);
    assert.deepEqual(await steps(page), ['-', '-', '-']);
  });

  test('a state that arrives during the pause is kept over the older answer', async () => {
    const { page } = await open({ clock: true, answers: { add_subscription: { hold: true } } });
    await page.fill('#subUrl', LINK);
    await page.click('#subForm button[type="submit"]');
    await page.evaluate(
      (s) => __bridge.resolve('add_subscription', s),
      snapshot({ pinging: true, pings: {} }),
    );
    await page.waitForFunction(() =>
      document.querySelector('#onbSteps li[data-step="ping"]').classList.contains('doing'),
    );
    await page.evaluate((s) => __bridge.push(s), snapshot());
    await page.clock.runFor(710);
    await page.waitForFunction(() => ui.screen === 'main');
    assert.deepEqual(await page.evaluate(() => [ST.pinging, ST.pings.de1]), [false, 48]);
  });

  test('refusals show their text under the field; the device limit shows the alert', async () => {
    const { page } = await open({ answers: { add_subscription: { hold: true } } });
    const cases = [
      ['invalid_url', INVALID],
      [
        'network:timeout',
        'Couldn’t reach the subscription server. Check your internet connection and try again.',
      ],
      ['http:404', 'Subscription not found. Make sure you copied the whole link.'],
      ['http:503', 'The subscription server returned an error (503). Try again later.'],
      ['empty', 'The subscription has no servers. It may have expired — check your account.'],
      ['parse:bad base64', 'Couldn’t read the subscription. Please contact support.'],
      [
        'storage_keychain',
        'Could not save the subscription with Keychain. Allow Pavrin access to its key and retry.',
      ],
    ];
    for (const [code, want] of cases) {
      await page.fill('#subUrl', LINK);
      await page.press('#subUrl', 'Enter');
      await page.evaluate((c) => __bridge.reject('add_subscription', c), code);
      await page.waitForFunction(() => !PnOnboarding.debug.busy);
      assert.equal(await hidden(page, '#onbForm'), false, code);
      assert.equal(await text(page, '#onbErr'), want, code);
      assert.equal(await hidden(page, '#onbLimit'), true, code);
      assert.equal(await page.inputValue('#subUrl'), LINK, 'the link stays for another try');
      assert.equal(await page.evaluate(() => __bridge.listenerCount('sub_step')), 0);
    }

    await page.press('#subUrl', 'Enter');
    await page.evaluate(() => __bridge.reject('add_subscription', 'device_limit'));
    await page.waitForFunction(() => !PnOnboarding.debug.busy);
    assert.equal(await hidden(page, '#onbLimit'), false);
    assert.equal(await hidden(page, '#onbErr'), true);
    // The alert's buttons: the account opens the site, retry submits the field again.
    await page.click('#onbLimit [data-open-site]');
    assert.deepEqual(await sent(page, 'opener.openUrl'), [{ url: 'https://pavrin.net/' }]);
    await page.click('#onbRetry');
    assert.equal(await hidden(page, '#onbLimit'), true, 'a new try hides the alert');
    assert.deepEqual((await sent(page, 'add_subscription')).at(-1), { url: LINK });
  });

  test('the outside links and the language buttons', async () => {
    const { page } = await open();
    await page.click('#onbForm [data-open-bot]');
    await page.click('#onbForm .onb-links [data-open-site]');
    await page.click('#onbForm .onb-nosub a');
    assert.deepEqual(
      (await sent(page, 'opener.openUrl')).map((a) => a.url),
      ['https://t.me/pavrin_bot', 'https://pavrin.net/', 'https://pavrin.net/'],
    );
    await page.click('#onbForm [data-lang="ru"]');
    await page.waitForFunction(() => lang === 'ru');
    assert.equal(await text(page, '#onbForm h1'), 'Добавьте подписку');
    assert.equal(await page.getAttribute('#onbForm [data-lang="ru"]', 'aria-pressed'), 'true');
  });
});

describe('orbits', () => {
  const geometry = (page) =>
    page.evaluate(() => {
      const heroEl = document.getElementById('hero');
      const hero = heroEl.getBoundingClientRect();
      const logo = document.getElementById('heroLogo').getBoundingClientRect();
      const svg = document.getElementById('orbits');
      return {
        W: heroEl.clientWidth,
        H: heroEl.clientHeight,
        logo: [
          logo.left + logo.width / 2 - hero.left,
          logo.top + logo.height / 2 - hero.top,
          logo.width,
          logo.height,
        ],
        size: [svg.getAttribute('width'), svg.getAttribute('height')],
        rings: [...svg.querySelectorAll('.orbit-ring')].map((c) => [
          +c.getAttribute('cx'),
          +c.getAttribute('cy'),
          +c.getAttribute('r'),
        ]),
        sats: [...svg.querySelectorAll('g')].map((g) =>
          [...g.querySelectorAll('.orbit-sat')].map((c) => {
            // Where the satellite sits, in degrees clockwise from the top of its ring.
            const m = c.transform.baseVal.consolidate().matrix;
            const x = m.a * +c.getAttribute('cx') + m.c * +c.getAttribute('cy') + m.e;
            const y = m.b * +c.getAttribute('cx') + m.d * +c.getAttribute('cy') + m.f;
            const cx = +svg.querySelector('.orbit-ring').getAttribute('cx');
            const cy = +svg.querySelector('.orbit-ring').getAttribute('cy');
            return [
              Math.round(((Math.atan2(x - cx, cy - y) * 180) / Math.PI + 360) % 360),
              +c.getAttribute('r'),
            ];
          }),
        ),
      };
    });

  test('rings, satellites and the logo around the centre, redrawn with the hero size', async () => {
    const { page } = await open({
      reducedMotion: 'reduce',
      viewport: { width: 1120, height: 720 },
    });
    for (const viewport of [
      { width: 1120, height: 720 },
      { width: 700, height: 700 },
    ]) {
      await page.setViewportSize(viewport);
      await page.waitForFunction(
        () =>
          +document.getElementById('orbits').getAttribute('width') ===
          document.getElementById('hero').clientWidth,
      );
      const g = await geometry(page);
      const cx = Math.round(g.W / 2);
      const cy = Math.round(0.42 * g.H);
      assert.deepEqual(
        g.rings,
        [84.5, 139.5, 194.5, 254.5, 319.5].map((r) => [cx, cy, r]),
      );
      assert.deepEqual(g.sats, [
        [],
        [[35, 6.5]],
        [
          [205, 6.5],
          [320, 6.5],
        ],
        [[115, 6.5]],
        [
          [250, 6.5],
          [20, 6.5],
        ],
      ]);
      assert.deepEqual(
        g.logo.map((v) => Math.round(v)),
        [cx, cy, 210, 120],
      );
      assert.deepEqual(g.size, [String(g.W), String(g.H)]);
    }
    // Reduced motion: nothing turns.
    assert.deepEqual(
      await page.$$eval('#orbits g', (gs) => gs.map((g) => g.getAttribute('transform'))),
      [null, null, null, null, null],
    );
  });

  test('the groups turn, even ones clockwise in 110 s, odd ones back in 140 s', async () => {
    const { page } = await open();
    await page.waitForFunction(() => document.querySelector('#orbits g').getAttribute('transform'));
    const [cx, cy] = await page.evaluate(() => PnOnboarding.debug.orbitCentre);
    const at = (t) =>
      page.evaluate((t) => {
        PnOnboarding.debug.orbitRunning = false; // the running loop keeps going; read one step by hand
        spinOrbits(t);
        return [...document.querySelectorAll('#orbits g')].map((g) => g.getAttribute('transform'));
      }, t);
    const r = (a) => `rotate(${a} ${cx} ${cy})`;
    assert.deepEqual(await at(27500), [
      r('90.000'),
      r('-70.714'),
      r('90.000'),
      r('-70.714'),
      r('90.000'),
    ]);
    assert.deepEqual(await at(110000 + 11000), [
      r('36.000'),
      r('-311.143'),
      r('36.000'),
      r('-311.143'),
      r('36.000'),
    ]);
  });

  test('the animation stops while the window is hidden or the main screen shows, and comes back', async () => {
    const { page } = await open();
    // Turning: a new angle within the deadline. Still: the same angle after ten frames.
    const turn = () => page.$eval('#orbits g:nth-child(7)', (g) => g.getAttribute('transform'));
    const moving = async () => {
      const a = await turn();
      await afterFrames(page, 10);
      if ((await turn()) !== a) return true;
      return until(
        page,
        'the orbits turn',
        (x) => document.querySelector('#orbits g:nth-child(7)').getAttribute('transform') !== x,
        a,
        3000,
      ).then(
        () => true,
        () => false,
      );
    };
    await page.waitForFunction(() => PnOnboarding.debug.orbitRunning);
    assert.equal(await moving(), true);
    await page.evaluate(() => __bridge.emit('app-visibility', false));
    await page.waitForFunction(() => !PnOnboarding.debug.orbitRunning);
    assert.equal(await moving(), false);
    await page.evaluate(() => __bridge.emit('app-visibility', true));
    assert.equal(await page.evaluate(() => PnOnboarding.debug.orbitRunning), true);
    assert.equal(await moving(), true);

    await page.evaluate((s) => __bridge.push(s), snapshot());
    await page.waitForFunction(() => !PnOnboarding.debug.orbitRunning);
    await page.evaluate((s) => __bridge.push(s), login());
    await page.waitForFunction(() => PnOnboarding.debug.orbitRunning);
    assert.equal(await moving(), true, 'coming back restarts them');
  });
});
