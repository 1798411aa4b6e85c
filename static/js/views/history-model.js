// The match history view's pure rules: durations and times, the figures, team cards
// and player rows of a match, weapons, the combat timeline, bounty marks, points, the
// aggregation of several matches and the texts of export and import. Node's test
// runner imports them.
import * as V from '../common.js';
export const MEDALS = ['🥇', '🥈', '🥉'];

export function num(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}
export function text(value, fallback) {
  if (value === undefined || value === null || String(value) === '') return fallback;
  return String(value);
}

// "12分5秒" from seconds; "-" when missing or 0.
export function formatDuration(seconds) {
  const s = Math.trunc(Number(seconds));
  if (!Number.isFinite(s) || s === 0 || seconds === null || seconds === undefined) return '-';
  return Math.floor(s / 60) + '分' + (s % 60) + '秒';
}

// Minutes and two-digit seconds ("3:07").
export function formatElapsed(seconds) {
  const s = Math.max(0, Math.trunc(num(seconds)));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// The list entry's start: short month, day and two-digit hour and minute; "未取得" without one.
export function shortStart(startTime) {
  if (!startTime) return '未取得';
  const d = new Date(String(startTime));
  if (Number.isNaN(d.getTime())) return '未取得';
  return d.toLocaleString('ja-JP', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// Unix seconds as a full local date and time; null when missing or 0.
export function fullDateTime(unix) {
  const n = Number(unix);
  if (unix === null || unix === undefined || !Number.isFinite(n) || n === 0) return null;
  return new Date(n * 1000).toLocaleString('ja-JP');
}

// Unix seconds as a local time of day; "-" without one.
export function timeOfDay(unix) {
  const n = Number(unix);
  if (unix === null || unix === undefined || unix === '' || !Number.isFinite(n)) return '-';
  return new Date(n * 1000).toLocaleTimeString('ja-JP');
}

// Stable sort by a comparator (Array.prototype.sort is stable in every engine we run).
export function sorted(list, compare) {
  return (Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : []).slice().sort(compare);
}

// The four figures of the details header from the players and the summary.
export function matchFigures(players, match) {
  const list = Array.isArray(players) ? players : [];
  return {
    players: list.length,
    kills: list.reduce((a, p) => a + num(p && p.kills), 0),
    damage: list.reduce((a, p) => a + num(p && p.total_damage_dealt), 0),
    duration: formatDuration(match && match.duration_seconds),
  };
}

// Team cards: every team but the observer side (data_team_id 1), most kills first.
export function teamCards(teams) {
  return sorted(teams, (a, b) => num(b.total_kills) - num(a.total_kills))
    .filter((t) => num(t.data_team_id) !== 1)
    .map((t, i) => Object.assign({ medal: MEDALS[i] || '' }, t));
}

// Player rows: most kills first, then most damage.
export function playerRows(players) {
  return sorted(players, (a, b) => num(b.kills) - num(a.kills) || num(b.total_damage_dealt) - num(a.total_damage_dealt));
}

export function topWeapons(weapons) {
  return sorted(weapons, (a, b) => num(b.total_damage) - num(a.total_damage)).slice(0, 10);
}

// The combat timeline: the last 50 events, newest first, as display parts.
export function combatTimeline(events) {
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
export function bountyMarks(bounty, hash) {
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
export function recordingContextLines(ctx) {
  if (!ctx || typeof ctx !== 'object') return null;
  return [
    ['運営者：' + text(ctx.operator, '未登録'), '担当：' + text(ctx.observer_name, '未登録'),
      '共有設定版：' + text(ctx.revision, 'ローカル変更あり')].join(' / '),
    ['端末：' + text(ctx.device_id, '不明'), 'カスタム：' + text(ctx.custom_name, '')].join(' / '),
  ];
}

// The points section's badge from the reply.
export function pointsBadge(reply) {
  if (!reply || !reply.source) return null;
  if (reply.source === 'saved') return '保存済み';
  if (reply.source === 'calculated') return reply.saved === true ? '計算・保存済み' : '計算結果（未保存）';
  return null;
}

// Point team cards: most points first; the observer side (display 0) left out while
// keeping its place in the medal order.
export function pointTeamCards(teams) {
  return sorted(teams, (a, b) => num(b.total_points) - num(a.total_points))
    .map((t, i) => ({ team: t, medal: MEDALS[i] || '' }))
    .filter((c) => V.displayTeamNumber(c.team) !== 0);
}

// A player's used items: "total_used" summed per name over the ring stages (a row
// without a count counts 1), most used first.
export function itemUseTotals(rows) {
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
export function aggregateTeams(teams) {
  return sorted(teams, (a, b) => num(b.total_kills) - num(a.total_kills)).filter((t) => num(t.data_team_id) !== 1);
}
export function aggregatePlayers(players) {
  return sorted(players, (a, b) => num(b.total_kills) - num(a.total_kills) || num(b.total_damage) - num(a.total_damage));
}

// The file name of a match export.
export function matchExportName(ids, single, now) {
  const base = single ? 'マッチデータ_#' + ids[0] : 'マッチデータ_' + ids.length + '件';
  return base + '_' + V.todayUTC(now) + '.json';
}

// The notice after a match export's outcome; count is the number of ids asked for.
export function exportNotice(result, count) {
  if (!result || result.outcome === 'cancelled') return 'エクスポートをキャンセルしました';
  if (result.outcome === 'saved') return count + '件をエクスポートしました: ' + text(result.path, '');
  return count + '件をエクスポートしました（ダウンロードフォルダに保存）';
}

// Reads a chosen import file: {error} or {count, question}.
export function importPlan(fileText) {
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

export function importNotice(reply) {
  const imported = num(reply && reply.imported_matches);
  const skipped = Array.isArray(reply && reply.skipped_matches) ? reply.skipped_matches.length : 0;
  let message = 'インポート完了: 新規 ' + imported + '件';
  if (skipped > 0) message += '、スキップ ' + skipped + '件（既存マッチ等）';
  return message;
}
