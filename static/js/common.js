// Helpers shared by every page of Velmora (dashboard, pop-up windows, overlays).
// Loaded as a plain script it installs the token-carrying fetch and exposes
// `window.Velmora`; Node can require() it for the pure helpers.
(function (root, factory) {
  'use strict';
  const api = factory(root);
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.Velmora = api;
})(typeof window !== 'undefined' ? window : globalThis, function (root) {
  'use strict';

  const TOKEN_HEADER = 'X-Hollowfall-Token';

  // Wraps win.fetch so that requests to the page's own origin carry the operation
  // token; requests to any other origin go out unchanged. A token that the page takes
  // up later (reloadPageToken) replaces the one given here.
  function installTokenFetch(win, token) {
    if (!win || typeof win.fetch !== 'function' || typeof token !== 'string' || win.__velmoraTokenFetch) return;
    const originalFetch = win.fetch.bind(win);
    win.fetch = function (input, init) {
      let url;
      try {
        url = new URL(typeof input === 'string' || input instanceof URL ? String(input) : input.url, win.location.href);
      } catch (e) {
        return originalFetch(input, init);
      }
      if (url.origin !== win.location.origin) return originalFetch(input, init);
      const options = Object.assign({}, init || {});
      const base = options.headers || (typeof input === 'object' && !(input instanceof URL) ? input.headers : undefined);
      const headers = new Headers(base);
      const current = typeof win.HOLLOWFALL_SECURITY_TOKEN === 'string' && win.HOLLOWFALL_SECURITY_TOKEN !== '' ? win.HOLLOWFALL_SECURITY_TOKEN : token;
      // A page without a token sends no empty header.
      if (current !== '') headers.set(TOKEN_HEADER, current);
      options.headers = headers;
      return originalFetch(input, options);
    };
    win.__velmoraTokenFetch = true;
  }

  // The program makes a new token at every start, so a page left open across a restart
  // reads the token again from its own page (public, same origin). True when it changed.
  async function reloadPageToken(win) {
    const response = await win.fetch(win.location.pathname + win.location.search, { cache: 'no-store' });
    if (!response.ok) return false;
    const m = /HOLLOWFALL_SECURITY_TOKEN\s*=\s*("(?:[^"\\]|\\.)*")/.exec(await response.text());
    if (!m) return false;
    let token;
    try {
      token = JSON.parse(m[1]);
    } catch (e) {
      return false;
    }
    if (typeof token !== 'string' || token === '' || token === win.HOLLOWFALL_SECURITY_TOKEN) return false;
    win.HOLLOWFALL_SECURITY_TOKEN = token;
    return true;
  }

  const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  // The one escaping helper for text that must go into HTML source.
  function escapeHTML(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  }

  // Builds an element; every text goes in through textContent, never as HTML.
  // attrs: properties and attributes ("class", "dataset", "on<event>", others set as attributes).
  function el(tag, attrs, children) {
    return elIn(root.document)(tag, attrs, children);
  }

  function formatNumber(value) {
    const n = Number(value);
    if (!Number.isFinite(n)) return '-';
    return n.toLocaleString('ja-JP');
  }

  // Bytes as megabytes with one decimal ("12.3").
  function formatMegabytes(bytes) {
    const n = Number(bytes);
    if (!Number.isFinite(n)) return '-';
    return (n / (1024 * 1024)).toFixed(1);
  }

  // A date and time in the operator's local time, "2026/04/01 09:05:00"; '-' for nothing.
  function formatDateTime(value) {
    if (value === null || value === undefined || value === '') return '-';
    const d = value instanceof Date ? value : new Date(value);
    if (Number.isNaN(d.getTime())) return String(value);
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  }

  // A whole decimal number typed by the operator; null when empty or unreadable.
  function parseDecimalInteger(text) {
    const t = String(text === undefined || text === null ? '' : text).trim();
    if (!/^[+-]?\d+$/.test(t)) return null;
    const n = Number(t);
    return Number.isSafeInteger(n) ? n : null;
  }

  // Runs fn unless a run under the same key is still in flight; the returned promise
  // settles with the run's outcome, or at once (undefined) when skipped.
  function createSingleFlight() {
    const inFlight = new Set();
    return function runRefreshSingleFlight(key, fn) {
      if (inFlight.has(key)) return Promise.resolve(undefined);
      inFlight.add(key);
      let result;
      try {
        result = Promise.resolve(fn());
      } catch (e) {
        result = Promise.reject(e);
      }
      return result.finally(() => inFlight.delete(key));
    };
  }

  // Opens a pop-up or brings the one already open under this name to the front.
  const popups = new Map();
  function openNamedWindow(name, url, features) {
    return reuseOrOpen(name, url, features || 'width=720,height=800').win;
  }
  function reuseOrOpen(name, url, features) {
    const existing = popups.get(name);
    if (existing && !existing.closed) {
      existing.focus();
      return { win: existing, reused: true };
    }
    const win = root.open(url, name, features);
    if (win) {
      popups.set(name, win);
      win.focus();
    }
    return { win, reused: false };
  }

  // The game's team ids on the page: 1 is the observer side, 0 or none unassigned,
  // and 2 or more shows as id minus 1 so teams count from 1.
  function teamKind(teamId) {
    const id = Number(teamId);
    if (!Number.isFinite(id) || id <= 0) return 'unassigned';
    if (id === 1) return 'observer';
    return 'team';
  }
  function teamDisplayNumber(teamId) {
    return teamKind(teamId) === 'team' ? Number(teamId) - 1 : null;
  }

  // Reads a reply body: {data} parsed JSON, {empty: true}, or {parseError}.
  async function readReply(response) {
    const text = await response.text();
    if (text.trim() === '') return { empty: true, data: null };
    try {
      return { empty: false, data: JSON.parse(text) };
    } catch (e) {
      return { empty: false, data: null, parseError: e, text };
    }
  }

  // One JSON request of the page's own API: {ok, status, data}. ok is false for an
  // error status or a reply with "success" false; data is the reply object or {}.
  async function requestJSON(route, method, body) {
    const init = { method: method || 'GET' };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    const response = await root.fetch(route, init);
    const reply = await readReply(response);
    const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
    return { ok: response.ok && data.success !== false, status: response.status, data };
  }

  // ---- shared display rules of the match, tournament and standings views ----------

  const TEAM_COLORS = ['#e53e3e', '#3182ce', '#38a169', '#d69e2e', '#805ad5', '#dd6b20', '#319795', '#d53f8c', '#2b6cb0', '#276749',
    '#c53030', '#6b46c1', '#c05621', '#2c7a7b', '#b83280', '#1a365d', '#22543d', '#744210', '#553c9a', '#702459'];
  const OBSERVER_COLOR = '#a0aec0';

  // The display team number of an entry: its "display_team_id" when present (0 when
  // that is not a number), else the raw team id minus 1, and 0 for a raw id of 1 or less.
  function displayTeamNumber(entry) {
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
  function teamColor(number) {
    let n = Math.trunc(Number(number));
    if (!Number.isFinite(n) || n < 1) n = 1;
    return TEAM_COLORS[(n - 1) % TEAM_COLORS.length];
  }

  const GENERIC_TEAM_NAME = /^(?:team\s*\d+|チーム\s*\d+)$/i;

  // The team label of an entry: "Obs" ("Observer" in long form) for display number 0 or
  // less; otherwise its team name unless that is empty or only "Team"/"チーム" and a
  // number, in which case "T" and the number ("Team " and the number in long form).
  function teamLabel(entry, long) {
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
  const ITEM_DISPLAY_NAMES = {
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
  function cleanItemName(name) {
    if (name === undefined || name === null) return '';
    const base = String(name).replace(LEVEL_SUFFIX, '').trim();
    const shown = ITEM_DISPLAY_NAMES[base.toLowerCase()];
    return shown || base;
  }

  // An element builder for a document (the page's own, or a pop-up the page writes
  // itself); every text goes in through textContent.
  function elIn(doc) {
    return function build(tag, attrs, children) {
      const node = doc.createElement(tag);
      if (attrs) {
        for (const [key, value] of Object.entries(attrs)) {
          if (value === undefined || value === null || value === false) continue;
          if (key === 'class') node.className = value;
          else if (key === 'text') node.textContent = String(value);
          else if (key === 'dataset') Object.assign(node.dataset, value);
          else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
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

  // A named pop-up of the given size and title: {win, reused}. A window of that name
  // that is still open is brought to the front and reused; win is null when the browser
  // refused to open one.
  function openPopup(name, options) {
    const o = options || {};
    const opened = reuseOrOpen(name, '', 'width=' + (o.width || 800) + ',height=' + (o.height || 600) + ',resizable=yes,scrollbars=yes');
    const win = opened.win;
    if (!win || opened.reused) return opened;
    // A window of that name left open by an earlier load of the page keeps its content.
    const body = win.document && win.document.body;
    if (body && body.dataset.velmoraPopup === name) return { win, reused: true };
    win.document.title = o.title || '';
    if (body) body.dataset.velmoraPopup = name;
    return { win, reused: false };
  }

  // Today's date in UTC as year-month-day.
  function todayUTC(now) {
    const d = now instanceof Date ? now : new Date();
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}`;
  }

  // The message of a failed reply: its "error" when it is JSON that has one, else the fallback.
  async function replyError(response, fallback) {
    try {
      const reply = await readReply(response);
      if (reply.data && typeof reply.data === 'object' && reply.data.error) return String(reply.data.error);
    } catch (e) {
      // Fall through to the fixed text.
    }
    return fallback;
  }

  // The export save routine shared by the match and tournament exports. Tries, in
  // order: the host window's native save-path function (when it offers one and a save
  // route is given), the browser's save-file picker, a plain download. Resolves to
  // {outcome: 'cancelled'} | {outcome: 'saved', path} | {outcome: 'downloaded'}; a
  // failure rejects with an Error carrying the server's message.
  async function saveExport(options) {
    const { downloadUrl, saveUrl, saveBody, suggestedName } = options;
    const host = root.velmoraHost;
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
    const response = await root.fetch(downloadUrl);
    if (!response.ok) throw new Error(await replyError(response, 'エクスポートに失敗しました'));
    const blob = await response.blob();
    if (typeof root.showSaveFilePicker === 'function') {
      try {
        const handle = await root.showSaveFilePicker({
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
    const url = root.URL.createObjectURL(blob);
    const link = root.document.createElement('a');
    link.href = url;
    link.download = suggestedName;
    link.style.display = 'none';
    root.document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => root.URL.revokeObjectURL(url), 60_000);
    return { outcome: 'downloaded' };
  }

  // ---- overlay pages --------------------------------------------------------------

  // The WebSocket address of a path on the page's own host ("wss:" under https).
  function overlaySocketURL(loc, path) {
    return (loc.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + loc.host + path;
  }

  // A WebSocket of an overlay page that reconnects 2 s after every close, with at most
  // one reconnect pending; an error closes the socket, which then reconnects.
  // handlers: onMessage(text), onOpen(). Gives {close()} that ends it for good.
  const RECONNECT_MS = 2000;
  function keepOverlaySocket(path, handlers) {
    const h = handlers || {};
    let socket = null;
    let timer = null;
    let stopped = false;
    function open() {
      timer = null;
      if (stopped) return;
      let ws;
      try {
        ws = new root.WebSocket(overlaySocketURL(root.location, path));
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
      timer = root.setTimeout(open, RECONNECT_MS);
    }
    open();
    return {
      close() {
        stopped = true;
        if (timer !== null) root.clearTimeout(timer);
        timer = null;
        if (socket) socket.close();
      },
    };
  }

  // fn runs once, ms after the first of any number of calls within that time.
  function coalesce(fn, ms) {
    let timer = null;
    return function () {
      if (timer !== null) return;
      timer = root.setTimeout(() => {
        timer = null;
        fn();
      }, ms);
    };
  }

  const api = {
    TOKEN_HEADER,
    installTokenFetch,
    reloadPageToken,
    escapeHTML,
    el,
    formatNumber,
    formatMegabytes,
    formatDateTime,
    parseDecimalInteger,
    createSingleFlight,
    openNamedWindow,
    teamKind,
    teamDisplayNumber,
    readReply,
    requestJSON,
    TEAM_COLORS,
    OBSERVER_COLOR,
    displayTeamNumber,
    teamColor,
    teamLabel,
    ITEM_DISPLAY_NAMES,
    cleanItemName,
    elIn,
    openPopup,
    todayUTC,
    replyError,
    saveExport,
    overlaySocketURL,
    keepOverlaySocket,
    coalesce,
  };

  // Before any other script of the page runs: every same-origin request carries the token.
  if (typeof root.document !== 'undefined' && typeof root.HOLLOWFALL_SECURITY_TOKEN === 'string') {
    installTokenFetch(root, root.HOLLOWFALL_SECURITY_TOKEN);
  }
  return api;
});
