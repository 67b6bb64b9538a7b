// The onboarding screen: adding a subscription link with its progress steps, and the orbits
// around the hero.
import { $, bridge, errText, invoke, listen, plural, servers, sleep, t, toast } from './page.js';
import { appHidden, setState, stateEvents } from './state.js';

let busy = false;

// ---------------------------------------------------------------------------------------
// Onboarding

const STEPS = ['fetch', 'servers', 'ping'];
// Rings around the hero's centre: radius and the angles of its satellites (degrees).
const ORBITS = [
  [84.5, []],
  [139.5, [35]],
  [194.5, [205, 320]],
  [254.5, [115]],
  [319.5, [250, 20]],
];
const LINK_RE = /^https:\/\/[^/\s]+\.[^/\s]+\/\S/i;

let orbitGroups = [];
let orbitCentre = [0, 0];
let orbitRunning = false;

export function extractUrl(text) {
  const m = /https:\/\/[^\s"'<>]+/i.exec(String(text == null ? '' : text));
  return m ? m[0].replace(/[),.;]+$/, '') : '';
}

// The link with the middle of its last path segment hidden: that segment is the secret.
function maskLink(url) {
  const i = url.lastIndexOf('/');
  const seg = url.slice(i + 1);
  if (seg.length < 9) return url;
  return url.slice(0, i + 1) + seg.slice(0, 4) + '••••••' + seg.slice(-4);
}

function setErr(msg) {
  const el = $('onbErr');
  el.textContent = msg || '';
  el.hidden = !msg;
  const field = $('subUrl');
  field.classList.toggle('bad', !!msg);
  if (msg) field.setAttribute('aria-invalid', 'true');
  else field.removeAttribute('aria-invalid');
}

export function markStep(name) {
  const i = STEPS.indexOf(name);
  for (const li of document.querySelectorAll('#onbSteps [data-step]')) {
    const j = STEPS.indexOf(li.dataset.step);
    li.classList.toggle('done', i >= 0 && j < i);
    li.classList.toggle('doing', i >= 0 && j === i);
    if (i >= 0 && j === i) li.setAttribute('aria-current', 'step');
    else li.removeAttribute('aria-current');
  }
}

function showOnbView(check) {
  $('onbForm').hidden = check;
  $('onbCheck').hidden = !check;
}

export async function submitSub(link) {
  if (busy) return;
  const field = $('subUrl');
  const url = String(link == null ? field.value : link).trim();
  if (!url) {
    setErr(t('err.empty_input'));
    return;
  }
  if (!LINK_RE.test(url)) {
    setErr(t('err.invalid_url'));
    return;
  }
  busy = true;
  setErr('');
  $('onbLimit').hidden = true;
  const focused = document.activeElement && $('onbForm').contains(document.activeElement);
  showOnbView(true);
  $('onbLink').textContent = maskLink(url);
  markStep('fetch');
  // The steps' subscription and the command go out together: the native side takes them in
  // order, so no step is missed, and the command waits for no round trip of its own.
  const listening = listen('sub_step', (e) => markStep(e.payload));
  let unlisten = null;
  try {
    const answer = invoke('add_subscription', { url });
    answer.catch(() => {}); // awaited below, after the subscription
    unlisten = await listening;
    const snap = await answer;
    unlisten();
    unlisten = null;
    markStep('ping');
    const seen = stateEvents;
    await sleep(700);
    field.value = '';
    // A state that came during the pause (the first ping round ending) is newer than the answer.
    if (stateEvents === seen) setState(snap);
    const n = servers().length;
    toast(t('toast.sub_added', { n, srv: plural(n, 'srv') }));
    showOnbView(false);
    markStep(null);
  } catch (e) {
    showOnbView(false);
    markStep(null);
    if (String(e) === 'device_limit') $('onbLimit').hidden = false;
    else setErr(errText(e));
    if (focused) field.focus({ preventScroll: true });
  } finally {
    if (unlisten) unlisten();
    busy = false;
  }
}

function pasteLink() {
  if (busy) return;
  Promise.resolve()
    .then(() => bridge.clipboard.readText())
    .catch(() => '')
    .then((text) => {
      const link = extractUrl(text);
      if (!link) {
        setErr(t('err.clipboard_empty'));
        return;
      }
      $('subUrl').value = link;
      submitSub(link);
    });
}

export function reducedMotion() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Draws the rings and satellites for the hero's size; the animation only turns the groups.
export function layoutOrbits() {
  const hero = $('hero');
  const W = hero.clientWidth;
  const H = hero.clientHeight;
  if (!W || !H) return;
  const cx = Math.round(W / 2);
  const cy = Math.round(0.42 * H);
  const logo = $('heroLogo');
  logo.style.left = cx + 'px';
  logo.style.top = cy + 'px';
  const svg = $('orbits');
  svg.setAttribute('width', W);
  svg.setAttribute('height', H);
  svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  let html = '';
  for (const [r] of ORBITS)
    html += '<circle class="orbit-ring" cx="' + cx + '" cy="' + cy + '" r="' + r + '"/>';
  for (const [r, sats] of ORBITS) {
    html += '<g>';
    for (const a of sats) {
      html +=
        '<circle class="orbit-sat" cx="' +
        cx +
        '" cy="' +
        (cy - r) +
        '" r="6.5" transform="rotate(' +
        a +
        ' ' +
        cx +
        ' ' +
        cy +
        ')"/>';
    }
    html += '</g>';
  }
  svg.innerHTML = html;
  orbitGroups = Array.from(svg.querySelectorAll('g'));
  orbitCentre = [cx, cy];
  startOrbits();
}

// After the window was hidden: the orbits turn again while onboarding shows.
export function resumeOrbits() {
  if (!$('vLogin').hidden && orbitGroups.length) startOrbits();
}

function startOrbits() {
  if (orbitRunning || reducedMotion()) return;
  orbitRunning = true;
  requestAnimationFrame(spinOrbits);
}

export function spinOrbits(now) {
  if ($('vLogin').hidden || !orbitGroups.length || appHidden) {
    orbitRunning = false;
    return;
  }
  const [cx, cy] = orbitCentre;
  orbitGroups.forEach((g, i) => {
    const turn = i % 2 === 0 ? (360 * now) / 1000 / 110 : (-360 * now) / 1000 / 140;
    g.setAttribute('transform', 'rotate(' + (turn % 360).toFixed(3) + ' ' + cx + ' ' + cy + ')');
  });
  setTimeout(() => requestAnimationFrame(spinOrbits), 33);
}

export function bindOnboarding() {
  const field = $('subUrl');
  $('subForm').addEventListener('submit', (e) => {
    e.preventDefault();
    submitSub();
  });
  field.addEventListener('input', () => {
    if (!$('onbErr').hidden) setErr('');
  });
  // The pasted text lands after the event: look at the field once it has.
  field.addEventListener('paste', () =>
    setTimeout(() => {
      const link = extractUrl(field.value);
      if (!link) return;
      field.value = link;
      submitSub();
    }, 0),
  );
  $('onbPaste').addEventListener('click', pasteLink);
  $('onbRetry').addEventListener('click', () => submitSub());
}

// For the page tests: the running submission and the orbit animation's state.
export const debug = {
  get busy() {
    return busy;
  },
  get orbitCentre() {
    return orbitCentre;
  },
  get orbitRunning() {
    return orbitRunning;
  },
  set orbitRunning(v) {
    orbitRunning = v;
  },
};
