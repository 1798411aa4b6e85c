// The one way the pages call the program. Every server call of the dashboard, its
// pop-ups and the overlay pages goes through `request`: it adds the operation token
// to requests of the page's own origin (never to any other origin), reads replies,
// extracts error texts, keeps refreshes single-flight and cancels superseded loads.
// Nothing here runs at import, so Node can import the pure parts.

export const TOKEN_HEADER = 'X-Hollowfall-Token';

// The address of a window's page: its own location, except for a pop-up that a page
// wrote (about:blank), whose address is its document's base, which the writing page
// sets to its own address.
export function pageAddress(win) {
  const loc = win.location;
  if (loc && loc.protocol === 'about:' && win.document && win.document.baseURI) {
    try {
      return new URL(win.document.baseURI);
    } catch (e) {
      return loc;
    }
  }
  return loc;
}

// The operation token a window's requests carry ('' for none).
function pageToken(win) {
  return typeof win.HOLLOWFALL_SECURITY_TOKEN === 'string' ? win.HOLLOWFALL_SECURITY_TOKEN : '';
}

// True when the address lies on the origin of the page at loc.
export function sameOrigin(input, loc) {
  if (!loc) return false;
  try {
    const raw = typeof input === 'string' || input instanceof URL ? String(input) : input.url;
    return new URL(raw, loc.href).origin === loc.origin;
  } catch (e) {
    return false;
  }
}

// The guard's reply to a token that the program does not know (it was restarted since
// the page loaded), and who wants to hear of it.
const TOKEN_REFUSED_MESSAGE = '操作トークンが不正です。';
const refusalListeners = new Set();

// Calls listener() whenever the program refuses the page's token.
export function onTokenRefused(listener) {
  refusalListeners.add(listener);
}

async function noticeRefusal(response) {
  if (response.status !== 403 || refusalListeners.size === 0) return;
  try {
    const body = await response.clone().json();
    if (!body || body.message !== TOKEN_REFUSED_MESSAGE) return;
  } catch (e) {
    return; // Not the guard's reply: the caller reads it as it is.
  }
  for (const listener of refusalListeners) listener();
}

// The request function of a window (the page's own unless tests give another): fetch
// with the operation token of the window's global HOLLOWFALL_SECURITY_TOKEN on
// same-origin requests; other origins go out unchanged, and a page without a token
// sends no empty header.
// options.renewToken: a 403 makes the page read its token again (the program makes a
// new one at every start) and, when the token changed since the request went out (by
// this reading or by another request's), sends the request once more.
export function requestFor(win) {
  const send = (input, init, token) => {
    if (!sameOrigin(input, pageAddress(win))) return win.fetch(input, init);
    const opts = Object.assign({}, init || {});
    const base = opts.headers || (typeof input === 'object' && !(input instanceof URL) ? input.headers : undefined);
    const headers = new Headers(base);
    if (token !== '') headers.set(TOKEN_HEADER, token);
    opts.headers = headers;
    return win.fetch(input, opts);
  };
  return async function request(input, init, options) {
    const token = pageToken(win);
    let response = await send(input, init, token);
    if (options && options.renewToken && response.status === 403) {
      await renewPageToken(win);
      if (pageToken(win) !== token) response = await send(input, init, pageToken(win));
    }
    await noticeRefusal(response);
    return response;
  };
}

// The page's request function: every server call of the pages goes through it.
export function request(input, init, options) {
  return requestFor(globalThis)(input, init, options);
}

// The program makes a new token at every start, so a page left open across a restart
// reads the token again from its own page (public, same origin; for a written pop-up
// the page that wrote it). True when it changed.
export async function renewPageToken(win) {
  const w = win || globalThis;
  const page = pageAddress(w);
  const response = await requestFor(w)(page.pathname + page.search, { cache: 'no-store' });
  if (!response.ok) return false;
  const m = /HOLLOWFALL_SECURITY_TOKEN\s*=\s*("(?:[^"\\]|\\.)*")/.exec(await response.text());
  if (!m) return false;
  let token;
  try {
    token = JSON.parse(m[1]);
  } catch (e) {
    return false;
  }
  if (typeof token !== 'string' || token === '' || token === w.HOLLOWFALL_SECURITY_TOKEN) return false;
  w.HOLLOWFALL_SECURITY_TOKEN = token;
  return true;
}

// The init of a JSON request: the method, and the body as JSON when there is one.
export function jsonInit(method, body) {
  const init = { method: method || 'GET' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  return init;
}

// Reads a reply body: {data} parsed JSON, {empty: true}, or {parseError}.
export async function readReply(response) {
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
// extra: further fetch options (signal, cache); options: those of request.
export async function requestJSON(route, method, body, extra, options) {
  const response = await request(route, Object.assign(jsonInit(method, body), extra || {}), options);
  const reply = await readReply(response);
  const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
  return { ok: response.ok && data.success !== false, status: response.status, data };
}

// requestJSON, with a request that throws as an answer without success that carries
// the failure's text: {ok: false, status: 0, data: {error}}.
export async function callJSON(route, method, body, extra, options) {
  try {
    return await requestJSON(route, method, body, extra, options);
  } catch (e) {
    return { ok: false, status: 0, data: { error: e && e.message ? e.message : String(e) } };
  }
}

// True for an answer of callJSON or requestJSON whose reply says "success": true.
export const succeeded = (r) => r.ok && !!r.data && r.data.success === true;

// A GET whose reply must be JSON; an error status throws "HTTP <status>".
export async function getJSON(route, extra) {
  const response = await request(route, extra);
  if (!response.ok) throw new Error('HTTP ' + response.status);
  return response.json();
}

// The message of a failed reply: its "error" when it is JSON that has one, else the fallback.
export async function replyError(response, fallback) {
  try {
    const reply = await readReply(response);
    if (reply.data && typeof reply.data === 'object' && reply.data.error) return String(reply.data.error);
  } catch (e) {
    // Fall through to the fixed text.
  }
  return fallback;
}

// Runs fn unless a run under the same key is still in flight; the returned promise
// settles with the run's outcome, or at once (undefined) when skipped.
export function createSingleFlight() {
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

// Loads of which only the newest counts: next() cancels the one before and gives the
// signal of the new one; cancel() cancels the current one.
export function latestOnly() {
  let current = null;
  return {
    next() {
      if (current) current.abort();
      current = new AbortController();
      return current.signal;
    },
    cancel() {
      if (current) current.abort();
      current = null;
    },
    done(signal) {
      if (current && current.signal === signal) current = null;
    },
  };
}

// True for the rejection of a cancelled request.
export function isCancelled(e) {
  return !!e && e.name === 'AbortError';
}
