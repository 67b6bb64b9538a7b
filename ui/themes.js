// Theme switcher: three colour themes, kept in the browser's storage (not in the app's
// settings), shown as a group at the top of the Settings drawer.
const KEY = 'pavrin.theme.v2';
const THEMES = ['original', 'black', 'light'];
const TEXTS = {
  ru: { head: 'ОФОРМЛЕНИЕ', original: 'Оригинальная', black: 'Чёрная', light: 'Белая' },
  en: { head: 'APPEARANCE', original: 'Original', black: 'Black', light: 'White' },
};
const root = document.documentElement;
let current = null;
let switching = false;

const group = document.createElement('div');
group.className = 'set-group theme-group';
group.innerHTML =
  '<h3 class="set-h"></h3><div class="themes">' +
  THEMES.map(
    (v) => '<button class="theme-btn" data-theme-value="' + v + '" aria-pressed="false">✓</button>',
  ).join('') +
  '</div>';
const body = document.querySelector('#dSettings .drawer-body');
if (body) body.prepend(group);
const buttons = Array.from(group.querySelectorAll('.theme-btn'));

function relabel() {
  const tx = TEXTS[root.lang === 'en' ? 'en' : 'ru'];
  group.querySelector('.set-h').textContent = tx.head;
  for (const b of buttons) {
    const s = tx[b.dataset.themeValue];
    b.title = s;
    b.setAttribute('aria-label', s);
  }
}

function apply(value) {
  const v = THEMES.includes(value) ? value : 'original';
  current = v;
  root.dataset.theme = v;
  for (const b of buttons) b.setAttribute('aria-pressed', String(b.dataset.themeValue === v));
  try {
    localStorage.setItem(KEY, v);
  } catch (e) {
    // Storage refused: the theme holds for this page life only.
  }
  window.dispatchEvent(new Event('resize'));
  window.dispatchEvent(new Event('pavrin-theme-change'));
}

function choose(v) {
  if (v === current || switching) return;
  const reduced = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  if (typeof document.startViewTransition !== 'function' || reduced) {
    apply(v);
    return;
  }
  switching = true;
  let applied = false;
  const applyOnce = () => {
    if (!applied) {
      applied = true;
      apply(v);
    }
  };
  try {
    const tr = document.startViewTransition(applyOnce);
    tr.updateCallbackDone.catch(applyOnce);
    tr.finished
      .catch(() => {})
      .then(() => {
        applyOnce();
        switching = false;
      });
  } catch (e) {
    applyOnce();
    switching = false;
  }
}

for (const b of buttons) b.addEventListener('click', () => choose(b.dataset.themeValue));
new MutationObserver(relabel).observe(root, { attributes: true, attributeFilter: ['lang'] });
relabel();

let stored;
try {
  stored = localStorage.getItem(KEY);
} catch (e) {
  stored = null;
}
apply(stored);
