// The page's controls and start: the full render, the document-wide handlers, the events
// and the first snapshot.
(function () {
  'use strict';

  let subscriptionRefreshing = false;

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
  // Window visibility

  function setAppHidden(hidden) {
    appHidden = !!hidden;
    if (window.PnMap) PnMap.setPaused(appHidden);
    if (!appHidden && conn().status === 'on') renderTiles();
    if (!appHidden) resumeOrbits();
  }

  // ---------------------------------------------------------------------------------------
  // Controls

  function bind() {
    document.addEventListener('keydown', (e) => {
      // A modal dialog takes its own Escape; the drawer under it stays.
      if (e.key === 'Escape' && !document.querySelector('dialog[open]')) closeDrawers();
      // WebKitGTK names Shift+Tab's key (ISO_Left_Tab) "Unidentified"; its code is still Tab.
      const tab = e.key === 'Tab' || e.code === 'Tab';
      if (tab && !e.altKey && !e.ctrlKey && !e.metaKey) keepFocusInside(e);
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

  // What the other parts of the page call.
  Object.assign(window, { render, syncRefreshButtons, refreshSubscription, copyLog, copySubUrl, sleep });

  init();
})();
