// The two pop-up windows that keep standings on a second screen: the points window
// (following the active tournament) and the standings window (one chosen tournament).
// This module runs inside the pop-up (popup.js starts it): the window draws and
// refreshes itself, so it goes on when the dashboard page that opened it is reloaded
// or closed, and its requests renew the operation token after a restart of the
// program. The table builders are shared with the tournament view of the dashboard.
// Every name reaches the page as text, never as markup.
import * as V from '../common.js';
import { el, text, num } from '../common.js';
import { requestJSON, callJSON, succeeded } from '../request.js';
import * as TM from './tournament-model.js';
import { mapDisplayName, mapNames } from '../map-names.js';

// ---- builders shared with the tournament view --------------------------------------------

// A number with the locale's grouping.
export const grouped = (v) => num(v).toLocaleString('ja-JP');

export function teamDot(entry) {
  return el('span', { class: 'team-dot', style: 'background:' + V.teamColor(V.displayTeamNumber(entry)) });
}

export function dataTable(headers, rows, cls) {
  return el('table', { class: 'data-table' + (cls ? ' ' + cls : '') }, [
    el('thead', {}, [el('tr', {}, headers.map((h) => el('th', { text: h })))]),
    el('tbody', {}, rows),
  ]);
}

// The columns of a player's standing after the rank and the name, and its cells:
// team, the points when they count, matches played, kills, assists, deaths, damage.
export function standingColumns(on) {
  return ['チーム', ...(on ? ['合計pt', '順位pt'] : []), '参加数', 'K', 'A', 'D', 'DMG'];
}
export function standingCells(e, on) {
  return [
    el('td', {}, [teamDot(e), ' ', V.teamLabel(e)]),
    ...(on ? [el('td', { text: String(num(e.total_points)) }), el('td', { text: String(TM.placementPoints(e)) })] : []),
    el('td', { text: String(TM.matchesPlayed(e)) }),
    el('td', { text: String(TM.stat(e, 'kills', ['total_kills', 'kills'])) }),
    el('td', { text: String(TM.stat(e, 'assists')) }),
    el('td', { text: String(TM.stat(e, 'deaths')) }),
    el('td', { text: grouped(TM.stat(e, 'damage', ['total_damage', 'damage'])) }),
  ];
}

// The team-slot warning box, or null.
export function warningBox(warnings) {
  const box = TM.slotWarningBox(warnings);
  if (!box) return null;
  return el('div', { class: 'alert slot-warnings', role: 'alert' }, [
    el('strong', { text: box.title }),
    el('ul', {}, box.lines.map((l) => el('li', { text: l }))),
    el('p', { text: box.closing }),
  ]);
}

// The weapon and item tables of a statistics reply: wide for the tournament view (with
// rank and user count), narrow for a player's detail.
export function weaponTables(doc, wide) {
  const weapons = Array.isArray(doc.weapons) ? doc.weapons : [];
  const items = Array.isArray(doc.items) ? doc.items : [];
  const out = [];
  if (weapons.length > 0) {
    out.push(el('h4', { text: '武器統計' }));
    out.push(wide
      ? dataTable(['#', '武器', 'キル', 'ダメージ', 'ノック', '使用者数'], weapons.map((w, i) => el('tr', {}, [
        el('td', { text: String(i + 1) }), el('td', { text: V.cleanItemName(w.weapon_name || w.weapon) || '不明' }),
        el('td', { text: String(num(w.total_kills)) }), el('td', { text: grouped(w.total_damage) }),
        el('td', { text: String(num(w.total_knocks)) }), el('td', { text: String(num(w.user_count)) }),
      ])), 'weapon-stats')
      : dataTable(['武器', 'キル', 'ダメージ', 'ノック'], weapons.map((w) => el('tr', {}, [
        el('td', { text: V.cleanItemName(w.weapon_name || w.weapon) || '不明' }), el('td', { text: String(num(w.total_kills)) }),
        el('td', { text: grouped(w.total_damage) }), el('td', { text: String(num(w.total_knocks)) }),
      ])), 'weapon-stats'));
  }
  if (items.length > 0) {
    out.push(el('h4', { text: wide ? 'アイテム使用統計' : 'アイテム使用' }));
    out.push(wide
      ? dataTable(['#', 'アイテム', '使用回数', '使用者数'], items.map((it, i) => el('tr', {}, [
        el('td', { text: String(i + 1) }), el('td', { text: V.cleanItemName(it.item_name || it.item) }),
        el('td', { text: String(num(it.total_used)) }), el('td', { text: String(num(it.user_count)) }),
      ])), 'item-stats')
      : dataTable(['アイテム', '使用回数'], items.map((it) => el('tr', {}, [
        el('td', { text: V.cleanItemName(it.item_name || it.item) }), el('td', { text: String(num(it.total_used)) }),
      ])), 'item-stats'));
  }
  return out;
}

// ---- the pop-ups' requests and frame -------------------------------------------------------

// A request of the window: {ok, status, data}; a 403 renews the token (the program was
// restarted) and the request goes once more. get() throws for a failed request, call()
// answers it without success.
const get = (route) => requestJSON(route, 'GET', undefined, { cache: 'no-store' }, { renewToken: true });
const call = (route) => callJSON(route, 'GET', undefined, { cache: 'no-store' }, { renewToken: true });

// Writes the frame of the window: the dashboard's stylesheet, a header with "更新".
function frame(title, refresh) {
  document.head.appendChild(el('link', { rel: 'stylesheet', href: '/static/css/dashboard.css' }));
  document.title = title;
  document.body.classList.add('standings-window');
  const body = el('main', { class: 'standings-window-body' });
  document.body.replaceChildren(
    el('header', { class: 'standings-window-head' }, [
      el('h1', { text: title }),
      el('button', { type: 'button', class: 'window-refresh', text: '更新', onclick: refresh }),
    ]),
    body,
  );
  return body;
}

// ---- the points window ------------------------------------------------------------------------

const points = { parts: null };

// The points window: the first refresh 500 ms after opening, then every 3 seconds.
export const pointsWindow = {
  firstMs: 500,
  everyMs: 3000,
  draw(data, refresh) {
    const body = frame('大会ポイント順位', refresh);
    const parts = {
      tournament: el('div', { class: 'window-tournament' }),
      empty: el('div', { class: 'window-empty', hidden: true }, [
        el('p', { class: 'window-empty-title', text: 'アクティブな大会がありません' }),
        el('p', { text: '大会管理タブで大会をアクティブにしてください' }),
        el('p', { class: 'hint', text: 'アクティブな大会のマッチ結果がここに表示されます' }),
      ]),
      players: el('div', { class: 'window-players' }),
      teams: el('div', { class: 'window-teams' }),
    };
    parts.layout = el('div', { class: 'window-layout' }, [
      el('section', {}, [el('h2', { text: 'プレイヤー順位' }), parts.players]),
      el('section', {}, [el('h2', { text: 'チーム順位' }), parts.teams]),
    ]);
    body.append(parts.tournament, parts.empty, parts.layout);
    points.parts = parts;
  },
  refresh: refreshPoints,
};

async function refreshPoints() {
  const p = points.parts;
  const active = await call('/api/tournaments/active');
  const t = succeeded(active) && active.data.active === true && active.data.tournament ? active.data.tournament : null;
  if (!t) {
    p.layout.hidden = true;
    p.tournament.replaceChildren();
    p.empty.hidden = false;
    return;
  }
  p.empty.hidden = true;
  p.layout.hidden = false;
  const count = el('span', { class: 'window-match-count', text: 'マッチ数: 読み込み中...' });
  p.tournament.replaceChildren(el('h2', { class: 'window-tournament-name', text: t.name }), count);
  const r = await call('/api/tournaments/' + encodeURIComponent(String(t.id)) + '/standings');
  if (!succeeded(r)) {
    p.players.replaceChildren(el('p', { class: 'error', text: '順位データの取得に失敗しました' }));
    p.teams.replaceChildren(el('p', { class: 'error', text: '順位データの取得に失敗しました' }));
    return;
  }
  const doc = r.data;
  count.textContent = 'マッチ数: ' + num(doc.match_count);
  const players = Array.isArray(doc.standings) ? doc.standings : [];
  if (players.length === 0) {
    p.players.replaceChildren(el('p', { class: 'empty', text: 'まだデータがありません' }), el('p', { class: 'hint', text: 'マッチが終了すると順位が表示されます' }));
  } else {
    p.players.replaceChildren(dataTable(['順位', 'プレイヤー', 'キル', 'Topキル', 'ダメージ', 'Topダメ', '順位pt', '合計pt'], players.map((e, i) => el('tr', { dataset: { hash: text(e.nucleus_hash) } }, [
      el('td', { text: TM.medal(i + 1) }),
      el('td', { class: 'player-name', text: e.name }),
      el('td', { text: String(TM.stat(e, 'kills', ['total_kills', 'kills'])) }),
      el('td', { text: String(TM.topOf(e, 'kills')) }),
      el('td', { text: String(TM.stat(e, 'damage', ['total_damage', 'damage'])) }),
      el('td', { text: String(TM.topOf(e, 'damage')) }),
      el('td', { text: TM.placementPoints(e) + 'pt' }),
      el('td', { text: num(e.total_points) + 'pt' }),
    ])), 'points-players'));
  }
  const teams = TM.teamList(doc);
  const warn = warningBox(doc.team_slot_warnings);
  if (teams.length === 0) {
    p.teams.replaceChildren(...[warn, el('p', { class: 'empty', text: 'チームデータなし' })].filter(Boolean));
  } else {
    p.teams.replaceChildren(...[warn, dataTable(['順位', 'チーム', 'キル', 'ダメージ', '順位pt', '合計pt'], teams.map((tm, i) => el('tr', {}, [
      el('td', { text: TM.medal(i + 1) }),
      el('td', {}, [
        el('div', { class: 'team-name', text: text(tm.team_name).trim() || 'Team ' + V.displayTeamNumber(tm) }),
        el('div', { class: 'hint', text: (Array.isArray(tm.players) ? tm.players : []).map(text).join(', ') }),
      ]),
      el('td', { text: String(TM.stat(tm, 'kills', ['total_kills', 'kills'])) }),
      el('td', { text: String(TM.stat(tm, 'damage', ['total_damage', 'damage'])) }),
      el('td', { text: TM.placementPoints(tm) + 'pt' }),
      el('td', { text: num(tm.total_points) + 'pt' }),
    ])), 'points-teams')].filter(Boolean));
  }
}

// ---- the standings window -----------------------------------------------------------------------

// One tournament with team cards, a player list and a player detail.
const standings = { parts: null, tournamentId: null, cache: null, pointsOn: true, detail: null, detailToken: 0 };

// The standings window of the tournament data.tournamentId: the first refresh 500 ms
// after opening, then every 5 seconds.
export const standingsWindow = {
  firstMs: 500,
  everyMs: 5000,
  draw(data, refresh) {
    standings.tournamentId = data.tournamentId;
    const body = frame('総合順位', refresh);
    const parts = {
      tournament: el('div', { class: 'window-tournament' }),
      teams: el('div', { class: 'window-panel window-team-panel' }),
      players: el('div', { class: 'window-panel window-player-panel', hidden: true }),
    };
    const tabs = el('nav', { class: 'window-tabs' });
    const tab = (label, panel, other) => el('button', {
      type: 'button', class: 'window-tab', text: label,
      onclick: (e) => {
        panel.hidden = false;
        other.hidden = true;
        tabs.querySelectorAll('button').forEach((x) => x.classList.toggle('active', x === e.currentTarget));
      },
    });
    const teamTab = tab('チーム', parts.teams, parts.players);
    teamTab.classList.add('active');
    tabs.append(teamTab, tab('個人', parts.players, parts.teams));
    body.append(parts.tournament, tabs, parts.teams, parts.players);
    standings.parts = parts;
  },
  refresh: refreshStandings,
};

async function refreshStandings() {
  const w = standings;
  const p = w.parts;
  const route = '/api/tournaments/' + encodeURIComponent(String(w.tournamentId));
  let replies;
  try {
    replies = await Promise.all([get(route), get(route + '/standings')]);
  } catch (e) {
    return; // a failed request keeps the last drawing
  }
  const [t, s] = replies;
  if (!succeeded(t) || !succeeded(s)) {
    p.teams.replaceChildren(el('p', { class: 'error', text: 'データの取得に失敗しました' }));
    p.players.replaceChildren(el('p', { class: 'error', text: 'データの取得に失敗しました' }));
    return;
  }
  const tournament = t.data.tournament || {};
  const doc = s.data;
  w.pointsOn = TM.pointsOn(tournament);
  w.cache = doc;
  p.tournament.replaceChildren(...[
    el('h2', { class: 'window-tournament-name', text: tournament.name }),
    el('p', { class: 'window-match-count', text: 'マッチ数: ' + num(doc.match_count) + ' / 参加者: ' + (Array.isArray(doc.standings) ? doc.standings.length : 0) + '人' }),
    warningBox(doc.team_slot_warnings),
  ].filter(Boolean));
  drawTeamCards();
  if (!w.detail) drawPlayerList();
}

function noData() {
  return [el('p', { class: 'empty', text: 'まだデータがありません' }), el('p', { class: 'hint', text: 'マッチが終了すると順位が表示されます' })];
}

function drawTeamCards() {
  const w = standings;
  const on = w.pointsOn;
  const teams = TM.windowTeams(w.cache || {}, on);
  if (teams.length === 0) {
    w.parts.teams.replaceChildren(...noData());
    return;
  }
  w.parts.teams.replaceChildren(...teams.map((tm, i) => el('article', { class: 'team-card', dataset: { teamId: text(tm.team_id) } }, [
    el('header', {}, [
      el('span', { class: 'team-rank', text: TM.medal(i + 1) }),
      teamDot(tm),
      el('span', { class: 'team-name', text: V.teamLabel(tm, true) }),
      el('span', { text: TM.stat(tm, 'kills', ['total_kills', 'kills']) + 'K' }),
      el('span', { text: grouped(TM.stat(tm, 'damage', ['total_damage', 'damage'])) + ' DMG' }),
      on ? el('span', { text: '順位 ' + TM.placementPoints(tm) + 'pt' }) : null,
      on ? el('strong', { text: num(tm.total_points) + 'pt' }) : null,
    ]),
    el('ul', {}, (Array.isArray(tm.player_standings) ? tm.player_standings : []).map((e) => el('li', {}, [
      el('span', { class: 'player-name', text: text(e.name).trim() || '不明' }),
      el('span', { text: TM.stat(e, 'kills', ['total_kills', 'kills']) + 'K' }),
      el('span', { text: grouped(TM.stat(e, 'damage', ['total_damage', 'damage'])) + ' DMG' }),
      on ? el('span', { text: '順位 ' + TM.placementPoints(e) + 'pt' }) : null,
      on ? el('span', { text: num(e.total_points) + 'pt' }) : null,
    ]))),
  ])));
}

function drawPlayerList() {
  const w = standings;
  const on = w.pointsOn;
  const players = TM.windowPlayers(w.cache || {}, on);
  if (players.length === 0) {
    w.parts.players.replaceChildren(...noData());
    return;
  }
  w.parts.players.replaceChildren(dataTable(['#', 'プレイヤー', ...standingColumns(on)], players.map((e, i) => el('tr', { dataset: { hash: text(e.nucleus_hash) } }, [
    el('td', { text: String(i + 1) }),
    el('td', {}, [el('a', { href: '#', class: 'player-link', text: e.name, onclick: (ev) => { ev.preventDefault(); openPlayerDetail(text(e.nucleus_hash)); } })]),
    ...standingCells(e, on),
  ])), 'window-players-table'));
}

async function openPlayerDetail(hash) {
  const w = standings;
  const on = w.pointsOn;
  const doc = w.cache || {};
  const entry = (Array.isArray(doc.standings) ? doc.standings : []).find((e) => text(e.nucleus_hash) === hash);
  if (!entry) return;
  w.detail = hash;
  const token = ++w.detailToken;
  const current = () => token === w.detailToken && w.detail === hash;
  const maps = new Map((Array.isArray(doc.matches) ? doc.matches : []).map((m) => [String(m.id), text(m.map)]));
  const perMatchCodes = (Array.isArray(entry.match_points) ? entry.match_points : []).map((m) => text(m.map) || maps.get(String(m.match_id)) || '');
  const mapTable = await mapNames.table(perMatchCodes);
  if (!current()) return;
  const card = (label, value) => el('div', { class: 'summary-card' }, [el('span', { class: 'hint', text: label }), el('strong', { text: value })]);
  const perMatch = Array.isArray(entry.match_points) ? entry.match_points : [];
  const weapons = el('div', { class: 'player-weapons' }, [el('p', { class: 'empty', text: '武器・アイテム読み込み中...' })]);
  w.parts.players.replaceChildren(...[
    el('button', { type: 'button', class: 'window-back', text: '一覧に戻る', onclick: () => { w.detail = null; w.detailToken++; drawPlayerList(); } }),
    el('h2', { class: 'player-detail-name', text: entry.name }),
    el('p', { class: 'hint', text: V.teamLabel(entry, true) }),
    el('div', { class: 'summary-cards' }, [
      card('参加マッチ', String(TM.matchesPlayed(entry))),
      card('キル', String(TM.stat(entry, 'kills', ['total_kills', 'kills']))),
      card('アシスト', String(TM.stat(entry, 'assists'))),
      card('ノック', String(TM.stat(entry, 'knockdowns'))),
      card('デス', String(TM.stat(entry, 'deaths'))),
      card('ダメージ', grouped(TM.stat(entry, 'damage', ['total_damage', 'damage']))),
      on ? card('順位pt', String(TM.placementPoints(entry))) : null,
      on ? card('合計pt', String(num(entry.total_points))) : null,
    ]),
    perMatch.length > 0 ? el('h3', { text: 'マッチ別成績' }) : null,
    perMatch.length > 0 ? dataTable(['#', 'マッチ', 'マップ', 'K', 'DMG', ...(on ? ['順位pt', 'pt'] : [])], perMatch.map((m, i) => el('tr', {}, [
      el('td', { text: String(i + 1) }),
      el('td', { text: '#' + text(m.match_id) }),
      el('td', { text: mapDisplayName(perMatchCodes[i], mapTable) || '-' }),
      el('td', { text: String(num(m.kills)) }),
      el('td', { text: grouped(m.damage) }),
      ...(on ? [el('td', { text: String(num(m.placement_points)) }), el('td', { text: String(num(m.total_points !== undefined ? m.total_points : m.points)) })] : []),
    ])), 'player-matches') : null,
    weapons,
  ].filter(Boolean));
  const r = await call('/api/tournaments/' + encodeURIComponent(String(w.tournamentId)) + '/players/' + encodeURIComponent(hash) + '/weapon-item-stats');
  if (!current()) return;
  if (!succeeded(r)) {
    weapons.replaceChildren();
    return;
  }
  const tables = weaponTables(r.data, false);
  weapons.replaceChildren(...(tables.length > 0 ? tables : [el('p', { class: 'empty', text: '武器・アイテムデータなし' })]));
}
