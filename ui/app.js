// The page's controls and start: the full render, the document-wide handlers, the events
// and the first snapshot.
import * as PnMap from './map.js';
import * as PavrinApps from './applications.js';
import {
  bindDrawers,
  closeDrawers,
  installUpdate,
  keepFocusInside,
  openDrawer,
  refreshSubscription,
  renderAccount,
  renderSettings,
  renderUpdate,
  upd,
} from './drawers.js';
import { connectGroup, onListClick, onPingButton, renderList, selectTab } from './locations.js';
import { MAP_DATA } from './map-data.js';
import { fitView, renderDays, renderFoot, renderMap } from './map-view.js';
import { bindOnboarding, layoutOrbits, resumeOrbits } from './onboarding.js';
import {
  $,
  active,
  BOT_URL,
  bridge,
  browserLang,
  conn,
  errText,
  invoke,
  listen,
  openUrl,
  serverLabel,
  setSettings,
  settleLanguage,
  SITE_URL,
  sleep,
  SUPPORT_URL,
  t,
  toast,
} from './page.js';
import { PAVRIN_MACOS } from './platform.js';
import {
  appHidden,
  notePing,
  setHidden,
  setState,
  setStats,
  ST,
  subscribe,
  subscribePings,
  ui,
} from './state.js';
import { onMainButton, onWarnButton, renderStatus, renderTiles } from './status.js';

let pingRender = 0;

// ---------------------------------------------------------------------------------------
// Full render

function render() {
  if (!ST) return;
  settleLanguage();

  // While the start still reads the stored subscription neither screen shows: a user who has
  // one never sees the onboarding screen flash before the list.
  const screen = ST.sub ? 'main' : ST.sub_loading ? 'none' : 'login';
  if (screen !== ui.screen) {
    ui.screen = screen;
    $('vLogin').hidden = screen !== 'login';
    $('vMain').hidden = screen !== 'main';
    $('tbApp').classList.toggle('invisible', screen !== 'main' && !PAVRIN_MACOS);
    $('btnAccount').hidden = screen !== 'main';
    closeDrawers();
    if (screen === 'main') {
      PnMap.resize();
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
    if (status !== 'on') setStats(null);
  }
  ui.prevStatus = status;
  PavrinApps.render(ST);
}

// ---------------------------------------------------------------------------------------
// Window visibility

function setAppHidden(hidden) {
  setHidden(hidden);
  PnMap.setPaused(appHidden);
  if (!appHidden && conn().status === 'on') renderTiles();
  if (!appHidden) resumeOrbits();
}

// ---------------------------------------------------------------------------------------
// Controls

// On a Mac: Command-comma opens Settings, Command-W closes the window.
function onMacShortcut(e) {
  if (!e.metaKey || e.ctrlKey || e.altKey) return;
  const key = e.key.toLowerCase();
  if (key === ',') {
    e.preventDefault();
    openDrawer('dSettings');
  } else if (key === 'w') {
    e.preventDefault();
    invoke('window_close').catch(() => {});
  }
}

function bind() {
  document.addEventListener('keydown', (e) => {
    // A modal dialog takes its own Escape; the drawer under it stays.
    if (e.key === 'Escape' && !document.querySelector('dialog[open]')) closeDrawers();
    // WebKitGTK names Shift+Tab's key (ISO_Left_Tab) "Unidentified"; its code is still Tab.
    const tab = e.key === 'Tab' || e.code === 'Tab';
    if (tab && !e.altKey && !e.ctrlKey && !e.metaKey) keepFocusInside(e);
    if (PAVRIN_MACOS) onMacShortcut(e);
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

  $('wMin').addEventListener('click', () =>
    Promise.resolve()
      .then(() => bridge.window.minimize())
      .catch(() => {}),
  );
  $('wMax').addEventListener('click', () =>
    Promise.resolve()
      .then(() => bridge.window.toggleMaximize())
      .catch(() => {}),
  );
  $('wClose').addEventListener('click', () => invoke('window_close').catch(() => {}));
  $('btnAccount').addEventListener('click', () => openDrawer('dAccount'));
  $('btnSettings').addEventListener('click', () => openDrawer('dSettings'));
  $('daysPill').addEventListener('click', () => openDrawer('dAccount'));
  $('updPill').addEventListener('click', installUpdate);
  $('scrim').addEventListener('click', closeDrawers);
  for (const b of document.querySelectorAll('.drawer-close'))
    b.addEventListener('click', closeDrawers);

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

  $('zoomIn').addEventListener('click', () => PnMap.zoom(1.4));
  $('zoomOut').addEventListener('click', () => PnMap.zoom(1 / 1.4));
  $('zoomFit').addEventListener('click', () => fitView(false));
  bindDrawers();
  bindOnboarding();
}

export function schedulePingRender() {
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

async function init() {
  PnMap.init($('map'), connectGroup, MAP_DATA);
  new ResizeObserver(layoutOrbits).observe($('hero'));
  bind();
  subscribe(render);
  subscribePings(schedulePingRender);
  PavrinApps.init({
    getState: () => ST,
    save: (value) => invoke('set_settings', { patch: { app_routes: value } }).then(setState),
  });
  $('btnRefresh').addEventListener('click', refreshSubscription);

  await listen('state', (e) => setState(e.payload, true));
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
    setStats(e.payload);
    if (conn().status === 'on') renderTiles();
  });
  await listen('ping', (e) => {
    const p = e.payload || {};
    notePing(p.id, p.ms, p);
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
  if (snap) setState(snap);
  else render();

  if (ST.settings && !ST.settings.lang) {
    try {
      setState(await invoke('set_settings', { patch: { lang: browserLang() } }));
    } catch (e) {
      // Not stored: the page still speaks the browser's language, and asks again next start.
    }
  }

  setInterval(() => {
    if (!appHidden && conn().status === 'on') renderTiles();
  }, 1000);
}

init();
