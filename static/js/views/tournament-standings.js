// Standings and bounty of the tournament view: the standings, bounty and weapon and item
// sections of the tournament view, the bounty section and marks of a match's details,
// and the two pop-up windows that keep standings on a second screen: the points window
// (following the active tournament) and the standings window (one chosen tournament).
// The pop-ups are written by this page through DOM nodes: every name reaches them as
// text, never as markup, since they share the page's origin and its operation token.
import * as V from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import * as TV from './tournament.js';
import * as TM from './tournament-model.js';
import { text } from '../common.js';
import { mapDisplayName, mapNames } from '../map-names.js';

const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const grouped = (v) => num(v).toLocaleString('ja-JP');

const POINTS_FIRST_MS = 500;
const POINTS_EVERY_MS = 3000;
const STANDINGS_EVERY_MS = 5000;

// Builders for the dashboard's own document.
const el = V.el;

function dotIn(build, entry) {
  return build('span', { class: 'team-dot', style: 'background:' + V.teamColor(V.displayTeamNumber(entry)) });
}

function table(build, headers, rows, cls) {
  return build('table', { class: 'data-table' + (cls ? ' ' + cls : '') }, [
    build('thead', {}, [build('tr', {}, headers.map((h) => build('th', { text: h })))]),
    build('tbody', {}, rows),
  ]);
}

// The team-slot warning box, or null.
function warningBox(build, warnings) {
  const box = TM.slotWarningBox(warnings);
  if (!box) return null;
  return build('div', { class: 'alert slot-warnings', role: 'alert' }, [
    build('strong', { text: box.title }),
    build('ul', {}, box.lines.map((l) => build('li', { text: l }))),
    build('p', { text: box.closing }),
  ]);
}

// The bounty marks of a player: a killer star and a target badge.
function marksOf(build, hash, markersByKiller, targets) {
  const out = [];
  const markers = markersByKiller && typeof markersByKiller === 'object' ? markersByKiller[hash] : null;
  const star = TM.starOf(markers);
  if (star) out.push(build('span', { class: 'bounty-star', title: star.title, text: star.text }));
  if (Array.isArray(targets) && targets.map(String).includes(text(hash))) out.push(build('span', { class: 'bounty-badge', title: '賞金首対象', text: '賞金首' }));
  return out;
}

// ---- the tournament view's standings ---------------------------------------------------

export function standingsSection(doc, bounty, on) {
  const players = TM.playerList(doc || {});
  const section = el('section', { class: 'tournament-standings' }, [el('h3', { text: '総合順位' })]);
  if (players.length === 0) {
    section.appendChild(el('p', { class: 'empty', text: 'マッチデータがありません' }));
    return section;
  }
  const teams = TM.teamList(doc);
  if (teams.length > 0) {
    section.append(el('h4', { text: 'チーム順位' }));
    const warn = warningBox(el, doc.team_slot_warnings);
    if (warn) section.append(warn);
    section.append(table(el, ['順位', 'チーム', ...(on ? ['合計pt', '順位pt'] : []), '人数', 'K', 'DMG'], teams.map((t, i) => el('tr', { class: i < 3 ? 'rank-' + (i + 1) : '' }, [
      el('td', { text: String(i + 1) }),
      el('td', {}, [dotIn(el, t), ' ', text(t.team_name)]),
      ...(on ? [el('td', { text: String(num(t.total_points)) }), el('td', { text: String(TM.placementPoints(t)) })] : []),
      el('td', { text: String(num(t.player_count)) }),
      el('td', { text: String(TM.stat(t, 'kills', ['total_kills', 'kills'])) }),
      el('td', { text: grouped(TM.stat(t, 'damage', ['total_damage', 'damage'])) }),
    ])), 'team-standings'));
  }
  const markers = bounty && bounty.killer_markers_by_player;
  const targets = bounty && bounty.target_hashes;
  section.append(el('h4', { text: '個人順位' }), table(el, ['順位', 'プレイヤー', 'チーム', ...(on ? ['合計pt', '順位pt'] : []), '参加数', 'K', 'A', 'D', 'DMG'],
    players.map((p, i) => el('tr', { class: i < 3 ? 'rank-' + (i + 1) : '', dataset: { hash: text(p.nucleus_hash) } }, [
      el('td', { text: String(i + 1) }),
      el('td', {}, [el('span', { class: 'player-name', text: p.name }), ...marksOf(el, text(p.nucleus_hash), markers, targets)]),
      el('td', {}, [dotIn(el, p), ' ', V.teamLabel(p)]),
      ...(on ? [el('td', { text: String(num(p.total_points)) }), el('td', { text: String(TM.placementPoints(p)) })] : []),
      el('td', { text: String(TM.matchesPlayed(p)) }),
      el('td', { text: String(TM.stat(p, 'kills', ['total_kills', 'kills'])) }),
      el('td', { text: String(TM.stat(p, 'assists')) }),
      el('td', { text: String(TM.stat(p, 'deaths')) }),
      el('td', { text: grouped(TM.stat(p, 'damage', ['total_damage', 'damage'])) }),
    ])), 'player-standings'));
  return section;
}

// ---- weapon and item totals --------------------------------------------------------------

function weaponTables(build, doc, wide) {
  const weapons = Array.isArray(doc.weapons) ? doc.weapons : [];
  const items = Array.isArray(doc.items) ? doc.items : [];
  const out = [];
  if (weapons.length > 0) {
    out.push(build('h4', { text: '武器統計' }));
    out.push(wide
      ? table(build, ['#', '武器', 'キル', 'ダメージ', 'ノック', '使用者数'], weapons.map((w, i) => build('tr', {}, [
        build('td', { text: String(i + 1) }), build('td', { text: V.cleanItemName(w.weapon_name || w.weapon) || '不明' }),
        build('td', { text: String(num(w.total_kills)) }), build('td', { text: grouped(w.total_damage) }),
        build('td', { text: String(num(w.total_knocks)) }), build('td', { text: String(num(w.user_count)) }),
      ])), 'weapon-stats')
      : table(build, ['武器', 'キル', 'ダメージ', 'ノック'], weapons.map((w) => build('tr', {}, [
        build('td', { text: V.cleanItemName(w.weapon_name || w.weapon) || '不明' }), build('td', { text: String(num(w.total_kills)) }),
        build('td', { text: grouped(w.total_damage) }), build('td', { text: String(num(w.total_knocks)) }),
      ])), 'weapon-stats'));
  }
  if (items.length > 0) {
    out.push(build('h4', { text: wide ? 'アイテム使用統計' : 'アイテム使用' }));
    out.push(wide
      ? table(build, ['#', 'アイテム', '使用回数', '使用者数'], items.map((it, i) => build('tr', {}, [
        build('td', { text: String(i + 1) }), build('td', { text: V.cleanItemName(it.item_name || it.item) }),
        build('td', { text: String(num(it.total_used)) }), build('td', { text: String(num(it.user_count)) }),
      ])), 'item-stats')
      : table(build, ['アイテム', '使用回数'], items.map((it) => build('tr', {}, [
        build('td', { text: V.cleanItemName(it.item_name || it.item) }), build('td', { text: String(num(it.total_used)) }),
      ])), 'item-stats'));
  }
  return out;
}

export async function loadWeapons(id, area, current) {
  area.replaceChildren(el('p', { class: 'empty', text: '武器・アイテム統計読み込み中...' }));
  const r = await TV.call('/api/tournaments/' + encodeURIComponent(String(id)) + '/weapon-item-stats');
  if (!current()) return;
  const tables = TV.succeeded(r) ? weaponTables(el, r.data, true) : [];
  if (tables.length === 0) {
    area.replaceChildren();
    return;
  }
  area.replaceChildren(el('h3', { text: '武器・アイテム統計 (全マッチ合計)' }), ...tables);
}

// ---- the tournament bounty ---------------------------------------------------------------------

export function bountySection(t, standings, bounty, reselect) {
  const candidates = TM.bountyCandidates(bounty, standings);
  const targets = new Set((Array.isArray(bounty.target_hashes) ? bounty.target_hashes : []).map(String));
  const count = el('span', { class: 'bounty-count' });
  const enabled = el('input', { type: 'checkbox', class: 'bounty-enabled', checked: bounty.enabled === true });
  const grid = el('div', { class: 'bounty-grid' });
  const recount = () => {
    count.textContent = TM.selectedText(grid.querySelectorAll('input[type=checkbox]:checked').length);
  };
  if (candidates.length === 0) {
    grid.appendChild(el('p', { class: 'empty', text: 'カスタムロビーに参加者がいません。参加後に「ロビー更新」を押してください' }));
  } else {
    grid.append(...candidates.map((c) => el('label', { class: 'bounty-candidate', dataset: { hash: text(c.nucleus_hash) } }, [
      el('input', { type: 'checkbox', value: text(c.nucleus_hash), checked: targets.has(text(c.nucleus_hash)), onchange: recount }),
      el('span', { class: 'bounty-candidate-text' }, [
        el('span', { class: 'bounty-candidate-name', text: text(c.name).trim() || 'Unknown' }),
        el('span', { class: 'hint', text: TM.candidateLine(c, V.teamLabel(c)) }),
      ]),
    ])));
  }
  const showGrid = () => {
    grid.hidden = !enabled.checked;
  };
  enabled.addEventListener('change', showGrid);
  showGrid();
  recount();
  const save = async (button) => {
    const body = { enabled: enabled.checked, targets: Array.from(grid.querySelectorAll('input[type=checkbox]:checked')).map((i) => i.value) };
    button.disabled = true;
    try {
      const r = await requestJSON('/api/tournaments/' + encodeURIComponent(String(t.id)) + '/bounty', 'PUT', body);
      if (!r.ok || r.data.success !== true) {
        D.showNotification(text(r.data.error || '大会の賞金首設定の保存に失敗しました'), 'error');
        return;
      }
      D.showNotification('大会の賞金首設定を保存しました', 'success');
      reselect();
    } catch (e) {
      D.showNotification('大会の賞金首設定の保存エラー: ' + text(e && e.message), 'error');
    } finally {
      button.disabled = false;
    }
  };
  return el('section', { class: 'tournament-bounty' }, [
    el('div', { class: 'panel-title' }, [el('h3', { text: '賞金首設定' }), count]),
    el('label', { class: 'switch' }, [enabled, ' この大会で賞金首システムを有効にする']),
    grid,
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', class: 'primary bounty-save', text: '賞金首設定を保存', onclick: (e) => save(e.currentTarget) }),
      el('button', { type: 'button', class: 'bounty-lobby', text: 'ロビー更新', onclick: reselect }),
    ]),
    el('p', { class: 'hint', text: 'この設定は大会に紐づく各マッチの賞金首判定に使用されます。' }),
  ]);
}

// ---- a match's bounty --------------------------------------------------------------------------

function killTime(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '-';
  return new Date(n * 1000).toLocaleTimeString('ja-JP');
}

// The bounty section of a match's details. players: the match's player rows;
// reload: reloads the match's details after a save.
export function matchBountySection(matchId, reply, players, reload) {
  const r = reply && typeof reply === 'object' ? reply : {};
  const on = r.enabled !== false;
  const tournamentId = r.source === 'tournament' && r.tournament_id ? r.tournament_id : null;
  const section = el('section', { class: 'match-bounty history-section' });
  const head = el('div', { class: 'panel-title' }, [el('h4', { text: '賞金首' })]);
  section.appendChild(head);
  if (tournamentId !== null) {
    head.appendChild(el('button', { type: 'button', class: 'match-bounty-open', text: '大会設定を開く', onclick: () => { D.showTab('tournament'); TV.selectTournament(tournamentId); } }));
    section.appendChild(el('p', { class: 'hint', text: 'このマッチは大会の賞金首設定を使用しています。' }));
  } else {
    const enabled = el('input', { type: 'checkbox', class: 'match-bounty-enabled', checked: on });
    const targets = new Set((Array.isArray(r.target_hashes) ? r.target_hashes : []).map(String));
    const rows = (Array.isArray(players) ? players : []).filter((p) => p && num(p.team_id) !== 1)
      .slice().sort((a, b) => (num(a.team_id) - num(b.team_id)) || text(a.name).localeCompare(text(b.name), 'ja'));
    const grid = el('div', { class: 'bounty-grid' + (on ? '' : ' dimmed') }, rows.length === 0
      ? [el('p', { class: 'empty', text: 'プレイヤーデータがありません' })]
      : rows.map((p) => el('label', { class: 'bounty-candidate', dataset: { hash: text(p.nucleus_hash) } }, [
        el('input', { type: 'checkbox', value: text(p.nucleus_hash), checked: targets.has(text(p.nucleus_hash)) }),
        el('span', { class: 'bounty-candidate-text' }, [
          el('span', { class: 'bounty-candidate-name', text: text(p.name).trim() || '不明' }),
          el('span', { class: 'hint', text: V.teamLabel(p) + ' / ' + (text(p.character_name || p.character).trim() || '-') }),
        ]),
      ])));
    enabled.addEventListener('change', () => grid.classList.toggle('dimmed', !enabled.checked));
    const save = async (button) => {
      const body = { enabled: enabled.checked, targets: Array.from(grid.querySelectorAll('input[type=checkbox]:checked')).map((i) => i.value) };
      button.disabled = true;
      try {
        const res = await requestJSON('/api/matches/' + encodeURIComponent(String(matchId)) + '/bounty', 'PUT', body);
        if (!res.ok || res.data.success !== true) {
          D.showNotification(text(res.data.error || '賞金首設定の保存に失敗しました'), 'error');
          return;
        }
        D.showNotification('賞金首設定を保存しました', 'success');
        if (typeof reload === 'function') reload();
      } catch (e) {
        D.showNotification('賞金首設定の保存エラー: ' + text(e && e.message), 'error');
      } finally {
        button.disabled = false;
      }
    };
    head.appendChild(el('button', { type: 'button', class: 'primary match-bounty-save', text: '保存', onclick: (e) => save(e.currentTarget) }));
    section.append(el('label', { class: 'switch' }, [enabled, ' 賞金首システムを有効にする']), grid);
  }
  if (!on) {
    section.appendChild(el('p', { class: 'hint', text: '賞金首システムは無効です。保存済みの対象は保持されますが、星マークは表示しません。' }));
    return section;
  }
  const list = Array.isArray(r.targets) ? r.targets : [];
  if (list.length === 0) {
    section.appendChild(el('p', { class: 'hint', text: '賞金首は未設定です。対象プレイヤーを選択して保存してください。' }));
    return section;
  }
  section.appendChild(el('ul', { class: 'bounty-targets' }, list.map((target) => {
    const name = text(target.name).trim() || text(target.nucleus_hash).trim() || '不明';
    const who = V.teamLabel(target) + ' / ' + name;
    const kill = target.valid_kill && typeof target.valid_kill === 'object' ? target.valid_kill : null;
    if (kill) {
      const killer = text(kill.killer_name).trim() || text(kill.killer_hash).trim() || '不明';
      const weapon = text(kill.weapon).trim();
      return el('li', { class: 'bounty-kill' }, ['★ ', killer, ' ', who, ' を確定キル（' + killTime(kill.timestamp) + (weapon ? ' / ' + V.cleanItemName(weapon) : '') + '）']);
    }
    return el('li', { class: 'bounty-open' }, ['☆ ', who, ' 有効な確定キルはまだありません']);
  })));
  return section;
}

// ---- pop-up windows ------------------------------------------------------------------------------

// Writes the frame of a pop-up: the dashboard's stylesheet, a header with "更新".
function popupFrame(win, title, onRefresh) {
  const doc = win.document;
  const build = V.elIn(doc);
  doc.head.replaceChildren(
    build('meta', { charset: 'utf-8' }),
    build('link', { rel: 'stylesheet', href: new URL('/static/css/dashboard.css', window.location.href).href }),
  );
  // The title element lives in the head, so it is set after the head is written.
  doc.title = title;
  doc.body.className = 'standings-window';
  const body = build('main', { class: 'standings-window-body' });
  doc.body.replaceChildren(
    build('header', { class: 'standings-window-head' }, [
      build('h1', { text: title }),
      build('button', { type: 'button', class: 'window-refresh', text: '更新', onclick: onRefresh }),
    ]),
    body,
  );
  return { doc, build, body };
}

// Runs refresh every interval while the window is open; the first run after delay.
function keepRefreshing(handle, key, delay, every, refresh) {
  const tick = () => {
    if (!handle.win || handle.win.closed) {
      clearInterval(handle.timer);
      clearTimeout(handle.first);
      handle.timer = null;
      handle.running = false;
      return;
    }
    D.runRefreshSingleFlight(key, refresh);
  };
  clearInterval(handle.timer);
  clearTimeout(handle.first);
  handle.running = true;
  handle.first = setTimeout(() => {
    tick();
    if (handle.win && !handle.win.closed) handle.timer = setInterval(tick, every);
  }, delay);
}

function openWindow(name, width, height, title) {
  const opened = V.openPopup(name, { width, height, title });
  if (!opened.win) D.showNotification('ウィンドウを開けませんでした。', 'error');
  return opened;
}

// The points window: the active tournament's standings.
export const pointsWin = { win: null, timer: null, first: null, running: false, parts: null };

export function openPointsWindow() {
  const opened = openWindow('PointsWindow', 800, 600, '大会ポイント順位');
  if (!opened.win) return null;
  if (opened.reused && opened.win === pointsWin.win && pointsWin.running) return opened.win;
  pointsWin.win = opened.win;
  const frame = popupFrame(opened.win, '大会ポイント順位', () => D.runRefreshSingleFlight('points-window', refreshPointsWindow));
  const b = frame.build;
  const parts = {
    build: b,
    tournament: b('div', { class: 'window-tournament' }),
    empty: b('div', { class: 'window-empty', hidden: true }, [
      b('p', { class: 'window-empty-title', text: 'アクティブな大会がありません' }),
      b('p', { text: '大会管理タブで大会をアクティブにしてください' }),
      b('p', { class: 'hint', text: 'アクティブな大会のマッチ結果がここに表示されます' }),
    ]),
    players: b('div', { class: 'window-players' }),
    teams: b('div', { class: 'window-teams' }),
  };
  parts.layout = b('div', { class: 'window-layout' }, [
    b('section', {}, [b('h2', { text: 'プレイヤー順位' }), parts.players]),
    b('section', {}, [b('h2', { text: 'チーム順位' }), parts.teams]),
  ]);
  frame.body.append(parts.tournament, parts.empty, parts.layout);
  pointsWin.parts = parts;
  keepRefreshing(pointsWin, 'points-window', POINTS_FIRST_MS, POINTS_EVERY_MS, refreshPointsWindow);
  return opened.win;
}

async function refreshPointsWindow() {
  const win = pointsWin.win;
  const p = pointsWin.parts;
  if (!win || win.closed || !p) return;
  const b = p.build;
  const active = await TV.call('/api/tournaments/active');
  if (win.closed) return;
  const t = TV.succeeded(active) && active.data.active === true && active.data.tournament ? active.data.tournament : null;
  if (!t) {
    p.layout.hidden = true;
    p.tournament.replaceChildren();
    p.empty.hidden = false;
    return;
  }
  p.empty.hidden = true;
  p.layout.hidden = false;
  const count = b('span', { class: 'window-match-count', text: 'マッチ数: 読み込み中...' });
  p.tournament.replaceChildren(b('h2', { class: 'window-tournament-name', text: t.name }), count);
  const r = await TV.call('/api/tournaments/' + encodeURIComponent(String(t.id)) + '/standings');
  if (win.closed) return;
  if (!TV.succeeded(r)) {
    p.players.replaceChildren(b('p', { class: 'error', text: '順位データの取得に失敗しました' }));
    p.teams.replaceChildren(b('p', { class: 'error', text: '順位データの取得に失敗しました' }));
    return;
  }
  const doc = r.data;
  count.textContent = 'マッチ数: ' + num(doc.match_count);
  const players = Array.isArray(doc.standings) ? doc.standings : [];
  if (players.length === 0) {
    p.players.replaceChildren(b('p', { class: 'empty', text: 'まだデータがありません' }), b('p', { class: 'hint', text: 'マッチが終了すると順位が表示されます' }));
  } else {
    p.players.replaceChildren(table(b, ['順位', 'プレイヤー', 'キル', 'Topキル', 'ダメージ', 'Topダメ', '順位pt', '合計pt'], players.map((e, i) => b('tr', { dataset: { hash: text(e.nucleus_hash) } }, [
      b('td', { text: TM.medal(i + 1) }),
      b('td', { class: 'player-name', text: e.name }),
      b('td', { text: String(TM.stat(e, 'kills', ['total_kills', 'kills'])) }),
      b('td', { text: String(TM.topOf(e, 'kills')) }),
      b('td', { text: String(TM.stat(e, 'damage', ['total_damage', 'damage'])) }),
      b('td', { text: String(TM.topOf(e, 'damage')) }),
      b('td', { text: TM.placementPoints(e) + 'pt' }),
      b('td', { text: num(e.total_points) + 'pt' }),
    ])), 'points-players'));
  }
  const teams = TM.teamList(doc);
  const warn = warningBox(b, doc.team_slot_warnings);
  if (teams.length === 0) {
    p.teams.replaceChildren(...[warn, b('p', { class: 'empty', text: 'チームデータなし' })].filter(Boolean));
  } else {
    p.teams.replaceChildren(...[warn, table(b, ['順位', 'チーム', 'キル', 'ダメージ', '順位pt', '合計pt'], teams.map((tm, i) => b('tr', {}, [
      b('td', { text: TM.medal(i + 1) }),
      b('td', {}, [
        b('div', { class: 'team-name', text: text(tm.team_name).trim() || 'Team ' + V.displayTeamNumber(tm) }),
        b('div', { class: 'hint', text: (Array.isArray(tm.players) ? tm.players : []).map(text).join(', ') }),
      ]),
      b('td', { text: String(TM.stat(tm, 'kills', ['total_kills', 'kills'])) }),
      b('td', { text: String(TM.stat(tm, 'damage', ['total_damage', 'damage'])) }),
      b('td', { text: TM.placementPoints(tm) + 'pt' }),
      b('td', { text: num(tm.total_points) + 'pt' }),
    ])), 'points-teams')].filter(Boolean));
  }
}

// The standings window: one tournament with team cards, a player list and a player detail.
export const standingsWin = { win: null, timer: null, first: null, running: false, parts: null, tournamentId: null, cache: null, pointsOn: true, detail: null, detailToken: 0 };

export function openStandingsWindow(tournamentId) {
  const opened = openWindow('StandingsWindow', 900, 650, '総合順位');
  if (!opened.win) return null;
  if (opened.reused && opened.win === standingsWin.win && standingsWin.running) return opened.win;
  standingsWin.win = opened.win;
  standingsWin.tournamentId = tournamentId;
  standingsWin.cache = null;
  standingsWin.detail = null;
  const frame = popupFrame(opened.win, '総合順位', () => D.runRefreshSingleFlight('standings-window', refreshStandingsWindow));
  const b = frame.build;
  const parts = {
    build: b,
    tournament: b('div', { class: 'window-tournament' }),
    teams: b('div', { class: 'window-panel window-team-panel' }),
    players: b('div', { class: 'window-panel window-player-panel', hidden: true }),
  };
  const tabs = b('nav', { class: 'window-tabs' });
  const tab = (label, panel, other) => b('button', {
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
  frame.body.append(parts.tournament, tabs, parts.teams, parts.players);
  standingsWin.parts = parts;
  keepRefreshing(standingsWin, 'standings-window', POINTS_FIRST_MS, STANDINGS_EVERY_MS, refreshStandingsWindow);
  return opened.win;
}

async function refreshStandingsWindow() {
  const w = standingsWin;
  const win = w.win;
  const p = w.parts;
  if (!win || win.closed || !p) return;
  const b = p.build;
  const id = w.tournamentId;
  const route = '/api/tournaments/' + encodeURIComponent(String(id));
  let replies;
  try {
    replies = await Promise.all([requestJSON(route), requestJSON(route + '/standings')]);
  } catch (e) {
    return; // a failed request keeps the last drawing
  }
  if (win.closed || id !== w.tournamentId) return;
  const [t, s] = replies;
  if (!TV.succeeded(t) || !TV.succeeded(s)) {
    p.teams.replaceChildren(b('p', { class: 'error', text: 'データの取得に失敗しました' }));
    p.players.replaceChildren(b('p', { class: 'error', text: 'データの取得に失敗しました' }));
    return;
  }
  const tournament = t.data.tournament || {};
  const doc = s.data;
  w.pointsOn = TM.pointsOn(tournament);
  w.cache = doc;
  const players = TM.playerList(doc);
  p.tournament.replaceChildren(...[
    b('h2', { class: 'window-tournament-name', text: tournament.name }),
    b('p', { class: 'window-match-count', text: 'マッチ数: ' + num(doc.match_count) + ' / 参加者: ' + (Array.isArray(doc.standings) ? doc.standings.length : 0) + '人' }),
    warningBox(b, doc.team_slot_warnings),
  ].filter(Boolean));
  drawTeamCards();
  if (!w.detail) drawPlayerList();
}

function noData(b) {
  return [b('p', { class: 'empty', text: 'まだデータがありません' }), b('p', { class: 'hint', text: 'マッチが終了すると順位が表示されます' })];
}

function drawTeamCards() {
  const w = standingsWin;
  const b = w.parts.build;
  const on = w.pointsOn;
  const teams = TM.windowTeams(w.cache || {}, on);
  if (teams.length === 0) {
    w.parts.teams.replaceChildren(...noData(b));
    return;
  }
  w.parts.teams.replaceChildren(...teams.map((tm, i) => b('article', { class: 'team-card', dataset: { teamId: text(tm.team_id) } }, [
    b('header', {}, [
      b('span', { class: 'team-rank', text: TM.medal(i + 1) }),
      dotIn(b, tm),
      b('span', { class: 'team-name', text: V.teamLabel(tm, true) }),
      b('span', { text: TM.stat(tm, 'kills', ['total_kills', 'kills']) + 'K' }),
      b('span', { text: grouped(TM.stat(tm, 'damage', ['total_damage', 'damage'])) + ' DMG' }),
      on ? b('span', { text: '順位 ' + TM.placementPoints(tm) + 'pt' }) : null,
      on ? b('strong', { text: num(tm.total_points) + 'pt' }) : null,
    ]),
    b('ul', {}, (Array.isArray(tm.player_standings) ? tm.player_standings : []).map((e) => b('li', {}, [
      b('span', { class: 'player-name', text: text(e.name).trim() || '不明' }),
      b('span', { text: TM.stat(e, 'kills', ['total_kills', 'kills']) + 'K' }),
      b('span', { text: grouped(TM.stat(e, 'damage', ['total_damage', 'damage'])) + ' DMG' }),
      on ? b('span', { text: '順位 ' + TM.placementPoints(e) + 'pt' }) : null,
      on ? b('span', { text: num(e.total_points) + 'pt' }) : null,
    ]))),
  ])));
}

function drawPlayerList() {
  const w = standingsWin;
  const b = w.parts.build;
  const on = w.pointsOn;
  const players = TM.windowPlayers(w.cache || {}, on);
  if (players.length === 0) {
    w.parts.players.replaceChildren(...noData(b));
    return;
  }
  w.parts.players.replaceChildren(table(b, ['#', 'プレイヤー', 'チーム', ...(on ? ['合計pt', '順位pt'] : []), '参加数', 'K', 'A', 'D', 'DMG'], players.map((e, i) => b('tr', { dataset: { hash: text(e.nucleus_hash) } }, [
    b('td', { text: String(i + 1) }),
    b('td', {}, [b('a', { href: '#', class: 'player-link', text: e.name, onclick: (ev) => { ev.preventDefault(); openPlayerDetail(text(e.nucleus_hash)); } })]),
    b('td', {}, [dotIn(b, e), ' ', V.teamLabel(e)]),
    ...(on ? [b('td', { text: String(num(e.total_points)) }), b('td', { text: String(TM.placementPoints(e)) })] : []),
    b('td', { text: String(TM.matchesPlayed(e)) }),
    b('td', { text: String(TM.stat(e, 'kills', ['total_kills', 'kills'])) }),
    b('td', { text: String(TM.stat(e, 'assists')) }),
    b('td', { text: String(TM.stat(e, 'deaths')) }),
    b('td', { text: grouped(TM.stat(e, 'damage', ['total_damage', 'damage'])) }),
  ])), 'window-players-table'));
}

async function openPlayerDetail(hash) {
  const w = standingsWin;
  const b = w.parts.build;
  const on = w.pointsOn;
  const doc = w.cache || {};
  const entry = (Array.isArray(doc.standings) ? doc.standings : []).find((e) => text(e.nucleus_hash) === hash);
  if (!entry) return;
  w.detail = hash;
  const token = ++w.detailToken;
  const maps = new Map((Array.isArray(doc.matches) ? doc.matches : []).map((m) => [String(m.id), text(m.map)]));
  const perMatchCodes = (Array.isArray(entry.match_points) ? entry.match_points : []).map((m) => text(m.map) || maps.get(String(m.match_id)) || '');
  const mapTable = await mapNames.table(perMatchCodes);
  if (token !== w.detailToken || w.detail !== hash || !w.win || w.win.closed) return;
  const card = (label, value) => b('div', { class: 'summary-card' }, [b('span', { class: 'hint', text: label }), b('strong', { text: value })]);
  const perMatch = Array.isArray(entry.match_points) ? entry.match_points : [];
  const weapons = b('div', { class: 'player-weapons' }, [b('p', { class: 'empty', text: '武器・アイテム読み込み中...' })]);
  w.parts.players.replaceChildren(...[
    b('button', { type: 'button', class: 'window-back', text: '一覧に戻る', onclick: () => { w.detail = null; w.detailToken++; drawPlayerList(); } }),
    b('h2', { class: 'player-detail-name', text: entry.name }),
    b('p', { class: 'hint', text: V.teamLabel(entry, true) }),
    b('div', { class: 'summary-cards' }, [
      card('参加マッチ', String(TM.matchesPlayed(entry))),
      card('キル', String(TM.stat(entry, 'kills', ['total_kills', 'kills']))),
      card('アシスト', String(TM.stat(entry, 'assists'))),
      card('ノック', String(TM.stat(entry, 'knockdowns'))),
      card('デス', String(TM.stat(entry, 'deaths'))),
      card('ダメージ', grouped(TM.stat(entry, 'damage', ['total_damage', 'damage']))),
      on ? card('順位pt', String(TM.placementPoints(entry))) : null,
      on ? card('合計pt', String(num(entry.total_points))) : null,
    ]),
    perMatch.length > 0 ? b('h3', { text: 'マッチ別成績' }) : null,
    perMatch.length > 0 ? table(b, ['#', 'マッチ', 'マップ', 'K', 'DMG', ...(on ? ['順位pt', 'pt'] : [])], perMatch.map((m, i) => b('tr', {}, [
      b('td', { text: String(i + 1) }),
      b('td', { text: '#' + text(m.match_id) }),
      b('td', { text: mapDisplayName(perMatchCodes[i], mapTable) || '-' }),
      b('td', { text: String(num(m.kills)) }),
      b('td', { text: grouped(m.damage) }),
      ...(on ? [b('td', { text: String(num(m.placement_points)) }), b('td', { text: String(num(m.total_points !== undefined ? m.total_points : m.points)) })] : []),
    ])), 'player-matches') : null,
    weapons,
  ].filter(Boolean));
  const r = await TV.call('/api/tournaments/' + encodeURIComponent(String(w.tournamentId)) + '/players/' + encodeURIComponent(hash) + '/weapon-item-stats');
  if (token !== w.detailToken || w.detail !== hash || !w.win || w.win.closed) return;
  if (!TV.succeeded(r)) {
    weapons.replaceChildren();
    return;
  }
  const tables = weaponTables(b, r.data, false);
  weapons.replaceChildren(...(tables.length > 0 ? tables : [b('p', { class: 'empty', text: '武器・アイテムデータなし' })]));
}

// The match history view draws a match's bounty section into its slot through this.
export function renderMatchBounty(slot, o) {
  slot.replaceChildren(matchBountySection(o.matchId, o.bounty, o.players, o.reload));
}
