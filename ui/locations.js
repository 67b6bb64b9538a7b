// The locations list: the Fastest row, the country groups and the LTE group with their
// latency cells, the tabs and the search, and what a click on a row sends.
import { morph } from './morph.js';
import {
  $,
  active,
  conn,
  esc,
  fastest,
  pendingGroup,
  sendConnection,
  flag,
  groupKeyOf,
  groupName,
  groupPing,
  groups,
  icon,
  invoke,
  lang,
  lteBadge,
  pingHtml,
  pingOf,
  plural,
  serverLabel,
  setSettings,
  t,
} from './page.js';
import { ST, ui } from './state.js';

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
  const isActive = a ? groupKeyOf(a) === g.key : pendingGroup() === g.key;
  const fav = ((ST.settings && ST.settings.favorites) || []).includes(g.key);
  const open = ui.open.has(g.key);
  const name = groupName(g);
  let sub;
  if (isActive) {
    sub =
      c.status === 'on' && a ? t('loc.connected', { name: serverLabel(a) }) : t('loc.connecting');
  } else if (g.lte) {
    sub = t('lte.sub');
  } else {
    const protos = [];
    for (const s of g.servers)
      if (s.protocol && !protos.includes(s.protocol)) protos.push(s.protocol);
    const n = g.servers.length;
    sub = t('loc.servers', { n, srv: plural(n, 'srv'), protos: protos.join(', ') });
  }
  const key = esc(g.key);
  const favLabel = esc(t(fav ? 'fav.remove' : 'fav.add') + ': ' + name);
  const foldLabel = esc(t('servers') + ': ' + name);
  let html =
    '<div class="grp' +
    (isActive ? ' active' : '') +
    (isActive && c.status === 'on' ? ' on' : '') +
    (open ? ' open' : '') +
    '" data-grp="' +
    key +
    '">' +
    '<div class="row">' +
    '<button class="row-main" data-act="group" data-key="' +
    key +
    '">' +
    (g.lte ? lteBadge(28) : flag(g.country, 28)) +
    '<span class="row-txt"><span class="row-name">' +
    esc(name) +
    '</span>' +
    '<span class="row-sub">' +
    esc(sub) +
    '</span></span>' +
    pingHtml(groupPing(g)) +
    '</button>' +
    '<button class="ico star' +
    (fav ? ' on' : '') +
    '" data-act="star" data-key="' +
    key +
    '" aria-pressed="' +
    fav +
    '" aria-label="' +
    favLabel +
    '" title="' +
    favLabel +
    '">' +
    icon('star') +
    '</button>' +
    '<button class="ico fold" data-act="fold" data-key="' +
    key +
    '" aria-expanded="' +
    open +
    '" aria-label="' +
    foldLabel +
    '" title="' +
    foldLabel +
    '">' +
    icon('chev') +
    '</button>' +
    '</div>';
  if (open) {
    html += '<div class="srvs">';
    for (const s of g.servers) {
      const here = !!a && a.id === s.id;
      html +=
        '<button class="srv' +
        (here ? ' active' : '') +
        '" data-act="server" data-id="' +
        esc(s.id) +
        '">' +
        (s.lte && s.exit_country ? flag(s.exit_country, 18) : '') +
        '<span class="srv-name">' +
        esc(serverLabel(s)) +
        '</span>' +
        '<span class="chip-proto">' +
        esc(s.protocol) +
        '</span>' +
        pingHtml(pingOf(s.id), s.id) +
        '</button>';
    }
    html += '</div>';
  }
  return html + '</div>';
}

// How many times the list was drawn (the page tests count redraws per frame).
export let listDraws = 0;

export function renderList() {
  listDraws++;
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
      '<span class="flag bolt" style="--fs:28px">' +
      icon('bolt') +
      '</span>' +
      '<span class="row-txt"><span class="row-name">' +
      esc(t('fast.title')) +
      '</span>' +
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
    if (lteGroup)
      html += '<div class="sec">' + esc(t('sec.lte')) + '</div>' + groupRow(lteGroup, a);
  }
  if (!html) {
    html =
      '<p class="empty">' +
      esc(ui.tab === 'fav' && !q ? t('empty.fav') : t('empty.search', { q: ui.q.trim() })) +
      '</p>';
  }

  // In place: the rows keep their elements, so the scroll position, the focus and a press
  // in progress stay where they are.
  morph($('list'), html);

  const pb = $('btnPing');
  pb.disabled = !!ST.pinging;
  pb.classList.toggle('pulsing', !!ST.pinging);
}

export function connectGroup(key) {
  const a = active();
  if (a && groupKeyOf(a) === key) return;
  if (pendingGroup() === key) return;
  sendConnection('connect', null, key);
}

export function onListClick(e) {
  const el = e.target.closest('[data-act]');
  if (!el || !ST) return;
  const act = el.dataset.act;
  if (act === 'fast') {
    if (pendingGroup() !== '*') sendConnection('connect', null, '*');
  } else if (act === 'group') {
    connectGroup(el.dataset.key);
  } else if (act === 'server') {
    const c = conn();
    const id = el.dataset.id;
    if (id === c.server_id && c.status !== 'off' && c.status !== 'error') return;
    sendConnection('connect', id, null);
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

export function onPingButton() {
  const pb = $('btnPing');
  pb.disabled = true;
  pb.classList.add('pulsing');
  invoke('ping_servers').catch(() => {});
}

export function selectTab(tab) {
  ui.tab = tab;
  for (const b of document.querySelectorAll('#tabs [data-tab]'))
    b.setAttribute('aria-selected', String(b.dataset.tab === tab));
  if (ST && ST.sub) renderList();
}
