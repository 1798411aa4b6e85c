// The movement replay's pure rules: players, teams and colours, active intervals,
// tracks and their gaps, positions at a moment, zones, kills and hits, the combat log,
// team filters and the video format. Node's test runner imports them.
import { text } from '../common.js';

const PLAYER_COLORS = ['#2f80ed', '#eb5757', '#27ae60', '#f2994a', '#9b51e0', '#00a8a8', '#e84393', '#6c5ce7', '#d35400', '#2d9cdb',
  '#7f8c00', '#c0392b', '#00897b', '#8e44ad', '#f2c94c', '#16a085', '#e67e22', '#5b6fdb', '#c44569', '#1f8a70'];
const ZONE_FILLS = ['rgba(72, 187, 120, 0.25)', 'rgba(129, 230, 217, 0.25)', 'rgba(99, 179, 237, 0.25)', 'rgba(159, 122, 234, 0.25)',
  'rgba(237, 137, 54, 0.25)', 'rgba(245, 101, 101, 0.25)', 'rgba(229, 62, 62, 0.30)'];
const ZONE_BORDERS = ['rgba(72, 187, 120, 0.8)', 'rgba(129, 230, 217, 0.8)', 'rgba(99, 179, 237, 0.8)', 'rgba(159, 122, 234, 0.8)',
  'rgba(237, 137, 54, 0.8)', 'rgba(245, 101, 101, 0.8)', 'rgba(229, 62, 62, 0.9)'];
const REPLAY_COLORS = { self: '#ffd166', ally: '#38d39f', enemy: '#ff4d5e', outgoing: '#ffb020', incoming: '#ff4d5e' };
const INCHES_TO_METRES = 0.0254;
const MAX_GAP_SECONDS = 30;
const VIDEO_TYPES = ['video/mp4;codecs=avc1.42E01E', 'video/mp4', 'video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'];

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const numLike = (v) => {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
};

// Display team number: "display_team_id" when given, else the raw id minus 1 (0 for
// raw ids of 1 or less).
function displayTeamNumber(row) {
  const d = numLike(row && row.display_team_id);
  if (d !== null) return d;
  const raw = numLike(row && row.team_id);
  return raw === null || raw <= 1 ? 0 : raw - 1;
}

function teamLabel(row) {
  const n = displayTeamNumber(row);
  if (n === 0) return 'Observer';
  const name = text(row && row.team_name).trim();
  if (name && !/^Team \d+$/.test(name) && !/^チーム\s*\d+$/.test(name)) return name;
  return 'Team ' + n;
}

// One entry per hash of the players, plus hashes found only in the positions.
function normalisePlayers(reply) {
  const byHash = new Map();
  const add = (row) => {
    const hash = text(row && row.nucleus_hash);
    if (!hash || byHash.has(hash)) return;
    byHash.set(hash, Object.assign({}, row, {
      nucleusHash: hash,
      name: text(row.name) || hash,
      characterName: text(row.character_name),
      positionCount: 0,
    }));
  };
  (reply.players || []).forEach(add);
  (reply.positions || []).forEach(add);
  for (const p of reply.positions || []) {
    const e = byHash.get(text(p.nucleus_hash));
    if (e) e.positionCount += 1;
  }
  const list = [...byHash.values()];
  list.sort((a, b) => displayTeamNumber(a) - displayTeamNumber(b)
    || (numLike(a.squad_index) || 0) - (numLike(b.squad_index) || 0)
    || a.name.localeCompare(b.name, 'ja'));
  return list;
}

function convertIntervals(map) {
  const out = new Map();
  for (const [hash, list] of Object.entries(map || {})) {
    const intervals = [];
    (Array.isArray(list) ? list : []).forEach((item, index) => {
      const start = numLike(item && item.start_timestamp);
      if (start === null || start <= 0) return;
      const end = item.end_timestamp === null || item.end_timestamp === undefined ? null : numLike(item.end_timestamp);
      intervals.push({
        index,
        startTimestamp: start,
        startInclusive: item.start_inclusive !== false,
        endTimestamp: end,
        endInclusive: item.end_inclusive === true,
      });
    });
    out.set(hash, intervals);
  }
  return out;
}

// The interval that holds the moment t, or null.
function movementActiveIntervalAt(intervals, t) {
  for (const iv of intervals || []) {
    if (t < iv.startTimestamp || (t === iv.startTimestamp && !iv.startInclusive)) continue;
    if (iv.endTimestamp === null || t < iv.endTimestamp || (t === iv.endTimestamp && iv.endInclusive)) return iv;
  }
  return null;
}

function sampleOf(row) {
  return {
    timestamp: numLike(row.timestamp) || 0,
    x: numLike(row.pos_x),
    y: numLike(row.pos_y),
    z: numLike(row.pos_z),
    segment: numLike(row.movement_segment),
    anglesX: numLike(row.angles_x),
    anglesY: numLike(row.angles_y),
  };
}

function positionsByPlayer(positions) {
  const out = new Map();
  for (const row of positions || []) {
    const hash = text(row.nucleus_hash);
    if (!hash) continue;
    const s = sampleOf(row);
    if (s.x === null || s.y === null) continue;
    if (!out.has(hash)) out.set(hash, []);
    out.get(hash).push(s);
  }
  for (const list of out.values()) list.sort((a, b) => a.timestamp - b.timestamp);
  return out;
}

function timelineOf(reply) {
  // A loop, not spread arguments: a long match has far more samples than a call takes.
  let first = 0;
  let last = 0;
  for (const p of reply.positions || []) {
    const v = numLike(p.timestamp);
    if (v === null || v <= 0) continue;
    if (!first || v < first) first = v;
    if (v > last) last = v;
  }
  const tl = reply.timeline || {};
  let start = numLike(tl.start_timestamp) || 0;
  if (!start) start = first;
  let end = numLike(tl.end_timestamp);
  if (end === null) end = last;
  return { min: start, max: Math.max(start, end) };
}

function replayTeams(players) {
  const teams = new Map();
  for (const p of players) {
    const id = numLike(p.team_id);
    if (id === null || id <= 1) continue;
    if (!teams.has(id)) teams.set(id, { teamId: id, label: teamLabel(p), hashes: [], placement: 0, winner: false, best: 0 });
    const t = teams.get(id);
    t.hashes.push(p.nucleusHash);
    if (p.is_winner === 1 || p.is_winner === true) t.winner = true;
    const place = numLike(p.final_placement);
    if (place !== null && place > 0 && (!t.best || place < t.best)) t.best = place;
  }
  const list = [...teams.values()].map((t) => Object.assign(t, { placement: t.winner ? 1 : t.best }));
  list.sort((a, b) => (a.placement || Infinity) - (b.placement || Infinity) || a.teamId - b.teamId);
  return list;
}

function point(row, prefix) {
  const x = row[prefix + '_pos_x'];
  const y = row[prefix + '_pos_y'];
  if (typeof x !== 'number' || typeof y !== 'number') return null;
  return { x, y, z: num(row[prefix + '_pos_z']) };
}

// Hits and kills as one list in time order (at equal times hits first, each in its order).
function combatEvents(reply, cleanWeapon) {
  const clean = cleanWeapon || ((w) => w);
  const eventOf = (row, type, damage, order) => ({
    type,
    timestamp: numLike(row.timestamp) || 0,
    attacker: text(row.attacker_nucleus_hash),
    victim: text(row.victim_nucleus_hash),
    attackerName: text(row.attacker_name),
    victimName: text(row.victim_name),
    weapon: clean(text(row.weapon_name)),
    damage,
    from: point(row, 'attacker'),
    to: point(row, 'victim'),
    order,
  });
  const events = [];
  (reply.damage_events || []).forEach((row, i) => {
    const type = text(row.event_type).toLowerCase() === 'knockdown' ? 'knockdown' : 'damage';
    events.push(eventOf(row, type, numLike(row.damage) || 0, i));
  });
  (reply.kills || []).forEach((row, i) => events.push(eventOf(row, 'kill', 0, 1e9 + i)));
  return events.filter((e) => e.timestamp > 0).sort((a, b) => a.timestamp - b.timestamp || a.order - b.order);
}

// Number of samples with timestamp ≤ t (or < t when strict).
function countUpTo(samples, t, strict) {
  let lo = 0;
  let hi = samples.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const ts = samples[mid].timestamp;
    if (strict ? ts < t : ts <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function joinable(a, b) {
  const gap = b.timestamp - a.timestamp;
  return a.segment === b.segment && gap <= MAX_GAP_SECONDS;
}

// A player's track at t: the samples of the trail window, the marker (interpolated
// toward the next sample of the same segment when it is at most 30 s away).
function buildMovementTrack(samples, t, trailSeconds) {
  const end = countUpTo(samples, t, false);
  if (!end) return null;
  let start = 0;
  if (Number.isFinite(trailSeconds)) start = Math.max(0, countUpTo(samples, t - trailSeconds, true) - 1);
  const last = samples[end - 1];
  const next = samples[end];
  let marker = { x: last.x, y: last.y, z: last.z };
  let fraction = 0;
  let interpolated = false;
  if (next && next.segment === last.segment && next.timestamp - last.timestamp > 0 && next.timestamp - last.timestamp <= MAX_GAP_SECONDS &&
      t > last.timestamp && t < next.timestamp) {
    fraction = (t - last.timestamp) / (next.timestamp - last.timestamp);
    interpolated = true;
    marker = {
      x: last.x + (next.x - last.x) * fraction,
      y: last.y + (next.y - last.y) * fraction,
      z: last.z !== null && next.z !== null ? last.z + (next.z - last.z) * fraction : last.z,
    };
  }
  return {
    samples: samples.slice(start, end),
    beginsAtFirst: start === 0,
    last,
    next: next || null,
    previous: end >= 2 ? samples[end - 2] : null,
    marker,
    interpolated,
    fraction,
    sinceLast: t - last.timestamp,
  };
}

// The track's line as runs: broken where the segment changes or two samples lie more
// than 30 s apart; the last run ends at the interpolated marker.
function splitTrackRuns(track) {
  const runs = [];
  let run = [];
  let prev = null;
  for (const s of track.samples) {
    if (prev && !joinable(prev, s)) {
      runs.push(run);
      run = [];
    }
    run.push({ x: s.x, y: s.y, z: s.z });
    prev = s;
  }
  if (track.interpolated) run.push(track.marker);
  runs.push(run);
  return runs.filter((r) => r.length > 0);
}

// Whether the marker shows: inside an active interval, in that interval's segment,
// and not from before it began.
function markerVisible(track, intervals, t) {
  const iv = movementActiveIntervalAt(intervals, t);
  return !!iv && track.last.segment === iv.index && track.last.timestamp >= iv.startTimestamp;
}

function killPoint(kill) {
  const v = point(kill, 'victim');
  return v || point(kill, 'attacker');
}

// Kills of the trail window whose attacker or victim is selected.
function visibleKills(kills, t, trailSeconds, selected) {
  const from = Number.isFinite(trailSeconds) ? t - trailSeconds : -Infinity;
  const out = [];
  for (const k of kills || []) {
    const ts = numLike(k.timestamp);
    if (ts === null || ts > t || ts < from) continue;
    const attacker = selected.has(text(k.attacker_nucleus_hash));
    const victim = selected.has(text(k.victim_nucleus_hash));
    if (!attacker && !victim) continue;
    const p = killPoint(k);
    if (!p) continue;
    out.push(Object.assign({ attackerSelected: attacker, victimSelected: victim, attacker: text(k.attacker_nucleus_hash) }, p));
  }
  return out;
}

// Hit lines of the last 2 seconds before t, newest first.
function replayDamageLines(events, t, focus) {
  const lines = [];
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (e.timestamp > t) continue;
    const age = t - e.timestamp;
    if (age > 2) break;
    const out = focus.has(e.attacker);
    if (!out && !focus.has(e.victim)) continue;
    if (!e.from || !e.to) continue;
    let label = null;
    if (lines.length < 6) label = e.type === 'damage' ? '-' + Math.round(e.damage) + (e.weapon ? ' ' + e.weapon : '') : e.type === 'kill' ? 'キル' : 'ダウン';
    lines.push({ from: e.from, to: e.to, color: out ? REPLAY_COLORS.outgoing : REPLAY_COLORS.incoming, opacity: Math.max(0.25, 1 - age / 2), label, event: e });
  }
  return lines;
}

// Damage dealt and taken up to t, per weapon of the focused attackers, and the log.
function combatSummary(events, t, focus) {
  let dealt = 0;
  let taken = 0;
  const weapons = new Map();
  const log = [];
  for (const e of events) {
    if (e.timestamp > t) break;
    const out = focus.has(e.attacker);
    const inc = focus.has(e.victim);
    if (e.type === 'damage') {
      if (out) dealt += e.damage;
      if (inc) taken += e.damage;
    }
    if (out) {
      const name = e.weapon || '不明';
      if (!weapons.has(name)) weapons.set(name, { weapon: name, damage: 0, hits: 0, knockdowns: 0, kills: 0 });
      const w = weapons.get(name);
      if (e.type === 'damage') {
        w.damage += e.damage;
        w.hits += 1;
      } else if (e.type === 'knockdown') w.knockdowns += 1;
      else w.kills += 1;
    }
    if (out || inc) log.push(e);
  }
  const list = [...weapons.values()].sort((a, b) => b.damage - a.damage || b.kills - a.kills).slice(0, 8);
  return { dealt, taken, weapons: list, log: log.slice(-8).reverse() };
}

function pad(n, w = 2) {
  return String(Math.trunc(n)).padStart(w, '0');
}

// mm:ss, or hh:mm:ss from one hour on.
function formatClock(seconds) {
  const s = Math.max(0, Math.floor(seconds || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? pad(h) + ':' + pad(m) + ':' + pad(s % 60) : pad(m) + ':' + pad(s % 60);
}

// "movement_match_<id>_YYYYMMDD_hhmmss.<ext>" in local time ("movement_match_…" without an id).
function videoFileName(matchId, date, ext) {
  const d = date || new Date();
  const id = matchId ? 'match_' + matchId : 'match';
  return 'movement_' + id + '_' + d.getFullYear() + pad(d.getMonth() + 1) + pad(d.getDate()) + '_' + pad(d.getHours()) + pad(d.getMinutes()) +
    pad(d.getSeconds()) + '.' + ext;
}

// The first recording format the browser offers; without a way to ask, its default WebM.
function pickVideoFormat(isTypeSupported) {
  if (typeof isTypeSupported !== 'function') return { mimeType: '', extension: 'webm', label: 'WebM' };
  for (const type of VIDEO_TYPES) {
    if (isTypeSupported(type)) {
      const mp4 = type.startsWith('video/mp4');
      return { mimeType: type, extension: mp4 ? 'mp4' : 'webm', label: mp4 ? 'MP4' : 'WebM' };
    }
  }
  return { mimeType: '', extension: 'webm', label: 'WebM' };
}

function normaliseDegrees(v) {
  return v > 180 ? v - 360 : v;
}

// Where the POV player looks at t: yaw and pitch in degrees.
function povAngles(track) {
  const last = track.last;
  const next = track.next;
  if (last.anglesY !== null) {
    let yaw = last.anglesY;
    let pitch = last.anglesX !== null ? last.anglesX : 0;
    if (track.interpolated && next) {
      if (next.anglesY !== null) yaw += ((((next.anglesY - last.anglesY + 540) % 360) + 360) % 360 - 180) * track.fraction;
      if (next.anglesX !== null && last.anglesX !== null) pitch += ((((next.anglesX - last.anglesX + 540) % 360) + 360) % 360 - 180) * track.fraction;
    }
    return { yaw, pitch: normaliseDegrees(pitch) };
  }
  const a = track.interpolated && next ? last : track.previous;
  const b = track.interpolated && next ? next : last;
  if (a && b && (a.x !== b.x || a.y !== b.y)) return { yaw: (Math.atan2(b.y - a.y, b.x - a.x) * 180) / Math.PI, pitch: 0 };
  return { yaw: 0, pitch: 0 };
}

function distanceMetres(a, b) {
  return Math.hypot(a.x - b.x, a.y - b.y, (a.z || 0) - (b.z || 0)) * INCHES_TO_METRES;
}


export { PLAYER_COLORS, ZONE_FILLS, ZONE_BORDERS, REPLAY_COLORS, INCHES_TO_METRES, VIDEO_TYPES, displayTeamNumber, teamLabel, normalisePlayers, convertIntervals, movementActiveIntervalAt, positionsByPlayer, timelineOf, replayTeams, combatEvents, buildMovementTrack, splitTrackRuns, markerVisible, visibleKills, replayDamageLines, combatSummary, formatClock, videoFileName, pickVideoFormat, povAngles, distanceMetres };
