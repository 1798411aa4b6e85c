// The match history view: the list of recorded matches with its kept selection and
// the selected teams, one match's details (teams, players, weapons, items, points,
// combat timeline, player detail), the totals over ticked matches, deletion, the match
// export and import; and the button of the live match window (history-live.js).
// The pure parts are exported for Node's test runner.
import * as V from '../common.js';
import { el } from '../common.js';
import { request, requestJSON, readReply, latestOnly } from '../request.js';
import * as D from '../shell.js';
import * as MovementReplay from '../replay/replay.js';
import { MEDALS, aggregatePlayers, aggregateTeams, exportNotice, importNotice, importPlan, matchExportName, shortStart, text } from './history-model.js';
import { mapDisplayName, mapNames } from '../map-names.js';
import { closePlayer, detailsArea, openMatch, section } from './history-details.js';


const $ = (id) => document.getElementById(id);

const SELECTED_TEAMS_DELAY_MS = 200;

export const state = {
  matches: [],
  mapTable: null, // display names of map codes, kept with the list
  selected: [], // ticked match ids in the order they were ticked
  shownId: null,
  detailLoads: latestOnly(), // the one match whose details are loading
  generation: 0,
  listSeq: 0,
  teamsTimer: null,
  teamsSeq: 0,
  playerSeq: 0,
  pointsSeq: 0,
};

// A GET of our API for a load that may be cancelled: {ok, status, data}; throws when
// the request fails or the reply is not JSON.
export async function getReply(route, signal) {
  const response = await request(route, { signal });
  const reply = await readReply(response);
  if (reply.parseError) throw new Error('HTTP ' + response.status);
  const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
  return { ok: response.ok && data.success !== false, status: response.status, data };
}

export const fmt = (n) => V.formatNumber(Number(n) || 0);

export function table(headers, rows, cls) {
  return el('table', { class: 'data-table' + (cls ? ' ' + cls : '') }, [
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { text: h })))),
    el('tbody', {}, rows),
  ]);
}
export function dot(color) {
  return el('span', { class: 'team-dot', style: 'background:' + color });
}
export function playerColor(p) {
  const n = V.displayTeamNumber(p);
  return n === 0 ? V.OBSERVER_COLOR : V.teamColor(n);
}
export function replayAvailable() {
  return typeof MovementReplay.open === 'function';
}

// ---- list -----------------------------------------------------------------------

async function loadList() {
  const seq = ++state.listSeq;
  const list = $('history-list');
  list.replaceChildren(el('p', { class: 'empty' }, [el('i', { class: 'fa-solid fa-spinner fa-spin' }), ' 読み込み中...']));
  let reply;
  try {
    reply = await getReply('/api/matches?limit=50');
  } catch (e) {
    if (seq !== state.listSeq) return;
    list.replaceChildren(el('p', { class: 'error', text: 'マッチ履歴の取得エラー' }));
    return;
  }
  if (seq !== state.listSeq) return;
  if (!reply.ok || !Array.isArray(reply.data.matches)) {
    list.replaceChildren(el('p', { class: 'error', text: 'マッチ履歴の取得に失敗しました' }),
      reply.data.error ? el('p', { class: 'hint', text: String(reply.data.error) }) : null);
    return;
  }
  const matches = reply.data.matches.filter((m) => m && typeof m === 'object');
  const mapTable = await mapNames.table(matches.map((m) => m.map_name), true);
  if (seq !== state.listSeq) return;
  state.matches = matches;
  state.mapTable = mapTable;
  renderList();
  D.showNotification(state.matches.length + '件のマッチを読み込みました', 'success');
}

function renderList() {
  const list = $('history-list');
  if (state.matches.length === 0) {
    list.replaceChildren(el('p', { class: 'empty', text: 'マッチ履歴がありません' }));
    return;
  }
  const withReplay = replayAvailable();
  list.replaceChildren(...state.matches.map((m) => {
    const id = Number(m.id);
    const ticked = state.selected.includes(id);
    const box = el('input', { type: 'checkbox', class: 'history-tick', checked: ticked, title: '選択', onchange: (ev) => toggleSelected(id, ev.target.checked) });
    const entry = el('div', {
      class: 'history-entry' + (ticked ? ' selected' : '') + (state.shownId === id ? ' active' : ''),
      dataset: { matchId: String(id) },
      onclick: (ev) => {
        if (ev.target.closest('input, button')) return;
        openMatch(id);
      },
    }, [
      box,
      el('div', { class: 'history-entry-body' }, [
        el('div', { class: 'history-entry-title' }, ['#' + id + ' ', el('span', { class: 'map', text: m.map_name ? mapDisplayName(m.map_name, state.mapTable) : '不明' })]),
        el('div', { class: 'history-entry-meta' }, [
          el('span', { class: 'when', text: shortStart(m.start_time) }),
          el('span', { class: 'count', text: Number(m.player_count) || 0 }),
          '人',
        ]),
      ]),
      withReplay ? el('button', { type: 'button', class: 'history-replay', title: '移動履歴・リプレイ（全員）', onclick: () => MovementReplay.open(id) },
        el('i', { class: 'fa-solid fa-route' })) : null,
      el('button', { type: 'button', class: 'history-delete danger', title: '削除', onclick: () => deleteMatch(id) }, el('i', { class: 'fa-solid fa-trash' })),
    ]);
    return entry;
  }));
}

export function markEntries() {
  document.querySelectorAll('#history-list .history-entry').forEach((node) => {
    const id = Number(node.dataset.matchId);
    node.classList.toggle('selected', state.selected.includes(id));
    node.classList.toggle('active', state.shownId === id);
    const box = node.querySelector('.history-tick');
    if (box) box.checked = state.selected.includes(id);
  });
}

// ---- selection and the selected teams -------------------------------------------

function toggleSelected(id, on) {
  state.selected = state.selected.filter((x) => x !== id);
  if (on) state.selected.push(id);
  selectionChanged();
}

function deselect(ids) {
  const drop = new Set([].concat(ids).map(Number));
  state.selected = state.selected.filter((x) => !drop.has(x));
  selectionChanged();
}

function selectionChanged() {
  $('history-selected-count').textContent = String(state.selected.length);
  markEntries();
  scheduleSelectedTeams();
}

function hideTeams() {
  const strip = $('history-selected-teams');
  strip.hidden = true;
  strip.replaceChildren();
}

function scheduleSelectedTeams() {
  clearTimeout(state.teamsTimer);
  state.teamsTimer = null;
  if (state.selected.length === 0) {
    state.teamsSeq++; // a reply still on its way is dropped
    hideTeams();
    return;
  }
  state.teamsTimer = setTimeout(loadSelectedTeams, SELECTED_TEAMS_DELAY_MS);
}

async function loadSelectedTeams() {
  state.teamsTimer = null;
  const seq = ++state.teamsSeq;
  let reply;
  try {
    reply = await requestJSON('/api/matches/selected-teams', 'POST', { match_ids: state.selected.slice() });
  } catch (e) {
    reply = null;
  }
  if (seq !== state.teamsSeq) return;
  if (!reply || !reply.ok || !Array.isArray(reply.data.teams) || reply.data.teams.length === 0) {
    hideTeams();
    return;
  }
  const strip = $('history-selected-teams');
  strip.replaceChildren(...reply.data.teams.filter((t) => t && typeof t === 'object').map((t) => el('div', { class: 'selected-team' }, [
    dot(V.teamColor(t.display_team_id)),
    el('strong', { text: String(t.team_name === undefined || t.team_name === null ? '' : t.team_name) }),
    el('span', { class: 'members', text: (Array.isArray(t.members) ? t.members : []).map((m) =>
      String(m && m.name !== undefined && m.name !== null ? m.name : '') + (m && m.character ? '(' + m.character + ')' : '')).join(', ') }),
  ])));
  strip.hidden = false;
}

// ---- delete ---------------------------------------------------------------------

async function deleteMatch(id) {
  if (!window.confirm('マッチ #' + id + ' を削除してもよろしいですか？\nこの操作は取り消せません。')) return;
  let reply;
  try {
    reply = await requestJSON('/api/matches/' + id, 'DELETE');
  } catch (e) {
    D.showNotification('削除エラーが発生しました', 'error');
    return;
  }
  if (!reply.ok) {
    D.showNotification('削除に失敗しました: ' + String(reply.data.error || ('HTTP ' + reply.status)), 'error');
    return;
  }
  D.showNotification('マッチ #' + id + ' を削除しました', 'success');
  state.selected = state.selected.filter((x) => x !== id);
  $('history-selected-count').textContent = String(state.selected.length);
  scheduleSelectedTeams();
  if (state.shownId === id) {
    state.detailLoads.cancel();
    state.generation++;
    state.shownId = null;
    detailsArea().replaceChildren(el('p', { class: 'empty', text: 'マッチを選択すると詳細が表示されます' }));
  }
  loadList();
}

// ---- aggregation ----------------------------------------------------------------

async function aggregate() {
  if (state.selected.length === 0) {
    D.showNotification('マッチを選択してください', 'warning');
    return;
  }
  state.detailLoads.cancel();
  const generation = ++state.generation;
  state.shownId = null;
  $('history-back').hidden = true;
  markEntries();
  const area = detailsArea();
  area.replaceChildren(el('p', { class: 'empty', text: '集計中...' }));
  let reply;
  try {
    reply = await requestJSON('/api/matches/aggregate', 'POST', { match_ids: state.selected.slice() });
  } catch (e) {
    if (generation === state.generation) area.replaceChildren(el('p', { class: 'error', text: '集計エラーが発生しました' }));
    return;
  }
  if (generation !== state.generation) return;
  if (!reply.ok) {
    area.replaceChildren(el('p', { class: 'error', text: '集計エラー: ' + String(reply.data.error || ('HTTP ' + reply.status)) }));
    return;
  }
  const d = reply.data;
  const teams = aggregateTeams(d.teams);
  const players = aggregatePlayers(d.players);
  const ids = Array.isArray(d.match_ids) ? d.match_ids : [];
  area.replaceChildren(
    el('div', { class: 'history-aggregate-head' }, [
      el('h3', { text: (Number(d.match_count) || 0) + '件のマッチ集計結果' }),
      el('p', { class: 'hint', text: '対象: マッチ #' + ids.join(', #') }),
    ]),
    section('チーム集計', table(['#', 'チーム', 'マッチ数', 'キル', 'ダメージ', 'ノック', 'アシスト', 'デス'], teams.map((t, i) => el('tr', {}, [
      el('td', { text: MEDALS[i] || String(i + 1) }),
      el('td', {}, [dot(V.teamColor(t.display_team_id)), String(t.team_name === undefined || t.team_name === null ? '' : t.team_name)]),
      el('td', { text: Number(t.matches_played) || 0 }),
      el('td', { text: Number(t.total_kills) || 0 }),
      el('td', { text: fmt(t.total_damage) }),
      el('td', { text: Number(t.total_knockdowns) || 0 }),
      el('td', { text: Number(t.total_assists) || 0 }),
      el('td', { text: Number(t.total_deaths) || 0 }),
    ])), 'history-aggregate-teams')),
    section('プレイヤー集計', table(['#', 'プレイヤー', 'チーム', 'マッチ数', 'キル', 'ダメージ', 'ノック', 'アシスト'], players.map((p, i) => el('tr', {}, [
      el('td', { text: i + 1 }),
      el('td', { text: String(p.name === undefined || p.name === null ? '' : p.name) }),
      el('td', {}, [dot(playerColor(p)), V.teamLabel(p)]),
      el('td', { text: Number(p.matches_played) || 0 }),
      el('td', { text: Number(p.total_kills) || 0 }),
      el('td', { text: fmt(p.total_damage) }),
      el('td', { text: Number(p.total_knockdowns) || 0 }),
      el('td', { text: Number(p.total_assists) || 0 }),
    ])), 'history-aggregate-players')),
  );
}

// ---- export and import ------------------------------------------------------------

export async function exportMatches(ids, single) {
  if (!ids.length) {
    D.showNotification('エクスポートするマッチにチェックを入れてください', 'error');
    return;
  }
  try {
    const result = await V.saveExport({
      downloadUrl: '/api/matches/export-full?match_ids=' + ids.join(','),
      saveUrl: '/api/matches/export-full/save',
      saveBody: { match_ids: ids.slice() },
      suggestedName: matchExportName(ids, single),
    });
    D.showNotification(exportNotice(result, ids.length), result.outcome === 'cancelled' ? 'warning' : 'success');
  } catch (e) {
    D.showNotification('エクスポートエラー: ' + (e && e.message ? e.message : String(e)), 'error');
  }
}

async function importChosenFile(input) {
  const content = await V.readChosenFile(input);
  if (content === undefined) return;
  const plan = content === null ? { error: 'ファイルの読み込みに失敗しました（JSON形式ではありません）' } : importPlan(content);
  if (plan.error) {
    D.showNotification(plan.error, 'error');
    return;
  }
  if (!window.confirm(plan.question)) return;
  D.showNotification('マッチデータをインポートしています...', 'success');
  let reply;
  try {
    const response = await request('/api/matches/import', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: content });
    const read = await readReply(response);
    const data = read.data && typeof read.data === 'object' ? read.data : {};
    reply = { ok: response.ok && data.success === true, data };
  } catch (e) {
    D.showNotification('インポートエラー: ' + (e && e.message ? e.message : String(e)), 'error');
    return;
  }
  if (!reply.ok) {
    D.showNotification('インポートに失敗しました: ' + String(reply.data.error || '不明なエラー'), 'error');
    return;
  }
  D.showNotification(importNotice(reply.data), 'success');
  loadList();
}

// ---- wiring -----------------------------------------------------------------------

function init() {
  $('history-refresh').addEventListener('click', loadList);
  $('history-aggregate').addEventListener('click', aggregate);
  $('history-export').addEventListener('click', () => exportMatches(state.selected.slice(), false));
  $('history-import').addEventListener('click', () => $('history-import-file').click());
  $('history-import-file').addEventListener('change', (ev) => importChosenFile(ev.target));
  $('history-back').addEventListener('click', () => {
    const id = $('history-back').dataset.tournamentId;
    D.showTab('tournament');
    const view = D.view('tournament');
    if (id && view && typeof view.selectTournament === 'function') view.selectTournament(id);
  });
  $('history-player-close').addEventListener('click', closePlayer);
  const modal = $('history-player-modal');
  // A click on the backdrop (outside the dialog's box) closes it.
  modal.addEventListener('click', (ev) => {
    if (ev.target !== modal) return;
    const box = modal.getBoundingClientRect();
    const inside = ev.clientX >= box.left && ev.clientX <= box.right && ev.clientY >= box.top && ev.clientY <= box.bottom;
    if (!inside) closePlayer();
  });
  modal.addEventListener('cancel', () => {
    state.playerSeq++;
  });
  document.addEventListener('click', (ev) => {
    if (ev.target.closest('[data-action="open-match-window"]')) {
      ev.preventDefault();
      openLiveWindow();
    }
  });
}

D.registerView('history', { init, show: loadList });

// The live match window (history-live.js, which the pop-up runs itself).
function openLiveWindow() {
  return D.openPopupWindow('MatchWindow', { width: 1000, height: 700, title: 'マッチ（リアルタイム）' });
}

// Opens a match's details in this view (the tournament view's match links).
function openMatchInView(id, options) {
  if (D.state.currentView !== 'history') D.showTab('history');
  return openMatch(id, options);
}
const selectedIds = () => state.selected.slice();

// Other views' buttons for the live match window open the same window.
export { openMatchInView, deselect, selectedIds, loadList as reload, openLiveWindow };
