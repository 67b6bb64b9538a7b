// The status section of the main screen: the connection's label, flag, heading and meta line,
// the one warning with its button, the error line, the main button, and the three tiles.
import { morph } from './morph.js';
import {
  $,
  active,
  cname,
  conn,
  errText,
  esc,
  fastest,
  flag,
  fmtSpeed,
  fmtTime,
  invoke,
  lteBadge,
  pingOf,
  reclaimFailText,
  sendConnection,
  serverById,
  serverLabel,
  t,
  tHtml,
  toast,
} from './page.js';
import { ST, stats } from './state.js';

let reclaiming = false; // a "reclaim_proxy" answer is awaited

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

export function tunMode() {
  return !!(ST && ST.settings && ST.settings.mode === 'tun');
}

export function renderStatus() {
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
    else if (h && h.ip)
      meta = tHtml('st.off.meta', { ip: '<span class="mono">' + esc(h.ip) + '</span>' });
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
  morph($('stFlag'), flagHtml);
  $('stFlag').hidden = !flagHtml;
  $('stTitle').textContent = title;
  morph($('stMeta'), meta);

  const w = warningKind();
  const warn = $('warn');
  warn.hidden = !w;
  if (w) {
    warn.classList.toggle('bad', w === 'blocked');
    let text;
    if (w === 'blocked') text = t('warn.blocked');
    else if (w === 'server')
      text = t('warn.server_down', { lte: t('lte.name'), tab: t('tab.lte') });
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

export function onMainButton() {
  const st = conn().status;
  // The view counts a press not yet answered: a second press cancels it.
  if (st === 'on' || st === 'connecting') sendConnection('disconnect');
  else sendConnection('connect');
}

export function onWarnButton() {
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

export function renderTiles() {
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
  morph(
    $('tiles'),
    tiles
      .map(
        ([k, v, cls]) =>
          '<div class="tile' +
          (cls ? ' ' + cls : '') +
          '"><span class="tile-k">' +
          esc(t(k)) +
          '</span><span class="tile-v"' +
          (cls ? '' : ' title="' + esc(v) + '"') +
          '>' +
          esc(v) +
          '</span></div>',
      )
      .join(''),
  );
}
