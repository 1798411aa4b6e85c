// The dashboard shell: task groups and views, feature gating, the connection status,
// the command helpers every view uses, notices, the update dialog, the setup guide,
// and the diagnostics controls. Each view is a module under views/ that calls
// registerView(id, handlers) when imported; dashboard.js imports them and calls start().
import * as V from './common.js';
import { request, readReply, createSingleFlight, onTokenRefused } from './request.js';

const { el } = V;

// Task groups and their views, in display order.
export const GROUPS = [
  { id: 'home', label: 'ホーム', icon: 'fa-house', description: '今日の準備を順番に進めます。', views: [
    { id: 'home', label: '今日の準備を、ここから。', icon: 'fa-house', description: 'ゲームとの接続、大会、ロビー、結果の確認まで、今日の流れをここから始めます。', hint: '上から順に進めれば準備が整います。' },
  ] },
  { id: 'matchOps', label: '試合の準備・運営', icon: 'fa-gamepad', description: 'カスタムロビーを作り、参加者とルールを整えます。', views: [
    { id: 'lobby', label: 'ロビー・参加者', icon: 'fa-users', description: 'ロビーを作成し、参加者をチームに割り当てます。', hint: '参加者が表示されないときは「参加者を再読み込み」を押してください。' },
    { id: 'settings', label: 'マップ・ルール', icon: 'fa-map', description: 'モードとマップ、ロビーのルールを設定します。', hint: 'モードとマップを選んでから「設定を適用」を押してください。' },
    { id: 'legends', label: '使用禁止レジェンド', icon: 'fa-ban', description: '使用を禁止するレジェンドを選びます。', hint: 'カードを押すと選択が切り替わります。' },
    { id: 'chat', label: 'ゲーム内チャット', icon: 'fa-comment', description: 'ロビーのチャットにメッセージを送ります。' },
  ] },
  { id: 'tournamentResults', label: '大会・結果', icon: 'fa-trophy', description: '大会、ポイント、試合の結果を扱います。', views: [
    { id: 'tournament', label: '大会管理', icon: 'fa-trophy', description: '大会を作成し、試合の記録先を選びます。', hint: '大会を選んだだけでは記録先は変わりません。「アクティブ化」すると、以降の試合がその大会へ記録されます。' },
    { id: 'points', label: 'ポイント設定', icon: 'fa-star', description: 'キル、ダメージ、順位などのポイントを設定します。', hint: '大会を選んでいるときは、その大会の設定を編集します。' },
    { id: 'history', label: '試合履歴・集計', icon: 'fa-list-check', description: '保存された試合を選び、結果・成績・集計を確認します。', hint: '試合を選ぶと詳細が開きます。複数試合の集計や、データの保存・読み込みもここから行えます。' },
  ] },
  { id: 'broadcast', label: '配信・共有', icon: 'fa-tower-broadcast', description: '配信の表示、カメラ、結果の共有を設定します。', views: [
    { id: 'overlaySettings', label: 'OBS表示', icon: 'fa-tv', description: '配信ソフトに重ねる表示を設定します。' },
    { id: 'camera', label: '自動カメラ', icon: 'fa-video', description: '観戦カメラを操作します。' },
    { id: 'discordSettings', label: 'Discord', icon: 'fa-comments', description: 'Discord への投稿を設定します。' },
    { id: 'matchReport', label: '結果レポート', icon: 'fa-file-lines', feature: 'match_report', description: '試合の結果レポートを送ります。' },
  ] },
  { id: 'automation', label: '自動進行', icon: 'fa-robot', description: '開始時刻や外部サービスとの連携を設定します。', views: [
    { id: 'schedule', label: '開始時刻・予約チャット', icon: 'fa-clock', description: '試合の開始時刻と予約チャットを設定します。' },
    { id: 'collaboration', label: '共同運営', icon: 'fa-people-group', description: '複数の運営者で設定を共有します。' },
    { id: 'customIntegration', label: 'カスタム連携・音声', icon: 'fa-plug', feature: 'custom_management', description: 'カスタムマッチ管理サービスと音声を連携します。' },
  ] },
  { id: 'advanced', label: '高度な設定', icon: 'fa-gear', advanced: true, description: '外部サービス、マップ、診断の設定です。', views: [
    { id: 'advanced', label: '高度な設定', icon: 'fa-sliders', description: '細かな動作を設定します。' },
    { id: 'apiSettings', label: '外部サービス・AI', icon: 'fa-key', description: '外部サービスと AI の接続を設定します。' },
    { id: 'mapSettings', label: 'マップ画像・座標', icon: 'fa-image', description: '試合マップと表示用画像の対応付け、座標の調整を行います。' },
    { id: 'maintenance', label: '診断・終了補助', icon: 'fa-stethoscope', description: 'コマンドの応答を確認し、困ったときの操作を行います。', hint: '強制終了は試合が止まらないときだけ使ってください。' },
  ] },
];

const FEATURE_WARNING_LABELS = { custom_management: 'カスタム連携', audio_triggers: '音声API', match_report: 'マッチレポート' };

const CONNECTION_TEXTS = {
  error: 'アプリのデータ準備に失敗しています',
  live: 'Hollowfallと接続中：試合データを受信しています',
  waiting: 'Hollowfallと接続中：試合データ待ち',
  offline: 'Hollowfallと未接続：ゲームを起動してください',
};
const HOME_CONNECTION = {
  live: ['Hollowfallと接続済み', '試合データを受信しています。ロビーの準備に進めます。'],
  waiting: ['Hollowfallと接続済み', 'ゲームと接続しています。試合データが届くのを待っています。'],
  offline: ['Hollowfallの起動・接続待ち', 'ゲームを起動オプション付きで起動してください。'],
  error: ['状態を確認できません', 'アプリが応答していません。アプリを起動し直してください。'],
};

const NOTICE_MS = 3000;
const STATUS_INTERVAL_MS = 5000;
const CAMERA_INTERVAL_MS = 3000;

export const state = {
  features: {}, // from the page's INITIAL_FEATURE_STATUS at start
  lastViewOfGroup: {},
  currentView: null,
  connection: null, // "connected" | "disconnected" | "error"
  connectionDetail: null, // "live" | "waiting" | "offline" | "error"
  lobbyPlayers: [],
  lobbyTeams: [],
  legendBanStatus: null,
  selectedTournament: null, // {id, name} chosen in the tournament view
  tokenRefused: false, // the program refused the page's token (it was restarted)
  updateChecked: false,
};

const views = {}; // id -> {init, show, poll}
export const runRefreshSingleFlight = createSingleFlight();

// ---- features -----------------------------------------------------------------

function normalizeFeature(name) {
  return String(name === undefined || name === null ? '' : name).trim().toLowerCase().replace(/[\s-]+/g, '_');
}
export function featureEnabled(name) {
  return state.features[normalizeFeature(name)] === true;
}
function findView(id) {
  for (const g of GROUPS) for (const v of g.views) if (v.id === id) return { group: g, view: v };
  return null;
}
function viewAvailable(view) {
  return !view.feature || featureEnabled(view.feature);
}
function availableViews(group) {
  return group.views.filter(viewAvailable);
}
function viewLabel(view) {
  if (view.id === 'customIntegration' && !featureEnabled('audio_triggers')) return 'カスタム連携';
  return view.label;
}

export function applyFeatureVisibility() {
  document.querySelectorAll('[data-features]').forEach((node) => {
    const names = node.dataset.features.split(/[\s,]+/).filter(Boolean);
    const on = names.some(featureEnabled);
    if (node.classList.contains('view')) node.dataset.featureOff = on ? '' : '1';
    else node.hidden = !on;
  });
  buildNavigation();
  const open = state.currentView && findView(state.currentView);
  if (!open || !viewAvailable(open.view)) showTab('home');
  else updateNavigationState(open.group, open.view);
}

export async function refreshFeatureStatus(validate) {
  try {
    const response = await request('/api/features' + (validate ? '?validate=1' : ''));
    if (!response.ok) return;
    const body = await response.json();
    if (body && body.features && typeof body.features === 'object') {
      state.features = Object.assign({}, body.features);
      applyFeatureVisibility();
    }
    if (validate && body && body.warnings && typeof body.warnings === 'object') {
      for (const [flag, text] of Object.entries(body.warnings)) {
        const label = FEATURE_WARNING_LABELS[flag] || flag;
        showNotification(label + 'のAPIに接続できません: ' + String(text), 'warning');
      }
    }
  } catch (e) {
    console.warn('feature status failed', e);
  }
}

// ---- navigation ---------------------------------------------------------------

function buildNavigation() {
  const nav = document.getElementById('group-nav');
  nav.replaceChildren();
  for (const g of GROUPS) {
    if (availableViews(g).length === 0) continue;
    nav.appendChild(el('button', {
      type: 'button', class: 'group-button' + (g.advanced ? ' advanced' : ''), dataset: { group: g.id },
      title: g.description, onclick: () => showGroup(g.id),
    }, [el('i', { class: 'fa-solid ' + g.icon }), ' ', g.label]));
  }
}

export function showGroup(groupId) {
  const group = GROUPS.find((g) => g.id === groupId);
  if (!group) return;
  const available = availableViews(group);
  const last = state.lastViewOfGroup[groupId];
  const target = available.find((v) => v.id === last) || available[0];
  showTab(target ? target.id : 'home');
}

export function showTab(viewId) {
  let found = findView(viewId);
  if (!found || !viewAvailable(found.view)) found = findView('home');
  const { group, view } = found;
  document.querySelectorAll('#views > .view').forEach((section) => {
    section.hidden = section.dataset.view !== view.id;
  });
  state.currentView = view.id;
  state.lastViewOfGroup[group.id] = view.id;
  updateNavigationState(group, view);
  const handler = views[view.id];
  if (handler && handler.show) {
    try {
      handler.show();
    } catch (e) {
      console.error(e);
    }
  }
}

function updateNavigationState(group, view) {
  document.querySelectorAll('#group-nav .group-button').forEach((b) => {
    b.classList.toggle('active', b.dataset.group === group.id);
  });
  const viewNav = document.getElementById('view-nav');
  viewNav.replaceChildren();
  const available = availableViews(group);
  if (available.length > 1) {
    for (const v of available) {
      viewNav.appendChild(el('button', {
        type: 'button', class: 'view-button' + (v.id === view.id ? ' active' : ''), dataset: { view: v.id },
        onclick: () => showTab(v.id),
      }, [el('i', { class: 'fa-solid ' + v.icon }), ' ', viewLabel(v)]));
    }
  }
  viewNav.hidden = available.length <= 1;
  document.getElementById('header-group').textContent = group.label;
  document.getElementById('header-view').textContent = viewLabel(view);
  document.getElementById('header-title').textContent = viewLabel(view);
  document.getElementById('header-description').textContent = view.description || group.description || '';
  const hint = document.getElementById('header-hint');
  hint.textContent = view.hint || '';
  hint.hidden = !view.hint;
}

// ---- notices and the response panel -------------------------------------------

export function showNotification(message, type) {
  // After the program refused the page's token every request fails the same way;
  // the restart notice says why, so the failures add no toast of their own.
  if (state.tokenRefused && type === 'error') return null;
  const box = el('div', { class: 'notification ' + (type || 'success'), role: type === 'error' ? 'alert' : 'status' }, [String(message)]);
  document.getElementById('notifications').appendChild(box);
  setTimeout(() => box.remove(), NOTICE_MS);
  return box;
}

export function updateResponsePanel(data) {
  const panel = document.getElementById('response-panel');
  let text;
  try {
    text = JSON.stringify(data, null, 2);
  } catch (e) {
    text = String(data);
  }
  panel.textContent = text === undefined ? String(data) : text;
}

// ---- commands -----------------------------------------------------------------

function afterCommand(route) {
  if (route === '/create_lobby' || route === '/schedule_autostart') {
    setTimeout(() => {
      const lobby = views.lobby;
      if (lobby && lobby.reloadPlayers) lobby.reloadPlayers(false);
    }, 1000);
  }
}

// Sends a form's body as JSON; the button shows "送信中..." while it runs.
export async function submitForm(route, body, button) {
  const original = button ? [...button.childNodes] : null;
  if (button) {
    button.disabled = true;
    button.textContent = '送信中...';
  }
  try {
    let response;
    try {
      response = await request(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body === undefined ? {} : body) });
    } catch (e) {
      showNotification('ネットワークエラーが発生しました', 'error');
      return null;
    }
    const reply = await readReply(response);
    let data;
    if (reply.empty) data = { success: response.ok, message: response.ok ? 'アクションが正常に完了しました' : 'アクションが失敗しました' };
    else if (reply.parseError) data = { success: false, message: 'サーバー応答エラー: ' + reply.parseError.message };
    else data = reply.data;
    updateResponsePanel(data);
    const failed = !response.ok || reply.parseError || (data && typeof data === 'object' && (data.success === false || data.error !== undefined));
    const message = data && typeof data === 'object' && data.message ? data.message : (failed ? 'アクションが失敗しました' : 'アクションが正常に完了しました');
    showNotification(String(message), failed ? 'error' : 'success');
    if (!failed) afterCommand(route);
    return { ok: !failed, status: response.status, data };
  } finally {
    if (button) {
      button.disabled = false;
      button.replaceChildren(...original);
    }
  }
}

// The same for buttons without a form.
export async function sendRequest(route, method, body) {
  const m = (method || 'POST').toUpperCase();
  const init = { method: m };
  if (m !== 'GET' && m !== 'HEAD' && body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await request(route, init);
  } catch (e) {
    showNotification('ネットワークエラーが発生しました', 'error');
    return null;
  }
  const reply = await readReply(response);
  const data = reply.parseError ? null : reply.data;
  if (reply.empty) updateResponsePanel({ status: response.status });
  else updateResponsePanel(reply.parseError ? reply.text : data);
  const obj = data && typeof data === 'object' ? data : {};
  if (!response.ok) {
    const reason = obj.message || obj.error || ('HTTP ' + response.status + ' ' + response.statusText).trim();
    showNotification('エラー: ' + reason, 'error');
    return { ok: false, status: response.status, data };
  }
  if (reply.empty) {
    showNotification(route + ' 完了（空のレスポンス）', 'warning');
    return { ok: true, status: response.status, data: null };
  }
  if (obj.success === false) {
    showNotification(obj.message || route + ' が失敗しました', 'error');
    return { ok: false, status: response.status, data };
  }
  showNotification(obj.message || route + ' が正常に完了しました', 'success');
  afterCommand(route);
  return { ok: true, status: response.status, data };
}

// ---- connection status --------------------------------------------------------

function connectionDetailOf(health) {
  if (!health || typeof health !== 'object') return 'error';
  const store = health.data_store;
  if (!store || store.available !== true) return 'error';
  if (health.websocket_connected === true) {
    return health.game_data && health.game_data.available === true ? 'live' : 'waiting';
  }
  return 'offline';
}

function showConnection(detail) {
  state.connectionDetail = detail;
  state.connection = detail === 'error' ? 'error' : (detail === 'offline' ? 'disconnected' : 'connected');
  const strip = document.getElementById('connection-status');
  strip.dataset.state = detail;
  document.getElementById('connection-status-text').textContent = CONNECTION_TEXTS[detail];
  const step = document.getElementById('home-step-connect');
  step.dataset.state = detail;
  document.getElementById('home-connection-label').textContent = HOME_CONNECTION[detail][0];
  document.getElementById('home-connection-hint').textContent = HOME_CONNECTION[detail][1];
}

export async function checkConnection() {
  let detail = 'error';
  try {
    const response = await request('/health-check', { cache: 'no-store' });
    if (response.ok) detail = connectionDetailOf(await response.json());
  } catch (e) {
    detail = 'error';
  }
  showConnection(detail);
}

// ---- update notice ------------------------------------------------------------

async function checkForUpdate() {
  if (state.updateChecked) return;
  state.updateChecked = true;
  let body;
  try {
    const response = await request('/api/app/update-check');
    if (!response.ok) {
      console.warn('update check failed: HTTP ' + response.status);
      return;
    }
    body = await response.json();
  } catch (e) {
    console.warn('update check failed', e);
    return;
  }
  if (!body || body.update_available !== true || !body.latest || typeof body.latest !== 'object') return;
  showUpdateDialog(body);
}

function showUpdateDialog(body) {
  const latest = body.latest;
  document.getElementById('update-title').textContent = latest.title || ('Velmora ' + (latest.version || ''));
  document.getElementById('update-version').textContent = latest.version || '';
  document.getElementById('update-current').textContent = body.current_version || '';
  const list = document.getElementById('update-releases');
  list.replaceChildren();
  const releases = Array.isArray(body.releases) && body.releases.length ? body.releases : [latest];
  for (const r of releases) {
    if (!r || typeof r !== 'object') continue;
    list.appendChild(el('div', { class: 'release' }, [
      el('h3', {}, [String(r.version || ''), ' ', String(r.title || '')]),
      el('p', { class: 'changelog' }, [r.changelog ? String(r.changelog) : '変更内容は登録されていません。']),
    ]));
  }
  document.getElementById('update-file').textContent = latest.file_name
    ? String(latest.file_name) + '（' + V.formatMegabytes(latest.file_size) + ' MB）'
    : '更新用 exe は登録されていません。';
  const install = document.getElementById('update-install');
  install.disabled = !latest.download_url;
  const dialog = document.getElementById('update-dialog');
  if (!dialog.open) dialog.showModal();
}

async function installUpdate() {
  const button = document.getElementById('update-install');
  const original = [...button.childNodes];
  button.disabled = true;
  button.textContent = 'ダウンロード中...';
  try {
    const response = await request('/api/app/update-install', { method: 'POST' });
    const reply = await readReply(response);
    const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
    const failed = !response.ok || data.success === false;
    showNotification(data.message || (failed ? 'アクションが失敗しました' : 'アクションが正常に完了しました'), failed ? 'error' : 'success');
  } catch (e) {
    showNotification('ネットワークエラーが発生しました', 'error');
  } finally {
    button.replaceChildren(...original);
    button.disabled = false;
  }
}

// ---- setup guide --------------------------------------------------------------

let guideWaiters = [];
let guideSettled = false;
function settleGuide() {
  if (guideSettled) return;
  guideSettled = true;
  const waiters = guideWaiters;
  guideWaiters = [];
  for (const fn of waiters) {
    try {
      fn();
    } catch (e) {
      console.error(e);
    }
  }
}
// Runs fn once the start-up setup guide is out of the way (at once when it is).
export function afterSetupGuide(fn) {
  if (guideSettled) fn();
  else guideWaiters.push(fn);
}

export function openSetupGuide() {
  const d = document.getElementById('setup-guide');
  if (!d.open) d.showModal();
}
function closeSetupGuide() {
  const d = document.getElementById('setup-guide');
  if (d.open) d.close();
}

async function loadSetupGuideStatus() {
  try {
    const response = await request('/setup-guide/status');
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const body = await response.json();
    if (body && typeof body.launch_option === 'string' && body.launch_option) {
      document.getElementById('launch-option-text').textContent = body.launch_option;
    }
    if (body && body.show === true) {
      openSetupGuide();
      return;
    }
  } catch (e) {
    console.warn('setup guide status failed', e);
  }
  settleGuide();
}

async function copyLaunchOption() {
  const text = document.getElementById('launch-option-text').textContent;
  try {
    await navigator.clipboard.writeText(text);
    showNotification('起動オプションをコピーしました', 'success');
  } catch (e) {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('launch-option-text'));
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    showNotification('テキストを選択しました。コピーしてください', 'warning');
  }
}

async function confirmSetupGuide() {
  let ok = false;
  try {
    const response = await request('/setup-guide/dismiss', { method: 'POST' });
    const reply = await readReply(response);
    ok = response.ok && reply.data && reply.data.success === true;
  } catch (e) {
    ok = false;
  }
  if (ok) {
    closeSetupGuide();
    showNotification('初回設定ガイドを確認済みにしました', 'success');
  } else {
    showNotification('確認済みの保存に失敗しました', 'error');
  }
}

// ---- diagnostics --------------------------------------------------------------

function prepareShellControls() {
  document.addEventListener('click', (event) => {
    const opener = event.target.closest('[data-open-view]');
    if (opener) {
      event.preventDefault();
      showTab(opener.dataset.openView);
      return;
    }
    if (event.target.closest('[data-action="open-setup-guide"]')) {
      event.preventDefault();
      openSetupGuide();
    }
  });
  document.getElementById('launch-option-copy').addEventListener('click', copyLaunchOption);
  document.getElementById('setup-guide-confirm').addEventListener('click', confirmSetupGuide);
  document.getElementById('setup-guide-close').addEventListener('click', closeSetupGuide);
  document.getElementById('setup-guide').addEventListener('close', settleGuide);
  document.getElementById('update-install').addEventListener('click', installUpdate);
  document.getElementById('update-close').addEventListener('click', () => document.getElementById('update-dialog').close());
}

// ---- pop-up windows ------------------------------------------------------------

// Opens (or brings to the front) the named pop-up that refreshes itself (common.js
// openPopup); says so when the browser refuses. The window, or null.
export function openPopupWindow(name, options) {
  const { win } = V.openPopup(name, options);
  if (!win) showNotification('ウィンドウを開けませんでした。', 'error');
  return win;
}

// ---- a restarted program ------------------------------------------------------

// The program makes a new operation token at every start, so a page left open across
// a restart is refused on every request. The first refusal shows one notice with a
// reload button; the page's own failure toasts stay away from then on.
function showRestartNotice() {
  if (state.tokenRefused) return;
  state.tokenRefused = true;
  document.body.appendChild(el('div', { id: 'restart-notice', class: 'restart-notice', role: 'alert' }, [
    el('p', { text: 'Velmoraが再起動されました。この画面の操作は受け付けられません。ページを再読み込みしてください。' }),
    el('button', { type: 'button', id: 'restart-notice-reload', class: 'primary', text: '再読み込み', onclick: () => window.location.reload() }),
  ]));
}

// ---- views --------------------------------------------------------------------

// A view script registers {init, show, poll, pollMs}: init once at page start, show
// each time the view opens, poll on its own timer while the view is open.
export function registerView(id, handlers) {
  views[id] = handlers;
}

function startViewPolls() {
  for (const [id, h] of Object.entries(views)) {
    if (!h.poll) continue;
    setInterval(() => {
      if (state.currentView === id && !document.hidden) runRefreshSingleFlight('poll-' + id, h.poll);
    }, h.pollMs || CAMERA_INTERVAL_MS);
  }
}

// ---- start --------------------------------------------------------------------

let started = false;
export function start() {
  if (started) return;
  started = true;
  state.features = Object.assign({}, globalThis.INITIAL_FEATURE_STATUS || {});
  onTokenRefused(showRestartNotice);
  prepareShellControls();
  // 1. Feature flags, navigation, home.
  applyFeatureVisibility();
  showTab('home');
  // 2. Status once, then the update check; the setup guide.
  runRefreshSingleFlight('system-status', checkConnection).then(checkForUpdate);
  loadSetupGuideStatus();
  // 3. Status every 5 s; view polls (the camera view's settings every 3 s).
  setInterval(() => runRefreshSingleFlight('system-status', checkConnection), STATUS_INTERVAL_MS);
  startViewPolls();
  // 4. The views' forms (the lobby's reads its data quietly a second later).
  for (const [id, h] of Object.entries(views)) {
    if (!h.init) continue;
    try {
      h.init();
    } catch (e) {
      console.error('view ' + id + ' failed to start', e);
    }
  }
  // The moment the shell started, for the tests' start-up figure.
  performance.mark('dashboard-ready');
}

// A registered view's handlers (views reach each other's operations this way).
export function view(id) {
  return views[id];
}
