// The page's base, shared by its parts: the state the page keeps, the bridge, texts and
// formatting, error texts and messages, the language, reading the snapshot, small markup.
// It keeps no data of its own; everything it shows comes from the native side.
import { I18N } from './i18n.js';
import { PAVRIN_MACOS } from './platform.js';
import {
  endPending,
  measuredSinceConnection,
  pending,
  ST,
  setState,
  startPending,
} from './state.js';

export const SITE_URL = 'https://pavrin.net/';
export const BOT_URL = 'https://t.me/pavrin_bot';
export const SUPPORT_URL = 'https://t.me/pavrin_support';

// ---------------------------------------------------------------------------------------
// The page's language (in memory only, gone on reload)

export let lang = 'ru';
// Country names by language and code.
export const names = new Map();

let translated = false; // the page's marked elements have been translated once

// ---------------------------------------------------------------------------------------
// Bridge

// The shell's bridge, flattened to the few operations the page uses.
export const bridge = (() => {
  const b = window.__PAVRIN__;
  const win = () => b.window.getCurrentWindow();
  return {
    invoke: (cmd, args) => b.core.invoke(cmd, args),
    listen: (event, handler) => b.event.listen(event, handler),
    window: {
      minimize: () => win().minimize(),
      toggleMaximize: () => win().toggleMaximize(),
      isVisible: () => win().isVisible(),
    },
    opener: { openUrl: (url) => b.opener.openUrl(url) },
    clipboard: {
      readText: () => b.clipboard.readText(),
      writeText: (text) => b.clipboard.writeText(text),
    },
  };
})();

export function invoke(cmd, args) {
  return bridge.invoke(cmd, args === undefined ? {} : args);
}

export function listen(event, handler) {
  return bridge.listen(event, handler);
}

export function openUrl(url) {
  Promise.resolve()
    .then(() => bridge.opener.openUrl(url))
    .catch(() => {});
}

export function setSettings(patch) {
  return invoke('set_settings', { patch })
    .then(setState)
    .catch((e) => toast(String(e), true));
}

// ---------------------------------------------------------------------------------------
// Texts and formatting

export function t(key, vals) {
  const table = I18N[lang] || {};
  let s = key in table ? table[key] : key in I18N.ru ? I18N.ru[key] : key;
  if (vals) for (const k of Object.keys(vals)) s = s.split('{' + k + '}').join(String(vals[k]));
  return s;
}

// The text of a key as markup: the text itself is escaped, the values are markup already.
export function tHtml(key, htmlVals) {
  return t(key).replace(/\{(\w+)\}/g, (m, k) => (htmlVals && k in htmlVals ? htmlVals[k] : m));
}

export function plural(n, base) {
  if (lang === 'ru') {
    const m = n % 100;
    const d = n % 10;
    if (m >= 11 && m <= 19) return t(base + '.5');
    if (d === 1) return t(base + '.1');
    if (d >= 2 && d <= 4) return t(base + '.2');
    return t(base + '.5');
  }
  return t(base + (n === 1 ? '.1' : '.5'));
}

export function esc(v) {
  return String(v == null ? '' : v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

const UNITS = ['unit.b', 'unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'];

export function fmtBytes(v) {
  let n = typeof v === 'number' && Number.isFinite(v) ? v : 0;
  let i = 0;
  while (n >= 1024 && i < UNITS.length - 1) {
    n /= 1024;
    i++;
  }
  let s = i === 0 || n >= 100 ? String(Math.round(n)) : n.toFixed(1);
  if (lang === 'ru') s = s.replace('.', ',');
  return s + ' ' + t(UNITS[i]);
}

export function fmtSpeed(v) {
  return fmtBytes(v) + t('unit.s');
}

export function fmtTime(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const pad = (x) => String(x).padStart(2, '0');
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return pad(h) + ':' + pad(m) + ':' + pad(total % 60);
}

export function daysLeft(unix) {
  return Math.floor((Number(unix) * 1000 - Date.now()) / 86400000);
}

// The service runs until its end time itself: the last day counts as "less than a day" left.
export function hasEnded(unix) {
  return Number(unix) * 1000 <= Date.now();
}

export function ago(unix) {
  const age = Date.now() / 1000 - Number(unix);
  if (!(age >= 60)) return t('ago.now');
  if (age < 3600) return t('ago.min', { n: Math.floor(age / 60) });
  return t('ago.h', { n: Math.floor(age / 3600) });
}

export function winName(os) {
  const v = String(os == null ? '' : os);
  if (PAVRIN_MACOS) return 'macOS ' + v;
  const build = v.split('.')[2];
  const n = build === undefined ? NaN : parseInt(build, 10);
  return 'Windows ' + (n >= 22000 ? '11' : '10') + ' (' + (build === undefined ? v : build) + ')';
}

let regionNames = null;

export function cname(code) {
  const c = String(code == null ? '' : code);
  if (!c || c.toUpperCase() === 'UN') return lang === 'ru' ? 'Другое' : 'Other';
  const key = lang + c;
  let n = names.get(key);
  if (n === undefined) {
    try {
      if (!regionNames || regionNames.lang !== lang) {
        regionNames = { lang, of: new Intl.DisplayNames([lang], { type: 'region' }) };
      }
      n = regionNames.of.of(c.toUpperCase()) || c;
    } catch (e) {
      n = c;
    }
    if (n.toUpperCase() === c.toUpperCase()) n = c;
    names.set(key, n);
  }
  return n;
}

// ---------------------------------------------------------------------------------------
// Error texts and messages

export function errText(code) {
  const c = code == null ? '' : String(code);
  if (c === 'device_limit') return t('err.device_limit');
  if (c === 'invalid_url') return t('err.invalid_url');
  if (c.startsWith('network')) return t('err.network');
  if (c === 'http:404') return t('err.http404');
  if (c.startsWith('http:')) return t('err.http', { code: c.slice(5) });
  if (c === 'empty') return t('err.empty');
  if (c.startsWith('parse')) return t('err.parse');
  if (c === 'no_server') return t('err.no_server');
  if (c === 'no_subscription') return t('err.no_subscription');
  if (c === 'server_unreachable') {
    const viaProxy = ST && ST.settings && ST.settings.mode === 'proxy';
    return t(viaProxy ? 'err.server_unreachable.proxy' : 'err.server_unreachable', {
      lte: t('lte.name'),
      tab: t('tab.lte'),
    });
  }
  if (c === 'server_stopped') return t('err.server_stopped');
  if (c === 'core_crashed') return t('err.core_crashed');
  if (c.startsWith('core')) return t('err.core');
  if (c.startsWith('proxy')) return t('err.proxy');
  const tun = c.startsWith('tun:');
  const r = tun ? c.slice(4) : c;
  if (r === 'storage_keychain') return t('err.storage_keychain');
  if (r === 'vpn_conflict') return t('err.vpn_conflict');
  if (r === 'network_changed') return t('err.network_changed');
  if (r === 'service_missing') return t('err.service_missing');
  if (r === 'service_outdated') return t('err.service_outdated');
  if (r === 'service_install_cancelled') return t('err.service_cancelled');
  if (r.startsWith('service_install:')) {
    // The installer's own words, without the script's position ("0:55: execution error: ").
    const reason = r
      .slice(16)
      .replace(/^\d+:\d+: execution error: /, '')
      .trim();
    if (reason) return t('err.service_install.reason', { reason });
  }
  if (r.startsWith('service_install')) return t('err.service_install');
  if (r.startsWith('service')) return t('err.service_busy');
  if (r === 'killswitch_active') return t('err.killswitch_active');
  if (tun) return t('err.tun');
  return c;
}

export function reclaimFailText(res, tunMode) {
  const r = res || {};
  let why;
  if (r.kind === 'foreign') why = t('fail.proxy_busy', { p: r.addr || '?' });
  else if (r.code != null) why = t('fail.proxy_code', { code: r.code });
  else why = t('fail.proxy_reverted');
  return t(tunMode ? 'fail.proxy_off' : 'fail.proxy', { why });
}

let toastTimer = 0;

// The gap between the message strip and what it stays clear of.
const TOAST_GAP = 10;

function shown(id) {
  const el = document.getElementById(id);
  return el && !el.hidden && el.getClientRects().length > 0 ? el : null;
}

// Puts the message strip where it covers no control: beside an open drawer, over the map
// above its footer chips (in a narrow window, where the map sits on top, under its zoom
// controls), or over the onboarding picture. Elsewhere (a drawer as wide as the window, the
// map scrolled away) it keeps the bottom centre.
function placeToast(el) {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const bar = 40;
  let left = 0;
  let right = vw;
  let top = null;
  let bottom = 20;
  const drawer = document.querySelector('.drawer.open');
  if (drawer) {
    // The drawer's own box, not its sliding one: it may still be coming in.
    const edge = vw - drawer.offsetWidth;
    if (edge >= 200) right = edge;
  } else if (shown('vMain')) {
    const map = $('mapWrap').getBoundingClientRect();
    const foot = shown('foot');
    if (foot && map.height > 0) {
      left = map.left;
      right = map.right;
      bottom = vh - Math.min(foot.getBoundingClientRect().top, map.bottom) + TOAST_GAP;
    } else {
      const zoom = document.querySelector('#mapWrap .zoom').getBoundingClientRect();
      if (zoom.bottom > bar && map.bottom > zoom.bottom + 2 * TOAST_GAP) {
        left = map.left;
        right = map.right;
        top = zoom.bottom + TOAST_GAP;
      }
    }
  } else if (shown('vLogin')) {
    const hero = $('hero').getBoundingClientRect();
    if (hero.bottom > bar + 100 && hero.width >= 200) {
      left = hero.left;
      right = hero.right;
      bottom = vh - Math.min(hero.bottom, vh) + 20;
    }
  }
  // Centred between its edges, 16 px inside them.
  el.style.left = left + 16 + 'px';
  el.style.right = vw - right + 16 + 'px';
  el.style.top = top === null ? '' : top + 'px';
  el.style.bottom = top === null ? bottom + 'px' : 'auto';
}

export function toast(msg, isError, ms) {
  const el = document.getElementById('toast');
  el.classList.toggle('err', !!isError);
  el.querySelector('use').setAttribute('href', isError ? '#i-alert' : '#i-check');
  el.querySelector('.toast-text').textContent = msg;
  placeToast(el);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms || 3200);
}

// ---------------------------------------------------------------------------------------
// Language

export function browserLang() {
  return String(navigator.language || '')
    .toLowerCase()
    .startsWith('ru')
    ? 'ru'
    : 'en';
}

function applyI18n() {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of document.querySelectorAll('[data-i18n-html]'))
    el.innerHTML = t(el.dataset.i18nHtml);
  for (const el of document.querySelectorAll('[data-i18n-ph]'))
    el.placeholder = t(el.dataset.i18nPh);
  for (const el of document.querySelectorAll('[data-i18n-aria]')) {
    const s = t(el.dataset.i18nAria);
    el.setAttribute('aria-label', s);
    el.title = s;
  }
  for (const el of document.querySelectorAll('button[data-lang]'))
    el.setAttribute('aria-pressed', String(el.dataset.lang === lang));
}

// The page's language without a snapshot (the page tests' helpers).
export function setLanguage(l) {
  lang = l;
}

export function settleLanguage() {
  const wanted = (ST.settings && ST.settings.lang) || browserLang();
  if (wanted === lang && translated) return;
  lang = wanted;
  translated = true;
  applyI18n();
}

// ---------------------------------------------------------------------------------------
// Snapshot reading

const SERVER_INDEX = new WeakMap();

export function servers() {
  return (ST && ST.sub && ST.sub.servers) || [];
}

export function serverById(id) {
  if (id == null) return null;
  const list = servers();
  let index = SERVER_INDEX.get(list);
  if (!index) {
    index = new Map();
    for (const s of list) if (!index.has(s.id)) index.set(s.id, s);
    SERVER_INDEX.set(list, index);
  }
  return index.get(id) || null;
}

// The connection as the screen shows it: the snapshot's, or what a pending press asked for.
export function conn() {
  const c = (ST && ST.conn) || {};
  if (!pending) return c;
  if (pending.cmd === 'disconnect') return { status: 'off', blocked: c.blocked };
  return { status: 'connecting', server_id: pending.server_id, blocked: c.blocked };
}

// The group a pending connect asked for (the row shows it connecting), else null.
export function pendingGroup() {
  return pending && pending.cmd === 'connect' ? pending.group : null;
}

// Sends a connect (server id or group, else the last server's) or a disconnect, shown on the
// screen before the native side answers.
export function sendConnection(cmd, serverId = null, group = null) {
  let shown = serverId;
  if (cmd === 'connect' && shown === null && group === null) {
    shown = (ST && ST.settings && ST.settings.last_server) || null;
  }
  const p = startPending(cmd, shown, group);
  const args = cmd === 'connect' ? { serverId, group } : undefined;
  return invoke(cmd, args).then(
    () => endPending(p),
    () => endPending(p),
  );
}

export function pings() {
  return (ST && ST.pings) || {};
}

export function active() {
  const c = conn();
  if (c.status !== 'on' && c.status !== 'connecting') return null;
  return serverById(c.server_id);
}

export function groups() {
  const out = [];
  const byKey = new Map();
  for (const s of servers()) {
    const key = groupKeyOf(s);
    let g = byKey.get(key);
    if (!g) {
      g = { key, lte: !!s.lte, country: s.lte ? 'RU' : key, servers: [] };
      byKey.set(key, g);
      out.push(g);
    }
    g.servers.push(s);
  }
  return out;
}

export function groupKeyOf(s) {
  return s.lte ? 'LTE' : String(s.country || '');
}

export function groupName(g) {
  return g.lte ? t('lte.name') : cname(g.country);
}

export function serverLabel(s) {
  const m = /#\s*(\d+)\s*$/.exec(String(s.name || ''));
  let base;
  if (s.lte) base = s.exit_country ? cname(s.exit_country) : t('lte.name');
  else base = cname(s.country);
  return m ? base + ' #' + m[1] : base;
}

// A server's latency as the list shows it. The server carrying the connection answers as long
// as the health check finds it does: a failed sample older than the connection is not shown
// as "no response" for it, only one taken since.
export function pingOf(id) {
  const p = pings();
  if (!Object.prototype.hasOwnProperty.call(p, id)) return undefined;
  const v = p[id];
  if (v === null && carriesConnection(id) && !measuredSinceConnection(id)) return undefined;
  return v;
}

function carriesConnection(id) {
  const c = conn();
  return c.status === 'on' && !c.server_down && c.server_id === id;
}

// The lowest latency of the group; undefined while some server was never measured and
// none answered; null once all were measured and failed.
export function groupPing(g) {
  let best;
  let unknown = false;
  for (const s of g.servers) {
    const v = pingOf(s.id);
    if (typeof v === 'number') {
      if (best === undefined || v < best) best = v;
    } else if (v === undefined) unknown = true;
  }
  if (best !== undefined) return best;
  return unknown ? undefined : null;
}

export function fastest() {
  if (ST && Object.prototype.hasOwnProperty.call(ST, 'best')) return serverById(ST.best);
  let best = null;
  let bestMs = Infinity;
  for (const s of servers()) {
    const v = pingOf(s.id);
    if (!s.lte && typeof v === 'number' && v < bestMs) {
      best = s;
      bestMs = v;
    }
  }
  return best;
}

export function isUnstable(id) {
  return !!(ST && Array.isArray(ST.unstable) && ST.unstable.includes(id));
}

// ---------------------------------------------------------------------------------------
// Small markup pieces

export function $(id) {
  return document.getElementById(id);
}

export function icon(name, cls) {
  return (
    '<svg class="i' +
    (cls ? ' ' + cls : '') +
    '" aria-hidden="true"><use href="#i-' +
    name +
    '"/></svg>'
  );
}

export function flag(code, size) {
  const px = size || 28;
  const c = String(code == null ? '' : code).toLowerCase();
  if (!c || c === 'un' || !/^[a-z0-9-]{2,12}$/.test(c))
    return '<span class="flag ph" style="--fs:' + px + 'px"></span>';
  return (
    '<span class="flag" style="--fs:' + px + 'px;background-image:url(flags/' + c + '.svg)"></span>'
  );
}

export function lteBadge(size) {
  return '<span class="flag lte" style="--fs:' + (size || 28) + 'px">' + icon('signal') + '</span>';
}

export function pingHtml(v, id) {
  if (v === undefined) {
    return '<span class="ping muted">' + (ST && ST.pinging ? '…' : '—') + '</span>';
  }
  if (v === null) {
    return (
      '<span class="ping muted fail" title="' +
      esc(t('ping.failure_hint')) +
      '">' +
      esc(t('ping.fail')) +
      '</span>'
    );
  }
  const unstable = id !== undefined && isUnstable(id);
  const q = unstable ? 1 : v < 150 ? 3 : v < 350 ? 2 : 1;
  let hint = t('ping.method');
  if (unstable) hint += ' · ' + t('ping.unstable');
  return (
    '<span class="ping q' +
    q +
    (unstable ? ' unstable' : '') +
    '" title="' +
    esc(hint) +
    '">' +
    '<span class="bars"><i></i><i></i><i></i></span>' +
    '<span class="ms">' +
    esc(t('ms', { n: Math.round(v) })) +
    '</span></span>'
  );
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
