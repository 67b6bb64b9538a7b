// Per-application routing: the summary row in Settings, the editor (a modal dialog working on
// a draft of the stored value, saved only through "set_settings"), and the picker of running
// or installed applications. Whether a value is valid is the native side's call: its refusal
// is shown as sent.
// [English, Russian]
import { morph } from './morph.js';
import { esc, invoke } from './page.js';
import { PAVRIN_MACOS } from './platform.js';

const TX = {
  title: ['Per-app routing', 'Прокси по приложениям'],
  configure: ['Configure', 'Настроить'],
  selected: ['Selected', 'Выбрано'],
  needsTun: ['Requires TUN', 'Нужен TUN'],
  disabled: ['Disabled · TUN only', 'Выключено · только TUN'],
  close: ['Close', 'Закрыть'],
  note: [
    'Requires TUN. Changes apply after reconnecting. Apps routed to VPN follow your existing website rules.',
    'Работает в режиме TUN. Изменения применяются после переподключения. Приложения, направленные в VPN, используют текущие правила сайтов.',
  ],
  proxyWarn: [
    'System proxy is selected: per-app rules are inactive.',
    'Сейчас выбран системный прокси: правила приложений не действуют.',
  ],
  outdated: [
    'Update the network component in TUN settings before use.',
    'Обновите сетевой компонент в настройках TUN перед использованием.',
  ],
  enable: ['Enable per-app rules', 'Включить правила приложений'],
  bypass: ['Bypass VPN', 'В обход VPN'],
  only: ['Only selected apps through VPN', 'Только выбранные через VPN'],
  matchNote: [
    'Full path matches one executable. File name matches all processes with that name; add child processes with other names separately. DNS follows global TUN settings, not individual app rules.',
    'Полный путь соответствует одному исполняемому файлу. Имя файла — всем процессам с этим именем; дочерние процессы с другими именами добавьте отдельно. DNS следует общим настройкам TUN, а не правилам отдельных приложений.',
  ],
  add: ['＋ Add…', '＋ Добавить…'],
  running: ['Running processes', 'Запущенные процессы'],
  installed: ['Installed applications', 'Установленные приложения'],
  byPath: ['By path', 'По пути'],
  remove: ['Remove', 'Удалить'],
  matchBy: ['Match by', 'Сопоставление'],
  fullPath: ['Full path', 'По полному пути'],
  fileName: ['File name', 'По имени файла'],
  none: ['No applications selected', 'Приложения пока не выбраны'],
  cancel: ['Cancel', 'Отмена'],
  save: ['Save', 'Сохранить'],
  needOne: ['Select at least one application.', 'Добавьте хотя бы одно приложение.'],
  refresh: ['Refresh', 'Обновить'],
  runningNote: [
    'Processes sharing an executable are grouped. Protected processes may be unavailable.',
    'Процессы одного приложения объединены. Защищённые процессы могут быть недоступны.',
  ],
  installedNoteMac: [
    'Apps from the Applications folders. If missing, add the app by path.',
    'Приложения из папок «Программы». Если нужного нет, добавьте его по пути.',
  ],
  installedNote: [
    'Executables from Start menu shortcuts. If missing, add the application by path.',
    'Исполняемые файлы из ярлыков меню «Пуск». Если приложение отсутствует, добавьте его по пути.',
  ],
  searchPh: ['Search name or path', 'Поиск по имени или пути'],
  search: ['Search', 'Поиск'],
  loading: ['Loading…', 'Загрузка…'],
  noResults: ['No results', 'Ничего не найдено'],
  addChosen: ['Add', 'Добавить'],
};
const ICON_RE = /^data:image\/png;base64,[A-Za-z0-9+/=]+$/;
const ICON_BATCH = 64;

let host = { getState: () => null, save: () => Promise.reject(new Error('not ready')) };
let draft = null;
export const iconCache = new Map(); // path -> PNG data URL, or null (asked for, or none)
let candidates = [];
const chosen = new Set();
let request = 0;
let source = 'running';
let query = '';
let loading = false;
let pickErr = '';
let editErr = '';
let saving = false;
let choosing = false;
let addOpen = false;
let editor = null;
let picker = null;
let row = null;

const tx = (k) => TX[k][document.documentElement.lang === 'en' ? 0 : 1];
// Markup goes through the page's esc: every attribute here is double-quoted.

function errString(e) {
  if (typeof e === 'string') return e;
  return (e && e.message) || String(e);
}

function call(cmd, args) {
  return Promise.resolve().then(() => invoke(cmd, args));
}

// The stored value, or the default when there is none; its entries are the state's own.
function stored(st) {
  const v = st && st.settings && st.settings.app_routes;
  if (!v || typeof v !== 'object') return { enabled: false, mode: 'bypass', entries: [] };
  return {
    enabled: !!v.enabled,
    mode: v.mode === 'only' ? 'only' : 'bypass',
    entries: Array.isArray(v.entries) ? v.entries : [],
  };
}

const lastPart = (v) =>
  String(v == null ? '' : v)
    .split(/[/\\]/)
    .pop();
const asciiLower = (s) => String(s).replace(/[A-Z]/g, (c) => c.toLowerCase());

function iconHtml(path) {
  const url = path ? iconCache.get(path) : null;
  if (typeof url === 'string') return '<img class="app-ico" alt="" src="' + esc(url) + '">';
  return (
    '<span class="app-ico ph" aria-hidden="true"' +
    (path ? ' data-icon="' + esc(path) + '"' : '') +
    '><i></i><i></i><i></i><i></i></span>'
  );
}

function closeButton() {
  return (
    '<button class="tb-btn" data-act="close" data-k="close" aria-label="' +
    esc(tx('close')) +
    '" title="' +
    esc(tx('close')) +
    '">✕</button>'
  );
}

// Redraws a dialog's content in place; when the control that had the focus is gone or
// disabled, the focus goes to the same control drawn anew, else to the close button.
function redraw(el, html) {
  const a = document.activeElement;
  const k = a && el.contains(a) ? a.getAttribute('data-k') : null;
  morph(el, html);
  if (k && !(a.isConnected && el.contains(a) && !a.disabled)) {
    const same = el.querySelector('[data-k="' + CSS.escape(k) + '"]');
    const target = same && !same.disabled ? same : el.querySelector('[data-k="close"]');
    if (target) target.focus();
  }
}

// Opens a dialog and gives the focus back to its opener when it closes; an opener that was
// redrawn meanwhile is found again by its data-k.
function openModal(el, focus) {
  if (el.open) return;
  const a = document.activeElement;
  el.opener = a && a !== document.body ? { el: a, k: a.getAttribute('data-k') } : null;
  el.showModal();
  if (focus) focus.focus();
}

// The close event comes as a later task: by then the browser may have put the focus back
// itself and the user may have moved on (an Escape that closes the drawer below); leave it.
function giveFocusBack(el) {
  const o = el.opener;
  el.opener = null;
  if (!o) return;
  const f = document.activeElement;
  if (f && f !== document.body && f !== o.el && !el.contains(f)) return;
  let target = o.el;
  if (!target.isConnected && o.k)
    target = document.querySelector('[data-k="' + CSS.escape(o.k) + '"]');
  if (target && target.isConnected && target.getClientRects().length) target.focus();
}

// ---- Icons -----------------------------------------------------------------------------

export async function loadIcons(paths) {
  const todo = [];
  for (const p of paths) {
    if (typeof p !== 'string' || !p || iconCache.has(p)) continue;
    iconCache.set(p, null);
    todo.push(p);
  }
  for (let i = 0; i < todo.length; i += ICON_BATCH) {
    const slice = todo.slice(i, i + ICON_BATCH);
    let answer;
    try {
      answer = await call('application_icons', { paths: slice });
    } catch (e) {
      continue; // those keep the placeholder
    }
    if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
      for (const p of slice) {
        const v = Object.prototype.hasOwnProperty.call(answer, p) ? answer[p] : null;
        if (typeof v === 'string' && ICON_RE.test(v)) iconCache.set(p, v);
      }
    }
    showIcons();
  }
}

function showIcons() {
  for (const el of document.querySelectorAll('.app-ico.ph[data-icon]')) {
    const url = iconCache.get(el.dataset.icon);
    if (typeof url !== 'string') continue;
    const img = document.createElement('img');
    img.className = 'app-ico';
    img.alt = '';
    img.src = url;
    el.replaceWith(img);
  }
}

// ---- Summary row ------------------------------------------------------------------------

export function render(st) {
  if (!row) {
    row = document.getElementById('appRoutes');
    if (!row) return;
    row.innerHTML =
      '<div class="apps-row"><div class="apps-row-txt"><p class="apps-row-t"></p>' +
      '<p class="apps-row-s"></p></div><button class="btn" data-k="apps-open"></button></div>';
    row.querySelector('button').addEventListener('click', openEditor);
  }
  const r = stored(st);
  const tun = !!(st && st.settings && st.settings.mode === 'tun');
  row.querySelector('.apps-row-t').textContent = tx('title');
  row.querySelector('.apps-row-s').textContent = r.enabled
    ? tx('selected') + ': ' + r.entries.length + ' · ' + (tun ? 'TUN' : tx('needsTun'))
    : tx('disabled');
  row.querySelector('button').textContent = tx('configure');
}

// ---- Editor -----------------------------------------------------------------------------

export function openEditor() {
  // The draft is edited in place: a copy, never the state's own entries.
  draft = JSON.parse(JSON.stringify(stored(host.getState())));
  editErr = '';
  saving = false;
  addOpen = false;
  renderEditor();
  openModal(editor);
}

// The file whose icon an entry shows.
const iconPathOf = (e) =>
  e.display_path || (e.kind === 'path' ? String(e.value == null ? '' : e.value) : '');

function entryHtml(e, i) {
  const value = String(e.value == null ? '' : e.value);
  const canPath = /[/\\]/.test(value) || !!e.display_path;
  const id = 'appsKind' + i;
  return (
    '<div class="app-item">' +
    iconHtml(iconPathOf(e)) +
    '<div class="app-txt"><p class="app-name">' +
    esc(lastPart(value)) +
    '</p>' +
    '<p class="app-path">' +
    esc(value) +
    '</p></div>' +
    '<button class="ico" data-act="remove" data-i="' +
    i +
    '" data-k="remove-' +
    i +
    '" aria-label="' +
    esc(tx('remove')) +
    '" title="' +
    esc(tx('remove')) +
    '">✕</button>' +
    '<div class="app-match"><label for="' +
    id +
    '">' +
    esc(tx('matchBy')) +
    '</label>' +
    '<select id="' +
    id +
    '" data-act="kind" data-i="' +
    i +
    '" data-k="kind-' +
    i +
    '">' +
    '<option value="path"' +
    (e.kind === 'path' ? ' selected' : '') +
    (canPath ? '' : ' disabled') +
    '>' +
    esc(tx('fullPath')) +
    '</option>' +
    '<option value="name"' +
    (e.kind === 'name' ? ' selected' : '') +
    '>' +
    esc(tx('fileName')) +
    '</option></select></div></div>'
  );
}

function addLabel() {
  const s = tx('add');
  return s[0] === '＋' ? '<span class="glyph-plus">＋</span>' + esc(s.slice(1)) : esc(s);
}

function warnHtml(text) {
  return (
    '<p class="dlg-warn"><svg class="i" aria-hidden="true"><use href="#i-alert"/></svg><span>' +
    esc(text) +
    '</span></p>'
  );
}

function renderEditor() {
  if (!draft) return;
  const st = host.getState() || {};
  const mode = st.settings && st.settings.mode;
  const svc = st.service || {};
  const modeBtn = (m) =>
    '<button class="mode-opt" data-act="mode" data-mode="' +
    m +
    '" data-k="mode-' +
    m +
    '" aria-pressed="' +
    (draft.mode === m) +
    '">' +
    esc(tx(m)) +
    '</button>';
  let h =
    '<div class="dlg-head"><h2 id="appsEditorTitle">' +
    esc(tx('title')) +
    '</h2>' +
    closeButton() +
    '</div>' +
    '<div class="dlg-body"><p class="dlg-note">' +
    esc(tx('note')) +
    '</p>';
  if (mode !== 'tun') h += warnHtml(tx('proxyWarn'));
  if (svc.outdated) h += warnHtml(tx('outdated'));
  h +=
    '<label class="sw-row"><span class="sw-txt"><span class="sw-t" id="appsEnable">' +
    esc(tx('enable')) +
    '</span></span><input class="sw" type="checkbox" role="switch" data-act="enabled" data-k="enabled"' +
    ' aria-labelledby="appsEnable"' +
    (draft.enabled ? ' checked' : '') +
    '></label>' +
    '<div class="dlg-modes">' +
    modeBtn('bypass') +
    modeBtn('only') +
    '</div>' +
    '<p class="dlg-note">' +
    esc(tx('matchNote')) +
    '</p>' +
    '<details class="dlg-add"' +
    (addOpen ? ' open' : '') +
    '><summary data-k="add">' +
    addLabel() +
    '</summary><div class="btns">' +
    '<button class="btn" data-act="pick" data-source="running" data-k="pick-running">' +
    esc(tx('running')) +
    '</button>' +
    '<button class="btn" data-act="pick" data-source="installed" data-k="pick-installed">' +
    esc(tx('installed')) +
    '</button>' +
    '<button class="btn" data-act="by-path" data-k="by-path"' +
    (choosing ? ' disabled' : '') +
    '>' +
    esc(tx('byPath')) +
    '</button></div></details>';
  h += draft.entries.length
    ? '<div class="app-list">' + draft.entries.map(entryHtml).join('') + '</div>'
    : '<p class="app-empty">' + esc(tx('none')) + '</p>';
  h +=
    '</div><div class="dlg-foot"><p class="dlg-err" role="alert"' +
    (editErr ? '' : ' hidden') +
    '>' +
    esc(editErr) +
    '</p><span class="dlg-count">' +
    esc(tx('selected')) +
    ': ' +
    draft.entries.length +
    '</span><button class="btn" data-act="close" data-k="cancel"' +
    (saving ? ' disabled' : '') +
    '>' +
    esc(tx('cancel')) +
    '</button><button class="btn primary" data-act="save" data-k="save"' +
    (saving ? ' disabled' : '') +
    '>' +
    esc(tx('save')) +
    '</button></div>';
  redraw(editor, h);
  loadIcons(draft.entries.map(iconPathOf));
}

export function addPaths(list) {
  for (const item of list) {
    const p = item && item.path;
    if (typeof p !== 'string' || !p) continue;
    const key = asciiLower(p);
    if (draft.entries.some((e) => e.kind === 'path' && asciiLower(e.value) === key)) continue;
    draft.entries.push({ kind: 'path', value: p, display_path: p });
  }
}

function setKind(i, kind) {
  const e = draft.entries[i];
  if (!e || e.kind === kind) return;
  if (e.kind === 'path') e.display_path = e.value;
  e.kind = kind;
  if (kind === 'name') e.value = lastPart(e.value);
  else if (e.display_path) e.value = e.display_path;
}

async function chooseByPath() {
  if (choosing) return;
  choosing = true;
  editErr = '';
  renderEditor();
  try {
    const path = await call('choose_application', {});
    if (draft && typeof path === 'string' && path) addPaths([{ path }]);
  } catch (e) {
    editErr = errString(e);
  } finally {
    choosing = false;
    renderEditor();
  }
}

async function saveDraft() {
  if (saving || !draft) return;
  if (draft.enabled && !draft.entries.length) {
    editErr = tx('needOne');
    renderEditor();
    return;
  }
  saving = true;
  editErr = '';
  renderEditor();
  try {
    await host.save(JSON.parse(JSON.stringify(draft)));
    saving = false;
    editor.close();
  } catch (e) {
    saving = false;
    editErr = errString(e);
    renderEditor();
  }
}

function onEditorClick(e) {
  const el = e.target.closest('[data-act]');
  if (!el || !draft || el.disabled) return;
  const act = el.dataset.act;
  if (act === 'close') {
    if (!saving) editor.close();
  } else if (act === 'mode') {
    draft.mode = el.dataset.mode;
    renderEditor();
  } else if (act === 'remove') {
    draft.entries.splice(Number(el.dataset.i), 1);
    renderEditor();
  } else if (act === 'pick') {
    openPicker(el.dataset.source);
  } else if (act === 'by-path') {
    chooseByPath();
  } else if (act === 'save') {
    saveDraft();
  }
}

function onEditorChange(e) {
  const el = e.target;
  if (!draft) return;
  if (el.dataset.act === 'enabled') {
    draft.enabled = el.checked;
  } else if (el.dataset.act === 'kind') {
    setKind(Number(el.dataset.i), el.value);
    renderEditor();
  }
}

// ---- Picker -----------------------------------------------------------------------------

export function openPicker(src) {
  const mine = ++request;
  source = src;
  candidates = [];
  chosen.clear();
  query = '';
  loading = true;
  pickErr = '';
  drawPicker();
  openModal(picker, picker.querySelector('[data-act="search"]'));
  call('list_applications', { source: src }).then(
    (answer) => {
      if (request !== mine) return;
      loading = false;
      candidates = Array.isArray(answer)
        ? answer.filter((c) => c && typeof c === 'object' && typeof c.path === 'string' && c.path)
        : [];
      renderResults();
    },
    (e) => {
      if (request !== mine) return;
      loading = false;
      pickErr = errString(e);
      renderResults();
    },
  );
}

function drawPicker() {
  const note =
    source === 'running'
      ? tx('runningNote')
      : PAVRIN_MACOS
        ? tx('installedNoteMac')
        : tx('installedNote');
  redraw(
    picker,
    '<div class="dlg-head"><h2 id="appsPickerTitle">' +
      esc(tx(source === 'running' ? 'running' : 'installed')) +
      '</h2><button class="tb-btn" data-act="refresh" data-k="refresh" aria-label="' +
      esc(tx('refresh')) +
      '" title="' +
      esc(tx('refresh')) +
      '">↻</button>' +
      closeButton() +
      '</div>' +
      '<div class="dlg-body"><p class="dlg-note">' +
      esc(note) +
      '</p>' +
      '<div class="pick-search"><input class="field" type="text" data-act="search" data-k="search"' +
      ' autocomplete="off" spellcheck="false" placeholder="' +
      esc(tx('searchPh')) +
      '" aria-label="' +
      esc(tx('search')) +
      '"></div><div class="pick-list" data-role="results"></div></div>' +
      '<div class="dlg-foot"><p class="dlg-err" role="alert" hidden></p><span class="dlg-count"></span>' +
      '<button class="btn primary" data-act="add" data-k="add-chosen">' +
      esc(tx('addChosen')) +
      '</button></div>',
  );
  renderResults();
}

// The result list is patched in place: a row being pressed or holding the focus keeps its
// element while the list filters or an answer arrives.
function renderResults() {
  const list = picker.querySelector('[data-role="results"]');
  if (loading) {
    morph(list, '<p class="app-empty">' + esc(tx('loading')) + '</p>');
  } else if (pickErr) {
    morph(list, '');
  } else {
    const q = query.toLowerCase();
    const shown = candidates.filter((c) =>
      (String(c.name == null ? '' : c.name) + ' ' + c.path).toLowerCase().includes(q),
    );
    morph(
      list,
      shown.length
        ? shown
            .map(
              (c) =>
                '<label class="pick-row" data-k="row" data-key="' +
                esc(c.path) +
                '">' +
                iconHtml(c.path) +
                '<span class="app-txt"><span class="app-name">' +
                esc(c.name) +
                '</span>' +
                '<span class="app-path">' +
                esc(c.path) +
                '</span></span>' +
                '<input type="checkbox" data-act="tick" data-path="' +
                esc(c.path) +
                '"' +
                (chosen.has(c.path) ? ' checked' : '') +
                '></label>',
            )
            .join('')
        : '<p class="app-empty">' + esc(tx('noResults')) + '</p>',
    );
    loadIcons(shown.map((c) => c.path));
  }
  const err = picker.querySelector('.dlg-err');
  err.textContent = pickErr;
  err.hidden = !pickErr;
  syncChosen();
}

function syncChosen() {
  picker.querySelector('.dlg-count').textContent = tx('selected') + ': ' + chosen.size;
  picker.querySelector('[data-act="add"]').disabled = chosen.size === 0;
}

function onPickerClick(e) {
  const el = e.target.closest('[data-act]');
  if (!el || el.disabled) return;
  const act = el.dataset.act;
  if (act === 'close') {
    picker.close();
  } else if (act === 'refresh') {
    openPicker(source);
  } else if (act === 'add') {
    const paths = candidates.filter((c) => chosen.has(c.path)).map((c) => ({ path: c.path }));
    picker.close();
    if (!draft) return;
    addPaths(paths);
    editErr = '';
    renderEditor();
  }
}

function onPickerSearch(e) {
  if (e.target.dataset.act !== 'search') return;
  query = e.target.value;
  renderResults();
}

function onPickerTick(e) {
  const el = e.target;
  if (el.dataset.act === 'tick') {
    if (el.checked) chosen.add(el.dataset.path);
    else chosen.delete(el.dataset.path);
    syncChosen();
  }
}

// ---- Start ------------------------------------------------------------------------------

function makeDialog(id, titleId) {
  const el = document.createElement('dialog');
  el.className = 'apps-dlg';
  el.id = id;
  el.setAttribute('aria-labelledby', titleId);
  document.body.append(el);
  return el;
}

export function init(opts) {
  host = opts;
  editor = makeDialog('appsEditor', 'appsEditorTitle');
  picker = makeDialog('appsPicker', 'appsPickerTitle');
  editor.addEventListener('click', onEditorClick);
  editor.addEventListener('change', onEditorChange);
  editor.addEventListener(
    'toggle',
    (e) => {
      if (e.target.matches('details.dlg-add')) addOpen = e.target.open;
    },
    true,
  );
  // No closing under a running save: its answer decides.
  editor.addEventListener('cancel', (e) => {
    if (saving) e.preventDefault();
  });
  editor.addEventListener('close', () => {
    draft = null;
    giveFocusBack(editor);
  });
  picker.addEventListener('click', onPickerClick);
  picker.addEventListener('input', onPickerSearch);
  picker.addEventListener('change', onPickerTick);
  // Escape in the search field closes the picker itself: some engines' text fields keep
  // Escape for their own clearing and the dialog never sees a cancel.
  picker.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.target.dataset.act !== 'search') return;
    e.preventDefault();
    e.stopPropagation();
    picker.close();
  });
  picker.addEventListener('close', () => {
    request++;
    giveFocusBack(picker);
  });
  render(opts.getState());
}
