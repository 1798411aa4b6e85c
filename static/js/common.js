// Helpers shared by every page of Velmora (dashboard, pop-up windows, overlays): the
// one DOM builder (el), HTML escaping, number and time formatting, team labels and
// colours, item names, opening the pop-ups that refresh themselves, the export save
// routine and the overlay pages' socket. Server calls go through request.js. Node
// imports the pure helpers.
import { request, requestJSON, replyError } from './request.js';

// A value as text: '' for null and undefined.
export const text = (v) => (v === null || v === undefined ? '' : String(v));

// A value as a finite number: 0 for anything else.
export const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// The one escaping helper for text that must go into HTML source.
export function escapeHTML(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// Builds an element of the page's document; every text goes in through textContent,
// never as HTML (see elIn).
export function el(tag, attrs, children) {
  return elIn(globalThis.document)(tag, attrs, children);
}

export function formatNumber(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return '-';
  return n.toLocaleString('ja-JP');
}

// Bytes as megabytes with one decimal ("12.3").
export function formatMegabytes(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n)) return '-';
  return (n / (1024 * 1024)).toFixed(1);
}

// A date and time in the operator's local time, "2026/04/01 09:05:00"; '-' for nothing.
export function formatDateTime(value) {
  if (value === null || value === undefined || value === '') return '-';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// The AI backends in the order the AI settings offer them, with their display names.
export const AI_BACKENDS = [
  { id: 'codex', label: 'Codex CLI（ChatGPTアカウント）' },
  { id: 'openai_api', label: 'OpenAI API' },
  { id: 'anthropic_api', label: 'Anthropic API' },
];

// The display name of an AI backend; an unknown one as it came.
export function aiBackendLabel(id) {
  const found = AI_BACKENDS.find((b) => b.id === text(id));
  return found ? found.label : text(id);
}

// A whole decimal number typed by the operator; null when empty or unreadable.
export function parseDecimalInteger(text) {
  const t = String(text === undefined || text === null ? '' : text).trim();
  if (!/^[+-]?\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

// The named pop-ups of this page: one brought to the front when opened again.
const popups = new Map();
function reuseOrOpen(name, url, features) {
  const existing = popups.get(name);
  if (existing && !existing.closed) {
    existing.focus();
    return { win: existing, reused: true };
  }
  const win = globalThis.open(url, name, features);
  if (win) {
    popups.set(name, win);
    win.focus();
  }
  return { win, reused: false };
}

// The game's team ids on the page: 1 is the observer side, 0 or none unassigned,
// and 2 or more shows as id minus 1 so teams count from 1.
export function teamKind(teamId) {
  const id = Number(teamId);
  if (!Number.isFinite(id) || id <= 0) return 'unassigned';
  if (id === 1) return 'observer';
  return 'team';
}
export function teamDisplayNumber(teamId) {
  return teamKind(teamId) === 'team' ? Number(teamId) - 1 : null;
}

// ---- shared display rules of the match, tournament and standings views ----------

export const TEAM_COLORS = ['#e53e3e', '#3182ce', '#38a169', '#d69e2e', '#805ad5', '#dd6b20', '#319795', '#d53f8c', '#2b6cb0', '#276749',
  '#c53030', '#6b46c1', '#c05621', '#2c7a7b', '#b83280', '#1a365d', '#22543d', '#744210', '#553c9a', '#702459'];
export const OBSERVER_COLOR = '#a0aec0';

// The display team number of an entry: its "display_team_id" when present (0 when
// that is not a number), else the raw team id minus 1, and 0 for a raw id of 1 or less.
export function displayTeamNumber(entry) {
  if (!entry || typeof entry !== 'object') return 0;
  const given = entry.display_team_id;
  if (given !== undefined && given !== null) {
    const n = Number(given);
    return Number.isFinite(n) ? Math.trunc(n) : 0;
  }
  const raw = Number(entry.team_id);
  if (!Number.isFinite(raw) || raw <= 1) return 0;
  return Math.trunc(raw) - 1;
}

// A team colour by display number: (n - 1) modulo 20, with 0 or less counting as 1.
export function teamColor(number) {
  let n = Math.trunc(Number(number));
  if (!Number.isFinite(n) || n < 1) n = 1;
  return TEAM_COLORS[(n - 1) % TEAM_COLORS.length];
}

const GENERIC_TEAM_NAME = /^(?:team\s*\d+|チーム\s*\d+)$/i;

// The team label of an entry: "Obs" ("Observer" in long form) for display number 0 or
// less; otherwise its team name unless that is empty or only "Team"/"チーム" and a
// number, in which case "T" and the number ("Team " and the number in long form).
export function teamLabel(entry, long) {
  const n = displayTeamNumber(entry);
  if (n <= 0) return long ? 'Observer' : 'Obs';
  const e = entry && typeof entry === 'object' ? entry : {};
  const given = e.display_team_name !== undefined && e.display_team_name !== null && String(e.display_team_name) !== ''
    ? e.display_team_name : e.team_name;
  const name = given === undefined || given === null ? '' : String(given).trim();
  if (name !== '' && !GENERIC_TEAM_NAME.test(name)) return name;
  return (long ? 'Team ' : 'T') + n;
}

// Japanese display names of item and weapon names as the game reports them, keyed by
// the lower-cased name without its level.
export const ITEM_DISPLAY_NAMES = {
  'syringe': '注射器', 'med kit': '医療キット', 'shield cell': 'シールドセル', 'shield battery': 'シールドバッテリー',
  'phoenix kit': 'フェニックスキット', 'ultimate accelerant': 'アルティメット促進剤', 'frag grenade': 'フラググレネード',
  'thermite grenade': 'テルミットグレネード', 'arc star': 'アークスター', 'body shield': 'ボディシールド',
  'evo shield': '進化シールド', 'helmet': 'ヘルメット', 'backpack': 'バックパック', 'knockdown shield': 'ノックダウンシールド',
  'mobile respawn beacon': 'モバイルリスポーンビーコン', 'light rounds': 'ライトアモ', 'heavy rounds': 'ヘビーアモ',
  'energy ammo': 'エネルギーアモ', 'shotgun shells': 'ショットガンアモ', 'sniper ammo': 'スナイパーアモ', 'arrows': 'アロー',
  'r-301 carbine': 'R-301カービン', 'r-99': 'R-99 SMG', 'wingman': 'ウィングマン', 'flatline': 'VK-47フラットライン',
  'peacekeeper': 'ピースキーパー', 'havoc': 'ハボックライフル', 'spitfire': 'M600スピットファイア', 'kraber': 'クレーバー.50スナイパー',
  'mastiff': 'マスティフショットガン', 'eva-8': 'EVA-8オート', 'g7 scout': 'G7スカウト', 'triple take': 'トリプルテイク',
  'rampage': 'ランページLMG', '30-30 repeater': '30-30リピーター', 'volt': 'ボルトSMG',
};

const LEVEL_SUFFIX = /\s*[(（]\s*level\s*\d+\s*[)）]\s*$/i;

// An item or weapon name as shown: a trailing "(Level N)" removed (ASCII or full-width
// parentheses, any spacing and letter case), then its Japanese display name if any.
export function cleanItemName(name) {
  if (name === undefined || name === null) return '';
  const base = String(name).replace(LEVEL_SUFFIX, '').trim();
  const shown = ITEM_DISPLAY_NAMES[base.toLowerCase()];
  return shown || base;
}

// The one DOM builder, for a document (the page's own, or a pop-up the page writes
// itself). build(tag, attrs, children):
// - tag may carry classes: "div.toast.kind-kill";
// - attrs: "class", "text" (textContent), "dataset", "style" (an object of CSS
//   properties, custom properties included), "on<event>" functions, the properties
//   value/checked/disabled/selected/hidden, others set as attributes; may be left out
//   (build("b", ["text"]));
// - children: nodes or texts (texts become text nodes); null, undefined and false are
//   skipped.
export function elIn(doc) {
  return function build(tag, attrs, children) {
    if (Array.isArray(attrs) || typeof attrs === 'string' || typeof attrs === 'number' || (attrs && typeof attrs.nodeType === 'number')) {
      children = attrs;
      attrs = null;
    }
    const [name, ...classes] = String(tag).split('.');
    const node = doc.createElement(name || 'div');
    if (classes.length) node.className = classes.join(' ');
    if (attrs) {
      for (const [key, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'class') node.className = classes.length ? classes.join(' ') + ' ' + value : value;
        else if (key === 'text') node.textContent = String(value);
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else if (key === 'style' && typeof value === 'object') {
          for (const [prop, v] of Object.entries(value)) node.style.setProperty(prop, String(v));
        } else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
        else if (key === 'value' || key === 'checked' || key === 'disabled' || key === 'selected' || key === 'hidden') node[key] = value;
        else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    for (const child of [].concat(children === undefined ? [] : children)) {
      if (child === null || child === undefined || child === false) continue;
      node.appendChild(typeof child === 'object' ? child : doc.createTextNode(String(child)));
    }
    return node;
  };
}

// The script that draws and refreshes a pop-up from inside it (static/js/popup.js).
const POPUP_SCRIPT = '/static/js/popup.js';

// Opens the named pop-up of the given size and title that keeps itself up to date:
// {win, reused}; win is null when the browser refused to open one. A window of that
// name that is still open and running is brought to the front and left as it is, also
// one left open by an earlier load of this page. A new one gets this page's address as
// its base, its operation token, its name and options.data on its body, and the pop-up
// script, which draws the window and refreshes it on its own (popup.js): so the window
// outlives the page that opened it (a reload, a close) and renews its token after a
// restart of the program, as the overlay pages do.
export function openPopup(name, options) {
  const o = options || {};
  const opened = reuseOrOpen(name, '', 'width=' + (o.width || 800) + ',height=' + (o.height || 600) + ',resizable=yes,scrollbars=yes');
  const win = opened.win;
  if (!win || opened.reused) return opened;
  const doc = win.document;
  if (doc.body && doc.body.dataset.velmoraRunning === name) return { win, reused: true };
  const build = elIn(doc);
  const here = globalThis.location;
  doc.head.replaceChildren(build('meta', { charset: 'utf-8' }), build('base', { href: here.origin + here.pathname + here.search }));
  doc.title = o.title || '';
  const body = build('body', { dataset: Object.assign({}, o.data || {}, { velmoraWindow: name }) });
  doc.documentElement.replaceChildren(doc.head, body);
  win.HOLLOWFALL_SECURITY_TOKEN = globalThis.HOLLOWFALL_SECURITY_TOKEN;
  doc.head.appendChild(build('script', { type: 'module', src: POPUP_SCRIPT }));
  return { win, reused: false };
}

// The text of the file chosen in a file input, or null when it cannot be read;
// undefined when none was chosen. The input is cleared so that the same file can be
// chosen again.
export async function readChosenFile(input) {
  const file = input.files && input.files[0];
  if (!file) return undefined;
  try {
    return await file.text();
  } catch (e) {
    return null;
  } finally {
    input.value = '';
  }
}

// Today's date in UTC as year-month-day.
export function todayUTC(now) {
  const d = now instanceof Date ? now : new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}`;
}

// The export save routine shared by the match and tournament exports. Tries, in
// order: the host window's native save-path function (when it offers one and a save
// route is given), the browser's save-file picker, a plain download. Resolves to
// {outcome: 'cancelled'} | {outcome: 'saved', path} | {outcome: 'downloaded'}; a
// failure rejects with an Error carrying the server's message.
export async function saveExport(options) {
  const { downloadUrl, saveUrl, saveBody, suggestedName } = options;
  const host = globalThis.velmoraHost;
  if (saveUrl && host && typeof host.choose_save_path === 'function') {
    let path;
    let hostFailed = false;
    try {
      path = await host.choose_save_path(suggestedName);
    } catch (e) {
      console.warn('native save dialog failed', e);
      hostFailed = true;
    }
    if (!hostFailed) {
      if (!path) return { outcome: 'cancelled' };
      const { ok, data } = await requestJSON(saveUrl, 'POST', Object.assign({}, saveBody || {}, { path }));
      if (!ok || data.success !== true) throw new Error(data.error ? String(data.error) : '保存に失敗しました');
      return { outcome: 'saved', path: data.path };
    }
  }
  const response = await request(downloadUrl);
  if (!response.ok) throw new Error(await replyError(response, 'エクスポートに失敗しました'));
  const blob = await response.blob();
  if (typeof globalThis.showSaveFilePicker === 'function') {
    try {
      const handle = await globalThis.showSaveFilePicker({
        suggestedName,
        types: [{ description: 'JSONファイル', accept: { 'application/json': ['.json'] } }],
      });
      const writable = await handle.createWritable();
      await writable.write(blob);
      await writable.close();
      return { outcome: 'saved', path: handle.name };
    } catch (e) {
      if (e && e.name === 'AbortError') return { outcome: 'cancelled' };
      console.warn('save-file picker failed', e);
    }
  }
  const url = URL.createObjectURL(blob);
  const link = globalThis.document.createElement('a');
  link.href = url;
  link.download = suggestedName;
  link.style.display = 'none';
  globalThis.document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return { outcome: 'downloaded' };
}

// ---- overlay pages --------------------------------------------------------------

// The WebSocket address of a path on the page's own host ("wss:" under https).
export function overlaySocketURL(loc, path) {
  return (loc.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + loc.host + path;
}

// A WebSocket of an overlay page that reconnects 2 s after every close, with at most
// one reconnect pending; an error closes the socket, which then reconnects.
// handlers: onMessage(text), onOpen(). Gives {close()} that ends it for good.
const RECONNECT_MS = 2000;
export function keepOverlaySocket(path, handlers) {
  const h = handlers || {};
  let socket = null;
  let timer = null;
  let stopped = false;
  function open() {
    timer = null;
    if (stopped) return;
    let ws;
    try {
      ws = new globalThis.WebSocket(overlaySocketURL(globalThis.location, path));
    } catch (e) {
      later();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      if (h.onOpen) h.onOpen();
    };
    ws.onmessage = (event) => {
      if (h.onMessage) h.onMessage(event.data);
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch (e) {
        // already closed
      }
    };
    ws.onclose = () => {
      if (socket === ws) socket = null;
      later();
    };
  }
  function later() {
    if (stopped || timer !== null) return;
    timer = setTimeout(open, RECONNECT_MS);
  }
  open();
  return {
    close() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (socket) socket.close();
    },
  };
}

// fn runs once, ms after the first of any number of calls within that time.
export function coalesce(fn, ms) {
  let timer = null;
  return function () {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      fn();
    }, ms);
  };
}

