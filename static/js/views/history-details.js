// The match history view's details of one match: figures, teams, players, weapons,
// combat, items, bounty and points, and one player's detail.
import * as D from '../shell.js';
import * as MovementReplay from '../replay/replay.js';
import * as V from '../common.js';
import { el } from '../common.js';
import { renderMatchBounty } from './tournament-standings.js';
import { requestJSON, isCancelled } from '../request.js';
import { analysisPanel } from './history-analysis.js';
import { mapDisplayName, mapNames } from '../map-names.js';
import { dot, exportMatches, fmt, getReply, markEntries, playerColor, replayAvailable, state, table } from './history.js';
import { bountyMarks, combatTimeline, fullDateTime, itemUseTotals, matchFigures, playerRows, pointTeamCards, pointsBadge, recordingContextLines, teamCards, text, topWeapons } from './history-model.js';

const $ = (id) => document.getElementById(id);
// ---- details --------------------------------------------------------------------

export function detailsArea() {
  return $('history-details');
}

export async function openMatch(matchId, options) {
  const id = Number(matchId);
  if (!Number.isSafeInteger(id) || id <= 0) return;
  const from = options && Number(options.fromTournamentId);
  const back = $('history-back');
  back.hidden = !(Number.isSafeInteger(from) && from > 0);
  back.dataset.tournamentId = back.hidden ? '' : String(from);
  const signal = state.detailLoads.next();
  const generation = ++state.generation;
  state.shownId = id;
  markEntries();
  detailsArea().replaceChildren(el('p', { class: 'empty', text: '読み込み中...' }));
  const base = '/api/matches/' + id;
  const optional = (p) => p.catch((e) => {
    if (isCancelled(e)) throw e;
    return { ok: false, data: {} };
  });
  let replies;
  try {
    replies = await Promise.all([
      getReply(base, signal),
      getReply(base + '/team-stats', signal),
      getReply(base + '/players', signal),
      optional(getReply(base + '/weapons', signal)),
      optional(getReply(base + '/combat', signal)),
      optional(getReply(base + '/items-top', signal)),
      optional(getReply(base + '/bounty', signal)),
    ]);
  } catch (e) {
    if (signal.aborted || isCancelled(e)) return;
    if (generation !== state.generation || state.shownId !== id) return;
    detailsArea().replaceChildren(el('p', { class: 'error', text: 'マッチ詳細の取得エラー' }));
    return;
  }
  if (generation !== state.generation || state.shownId !== id) return;
  const [match, teams, players, weapons, combat, items, bounty] = replies;
  const mapTable = await mapNames.table([match.data.match && match.data.match.map_name]);
  if (signal.aborted || generation !== state.generation || state.shownId !== id) return;
  state.detailLoads.done(signal);
  renderDetails(id, { match, teams, players, weapons, combat, items, bounty, mapTable });
}

export function section(title, children, cls) {
  return el('section', { class: 'history-section' + (cls ? ' ' + cls : '') }, [el('h4', { text: title }), ...[].concat(children)]);
}

function renderDetails(id, r) {
  const area = detailsArea();
  if (!r.match.ok || !r.match.data.match) {
    area.replaceChildren(el('p', { class: 'empty', text: 'マッチが見つかりません' }));
    return;
  }
  const match = r.match.data.match;
  const players = r.players.ok && Array.isArray(r.players.data.players) ? r.players.data.players.filter((p) => p && typeof p === 'object') : [];
  const teams = r.teams.ok && Array.isArray(r.teams.data.teams) ? r.teams.data.teams : [];
  const figures = matchFigures(players, match);
  const parts = [];

  parts.push(el('div', { class: 'history-details-head' }, [
    el('h3', { text: 'マッチ #' + id + ' - ' + (match.map_name ? mapDisplayName(match.map_name, r.mapTable) : '不明なマップ') }),
    el('button', { type: 'button', class: 'history-export-one', title: 'このマッチの全データを書き出し、別端末でインポートできます', onclick: () => exportMatches([id], true) },
      [el('i', { class: 'fa-solid fa-file-export' }), ' エクスポート']),
  ]));
  parts.push(el('div', { class: 'history-figures' }, [
    ['プレイヤー', String(figures.players)], ['総キル', String(figures.kills)], ['総ダメージ', fmt(figures.damage)], ['試合時間', figures.duration],
  ].map(([label, value]) => el('div', { class: 'figure', dataset: { figure: label } }, [el('div', { class: 'figure-value', text: value }), el('div', { class: 'figure-label', text: label })]))));
  const start = fullDateTime(match.start_timestamp);
  const end = fullDateTime(match.end_timestamp);
  parts.push(el('p', { class: 'history-times' }, [
    '開始: ', el('span', { class: 'start', text: start || '未取得' }), ' / 終了: ', el('span', { class: 'end', text: end || '進行中' }),
  ]));
  parts.push(analysisPanel(id));
  const ctxLines = recordingContextLines(match.recording_context);
  if (ctxLines) {
    parts.push(section('この試合の記録元', [
      el('p', { text: ctxLines[0] }), el('p', { text: ctxLines[1] }),
      el('p', { class: 'hint', text: '試合開始時の情報です。後から担当や設定を変更しても、この記録は変更されません。' }),
    ], 'history-context'));
  }
  const bountySlot = el('div', { class: 'match-bounty-slot' });
  parts.push(bountySlot);

  const cards = teamCards(teams);
  parts.push(section('チーム統計 (' + cards.length + 'チーム)', el('div', { class: 'history-team-cards' }, cards.map((t) => el('div', {
    class: 'history-team-card', style: 'border-color:' + V.teamColor(t.display_team_id),
  }, [
    el('div', { class: 'team-card-name' }, [t.medal ? t.medal + ' ' : '', el('span', { text: String(t.team_name === undefined || t.team_name === null ? '' : t.team_name) })]),
    el('div', { class: 'team-card-stats', text: 'キル ' + (Number(t.total_kills) || 0) + ' / ダメージ ' + fmt(t.total_damage) + ' / ノック ' + (Number(t.total_knockdowns) || 0) + ' / アシスト ' + (Number(t.total_assists) || 0) }),
  ]))), 'history-teams'));

  const bountyReply = r.bounty.ok ? r.bounty.data : null;
  const rows = playerRows(players).map((p, i) => {
    const marks = bountyMarks(bountyReply, p.nucleus_hash);
    return el('tr', { dataset: { hash: String(p.nucleus_hash === undefined || p.nucleus_hash === null ? '' : p.nucleus_hash) } }, [
      el('td', { text: i + 1 }),
      el('td', {}, [dot(playerColor(p)), V.teamLabel(p)]),
      el('td', {}, [
        el('a', { href: '#', class: 'player-link', text: String(p.name === undefined || p.name === null ? '' : p.name), onclick: (ev) => { ev.preventDefault(); openPlayer(id, p.nucleus_hash); } }),
        marks.star ? el('span', { class: 'bounty-star', title: marks.star, text: ' ★' }) : null,
        marks.target ? el('span', { class: 'bounty-badge', title: '賞金首対象', text: '賞金首' }) : null,
      ]),
      el('td', { text: p.character_name ? String(p.character_name) : '-' }),
      el('td', { text: Number(p.kills) || 0 }),
      el('td', { text: fmt(p.total_damage_dealt) }),
      el('td', { text: Number(p.knockdowns) || 0 }),
      el('td', { text: Number(p.assists) || 0 }),
      el('td', { text: Number(p.deaths) || 0 }),
    ]);
  });
  if (rows.length) parts.push(section('プレイヤー統計', table(['#', 'チーム', 'プレイヤー', 'キャラ', 'キル', 'ダメージ', 'ノック', 'アシスト', 'デス'], rows, 'history-players')));

  const weapons = r.weapons.ok && Array.isArray(r.weapons.data.weapons) ? topWeapons(r.weapons.data.weapons) : [];
  parts.push(section('武器統計 (Top 10)', el('ol', { class: 'history-weapons' }, weapons.map((w) => el('li', {}, [
    el('span', { class: 'name', text: w.weapon_name ? V.cleanItemName(w.weapon_name) : '不明' }),
    el('span', { class: 'stat', text: ' ダメージ ' + fmt(w.total_damage) + ' / キル ' + (Number(w.kills) || 0) }),
  ])))));
  const items = r.items.ok && Array.isArray(r.items.data.items) ? r.items.data.items.filter((x) => x && typeof x === 'object') : [];
  parts.push(section('アイテム使用 (Top 5)', el('ol', { class: 'history-items' }, items.map((it) => el('li', {}, [
    el('span', { class: 'name', text: V.cleanItemName(it.item_name) }),
    el('span', { class: 'stat', text: ' 使用 ' + (Number(it.total_used) || 0) + ' / ' + (Number(it.user_count) || 0) + '人' }),
  ])))));

  const pointsBody = el('div', { class: 'history-points-body' }, el('p', { class: 'empty', text: '「読み込み」をクリックしてポイントを表示' }));
  parts.push(el('section', { class: 'history-section history-points' }, [
    el('div', { class: 'panel-title' }, [
      el('h4', { text: 'ポイント' }),
      el('button', { type: 'button', class: 'points-load', text: '読み込み', onclick: () => loadPoints(id, pointsBody) }),
      el('button', { type: 'button', class: 'points-calc', text: '再計算', onclick: () => calculatePoints(id, pointsBody) }),
    ]),
    pointsBody,
  ]));

  const events = r.combat.ok && Array.isArray(r.combat.data.events) ? combatTimeline(r.combat.data.events) : [];
  parts.push(section('戦闘イベント (最新' + events.length + '件)', el('ul', { class: 'history-combat' }, events.map((e) => el('li', {}, [
    el('span', { class: 'time', text: e.time }), ' ', e.icon, ' ',
    el('strong', { text: e.attacker }), e.verb, el('strong', { text: e.victim }),
    e.weapon ? ' (' + e.weapon + ')' : '',
    e.damage !== null ? ' - ' + e.damage + 'ダメージ' : '',
  ])))));

  area.replaceChildren(...parts);
  try {
    renderMatchBounty(bountySlot, { matchId: id, bounty: r.bounty.data, players, reload: () => openMatch(id) });
  } catch (e) {
    console.error(e);
  }
  loadPoints(id, pointsBody);
}

// ---- points ---------------------------------------------------------------------

// The points of the shown match, read or recalculated; only the newest request draws.
const POINT_REQUESTS = {
  load: { suffix: '', method: 'GET', busy: '読み込み中...', failed: '読み込みエラー' },
  calculate: { suffix: '/calculate', method: 'POST', busy: '計算中...', failed: '計算エラー' },
};
async function pointsRequest(kind, id, body) {
  const how = POINT_REQUESTS[kind];
  const seq = ++state.pointsSeq;
  const current = () => seq === state.pointsSeq && body.isConnected && state.shownId === id;
  body.replaceChildren(el('p', { class: 'empty', text: how.busy }));
  let reply;
  try {
    reply = await requestJSON('/api/points/history/' + id + how.suffix, how.method);
  } catch (e) {
    if (current()) body.replaceChildren(el('p', { class: 'error', text: how.failed }));
    return;
  }
  if (!current()) return;
  if (!reply.ok) {
    body.replaceChildren(el('p', { class: 'error', text: reply.data.error ? String(reply.data.error) : 'エラー' }));
    return;
  }
  if (kind === 'calculate') D.showNotification(reply.data.message ? String(reply.data.message) : '計算完了', 'success');
  renderPoints(body, reply.data);
}
const loadPoints = (id, body) => pointsRequest('load', id, body);
const calculatePoints = (id, body) => pointsRequest('calculate', id, body);

function renderPoints(body, data) {
  if (data.source === 'none' && data.can_calculate) {
    body.replaceChildren(el('p', { class: 'empty', text: 'ポイント未保存。「再計算」で現在の設定に基づいて計算できます。' }));
    return;
  }
  const parts = [];
  const badge = pointsBadge(data);
  if (badge) parts.push(el('span', { class: 'badge points-badge', text: badge }));
  const cards = pointTeamCards(data.teams);
  if (cards.length) {
    parts.push(el('div', { class: 'history-team-cards points-team-cards' }, cards.map(({ team, medal }) => {
      const b = team.breakdown && typeof team.breakdown === 'object' ? team.breakdown : {};
      const pen = team.penalties && typeof team.penalties === 'object' ? team.penalties : {};
      const weapon = Number(b.weapon_bonus_points) || 0;
      return el('div', { class: 'history-team-card', style: 'border-color:' + V.teamColor(V.displayTeamNumber(team)) }, [
        el('div', { class: 'team-card-name' }, [medal ? medal + ' ' : '', el('span', { text: V.teamLabel(team, true) })]),
        el('div', { class: 'team-card-total', text: fmt(team.total_points) + 'pt' }),
        el('div', { class: 'team-card-stats', text: [
          'キル +' + (Number(b.kill_points) || 0), 'アシスト +' + (Number(b.assist_points) || 0), 'ダメージ +' + (Number(b.damage_points) || 0),
          weapon !== 0 ? '武器 ' + (weapon > 0 ? '+' : '') + weapon : null,
          'ペナルティ -' + Math.abs(Number(pen.total) || 0),
        ].filter(Boolean).join(' / ') }),
      ]);
    })));
  }
  const players = Array.isArray(data.players) ? data.players.filter((p) => p && typeof p === 'object') : [];
  if (players.length) {
    parts.push(table(['#', 'プレイヤー', 'チーム', 'ポイント', 'キル', 'アシスト', 'ダメージ', '武器', 'ペナルティ'], players.map((p, i) => {
      const b = p.breakdown && typeof p.breakdown === 'object' ? p.breakdown : {};
      const pen = p.penalties && typeof p.penalties === 'object' ? p.penalties : {};
      const total = Number(p.total_points) || 0;
      return el('tr', {}, [
        el('td', { text: i + 1 }),
        el('td', { text: String(p.name === undefined || p.name === null ? '' : p.name) }),
        el('td', { text: V.teamLabel(p) }),
        el('td', { class: total >= 0 ? 'positive' : 'negative', text: fmt(total) }),
        el('td', { text: Number(b.kill_points) || 0 }),
        el('td', { text: Number(b.assist_points) || 0 }),
        el('td', { text: Number(b.damage_points) || 0 }),
        el('td', { text: Number(b.weapon_bonus_points) || 0 }),
        el('td', { text: Number(pen.total) || 0 }),
      ]);
    }), 'history-points-players'));
  }
  if (!cards.length && !players.length) parts.push(el('p', { class: 'empty', text: 'ポイントデータがありません' }));
  body.replaceChildren(...parts);
}

// ---- player detail --------------------------------------------------------------

export function closePlayer() {
  const modal = $('history-player-modal');
  state.playerSeq++;
  if (modal.open) modal.close();
}

async function openPlayer(matchId, hash) {
  if (!matchId || hash === undefined || hash === null || String(hash) === '') {
    D.showNotification('プレイヤー情報が取得できません', 'error');
    return;
  }
  const seq = ++state.playerSeq;
  const modal = $('history-player-modal');
  const body = $('history-player-body');
  $('history-player-title').textContent = 'プレイヤー詳細';
  body.replaceChildren(el('p', { class: 'empty', text: '読み込み中...' }));
  if (!modal.open) modal.showModal();
  const encoded = encodeURIComponent(String(hash));
  let reply;
  try {
    reply = await requestJSON('/api/matches/' + matchId + '/players/' + encoded);
  } catch (e) {
    if (seq === state.playerSeq) body.replaceChildren(el('p', { class: 'error', text: 'データの取得に失敗しました' }));
    return;
  }
  if (seq !== state.playerSeq) return;
  const p = reply.data.player;
  if (!reply.ok || !p || typeof p !== 'object') {
    body.replaceChildren(el('p', { class: 'empty', text: 'プレイヤー情報が見つかりません' }));
    return;
  }
  $('history-player-title').textContent = p.name ? String(p.name) : '不明';
  const character = p.character_name || p.character || '-';
  const figures = [
    ['キル', p.kills], ['ダメージ', fmt(p.total_damage_dealt)], ['ノック', p.knockdowns !== undefined && p.knockdowns !== null ? p.knockdowns : p.knocks],
    ['アシスト', p.assists], ['デス', p.deaths], ['被ノック', p.times_knocked], ['被ダメ', fmt(p.total_damage_taken)],
    ['蘇生', p.revives_given], ['リスポーン', p.respawns_given],
  ];
  const weapons = (Array.isArray(p.weapons) ? p.weapons : []).filter((w) => w && typeof w === 'object')
    .sort((a, b) => (Number(b.damage_dealt) || 0) - (Number(a.damage_dealt) || 0));
  const itemsBox = el('div', { class: 'player-items' }, el('p', { class: 'empty', text: '読み込み中...' }));
  body.replaceChildren(
    el('div', { class: 'player-head' }, [
      el('span', { class: 'team-label', style: 'color:' + playerColor(p), text: V.teamLabel(p, true) }),
      el('span', { class: 'character', text: String(character) }),
      p.is_winner === 1 || p.is_winner === true ? el('span', { class: 'badge winner', text: '勝利' }) : null,
      replayAvailable() ? el('button', { type: 'button', class: 'player-replay', onclick: () => MovementReplay.open(matchId, { player: String(hash), name: p.name ? String(p.name) : '' }) },
        [el('i', { class: 'fa-solid fa-route' }), ' 移動履歴']) : null,
    ]),
    el('div', { class: 'history-figures' }, figures.map(([label, value]) => el('div', { class: 'figure', dataset: { figure: label } }, [
      el('div', { class: 'figure-value', text: value === undefined || value === null ? 0 : value }), el('div', { class: 'figure-label', text: label }),
    ]))),
    el('h4', { text: '武器別統計' }),
    weapons.length
      ? table(['武器', 'ダメージ', 'キル', 'ノック'], weapons.map((w) => el('tr', {}, [
        el('td', { text: w.weapon ? V.cleanItemName(w.weapon) : '不明' }), el('td', { text: fmt(w.damage_dealt) }),
        el('td', { text: Number(w.kills) || 0 }), el('td', { text: Number(w.knocks) || 0 }),
      ])), 'player-weapons')
      : el('p', { class: 'empty', text: '武器データがありません' }),
    el('h4', { text: 'アイテム使用' }),
    itemsBox,
  );
  let items;
  try {
    items = await requestJSON('/api/matches/' + matchId + '/items?player=' + encoded);
  } catch (e) {
    items = null;
  }
  if (seq !== state.playerSeq) return;
  if (!items || !items.ok) {
    itemsBox.replaceChildren(el('p', { class: 'error', text: 'データの取得に失敗しました' }));
    return;
  }
  const totals = itemUseTotals(items.data.items);
  itemsBox.replaceChildren(totals.length
    ? el('ol', {}, totals.map((t) => el('li', {}, [el('span', { class: 'name', text: V.cleanItemName(t.item) }), ' ', String(t.total)])))
    : el('p', { class: 'empty', text: 'アイテム使用データがありません' }));
}
