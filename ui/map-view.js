// What the world map shows for the current snapshot (home, server countries, the active
// server) and how it is framed; the map chip, the footer chips and the days pill.
import * as PnMap from './map.js';
import { morph } from './morph.js';
import {
  $,
  active,
  cname,
  conn,
  daysLeft,
  esc,
  groupPing,
  groups,
  hasEnded,
  pingOf,
  serverLabel,
  t,
} from './page.js';
import { ST } from './state.js';

// ---------------------------------------------------------------------------------------
// World map: what the map shows for the current snapshot (home, server countries, the
// active server) and how it is framed

// A typical data-centre city per server country: [longitude, latitude].
export const GEO = {
  DE: [8.68, 50.11],
  NL: [4.9, 52.37],
  FI: [24.94, 60.17],
  SE: [18.07, 59.33],
  EE: [24.75, 59.44],
  LV: [24.11, 56.95],
  LT: [25.28, 54.69],
  PL: [21.01, 52.23],
  FR: [2.35, 48.86],
  GB: [-0.13, 51.51],
  IE: [-6.26, 53.35],
  ES: [-3.7, 40.42],
  PT: [-9.14, 38.72],
  IT: [9.19, 45.46],
  CH: [8.54, 47.37],
  AT: [16.37, 48.21],
  CZ: [14.44, 50.08],
  SK: [17.11, 48.15],
  HU: [19.04, 47.5],
  RO: [26.1, 44.43],
  BG: [23.32, 42.7],
  GR: [23.73, 37.98],
  RS: [20.46, 44.79],
  HR: [15.98, 45.81],
  SI: [14.51, 46.06],
  DK: [12.57, 55.68],
  NO: [10.75, 59.91],
  IS: [-21.94, 64.15],
  BE: [4.35, 50.85],
  LU: [6.13, 49.61],
  MD: [28.86, 47.01],
  UA: [30.52, 50.45],
  BY: [27.56, 53.9],
  RU: [37.62, 55.75],
  KZ: [76.95, 43.24],
  UZ: [69.24, 41.3],
  KG: [74.59, 42.87],
  GE: [44.79, 41.72],
  AM: [44.51, 40.18],
  AZ: [49.87, 40.41],
  TR: [28.98, 41.01],
  IL: [34.78, 32.09],
  AE: [55.27, 25.2],
  IN: [72.88, 19.08],
  SG: [103.82, 1.35],
  HK: [114.17, 22.32],
  JP: [139.69, 35.69],
  KR: [126.98, 37.57],
  TW: [121.56, 25.03],
  CN: [116.4, 39.9],
  TH: [100.5, 13.76],
  VN: [106.63, 10.82],
  MY: [101.69, 3.14],
  ID: [106.85, -6.21],
  PH: [120.98, 14.6],
  AU: [151.21, -33.87],
  NZ: [174.76, -36.85],
  US: [-74.01, 40.71],
  CA: [-79.38, 43.65],
  MX: [-99.13, 19.43],
  BR: [-46.63, -23.55],
  AR: [-58.38, -34.6],
  CL: [-70.65, -33.45],
  ZA: [28.05, -26.2],
  EG: [31.24, 30.04],
  CY: [33.38, 35.17],
  MT: [14.51, 35.9],
  AL: [19.82, 41.33],
  MK: [21.43, 42.0],
  BA: [18.41, 43.86],
  ME: [19.26, 42.44],
  MN: [106.92, 47.92],
};

// Where the map puts the user when the snapshot knows no position: Moscow.
const MAP_DEFAULT_HOME = [37.62, 55.75];

const geoOf = (code) => (Object.prototype.hasOwnProperty.call(GEO, code) ? GEO[code] : null);
const msText = (ms) => (typeof ms === 'number' ? ' · ' + t('ms', { n: ms }) : '');

function homePoint() {
  const h = ST && ST.home;
  // (0, 0) is what a failed lookup leaves: no position.
  if (h && Number.isFinite(h.lat) && Number.isFinite(h.lon) && (h.lat !== 0 || h.lon !== 0)) {
    return {
      lon: h.lon,
      lat: h.lat,
      label: t('map.you') + ' · ' + (h.city || cname(h.country_code)),
    };
  }
  return { lon: MAP_DEFAULT_HOME[0], lat: MAP_DEFAULT_HOME[1], label: t('map.you') };
}

function activePoint() {
  const s = active();
  if (!s) return null;
  const geo = geoOf(s.lte ? s.exit_country || 'RU' : s.country);
  if (!geo) return null;
  const name = s.lte ? t('lte.name') : cname(s.country);
  return {
    key: s.lte ? 'LTE' : s.country,
    lon: geo[0],
    lat: geo[1],
    label: name + msText(pingOf(s.id)),
    status: conn().status,
  };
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
export function renderMapModel() {
  if (!ST || !ST.sub) return;
  PnMap.setModel({ home: homePoint(), markers: mapMarkers(), active: activePoint() });
}

// Frames the route, the server being used, or home with the nearby servers.
export function fitView(instant) {
  if (!ST || !ST.sub) return;
  const h = homePoint();
  const a = activePoint();
  let pts;
  if (a && Math.hypot(a.lon - h.lon, a.lat - h.lat) > 3) {
    pts = [
      [h.lon, h.lat],
      [a.lon, a.lat],
    ];
  } else if (a) {
    pts = [
      [a.lon - 14, a.lat - 7],
      [a.lon + 14, a.lat + 6],
    ];
  } else {
    const near = mapMarkers()
      .filter((m) => m.lon > -30 && m.lon < 60)
      .map((m) => [m.lon, m.lat]);
    pts = near.length
      ? [[h.lon, h.lat], ...near]
      : [
          [h.lon, h.lat],
          [h.lon - 40, h.lat - 12],
          [h.lon + 3, h.lat + 7],
        ];
  }
  PnMap.fit(pts, !!instant);
}

// ---------------------------------------------------------------------------------------
// Map chip, footer chips, days pill

export function renderMap() {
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
      esc(origin) +
      ' → ' +
      esc(serverLabel(a)) +
      '<span class="muted"> · ' +
      esc(t('map.connecting')) +
      '</span>';
  } else {
    dot = 'ok';
    const p = pingOf(a.id);
    html =
      esc(origin) +
      ' → ' +
      esc(serverLabel(a)) +
      '<span class="muted"> · ' +
      esc(a.protocol) +
      (typeof p === 'number' ? ' · ' + esc(t('ms', { n: Math.round(p) })) : '') +
      '</span>';
  }
  morph($('mapChip'), '<i class="dot ' + dot + '"></i><span class="chip-text">' + html + '</span>');
}

export function renderFoot() {
  const s = ST.settings || {};
  const tun = s.mode === 'tun';
  let html =
    '<span class="chip"><i class="dot ok"></i>' +
    esc(t('foot.ru')) +
    '</span>' +
    '<button class="chip" data-open-settings><i class="dot ok"></i>' +
    esc(t(tun ? 'foot.tun' : 'foot.proxy')) +
    '</button>';
  if (tun && s.kill_switch) {
    html +=
      '<button class="chip" data-open-settings><i class="dot ' +
      (conn().blocked ? 'bad' : 'ok') +
      '"></i>' +
      esc(t('foot.kill')) +
      '</button>';
  }
  morph($('foot'), html);
}

export function renderDays() {
  const pill = $('daysPill');
  const expire = ST.sub && ST.sub.info ? ST.sub.info.expire : null;
  if (!ST.sub || !expire) {
    pill.hidden = true;
    return;
  }
  const n = Math.max(0, daysLeft(expire));
  pill.hidden = false;
  pill.classList.toggle('warn', n <= 5);
  pill.querySelector('.pill-text').textContent =
    n === 0 && !hasEnded(expire) ? t('tb.lastday') : t('tb.days', { n });
}
