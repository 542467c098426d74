'use strict';
// The settings page. It keeps its own copy of the settings document, edits it in place and sends
// the whole document back with every save; the program fills in the brightness itself.

// ---------------------------------------------------------------- state

let settings = null;
let sel = 0;
let layout = [];
let status = {};
let pickerMode = 'game';
let pickerApps = [];
let saveTimer = null;
let fadeTimer = null;
let saveSeq = 0;
let profilesHtml = null;
let askingLayout = false;
let unsavedSince = null;  // when a save the program refused was answered

const LAST_TAB_KEY = 'tavrin.lastTab';
const TABS = ['colors', 'typing', 'idle', 'music'];

const $ = (sel_) => document.querySelector(sel_);
const $$ = (sel_) => Array.from(document.querySelectorAll(sel_));

function prof() { return settings.profiles[sel]; }
const cfg = prof;
window.selIndex = () => sel;

function activeBase() { return settings.active_base || 0; }
function clone(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }

function call(name, args) { return window.invoke(name, args || {}); }

// ---------------------------------------------------------------- helpers

function esc(text) {
  return String(text ?? '').replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

function hex(color) { return color ? String(color).toLowerCase() : '#ffffff'; }

function paintRange(el) {
  const min = Number(el.min), max = Number(el.max), v = Number(el.value);
  el.style.setProperty('--p', ((v - min) / (max - min)) * 100 + '%');
}

// ---------------------------------------------------------------- saving

function save() {
  clearTimeout(saveTimer);
  clearTimeout(fadeTimer);
  const badge = $('#saved');
  badge.className = 'saved';
  badge.textContent = 'Ukládám…';
  saveTimer = setTimeout(sendSave, 250);
}

function sendSave() {
  saveTimer = null;
  const badge = $('#saved');
  const seq = ++saveSeq;
  call('save_settings', { settings }).then(() => {
    // A newer save in flight or scheduled decides the badge.
    if (seq !== saveSeq || saveTimer) return;
    showSaved();
  }, (err) => {
    console.error('save_settings', err);
    if (seq !== saveSeq || saveTimer) return;
    badge.className = 'saved';
    badge.textContent = '⚠ Neuloženo';
    unsavedSince = performance.now();
  });
}

function showSaved() {
  const badge = $('#saved');
  unsavedSince = null;
  badge.className = 'saved ok';
  badge.textContent = '✓ Uloženo';
  fadeTimer = setTimeout(() => badge.classList.add('fade'), 1600);
}

// The program asks for a change still waiting out its 250 ms as the window hides, before the hidden
// page sleeps: it is sent at once. True when there was one.
window.flushSave = () => {
  if (!saveTimer) return false;
  clearTimeout(saveTimer);
  sendSave();
  return true;
};

// As the program ends it saves such a change itself, since the page is closed after its event loop:
// the arguments of that save as JSON text, or null when nothing waits.
window.takeSave = () => {
  if (!saveTimer) return null;
  clearTimeout(saveTimer);
  saveTimer = null;
  return JSON.stringify({ settings });
};

// ---------------------------------------------------------------- status

const REASONS = { manual: 'zapnuto ručně', preview: 'náhled efektu (30 s)' };

function reasonText(reason) {
  if (!reason) return 'výchozí profil, žádná hra v popředí';
  // An exe name may be spelled like an inherited property ("constructor").
  return Object.hasOwn(REASONS, reason) ? REASONS[reason] : 'rozpoznáno ' + reason;
}

async function pollStatus() {
  let answer;
  const asked = performance.now();
  try {
    answer = await call('get_status');
  } catch (e) {
    return;
  }
  status = answer || {};
  // The program writes a refused change itself once the file can take it.
  if (unsavedSince !== null && asked > unsavedSince && status.unsaved === false && !saveTimer) showSaved();
  const text = String(status.status || '');
  const ok = text.startsWith('Ovl');
  if (ok) askLayout().catch(() => {});
  $('#status').className = ok ? 'status ok' : 'status warn';
  if (!ok) {
    $('#status-text').innerHTML = esc(text);
  } else {
    const idx = settings.profiles.findIndex((p) => p.name === status.profile);
    const p = settings.profiles[idx];
    const icon = idx > 0 && p.icon ? `<img class="pill-icon" alt="" src="${esc(p.icon)}">` : '';
    $('#status-text').innerHTML =
      `Aktivní: ${icon}<b>${esc(status.profile)}</b> · ${esc(reasonText(status.reason))}`;
  }

  const slider = $('#brightness');
  if (document.activeElement !== slider) {
    slider.value = status.brightness;
    paintRange(slider);
    $('#brightness-val').textContent = status.brightness + ' %';
  }

  renderProfiles();
  renderPreviewBtn();

  const bar = $('#preview-bar');
  bar.hidden = !status.preview_kind;
  if (status.preview_kind) {
    const what = status.preview_kind === 'base' ? 'Zkouším podklad' : 'Zkouším efekt nečinnosti';
    $('#preview-text').textContent = `${what} · ${status.preview_secs} s`;
    $('#pv-line').style.width = Math.min(100, (status.preview_secs / 30) * 100) + '%';
  }
}

// ---------------------------------------------------------------- tabs

function showTab(name) {
  $$('#tabs [data-tab]').forEach((b) => b.classList.toggle('on', b.dataset.tab === name));
  $$('.panel').forEach((p) => { p.hidden = p.dataset.panel !== name; });
  try { localStorage.setItem(LAST_TAB_KEY, name); } catch (e) { /* not remembered */ }
}

function storedTab() {
  try {
    const name = localStorage.getItem(LAST_TAB_KEY);
    return TABS.includes(name) ? name : 'colors';
  } catch (e) {
    return 'colors';
  }
}

// ---------------------------------------------------------------- drawing everything

function renderAll() {
  renderProfiles();
  renderHead();
  renderKeyboard();
  renderCards();
  renderPreviewBtn();
}

// ---------------------------------------------------------------- profile list

const collator = new Intl.Collator('cs');

function isBase(p, i) { return i === 0 || p.kind === 'base'; }

function iconHtml(p, i) {
  if (isBase(p, i)) return '<img class="picon" alt="" src="logo.png">';
  if (p.icon) return `<img class="picon" alt="" src="${esc(p.icon)}">`;
  const letter = String(p.name || '').trim().charAt(0).toUpperCase() || '?';
  return `<span class="picon letter">${esc(letter)}</span>`;
}

function profTitle(p, i) {
  if (isBase(p, i)) {
    return i === activeBase()
      ? 'Používaný výchozí profil – svítí, když neběží žádná hra'
      : 'Výchozí profil – přepneš ho tlačítkem Nastavit jako výchozí';
  }
  const exes = p.exes || [];
  return exes.length ? exes.join(', ') : 'Chybí exe hry – přidej ho v detailu profilu';
}

function renderProfiles() {
  const box = $('#profiles');
  const focused = document.activeElement && box.contains(document.activeElement)
    ? document.activeElement.dataset.i : null;
  const q = $('#prof-search').value.trim().toLowerCase();
  const matches = (p) => !q || String(p.name || '').toLowerCase().includes(q) ||
    (p.exes || []).some((e) => String(e).includes(q));
  const all = settings.profiles.map((p, i) => ({ p, i })).filter(({ p }) => matches(p));
  const byName = (a, b) => collator.compare(String(a.p.name || ''), String(b.p.name || ''));
  const bases = all.filter(({ p, i }) => isBase(p, i))
    .sort((a, b) => (a.i === 0 ? -1 : b.i === 0 ? 1 : byName(a, b)));
  const games = all.filter(({ p, i }) => !isBase(p, i)).sort(byName);

  const entry = ({ p, i }) => {
    const cls = ['prof'];
    if (i === sel) cls.push('sel');
    if (!isBase(p, i) && !(p.exes || []).length) cls.push('noexe');
    let badge = '';
    if (p.name === status.profile) badge = '<span class="badge live">svítí</span>';
    else if (i === activeBase()) badge = '<span class="badge used">výchozí</span>';
    return `<div class="${cls.join(' ')}" data-i="${i}" tabindex="0" role="button" title="${esc(profTitle(p, i))}">` +
      `${iconHtml(p, i)}<span class="pname">${esc(p.name)}</span>${badge}</div>`;
  };

  let html = '';
  if (bases.length || !q) {
    html += '<div class="group-title">Výchozí profily' +
      '<button class="add-base" type="button" title="Přidat výchozí profil">+</button></div>';
  }
  html += bases.map(entry).join('');
  if (games.length) html += `<div class="group-title">Hry ${games.length}</div>` + games.map(entry).join('');
  // The status poll redraws the list every second; rebuilding unchanged entries would swallow a click
  // whose press and release fall on either side of the poll.
  if (html === profilesHtml) return;
  profilesHtml = html;
  box.innerHTML = html;

  const add = box.querySelector('.add-base');
  if (add) add.addEventListener('click', addBase);
  box.querySelectorAll('.prof').forEach((el) => {
    const i = Number(el.dataset.i);
    el.addEventListener('click', () => selectProfile(i));
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); el.click(); }
    });
  });
  if (focused !== null && focused !== undefined) {
    const again = box.querySelector(`.prof[data-i="${focused}"]`);
    if (again) again.focus();
  }
}

function selectProfile(i) {
  if (status.preview_profile != null && status.preview_profile !== i) {
    call('preview_profile', { index: i }).then(pollStatus, () => {});
  }
  sel = i;
  renderAll();
}

// ---------------------------------------------------------------- profile head

function renderHead() {
  const p = prof();
  const base = isBase(p, sel);
  $('#head-icon').innerHTML = iconHtml(p, sel);
  $('#profile-name').value = p.name ?? '';

  const useBase = $('#use-base');
  const holdBtn = $('#preview-profile');
  useBase.hidden = !base;
  holdBtn.hidden = base;
  const used = sel === activeBase();
  useBase.textContent = used ? '✓ Nastaven jako výchozí' : 'Nastavit jako výchozí';
  useBase.classList.toggle('using', used);
  useBase.disabled = used;

  $$('#profile-menu [data-act="reset"], #profile-menu [data-act="reset-all"], #profile-menu [data-act="delete"]')
    .forEach((b) => { b.hidden = sel === 0; });

  const exes = $('#profile-exes');
  if (base) {
    exes.innerHTML = `<span class="hint">${used
      ? 'Svítí vždy, když neběží hra s vlastním profilem. Změny se projeví hned.'
      : 'Výchozí profil – přepneš na něj tlačítkem Nastavit jako výchozí.'}</span>`;
    return;
  }
  const list = p.exes || [];
  exes.innerHTML = list.map(chipHtml).join('') +
    `<button type="button" class="chip add">${list.length ? '+ další exe' : '+ přidat exe hry'}</button>`;
  exes.querySelectorAll('.chip button[data-k]').forEach((b) => b.addEventListener('click', () => {
    p.exes.splice(Number(b.dataset.k), 1);
    save();
    renderAll();
  }));
  exes.querySelector('.chip.add').addEventListener('click', () => openPicker('exe'));
}

function renderPreviewBtn() {
  const on = status.preview_profile != null && status.preview_profile === sel;
  const btn = $('#preview-profile');
  btn.classList.toggle('live', on);
  btn.textContent = on ? '● Zapnuto · vypnout' : 'Zapnout profil';
  $('#live-bar').hidden = !on;
}

function setHold(index) {
  call('preview_profile', { index }).then(pollStatus, () => {});
}

// ---------------------------------------------------------------- profile actions

function keepOwn(copy, p, keys) {
  for (const k of keys) {
    if (k in p) copy[k] = clone(p[k]); else delete copy[k];
  }
  return copy;
}

function profileAction(act) {
  const profiles = settings.profiles;
  const p = prof();
  if (act === 'duplicate') {
    const copy = clone(p);
    copy.name = p.name + ' (kopie)';
    copy.exes = [];
    copy.kind = sel === 0 ? 'base' : (p.kind || 'game');
    profiles.push(copy);
    sel = profiles.length - 1;
  } else if (act === 'reset') {
    if (sel === 0) return;
    if (!confirm('Obnovit nastavení „' + p.name + '“ podle Výchozího profilu? Barvy kláves, název, exe a ikona zůstanou.')) return;
    profiles[sel] = keepOwn(clone(profiles[0]), p, ['name', 'kind', 'exes', 'icon', 'key_colors', 'base_off']);
  } else if (act === 'reset-all') {
    if (sel === 0) return;
    if (!confirm('Úplně resetovat „' + p.name + '“ podle Výchozího, včetně barev kláves? Název, exe a ikona zůstanou.')) return;
    pushHistory();
    profiles[sel] = keepOwn(clone(profiles[0]), p, ['name', 'kind', 'exes', 'icon']);
  } else if (act === 'delete') {
    if (sel === 0) return;
    if (!confirm('Smazat profil „' + p.name + '“?')) return;
    deleteProfile(sel);
    return;
  } else {
    return;
  }
  save();
  renderAll();
}

function deleteProfile(gone) {
  settings.profiles.splice(gone, 1);
  histories.splice(gone, 1);
  const ab = activeBase();
  if (ab === gone) settings.active_base = 0;
  else if (ab > gone) settings.active_base = ab - 1;
  sel = 0;
  save();
  const held = status.preview_profile;
  if (held === gone) {
    // The program holds a profile by its position: the hold ends before the shorter list comes, or the
    // position would light the profile after it meanwhile.
    status.preview_profile = null;
    setHold(null);
    window.flushSave();
  } else if (held != null && held > gone) {
    // The held profile moves up: the shorter list goes at once and the hold follows it straight away,
    // so that the held position stands for another profile only between the two commands.
    status.preview_profile = held - 1;
    window.flushSave();
    setHold(status.preview_profile);
  }
  renderAll();
}

function addBase() {
  const profiles = settings.profiles;
  const src = profiles[activeBase()] || profiles[0];
  const copy = clone(src);
  copy.name = 'Nový profil';
  copy.kind = 'base';
  copy.exes = [];
  delete copy.icon;
  profiles.push(copy);
  sel = profiles.length - 1;
  save();
  renderAll();
  const name = $('#profile-name');
  name.focus();
  name.select();
}

// ---------------------------------------------------------------- app settings dialog

function setAll(key, value) {
  settings.profiles.forEach((p) => { p[key] = clone(value); });
}

// An exe name with its "×": one line, cut with an ellipsis when long, the whole name as its tooltip.
function chipHtml(name, k) {
  return `<span class="chip" title="${esc(name)}"><span class="chip-name">${esc(name)}</span>` +
    `<button type="button" data-k="${k}" title="Odebrat">×</button></span>`;
}

function renderExcludes() {
  const list = settings.profiles[0].react_exclude || [];
  const box = $('#excludes');
  box.innerHTML = list.map(chipHtml).join('') +
    '<button type="button" class="chip add">+ přidat</button>';
  box.querySelectorAll('.chip button[data-k]').forEach((b) => b.addEventListener('click', () => {
    const k = Number(b.dataset.k);
    setAll('react_exclude', list.filter((_, j) => j !== k));
    save();
    renderExcludes();
  }));
  box.querySelector('.chip.add').addEventListener('click', () => openPicker('exclude'));
}

function openAppSettings() {
  $('#g-mouse').checked = settings.profiles.every((p) => p.mouse === true);
  renderExcludes();
  $('#app-settings').showModal();
}

// ---------------------------------------------------------------- app picker

const PICKER_TITLES = { game: 'Přidat hru', exe: 'Přidat exe k profilu', exclude: 'Neblikat v aplikaci' };

function openPicker(mode) {
  pickerMode = mode;
  $('#picker-title').textContent = PICKER_TITLES[mode];
  $('#picker-filter').value = '';
  $('#picker-list').innerHTML = '<p class="hint">Načítám běžící aplikace…</p>';
  const suggest = $('#picker-suggest');
  if (status.foreground) {
    const name = status.foreground;
    suggest.innerHTML = `<button type="button" class="picker-item suggest">Naposledy v popředí: <b>${esc(name)}</b></button>`;
    suggest.querySelector('button').addEventListener('click', () => pick(name));
  } else {
    suggest.innerHTML = '';
  }
  $('#picker').showModal();
  call('list_apps').then((apps) => {
    pickerApps = Array.isArray(apps) ? apps : [];
    renderPickerList();
  }, () => {});
}

function renderPickerList() {
  const f = $('#picker-filter').value.trim().toLowerCase();
  const names = pickerApps.filter((n) => String(n).includes(f));
  if (f.endsWith('.exe') && !names.includes(f)) names.unshift(f);
  const list = $('#picker-list');
  if (!names.length) {
    list.innerHTML = '<p class="hint">Nic nenalezeno. Napiš celý název exe (např. cs2.exe).</p>';
    return;
  }
  list.innerHTML = names.map((n, k) => `<button type="button" class="picker-item" data-k="${k}">${esc(n)}</button>`).join('');
  list.querySelectorAll('.picker-item').forEach((b) => b.addEventListener('click', () => pick(names[Number(b.dataset.k)])));
}

function fetchIcon(target, exe) {
  call('exe_icon', { exe }).then((url) => {
    if (typeof url === 'string' && url) {
      target.icon = url;
      save();
      renderAll();
    }
  }, () => {});
}

function pick(name) {
  name = String(name).toLowerCase();
  if (pickerMode === 'game') {
    const p = clone(settings.profiles[0]);
    const bare = name.endsWith('.exe') ? name.slice(0, -4) : name;
    p.name = bare.charAt(0).toUpperCase() + bare.slice(1);
    p.exes = [name];
    p.kind = 'game';
    delete p.icon;
    p.key_colors = {};
    p.base_off = true;
    settings.profiles.push(p);
    sel = settings.profiles.length - 1;
    fetchIcon(p, name);
  } else if (pickerMode === 'exe') {
    const p = prof();
    if (!p.exes) p.exes = [];
    if (!p.exes.includes(name)) p.exes.push(name);
    if (!p.icon) fetchIcon(p, name);
  } else {
    const list = settings.profiles[0].react_exclude || [];
    if (!list.includes(name)) setAll('react_exclude', [...list, name]);
    renderExcludes();
  }
  $('#picker').close();
  save();
  renderAll();
}

// ---------------------------------------------------------------- keyboard colour editor

const U = 1.905;
const SWATCHES = ['#FF0000', '#FFFFFF', '#00E05A', '#003CFF', '#FFD000', '#FF7A00', '#A040FF', '#00D5FF'];
const range = (a, b) => Array.from({ length: b - a + 1 }, (_, k) => a + k);
const PRESETS = {
  wasd: [0x57, 0x41, 0x53, 0x44],
  qerf: [0x51, 0x45, 0x52, 0x46],
  nums: range(0x31, 0x35),
  arrows: range(0x25, 0x28),
  fkeys: range(0x70, 0x7b),
};
const WIDE = { 0x09: 1.5, 0x14: 1.75, 0xa0: 2.25, 0xa1: 1.75, 0x08: 2, 0xdc: 1.5, 0xa2: 1.25, 0x5b: 1.25, 0xa4: 1.25 };
const VK = {
  0x1b: 'Esc', 0x09: 'Tab', 0x14: 'Caps', 0x10: 'Shift', 0xa0: 'Shift', 0xa1: 'Shift',
  0x11: 'Ctrl', 0xa2: 'Ctrl', 0xa3: 'Ctrl', 0x12: 'Alt', 0xa4: 'Alt', 0xa5: 'Alt',
  0x5b: 'Win', 0x5c: 'Win', 0x5d: '☰', 0x20: '', 0x0d: 'Enter', 0x08: '⌫', 0x2e: 'Del', 0x2d: 'Ins',
  0x24: 'Home', 0x23: 'End', 0x21: 'PgUp', 0x22: 'PgDn', 0x25: '←', 0x26: '↑', 0x27: '→', 0x28: '↓',
  0x90: 'Num', 0x2c: 'PrtSc', 0x6a: '*', 0x6b: '+', 0x6d: '-', 0xbd: '-', 0x6e: '.', 0xbe: '.',
  0x6f: '/', 0xbf: '/', 0xba: ';', 0xbb: '=', 0xbc: ',', 0xc0: '`', 0xdb: '[', 0xdc: '\\', 0xe2: '\\',
  0xdd: ']', 0xde: "'",
};

// By profile position, moved with the list when a profile is deleted.
const histories = [];
let paintMode = null;
let dragKey = null;
let flash = new Set();

function vkLabel(vk) {
  if (vk == null) return '';
  if ((vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5a)) return String.fromCharCode(vk);
  if (vk >= 0x70 && vk <= 0x7b) return 'F' + (vk - 0x6f);
  if (vk >= 0x60 && vk <= 0x69) return String(vk - 0x60);
  return VK[vk] ?? '';
}

function buildKeys() {
  const num = layout.find((e) => e.vk === 0x90);
  const numEdge = num ? num.x - U / 2 : null;
  const ys = layout.map((e) => e.y);
  const maxY = Math.max(...ys), minY = Math.min(...ys);
  const sorted = layout.slice().sort((a, b) => a.y - b.y || a.x - b.x);
  const keys = [];
  for (const e of sorted) {
    const vk = e.vk ?? null;
    const into = vk == null ? null : keys.find((k) =>
      k.vk === vk && Math.abs(k.y - e.y) < 0.5 && Math.abs(e.x - k.x2) < 4);
    if (into) {
      into.lamps.push(e.i);
      into.x2 = e.x;
      continue;
    }
    keys.push({
      vk, lamps: [e.i], x1: e.x, x2: e.x, y: e.y,
      numpad: numEdge !== null && e.x > numEdge,
      bottom: Math.abs(e.y - maxY) < 0.5,
      top: Math.abs(e.y - minY) < 0.5,
    });
  }
  for (const k of keys) {
    let w = k.lamps.length > 1 ? (k.x2 - k.x1) / U + 2 : (WIDE[k.vk] || 1);
    let h = 1;
    if (k.numpad && (k.vk === 0x6b || k.vk === 0x0d)) h = 2;
    else if (k.vk === 0x0d) w = 2.25;
    const cx = (k.x1 + k.x2) / 2;
    k.rect = { x: cx - (w * U) / 2 + 0.1, y: k.y - (h * U) / 2 + 0.1, w: w * U - 0.2, h: h * U - 0.2 };
    k.label = k.vk == null ? (k.bottom ? 'Fn' : k.top ? 'LOGO' : '') : vkLabel(k.vk);
  }
  return keys;
}

function textOn(color) {
  const v = parseInt(String(color).replace('#', ''), 16);
  const lum = 0.299 * ((v >> 16) & 255) + 0.587 * ((v >> 8) & 255) + 0.114 * (v & 255);
  return lum > 140 ? '#0b0c0f' : '#ffffff';
}

function brushColor() { return $('#brush').value.toUpperCase(); }

function history() {
  return histories[sel] || (histories[sel] = { undo: [], redo: [] });
}

function snapshot() { return JSON.stringify(prof().key_colors || {}); }

function pushHistory() {
  const h = history();
  h.undo.push(snapshot());
  if (h.undo.length > 100) h.undo.shift();
  h.redo = [];
}

function undoRedo(redo) {
  const h = history();
  const from = redo ? h.redo : h.undo;
  const to = redo ? h.undo : h.redo;
  if (!from.length) return;
  to.push(snapshot());
  prof().key_colors = JSON.parse(from.pop());
  save();
  renderKeyboard();
}

function paintKeys(lamps) {
  const p = prof();
  lamps.forEach((i) => flash.add(i));
  if (!p.key_colors) p.key_colors = {};
  for (const i of lamps) {
    if (paintMode === 'erase') delete p.key_colors[i];
    else p.key_colors[i] = brushColor();
  }
  save();
  renderKeyboard();
}

function applyPreset(name) {
  const codes = PRESETS[name] || [];
  const lamps = layout.filter((e) => codes.includes(e.vk)).map((e) => e.i);
  if (!lamps.length) return;
  pushHistory();
  const p = prof();
  if (!p.key_colors) p.key_colors = {};
  const brush = brushColor();
  const all = lamps.every((i) => p.key_colors[i] !== undefined && String(p.key_colors[i]).toUpperCase() === brush);
  for (const i of lamps) {
    if (all) delete p.key_colors[i]; else p.key_colors[i] = brush;
  }
  save();
  renderKeyboard();
}

// Asked at start and, while no keyboard shows, again whenever the lamps come under control or the
// window shows: a keyboard plugged in or made reachable later appears without a restart.
function askLayout() {
  if (layout.length || askingLayout) return Promise.resolve();
  askingLayout = true;
  return call('get_layout').then((answer) => {
    layout = Array.isArray(answer) ? answer : [];
    renderKeyboard();
  }).finally(() => { askingLayout = false; });
}

function renderKeyboard() {
  const svg = $('#kb');
  const empty = $('#kb-empty');
  if (!layout.length) {
    svg.setAttribute('hidden', '');
    empty.hidden = false;
    return;
  }
  empty.hidden = true;
  svg.removeAttribute('hidden');
  const keys = buildKeys();
  const x0 = Math.min(...keys.map((k) => k.rect.x)) - 0.9;
  const y0 = Math.min(...keys.map((k) => k.rect.y)) - 0.9;
  const x1 = Math.max(...keys.map((k) => k.rect.x + k.rect.w)) + 0.9;
  const y1 = Math.max(...keys.map((k) => k.rect.y + k.rect.h)) + 0.9;
  svg.setAttribute('viewBox', `${x0} ${y0} ${x1 - x0} ${y1 - y0}`);

  const p = prof();
  const colors = p.key_colors || {};
  let html = `<rect x="${x0}" y="${y0}" width="${x1 - x0}" height="${y1 - y0}" rx="1.2" fill="#0d0e12" stroke="#2a2e38" stroke-width="0.08"/>`;
  keys.forEach((k, n) => {
    const own = colors[k.lamps[0]];
    const lit = own !== undefined;
    const fill = lit ? String(own).toLowerCase() : p.base_off === true ? '#000000' : hex(p.active);
    const logo = k.label === 'LOGO';
    const r = k.rect;
    const cls = k.lamps.some((i) => flash.has(i)) ? 'key flash' : 'key';
    html += `<g data-n="${n}"><rect class="${cls}" x="${r.x}" y="${r.y}" width="${r.w}" height="${r.h}" ` +
      `rx="${logo ? 0.5 : 0.28}" fill="${esc(fill)}" fill-opacity="${lit ? 0.95 : 0.14}" ` +
      `stroke="${lit ? 'rgba(255,255,255,0.35)' : '#3a3f4b'}" stroke-width="0.06"/>`;
    if (k.label) {
      html += `<text x="${r.x + r.w / 2}" y="${r.y + r.h / 2 + 0.22}" text-anchor="middle" ` +
        `font-family="'Segoe UI', system-ui, sans-serif" font-size="${logo ? 0.55 : 0.62}" font-weight="${logo ? 800 : 600}" ` +
        `font-style="${logo ? 'italic' : 'normal'}" fill="${lit ? textOn(fill) : '#d6d9e0'}">${esc(k.label)}</text>`;
    }
    html += '</g>';
  });
  svg.innerHTML = html;
  svg.querySelectorAll('g[data-n]').forEach((g) => {
    const key = keys[Number(g.dataset.n)];
    g.addEventListener('mousedown', (e) => {
      e.preventDefault();
      pushHistory();
      const first = (prof().key_colors || {})[key.lamps[0]];
      paintMode = e.button === 2 || (first !== undefined && String(first).toUpperCase() === brushColor())
        ? 'erase' : 'paint';
      dragKey = key.lamps[0];
      paintKeys(key.lamps);
    });
    g.addEventListener('mouseenter', () => {
      // Each redraw puts new elements under the pointer; a key is painted once per visit.
      if (!paintMode || dragKey === key.lamps[0]) return;
      dragKey = key.lamps[0];
      paintKeys(key.lamps);
    });
    g.addEventListener('contextmenu', (e) => e.preventDefault());
  });
  flash = new Set();
  const h = histories[sel];
  $('#undo').disabled = !(h && h.undo.length);
  $('#redo').disabled = !(h && h.redo.length);
}

function renderSwatches() {
  const brush = brushColor();
  const box = $('#swatches');
  box.innerHTML = '';
  for (const c of SWATCHES) {
    const s = document.createElement('span');
    s.className = c === brush ? 'swatch on' : 'swatch';
    s.title = c;
    s.style.background = c;
    s.addEventListener('click', () => {
      $('#brush').value = c.toLowerCase();
      renderSwatches();
    });
    box.appendChild(s);
  }
}

// ---------------------------------------------------------------- lighting controls

const COLOR_FX = ['gradient', 'haze', 'starlight', 'rain', 'warp', 'fire', 'aurora', 'scanner', 'lava', 'cycle',
  'comet', 'constellation', 'ember', 'tide', 'splash', 'lightning'];

const FX = [
  { name: 'Vlny', fx: 'wave', pic: 'repeating-linear-gradient(90deg,#fff 0 14px,#111 14px 28px)' },
  { name: 'Dýchání', fx: 'breathe', pic: 'radial-gradient(circle,#00b4ff,#03141c 70%)' },
  { name: 'Plná barva', fx: 'static', colors: ['#FFFFFF', '#FFFFFF', '#FFFFFF'] },
  { name: 'Gradient', fx: 'gradient', colors: ['#FFFFFF', '#FF1F3D', '#40000A'] },
  { name: 'West Coast', fx: 'gradient', colors: ['#FF6A00', '#FF1F6B', '#7B2BFF'] },
  { name: 'Haze', fx: 'haze', colors: ['#FFFFFF', '#FF1F3D', '#28000A'] },
  { name: 'Vapor Dreams', fx: 'haze', colors: ['#FF71CE', '#01CDFE', '#B967FF'] },
  { name: 'Prism', fx: 'prism', pic: 'linear-gradient(90deg,#f00,#ff0,#0f0,#0ff,#00f,#f0f,#f00)' },
  { name: 'Hvězdné nebe', fx: 'starlight', colors: ['#2040FF', '#FFFFFF', '#9FD0FF'],
    pic: 'radial-gradient(circle at 20% 30%,#fff 0 2px,transparent 3px),radial-gradient(circle at 70% 60%,#9fd0ff 0 2px,transparent 3px),radial-gradient(circle at 45% 80%,#fff 0 1.5px,transparent 3px),#060a20' },
  { name: 'Chasing Ghosts', fx: 'rain', colors: ['#FFFFFF', '#FF1F3D', '#FF1F3D'] },
  { name: 'Matrix', fx: 'rain', colors: ['#D0FFD0', '#00C040', '#00C040'] },
  { name: 'Warp Drive', fx: 'warp', colors: ['#FFFFFF', '#00B4FF', '#7B2BFF'],
    pic: 'repeating-conic-gradient(from 0deg at 50% 50%,#fff 0 4deg,#06061a 4deg 20deg)' },
  { name: 'Electric Orange', fx: 'fire', colors: ['#FFE070', '#FF8A00', '#FF2A00'],
    pic: 'linear-gradient(0deg,#ffe070,#ff8a00 40%,#ff2a00 70%,#200000)' },
  { name: 'Aurora', fx: 'aurora', colors: ['#00FFA0', '#00A0FF', '#8A2BE2'],
    pic: 'radial-gradient(ellipse 80% 40% at 40% 45%,#00ffa0aa,transparent 70%),radial-gradient(ellipse 70% 35% at 70% 60%,#8a2be2aa,transparent 70%),#020812' },
  { name: 'Scanner', fx: 'scanner', colors: ['#FF1F3D', '#400008', '#400008'],
    pic: 'linear-gradient(90deg,#120002 0,#120002 35%,#ff1f3d 55%,#5a0010 70%,#120002 100%)' },
  { name: 'Lava', fx: 'lava', colors: ['#FFB000', '#FF3D00', '#30000C'],
    pic: 'radial-gradient(circle at 30% 60%,#ffb000 0 12%,#ff3d00 22%,transparent 34%),radial-gradient(circle at 72% 35%,#ff3d00 0 14%,transparent 30%),#1a0006' },
  { name: 'Barevný cyklus', fx: 'cycle', colors: ['#FF1F3D', '#FFFFFF', '#7B2BFF'] },
  { name: 'Souhvězdí', fx: 'constellation', colors: ['#2040FF', '#FFFFFF', '#9FD0FF'],
    pic: 'radial-gradient(circle at 25% 40%,#fff 0 2px,transparent 3px),radial-gradient(circle at 32% 55%,#9fd0ff 0 2px,transparent 3px),radial-gradient(circle at 28% 62%,#fff 0 1.5px,transparent 3px),radial-gradient(circle at 70% 35%,#fff 0 2px,transparent 3px),radial-gradient(circle at 76% 45%,#9fd0ff 0 1.5px,transparent 3px),#050918' },
  { name: 'Ambientní žár', fx: 'ember', colors: ['#FF3D00', '#FF8A00', '#FFC060'],
    pic: 'radial-gradient(ellipse at 30% 70%,#ff8a00aa,transparent 60%),radial-gradient(ellipse at 75% 40%,#ff3d00aa,transparent 60%),#2a0a00' },
  { name: 'Příliv', fx: 'tide', colors: ['#FFFFFF', '#FF1F3D', '#000000'],
    pic: 'linear-gradient(100deg,#fff 0,#fff 42%,#ff1f3d 58%,#ff1f3d 100%)' },
  { name: 'Déšť s dopadem', fx: 'splash', colors: ['#FFFFFF', '#00A0FF', '#000000'],
    pic: 'radial-gradient(ellipse 30% 14% at 50% 100%,transparent 55%,#00a0ff 62%,transparent 70%),linear-gradient(180deg,#000 0,#00a0ff 45%,#fff 52%,#000 53%)' },
  { name: 'Výboj', fx: 'lightning', colors: ['#FFFFFF', '#7AA0FF', '#000000'],
    pic: 'linear-gradient(115deg,transparent 46%,#7aa0ff 48%,#fff 50%,#7aa0ff 52%,transparent 54%),#04060f' },
  { name: 'Kometa', fx: 'comet', colors: ['#FFFFFF', '#FF1F3D', '#000000'],
    pic: 'radial-gradient(circle at 75% 40%,#fff 0 6%,#ff1f3d 12%,transparent 22%),linear-gradient(200deg,transparent 40%,#ff1f3d55 60%,transparent 75%),#08080c' },
];

function getField(path) {
  const p = prof();
  const [name, pos] = path.split('.');
  if (pos === undefined) return p[name];
  return Array.isArray(p[name]) ? p[name][Number(pos)] : undefined;
}

function setField(path, value) {
  const p = prof();
  const [name, pos] = path.split('.');
  if (pos === undefined) { p[name] = value; return; }
  if (!Array.isArray(p[name])) p[name] = [];
  const list = p[name];
  // Gaps before the written entry would make the document unreadable; they take the white shown for them.
  for (let k = list.length; k < Number(pos); k++) list[k] = '#FFFFFF';
  list[Number(pos)] = value;
}

// Czech number: decimal comma, at most one decimal, halves away from zero.
function n1(v) {
  const r = Math.sign(v) * Math.round(Math.abs(v) * 10 + 1e-9) / 10;
  return String(r).replace('.', ',');
}

function fmt(kind, v) {
  switch (kind) {
    case 's': return n1(v / 1000) + ' s';
    case 'sec': return v < 60 ? v + ' s' : n1(v / 60) + ' min';
    case 'cm': return v + ' cm';
    case 'cms': return n1(v) + ' cm/s';
    case 'off': return v === 0 ? 'nikdy' : Math.round(v / 60) + ' min';
    case 'x': return n1(v) + '×';
    case 'pct': return Math.round(v * 100) + ' %';
    default: return String(v);
  }
}

function parseVal(kind, text) {
  const t = String(text).trim().toLowerCase().replace(',', '.');
  if (kind === 'off' && (t === 'nikdy' || t === '0')) return 0;
  const m = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?/.exec(t);
  if (!m) return null;
  const num = parseFloat(m[0]);
  const minutes = t.includes('min');
  switch (kind) {
    case 's': return Math.round(num * 1000);
    case 'pct': return num / 100;
    case 'sec': return minutes ? Math.round(num * 60) : Math.round(num);
    case 'off': return t.endsWith('s') && !minutes ? Math.round(num) : Math.round(num * 60);
    default: return num;
  }
}

function readout(slider) {
  const out = slider.nextElementSibling;
  if (out && out.tagName === 'OUTPUT') out.textContent = fmt(slider.dataset.fmt, Number(slider.value));
}

function setRange(slider, value) {
  const v = Math.min(Number(slider.max), Math.max(Number(slider.min), Number(value)));
  slider.value = String(v);
  setField(slider.dataset.k, Number(slider.value));
  paintRange(slider);
  readout(slider);
  save();
}

function editReadout(slider, out) {
  const field = document.createElement('input');
  field.type = 'text';
  field.className = 'val-edit';
  field.value = out.textContent;
  field.style.width = out.offsetWidth + 'px';
  let done = false;
  const finish = (apply) => {
    if (done) return;
    done = true;
    if (apply) {
      const v = parseVal(slider.dataset.fmt, field.value);
      if (v !== null && Number.isFinite(v)) setRange(slider, v);
    }
    field.replaceWith(out);
    readout(slider);
  };
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); finish(true); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(false); }
  });
  field.addEventListener('blur', () => finish(true));
  out.replaceWith(field);
  field.focus();
  field.select();
}

function bindCards() {
  $$('.seg[data-k]').forEach((seg) => {
    seg.querySelectorAll('button[data-v]').forEach((b) => b.addEventListener('click', () => {
      setField(seg.dataset.k, b.dataset.v);
      save();
      renderCards();
    }));
  });
  $$('input[type=checkbox][data-k]').forEach((el) => el.addEventListener('change', () => {
    setField(el.dataset.k, el.checked);
    save();
    renderKeyboard();
    renderCards();
  }));
  $$('input[type=color][data-k]').forEach((el) => el.addEventListener('input', () => {
    setField(el.dataset.k, el.value.toUpperCase());
    save();
    renderKeyboard();
  }));
  $$('input[type=range][data-k]').forEach((el) => {
    el.addEventListener('input', () => setRange(el, el.value));
    const out = el.nextElementSibling;
    if (out && out.tagName === 'OUTPUT') {
      out.title = 'Klikni a napiš přesnou hodnotu';
      out.addEventListener('click', () => editReadout(el, out));
    }
  });
}

function showRule(rule) {
  const [field, values] = rule.split('=');
  const v = prof()[field];
  return values.split('|').some((x) => x === v);
}

function renderCards() {
  $$('.seg[data-k]').forEach((seg) => {
    const v = getField(seg.dataset.k);
    seg.querySelectorAll('button[data-v]').forEach((b) => b.classList.toggle('on', b.dataset.v === v));
  });
  $$('input[type=checkbox][data-k]').forEach((el) => { el.checked = getField(el.dataset.k) === true; });
  $$('input[type=color][data-k]').forEach((el) => { el.value = hex(getField(el.dataset.k)); });
  $$('input[type=range][data-k]').forEach((el) => {
    const v = getField(el.dataset.k);
    if (typeof v === 'number') el.value = String(v);
    paintRange(el);
    readout(el);
  });
  $$('[data-show]').forEach((el) => { el.hidden = !showRule(el.dataset.show); });
  $$('[data-dep]').forEach((el) => {
    const on = el.dataset.dep.split(',').every((f) => prof()[f.trim()] === true);
    el.classList.toggle('dep-off', !on);
    el.inert = !on;
  });
  renderFx();
}

function tileSelected(tile, effect, colors) {
  if (effect !== tile.fx) return false;
  if (tile.solid || !tile.colors) return true;
  return Array.isArray(colors) && colors.length >= 3 &&
    tile.colors.every((c, k) => String(colors[k]).toUpperCase() === c);
}

function tilePicture(tile) {
  if (tile.solid) return hex(prof().active);
  if (tile.pic) return tile.pic;
  const [a, b, c] = tile.colors;
  if (tile.fx === 'rain') return `linear-gradient(180deg,#000 0,${b} 55%,${a} 62%,#000 63%)`;
  return `linear-gradient(90deg,${a},${b},${c})`;
}

function fxGrid(box, tiles, effectKey, colorsKey, command) {
  const p = prof();
  box.innerHTML = '';
  for (const tile of tiles) {
    const el = document.createElement('div');
    el.className = tileSelected(tile, p[effectKey], p[colorsKey]) ? 'fx on' : 'fx';
    el.tabIndex = 0;
    el.setAttribute('role', 'button');
    el.title = 'Klikni = vybrat a 30 s vyzkoušet na klávesnici';
    const prev = document.createElement('div');
    prev.className = 'sw-prev';
    prev.style.background = tilePicture(tile);
    const name = document.createElement('div');
    name.className = 'fx-name';
    name.textContent = tile.name;
    el.append(prev, name);
    el.addEventListener('click', () => {
      const cur = prof();
      cur[effectKey] = tile.fx;
      if (tile.colors && !tile.solid) cur[colorsKey] = tile.colors.slice(0, 3);
      save();
      renderCards();
      setTimeout(() => { call(command, { index: window.selIndex() }).catch(() => {}); }, 350);
    });
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); el.click(); }
    });
    box.appendChild(el);
  }
}

function renderFx() {
  fxGrid($('#fx-grid'), FX, 'idle_effect', 'fx_colors', 'preview_idle');
  const base = [{ name: 'Statická barva', fx: 'static', solid: true }, ...FX.filter((t) => t.fx !== 'static')];
  fxGrid($('#base-grid'), base, 'base_effect', 'base_fx_colors', 'preview_base');
}

// ---------------------------------------------------------------- wiring

// A paint drag ends with any button release anywhere in the window.
window.addEventListener('mouseup', () => { paintMode = null; dragKey = null; });

function wire() {
  const slider = $('#brightness');
  slider.addEventListener('input', () => {
    paintRange(slider);
    $('#brightness-val').textContent = slider.value + ' %';
    call('set_brightness', { b: Number(slider.value) }).catch(() => {});
  });
  $('#preview-stop').addEventListener('click', () => {
    call('stop_preview').then(pollStatus, () => {});
  });

  // Profiles and dialogs.
  $('#use-base').addEventListener('click', () => {
    settings.active_base = sel;
    save();
    renderAll();
  });
  $('#live-off').addEventListener('click', () => setHold(null));
  $('#preview-profile').addEventListener('click', () => {
    setHold(status.preview_profile != null && status.preview_profile === sel ? null : sel);
  });
  const menu = $('#profile-menu');
  $('#profile-menu-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    menu.hidden = !menu.hidden;
  });
  document.addEventListener('click', (e) => {
    if (!menu.hidden && !menu.contains(e.target)) menu.hidden = true;
  });
  menu.querySelectorAll('[data-act]').forEach((b) => b.addEventListener('click', (e) => {
    e.stopPropagation();
    menu.hidden = true;
    profileAction(b.dataset.act);
  }));
  $('#add-game').addEventListener('click', () => openPicker('game'));
  $('#picker-cancel').addEventListener('click', () => $('#picker').close());
  const filter = $('#picker-filter');
  filter.addEventListener('input', renderPickerList);
  filter.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const t = filter.value.trim();
    if (t) pick(t.toLowerCase().endsWith('.exe') ? t : t + '.exe');
  });
  $('#prof-search').addEventListener('input', renderProfiles);
  $('#profile-name').addEventListener('input', (e) => {
    prof().name = e.target.value || 'Profil';
    save();
    renderProfiles();
  });
  $('#open-settings').addEventListener('click', openAppSettings);
  $('#settings-close').addEventListener('click', () => $('#app-settings').close());
  $('#g-mouse').addEventListener('change', (e) => {
    setAll('mouse', e.target.checked);
    save();
  });

  // Keyboard editor.
  renderSwatches();
  $('#brush').addEventListener('input', renderSwatches);
  $$('[data-preset]').forEach((b) => b.addEventListener('click', () => applyPreset(b.dataset.preset)));
  $('#undo').addEventListener('click', () => undoRedo(false));
  $('#redo').addEventListener('click', () => undoRedo(true));
  $('#hl-clear').addEventListener('click', () => {
    pushHistory();
    prof().key_colors = {};
    save();
    renderKeyboard();
  });
  document.addEventListener('keydown', (e) => {
    if (!e.ctrlKey) return;
    const tag = document.activeElement ? document.activeElement.tagName : '';
    if (tag === 'INPUT' || tag === 'TEXTAREA') return;
    const k = e.key.toLowerCase();
    if (k === 'z' && !e.shiftKey) { e.preventDefault(); undoRedo(false); }
    else if (k === 'y' || (k === 'z' && e.shiftKey)) { e.preventDefault(); undoRedo(true); }
  });

  // Lighting controls.
  $('#try-idle').addEventListener('click', () => {
    call('preview_idle', { index: sel }).catch(() => {});
  });
}

// ---------------------------------------------------------------- start-up

async function init() {
  settings = await call('get_settings');
  bindCards();
  const tab = storedTab();
  $$('#tabs [data-tab]').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.tab)));
  showTab(tab);
  renderAll();
  await askLayout();
  pollStatus();
  setInterval(pollStatus, 1000);
  // A hidden window freezes the page, timers and all; shown again, it asks at once.
  const shown = () => { pollStatus(); askLayout().catch(() => {}); };
  document.addEventListener('resume', shown);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) shown(); });
  wire();
}

init();
