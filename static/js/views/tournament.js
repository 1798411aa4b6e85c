// The tournament view "tournament": the tournament list, one selected tournament in
// detail (its custom link, lifecycle buttons, bounty targets, match history, standings
// and weapon and item totals) and the two status displays that follow the active
// tournament (the sidebar block and the status bar badge). Its rules are in
// tournament-model.js, its dialogs in tournament-dialogs.js, publishing and transfer
// in tournament-transfer.js, the standings sections and windows in
// tournament-standings.js, the AI builder dialog in tournament-ai-builder.js.
import * as V from '../common.js';
import { el, text } from '../common.js';
import { callJSON, succeeded } from '../request.js';
import { mapDisplayName, mapNames } from '../map-names.js';
import * as D from '../shell.js';
import * as History from './history.js';
import { reloadPublicResults } from './customIntegration.js';
import { standingsSection, loadWeapons, bountySection as standingsBountySection, openPointsWindow, openStandingsWindow } from './tournament-standings.js';
import { STATUS_LABELS, actionsOf, badgeState, createdDate, forceQuestion, linkBody, linkOptions, matchTime, pointsOn, stat, statusKind, usableId } from './tournament-model.js';
import { addMatchDialog, createDialog, loadCustoms, loadTemplates, openAddMatch, openCreateDialog, registerMatches } from './tournament-dialogs.js';
import { aiBuilderDialog, openAIBuilder } from './tournament-ai-builder.js';
import { exportStandings, exportTransfer, importChosenFile, publishResults } from './tournament-transfer.js';


const $ = (id) => document.getElementById(id);

const STATUS_POLL_MS = 15000;
const STATUS_FIRST_MS = 1500;

export const state = {
  list: [],
  customs: null, // null until fetched
  customsError: '',
  customsLoading: false,
  selectedId: null,
  selected: null, // the selected tournament's row
  selectionToken: 0,
  listToken: 0,
  panelGen: 0,
  historyToken: 0,
  addMatchTournament: null,
  ticked: [],
  templates: [],
  registerToken: 0,
  bulkRunning: false,
};
// The active tournament as the last status poll saw it; readable by every view.
D.state.activeTournament = null;

// One request of the page's API; a request that throws counts as an answer without
// success that carries the failure's text.
export const call = (route, method, body) => callJSON(route, method, body);
export { succeeded };
export const errorOf = (r, fallback) => text((r.data && (r.data.error || r.data.message)) || fallback);
export const tournamentRoute = (id, rest) => '/api/tournaments/' + encodeURIComponent(String(id)) + (rest || '');

export function notify(message, type) {
  D.showNotification(message, type || 'success');
}

// A colour dot of a team.
function dot(entry) {
  return el('span', { class: 'team-dot', style: 'background:' + V.teamColor(V.displayTeamNumber(entry)) });
}

function statusBadge(t) {
  const kind = statusKind(t);
  return el('span', { class: 'tournament-badge ' + kind, text: STATUS_LABELS[kind] });
}

// ---- markup -------------------------------------------------------------------------

function buildView() {
  const root = $('view-tournament');
  root.replaceChildren(
    el('div', { class: 'tournament-layout' }, [
      el('aside', { class: 'tournament-side' }, [
        el('div', { class: 'panel' }, [
          el('div', { class: 'panel-title' }, [
            el('h3', { text: '大会一覧' }),
            el('button', { type: 'button', id: 'tournament-refresh', title: '再読み込み', 'aria-label': '再読み込み', onclick: () => loadList() }, [el('i', { class: 'fa-solid fa-rotate' })]),
            el('button', { type: 'button', id: 'tournament-import', title: 'インポート', 'aria-label': 'インポート', onclick: () => $('tournament-import-file').click() }, [el('i', { class: 'fa-solid fa-file-import' })]),
            el('button', { type: 'button', id: 'tournament-create-open', title: '新規大会作成', 'aria-label': '新規大会作成', onclick: () => openCreateDialog(null) }, [el('i', { class: 'fa-solid fa-plus' })]),
            el('button', { type: 'button', id: 'tournament-ai-builder', title: 'AIで大会を作成', 'aria-label': 'AIで大会を作成', onclick: () => openAIBuilder() }, [el('i', { class: 'fa-solid fa-wand-magic-sparkles' })]),
          ]),
          el('input', { type: 'file', id: 'tournament-import-file', accept: '.json,application/json', hidden: true, onchange: importChosenFile }),
          el('p', { id: 'tournamentActiveBanner', class: 'active-banner', hidden: true }),
          el('div', { id: 'tournamentList', class: 'tournament-list' }),
        ]),
        el('div', { class: 'panel', id: 'tournament-customs-panel', dataset: { features: 'custom_management' }, hidden: !D.featureEnabled('custom_management') }, [
          el('div', { class: 'panel-title' }, [
            el('h3', { text: 'Lobbykeeper カスタム' }),
            el('button', { type: 'button', id: 'tournament-customs-refresh', title: '再読み込み', 'aria-label': '再読み込み', onclick: () => loadCustoms() }, [el('i', { class: 'fa-solid fa-rotate' })]),
          ]),
          el('div', { id: 'tournament-customs', class: 'tournament-customs' }, [el('p', { class: 'empty', text: '未取得' })]),
        ]),
        el('div', { class: 'panel' }, [
          el('div', { class: 'panel-title' }, [
            el('h3', { text: 'テンプレート' }),
            el('button', { type: 'button', id: 'tournament-templates-refresh', title: '再読み込み', 'aria-label': '再読み込み', onclick: () => loadTemplates() }, [el('i', { class: 'fa-solid fa-rotate' })]),
          ]),
          el('div', { id: 'tournament-templates' }, [el('p', { class: 'empty', text: 'テンプレートなし' })]),
        ]),
      ]),
      el('div', { id: 'tournamentDetailsContent', class: 'panel tournament-details' }, [emptyDetails()]),
    ]),
  );
  document.body.append(createDialog(), addMatchDialog(), aiBuilderDialog());
}

function emptyDetails() {
  return el('p', { class: 'empty', text: '大会を選択すると詳細が表示されます' });
}

// ---- the list -------------------------------------------------------------------------

export async function loadList() {
  const token = ++state.listToken;
  const r = await call('/api/tournaments');
  if (token !== state.listToken) return false;
  if (!succeeded(r)) {
    notify('大会一覧の取得に失敗しました', 'error');
    return false;
  }
  state.list = Array.isArray(r.data.tournaments) ? r.data.tournaments : [];
  renderList();
  refreshStatus();
  return true;
}

function renderList() {
  const box = $('tournamentList');
  if (state.list.length === 0) {
    box.replaceChildren(el('p', { class: 'empty', text: '大会がありません。「+」ボタンで作成してください。' }));
    return;
  }
  box.replaceChildren(...state.list.map((t) => {
    const kind = statusKind(t);
    const row = el('div', {
      class: 'tournament-item ' + kind + (String(t.id) === String(state.selectedId) ? ' selected' : ''),
      dataset: { tournamentId: String(t.id) }, role: 'button', tabindex: '0',
      onclick: () => selectTournament(t.id),
      onkeydown: (e) => { if (e.key === 'Enter') selectTournament(t.id); },
    }, [
      el('div', { class: 'tournament-item-head' }, [el('span', { class: 'tournament-name', text: t.name }), ' ', statusBadge(t)]),
      el('div', { class: 'tournament-item-meta' }, [
        el('span', { text: stat(t, 'match_count') + ' マッチ' }),
        text(t.custom_name).trim() ? el('span', { class: 'tournament-custom', text: t.custom_name }) : null,
        el('span', { text: createdDate(t.created_at) }),
      ]),
    ]);
    return row;
  }));
}

function markSelected() {
  document.querySelectorAll('#tournamentList .tournament-item').forEach((row) => {
    row.classList.toggle('selected', row.dataset.tournamentId === String(state.selectedId));
  });
}

// ---- status displays --------------------------------------------------------------------

async function pollStatus() {
  const r = await call('/api/tournaments/active');
  const t = succeeded(r) && r.data.active === true && r.data.tournament && typeof r.data.tournament === 'object' ? r.data.tournament : null;
  const block = $('recording-target');
  const banner = $('tournamentActiveBanner');
  if (t) {
    D.state.activeTournament = { id: t.id, name: text(t.name), customName: text(t.custom_name) };
    $('recording-target-name').textContent = text(t.name);
    $('recording-target-count').textContent = stat(t, 'match_count') + ' マッチ';
    block.hidden = false;
    $('home-tournament-name').textContent = text(t.name);
    $('home-tournament-count').textContent = stat(t, 'match_count') + ' マッチ';
    if (banner) {
      banner.textContent = 'アクティブ: ' + text(t.name);
      banner.hidden = false;
    }
  } else {
    D.state.activeTournament = null;
    block.hidden = true;
    $('home-tournament-name').textContent = '大会は選択されていません';
    $('home-tournament-count').textContent = '';
    if (banner) banner.hidden = true;
  }
  updateBadge();
}
export function refreshStatus() {
  return D.runRefreshSingleFlight('tournament-status', pollStatus);
}

function updateBadge() {
  const badge = $('tournament-status-badge');
  const b = badgeState(D.state.activeTournament, state.selected);
  if (!b) {
    badge.hidden = true;
    return;
  }
  badge.hidden = false;
  badge.classList.toggle('muted', b.muted);
  badge.title = b.tooltip;
  $('tournament-status-label').textContent = b.label;
  $('tournament-status-name').textContent = b.name;
}

// The badge and the sidebar's button: this view with the active tournament, else the selected one.
function jumpToTournament() {
  const target = D.state.activeTournament ? D.state.activeTournament.id : (state.selected ? state.selected.id : null);
  D.showTab('tournament');
  if (target !== null && target !== undefined) selectTournament(target);
}

// ---- selection and details --------------------------------------------------------------

export async function selectTournament(id) {
  const token = ++state.selectionToken;
  state.selectedId = id;
  markSelected();
  const [t, s, b] = await Promise.all([call(tournamentRoute(id)), call(tournamentRoute(id, '/standings')), call(tournamentRoute(id, '/bounty'))]);
  if (token !== state.selectionToken) return;
  if (succeeded(t) && t.data.tournament && typeof t.data.tournament === 'object') {
    const row = t.data.tournament;
    state.selected = row;
    D.state.selectedTournament = { id: row.id, name: text(row.name), custom_name: text(row.custom_name) };
    renderDetails(row, succeeded(s) ? s.data : {}, succeeded(b) && b.data.bounty && typeof b.data.bounty === 'object' ? b.data.bounty : {});
    // Without its standings the view would read "0 マッチ / 0 参加者": say that the load failed.
    if (!succeeded(s)) notify('大会詳細の取得に失敗しました', 'error');
    const points = D.view('points');
    if (points && typeof points.reload === 'function') points.reload({ silent: true });
  } else {
    state.selected = null;
    D.state.selectedTournament = { id, name: '', custom_name: '' };
    notify('大会詳細の取得に失敗しました', 'error');
  }
  updateBadge();
}

function renderDetails(t, standings, bounty) {
  const gen = ++state.panelGen;
  const on = pointsOn(t);
  const custom = text(t.custom_name).trim();
  const channel = text(t.custom_notification_channel).trim();
  const players = Array.isArray(standings.standings) ? standings.standings : [];
  const matchCount = Number(standings.match_count) || 0;
  const actions = actionsOf(t);
  const history = el('div', { class: 'tournament-history-list' });
  const historyCount = el('span', { class: 'tournament-history-count' });
  const weaponArea = el('div', { class: 'tournament-weapons' });
  const content = [
    el('header', { class: 'tournament-head' }, [el('h2', { text: t.name }), ' ', statusBadge(t)]),
    text(t.description) !== '' ? el('p', { class: 'tournament-description', text: t.description }) : null,
    el('p', { class: 'tournament-meta' }, [
      el('span', { text: matchCount + ' マッチ' }),
      el('span', { text: players.length + ' 参加者' }),
      custom ? el('span', { text: '公開カスタム: ' + custom }) : null,
      channel ? el('span', { text: '通知チャンネル: ' + channel }) : null,
      el('span', { text: createdDate(t.created_at) }),
    ]),
    D.featureEnabled('custom_management') ? linkRow(t) : null,
    el('div', { class: 'toolbar tournament-actions' }, [
      actions.activate ? el('button', { type: 'button', class: 'primary', dataset: { action: 'activate' }, text: 'アクティブにする', onclick: () => activate(t.id, false) }) : null,
      actions.deactivate ? el('button', { type: 'button', dataset: { action: 'deactivate' }, text: '非アクティブにする', onclick: () => deactivate(t.id) }) : null,
      actions.complete ? el('button', { type: 'button', dataset: { action: 'complete' }, text: '完了にする', onclick: () => complete(t.id) }) : null,
      el('button', { type: 'button', dataset: { action: 'add-match' }, text: 'マッチ追加', onclick: () => openAddMatch(t.id) }),
      D.featureEnabled('custom_management') ? el('button', { type: 'button', dataset: { action: 'publish' }, text: '公開結果を送信', onclick: (e) => publishResults(t, e.currentTarget) }) : null,
      el('button', { type: 'button', dataset: { action: 'standings-window' }, text: '総合順位ウィンドウ', onclick: () => openStandingsWindow(t.id) }),
      el('button', { type: 'button', dataset: { action: 'export-csv' }, text: 'CSV出力', onclick: () => exportStandings(t.id, 'csv') }),
      el('button', { type: 'button', dataset: { action: 'export-json' }, text: 'JSON出力', onclick: () => exportStandings(t.id, 'json') }),
      el('button', { type: 'button', dataset: { action: 'transfer-export' }, text: '移行用エクスポート', onclick: () => exportTransfer(t.id) }),
      el('button', { type: 'button', class: 'danger', dataset: { action: 'delete' }, text: '削除', onclick: () => removeTournament(t.id) }),
    ]),
    bountySection(t, standings, bounty),
    el('section', { class: 'tournament-history' }, [
      el('div', { class: 'panel-title' }, [
        el('h3', {}, ['この大会のマッチ履歴', ' ', historyCount]),
        el('button', { type: 'button', class: 'tournament-history-refresh', text: '履歴を更新', onclick: () => loadHistory(t.id, gen, history, historyCount) }),
      ]),
      el('p', { class: 'hint', text: 'この大会に記録されたマッチです。「詳細を見る」で試合履歴の詳細を開きます。' }),
      history,
    ]),
    standingsSection(standings, bounty, on),
    weaponArea,
  ];
  $('tournamentDetailsContent').replaceChildren(...content.filter(Boolean));
  loadHistory(t.id, gen, history, historyCount);
  if (matchCount > 0) weaponSection(t.id, gen, weaponArea);
}

// ---- custom link ------------------------------------------------------------------------

function linkRow(t) {
  const select = el('select', { class: 'tournament-link-select', 'aria-label': '公開カスタム' });
  const error = el('span', { class: 'error', role: 'alert' });
  const row = el('div', { class: 'tournament-link' }, [el('label', {}, ['公開カスタム', ' ', select]),
    el('button', { type: 'button', class: 'tournament-link-save', text: '紐付けを保存', onclick: () => saveLink(t, select, error) }), error]);
  const fill = () => {
    const customs = state.customs || [];
    const options = linkOptions(customs, t.custom_name);
    select.replaceChildren(...options.map((o) => el('option', { value: o.value, text: o.label })));
    select.value = text(t.custom_name).trim();
    error.textContent = customs.length === 0 ? 'カスタム一覧を取得できませんでした（API設定を確認してください）' : '';
  };
  if (state.customs === null) loadCustoms().then(() => { if (row.isConnected) fill(); });
  fill();
  return row;
}

async function saveLink(t, select, error) {
  const body = linkBody(select.value, state.customs || [], t);
  error.textContent = '';
  const r = await call(tournamentRoute(t.id), 'PUT', body);
  if (!succeeded(r)) {
    const message = errorOf(r, '紐付けの保存に失敗しました');
    error.textContent = message;
    notify('紐付け保存エラー: ' + message, 'error');
    return;
  }
  notify(body.custom_name ? '公開カスタム「' + body.custom_name + '」を紐付けました' : '公開カスタムの紐付けを解除しました');
  await loadList();
  await selectTournament(t.id);
  reloadPublicStatus();
}

function reloadPublicStatus() {
  return reloadPublicResults();
  return null;
}

// ---- lifecycle ---------------------------------------------------------------------------------

async function afterLifecycle(id) {
  await loadList();
  await selectTournament(id);
  await refreshStatus();
}

async function activate(id, force) {
  const r = await call(tournamentRoute(id, '/activate'), 'POST', { force: force === true });
  if (succeeded(r)) {
    notify('大会をアクティブにしました');
    await afterLifecycle(id);
    bulkReload();
    return;
  }
  if (r.data && r.data.error_code === 'ALREADY_ACTIVE' && !force) {
    if (window.confirm(forceQuestion(r.data.error))) await activate(id, true);
    return;
  }
  notify(errorOf(r, 'アクティブ化に失敗しました'), 'error');
}

async function deactivate(id) {
  const r = await call(tournamentRoute(id, '/deactivate'), 'POST');
  if (!succeeded(r)) {
    notify(errorOf(r, '非アクティブ化に失敗しました'), 'error');
    return;
  }
  notify('大会を非アクティブにしました');
  await afterLifecycle(id);
}

async function complete(id) {
  if (!window.confirm('この大会を完了状態にしますか？')) return;
  const r = await call(tournamentRoute(id, '/complete'), 'POST');
  if (!succeeded(r)) {
    notify(errorOf(r, '完了処理に失敗しました'), 'error');
    return;
  }
  notify('大会を完了しました');
  await afterLifecycle(id);
}

async function removeTournament(id) {
  if (!window.confirm('この大会を削除しますか？マッチデータは保持されます。')) return;
  const r = await call(tournamentRoute(id), 'DELETE');
  if (!succeeded(r)) {
    notify(errorOf(r, '削除に失敗しました'), 'error');
    return;
  }
  notify('大会を削除しました');
  state.selectionToken++;
  state.panelGen++;
  state.selectedId = null;
  state.selected = null;
  D.state.selectedTournament = null;
  $('tournamentDetailsContent').replaceChildren(emptyDetails());
  await loadList();
  updateBadge();
}

// The maintenance view's button: stop recording into the active tournament.
async function endRecording() {
  const active = D.state.activeTournament;
  if (!active) {
    notify('アクティブな大会がありません', 'error');
    return;
  }
  if (!window.confirm('アクティブな大会を解除しますか？\n解除後は新しいマッチが大会に追加されなくなります。')) return;
  const r = await call(tournamentRoute(active.id, '/deactivate'), 'POST');
  if (!succeeded(r)) {
    notify(errorOf(r, '解除に失敗しました'), 'error');
    return;
  }
  D.state.activeTournament = null;
  notify('大会を解除しました');
  await refreshStatus();
  await loadList();
  if (String(state.selectedId) === String(active.id)) await selectTournament(active.id);
}

// ---- match history of the tournament -------------------------------------------------------------

async function loadHistory(id, gen, box, count) {
  const token = ++state.historyToken;
  const r = await call(tournamentRoute(id, '/matches'));
  if (token !== state.historyToken || gen !== state.panelGen || String(id) !== String(state.selectedId)) return;
  if (!succeeded(r)) {
    count.textContent = '';
    box.replaceChildren(el('p', { class: 'error', text: '履歴を取得できませんでした。「履歴を更新」で再試行してください。' }));
    return;
  }
  const rows = (Array.isArray(r.data.matches) ? r.data.matches : []).filter((m) => m && usableId(m.id));
  count.textContent = '(' + rows.length + '件)';
  if (rows.length === 0) {
    box.replaceChildren(el('p', { class: 'empty', text: 'この大会に記録されたマッチはまだありません。大会を開始してから試合を行うと記録されます。過去の試合は「マッチ追加」で追加できます。' }));
    return;
  }
  const mapTable = await mapNames.table(rows.map((m) => text(m.map).trim()));
  if (token !== state.historyToken || gen !== state.panelGen || String(id) !== String(state.selectedId)) return;
  box.replaceChildren(...rows.map((m) => el('div', { class: 'tournament-match', dataset: { matchId: String(m.id) } }, [
    el('span', { class: 'tournament-match-title', text: '#' + m.id + ' ' + (mapDisplayName(text(m.map).trim(), mapTable) || '不明') }),
    el('span', { class: 'hint', text: matchTime(m.start_timestamp) }),
    el('button', { type: 'button', text: '詳細を見る', onclick: () => openMatch(m.id, id) }),
    el('button', { type: 'button', class: 'danger', title: '大会から外す', 'aria-label': '大会から外す', text: '×', onclick: () => unlinkMatch(id, m.id) }),
  ])));
}

function openMatch(matchId, tournamentId) {
  D.showTab('history');
  History.openMatchInView(matchId, { fromTournamentId: tournamentId });
}

async function unlinkMatch(id, matchId) {
  if (!window.confirm('マッチ #' + matchId + ' をこの大会から外しますか？マッチデータは保持されます。')) return;
  const r = await call(tournamentRoute(id, '/matches/' + encodeURIComponent(String(matchId))), 'DELETE');
  if (!succeeded(r)) {
    notify(errorOf(r, '大会からの削除に失敗しました'), 'error');
    return;
  }
  notify('マッチを大会から外しました');
  await selectTournament(id);
}

// ---- bulk reload -----------------------------------------------------------------------------------------

// Reloads, read-only, the tournament list and status and every view that offers a
// quiet reload; each failure is only logged.
export async function bulkReload() {
  if (state.bulkRunning) return;
  state.bulkRunning = true;
  try {
    const jobs = [loadList(), refreshStatus()];
    if (D.featureEnabled('custom_management')) jobs.push(loadCustoms(), reloadPublicStatus());
    for (const id of D.GROUPS.flatMap((g) => g.views.map((v) => v.id))) {
      if (id === 'tournament') continue;
      const v = D.view(id);
      if (v && typeof v.reload === 'function') jobs.push(Promise.resolve().then(() => v.reload({ silent: true })));
    }
    const results = await Promise.allSettled(jobs);
    for (const r of results) if (r.status === 'rejected') console.warn('bulk reload failed', r.reason);
    notify('大会と各設定を読み込みました');
  } finally {
    state.bulkRunning = false;
  }
}

// ---- the standings, bounty and weapon sections (tournament-standings.js) ------------------------------

function bountySection(t, standings, bounty) {
  return standingsBountySection(t, standings, bounty, () => selectTournament(t.id));
}
function weaponSection(id, gen, area) {
  return loadWeapons(id, area, () => gen === state.panelGen && String(id) === String(state.selectedId));
}

// ---- start -------------------------------------------------------------------------------------------

function init() {
  buildView();
  $('tournament-status-badge').addEventListener('click', jumpToTournament);
  $('recording-target-open').addEventListener('click', jumpToTournament);
  $('end-tournament-recording').addEventListener('click', endRecording);
  // The match history view's buttons that hand over to this view and its windows.
  const register = $('history-register-tournament');
  if (register) {
    register.hidden = false;
    register.addEventListener('click', () => {
      registerMatches(History.selectedIds(), (matchId) => History.deselect(matchId));
    });
  }
  const points = $('history-points-window');
  if (points) {
    points.hidden = false;
    points.addEventListener('click', () => openPointsWindow());
  }
  setTimeout(() => {
    refreshStatus();
    setInterval(() => refreshStatus(), STATUS_POLL_MS);
  }, STATUS_FIRST_MS);
  D.afterSetupGuide(() => refreshStatus());
  $('setup-guide').addEventListener('close', () => refreshStatus());
}


D.registerView('tournament', {
  init,
  show() {
    loadList();
    if (D.featureEnabled('custom_management') && state.customs === null) loadCustoms();
  },
  reload: () => loadList(),
  selectTournament,
});
