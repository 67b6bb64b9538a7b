// The page: renders the latest state snapshot, sends commands, redraws on events.
// It keeps no data of its own; everything it shows comes from the native side.
'use strict';

const SITE_URL = 'https://pavrin.net/';
const BOT_URL = 'https://t.me/pavrin_bot';
const SUPPORT_URL = 'https://t.me/pavrin_support';

// ---------------------------------------------------------------------------------------
// Page state (in memory only, gone on reload)

let ST = null;
// Counts "state" events, so an answer held back for a pause can tell a newer state arrived.
let stateEvents = 0;
let lang = 'ru';
let stats = null;
const ui = { tab: 'all', q: '', open: new Set(), screen: null, prevStatus: null };
const upd = { phase: 'idle', progress: null };
const svcUi = { ask: false, busy: false };
let busy = false;
let subscriptionRefreshing = false;
let appHidden = false;
let pingRender = 0;
const names = new Map();

let translated = false; // the page's marked elements have been translated once
let reclaiming = false; // a "reclaim_proxy" answer is awaited

// ---------------------------------------------------------------------------------------
// Bridge

// The shell's bridge, flattened to the few operations the page uses.
const bridge = (() => {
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

function invoke(cmd, args) {
  return bridge.invoke(cmd, args === undefined ? {} : args);
}

function listen(event, handler) {
  return bridge.listen(event, handler);
}

function openUrl(url) {
  Promise.resolve()
    .then(() => bridge.opener.openUrl(url))
    .catch(() => {});
}

function setSettings(patch) {
  return invoke('set_settings', { patch })
    .then((s) => {
      ST = s;
      render();
    })
    .catch((e) => toast(String(e), true));
}

// ---------------------------------------------------------------------------------------
// Texts and formatting

function t(key, vals) {
  const table = I18N[lang] || {};
  let s = key in table ? table[key] : key in I18N.ru ? I18N.ru[key] : key;
  if (vals) for (const k of Object.keys(vals)) s = s.split('{' + k + '}').join(String(vals[k]));
  return s;
}

// The text of a key as markup: the text itself is escaped, the values are markup already.
function tHtml(key, htmlVals) {
  return t(key).replace(/\{(\w+)\}/g, (m, k) => (htmlVals && k in htmlVals ? htmlVals[k] : m));
}

function plural(n, base) {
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

function esc(v) {
  return String(v == null ? '' : v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

const UNITS = ['unit.b', 'unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'];

function fmtBytes(v) {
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

function fmtSpeed(v) {
  return fmtBytes(v) + t('unit.s');
}

function fmtTime(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const pad = (x) => String(x).padStart(2, '0');
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return pad(h) + ':' + pad(m) + ':' + pad(total % 60);
}

function daysLeft(unix) {
  return Math.floor((Number(unix) * 1000 - Date.now()) / 86400000);
}

// The service runs until its end time itself: the last day counts as "less than a day" left.
function hasEnded(unix) {
  return Number(unix) * 1000 <= Date.now();
}

function ago(unix) {
  const age = Date.now() / 1000 - Number(unix);
  if (!(age >= 60)) return t('ago.now');
  if (age < 3600) return t('ago.min', { n: Math.floor(age / 60) });
  return t('ago.h', { n: Math.floor(age / 3600) });
}

function winName(os) {
  const v = String(os == null ? '' : os);
  if (PAVRIN_MACOS) return 'macOS ' + v;
  const build = v.split('.')[2];
  const n = build === undefined ? NaN : parseInt(build, 10);
  return 'Windows ' + (n >= 22000 ? '11' : '10') + ' (' + (build === undefined ? v : build) + ')';
}

let regionNames = null;

function cname(code) {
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

function errText(code) {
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
    const reason = r.slice(16).replace(/^\d+:\d+: execution error: /, '').trim();
    if (reason) return t('err.service_install.reason', { reason });
  }
  if (r.startsWith('service_install')) return t('err.service_install');
  if (r.startsWith('service')) return t('err.service_busy');
  if (r === 'killswitch_active') return t('err.killswitch_active');
  if (tun) return t('err.tun');
  return c;
}

function reclaimFailText(res, tunMode) {
  const r = res || {};
  let why;
  if (r.kind === 'foreign') why = t('fail.proxy_busy', { p: r.addr || '?' });
  else if (r.code != null) why = t('fail.proxy_code', { code: r.code });
  else why = t('fail.proxy_reverted');
  return t(tunMode ? 'fail.proxy_off' : 'fail.proxy', { why });
}

let toastTimer = 0;

function toast(msg, isError, ms) {
  const el = document.getElementById('toast');
  el.classList.toggle('err', !!isError);
  el.querySelector('use').setAttribute('href', isError ? '#i-alert' : '#i-check');
  el.querySelector('.toast-text').textContent = msg;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms || 3200);
}

// ---------------------------------------------------------------------------------------
// Language

function browserLang() {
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

function settleLanguage() {
  const wanted = (ST.settings && ST.settings.lang) || browserLang();
  if (wanted === lang && translated) return;
  lang = wanted;
  translated = true;
  applyI18n();
}

// ---------------------------------------------------------------------------------------
// Snapshot reading

const SERVER_INDEX = new WeakMap();

function servers() {
  return (ST && ST.sub && ST.sub.servers) || [];
}

function serverById(id) {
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

function conn() {
  return (ST && ST.conn) || {};
}

function pings() {
  return (ST && ST.pings) || {};
}

function active() {
  const c = conn();
  if (c.status !== 'on' && c.status !== 'connecting') return null;
  return serverById(c.server_id);
}

function groups() {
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

function groupKeyOf(s) {
  return s.lte ? 'LTE' : String(s.country || '');
}

function groupName(g) {
  return g.lte ? t('lte.name') : cname(g.country);
}

function serverLabel(s) {
  const m = /#\s*(\d+)\s*$/.exec(String(s.name || ''));
  let base;
  if (s.lte) base = s.exit_country ? cname(s.exit_country) : t('lte.name');
  else base = cname(s.country);
  return m ? base + ' #' + m[1] : base;
}

function pingOf(id) {
  const p = pings();
  return Object.prototype.hasOwnProperty.call(p, id) ? p[id] : undefined;
}

// The lowest latency of the group; undefined while some server was never measured and
// none answered; null once all were measured and failed.
function groupPing(g) {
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

function fastest() {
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

function isUnstable(id) {
  return !!(ST && Array.isArray(ST.unstable) && ST.unstable.includes(id));
}

// ---------------------------------------------------------------------------------------
// Small markup pieces

function icon(name, cls) {
  return '<svg class="i' + (cls ? ' ' + cls : '') + '" aria-hidden="true"><use href="#i-' + name + '"/></svg>';
}

function flag(code, size) {
  const px = size || 28;
  const c = String(code == null ? '' : code).toLowerCase();
  if (!c || c === 'un' || !/^[a-z0-9-]{2,12}$/.test(c))
    return '<span class="flag ph" style="--fs:' + px + 'px"></span>';
  return (
    '<span class="flag" style="--fs:' + px + 'px;background-image:url(flags/' + c + '.svg)"></span>'
  );
}

function lteBadge(size) {
  return '<span class="flag lte" style="--fs:' + (size || 28) + 'px">' + icon('signal') + '</span>';
}

function pingHtml(v, id) {
  if (v === undefined) {
    return '<span class="ping muted">' + (ST && ST.pinging ? '…' : '—') + '</span>';
  }
  if (v === null) {
    return (
      '<span class="ping muted fail" title="' + esc(t('ping.failure_hint')) + '">' +
      esc(t('ping.fail')) + '</span>'
    );
  }
  const unstable = id !== undefined && isUnstable(id);
  const q = unstable ? 1 : v < 150 ? 3 : v < 350 ? 2 : 1;
  let hint = t('ping.method');
  if (unstable) hint += ' · ' + t('ping.unstable');
  return (
    '<span class="ping q' + q + (unstable ? ' unstable' : '') + '" title="' + esc(hint) + '">' +
    '<span class="bars"><i></i><i></i><i></i></span>' +
    '<span class="ms">' + esc(t('ms', { n: Math.round(v) })) + '</span></span>'
  );
}

// ---------------------------------------------------------------------------------------
// Full render

function $(id) {
  return document.getElementById(id);
}

function render() {
  if (!ST) return;
  settleLanguage();

  const screen = ST.sub ? 'main' : 'login';
  if (screen !== ui.screen) {
    ui.screen = screen;
    $('vLogin').hidden = screen !== 'login';
    $('vMain').hidden = screen !== 'main';
    $('tbApp').classList.toggle('invisible', screen !== 'main' && !PAVRIN_MACOS);
    $('btnAccount').hidden = screen !== 'main';
    closeDrawers();
    if (screen === 'main') {
      if (window.PnMap) PnMap.resize();
      fitView(true);
    }
  }

  if (screen === 'main') {
    renderStatus();
    renderTiles();
    renderList();
    renderMap();
    renderFoot();
    renderDays();
    renderUpdate();
    renderSettings();
    if ($('dAccount').classList.contains('open')) renderAccount();
  } else {
    renderDays();
    renderUpdate();
    if (PAVRIN_MACOS) renderSettings();
  }

  if (screen === 'main') {
    const h = ST.home;
    const homeKey = h ? h.lat + ',' + h.lon : '';
    if (homeKey !== ui.homeKey) {
      ui.homeKey = homeKey;
      if (!active()) fitView(false);
    }
  }

  const status = conn().status || 'off';
  if (ui.prevStatus !== null && status !== ui.prevStatus) {
    const a = active();
    if (status === 'on' && a) toast(t('toast.connected', { name: serverLabel(a) }));
    else if (status === 'off' && ui.prevStatus === 'on') toast(t('toast.disconnected'));
    else if (status === 'error') toast(errText(conn().error), true);
    if (status !== 'error') fitView(false);
    if (status !== 'on') stats = null;
  }
  ui.prevStatus = status;
  if (window.PavrinApps) PavrinApps.render(ST);
}

// ---------------------------------------------------------------------------------------
// Status section

function warningKind() {
  const c = conn();
  if (c.blocked) return 'blocked';
  if (c.status === 'on' && c.server_down) return 'server';
  if (c.status === 'on' && c.proxy && (c.proxy.kind === 'foreign' || c.proxy.kind === 'not_set'))
    return c.proxy.kind;
  return null;
}

function tunMode() {
  return !!(ST && ST.settings && ST.settings.mode === 'tun');
}

function renderStatus() {
  const c = conn();
  const st = c.status || 'off';
  const unprotected = st === 'on' && !c.protected;
  const state = c.blocked ? 'blocked' : st === 'error' ? 'off' : unprotected ? 'unprotected' : st;
  $('status').dataset.state = state;
  $('stLabel').textContent = t(
    c.blocked ? 'st.blocked' : unprotected ? 'st.unprotected' : 'st.' + st,
  );

  const a = active();
  let flagHtml;
  let title;
  let meta;
  if (!a) {
    const h = ST.home;
    flagHtml = h && h.country_code ? flag(h.country_code, 32) : '';
    title = h && h.country_code ? cname(h.country_code) : t('st.home.unknown');
    if (c.blocked) meta = esc(t('st.blocked.meta'));
    else if (h && h.ip) meta = tHtml('st.off.meta', { ip: '<span class="mono">' + esc(h.ip) + '</span>' });
    else meta = esc(t('st.off.meta.noip'));
  } else {
    flagHtml = a.lte ? lteBadge(32) : flag(a.country, 32);
    title = a.lte ? t('lte.name') : cname(a.country);
    const proto = esc(a.protocol);
    if (st === 'connecting') {
      meta = tHtml('st.connecting.meta', { server: esc(serverLabel(a)), proto });
    } else if (c.exit && c.exit.ip) {
      meta = tHtml('st.on.meta', { ip: '<span class="mono">' + esc(c.exit.ip) + '</span>', proto });
      if (c.exit.city) meta += ' · ' + esc(c.exit.city);
    } else {
      meta = tHtml('st.on.meta.noip', { proto });
    }
  }
  PnMorph.morph($('stFlag'), flagHtml);
  $('stFlag').hidden = !flagHtml;
  $('stTitle').textContent = title;
  PnMorph.morph($('stMeta'), meta);

  const w = warningKind();
  const warn = $('warn');
  warn.hidden = !w;
  if (w) {
    warn.classList.toggle('bad', w === 'blocked');
    let text;
    if (w === 'blocked') text = t('warn.blocked');
    else if (w === 'server') text = t('warn.server_down', { lte: t('lte.name'), tab: t('tab.lte') });
    else if (w === 'foreign')
      text = t(tunMode() ? 'warn.proxy_foreign' : 'warn.proxy_busy', { p: c.proxy.addr || '' });
    else text = t('warn.proxy_not_set');
    $('warnText').textContent = text;
    const btn = $('warnBtn');
    btn.hidden = w === 'server';
    btn.textContent =
      w === 'blocked'
        ? t('warn.unblock')
        : w === 'not_set'
          ? t('warn.retry')
          : t(tunMode() ? 'warn.proxy_off' : 'warn.reclaim');
    btn.disabled = reclaiming && w !== 'blocked';
  }

  const showErr = st === 'error' && !(c.blocked && c.error === 'killswitch_active');
  $('stErr').hidden = !showErr;
  $('stErr').textContent = showErr ? errText(c.error) : '';

  const btn = $('mainBtn');
  let label;
  let primary = true;
  if (st === 'on') {
    label = t('cta.disconnect');
    primary = false;
  } else if (st === 'connecting') {
    label = t('cta.cancel');
    primary = false;
  } else if (st === 'error') {
    label = t('cta.retry');
  } else {
    const last = serverById(ST.settings && ST.settings.last_server);
    label = last
      ? t('cta.connect.to', { name: last.lte ? t('lte.name') : cname(last.country) })
      : t('cta.connect');
  }
  btn.classList.toggle('primary', primary);
  btn.classList.toggle('secondary', !primary);
  btn.querySelector('.cta-text').textContent = label;
}

function onMainButton() {
  const st = conn().status;
  if (st === 'on' || st === 'connecting') invoke('disconnect').catch(() => {});
  else invoke('connect', { serverId: null, group: null }).catch(() => {});
}

function onWarnButton() {
  if (conn().blocked) {
    invoke('disconnect').catch((e) => toast(errText(e), true));
    return;
  }
  const tun = tunMode();
  reclaiming = true;
  $('warnBtn').disabled = true;
  invoke('reclaim_proxy')
    .then((res) => {
      if (res && res.ok) toast(t(tun ? 'toast.proxy_off' : 'toast.proxy_ok'));
      else toast(reclaimFailText(res, tun), true, 8000);
    })
    .catch((e) => toast(errText(e), true))
    .finally(() => {
      reclaiming = false;
      $('warnBtn').disabled = false;
    });
}

// ---------------------------------------------------------------------------------------
// Tiles

function renderTiles() {
  if (!ST || !ST.sub) return;
  const c = conn();
  const a = active();
  let tiles;
  if (c.status === 'on' && a) {
    tiles = [
      ['tile.time', fmtTime(c.since ? Date.now() - c.since : 0), 'time'],
      ['tile.down', '↓ ' + fmtSpeed(stats ? stats.down : 0), 'down'],
      ['tile.up', '↑ ' + fmtSpeed(stats ? stats.up : 0), 'up'],
    ];
  } else if (c.status === 'connecting' && a) {
    const p = pingOf(a.id);
    tiles = [
      ['tile.server', serverLabel(a)],
      ['tile.proto', a.protocol],
      ['tile.ping', typeof p === 'number' ? t('ms', { n: Math.round(p) }) : '—'],
    ];
  } else {
    const s = serverById(ST.settings && ST.settings.last_server) || fastest();
    tiles = [
      ['tile.proto', s && s.protocol ? s.protocol : t('val.auto')],
      ['tile.mode', t(tunMode() ? 'val.tun' : 'val.proxy')],
      ['tile.ru', t('val.direct')],
    ];
  }
  PnMorph.morph(
    $('tiles'),
    tiles.map(
      ([k, v, cls]) =>
        '<div class="tile' + (cls ? ' ' + cls : '') + '"><span class="tile-k">' + esc(t(k)) +
        '</span><span class="tile-v"' + (cls ? '' : ' title="' + esc(v) + '"') + '>' + esc(v) +
        '</span></div>',
    ).join(''),
  );
}

// ---------------------------------------------------------------------------------------
// Locations list

let collator = null;
let collatorLang = '';

function collate(a, b) {
  if (!collator || collatorLang !== lang) {
    collator = new Intl.Collator(lang);
    collatorLang = lang;
  }
  return collator.compare(a, b);
}

function groupMatches(g, q) {
  if (!q) return true;
  const parts = [groupName(g), g.country];
  for (const s of g.servers) parts.push(s.name, s.protocol, serverLabel(s));
  return parts.join(' ').toLowerCase().includes(q);
}

function groupRow(g, a) {
  const c = conn();
  const isActive = !!a && groupKeyOf(a) === g.key;
  const fav = ((ST.settings && ST.settings.favorites) || []).includes(g.key);
  const open = ui.open.has(g.key);
  const name = groupName(g);
  let sub;
  if (isActive) {
    sub = c.status === 'on' ? t('loc.connected', { name: serverLabel(a) }) : t('loc.connecting');
  } else if (g.lte) {
    sub = t('lte.sub');
  } else {
    const protos = [];
    for (const s of g.servers) if (s.protocol && !protos.includes(s.protocol)) protos.push(s.protocol);
    const n = g.servers.length;
    sub = t('loc.servers', { n, srv: plural(n, 'srv'), protos: protos.join(', ') });
  }
  const key = esc(g.key);
  const favLabel = esc(t(fav ? 'fav.remove' : 'fav.add') + ': ' + name);
  const foldLabel = esc(t('servers') + ': ' + name);
  let html =
    '<div class="grp' + (isActive ? ' active' : '') + (isActive && c.status === 'on' ? ' on' : '') +
    (open ? ' open' : '') + '" data-grp="' + key + '">' +
    '<div class="row">' +
    '<button class="row-main" data-act="group" data-key="' + key + '">' +
    (g.lte ? lteBadge(28) : flag(g.country, 28)) +
    '<span class="row-txt"><span class="row-name">' + esc(name) + '</span>' +
    '<span class="row-sub">' + esc(sub) + '</span></span>' +
    pingHtml(groupPing(g)) +
    '</button>' +
    '<button class="ico star' + (fav ? ' on' : '') + '" data-act="star" data-key="' + key +
    '" aria-pressed="' + fav + '" aria-label="' + favLabel + '" title="' + favLabel + '">' +
    icon('star') + '</button>' +
    '<button class="ico fold" data-act="fold" data-key="' + key + '" aria-expanded="' + open +
    '" aria-label="' + foldLabel + '" title="' + foldLabel + '">' + icon('chev') + '</button>' +
    '</div>';
  if (open) {
    html += '<div class="srvs">';
    for (const s of g.servers) {
      const here = !!a && a.id === s.id;
      html +=
        '<button class="srv' + (here ? ' active' : '') + '" data-act="server" data-id="' +
        esc(s.id) + '">' +
        (s.lte && s.exit_country ? flag(s.exit_country, 18) : '') +
        '<span class="srv-name">' + esc(serverLabel(s)) + '</span>' +
        '<span class="chip-proto">' + esc(s.protocol) + '</span>' +
        pingHtml(pingOf(s.id), s.id) +
        '</button>';
    }
    html += '</div>';
  }
  return html + '</div>';
}

function renderList() {
  const q = ui.q.trim().toLowerCase();
  const favs = (ST.settings && ST.settings.favorites) || [];
  const a = active();
  let all = groups().filter((g) => groupMatches(g, q));
  if (ui.tab === 'fav') all = all.filter((g) => favs.includes(g.key));
  const lteGroup = all.find((g) => g.lte) || null;
  const countries = all
    .filter((g) => !g.lte)
    .map((g) => ({ g, name: groupName(g) }))
    .sort((x, y) => collate(x.name, y.name))
    .map((x) => x.g);

  let html = '';
  if (ui.tab === 'all' && !q) {
    const f = fastest();
    html +=
      '<button class="row-main fast" data-act="fast">' +
      '<span class="flag bolt" style="--fs:28px">' + icon('bolt') + '</span>' +
      '<span class="row-txt"><span class="row-name">' + esc(t('fast.title')) + '</span>' +
      '<span class="row-sub">' +
      esc(f ? t('fast.sub', { name: serverLabel(f) }) : t('fast.sub.unknown')) +
      '</span></span>' +
      (f ? pingHtml(pingOf(f.id), f.id) : '') +
      '</button>';
  }
  if (ui.tab === 'lte') {
    if (lteGroup) {
      html += '<div class="sec">' + esc(t('sec.lte')) + '</div>' + groupRow(lteGroup, a);
      html += '<p class="note">' + esc(t('lte.note')) + '</p>';
    }
  } else {
    if (countries.length) {
      html +=
        '<div class="sec">' +
        esc(ui.tab === 'fav' ? t('sec.fav') : t('sec.countries', { n: countries.length })) +
        '</div>';
      for (const g of countries) html += groupRow(g, a);
    }
    if (lteGroup) html += '<div class="sec">' + esc(t('sec.lte')) + '</div>' + groupRow(lteGroup, a);
  }
  if (!html) {
    html =
      '<p class="empty">' +
      esc(ui.tab === 'fav' && !q ? t('empty.fav') : t('empty.search', { q: ui.q.trim() })) +
      '</p>';
  }

  // In place: the rows keep their elements, so the scroll position, the focus and a press
  // in progress stay where they are.
  PnMorph.morph($('list'), html);

  const pb = $('btnPing');
  pb.disabled = !!ST.pinging;
  pb.classList.toggle('pulsing', !!ST.pinging);
}

function connectGroup(key) {
  const a = active();
  if (a && groupKeyOf(a) === key) return;
  invoke('connect', { serverId: null, group: key }).catch(() => {});
}

function onListClick(e) {
  const el = e.target.closest('[data-act]');
  if (!el || !ST) return;
  const act = el.dataset.act;
  if (act === 'fast') {
    invoke('connect', { serverId: null, group: '*' }).catch(() => {});
  } else if (act === 'group') {
    connectGroup(el.dataset.key);
  } else if (act === 'server') {
    const c = conn();
    const id = el.dataset.id;
    if (id === c.server_id && c.status !== 'off' && c.status !== 'error') return;
    invoke('connect', { serverId: id, group: null }).catch(() => {});
  } else if (act === 'star') {
    const key = el.dataset.key;
    const favs = ((ST.settings && ST.settings.favorites) || []).slice();
    const i = favs.indexOf(key);
    if (i >= 0) favs.splice(i, 1);
    else favs.push(key);
    setSettings({ favorites: favs });
  } else if (act === 'fold') {
    const key = el.dataset.key;
    if (ui.open.has(key)) ui.open.delete(key);
    else ui.open.add(key);
    renderList();
  }
}

function onPingButton() {
  const pb = $('btnPing');
  pb.disabled = true;
  pb.classList.add('pulsing');
  invoke('ping_servers').catch(() => {});
}

function selectTab(tab) {
  ui.tab = tab;
  for (const b of document.querySelectorAll('#tabs [data-tab]'))
    b.setAttribute('aria-selected', String(b.dataset.tab === tab));
  if (ST && ST.sub) renderList();
}

// ---------------------------------------------------------------------------------------
// World map: what the map shows for the current snapshot (home, server countries, the
// active server) and how it is framed

// A typical data-centre city per server country: [longitude, latitude].
const GEO = {
  DE: [8.68, 50.11], NL: [4.9, 52.37], FI: [24.94, 60.17], SE: [18.07, 59.33], EE: [24.75, 59.44], LV: [24.11, 56.95],
  LT: [25.28, 54.69], PL: [21.01, 52.23], FR: [2.35, 48.86], GB: [-0.13, 51.51], IE: [-6.26, 53.35], ES: [-3.7, 40.42],
  PT: [-9.14, 38.72], IT: [9.19, 45.46], CH: [8.54, 47.37], AT: [16.37, 48.21], CZ: [14.44, 50.08], SK: [17.11, 48.15],
  HU: [19.04, 47.5], RO: [26.1, 44.43], BG: [23.32, 42.7], GR: [23.73, 37.98], RS: [20.46, 44.79], HR: [15.98, 45.81],
  SI: [14.51, 46.06], DK: [12.57, 55.68], NO: [10.75, 59.91], IS: [-21.94, 64.15], BE: [4.35, 50.85], LU: [6.13, 49.61],
  MD: [28.86, 47.01], UA: [30.52, 50.45], BY: [27.56, 53.9], RU: [37.62, 55.75], KZ: [76.95, 43.24], UZ: [69.24, 41.3],
  KG: [74.59, 42.87], GE: [44.79, 41.72], AM: [44.51, 40.18], AZ: [49.87, 40.41], TR: [28.98, 41.01], IL: [34.78, 32.09],
  AE: [55.27, 25.2], IN: [72.88, 19.08], SG: [103.82, 1.35], HK: [114.17, 22.32], JP: [139.69, 35.69], KR: [126.98, 37.57],
  TW: [121.56, 25.03], CN: [116.4, 39.9], TH: [100.5, 13.76], VN: [106.63, 10.82], MY: [101.69, 3.14], ID: [106.85, -6.21],
  PH: [120.98, 14.6], AU: [151.21, -33.87], NZ: [174.76, -36.85], US: [-74.01, 40.71], CA: [-79.38, 43.65], MX: [-99.13, 19.43],
  BR: [-46.63, -23.55], AR: [-58.38, -34.6], CL: [-70.65, -33.45], ZA: [28.05, -26.2], EG: [31.24, 30.04], CY: [33.38, 35.17],
  MT: [14.51, 35.9], AL: [19.82, 41.33], MK: [21.43, 42.0], BA: [18.41, 43.86], ME: [19.26, 42.44], MN: [106.92, 47.92],
};

// Where the map puts the user when the snapshot knows no position: Moscow.
const MAP_DEFAULT_HOME = [37.62, 55.75];

const geoOf = (code) => (Object.prototype.hasOwnProperty.call(GEO, code) ? GEO[code] : null);
const msText = (ms) => (typeof ms === 'number' ? ' · ' + t('ms', { n: ms }) : '');

function homePoint() {
  const h = ST && ST.home;
  // (0, 0) is what a failed lookup leaves: no position.
  if (h && Number.isFinite(h.lat) && Number.isFinite(h.lon) && (h.lat !== 0 || h.lon !== 0)) {
    return { lon: h.lon, lat: h.lat, label: t('map.you') + ' · ' + (h.city || cname(h.country_code)) };
  }
  return { lon: MAP_DEFAULT_HOME[0], lat: MAP_DEFAULT_HOME[1], label: t('map.you') };
}

function activePoint() {
  const s = active();
  if (!s) return null;
  const geo = geoOf(s.lte ? s.exit_country || 'RU' : s.country);
  if (!geo) return null;
  const name = s.lte ? t('lte.name') : cname(s.country);
  return { key: s.lte ? 'LTE' : s.country, lon: geo[0], lat: geo[1], label: name + msText(pingOf(s.id)), status: conn().status };
}

// One marker per country group that the map can place; the LTE group has none.
function mapMarkers() {
  return groups()
    .filter((g) => !g.lte && geoOf(g.country))
    .map((g) => {
      const [lon, lat] = GEO[g.country];
      return { key: g.key, lon, lat, label: cname(g.country) + msText(groupPing(g)) };
    });
}

// The map's model, on every render of the main screen and after latency events.
function renderMapModel() {
  if (!ST || !ST.sub || !window.PnMap) return;
  PnMap.setModel({ home: homePoint(), markers: mapMarkers(), active: activePoint() });
}

// Frames the route, the server being used, or home with the nearby servers.
function fitView(instant) {
  if (!ST || !ST.sub || !window.PnMap) return;
  const h = homePoint();
  const a = activePoint();
  let pts;
  if (a && Math.hypot(a.lon - h.lon, a.lat - h.lat) > 3) {
    pts = [[h.lon, h.lat], [a.lon, a.lat]];
  } else if (a) {
    pts = [[a.lon - 14, a.lat - 7], [a.lon + 14, a.lat + 6]];
  } else {
    const near = mapMarkers().filter((m) => m.lon > -30 && m.lon < 60).map((m) => [m.lon, m.lat]);
    pts = near.length ? [[h.lon, h.lat], ...near] : [[h.lon, h.lat], [h.lon - 40, h.lat - 12], [h.lon + 3, h.lat + 7]];
  }
  PnMap.fit(pts, !!instant);
}

// ---------------------------------------------------------------------------------------
// Map chip, footer chips, days pill

function renderMap() {
  renderMapModel();
  const a = active();
  const c = conn();
  const h = ST.home;
  const origin = (h && h.city) || (h && h.country_code ? cname(h.country_code) : t('map.you'));
  let dot;
  let html;
  if (!a) {
    dot = 'bad';
    html = c.blocked
      ? esc(t('map.blocked')) + '<span class="muted"> · ' + esc(t('map.blocked.hint')) + '</span>'
      : esc(t('map.off')) + '<span class="muted"> · ' + esc(t('map.off.hint')) + '</span>';
  } else if (c.status === 'connecting') {
    dot = 'warn';
    html =
      esc(origin) + ' → ' + esc(serverLabel(a)) +
      '<span class="muted"> · ' + esc(t('map.connecting')) + '</span>';
  } else {
    dot = 'ok';
    const p = pingOf(a.id);
    html =
      esc(origin) + ' → ' + esc(serverLabel(a)) + '<span class="muted"> · ' + esc(a.protocol) +
      (typeof p === 'number' ? ' · ' + esc(t('ms', { n: Math.round(p) })) : '') + '</span>';
  }
  PnMorph.morph($('mapChip'), '<i class="dot ' + dot + '"></i><span class="chip-text">' + html + '</span>');
}

function renderFoot() {
  const s = ST.settings || {};
  const tun = s.mode === 'tun';
  let html =
    '<span class="chip"><i class="dot ok"></i>' + esc(t('foot.ru')) + '</span>' +
    '<button class="chip" data-open-settings><i class="dot ok"></i>' +
    esc(t(tun ? 'foot.tun' : 'foot.proxy')) + '</button>';
  if (tun && s.kill_switch) {
    html +=
      '<button class="chip" data-open-settings><i class="dot ' + (conn().blocked ? 'bad' : 'ok') +
      '"></i>' + esc(t('foot.kill')) + '</button>';
  }
  PnMorph.morph($('foot'), html);
}

function renderDays() {
  const pill = $('daysPill');
  const expire = ST.sub && ST.sub.info ? ST.sub.info.expire : null;
  if (!ST.sub || !expire) {
    pill.hidden = true;
    return;
  }
  const n = Math.max(0, daysLeft(expire));
  pill.hidden = false;
  pill.classList.toggle('warn', n <= 5);
  pill.querySelector('.pill-text').textContent = n === 0 && !hasEnded(expire) ? t('tb.lastday') : t('tb.days', { n });
}

// ---------------------------------------------------------------------------------------
// Updates: the title-bar pill, and the updater line with its button in Settings

function updatePercent() {
  const p = upd.progress;
  if (!p || !p.total) return null;
  return Math.min(100, Math.round((p.got * 100) / p.total));
}

function renderUpdate() {
  if (!ST) return;
  const u = ST.update;
  const p = updatePercent();
  const installing = p === null ? t('upd.installing') : t('upd.progress', { p });

  const pill = $('updPill');
  pill.hidden = !u;
  if (u) {
    pill.querySelector('.pill-text').textContent = ST.updating ? installing : t('upd.pill', { v: u.version });
    pill.disabled = !!ST.updating;
  }

  $('updVersion').textContent = t('upd.version', { v: ST.version });
  const state = $('updState');
  // Until a check has answered, the line claims nothing.
  let key = null;
  if (u) key = 'upd.available';
  else if (upd.phase === 'checking') key = 'upd.checking';
  else if (upd.phase === 'failed') key = 'upd.failed';
  else if (upd.phase === 'latest') key = 'upd.latest';
  state.textContent = key ? t(key, { v: u ? u.version : '' }) : '';
  state.classList.toggle('ok', !!u);
  state.classList.toggle('bad', key === 'upd.failed');

  const btn = $('updBtn');
  btn.textContent = u ? (ST.updating ? installing : t('upd.install')) : t('upd.check');
  btn.disabled = !!ST.updating || upd.phase === 'checking';
}

function installUpdate() {
  upd.progress = null;
  invoke('install_update').catch(() => {
    toast(t('upd.error'), true);
    renderUpdate();
  });
}

function checkUpdates() {
  if (upd.phase === 'checking') return;
  upd.phase = 'checking';
  renderUpdate();
  invoke('check_for_updates')
    .then(() => {
      upd.phase = 'latest';
    })
    .catch(() => {
      upd.phase = 'failed';
    })
    .finally(renderUpdate);
}

// ---------------------------------------------------------------------------------------
// Drawers

let drawerOpener = null; // the control that had the focus before a drawer opened

function shown(el) {
  return !!el && el.isConnected && el.getClientRects().length > 0;
}

function openDrawer(id) {
  renderAccount();
  if (!document.querySelector('.drawer.open')) {
    const a = document.activeElement;
    drawerOpener = a && a !== document.body && !a.closest('.drawer') ? a : null;
  }
  for (const d of document.querySelectorAll('.drawer')) d.classList.toggle('open', d.id === id);
  $('scrim').classList.add('show');
  const d = $(id);
  setTimeout(() => {
    const close = d && d.classList.contains('open') && d.querySelector('.drawer-close');
    if (close) close.focus({ preventScroll: true });
  }, 50);
}

const FOCUSABLE =
  'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"])';

// The open modal layer: a dialog, else an open drawer.
function openLayer() {
  const dialogs = document.querySelectorAll('dialog[open]');
  return dialogs.length ? dialogs[dialogs.length - 1] : document.querySelector('.drawer.open');
}

// Tab and Shift+Tab cycle within the open drawer or dialog; a focus left outside comes back in.
function keepFocusInside(e) {
  const layer = openLayer();
  if (!layer) return;
  const all = Array.from(layer.querySelectorAll(FOCUSABLE)).filter((el) => !el.disabled && shown(el));
  if (!all.length) return;
  const i = all.indexOf(document.activeElement);
  let to = null;
  if (i < 0) to = e.shiftKey ? all[all.length - 1] : all[0];
  else if (e.shiftKey && i === 0) to = all[all.length - 1];
  else if (!e.shiftKey && i === all.length - 1) to = all[0];
  if (!to) return;
  e.preventDefault();
  to.focus();
}

function closeDrawers() {
  const was = document.querySelector('.drawer.open');
  for (const d of document.querySelectorAll('.drawer')) d.classList.remove('open');
  $('scrim').classList.remove('show');
  $('app').scrollLeft = 0;
  $('vMain').scrollLeft = 0;
  if (!was) return;
  // Focus goes back where it came from, unless the user has moved it elsewhere meanwhile.
  const back = drawerOpener;
  drawerOpener = null;
  const f = document.activeElement;
  if (shown(back) && (!f || f === document.body || was.contains(f))) back.focus({ preventScroll: true });
}

// ---------------------------------------------------------------------------------------
// Settings drawer

function helperUsable() {
  const svc = (ST && ST.service) || {};
  return !!svc.installed && !svc.outdated;
}

function renderSettings() {
  if (!ST) return;
  const s = ST.settings || {};
  for (const b of document.querySelectorAll('#dSettings [data-mode]'))
    b.setAttribute('aria-pressed', String(b.dataset.mode === s.mode));
  for (const sw of document.querySelectorAll('#dSettings input[data-key]')) sw.checked = !!s[sw.dataset.key];
  const tun = s.mode === 'tun';
  $('rowKill').classList.toggle('off', !tun);
  $('rowKill').querySelector('input').disabled = !tun;
  $('killHint').textContent = t(tun ? 'set.kill.hint' : 'set.kill.hint.off');
  renderService();
  // While connected the core's own ports: it moves off settings ports another program holds.
  const ports = (ST.conn && ST.conn.ports) || { socks: s.socks_port, http: s.http_port };
  $('setPorts').textContent = t('set.ports', { socks: ports.socks, http: ports.http });
  $('setVersion').textContent = t('set.version', { v: ST.version });
}

function chooseMode(value) {
  const s = (ST && ST.settings) || {};
  if (value === 'tun' && s.mode !== 'tun' && !helperUsable()) {
    svcUi.ask = true;
    renderService();
    return;
  }
  svcUi.ask = false;
  renderService();
  setSettings({ mode: value });
}

function renderService() {
  const s = (ST && ST.settings) || {};
  const svc = (ST && ST.service) || {};
  const tun = s.mode === 'tun';
  const outdated = !!svc.installed && !!svc.outdated;
  $('svcBox').hidden = helperUsable() || !(svcUi.ask || tun);
  $('svcTitle').textContent = t(outdated ? 'svc.update.title' : 'svc.title');
  $('svcText').textContent = t(outdated ? 'svc.update.text' : 'svc.text');
  const btn = $('svcInstall');
  btn.textContent = t(svcUi.busy ? 'svc.installing' : outdated ? 'svc.update' : 'svc.install');
  btn.disabled = svcUi.busy;
  btn.setAttribute('aria-busy', String(svcUi.busy));
  $('svcLater').hidden = tun || svcUi.busy;
}

async function installService() {
  if (svcUi.busy) return;
  svcUi.busy = true;
  renderService();
  try {
    ST = await invoke('install_service');
    svcUi.ask = false;
    if (!ST.settings || ST.settings.mode !== 'tun') {
      ST = await invoke('set_settings', { patch: { mode: 'tun' } });
    }
    toast(t('toast.svc_installed'));
  } catch (e) {
    toast(errText(e), true);
  } finally {
    svcUi.busy = false;
    render();
  }
}

// ---------------------------------------------------------------------------------------
// Account drawer

let logoutArmed = false;
let logoutTimer = 0;

function fmtDate(unix) {
  return new Date(unix * 1000).toLocaleDateString(lang === 'ru' ? 'ru-RU' : 'en-GB', {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
  });
}

function renderAccount() {
  clearTimeout(logoutTimer);
  logoutArmed = false;
  const body = $('accBody');
  if (!ST || !ST.sub) {
    PnMorph.morph(body, '');
    return;
  }
  const info = ST.sub.info || {};
  const expire = Number(info.expire) || 0;
  const expired = expire !== 0 && hasEnded(expire);
  let html =
    '<div class="acc-card"><div class="acc-head">' +
    '<svg class="logo" aria-hidden="true"><use href="#logo"/></svg>' +
    '<span class="acc-name">' + esc(info.title || 'Pavrin VPN') + '</span>' +
    '<span class="acc-pill' + (expired ? ' bad' : '') + '">' +
    esc(t(expired ? 'acc.expired' : 'acc.active')) + '</span></div>';
  if (expire) {
    const n = Math.max(0, daysLeft(expire));
    const lastDay = n === 0 && !expired;
    html +=
      '<p class="acc-days"><b>' + esc(lastDay ? '< 1' : n) + '</b><span>' +
      esc(lastDay ? t('acc.lastday') : t('acc.days', { srv: plural(n, 'day') })) +
      '</span></p><p class="acc-until">' + esc(t('acc.until', { date: fmtDate(expire) })) + '</p>';
  } else {
    html += '<p class="acc-nolimit">' + esc(t('acc.nolimit')) + '</p>';
  }
  html += '</div>';

  const used = (Number(info.upload) || 0) + (Number(info.download) || 0);
  const total = Number(info.total) || 0;
  const every = Number(info.update_interval_h);
  html +=
    '<div class="acc-figs">' +
    '<div class="acc-fig"><p class="acc-fig-k">' + esc(t('acc.traffic')) + '</p>' +
    '<p class="acc-fig-v">' + esc(fmtBytes(used)) + '</p>' +
    '<p class="acc-fig-s">' + esc(total ? t('acc.of', { total: fmtBytes(total) }) : t('acc.unlimited')) + '</p></div>' +
    '<div class="acc-fig"><p class="acc-fig-k">' + esc(t('acc.update')) + '</p>' +
    '<p class="acc-fig-v">' + esc(ago(info.updated_at)) + '</p>' +
    '<p class="acc-fig-s">' + esc(every === 1 ? t('upd.h') : t('upd.nh', { n: info.update_interval_h })) + '</p></div>' +
    '</div>';

  html +=
    '<section class="set-group"><h3 class="set-h">' + esc(t('acc.link')) + '</h3>' +
    '<div class="acc-link"><span class="acc-url selectable" title="' + esc(ST.sub.url_masked) + '">' +
    esc(ST.sub.url_masked) + '</span>' +
    '<button class="ico-btn" data-act="copy" aria-label="' + esc(t('acc.copy')) + '" title="' +
    esc(t('acc.copy')) + '">' + icon('copy') + '</button>' +
    '<button class="ico-btn" data-act="refresh" data-refresh-sub aria-label="' + esc(t('acc.refresh')) +
    '" title="' + esc(t('acc.refresh')) + '">' + icon('refresh') + '</button></div></section>';

  const dev = ST.device || {};
  html +=
    '<section class="set-group"><h3 class="set-h">' + esc(t('acc.device')) + '</h3>' +
    '<p class="acc-dev">' + esc(dev.name) + ' · ' + esc(winName(dev.os)) + '</p>' +
    '<p class="acc-dev-h">' + esc(t('acc.device.hint')) + '</p>' +
    '<p class="acc-id selectable">ID ' + esc(dev.hwid) + '</p>' +
    '<div class="acc-btns">' +
    '<button class="btn" data-open-site>' + icon('ext') + '<span class="btn-t">' + esc(t('acc.cabinet')) + '</span></button>' +
    '<button class="btn" data-open-support>' + icon('tg') + '<span class="btn-t">' + esc(t('acc.support')) + '</span></button>' +
    '</div></section>' +
    '<section class="set-group"><button class="btn danger acc-logout" data-act="logout">' + icon('logout') +
    '<span class="btn-t">' + esc(t('acc.logout')) + '</span></button></section>';

  PnMorph.morph(body, html);
  syncRefreshButtons();
}

function onAccountClick(e) {
  const el = e.target.closest('[data-act]');
  if (!el) return;
  const act = el.dataset.act;
  if (act === 'copy') copySubUrl();
  else if (act === 'refresh') refreshSubscription();
  else if (act === 'logout') onLogout(el);
}

function setLogoutLabel(btn, armed) {
  btn.classList.toggle('armed', armed);
  btn.querySelector('.btn-t').textContent = t(armed ? 'acc.logout.confirm' : 'acc.logout');
}

function onLogout(btn) {
  if (!logoutArmed) {
    logoutArmed = true;
    setLogoutLabel(btn, true);
    clearTimeout(logoutTimer);
    logoutTimer = setTimeout(() => {
      logoutArmed = false;
      setLogoutLabel(btn, false);
    }, 3000);
    return;
  }
  clearTimeout(logoutTimer);
  logoutArmed = false;
  invoke('remove_subscription')
    .then((s) => {
      ST = s;
      render();
    })
    .catch((e) => toast(errText(e), true));
}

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

function extractUrl(text) {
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

function markStep(name) {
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

async function submitSub(link) {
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
  let unlisten = null;
  try {
    unlisten = await listen('sub_step', (e) => markStep(e.payload));
    const snap = await invoke('add_subscription', { url });
    unlisten();
    unlisten = null;
    markStep('ping');
    const seen = stateEvents;
    await sleep(700);
    // A state that came during the pause (the first ping round ending) is newer than the answer.
    if (stateEvents === seen) ST = snap;
    field.value = '';
    render();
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

function reducedMotion() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Draws the rings and satellites for the hero's size; the animation only turns the groups.
function layoutOrbits() {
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
  for (const [r] of ORBITS) html += '<circle class="orbit-ring" cx="' + cx + '" cy="' + cy + '" r="' + r + '"/>';
  for (const [r, sats] of ORBITS) {
    html += '<g>';
    for (const a of sats) {
      html +=
        '<circle class="orbit-sat" cx="' + cx + '" cy="' + (cy - r) + '" r="6.5" transform="rotate(' + a +
        ' ' + cx + ' ' + cy + ')"/>';
    }
    html += '</g>';
  }
  svg.innerHTML = html;
  orbitGroups = Array.from(svg.querySelectorAll('g'));
  orbitCentre = [cx, cy];
  startOrbits();
}

function startOrbits() {
  if (orbitRunning || reducedMotion()) return;
  orbitRunning = true;
  requestAnimationFrame(spinOrbits);
}

function spinOrbits(now) {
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

// ---------------------------------------------------------------------------------------
// Window visibility

function setAppHidden(hidden) {
  appHidden = !!hidden;
  if (window.PnMap) PnMap.setPaused(appHidden);
  if (!appHidden && conn().status === 'on') renderTiles();
  if (!appHidden && !$('vLogin').hidden && orbitGroups.length) startOrbits();
}

function bindDrawers() {
  for (const b of document.querySelectorAll('#dSettings [data-mode]'))
    b.addEventListener('click', () => chooseMode(b.dataset.mode));
  // A refused change redraws the switch from the stored settings at once.
  for (const sw of document.querySelectorAll('#dSettings input[data-key]'))
    sw.addEventListener('change', () => setSettings({ [sw.dataset.key]: sw.checked }).then(renderSettings));
  $('svcInstall').addEventListener('click', installService);
  $('svcLater').addEventListener('click', () => {
    svcUi.ask = false;
    renderService();
  });
  $('updBtn').addEventListener('click', () => (ST && ST.update ? installUpdate() : checkUpdates()));
  $('btnCopyLog').addEventListener('click', copyLog);
  $('accBody').addEventListener('click', onAccountClick);
}

function bindOnboarding() {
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

// ---------------------------------------------------------------------------------------
// Controls

function bind() {
  document.addEventListener('keydown', (e) => {
    // A modal dialog takes its own Escape; the drawer under it stays.
    if (e.key === 'Escape' && !document.querySelector('dialog[open]')) closeDrawers();
    if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey) keepFocusInside(e);
  });
  document.addEventListener('contextmenu', (e) => {
    if (!e.target.closest('input, textarea')) e.preventDefault();
  });
  document.addEventListener('click', (e) => {
    const el = e.target.closest(
      '[data-open-site], [data-open-bot], [data-open-support], [data-open-settings], [data-lang]',
    );
    if (!el) return;
    if (el.hasAttribute('data-open-site')) {
      e.preventDefault();
      openUrl(SITE_URL);
    } else if (el.hasAttribute('data-open-bot')) {
      e.preventDefault();
      openUrl(BOT_URL);
    } else if (el.hasAttribute('data-open-support')) {
      e.preventDefault();
      const info = ST && ST.sub && ST.sub.info;
      openUrl((info && info.support_url) || SUPPORT_URL);
    } else if (el.hasAttribute('data-open-settings')) {
      openDrawer('dSettings');
    } else if (el.hasAttribute('data-lang')) {
      setSettings({ lang: el.dataset.lang });
    }
  });

  $('wMin').addEventListener('click', () => Promise.resolve().then(() => bridge.window.minimize()).catch(() => {}));
  $('wMax').addEventListener('click', () =>
    Promise.resolve().then(() => bridge.window.toggleMaximize()).catch(() => {}),
  );
  $('wClose').addEventListener('click', () => invoke('window_close').catch(() => {}));
  $('btnAccount').addEventListener('click', () => openDrawer('dAccount'));
  $('btnSettings').addEventListener('click', () => openDrawer('dSettings'));
  $('daysPill').addEventListener('click', () => openDrawer('dAccount'));
  $('updPill').addEventListener('click', installUpdate);
  $('scrim').addEventListener('click', closeDrawers);
  for (const b of document.querySelectorAll('.drawer-close')) b.addEventListener('click', closeDrawers);

  $('mainBtn').addEventListener('click', onMainButton);
  $('warnBtn').addEventListener('click', onWarnButton);
  $('list').addEventListener('click', onListClick);
  $('q').addEventListener('input', (e) => {
    ui.q = e.target.value;
    if (ST && ST.sub) renderList();
  });
  for (const b of document.querySelectorAll('#tabs [data-tab]'))
    b.addEventListener('click', () => selectTab(b.dataset.tab));
  $('btnPing').addEventListener('click', onPingButton);

  $('zoomIn').addEventListener('click', () => window.PnMap && PnMap.zoom(1.4));
  $('zoomOut').addEventListener('click', () => window.PnMap && PnMap.zoom(1 / 1.4));
  $('zoomFit').addEventListener('click', () => fitView(false));
  bindDrawers();
  bindOnboarding();
}

function syncRefreshButtons() {
  for (const b of document.querySelectorAll('[data-refresh-sub]')) {
    b.disabled = subscriptionRefreshing;
    b.classList.toggle('spinning', subscriptionRefreshing);
    if (subscriptionRefreshing) b.setAttribute('aria-busy', 'true');
    else b.removeAttribute('aria-busy');
  }
}

function refreshSubscription() {
  if (subscriptionRefreshing) return;
  subscriptionRefreshing = true;
  syncRefreshButtons();
  invoke('refresh_subscription')
    .then((s) => {
      ST = s;
      render();
      toast(t('toast.sub_updated'));
    })
    .catch((e) => toast(errText(e), true))
    .finally(() => {
      subscriptionRefreshing = false;
      syncRefreshButtons();
    });
}

function writeClipboard(text) {
  return Promise.resolve()
    .then(() => bridge.clipboard.writeText(text))
    .catch(() => {});
}

// "Copy log" in Settings.
function copyLog() {
  return invoke('get_logs')
    .then((lines) => {
      const text = (Array.isArray(lines) ? lines : []).join('\n');
      return writeClipboard(text || '(empty)').then(() => toast(t('toast.log_copied')));
    })
    .catch(() => {});
}

// "Copy link" in the Account drawer.
function copySubUrl() {
  return invoke('get_sub_url')
    .then((url) => {
      if (!url) return undefined;
      return writeClipboard(String(url)).then(() => toast(t('toast.copied')));
    })
    .catch(() => {});
}

function schedulePingRender() {
  if (pingRender) return;
  pingRender = requestAnimationFrame(() => {
    pingRender = 0;
    if (!ST || !ST.sub || ui.screen !== 'main') return;
    renderList();
    renderMap();
  });
}

// ---------------------------------------------------------------------------------------
// Page start

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function init() {
  if (window.PnMap) PnMap.init($('map'), connectGroup);
  new ResizeObserver(layoutOrbits).observe($('hero'));
  bind();
  if (window.PavrinApps) {
    PavrinApps.init({
      getState: () => ST,
      save: (value) =>
        invoke('set_settings', { patch: { app_routes: value } }).then((s) => {
          ST = s;
          render();
        }),
    });
  }
  $('btnRefresh').addEventListener('click', refreshSubscription);

  await listen('state', (e) => {
    stateEvents += 1;
    ST = e.payload;
    render();
  });
  await listen('app-visibility', (e) => setAppHidden(!e.payload));
  await listen('update_progress', (e) => {
    upd.progress = e.payload;
    renderUpdate();
  });
  try {
    Promise.resolve(bridge.window.isVisible())
      .then((v) => setAppHidden(!v))
      .catch(() => {});
  } catch (e) {
    // Visibility unknown: the page counts as shown.
  }
  await listen('stats', (e) => {
    stats = e.payload;
    if (conn().status === 'on') renderTiles();
  });
  await listen('ping', (e) => {
    if (!ST) return;
    const p = e.payload || {};
    if (!ST.pings) ST.pings = {};
    ST.pings[p.id] = p.ms === undefined ? null : p.ms;
    schedulePingRender();
  });

  // Without a first snapshot the page has nothing to show: keep asking until one arrives
  // (a "state" event counts as well).
  let snap = null;
  for (;;) {
    try {
      snap = await invoke('get_state');
      break;
    } catch (e) {
      if (ST) break;
      await sleep(1500);
      if (ST) break;
    }
  }
  if (snap) ST = snap;

  if (ST.settings && !ST.settings.lang) {
    try {
      ST = await invoke('set_settings', { patch: { lang: browserLang() } });
    } catch (e) {
      // Not stored: the page still speaks the browser's language, and asks again next start.
    }
  }

  render();

  setInterval(() => {
    if (!appHidden && conn().status === 'on') renderTiles();
  }, 1000);
}

init();
