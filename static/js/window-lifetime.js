// The application window's keep-alive.
//
// The dashboard opened in the program's own window carries the window token in its
// address fragment ("#app_window=<token>"). While the page is open it holds a
// WebSocket to "/api/app/window"; the program counts the window as closed once the
// last such connection has been gone for a few seconds. Pages without a token
// (ordinary browser tabs, overlays) do nothing here, so they never hold the program
// open. A fragment with "close_blocked=1" means the program reopened the window
// because a match is being recorded; the page then explains why.

import { elIn } from './common.js';
import { request, jsonInit } from './request.js';

const STORAGE_KEY = 'hollowfallAppWindowToken';
const RECONNECT_MS = 500;
const MAX_FAILURES = 10;

const TEXT = {
  heading: '試合を記録中です',
  reopened: 'ウィンドウが閉じられましたが、カスタムマッチを記録中のため開き直しました。',
  warning:
    'いま終了すると、この試合は勝者なしの中断として保存され、残りは記録されません。大会の順位にも反映されません。試合が終わってからウィンドウを閉じてください。',
  keep: '記録を続ける',
  quit: '記録を中断して終了する',
  quitting: '終了しています…',
  failedBefore: '終了できませんでした（',
  failedAfter: '）。もう一度お試しください。',
  closed: 'Velmora は終了しました。このウィンドウは閉じてください。',
};

function fragmentParams(hash) {
  return new URLSearchParams(String(hash || '').replace(/^#/, ''));
}

// The token from the fragment (remembered for reloads), else the remembered one.
function windowToken(loc, storage) {
  const fromFragment = fragmentParams(loc.hash).get('app_window');
  if (fromFragment) {
    try {
      storage.setItem(STORAGE_KEY, fromFragment);
    } catch (e) {
      // Storage may be switched off; the fragment still serves this page.
    }
    return fromFragment;
  }
  try {
    return storage.getItem(STORAGE_KEY) || '';
  } catch (e) {
    return '';
  }
}


// The notice of a window reopened during a recording, with its two choices.
function showRecordingNotice(win) {
  const doc = win.document;
  const build = elIn(doc);
  const dialog = build('dialog', { id: 'app-window-recording-notice', class: 'modal', 'aria-labelledby': 'app-window-recording-heading' });
  dialog.append(
    build('h2', { id: 'app-window-recording-heading' }, TEXT.heading),
    build('p', {}, TEXT.reopened),
    build('p', {}, TEXT.warning),
  );
  const status = build('p', { class: 'app-window-status', role: 'status' });
  const actions = build('div', { class: 'modal-actions' });
  const keep = build('button', { type: 'button', class: 'primary' }, TEXT.keep);
  const quit = build('button', { type: 'button', class: 'danger' }, TEXT.quit);
  actions.append(keep, quit);
  dialog.append(status, actions);
  doc.body.append(dialog);

  keep.addEventListener('click', () => dialog.close());
  quit.addEventListener('click', async () => {
    keep.disabled = true;
    quit.disabled = true;
    status.textContent = TEXT.quitting;
    let reason = '';
    try {
      const response = await request('/api/app/exit', jsonInit('POST', { force: true }));
      if (response.ok) return;
      let body = null;
      try {
        body = await response.json();
      } catch (e) {
        body = null;
      }
      reason = body && typeof body.message === 'string' && body.message ? body.message : 'HTTP ' + response.status;
    } catch (e) {
      reason = e && e.message ? e.message : String(e);
    }
    status.textContent = TEXT.failedBefore + reason + TEXT.failedAfter;
    keep.disabled = false;
    quit.disabled = false;
  });
  if (typeof dialog.showModal === 'function') dialog.showModal();
  else dialog.setAttribute('open', '');
  return dialog;
}

// Covers the page once the program is gone.
function showClosedNotice(win) {
  const doc = win.document;
  const build = elIn(doc);
  try {
    win.close();
  } catch (e) {
    // A window the script did not open may refuse; the notice covers it then.
  }
  const cover = build('div', {
    id: 'app-window-closed',
    role: 'alert',
    style:
      'position:fixed;inset:0;z-index:2147483647;display:flex;align-items:center;justify-content:center;' +
      'background:rgba(10,12,16,.94);color:#fff;font-size:20px;padding:24px;text-align:center',
  }, TEXT.closed);
  doc.body.append(cover);
}

function start(win) {
  const token = windowToken(win.location, win.sessionStorage);
  if (!token) return null;

  if (fragmentParams(win.location.hash).get('close_blocked') === '1') {
    // A reload must not show the notice again.
    const address = win.location.pathname + win.location.search + '#app_window=' + encodeURIComponent(token);
    win.history.replaceState(win.history.state, '', address);
    const show = () => showRecordingNotice(win);
    if (win.document.body) show();
    else win.document.addEventListener('DOMContentLoaded', show, { once: true });
  }

  let socket = null;
  let timer = null;
  let failures = 0;
  let stopped = false;
  let closedShown = false;

  function connect() {
    timer = null;
    if (stopped) return;
    const scheme = win.location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new win.WebSocket(scheme + '://' + win.location.host + '/api/app/window?token=' + encodeURIComponent(token));
    let opened = false;
    socket = ws;
    ws.addEventListener('open', () => {
      opened = true;
      failures = 0;
    });
    ws.addEventListener('error', () => {
      try {
        ws.close();
      } catch (e) {
        // Already closing.
      }
    });
    ws.addEventListener('close', () => {
      if (socket === ws) socket = null;
      if (stopped) return;
      if (!opened) failures += 1;
      if (failures >= MAX_FAILURES) {
        if (!closedShown) {
          closedShown = true;
          showClosedNotice(win);
        }
        return;
      }
      timer = win.setTimeout(connect, RECONNECT_MS);
    });
  }

  win.addEventListener('pagehide', () => {
    stopped = true;
    if (timer !== null) win.clearTimeout(timer);
    timer = null;
    if (socket) socket.close();
    socket = null;
  });
  win.addEventListener('pageshow', (event) => {
    if (!event.persisted) return;
    stopped = false;
    failures = 0;
    if (!socket && timer === null) connect();
  });

  connect();
  return { token };
}


export { start as watchWindowLifetime, windowToken, STORAGE_KEY, TEXT };
