// The replay's drawing: what is shown at a moment (tracks, markers, zones, kills and
// hits of the chosen players) on the 2D canvas or in the 3D viewer, and the combat panel.
import * as M from './model.js';
import { R } from './session.js';
import { el } from '../common.js';
import { T, mapMath } from './replay.js';
// What is drawn at t, for both the canvas and the 3D viewer.
export function focusSet() {
  const pov = R.S.viewer && R.S.viewMode === '3d' && R.S.cameraMode !== 'orbit';
  return pov ? new Set(R.S.povHash ? [R.S.povHash] : []) : R.S.selectedHashes;
}

function frameData() {
  const t = R.S.currentTimestamp;
  const tracks = [];
  for (const p of R.S.players) {
    if (!R.S.selectedHashes.has(p.nucleusHash)) continue;
    const samples = R.S.positionsByPlayer.get(p.nucleusHash) || [];
    const track = M.buildMovementTrack(samples, t, R.S.trailSeconds);
    if (!track) continue;
    const visible = M.markerVisible(track, R.S.activeIntervalsByPlayer.get(p.nucleusHash), t);
    tracks.push({
      hash: p.nucleusHash,
      name: p.name,
      color: R.S.playerColors.get(p.nucleusHash),
      runs: M.splitTrackRuns(track),
      start: track.beginsAtFirst ? track.samples[0] : null,
      marker: visible ? Object.assign({ name: p.name, stale: track.sinceLast > 30 }, track.marker) : null,
    });
  }
  const focus = focusSet();
  const hitLines = M.replayDamageLines(R.S.combatEvents, t, focus);
  const kills = M.visibleKills(R.S.kills, t, R.S.trailSeconds, R.S.selectedHashes);
  return { t, tracks, hitLines, kills, focus };
}

function povData(t) {
  if (!(R.S.viewer && R.S.viewMode === '3d' && R.S.cameraMode !== 'orbit' && R.S.povHash)) return { pov: null, actors: [] };
  const samples = R.S.positionsByPlayer.get(R.S.povHash) || [];
  const track = M.buildMovementTrack(samples, t, Infinity);
  if (!track) return { pov: null, actors: [] };
  const angles = M.povAngles(track);
  const pov = Object.assign({ mode: R.S.cameraMode, hash: R.S.povHash }, track.marker, angles);
  const me = R.S.players.find((p) => p.nucleusHash === R.S.povHash);
  const actors = [];
  for (const p of R.S.players) {
    const tr = M.buildMovementTrack(R.S.positionsByPlayer.get(p.nucleusHash) || [], t, Infinity);
    if (!tr || tr.sinceLast >= 30 || !M.markerVisible(tr, R.S.activeIntervalsByPlayer.get(p.nucleusHash), t)) continue;
    const self = p.nucleusHash === R.S.povHash;
    const ally = !self && me && Number(p.team_id) > 1 && Number(p.team_id) === Number(me.team_id);
    const dist = M.distanceMetres(tr.marker, track.marker);
    const color = self ? M.REPLAY_COLORS.self : ally ? M.REPLAY_COLORS.ally : M.REPLAY_COLORS.enemy;
    const label = !self && (ally || dist <= 250) ? p.name + ' ' + Math.round(dist) + 'm' : null;
    actors.push(Object.assign({ hash: p.nucleusHash, color, self, label }, tr.marker));
  }
  return { pov, actors };
}

export function redraw() {
  if (!R.S || !R.dom) return;
  const f = frameData();
  if (R.S.viewer) {
    const { pov, actors } = povData(f.t);
    R.S.viewer.update({
      t: f.t,
      ringEvents: R.S.ringEvents,
      heightExaggeration: R.S.viewMode === '2d' ? 1 : R.S.heightExaggeration,
      tracks: f.tracks,
      pov,
      actors,
      hitLines: f.hitLines,
      kills: f.kills.map((k) => ({ x: k.x, y: k.y, z: k.z, kind: k.attackerSelected ? 'kill' : 'death' })),
    });
    return;
  }
  draw2D(f);
}

function toImage(x, y) {
  const math = mapMath();
  if (!math.gameToMapCoords) return { x: 0, y: 0 };
  return math.gameToMapCoords(x, y, R.S.mapName, R.S.imageWidth, R.S.imageHeight);
}

function draw2D(f) {
  const ctx = R.dom.canvas.getContext('2d');
  const t = f.t;
  ctx.clearRect(0, 0, R.dom.canvas.width, R.dom.canvas.height);
  const math = mapMath();
  // Safe zones
  const zoneEvents = R.S.ringEvents.filter((ev) => Number(ev.timestamp) === 0 || Number(ev.timestamp) <= t);
  const rings = math.buildSafeZoneRings ? math.buildSafeZoneRings(zoneEvents) : [];
  for (const ring of rings) {
    const i = Math.min(ring.stage, M.ZONE_FILLS.length - 1);
    ctx.beginPath();
    for (let k = 0; k < 96; k++) {
      const a = (k / 96) * Math.PI * 2;
      const p = toImage(ring.gameX + Math.cos(a) * ring.radius, ring.gameY + Math.sin(a) * ring.radius);
      if (k === 0) ctx.moveTo(p.x, p.y);
      else ctx.lineTo(p.x, p.y);
    }
    ctx.closePath();
    ctx.fillStyle = M.ZONE_FILLS[i];
    ctx.fill();
    ctx.lineWidth = 3;
    ctx.strokeStyle = M.ZONE_BORDERS[i];
    ctx.stroke();
    const top = toImage(ring.gameX, ring.gameY + ring.radius);
    ctx.font = 'bold 24px sans-serif';
    ctx.fillStyle = M.ZONE_BORDERS[i];
    ctx.textAlign = 'center';
    ctx.fillText('R' + (ring.stage + 1), top.x, top.y - 8);
  }
  ctx.textAlign = 'left';
  // Tracks
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  for (const track of f.tracks) {
    ctx.globalAlpha = 0.82;
    ctx.strokeStyle = track.color;
    ctx.lineWidth = 7;
    for (const run of track.runs) {
      ctx.beginPath();
      run.forEach((s, i) => {
        const p = toImage(s.x, s.y);
        if (i === 0) ctx.moveTo(p.x, p.y);
        else ctx.lineTo(p.x, p.y);
      });
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    if (track.start) dot(ctx, toImage(track.start.x, track.start.y), 12, '#38a169', '#ffffff', 4);
  }
  // Kills
  for (const k of f.kills) {
    const p = toImage(k.x, k.y);
    if (k.victimSelected) dot(ctx, p, k.attackerSelected ? 21 : 17, '#718096', '#ffffff', 4);
    if (k.attackerSelected) {
      dot(ctx, p, 14, '#e53e3e', R.S.playerColors.get(k.attacker) || '#ffffff', 4);
      ctx.strokeStyle = '#ffffff';
      ctx.lineWidth = 3;
      ctx.beginPath();
      ctx.moveTo(p.x - 6, p.y - 6);
      ctx.lineTo(p.x + 6, p.y + 6);
      ctx.moveTo(p.x + 6, p.y - 6);
      ctx.lineTo(p.x - 6, p.y + 6);
      ctx.stroke();
    }
  }
  // Hit lines
  for (const line of f.hitLines) {
    const a = toImage(line.from.x, line.from.y);
    const b = toImage(line.to.x, line.to.y);
    ctx.globalAlpha = line.opacity;
    ctx.strokeStyle = line.color;
    ctx.lineWidth = 4;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
    dot(ctx, b, 7, line.color);
    if (line.label) {
      ctx.font = '600 20px sans-serif';
      ctx.fillStyle = line.color;
      ctx.fillText(line.label, b.x + 10, b.y - 10);
    }
    ctx.globalAlpha = 1;
  }
  // Current markers
  for (const track of f.tracks) {
    if (!track.marker) continue;
    const p = toImage(track.marker.x, track.marker.y);
    ctx.globalAlpha = track.marker.stale ? 0.55 : 1;
    ctx.shadowColor = 'rgba(0,0,0,0.5)';
    ctx.shadowBlur = 8;
    dot(ctx, p, 18, track.color, '#ffffff', 5);
    ctx.shadowBlur = 0;
    ctx.font = '600 25px sans-serif';
    const w = ctx.measureText(track.name).width + 16;
    const bx = Math.min(Math.max(0, p.x + 22), R.dom.canvas.width - w);
    const by = Math.min(Math.max(0, p.y - 52), R.dom.canvas.height - 34);
    ctx.fillStyle = 'rgba(15, 23, 42, 0.85)';
    ctx.fillRect(bx, by, w, 34);
    ctx.fillStyle = '#ffffff';
    ctx.fillText(track.name, bx + 8, by + 26);
    ctx.globalAlpha = 1;
  }
}

function dot(ctx, p, r, fill, edge, edgeWidth) {
  ctx.beginPath();
  ctx.arc(p.x, p.y, r, 0, Math.PI * 2);
  ctx.fillStyle = fill;
  ctx.fill();
  if (edge) {
    ctx.lineWidth = edgeWidth;
    ctx.strokeStyle = edge;
    ctx.stroke();
  }
}

// Combat panel: rebuilt at most every 250 ms, at once when its key changes.
export function refreshCombat(force) {
  if (!R.S) return;
  const key = [Math.floor(R.S.currentTimestamp), [...focusSet()].join(','), R.S.cameraMode, R.S.viewMode, R.S.viewer ? 1 : 0].join('|');
  const now = performance.now();
  if (!force && key === R.S.combatKey) return;
  if (!force && now - R.S.combatAt < 250) {
    if (!R.S.combatTimer) {
      R.S.combatTimer = setTimeout(() => {
        if (R.S) {
          R.S.combatTimer = 0;
          refreshCombat(true);
        }
      }, 260);
    }
    return;
  }
  if (R.S.combatTimer) clearTimeout(R.S.combatTimer);
  R.S.combatTimer = 0;
  R.S.combatKey = key;
  R.S.combatAt = now;
  updateReplayCombatPanel();
}

function updateReplayCombatPanel() {
  const focus = focusSet();
  if (!R.S.combatEvents.length) return R.dom.combat.replaceChildren(el('p', { class: 'hint', text: T.noCombat }));
  if (!focus.size) return R.dom.combat.replaceChildren(el('p', { class: 'hint', text: T.noFocus }));
  const t = R.S.currentTimestamp;
  const sum = M.combatSummary(R.S.combatEvents, t, focus);
  const one = focus.size === 1 ? R.S.players.find((p) => focus.has(p.nucleusHash)) : null;
  const scope = one ? one.name : '表示中の' + focus.size + '人';
  const weaponRows = sum.weapons.map((w) => el('tr', {}, [w.weapon, Math.round(w.damage), w.hits, w.knockdowns, w.kills].map((v) => el('td', { text: String(v) }))));
  const weapons = sum.weapons.length
    ? el('table', { class: 'replay-weapons' }, [
      el('thead', {}, el('tr', {}, ['武器', 'ダメージ', '命中', 'ダウン', 'キル'].map((h) => el('th', { text: h })))),
      el('tbody', {}, weaponRows),
    ])
    : el('p', { class: 'hint', text: T.noWeapon });
  const logRows = sum.log.map((e) => el('li', {}, [
    el('span', { class: 'hint', text: M.formatClock(e.timestamp - R.S.minTimestamp) + ' ' }),
    el('span', { text: (e.attackerName || '?') + ' → ' + (e.victimName || '?') + ' ' }),
    el('strong', { text: e.type === 'damage' ? String(Math.round(e.damage)) : e.type === 'kill' ? 'キル' : 'ダウン' }),
    el('span', { class: 'hint', text: e.weapon ? ' ' + e.weapon : '' }),
  ]));
  R.dom.combat.replaceChildren(
    el('div', { class: 'replay-combat-block' }, [
      el('h4', { text: '武器別ダメージ（' + scope + '・現在時刻まで）' }),
      el('p', {}, [el('span', { text: '与ダメージ ' }), el('strong', { class: 'replay-dealt', text: String(Math.round(sum.dealt)) }),
        el('span', { text: ' / 被ダメージ ' }), el('strong', { class: 'replay-taken', text: String(Math.round(sum.taken)) })]),
      weapons,
    ]),
    el('div', { class: 'replay-combat-block' }, [
      el('h4', { text: '戦闘ログ（直近）' }),
      logRows.length ? el('ol', { class: 'replay-log' }, logRows) : el('p', { class: 'hint', text: T.noLog }),
    ]),
  );
}
