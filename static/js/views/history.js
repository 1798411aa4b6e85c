// The match history view: the list of recorded matches with its kept selection and
// the selected teams, one match's details (teams, players, weapons, items, points,
// combat timeline, player detail), the totals over ticked matches, deletion, the match
// export and import; and the live match window the dashboard writes itself.
// The pure parts are exported for Node's test runner.
(function (root, factory) {
  'use strict';
  const model = factory(typeof window !== 'undefined' ? window.Velmora : require('../common.js'));
  if (typeof module === 'object' && module.exports) module.exports = model;
  else root.HistoryModel = model;
})(typeof window !== 'undefined' ? window : globalThis, function (V) {
  'use strict';

  const MEDALS = ['🥇', '🥈', '🥉'];

  function num(value) {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  function text(value, fallback) {
    if (value === undefined || value === null || String(value) === '') return fallback;
    return String(value);
  }

  // "12分5秒" from seconds; "-" when missing or 0.
  function formatDuration(seconds) {
    const s = Math.trunc(Number(seconds));
    if (!Number.isFinite(s) || s === 0 || seconds === null || seconds === undefined) return '-';
    return Math.floor(s / 60) + '分' + (s % 60) + '秒';
  }

  // Minutes and two-digit seconds ("3:07").
  function formatElapsed(seconds) {
    const s = Math.max(0, Math.trunc(num(seconds)));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  // The list entry's start: short month, day and two-digit hour and minute; "未取得" without one.
  function shortStart(startTime) {
    if (!startTime) return '未取得';
    const d = new Date(String(startTime));
    if (Number.isNaN(d.getTime())) return '未取得';
    return d.toLocaleString('ja-JP', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  // Unix seconds as a full local date and time; null when missing or 0.
  function fullDateTime(unix) {
    const n = Number(unix);
    if (unix === null || unix === undefined || !Number.isFinite(n) || n === 0) return null;
    return new Date(n * 1000).toLocaleString('ja-JP');
  }

  // Unix seconds as a local time of day; "-" without one.
  function timeOfDay(unix) {
    const n = Number(unix);
    if (unix === null || unix === undefined || unix === '' || !Number.isFinite(n)) return '-';
    return new Date(n * 1000).toLocaleTimeString('ja-JP');
  }

  // Stable sort by a comparator (Array.prototype.sort is stable in every engine we run).
  function sorted(list, compare) {
    return (Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : []).slice().sort(compare);
  }

  // The four figures of the details header from the players and the summary.
  function matchFigures(players, match) {
    const list = Array.isArray(players) ? players : [];
    return {
      players: list.length,
      kills: list.reduce((a, p) => a + num(p && p.kills), 0),
      damage: list.reduce((a, p) => a + num(p && p.total_damage_dealt), 0),
      duration: formatDuration(match && match.duration_seconds),
    };
  }

  // Team cards: every team but the observer side (data_team_id 1), most kills first.
  function teamCards(teams) {
    return sorted(teams, (a, b) => num(b.total_kills) - num(a.total_kills))
      .filter((t) => num(t.data_team_id) !== 1)
      .map((t, i) => Object.assign({ medal: MEDALS[i] || '' }, t));
  }

  // Player rows: most kills first, then most damage.
  function playerRows(players) {
    return sorted(players, (a, b) => num(b.kills) - num(a.kills) || num(b.total_damage_dealt) - num(a.total_damage_dealt));
  }

  function topWeapons(weapons) {
    return sorted(weapons, (a, b) => num(b.total_damage) - num(a.total_damage)).slice(0, 10);
  }

  // The combat timeline: the last 50 events, newest first, as display parts.
  function combatTimeline(events) {
    const list = (Array.isArray(events) ? events : []).filter((e) => e && typeof e === 'object');
    return list.slice(-50).reverse().map((e) => {
      const type = String(e.event_type || '');
      const icon = type === 'kill' ? '💀' : type === 'knockdown' ? '⬇️' : '💥';
      const verb = type === 'kill' ? 'が' : type === 'knockdown' ? 'がノック: ' : 'がダメージ: ';
      const hasDamage = num(e.damage) !== 0;
      return {
        time: timeOfDay(e.timestamp),
        icon,
        attacker: text(e.attacker_name, '不明'),
        verb,
        victim: text(e.victim_name, ''),
        weapon: e.weapon_name ? V.cleanItemName(e.weapon_name) : '',
        damage: hasDamage ? num(e.damage) : null,
      };
    });
  }

  // The bounty marks of one player: {star: tooltip or null, target: boolean}.
  function bountyMarks(bounty, hash) {
    const b = bounty && typeof bounty === 'object' && bounty.success !== false ? bounty : null;
    if (!b || b.enabled === false || hash === undefined || hash === null) return { star: null, target: false };
    const markers = b.markers_by_killer && typeof b.markers_by_killer === 'object' ? b.markers_by_killer[hash] : null;
    const star = Array.isArray(markers) && markers.length
      ? '賞金首確定キル: ' + markers.map((m) => text(m && m.target_name, '賞金首')).join(', ')
      : null;
    const target = Array.isArray(b.target_hashes) && b.target_hashes.map(String).includes(String(hash));
    return { star, target };
  }

  // The two lines of the recording origin; null without a context.
  function recordingContextLines(ctx) {
    if (!ctx || typeof ctx !== 'object') return null;
    return [
      ['運営者：' + text(ctx.operator, '未登録'), '担当：' + text(ctx.observer_name, '未登録'),
        '共有設定版：' + text(ctx.revision, 'ローカル変更あり')].join(' / '),
      ['端末：' + text(ctx.device_id, '不明'), 'カスタム：' + text(ctx.custom_name, '')].join(' / '),
    ];
  }

  // The points section's badge from the reply.
  function pointsBadge(reply) {
    if (!reply || !reply.source) return null;
    if (reply.source === 'saved') return '保存済み';
    if (reply.source === 'calculated') return reply.saved === true ? '計算・保存済み' : '計算結果（未保存）';
    return null;
  }

  // Point team cards: most points first; the observer side (display 0) left out while
  // keeping its place in the medal order.
  function pointTeamCards(teams) {
    return sorted(teams, (a, b) => num(b.total_points) - num(a.total_points))
      .map((t, i) => ({ team: t, medal: MEDALS[i] || '' }))
      .filter((c) => V.displayTeamNumber(c.team) !== 0);
  }

  // A player's used items: "total_used" summed per name over the ring stages (a row
  // without a count counts 1), most used first.
  function itemUseTotals(rows) {
    const totals = new Map();
    for (const r of Array.isArray(rows) ? rows : []) {
      if (!r || typeof r !== 'object') continue;
      const name = text(r.item, '');
      const used = num(r.total_used) || 1;
      totals.set(name, (totals.get(name) || 0) + used);
    }
    return [...totals.entries()].map(([item, total]) => ({ item, total })).sort((a, b) => b.total - a.total);
  }

  // The aggregation's tables.
  function aggregateTeams(teams) {
    return sorted(teams, (a, b) => num(b.total_kills) - num(a.total_kills)).filter((t) => num(t.data_team_id) !== 1);
  }
  function aggregatePlayers(players) {
    return sorted(players, (a, b) => num(b.total_kills) - num(a.total_kills) || num(b.total_damage) - num(a.total_damage));
  }

  // The file name of a match export.
  function matchExportName(ids, single, now) {
    const base = single ? 'マッチデータ_#' + ids[0] : 'マッチデータ_' + ids.length + '件';
    return base + '_' + V.todayUTC(now) + '.json';
  }

  // The notice after a match export's outcome; count is the number of ids asked for.
  function exportNotice(result, count) {
    if (!result || result.outcome === 'cancelled') return 'エクスポートをキャンセルしました';
    if (result.outcome === 'saved') return count + '件をエクスポートしました: ' + text(result.path, '');
    return count + '件をエクスポートしました（ダウンロードフォルダに保存）';
  }

  // Reads a chosen import file: {error} or {count, question}.
  function importPlan(fileText) {
    let doc;
    try {
      doc = JSON.parse(fileText);
    } catch (e) {
      return { error: 'ファイルの読み込みに失敗しました（JSON形式ではありません）' };
    }
    const format = doc && typeof doc === 'object' ? doc.format : undefined;
    if (format !== 'velmora_matches' && format !== 'velmora_tournament') {
      return { error: 'マッチエクスポートファイルではありません（マッチ履歴または大会管理の「エクスポート」で出力したファイルを選択してください）' };
    }
    const count = Array.isArray(doc.matches) ? doc.matches.length : 0;
    let question = count + '件のマッチをインポートしますか？';
    if (format === 'velmora_tournament') question += '\n※ 大会エクスポートファイルのためマッチのみ取り込みます（大会ごと移行する場合は大会管理のインポートを使用）';
    return { count, question };
  }

  function importNotice(reply) {
    const imported = num(reply && reply.imported_matches);
    const skipped = Array.isArray(reply && reply.skipped_matches) ? reply.skipped_matches.length : 0;
    let message = 'インポート完了: 新規 ' + imported + '件';
    if (skipped > 0) message += '、スキップ ' + skipped + '件（既存マッチ等）';
    return message;
  }

  // ---- the live match window ----------------------------------------------------

  const LIVE_EVENT_TYPES = new Set(['kill', 'assist', 'squad_eliminated', 'revive', 'knockdown']);

  function liveColor(team) {
    return V.teamColor(V.displayTeamNumber(team));
  }

  // The information line of a live match.
  function liveInfo(stats) {
    if (!stats || stats.active !== true) return ['マップ: --', 'リング: --', '経過: --'];
    const mixtape = stats.is_mixtape === true;
    return [
      'マップ: ' + text(stats.map_name, '不明'),
      mixtape ? text(stats.playlist_name, 'Mixtape') : 'リング ' + num(stats.ring_stage),
      '経過: ' + formatElapsed(stats.elapsed_seconds),
      num(stats.player_count) + '人',
    ];
  }

  // The event feed: the wanted types only, at most 10, each as text parts ({text, bold}).
  function liveEventLines(events) {
    const out = [];
    for (const e of Array.isArray(events) ? events : []) {
      if (!e || typeof e !== 'object' || !LIVE_EVENT_TYPES.has(e.event_type)) continue;
      const a = { text: text(e.attacker_name, ''), bold: true };
      const v = { text: text(e.victim_name, ''), bold: true };
      let parts;
      switch (e.event_type) {
        case 'kill':
          parts = [a, { text: 'が' }, v, { text: 'をキル' }];
          if (e.weapon_name || e.weapon) parts.push({ text: ' [' + V.cleanItemName(e.weapon_name || e.weapon) + ']' });
          break;
        case 'knockdown':
          parts = [a, { text: 'が' }, v, { text: 'をノックダウン' }];
          break;
        case 'assist':
          parts = [a, { text: 'がアシスト' }];
          break;
        case 'squad_eliminated':
          parts = [{ text: 'チーム' }, { text: num(e.team_id) === 0 ? '?' : String(e.team_id), bold: true }, { text: 'が全滅' }];
          break;
        default:
          parts = [a, { text: 'が' }, { text: text(e.victim_name, '味方'), bold: true }, { text: 'を蘇生' }];
      }
      out.push({ type: e.event_type, parts });
      if (out.length === 10) break;
    }
    return out;
  }

  // The players of each display team, in the server's order.
  function livePlayersByTeam(players) {
    const byTeam = new Map();
    for (const p of Array.isArray(players) ? players : []) {
      if (!p || typeof p !== 'object') continue;
      const key = p.display_team_id !== undefined && p.display_team_id !== null ? num(p.display_team_id) : num(p.team_id);
      if (!byTeam.has(key)) byTeam.set(key, []);
      byTeam.get(key).push(p);
    }
    return byTeam;
  }

  // Survivors and surviving teams of a battle royale, observers left out.
  function liveSurvivors(stats) {
    const players = (Array.isArray(stats && stats.players) ? stats.players : []).filter((p) => p && V.displayTeamNumber(p) !== 0);
    const teams = (Array.isArray(stats && stats.teams) ? stats.teams : []).filter((t) => t && num(t.display_team_id) !== 0);
    return { players: players.filter((p) => p.is_alive === true).length, teams: teams.filter((t) => num(t.alive) > 0).length };
  }

  return {
    MEDALS, formatDuration, formatElapsed, shortStart, fullDateTime, timeOfDay, matchFigures, teamCards, playerRows,
    topWeapons, combatTimeline, bountyMarks, recordingContextLines, pointsBadge, pointTeamCards, itemUseTotals,
    aggregateTeams, aggregatePlayers, matchExportName, exportNotice, importPlan, importNotice,
    liveColor, liveInfo, liveEventLines, livePlayersByTeam, liveSurvivors,
  };
});

(function () {
  'use strict';
  if (typeof window === 'undefined' || !window.Dashboard) return;
  const D = window.Dashboard;
  const M = window.HistoryModel;
  const V = window.Velmora;
  const { el } = V;
  const $ = (id) => document.getElementById(id);

  const SELECTED_TEAMS_DELAY_MS = 200;
  const LIVE_INTERVAL_MS = 1000;

  const state = {
    matches: [],
    selected: [], // ticked match ids in the order they were ticked
    shownId: null,
    detailsAbort: null,
    generation: 0,
    listSeq: 0,
    teamsTimer: null,
    teamsSeq: 0,
    playerSeq: 0,
    pointsSeq: 0,
  };

  // A GET of our API for a load that may be cancelled: {ok, status, data}; throws when
  // the request fails or the reply is not JSON.
  async function getJSON(route, signal) {
    const response = await fetch(route, { signal });
    const reply = await V.readReply(response);
    if (reply.parseError) throw new Error('HTTP ' + response.status);
    const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
    return { ok: response.ok && data.success !== false, status: response.status, data };
  }

  const fmt = (n) => V.formatNumber(Number(n) || 0);

  function table(headers, rows, cls) {
    return el('table', { class: 'data-table' + (cls ? ' ' + cls : '') }, [
      el('thead', {}, el('tr', {}, headers.map((h) => el('th', { text: h })))),
      el('tbody', {}, rows),
    ]);
  }
  function dot(color) {
    return el('span', { class: 'team-dot', style: 'background:' + color });
  }
  function playerColor(p) {
    const n = V.displayTeamNumber(p);
    return n === 0 ? V.OBSERVER_COLOR : V.teamColor(n);
  }
  function replayAvailable() {
    return !!(window.MovementReplay && typeof window.MovementReplay.open === 'function');
  }

  // ---- list -----------------------------------------------------------------------

  async function loadList() {
    const seq = ++state.listSeq;
    const list = $('history-list');
    list.replaceChildren(el('p', { class: 'empty' }, [el('i', { class: 'fa-solid fa-spinner fa-spin' }), ' 読み込み中...']));
    let reply;
    try {
      reply = await getJSON('/api/matches?limit=50');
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
    state.matches = reply.data.matches.filter((m) => m && typeof m === 'object');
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
          el('div', { class: 'history-entry-title' }, ['#' + id + ' ', el('span', { class: 'map', text: m.map_name ? String(m.map_name) : '不明' })]),
          el('div', { class: 'history-entry-meta' }, [
            el('span', { class: 'when', text: M.shortStart(m.start_time) }),
            el('span', { class: 'count', text: Number(m.player_count) || 0 }),
            '人',
          ]),
        ]),
        withReplay ? el('button', { type: 'button', class: 'history-replay', title: '移動履歴・リプレイ（全員）', onclick: () => window.MovementReplay.open(id) },
          el('i', { class: 'fa-solid fa-route' })) : null,
        el('button', { type: 'button', class: 'history-delete danger', title: '削除', onclick: () => deleteMatch(id) }, el('i', { class: 'fa-solid fa-trash' })),
      ]);
      return entry;
    }));
  }

  function markEntries() {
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
      reply = await V.requestJSON('/api/matches/selected-teams', 'POST', { match_ids: state.selected.slice() });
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

  // ---- details --------------------------------------------------------------------

  function detailsArea() {
    return $('history-details');
  }

  async function openMatch(matchId, options) {
    const id = Number(matchId);
    if (!Number.isSafeInteger(id) || id <= 0) return;
    const from = options && Number(options.fromTournamentId);
    const back = $('history-back');
    back.hidden = !(Number.isSafeInteger(from) && from > 0);
    back.dataset.tournamentId = back.hidden ? '' : String(from);
    if (state.detailsAbort) state.detailsAbort.abort();
    const abort = new AbortController();
    state.detailsAbort = abort;
    const generation = ++state.generation;
    state.shownId = id;
    markEntries();
    detailsArea().replaceChildren(el('p', { class: 'empty', text: '読み込み中...' }));
    const base = '/api/matches/' + id;
    const optional = (p) => p.catch((e) => {
      if (e && e.name === 'AbortError') throw e;
      return { ok: false, data: {} };
    });
    let replies;
    try {
      replies = await Promise.all([
        getJSON(base, abort.signal),
        getJSON(base + '/team-stats', abort.signal),
        getJSON(base + '/players', abort.signal),
        optional(getJSON(base + '/weapons', abort.signal)),
        optional(getJSON(base + '/combat', abort.signal)),
        optional(getJSON(base + '/items-top', abort.signal)),
        optional(getJSON(base + '/bounty', abort.signal)),
      ]);
    } catch (e) {
      if (abort.signal.aborted || (e && e.name === 'AbortError')) return;
      if (generation !== state.generation || state.shownId !== id) return;
      detailsArea().replaceChildren(el('p', { class: 'error', text: 'マッチ詳細の取得エラー' }));
      return;
    }
    if (generation !== state.generation || state.shownId !== id) return;
    state.detailsAbort = null;
    const [match, teams, players, weapons, combat, items, bounty] = replies;
    renderDetails(id, { match, teams, players, weapons, combat, items, bounty });
  }

  function section(title, children, cls) {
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
    const figures = M.matchFigures(players, match);
    const parts = [];

    parts.push(el('div', { class: 'history-details-head' }, [
      el('h3', { text: 'マッチ #' + id + ' - ' + (match.map_name ? String(match.map_name) : '不明なマップ') }),
      el('button', { type: 'button', class: 'history-export-one', title: 'このマッチの全データを書き出し、別端末でインポートできます', onclick: () => exportMatches([id], true) },
        [el('i', { class: 'fa-solid fa-file-export' }), ' エクスポート']),
    ]));
    parts.push(el('div', { class: 'history-figures' }, [
      ['プレイヤー', String(figures.players)], ['総キル', String(figures.kills)], ['総ダメージ', fmt(figures.damage)], ['試合時間', figures.duration],
    ].map(([label, value]) => el('div', { class: 'figure', dataset: { figure: label } }, [el('div', { class: 'figure-value', text: value }), el('div', { class: 'figure-label', text: label })]))));
    const start = M.fullDateTime(match.start_timestamp);
    const end = M.fullDateTime(match.end_timestamp);
    parts.push(el('p', { class: 'history-times' }, [
      '開始: ', el('span', { class: 'start', text: start || '未取得' }), ' / 終了: ', el('span', { class: 'end', text: end || '進行中' }),
    ]));
    parts.push(section('AI試合分析', [
      el('div', { class: 'toolbar' }, ['分析', 'プロンプト確認', 'Discord送信'].map((label) => el('button', { type: 'button', disabled: true, text: label }))),
      el('p', { class: 'hint', text: '分析ボタンで参加者向けの試合分析を生成できます。' }),
    ], 'history-ai'));
    const ctxLines = M.recordingContextLines(match.recording_context);
    if (ctxLines) {
      parts.push(section('この試合の記録元', [
        el('p', { text: ctxLines[0] }), el('p', { text: ctxLines[1] }),
        el('p', { class: 'hint', text: '試合開始時の情報です。後から担当や設定を変更しても、この記録は変更されません。' }),
      ], 'history-context'));
    }
    const bountySlot = el('div', { class: 'match-bounty-slot' });
    parts.push(bountySlot);

    const cards = M.teamCards(teams);
    parts.push(section('チーム統計 (' + cards.length + 'チーム)', el('div', { class: 'history-team-cards' }, cards.map((t) => el('div', {
      class: 'history-team-card', style: 'border-color:' + V.teamColor(t.display_team_id),
    }, [
      el('div', { class: 'team-card-name' }, [t.medal ? t.medal + ' ' : '', el('span', { text: String(t.team_name === undefined || t.team_name === null ? '' : t.team_name) })]),
      el('div', { class: 'team-card-stats', text: 'キル ' + (Number(t.total_kills) || 0) + ' / ダメージ ' + fmt(t.total_damage) + ' / ノック ' + (Number(t.total_knockdowns) || 0) + ' / アシスト ' + (Number(t.total_assists) || 0) }),
    ]))), 'history-teams'));

    const bountyReply = r.bounty.ok ? r.bounty.data : null;
    const rows = M.playerRows(players).map((p, i) => {
      const marks = M.bountyMarks(bountyReply, p.nucleus_hash);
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

    const weapons = r.weapons.ok && Array.isArray(r.weapons.data.weapons) ? M.topWeapons(r.weapons.data.weapons) : [];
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

    const events = r.combat.ok && Array.isArray(r.combat.data.events) ? M.combatTimeline(r.combat.data.events) : [];
    parts.push(section('戦闘イベント (最新' + events.length + '件)', el('ul', { class: 'history-combat' }, events.map((e) => el('li', {}, [
      el('span', { class: 'time', text: e.time }), ' ', e.icon, ' ',
      el('strong', { text: e.attacker }), e.verb, el('strong', { text: e.victim }),
      e.weapon ? ' (' + e.weapon + ')' : '',
      e.damage !== null ? ' - ' + e.damage + 'ダメージ' : '',
    ])))));

    area.replaceChildren(...parts);
    if (window.MatchBountyView && typeof window.MatchBountyView.render === 'function') {
      try {
        window.MatchBountyView.render(bountySlot, { matchId: id, bounty: r.bounty.data, players, reload: () => openMatch(id) });
      } catch (e) {
        console.error(e);
      }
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
      reply = await V.requestJSON('/api/points/history/' + id + how.suffix, how.method);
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
    const badge = M.pointsBadge(data);
    if (badge) parts.push(el('span', { class: 'badge points-badge', text: badge }));
    const cards = M.pointTeamCards(data.teams);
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

  // ---- delete ---------------------------------------------------------------------

  async function deleteMatch(id) {
    if (!window.confirm('マッチ #' + id + ' を削除してもよろしいですか？\nこの操作は取り消せません。')) return;
    let reply;
    try {
      reply = await V.requestJSON('/api/matches/' + id, 'DELETE');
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
      if (state.detailsAbort) state.detailsAbort.abort();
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
    if (state.detailsAbort) state.detailsAbort.abort();
    const generation = ++state.generation;
    state.shownId = null;
    $('history-back').hidden = true;
    markEntries();
    const area = detailsArea();
    area.replaceChildren(el('p', { class: 'empty', text: '集計中...' }));
    let reply;
    try {
      reply = await V.requestJSON('/api/matches/aggregate', 'POST', { match_ids: state.selected.slice() });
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
    const teams = M.aggregateTeams(d.teams);
    const players = M.aggregatePlayers(d.players);
    const ids = Array.isArray(d.match_ids) ? d.match_ids : [];
    area.replaceChildren(
      el('div', { class: 'history-aggregate-head' }, [
        el('h3', { text: (Number(d.match_count) || 0) + '件のマッチ集計結果' }),
        el('p', { class: 'hint', text: '対象: マッチ #' + ids.join(', #') }),
      ]),
      section('チーム集計', table(['#', 'チーム', 'マッチ数', 'キル', 'ダメージ', 'ノック', 'アシスト', 'デス'], teams.map((t, i) => el('tr', {}, [
        el('td', { text: M.MEDALS[i] || String(i + 1) }),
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

  // ---- player detail --------------------------------------------------------------

  function closePlayer() {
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
      reply = await V.requestJSON('/api/matches/' + matchId + '/players/' + encoded);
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
        replayAvailable() ? el('button', { type: 'button', class: 'player-replay', onclick: () => window.MovementReplay.open(matchId, { player: String(hash) }) },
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
      items = await V.requestJSON('/api/matches/' + matchId + '/items?player=' + encoded);
    } catch (e) {
      items = null;
    }
    if (seq !== state.playerSeq) return;
    if (!items || !items.ok) {
      itemsBox.replaceChildren(el('p', { class: 'error', text: 'データの取得に失敗しました' }));
      return;
    }
    const totals = M.itemUseTotals(items.data.items);
    itemsBox.replaceChildren(totals.length
      ? el('ol', {}, totals.map((t) => el('li', {}, [el('span', { class: 'name', text: V.cleanItemName(t.item) }), ' ', String(t.total)])))
      : el('p', { class: 'empty', text: 'アイテム使用データがありません' }));
  }

  // ---- export and import ------------------------------------------------------------

  async function exportMatches(ids, single) {
    if (!ids.length) {
      D.showNotification('エクスポートするマッチにチェックを入れてください', 'error');
      return;
    }
    try {
      const result = await V.saveExport({
        downloadUrl: '/api/matches/export-full?match_ids=' + ids.join(','),
        saveUrl: '/api/matches/export-full/save',
        saveBody: { match_ids: ids.slice() },
        suggestedName: M.matchExportName(ids, single),
      });
      D.showNotification(M.exportNotice(result, ids.length), result.outcome === 'cancelled' ? 'warning' : 'success');
    } catch (e) {
      D.showNotification('エクスポートエラー: ' + (e && e.message ? e.message : String(e)), 'error');
    }
  }

  async function importChosenFile(input) {
    const file = input.files && input.files[0];
    if (!file) return;
    let content;
    try {
      content = await file.text();
    } catch (e) {
      content = null;
    } finally {
      input.value = '';
    }
    const plan = content === null ? { error: 'ファイルの読み込みに失敗しました（JSON形式ではありません）' } : M.importPlan(content);
    if (plan.error) {
      D.showNotification(plan.error, 'error');
      return;
    }
    if (!window.confirm(plan.question)) return;
    D.showNotification('マッチデータをインポートしています...', 'success');
    let reply;
    try {
      const response = await fetch('/api/matches/import', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: content });
      const read = await V.readReply(response);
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
    D.showNotification(M.importNotice(reply.data), 'success');
    loadList();
  }

  // ---- the live match window ----------------------------------------------------------

  const LIVE_STYLE = `
body { margin: 0; padding: 12px 16px; background: #10141c; color: #e6eaf2; font-family: system-ui, "Hiragino Sans", "Noto Sans JP", sans-serif; font-size: 14px; }
h1 { font-size: 20px; margin: 0 0 6px; } h2 { font-size: 16px; margin: 14px 0 6px; }
.info span { margin-right: 14px; } .status, .updated { color: #9aa5b8; font-size: 12px; margin: 4px 0; }
.board { display: flex; gap: 10px; align-items: center; flex-wrap: wrap; }
.board .card { background: #1a202c; border: 2px solid #2f3a4e; border-radius: 8px; padding: 8px 14px; text-align: center; min-width: 120px; }
.board .big { font-size: 26px; font-weight: 700; }
.teams { display: grid; grid-template-columns: repeat(auto-fill, minmax(230px, 1fr)); gap: 8px; }
.team { background: #1a202c; border: 2px solid #2f3a4e; border-left-width: 6px; border-radius: 8px; padding: 6px 10px; }
.team.wiped { border-color: #e25555; opacity: .75; }
.team .head { font-weight: 700; } .team .sub { color: #9aa5b8; font-size: 12px; }
.player { display: flex; gap: 6px; font-size: 13px; border-top: 1px solid #2f3a4e; padding: 2px 0; }
.player .name { flex: 1; } .badge { font-size: 11px; border-radius: 4px; padding: 0 4px; background: #1f7a52; }
.badge.dead, .badge.wiped { background: #a33434; }
.feed, .weapons { list-style: none; padding: 0; margin: 0; } .feed li, .weapons li { border-top: 1px solid #2f3a4e; padding: 3px 0; }
.waiting { text-align: center; padding: 40px 0; color: #9aa5b8; } .error { color: #ff9a9a; }
button { background: #232b3a; color: #e6eaf2; border: 1px solid #2f3a4e; border-radius: 6px; padding: 4px 10px; cursor: pointer; }
`;

  let liveTimer = null;
  const liveFlight = V.createSingleFlight();

  function openLiveWindow() {
    const { win, reused } = V.openPopup('MatchWindow', { width: 1000, height: 700, title: 'マッチ（リアルタイム）' });
    if (!win) {
      D.showNotification('ウィンドウを開けませんでした。', 'error');
      return;
    }
    if (reused && liveTimer) return;
    const doc = win.document;
    const h = V.elIn(doc);
    doc.title = 'マッチ（リアルタイム）';
    doc.head.replaceChildren(h('meta', { charset: 'utf-8' }), h('title', { text: 'マッチ（リアルタイム）' }), h('style', { text: LIVE_STYLE }));
    doc.body.replaceChildren(
      h('h1', { text: '📊 Match Realtime' }),
      h('div', { class: 'info', id: 'live-info' }),
      h('div', { class: 'status', id: 'live-status', text: '更新中...' }),
      h('main', { id: 'live-main' }),
      h('div', { class: 'updated', id: 'live-updated' }),
    );
    doc.body.dataset.velmoraPopup = 'MatchWindow';
    const tick = () => {
      if (win.closed) {
        clearInterval(liveTimer);
        liveTimer = null;
        return;
      }
      liveFlight('live-window', () => refreshLiveWindow(win));
    };
    clearInterval(liveTimer);
    liveTimer = setInterval(tick, LIVE_INTERVAL_MS);
    tick();
  }

  async function refreshLiveWindow(win) {
    const doc = win.document;
    const h = V.elIn(doc);
    const status = doc.getElementById('live-status');
    if (!status) return;
    status.textContent = '更新中...';
    let stats;
    let events;
    let weapons;
    try {
      const get = async (route) => {
        const response = await fetch(route, { cache: 'no-store' });
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return response.json();
      };
      [stats, events, weapons] = await Promise.all([get('/api/realtime/stats'), get('/api/realtime/events?limit=50'), get('/api/realtime/weapons')]);
    } catch (e) {
      if (win.closed) return;
      doc.getElementById('live-main').replaceChildren(h('p', { class: 'error', text: 'データ取得エラー' }));
      status.textContent = '自動更新: 1秒ごと';
      return;
    }
    if (win.closed) return;
    renderLiveWindow(doc, stats || {}, events || {}, weapons || {});
    status.textContent = '自動更新: 1秒ごと';
    doc.getElementById('live-updated').textContent = '最終更新: ' + new Date().toLocaleTimeString('ja-JP');
  }

  function renderLiveWindow(doc, stats, events, weapons) {
    const h = V.elIn(doc);
    doc.getElementById('live-info').replaceChildren(...M.liveInfo(stats).map((t) => h('span', { text: t })));
    const main = doc.getElementById('live-main');
    if (stats.active !== true) {
      main.replaceChildren(h('div', { class: 'waiting' }, [h('h2', { text: '次のマッチを待機中...' }), h('p', { text: 'マッチが開始されると自動的に表示されます' })]));
      return;
    }
    const mixtape = stats.is_mixtape === true;
    const teams = (Array.isArray(stats.teams) ? stats.teams : []).filter((t) => t && typeof t === 'object' && Number(t.display_team_id) !== 0);
    const byTeam = M.livePlayersByTeam(stats.players);
    const parts = [];
    if (mixtape) {
      const cards = [];
      teams.forEach((t, i) => {
        if (i > 0) cards.push(h('span', { class: 'vs', text: 'VS' }));
        cards.push(h('div', { class: 'card', style: 'border-color:' + M.liveColor(t) }, [
          h('div', { class: 'name', text: String(t.team_name === undefined || t.team_name === null ? '' : t.team_name) }),
          h('div', { class: 'big', text: Number(t.kills) || 0 }), h('div', { text: 'キル' }),
        ]));
      });
      parts.push(h('div', { class: 'board' }, cards));
    } else {
      const s = M.liveSurvivors(stats);
      parts.push(h('div', { class: 'board' }, [
        h('div', { class: 'card' }, [h('div', { class: 'big', text: s.players }), h('div', { text: '生存者' })]),
        h('div', { class: 'card' }, [h('div', { class: 'big', text: s.teams }), h('div', { text: '生存チーム' })]),
      ]));
    }
    parts.push(h('h2', { text: '📋 チーム別スタッツ' }));
    parts.push(h('div', { class: 'teams' }, teams.map((t) => {
      const count = Number(t.player_count) || 0;
      const alive = Number(t.alive) || 0;
      const wiped = !mixtape && count > 0 && alive === 0;
      const members = byTeam.get(Number(t.display_team_id)) || [];
      return h('div', { class: 'team' + (wiped ? ' wiped' : ''), style: 'border-left-color:' + M.liveColor(t) }, [
        h('div', { class: 'head' }, [
          h('span', { class: 'team-name', text: String(t.team_name === undefined || t.team_name === null ? '' : t.team_name) }),
          ' (' + count + '人)', wiped ? h('span', { class: 'badge wiped', text: '全滅' }) : null,
        ]),
        h('div', { class: 'sub', text: (Number(t.kills) || 0) + 'K / ' + V.formatNumber(Number(t.damage) || 0) + 'D' + (mixtape ? '' : ' / ' + alive + '/' + count) }),
        ...members.map((p) => h('div', { class: 'player' }, [
          mixtape ? h('span', { class: 'deaths', text: (Number(p.deaths) || 0) + 'デス' })
            : h('span', { class: 'badge' + (p.is_alive === true ? '' : ' dead'), text: p.is_alive === true ? '生存' : '💀 撃破' }),
          h('span', { class: 'name' }, [
            h('span', { class: 'player-name', text: p.name ? String(p.name) : '不明' }),
            p.character_name ? ' (' + String(p.character_name) + ')' : '',
          ]),
          h('span', { text: (Number(p.kills) || 0) + 'K' }),
          h('span', { text: V.formatNumber(Number(p.damage_dealt) || 0) + 'D' }),
        ])),
      ]);
    })));
    parts.push(h('h2', { text: '⚡ イベントフィード' }));
    const lines = M.liveEventLines(events.events);
    parts.push(lines.length
      ? h('ul', { class: 'feed' }, lines.map((l) => h('li', { dataset: { type: l.type } }, l.parts.map((p) => (p.bold ? h('strong', { text: p.text }) : p.text)))))
      : h('p', { class: 'empty', text: 'イベントなし' }));
    parts.push(h('h2', { text: '🔫 武器統計 (Top 10)' }));
    const rows = (Array.isArray(weapons.weapons) ? weapons.weapons : []).filter((w) => w && typeof w === 'object').slice(0, 10);
    parts.push(rows.length
      ? h('ol', { class: 'weapons' }, rows.map((w, i) => h('li', {}, [
        (i + 1) + '. ', h('strong', { text: w.weapon ? V.cleanItemName(w.weapon) : '不明' }),
        ' ' + (Number(w.kills) || 0) + 'キル / ' + (Number(w.knockdowns) || 0) + 'ノック / ' + V.formatNumber(Number(w.damage) || 0) + 'ダメージ',
      ])))
      : h('p', { class: 'empty', text: 'データなし' }));
    main.replaceChildren(...parts);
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
  // Other views' buttons for the live match window open the same window.
  D.openLiveMatchWindow = openLiveWindow;

  window.HistoryView = {
    openMatch: (id, options) => {
      if (D.state.currentView !== 'history') D.showTab('history');
      return openMatch(id, options);
    },
    deselect,
    selectedIds: () => state.selected.slice(),
    reload: loadList,
    openLiveWindow,
  };
})();
