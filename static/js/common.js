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
      headers.set(TOKEN_HEADER, current);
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
    const node = root.document.createElement(tag);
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
      node.appendChild(typeof child === 'object' ? child : root.document.createTextNode(String(child)));
    }
    return node;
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
    const existing = popups.get(name);
    if (existing && !existing.closed) {
      existing.focus();
      return existing;
    }
    const win = root.open(url, name, features || 'width=720,height=800');
    if (win) {
      popups.set(name, win);
      win.focus();
    }
    return win;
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
