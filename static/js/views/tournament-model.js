// The tournament view's pure rules: statuses and actions, customs and their links,
// the texts of matches, standings rows and points, the standings windows' rows, bounty
// candidates and the transfer document. Node's test runner imports them.
import { text, num } from '../common.js';

// ---- tournaments ----------------------------------------------------------------

const STATUS_LABELS = { active: 'アクティブ', completed: '完了', draft: '下書き' };

// The badge of a tournament row: active, else completed, else draft.
function statusKind(t) {
  if (t && t.is_active === true) return 'active';
  if (t && t.status === 'completed') return 'completed';
  return 'draft';
}

// Point columns are shown unless the tournament's settings switch points off.
function pointsOn(t) {
  const ps = t && t.point_settings;
  return !(ps && typeof ps === 'object' && ps.enabled === false);
}

// A tournament or match id the page can use: a positive whole number within the
// exact integer range of the page's numbers.
function usableId(v) {
  return typeof v === 'number' && Number.isSafeInteger(v) && v > 0;
}

// Which lifecycle buttons a tournament shows.
function actionsOf(t) {
  const kind = statusKind(t);
  return {
    activate: kind !== 'active' && kind !== 'completed',
    deactivate: kind === 'active',
    complete: kind !== 'completed',
  };
}

// The question asked when another tournament is already active.
function forceQuestion(error) {
  return text(error) + '\n\n現在のアクティブ大会を解除して、この大会をアクティブにしますか？';
}

// ---- customs ----------------------------------------------------------------------

// Only customs that are not completed are offered.
function openCustoms(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((c) => c && typeof c === 'object' && text(c.name).trim() !== '' &&
    c.is_completed !== true && text(c.status).toLowerCase() !== 'completed');
}

function customWhen(c) {
  return [text(c.event_date).trim(), text(c.event_time).trim()].filter((s) => s !== '').join(' ');
}

// The label of a custom in the selectors: its name and, when set, its date and time.
function customLabel(c) {
  const when = customWhen(c);
  return when ? text(c.name) + ' / ' + when : text(c.name);
}

// A notification channel as text: the service may name it by a plain text or by an
// object with a name or id.
function channelText(ch) {
  if (ch === null || ch === undefined) return '';
  if (typeof ch === 'object') return text(ch.name || ch.label || ch.id).trim();
  return text(ch).trim();
}

// The description suggested for a custom: game title, date and time, status.
function customDescription(c) {
  const status = text(c.status).trim();
  return [text(c.game_title).trim(), customWhen(c), status ? '状態: ' + status : ''].filter((s) => s !== '').join('\n');
}

// The options of a tournament's custom link selector: no link, the listed customs,
// and the current link when the list no longer has it.
function linkOptions(customs, current) {
  const options = [{ value: '', label: '紐付けない' }];
  const names = new Set();
  for (const c of customs) {
    names.add(text(c.name));
    options.push({ value: text(c.name), label: customLabel(c) });
  }
  const cur = text(current).trim();
  if (cur !== '' && !names.has(cur)) options.push({ value: cur, label: cur + '（一覧外・現在の紐付け）' });
  return options;
}

// The body that saves a tournament's custom link. The chosen custom's notification
// channel comes from the fetched list; when the chosen custom is the tournament's
// current link and the list no longer has it, the stored channel is kept, so saving
// an unchanged link never wipes it.
function linkBody(chosen, customs, tournament) {
  const name = text(chosen).trim();
  if (name === '') return { custom_name: '', custom_notification_channel: '' };
  const listed = customs.find((c) => text(c.name) === name);
  if (listed) return { custom_name: name, custom_notification_channel: channelText(listed.notification_channel) };
  const current = tournament ? text(tournament.custom_name).trim() : '';
  if (current === name) return { custom_name: name, custom_notification_channel: text(tournament.custom_notification_channel) };
  return { custom_name: name, custom_notification_channel: '' };
}

// The body of a new tournament, or null when it has no name.
function createBody(form) {
  const custom = form.custom || null;
  let name = text(form.name).trim();
  if (name === '' && custom) name = text(custom.name).trim();
  if (name === '') return null;
  return {
    name,
    description: text(form.description).trim(),
    custom_name: custom ? text(custom.name) : '',
    custom_notification_channel: custom ? channelText(custom.notification_channel) : '',
    point_settings: form.settings && typeof form.settings === 'object' ? form.settings : {},
  };
}

// ---- matches ------------------------------------------------------------------------

// The notice after adding matches: {text, type}.
function addedNotice(added, failed) {
  let t = added + '件を追加しました。';
  if (failed > 0) t += failed + '件は追加できませんでした。別大会に登録済みの試合は移動できません。';
  return { text: t, type: failed > 0 ? 'error' : 'success' };
}

// The start of a match in the local Japanese form with month, day, hours and minutes.
function matchTime(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '-';
  return new Date(n * 1000).toLocaleString('ja-JP', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function createdDate(value) {
  if (value === null || value === undefined || value === '') return '-';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '-';
  return d.toLocaleDateString('ja-JP');
}

// ---- status displays ----------------------------------------------------------------

// The status bar badge: null when hidden.
function badgeState(active, selected) {
  if (active && active.id) {
    const custom = text(active.customName).trim();
    return {
      label: '大会中:', name: text(active.name), muted: false, target: active.id,
      tooltip: custom ? 'アクティブな大会（公開カスタム: ' + custom + '）' : 'アクティブな大会（マッチ結果はこの大会に記録されます）',
    };
  }
  if (selected && selected.id) {
    const custom = text(selected.custom_name).trim();
    return {
      label: '選択中:', name: text(selected.name), muted: true, target: selected.id,
      tooltip: custom ? '選択中の大会（公開カスタム: ' + custom + '）。アクティブ化するとマッチが記録されます'
        : '選択中の大会。アクティブ化するとマッチが記録されます',
    };
  }
  return null;
}

// ---- standings ----------------------------------------------------------------------

// The team-slot warning box: null without warnings.
function slotWarningBox(warnings) {
  const list = Array.isArray(warnings) ? warnings : [];
  if (list.length === 0) return null;
  const lines = list.slice(0, 20).map((w) => text(w && w.message));
  if (list.length > 20) lines.push('ほか' + (list.length - 20) + '件');
  return {
    title: 'チームの枠が大会の途中で変わっています',
    lines,
    closing: 'チーム順位の合計を確認してください。個人順位には影響しません。同じチームは大会を通して同じ枠で参加させてください。',
  };
}

function rawTeam(entry) {
  return num(entry && entry.team_id);
}
const notObserver = (entry) => entry && rawTeam(entry) !== 1;

function teamList(doc) {
  const list = Array.isArray(doc.team_standings) ? doc.team_standings : (Array.isArray(doc.teams) ? doc.teams : []);
  return list.filter(notObserver);
}
function playerList(doc) {
  return (Array.isArray(doc.standings) ? doc.standings : []).filter(notObserver);
}

function stat(entry, key, flat) {
  const s = entry && entry.stats && typeof entry.stats === 'object' ? entry.stats : null;
  if (s && s[key] !== undefined && s[key] !== null) return num(s[key]);
  for (const k of [].concat(flat || key)) if (entry && entry[k] !== undefined && entry[k] !== null) return num(entry[k]);
  return 0;
}

function placementPoints(entry) {
  if (entry.placement_points !== undefined && entry.placement_points !== null) return num(entry.placement_points);
  if (entry.breakdown && entry.breakdown.placement_points !== undefined) return num(entry.breakdown.placement_points);
  return 0;
}

function matchesPlayed(entry) {
  return entry.match_count !== undefined && entry.match_count !== null ? num(entry.match_count) : num(entry.matches_played);
}

// Stable sort by the given keys, each highest first.
function sortedBy(list, keys) {
  return list.map((v, i) => ({ v, i })).sort((a, b) => {
    for (const k of keys) {
      const d = k(b.v) - k(a.v);
      if (d !== 0) return d;
    }
    return a.i - b.i;
  }).map((x) => x.v);
}
const totalPoints = (e) => num(e.total_points);
const kills = (e) => stat(e, 'kills', ['total_kills', 'kills']);
const damage = (e) => stat(e, 'damage', ['total_damage', 'damage']);

// The standings window's own order of teams and players.
function windowTeams(doc, on) {
  return sortedBy(teamList(doc), on ? [totalPoints, kills] : [kills, damage]);
}
function windowPlayers(doc, on) {
  return sortedBy(playerList(doc), on ? [totalPoints, kills, damage] : [kills, damage]);
}

// The medal of the first three places, else the number.
function medal(rank) {
  return ['🥇', '🥈', '🥉'][rank - 1] || String(rank);
}

// The highest per-match kills and damage of a player entry.
function topOf(entry, key) {
  const list = Array.isArray(entry.match_points) ? entry.match_points : [];
  return list.reduce((best, m) => Math.max(best, num(m && m[key])), 0);
}

// The killer star of a player: null without markers.
function starOf(markers) {
  const list = Array.isArray(markers) ? markers : [];
  if (list.length === 0) return null;
  const names = list.map((m) => {
    const name = text(m && m.target_name).trim() || '賞金首';
    return m && m.match_id !== undefined ? name + ' M' + text(m.match_id) : name;
  });
  return { text: list.length > 1 ? '★' + list.length : '★', title: '賞金首確定キル: ' + names.join(', ') };
}

// ---- bounty -------------------------------------------------------------------------

// The candidates of the tournament bounty: the document's own, else the standings'
// players, none of them in the lobby.
function bountyCandidates(bounty, standings) {
  const own = bounty && Array.isArray(bounty.candidates) ? bounty.candidates : [];
  if (own.length > 0) return own;
  return playerList(standings || {}).map((p) => ({
    nucleus_hash: text(p.nucleus_hash), name: text(p.name), team_id: p.team_id, team_name: p.team_name,
    match_count: matchesPlayed(p), stats: p.stats && typeof p.stats === 'object' ? p.stats : {}, character: '',
  }));
}

// The second line of a candidate: team label, lobby, and the match figures.
function candidateLine(c, teamLabel) {
  const parts = [teamLabel];
  if (c.in_lobby === true) parts.push('ロビー参加中');
  if (num(c.match_count) > 0) {
    parts.push([num(c.match_count) + '試合', 'K' + stat(c, 'kills'), 'DMG ' + stat(c, 'damage').toLocaleString('ja-JP')].join(' / '));
  }
  return parts.join(' / ');
}

function selectedText(count) {
  return count > 0 ? count + '人選択中' : '未選択';
}

// ---- transfer -----------------------------------------------------------------------

// The file name base of a tournament export.
function exportBase(name, id) {
  const base = text(name) !== '' ? text(name) : 'tournament_' + text(id);
  return Array.from(base.replace(/[\\/:*?"<>|]/g, '_')).slice(0, 60).join('');
}

// Reads an import file's text: {doc} or {error}.
function readTournamentDocument(fileText) {
  let doc;
  try {
    doc = JSON.parse(fileText);
  } catch (e) {
    return { error: 'ファイルの読み込みに失敗しました（JSON形式ではありません）' };
  }
  if (!doc || typeof doc !== 'object' || doc.format !== 'velmora_tournament') {
    return { error: '大会エクスポートファイルではありません（「移行用エクスポート」で出力したファイルを選択してください）' };
  }
  return { doc };
}

function importQuestion(doc) {
  const t = doc.tournament && typeof doc.tournament === 'object' ? doc.tournament : {};
  const name = text(t.name).trim() || '(名称不明)';
  const count = Array.isArray(doc.matches) ? doc.matches.length : 0;
  return '大会「' + name + '」（' + count + '試合）をインポートしますか？\n新しい大会として追加されます。';
}

function importedNotice(data) {
  const name = text(data.tournament_name);
  let t = '大会「' + name + '」をインポートしました（新規マッチ: ' + num(data.imported_matches) + '件';
  if (num(data.linked_matches) > 0) t += '、既存マッチ紐付け: ' + num(data.linked_matches) + '件';
  const skipped = Array.isArray(data.skipped_matches) ? data.skipped_matches.length : 0;
  if (skipped > 0) t += '、スキップ: ' + skipped + '件（他大会に所属済み）';
  return t + '）';
}


export { STATUS_LABELS, statusKind, pointsOn, usableId, actionsOf, forceQuestion, openCustoms, customWhen, customLabel, channelText, customDescription, linkOptions, linkBody, createBody, addedNotice, matchTime, createdDate, badgeState, slotWarningBox, teamList, playerList, stat, placementPoints, matchesPlayed, windowTeams, windowPlayers, medal, topOf, starOf, bountyCandidates, candidateLine, selectedText, exportBase, readTournamentDocument, importQuestion, importedNotice };
