// Pure parts of the movement replay and the 3D map catalogue.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const M = require('../../../static/js/replay/model.js');

const catalogPath = path.resolve(__dirname, '../../../static/js/map3d-catalog.js');
const catalog = () => import(catalogPath);

const s = (timestamp, x, segment = 0, extra = {}) => Object.assign({ timestamp, x, y: 0, z: 10, segment, anglesX: null, anglesY: null }, extra);

test('tracks break at a change of segment and at gaps over 30 seconds', () => {
  const samples = [s(100, 0), s(110, 10), s(150, 50), s(160, 60, 1), s(170, 70, 1)];
  const runs = M.splitTrackRuns(M.buildMovementTrack(samples, 170, Infinity));
  assert.deepEqual(runs.map((r) => r.map((p) => p.x)), [[0, 10], [50], [60, 70]]);
});

test('the marker is interpolated only within one segment and a gap of at most 30 seconds', () => {
  const cases = [
    { samples: [s(100, 0), s(110, 100)], t: 105, x: 50, interpolated: true },
    { samples: [s(100, 0), s(140, 400)], t: 120, x: 0, interpolated: false },
    { samples: [s(100, 0), s(110, 100, 1)], t: 105, x: 0, interpolated: false },
    { samples: [s(100, 0), s(110, 100)], t: 110, x: 100, interpolated: false },
  ];
  for (const c of cases) {
    const track = M.buildMovementTrack(c.samples, c.t, Infinity);
    assert.equal(track.marker.x, c.x, JSON.stringify(c));
    assert.equal(track.interpolated, c.interpolated);
  }
  assert.equal(M.buildMovementTrack([s(100, 0)], 99, Infinity), null);
  // The interpolated line ends at the marker.
  const runs = M.splitTrackRuns(M.buildMovementTrack([s(100, 0), s(110, 100)], 105, Infinity));
  assert.deepEqual(runs[0].map((p) => p.x), [0, 50]);
});

test('a trail keeps one sample before the window and only the kills inside it', () => {
  const samples = [0, 10, 20, 30, 40, 50].map((d) => s(100 + d, d));
  const track = M.buildMovementTrack(samples, 150, 30);
  assert.deepEqual(track.samples.map((p) => p.x), [10, 20, 30, 40, 50]);
  assert.equal(track.beginsAtFirst, false);
  const kills = [
    { timestamp: 110, attacker_nucleus_hash: 'a', victim_nucleus_hash: 'b', victim_pos_x: 1, victim_pos_y: 2 },
    { timestamp: 140, attacker_nucleus_hash: 'a', victim_nucleus_hash: 'b', attacker_pos_x: 5, attacker_pos_y: 6 },
    { timestamp: 145, attacker_nucleus_hash: 'a', victim_nucleus_hash: 'b' },
  ];
  const shown = M.visibleKills(kills, 150, 30, new Set(['a']));
  assert.deepEqual(shown.map((k) => [k.x, k.y, k.attackerSelected, k.victimSelected]), [[5, 6, true, false]]);
});

test('a player killed and respawned has no marker between the kill and the respawn', () => {
  const intervals = M.convertIntervals({ h: [
    { start_timestamp: 100, start_inclusive: true, end_timestamp: 150, end_inclusive: true },
    { start_timestamp: 200, start_inclusive: false, end_timestamp: null, end_inclusive: false },
  ] }).get('h');
  const samples = [s(100, 0, 0), s(150, 50, 0), s(210, 60, 1)];
  const at = (t) => M.markerVisible(M.buildMovementTrack(samples, t, Infinity), intervals, t);
  assert.deepEqual([at(120), at(150), at(170), at(200), at(215)], [true, true, false, false, true]);
  assert.equal(M.movementActiveIntervalAt(intervals, 200), null);
});

test('teams: a winner without placement counts as first; labels fall back to the number', () => {
  const players = M.normalisePlayers({ players: [
    { nucleus_hash: 'a', name: 'A', team_id: 3, team_name: 'Team 2', is_winner: 1 },
    { nucleus_hash: 'b', name: 'B', team_id: 2, team_name: 'Wolves', final_placement: 2 },
    { nucleus_hash: 'c', name: 'C', team_id: 4, team_name: 'チーム 3' },
  ], positions: [{ nucleus_hash: 'd', name: 'D', team_id: 1, timestamp: 5, pos_x: 1, pos_y: 1 }] });
  assert.deepEqual(players.map((p) => [p.nucleusHash, M.teamLabel(p), p.positionCount]),
    [['d', 'Observer', 1], ['b', 'Wolves', 0], ['a', 'Team 2', 0], ['c', 'Team 3', 0]]);
  assert.deepEqual(M.replayTeams(players).map((t) => [t.teamId, t.placement]), [[3, 1], [2, 2], [4, 0]]);
});

test('hit lines and the combat summary follow the focused players', () => {
  const events = M.combatEvents({
    damage_events: [
      { event_type: 'damage', timestamp: 100, attacker_nucleus_hash: 'a', victim_nucleus_hash: 'b', weapon_name: 'R-301', damage: 20,
        attacker_pos_x: 0, attacker_pos_y: 0, victim_pos_x: 10, victim_pos_y: 0 },
      { event_type: 'KNOCKDOWN', timestamp: 101, attacker_nucleus_hash: 'a', victim_nucleus_hash: 'b', weapon_name: 'R-301', damage: 0,
        attacker_pos_x: 0, attacker_pos_y: 0, victim_pos_x: 10, victim_pos_y: 0 },
      { event_type: 'damage', timestamp: 101, attacker_nucleus_hash: 'b', victim_nucleus_hash: 'a', weapon_name: '', damage: 7 },
    ],
    kills: [{ timestamp: 101, attacker_nucleus_hash: 'a', victim_nucleus_hash: 'b', weapon_name: 'R-301' }, { timestamp: 0 }],
  });
  assert.deepEqual(events.map((e) => e.type), ['damage', 'knockdown', 'damage', 'kill']);
  const lines = M.replayDamageLines(events, 101.5, new Set(['a']));
  assert.deepEqual(lines.map((l) => [l.label, l.color, l.opacity]), [['ダウン', '#ffb020', 0.75], ['-20 R-301', '#ffb020', 0.25]]);
  const sum = M.combatSummary(events, 101, new Set(['a']));
  assert.equal(sum.dealt, 20);
  assert.equal(sum.taken, 7);
  assert.deepEqual(sum.weapons, [{ weapon: 'R-301', damage: 20, hits: 1, knockdowns: 1, kills: 1 }]);
  assert.deepEqual(sum.log.map((e) => e.type), ['kill', 'damage', 'knockdown', 'damage']);
});

test('video file name and format', () => {
  const d = new Date(2026, 0, 2, 3, 4, 5);
  assert.equal(M.videoFileName(42, d, 'webm'), 'movement_match_42_20260102_030405.webm');
  assert.equal(M.videoFileName(null, d, 'mp4'), 'movement_match_20260102_030405.mp4');
  assert.deepEqual(M.pickVideoFormat((t) => t.startsWith('video/webm;codecs=vp8')), { mimeType: 'video/webm;codecs=vp8', extension: 'webm', label: 'WebM' });
  assert.equal(M.pickVideoFormat((t) => t === 'video/mp4').extension, 'mp4');
  assert.deepEqual(M.pickVideoFormat(null), { mimeType: '', extension: 'webm', label: 'WebM' });
  assert.equal(M.formatClock(65), '01:05');
  assert.equal(M.formatClock(3725), '01:02:05');
});

test('POV yaw turns the short way round; without angles the direction of movement', () => {
  const a = M.buildMovementTrack([s(100, 0, 0, { anglesY: 350 }), s(110, 0, 0, { anglesY: 10 })], 105, Infinity);
  assert.equal(M.povAngles(a).yaw, 360);
  const b = M.buildMovementTrack([s(100, 0, 0, { y: 0 }), s(110, 0, 0, { y: 10 })], 110, Infinity);
  assert.equal(M.povAngles(b).yaw, 90);
  const c = M.buildMovementTrack([s(100, 0, 0, { anglesY: 0, anglesX: 350 })], 100, Infinity);
  assert.equal(M.povAngles(c).pitch, -10);
});

test('map names lead to catalogue revisions', async () => {
  const { resolveMap3D, supportsMap3D } = await catalog();
  assert.equal(resolveMap3D('Olympus'), 'mp_rr_olympus_mu3');
  assert.equal(resolveMap3D('mp_rr_olympus_mu2', 'Olympus.png'), null);
  assert.equal(resolveMap3D('', 'Worlds Edge.png'), 'mp_rr_desertlands_mu5');
  assert.equal(resolveMap3D("World's-Edge"), 'mp_rr_desertlands_mu5');
  assert.equal(resolveMap3D('MP_RR_THUNDERDOME.PNG'), 'mp_rr_thunderdome');
  assert.equal(resolveMap3D('E_District'), 'mp_rr_district_mu1');
  assert.equal(supportsMap3D('Habitat 4'), false);
});

function geometry(over = {}) {
  return Object.assign({
    version: 2, mapId: 'mp_rr_thunderdome', coordinateSystem: 'source-xyz-inches', cellSize: 512, heightStep: 128,
    origin: [-1024, -1024], dimensions: [4, 4], center: [0, 0, 0], cells: [[0, 0, 0, 128], [3, 3, 128, 128]],
    meshes: [{ kind: 'terrain', positions: [0, 0, 0, 512, 0, 0, 0, 512, 0], indices: [0, 1, 2], colors: [1, 2, 3, 4, 5, 6, 7, 8, 9] }],
    landmarks: [{ kind: 'building', positions: [0, 0, 0, 1, 0, 0, 0, 1, 0], indices: [0, 1, 2], instances: [[0, 0, 0, 0, 90, 0, 1]] }],
  }, over);
}

test('geometry checks: limits and their messages', async () => {
  const { validateBlockout } = await catalog();
  assert.doesNotThrow(() => validateBlockout(geometry()));
  const many = Array.from({ length: 100001 }, (_, i) => [i % 1024, Math.floor(i / 1024) % 1024, 0, 0]);
  const cases = [
    [{ version: 3 }, '簡略マップの形式が不正です'],
    [{ dimensions: [0, 4] }, '簡略マップの形式が不正です'],
    [{ dimensions: [1025, 4] }, '簡略マップの形式が不正です'],
    [{ coordinateSystem: 'meters' }, '簡略マップの形式が不正です'],
    [{ cells: [[4, 0, 0, 0]] }, '簡略マップのセルが不正です'],
    [{ cells: [[0, 0, 10, 5]] }, '簡略マップのセルが不正です'],
    [{ cells: [[0.5, 0, 0, 0]] }, '簡略マップのセルが不正です'],
    [{ dimensions: [1024, 1024], cells: many }, '簡略マップのセルが不正です'],
    [{ meshes: [{ kind: 'rock', positions: [0, 0], indices: [] }] }, '簡略メッシュが不正です'],
    [{ meshes: [{ kind: 'rock', positions: [0, 0, 0], indices: [0, 0, 1] }] }, '簡略メッシュが不正です'],
    [{ meshes: [{ kind: 'rock', positions: [0, 0, null], indices: [] }] }, '簡略メッシュが不正です'],
    [{ meshes: [{ kind: 'rock', positions: [0, 0, 0], indices: [0, 0, 0], colors: [0, 0, 256] }] }, '簡略マップの色が不正です'],
    [{ meshes: [{ kind: 'rock', positions: [0, 0, 0], indices: [0, 0, 0], colors: [0, 0] }] }, '簡略マップの色が不正です'],
    [{ landmarks: [{ kind: 'building', positions: [0, 0, 0], indices: [0, 0, 0], instances: [[0, 0, 0, 0, 0, 0]] }] }, '建物の配置が不正です'],
  ];
  for (const [over, message] of cases) assert.throws(() => validateBlockout(geometry(over)), { message }, JSON.stringify(over).slice(0, 80));
});

test('the safe zone at a moment shrinks linearly toward its end radius', async () => {
  const { ringsAtTime, recordingMotion } = await catalog();
  const events = [
    { event_type: 'ring_start', stage: 0, timestamp: 100, center_x: 0, center_y: 0, current_radius: 2000 },
    { event_type: 'start_closing', stage: 0, timestamp: 200, center_x: 0, center_y: 0, current_radius: 2000, end_radius: 1000, shrink_duration: 60 },
  ];
  const [ring] = ringsAtTime(events, 230);
  assert.equal(ring.radius, 1500);
  assert.equal(ring.targetRadius, 1000);
  assert.equal(ring.shrinking, true);
  assert.equal(ringsAtTime(events, 150)[0].shrinking, false);
  assert.deepEqual(ringsAtTime(events, 50), []);
  // A ring stored without its centre or radius is left out, never drawn at 0.
  const blanks = [
    { event_type: 'finished_closing', stage: 1, timestamp: 300, center_x: null, center_y: 5, current_radius: 800 },
    { event_type: 'finished_closing', stage: 2, timestamp: 300, center_x: 5, center_y: '', current_radius: 800 },
    { event_type: 'finished_closing', stage: 3, timestamp: 300, center_x: 5, center_y: 5, current_radius: null },
  ];
  assert.deepEqual(ringsAtTime(blanks, 400), []);
  assert.deepEqual(ringsAtTime([...events, ...blanks], 400).map((r) => r.stage), [0]);
  const still = recordingMotion(events, 100, 100, 16, { rotate: true, ringZoom: true });
  assert.equal(still.rotation, 0);
  assert.equal(still.distanceScale, 1);
  const later = recordingMotion(events, 100 + 16 * 45, 100, 16, { rotate: true, ringZoom: false });
  assert.ok(Math.abs(later.rotation - Math.PI / 2) < 1e-9);
});

test('the timeline of a long match: from the reply, else from the samples', () => {
  const positions = Array.from({ length: 300000 }, (_, i) => ({ timestamp: 1000 + (i % 5000) }));
  assert.deepEqual(M.timelineOf({ positions }), { min: 1000, max: 5999 });
  assert.deepEqual(M.timelineOf({ positions, timeline: { start_timestamp: 0, end_timestamp: 500 } }), { min: 1000, max: 1000 });
  assert.deepEqual(M.timelineOf({ positions: [], timeline: { start_timestamp: 10, end_timestamp: 70 } }), { min: 10, max: 70 });
});
