// The Settings and Account drawers: opening and closing with the focus kept inside, every
// control of Settings with the helper install box and the updater, and the Account card.
import { morph } from './morph.js';
import {
  $,
  ago,
  bridge,
  daysLeft,
  errText,
  esc,
  fmtBytes,
  hasEnded,
  icon,
  invoke,
  lang,
  plural,
  setSettings,
  t,
  toast,
  winName,
} from './page.js';
import { setState, ST } from './state.js';

// reason: the last failed check's answer, which the line shows (the updater's own words).
export const upd = { phase: 'idle', progress: null, reason: '' };

const svcUi = { ask: false, busy: false };

// ---------------------------------------------------------------------------------------
// Updates: the title-bar pill, and the updater line with its button in Settings

function updatePercent() {
  const p = upd.progress;
  if (!p || !p.total) return null;
  return Math.min(100, Math.round((p.got * 100) / p.total));
}

export function renderUpdate() {
  if (!ST) return;
  const u = ST.update;
  const p = updatePercent();
  const installing = p === null ? t('upd.installing') : t('upd.progress', { p });

  const pill = $('updPill');
  pill.hidden = !u;
  if (u) {
    pill.querySelector('.pill-text').textContent = ST.updating
      ? installing
      : t('upd.pill', { v: u.version });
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
  if (key === 'upd.failed' && upd.reason) key = 'upd.failed.reason';
  state.textContent = key ? t(key, { v: u ? u.version : '', reason: upd.reason }) : '';
  state.classList.toggle('ok', !!u);
  state.classList.toggle('bad', upd.phase === 'failed' && !u);

  const btn = $('updBtn');
  btn.textContent = u ? (ST.updating ? installing : t('upd.install')) : t('upd.check');
  btn.disabled = !!ST.updating || upd.phase === 'checking';
}

export function installUpdate() {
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
    .catch((e) => {
      upd.phase = 'failed';
      upd.reason = e == null ? '' : String(e).trim();
    })
    .finally(renderUpdate);
}

// ---------------------------------------------------------------------------------------
// Drawers

let drawerOpener = null; // the control that had the focus before a drawer opened

export function shown(el) {
  return !!el && el.isConnected && el.getClientRects().length > 0;
}

export function openDrawer(id) {
  renderAccount();
  if (!document.querySelector('.drawer.open')) {
    const a = document.activeElement;
    drawerOpener = a && a !== document.body && !a.closest('.drawer') ? a : null;
  }
  const d = $(id);
  // A drawer opens at its top: a click aimed at its first controls lands there.
  if (d && !d.classList.contains('open')) {
    for (const body of d.querySelectorAll('.drawer-body')) body.scrollTop = 0;
  }
  for (const el of document.querySelectorAll('.drawer')) el.classList.toggle('open', el.id === id);
  $('scrim').classList.add('show');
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
export function keepFocusInside(e) {
  const layer = openLayer();
  if (!layer) return;
  const all = Array.from(layer.querySelectorAll(FOCUSABLE)).filter(
    (el) => !el.disabled && shown(el),
  );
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

export function closeDrawers() {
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
  if (shown(back) && (!f || f === document.body || was.contains(f)))
    back.focus({ preventScroll: true });
}

// ---------------------------------------------------------------------------------------
// Settings drawer

function helperUsable() {
  const svc = (ST && ST.service) || {};
  return !!svc.installed && !svc.outdated;
}

export function renderSettings() {
  if (!ST) return;
  const s = ST.settings || {};
  for (const b of document.querySelectorAll('#dSettings [data-mode]'))
    b.setAttribute('aria-pressed', String(b.dataset.mode === s.mode));
  for (const sw of document.querySelectorAll('#dSettings input[data-key]'))
    sw.checked = !!s[sw.dataset.key];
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

export async function installService() {
  if (svcUi.busy) return;
  svcUi.busy = true;
  renderService();
  try {
    const s = await invoke('install_service');
    svcUi.ask = false;
    setState(s);
    if (!s.settings || s.settings.mode !== 'tun') {
      setState(await invoke('set_settings', { patch: { mode: 'tun' } }));
    }
    toast(t('toast.svc_installed'));
  } catch (e) {
    toast(errText(e), true);
  } finally {
    svcUi.busy = false;
    renderSettings();
  }
}

// ---------------------------------------------------------------------------------------
// Subscription refresh (Account drawer and the list's header) and the copy buttons

let subscriptionRefreshing = false;

function syncRefreshButtons() {
  for (const b of document.querySelectorAll('[data-refresh-sub]')) {
    b.disabled = subscriptionRefreshing;
    b.classList.toggle('spinning', subscriptionRefreshing);
    if (subscriptionRefreshing) b.setAttribute('aria-busy', 'true');
    else b.removeAttribute('aria-busy');
  }
}

export function refreshSubscription() {
  if (subscriptionRefreshing) return;
  subscriptionRefreshing = true;
  syncRefreshButtons();
  invoke('refresh_subscription')
    .then((s) => {
      setState(s);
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
export function copyLog() {
  return invoke('get_logs')
    .then((lines) => {
      const text = (Array.isArray(lines) ? lines : []).join('\n');
      return writeClipboard(text || '(empty)').then(() => toast(t('toast.log_copied')));
    })
    .catch(() => {});
}

// "Copy link" in the Account drawer.
export function copySubUrl() {
  return invoke('get_sub_url')
    .then((url) => {
      if (!url) return undefined;
      return writeClipboard(String(url)).then(() => toast(t('toast.copied')));
    })
    .catch(() => {});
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

export function renderAccount() {
  clearTimeout(logoutTimer);
  logoutArmed = false;
  const body = $('accBody');
  if (!ST || !ST.sub) {
    morph(body, '');
    return;
  }
  const info = ST.sub.info || {};
  const expire = Number(info.expire) || 0;
  const expired = expire !== 0 && hasEnded(expire);
  let html =
    '<div class="acc-card"><div class="acc-head">' +
    '<svg class="logo" aria-hidden="true"><use href="#logo"/></svg>' +
    '<span class="acc-name">' +
    esc(info.title || 'Pavrin VPN') +
    '</span>' +
    '<span class="acc-pill' +
    (expired ? ' bad' : '') +
    '">' +
    esc(t(expired ? 'acc.expired' : 'acc.active')) +
    '</span></div>';
  if (expire) {
    const n = Math.max(0, daysLeft(expire));
    const lastDay = n === 0 && !expired;
    html +=
      '<p class="acc-days"><b>' +
      esc(lastDay ? '< 1' : n) +
      '</b><span>' +
      esc(lastDay ? t('acc.lastday') : t('acc.days', { srv: plural(n, 'day') })) +
      '</span></p><p class="acc-until">' +
      esc(t('acc.until', { date: fmtDate(expire) })) +
      '</p>';
  } else {
    html += '<p class="acc-nolimit">' + esc(t('acc.nolimit')) + '</p>';
  }
  html += '</div>';

  const used = (Number(info.upload) || 0) + (Number(info.download) || 0);
  const total = Number(info.total) || 0;
  const every = Number(info.update_interval_h);
  html +=
    '<div class="acc-figs">' +
    '<div class="acc-fig"><p class="acc-fig-k">' +
    esc(t('acc.traffic')) +
    '</p>' +
    '<p class="acc-fig-v">' +
    esc(fmtBytes(used)) +
    '</p>' +
    '<p class="acc-fig-s">' +
    esc(total ? t('acc.of', { total: fmtBytes(total) }) : t('acc.unlimited')) +
    '</p></div>' +
    '<div class="acc-fig"><p class="acc-fig-k">' +
    esc(t('acc.update')) +
    '</p>' +
    '<p class="acc-fig-v">' +
    esc(ago(info.updated_at)) +
    '</p>' +
    '<p class="acc-fig-s">' +
    esc(every === 1 ? t('upd.h') : t('upd.nh', { n: info.update_interval_h })) +
    '</p></div>' +
    '</div>';

  html +=
    '<section class="set-group"><h3 class="set-h">' +
    esc(t('acc.link')) +
    '</h3>' +
    '<div class="acc-link"><span class="acc-url selectable" title="' +
    esc(ST.sub.url_masked) +
    '">' +
    esc(ST.sub.url_masked) +
    '</span>' +
    '<button class="ico-btn" data-act="copy" aria-label="' +
    esc(t('acc.copy')) +
    '" title="' +
    esc(t('acc.copy')) +
    '">' +
    icon('copy') +
    '</button>' +
    '<button class="ico-btn" data-act="refresh" data-refresh-sub aria-label="' +
    esc(t('acc.refresh')) +
    '" title="' +
    esc(t('acc.refresh')) +
    '">' +
    icon('refresh') +
    '</button></div></section>';

  const dev = ST.device || {};
  html +=
    '<section class="set-group"><h3 class="set-h">' +
    esc(t('acc.device')) +
    '</h3>' +
    '<p class="acc-dev">' +
    esc(dev.name) +
    ' · ' +
    esc(winName(dev.os)) +
    '</p>' +
    '<p class="acc-dev-h">' +
    esc(t('acc.device.hint')) +
    '</p>' +
    '<p class="acc-id selectable">ID ' +
    esc(dev.hwid) +
    '</p>' +
    '<div class="acc-btns">' +
    '<button class="btn" data-open-site>' +
    icon('ext') +
    '<span class="btn-t">' +
    esc(t('acc.cabinet')) +
    '</span></button>' +
    '<button class="btn" data-open-support>' +
    icon('tg') +
    '<span class="btn-t">' +
    esc(t('acc.support')) +
    '</span></button>' +
    '</div></section>' +
    '<section class="set-group"><button class="btn danger acc-logout" data-act="logout">' +
    icon('logout') +
    '<span class="btn-t">' +
    esc(t('acc.logout')) +
    '</span></button></section>';

  morph(body, html);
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
    .then(setState)
    .catch((e) => toast(errText(e), true));
}

export function bindDrawers() {
  for (const b of document.querySelectorAll('#dSettings [data-mode]'))
    b.addEventListener('click', () => chooseMode(b.dataset.mode));
  // A refused change redraws the switch from the stored settings at once.
  for (const sw of document.querySelectorAll('#dSettings input[data-key]'))
    sw.addEventListener('change', () =>
      setSettings({ [sw.dataset.key]: sw.checked }).then(renderSettings),
    );
  $('svcInstall').addEventListener('click', installService);
  $('svcLater').addEventListener('click', () => {
    svcUi.ask = false;
    renderService();
  });
  $('updBtn').addEventListener('click', () => (ST && ST.update ? installUpdate() : checkUpdates()));
  $('btnCopyLog').addEventListener('click', copyLog);
  $('accBody').addEventListener('click', onAccountClick);
}
