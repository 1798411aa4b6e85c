// The broadcast HUD's rules (page "overlay_hud.html"): options, scale, colours, the
// ring clock, team order and rank changes, the results columns and cells, toasts, the
// player card's values and the sample document of the test mode. Pure; Node's test
// runner imports them.
import { text, num } from '../common.js';
const STAGE_WIDTH = 1920;
const STAGE_HEIGHT = 1080;
const DEFAULT_ACCENT = '#ff4655';
const TEAM_COLORS = [
  '#ff6b6b', '#ff9f43', '#4d7cff', '#2ee6c9', '#ff4f9a', '#ffd84d', '#8fe3ff', '#e9edf3', '#9b7bff', '#3ddc84',
  '#c98a5a', '#f4ee7a', '#ff7ae0', '#5ab8ff', '#a3a9b8', '#ff5a36', '#d9a8ff', '#00c2a8', '#b0c94d', '#7f9cff',
];
const NO_TEAM_COLOR = '#8d96a6';
const SHIELD_COLORS = { 50: '#f3f6fa', 75: '#3fa9ff', 100: '#b05cff', 125: '#ff4655' };
const LEVEL_FRAMES = ['white', 'blue', 'purple', 'gold'];
const PARTS = ['tracker', 'matchbar', 'player', 'inventory', 'toasts'];
const PART_SETTINGS = { tracker: 'tracker', matchbar: 'match_bar', player: 'player', inventory: 'inventory', toasts: 'toasts' };
const TOAST_QUEUE_LIMIT = 8;
const TOASTS_ON_SCREEN = 2;
const TOAST_FADE_MS = 380;
const REFETCH_DELAY_MS = 80;
const RING_TICK_MS = 250;
const SAMPLE_STEP_MS = 2600;
const MAX_RESULT_COLUMNS = 6;

// Short texts for the inventory slots (the strip shows text instead of images).
const ITEM_TEXTS = {
  backpack: ['BAG', 'バックパック'],
  knockdownshield: ['KNOCK', 'ノックダウンシールド'],
  phoenixkit: ['PHX', 'フェニックスキット'],
  ultimateaccelerant: ['ULT', 'アルティメット促進剤'],
  medkit: ['MED', '医療キット'],
  syringe: ['SYR', '注射器'],
  shieldbattery: ['BATT', 'シールドバッテリー'],
  shieldcell: ['CELL', 'シールドセル'],
  thermitgrenade: ['THRM', 'テルミット'],
  fraggrenade: ['FRAG', 'フラググレネード'],
  arcstar: ['ARC', 'アークスター'],
};

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// The colour of a display team number: the fixed list of 20, grey for none.
function teamColor(displayTeamId) {
  const id = Math.trunc(num(displayTeamId));
  if (id <= 0) return NO_TEAM_COLOR;
  return TEAM_COLORS[(id - 1) % TEAM_COLORS.length];
}

function shieldColor(shieldMax) {
  return SHIELD_COLORS[num(shieldMax)] || SHIELD_COLORS[50];
}

// The view options: the document's settings, with the page URL's parameters first.
// params has get(name) and has(name) (URLSearchParams).
function viewOptions(settings, params) {
  const s = settings || {};
  const out = {};
  if (params.has('parts')) {
    const listed = new Set(text(params.get('parts')).split(',').map((p) => p.trim()));
    for (const part of PARTS) out[part] = listed.has(part);
  } else {
    for (const part of PARTS) out[part] = s[PART_SETTINGS[part]] !== false;
  }
  const side = params.get('side') !== null && params.get('side') !== '' ? params.get('side') : s.side;
  out.side = side === 'right' ? 'right' : 'left';
  out.scale = scaleOption(params.get('scale'), s.scale);
  out.accent = accentOption(params.get('accent'), s.accent);
  return out;
}

// A scale in per cent: a factor above 0 and at most 2 counts ×100; outside 80..125
// the setting is used, else 100. Returned as a factor.
function scaleOption(param, setting) {
  const inRange = (v) => Number.isFinite(v) && v >= 80 && v <= 125;
  let v = param === null || param === undefined || String(param).trim() === '' ? NaN : Number(param);
  if (v > 0 && v <= 2) v *= 100;
  if (inRange(v)) return v / 100;
  const fromSetting = Number(setting);
  return inRange(fromSetting) ? fromSetting / 100 : 1;
}

function accentOption(param, setting) {
  let v = text(param).trim();
  if (v === '') v = text(setting).trim();
  if (v === '') return DEFAULT_ACCENT;
  if (!v.startsWith('#')) v = '#' + v;
  return /^#[0-9a-fA-F]{6}$/.test(v) ? v : DEFAULT_ACCENT;
}

// The stage factor for a window size.
function stageScale(width, height) {
  const s = Math.min(num(width) / STAGE_WIDTH, num(height) / STAGE_HEIGHT);
  return s > 0 ? s : 1;
}

// The server clock minus the browser clock, in milliseconds.
function clockOffset(serverTime, browserNow) {
  const t = Number(serverTime);
  return Number.isFinite(t) && t > 0 ? t - browserNow : 0;
}

// Whole seconds (rounded up) as "m:ss".
function formatCountdown(seconds) {
  const whole = Math.max(0, Math.ceil(seconds));
  return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
}

// The ring clock: {stage, state, time, percent} at browser time now with the offset.
function ringClock(ring, browserNow, offset) {
  const r = ring || {};
  const stage = num(r.stage) > 0 ? String(num(r.stage)) : '-';
  if (r.phase === 'closing' && num(r.closing_ends_at) > 0) {
    const remaining = (num(r.closing_ends_at) - (browserNow + offset)) / 1000;
    if (remaining > 0) {
      const duration = num(r.shrink_duration);
      const percent = duration > 0 ? Math.min(100, (1 - remaining / duration) * 100) : 100;
      return { stage, state: '縮小中', time: formatCountdown(remaining), percent: Math.max(0, percent) };
    }
  }
  return { stage, state: r.phase === 'none' ? '開始前' : '待機中', time: '', percent: 0 };
}

// The delay before the next load, from the last good document.
function pollDelayMs(doc) {
  const seconds = doc && doc.settings ? Number(doc.settings.refresh_seconds) : NaN;
  return Math.max(2, Number.isFinite(seconds) && seconds > 0 ? seconds : 5) * 1000;
}

// Teams in the server's order: total points, then kills (both highest first), then team id.
function sortTeams(teams) {
  return teams.slice().sort((a, b) => num(b.total_points) - num(a.total_points) || num(b.kills) - num(a.kills) || num(a.team_id) - num(b.team_id));
}

// The rank change shown in the results: {dir, text} or null when not shown.
function rankChange(team, position, tournamentActive, matchActive) {
  if (!tournamentActive || !matchActive) return null;
  const prior = num(team.prior_rank);
  const change = prior > 0 ? prior - position : 0;
  if (change > 0) return { dir: 'up', text: '▲' + change };
  if (change < 0) return { dir: 'down', text: '▼' + -change };
  return { dir: 'same', text: '―' };
}

// The results columns: earlier games by match id ("G1", "G2", …) and the current
// game while a match is active; only the newest six.
function resultColumns(teams, matchActive) {
  const ids = new Set();
  for (const t of teams) for (const g of t.history || []) ids.add(num(g.match_id));
  const cols = [...ids].sort((a, b) => a - b).map((id, i) => ({ matchId: id, label: 'G' + (i + 1), current: false }));
  if (matchActive) cols.push({ matchId: null, label: 'G' + (cols.length + 1), current: true });
  return cols.slice(-MAX_RESULT_COLUMNS);
}

// One results cell: {top, bottom} ("-" alone for a missing game).
function resultCell(team, col) {
  if (col.current) {
    if (!team.in_match) return { top: '-', bottom: '' };
    return { top: num(team.placement) > 0 ? '#' + num(team.placement) : 'LIVE', bottom: num(team.kills) + 'K' };
  }
  const g = (team.history || []).find((h) => num(h.match_id) === col.matchId);
  if (!g) return { top: '-', bottom: '' };
  return { top: num(g.placement) > 0 ? '#' + num(g.placement) : '#-', bottom: num(g.kills) + 'K' };
}

// A notice as a toast, or null for the kinds that show none.
function toastFromNotice(n) {
  if (!n || typeof n !== 'object') return null;
  const type = text(n.type);
  if (type === 'kill' || type === 'observer_update' || type === 'hud_update') return null;
  const has = (k) => n[k] !== undefined && n[k] !== null && n[k] !== '';
  const t = {
    kind: 'notice', kicker: 'NOTICE', title: text(n.title) || '通知', line: text(n.message),
    value: '', label: '', duration: Math.max(2500, num(n.duration) || 4600),
  };
  switch (type) {
    case 'squad_eliminated':
      Object.assign(t, { kind: 'squad', kicker: 'SQUAD ELIMINATED' });
      if (num(n.placement) > 0) Object.assign(t, { value: '#' + num(n.placement), label: 'PLACE' });
      break;
    case 'kill_leader': {
      const second = [text(n.team_name), text(n.character)].filter((s) => s !== '').join(' ・ ');
      Object.assign(t, {
        kind: 'leader', kicker: 'KILL LEADER', value: String(num(n.kills)), label: 'KILLS',
        title: text(n.player_name) || t.title, line: second || t.line,
      });
      break;
    }
    case 'ring':
      Object.assign(t, { kind: 'ring', kicker: 'RING CLOSING', value: String(num(n.ring_stage)), label: 'RING' });
      break;
    case 'match_point':
      Object.assign(t, { kind: 'matchpoint', kicker: 'MATCH POINT', value: String(num(n.points)), label: 'PTS' });
      break;
    case 'champion':
      Object.assign(t, { kind: 'champion', kicker: 'CHAMPION', value: '#1', label: 'WIN' });
      break;
    case 'respawn':
      Object.assign(t, { kind: 'respawn', kicker: 'RESPAWN' });
      break;
    default:
      if (has('kills')) Object.assign(t, { value: String(num(n.kills)), label: 'KILLS' });
  }
  return t;
}

// The toast queue: at most 8 waiting (the oldest dropped), at most 2 on screen.
function createToastQueue() {
  const waiting = [];
  let shown = 0;
  return {
    push(t) {
      waiting.push(t);
      while (waiting.length > TOAST_QUEUE_LIMIT) waiting.shift();
    },
    // The next toast to show, or null while the screen is full or nothing waits.
    take() {
      if (shown >= TOASTS_ON_SCREEN || waiting.length === 0) return null;
      shown++;
      return waiting.shift();
    },
    done() {
      if (shown > 0) shown--;
    },
    get waiting() {
      return waiting.length;
    },
    get shown() {
      return shown;
    },
  };
}

// The shield as {segments, lit, color}.
function shieldBar(shield, shieldMax) {
  const max = clamp(num(shieldMax), 0, 125);
  const segments = Math.round(max / 25);
  const lit = clamp(Math.ceil(num(shield) / 25 - 0.001), 0, segments);
  return { segments, lit, color: shieldColor(shieldMax) };
}

// The health bar in per cent; at least 4 % while down.
function healthPercent(health, maxHealth, status) {
  const max = num(maxHealth) > 0 ? num(maxHealth) : 100;
  let p = clamp((num(health) / max) * 100, 0, 100);
  if (status === 'down') p = Math.max(4, p);
  return p;
}

function statusSuffix(status) {
  if (status === 'down') return ' ・ ダウン中';
  if (status === 'dead') return ' ・ 死亡';
  return '';
}

function emblemLetter(character, name) {
  const c = text(character).trim() || text(name).trim();
  return c ? Array.from(c)[0].toUpperCase() : '?';
}

// One inventory slot as drawn: {id, frame, short, title, count}.
function inventorySlot(item) {
  const id = text(item.id);
  const [short, title] = ITEM_TEXTS[id] || [id.toUpperCase(), id];
  if (id === 'backpack' || id === 'knockdownshield') {
    const level = clamp(Math.trunc(num(item.level)) || 1, 1, 4);
    const icon = id === 'backpack' ? 'backpack' + Math.min(3, level) : id;
    return { id, icon, frame: LEVEL_FRAMES[level - 1], short, title, count: 'Lv' + level };
  }
  return { id, icon: id, frame: 'white', short, title, count: String(num(item.quantity)) };
}

// "GAME 3/6" parts: {number, total} or null when the game number is not above 0.
function gameLabel(tournament) {
  const t = tournament || {};
  if (num(t.game) <= 0) return null;
  return { number: String(num(t.game)), total: num(t.total_games) > 0 ? String(num(t.total_games)) : '' };
}

function mapLabel(match) {
  return text((match && (match.map_display || match.map_name)) || '').toUpperCase();
}

// The tracker's state classes of a team at a position (0-based).
function trackerMarks(team, index, watchedTeamId) {
  return {
    top3: index < 3,
    out: !!team.eliminated,
    absent: !team.in_match,
    watched: watchedTeamId !== null && num(team.team_id) === watchedTeamId && !team.eliminated,
  };
}

// The tracker's middle column: {kind: 'placement'|'absent'|'pips', text, pips}.
function trackerStatus(team) {
  if (team.eliminated) return { kind: 'placement', text: num(team.placement) > 0 ? '#' + num(team.placement) : '#-' };
  if (!team.in_match) return { kind: 'absent', text: '—' };
  const pips = (team.players || []).slice(0, 4).map((p) => (p.status === 'dead' ? 'dead' : p.status === 'down' ? 'down' : 'alive'));
  return { kind: 'pips', text: '', pips };
}

// The document the results and champion views draw: the last final state (a held
// match that has ended or has its winner) stays on screen after the program lets the
// match go, until a new match is set up. Returns {kept, shown}.
function finalState(kept, doc) {
  const match = (doc && doc.match) || {};
  if (!match.active) return { kept, shown: kept || doc };
  return match.ended || num(match.winner_team_id) !== 0 ? { kept: doc, shown: doc } : { kept: null, shown: doc };
}

// ---- the sample document of the test mode ----

const SAMPLE_TEAMS = [
  'Crimson Wolves', 'Azure Foxes', 'Iron Owls', 'Neon Vipers', 'Silver Hawks', 'Golden Bears', 'Frost Lynx',
  'Storm Ravens', 'Jade Tigers', 'Night Mantis', 'Ember Koi', 'Onyx Rams', 'Violet Moths', 'Solar Cranes',
  'Ash Jackals', 'Tidal Orcas', 'Ghost Bison', 'Lunar Hares', 'Copper Eels', 'Static Crows',
];
const SAMPLE_CHARACTERS = ['Vesper', 'Kairo', 'Mireille', 'Tallis', 'Okoye', 'Brannoc'];
const SAMPLE_NOTICES = [
  { type: 'kill_leader', title: 'キルリーダー', message: '', player_name: 'Wolves_Rin', team_name: 'Crimson Wolves', character: 'Vesper', kills: 7, duration: 5200 },
  { type: 'squad_eliminated', title: 'Ghost Bison が全滅', message: 'Ghost Bison が全滅（14位）', team_name: 'Ghost Bison', placement: 14, duration: 5200 },
  { type: 'ring', title: 'リング 3 縮小開始', message: '1:30 で縮小完了', ring_stage: 3, duration_seconds: 90, duration: 5200 },
  { type: 'match_point', title: 'Azure Foxes マッチポイント到達', message: '総合 42pt（マッチポイント 40pt）', team_name: 'Azure Foxes', points: 42, duration: 5200 },
];

// A small fixed generator, so that the sample looks the same at every start.
function sampleRandom(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

// Ranks and flags of the teams as the server gives them, in rank order.
function rankTeams(teams, matchPoint, withTournament) {
  const byPrior = teams.slice().sort((a, b) => num(b.prior_points) - num(a.prior_points) || num(a.team_id) - num(b.team_id));
  byPrior.forEach((t, i) => { t.prior_rank = withTournament ? i + 1 : 0; });
  const ranked = sortTeams(teams);
  ranked.forEach((t, i) => {
    t.rank = i + 1;
    t.match_point = matchPoint > 0 && t.total_points >= matchPoint;
  });
  return ranked;
}

function sampleDocument(mode, now) {
  const rand = sampleRandom(20260417);
  const matchPoint = 40;
  const teams = SAMPLE_TEAMS.map((name, i) => {
    const teamId = i + 2;
    const history = [101, 102].map((matchId) => {
      const placement = 1 + Math.floor(rand() * 20);
      const kills = Math.floor(rand() * 9);
      return { match_id: matchId, placement, kills, points: kills + Math.max(0, 12 - placement) };
    });
    const eliminated = i >= 14;
    const players = [0, 1, 2].map((k) => {
      const status = eliminated ? 'dead' : (i + k) % 7 === 3 ? 'down' : (i + k) % 5 === 4 ? 'dead' : 'alive';
      const kills = Math.floor(rand() * 4);
      return {
        hash: `sample-${teamId}-${k}`, name: `${name.split(' ')[1]}_${['Rin', 'Kai', 'Sora'][k]}`,
        character: SAMPLE_CHARACTERS[(i + k) % SAMPLE_CHARACTERS.length], status,
        health: status === 'dead' ? 0 : status === 'down' ? 30 : 60 + Math.floor(rand() * 41), max_health: 100,
        shield: status === 'alive' ? 25 * Math.floor(rand() * 5) : 0, shield_max: [50, 75, 100, 125][(i + k) % 4],
        kills, assists: Math.floor(rand() * 3), damage: kills * 180 + Math.floor(rand() * 400),
      };
    });
    const kills = players.reduce((s, p) => s + p.kills, 0);
    const placement = eliminated ? 34 - i : 0;
    const placementPoints = eliminated ? Math.max(0, 12 - placement) : 0;
    const prior = history.reduce((s, g) => s + g.points, 0);
    return {
      team_id: teamId, display_team_id: i + 1, name, players,
      alive: players.filter((p) => p.status !== 'dead').length, downed: players.filter((p) => p.status === 'down').length,
      kills, damage: players.reduce((s, p) => s + p.damage, 0),
      match_points: kills + placementPoints, placement_points: placementPoints, prior_points: prior,
      total_points: prior + kills + placementPoints, placement, eliminated, in_match: true,
      rank: 0, prior_rank: 0, match_point: false, history,
    };
  });
  const ranked = rankTeams(teams, matchPoint, true);
  const match = {
    active: true, ended: false, match_id: 103, map_name: 'mp_rr_tropic_island_mu2', map_display: 'STORM POINT',
    playlist_name: 'Sample Trios', game_state: 'Playing', is_mixtape: false,
    ring: { stage: 3, phase: 'closing', closing_ends_at: now + 75000, shrink_duration: 120 },
    alive_teams: 0, alive_players: 0, total_teams: ranked.length, winner_team_id: 0,
  };
  if (mode === 'champion') {
    const winner = ranked[0];
    winner.placement = 1;
    for (const t of ranked) {
      if (t === winner) continue;
      t.eliminated = true;
      for (const p of t.players) p.status = 'dead';
      t.alive = 0;
    }
    Object.assign(match, { ended: true, winner_team_id: winner.team_id, ring: { stage: 6, phase: 'waiting' } });
  }
  countAlive(match, ranked);
  const watchedTeam = ranked[0];
  const watched = watchedTeam.players.find((p) => p.status !== 'dead') || watchedTeam.players[0];
  return {
    success: true,
    server_time: now,
    settings: { tracker: true, match_bar: true, player: true, inventory: true, toasts: true, side: 'left', scale: 100, accent: DEFAULT_ACCENT, refresh_seconds: 5 },
    tournament: { active: true, name: 'Velmora Sample Cup', game: 3, total_games: 6, match_point: matchPoint },
    teams: ranked,
    match,
    observer: {
      player: watched, observer_hash: 'sample-observer', observer_name: 'Caster', target_hash: watched.hash,
      target_name: watched.name, character: watched.character, team_id: watchedTeam.team_id, team_name: watchedTeam.name,
      teammates: watchedTeam.players.filter((p) => p !== watched),
      inventory: [
        { id: 'backpack', level: 3, quantity: 1 }, { id: 'knockdownshield', level: 2, quantity: 1 },
        { id: 'phoenixkit', level: 0, quantity: 1 }, { id: 'medkit', level: 0, quantity: 2 },
        { id: 'syringe', level: 0, quantity: 4 }, { id: 'shieldbattery', level: 0, quantity: 3 },
        { id: 'shieldcell', level: 0, quantity: 6 }, { id: 'fraggrenade', level: 0, quantity: 2 },
      ],
    },
  };
}

function countAlive(match, teams) {
  const inMatch = teams.filter((t) => t.in_match);
  match.alive_teams = inMatch.filter((t) => t.alive > 0).length;
  match.alive_players = inMatch.reduce((s, t) => s + t.alive, 0);
  match.total_teams = inMatch.length;
}

// One step of the sample loop: a kill for a random team with a player alive, the
// teams ranked again, and the ring started again once it has closed.
function sampleStep(doc, random, now) {
  const alive = doc.teams.filter((t) => t.players.some((p) => p.status === 'alive'));
  if (alive.length > 0) {
    const team = alive[Math.floor(random() * alive.length) % alive.length];
    const player = team.players.find((p) => p.status === 'alive');
    player.kills++;
    player.damage += 150;
    team.kills++;
    team.match_points++;
    team.total_points++;
    doc.teams = rankTeams(doc.teams, num(doc.tournament.match_point), true);
  }
  const ring = doc.match.ring;
  if (ring.phase === 'closing' && ring.closing_ends_at <= now) ring.closing_ends_at = now + ring.shrink_duration * 1000;
  doc.server_time = now;
  return doc;
}


export { STAGE_WIDTH, STAGE_HEIGHT, DEFAULT_ACCENT, TEAM_COLORS, REFETCH_DELAY_MS, RING_TICK_MS, SAMPLE_STEP_MS, TOAST_FADE_MS, SAMPLE_NOTICES, teamColor, shieldColor, viewOptions, scaleOption, accentOption, stageScale, clockOffset, formatCountdown, ringClock, pollDelayMs, sortTeams, rankChange, resultColumns, resultCell, toastFromNotice, createToastQueue, shieldBar, healthPercent, statusSuffix, emblemLetter, inventorySlot, gameLabel, mapLabel, trackerMarks, trackerStatus, finalState, sampleDocument, sampleStep };
