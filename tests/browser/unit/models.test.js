// Pure computations of the page scripts, run by Node without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const common = require('../../../static/js/common.js');
const requests = require('../../../static/js/request.js');
const lobby = require('../../../static/js/views/lobby.js');
const points = require('../../../static/js/views/points.js');

test('escapeHTML escapes markup and quotes', () => {
  assert.equal(common.escapeHTML('<img src=x onerror="a">&\''), '&lt;img src=x onerror=&quot;a&quot;&gt;&amp;&#39;');
  assert.equal(common.escapeHTML(null), '');
  assert.equal(common.escapeHTML(5), '5');
});

test('formatters', () => {
  assert.equal(common.formatMegabytes(12 * 1024 * 1024 + 400000), '12.4');
  assert.equal(common.formatNumber(1234567), '1,234,567');
  assert.equal(common.formatNumber('x'), '-');
  assert.equal(common.formatDateTime(''), '-');
  assert.equal(common.parseDecimalInteger(' -12 '), -12);
  for (const bad of ['', '1.5', 'abc', '1e3', '99999999999999999999']) assert.equal(common.parseDecimalInteger(bad), null, bad);
});

test('single flight skips a run under the same key while one is in flight', async () => {
  const run = requests.createSingleFlight();
  let release;
  let calls = 0;
  const first = run('k', () => { calls++; return new Promise((r) => { release = r; }); });
  assert.equal(await run('k', () => { calls++; }), undefined);
  await run('other', () => { calls++; });
  release('done');
  assert.equal(await first, 'done');
  await run('k', () => { calls++; });
  assert.equal(calls, 3);
  // A throwing run frees its key.
  await assert.rejects(run('t', () => { throw new Error('x'); }));
  assert.equal(await run('t', () => 7), 7);
});

test('only the newest load counts: a new one or a cancel aborts the one before', () => {
  const loads = requests.latestOnly();
  const first = loads.next();
  const second = loads.next();
  assert.equal(first.aborted, true);
  assert.equal(second.aborted, false);
  loads.done(first); // an old load finishing late changes nothing
  loads.cancel();
  assert.equal(second.aborted, true);
  const third = loads.next();
  loads.done(third);
  loads.cancel(); // a finished load is not aborted afterwards
  assert.equal(third.aborted, false);
  assert.equal(requests.isCancelled({ name: 'AbortError' }), true);
  assert.equal(requests.isCancelled(new Error('x')), false);
});

test('the request function adds the token to the own origin only', async () => {
  const seen = [];
  const win = { location: { href: 'http://127.0.0.1:8080/', origin: 'http://127.0.0.1:8080' }, HOLLOWFALL_SECURITY_TOKEN: 'tok', fetch: (input, init) => { seen.push([String(input), init]); return Promise.resolve({}); } };
  const request = requests.requestFor(win);
  await request('/api/x', { headers: { A: '1' } });
  await request('http://127.0.0.1:8080/y');
  await request('http://localhost:8080/z');
  await request('https://example.invalid/w', { headers: { B: '2' } });
  assert.equal(seen[0][1].headers.get('X-Hollowfall-Token'), 'tok');
  assert.equal(seen[0][1].headers.get('A'), '1');
  assert.equal(seen[1][1].headers.get('X-Hollowfall-Token'), 'tok');
  assert.equal(seen[2][1], undefined);
  assert.deepEqual(seen[3][1], { headers: { B: '2' } });

  // A page whose token is empty sends no token header at all.
  const plain = [];
  const bare = { location: win.location, HOLLOWFALL_SECURITY_TOKEN: '', fetch: (input, init) => { plain.push(init); return Promise.resolve({}); } };
  await requests.requestFor(bare)('/api/overlay/live-data', { cache: 'no-store' });
  assert.equal(plain[0].headers.has('X-Hollowfall-Token'), false);
});

test('team numbers and platforms', () => {
  const cases = [[undefined, 'unassigned', null], [0, 'unassigned', null], [1, 'observer', null], [2, 'team', 1], [5, 'team', 4]];
  for (const [id, kind, number] of cases) {
    assert.equal(common.teamKind(id), kind);
    assert.equal(common.teamDisplayNumber(id), number);
  }
  const platforms = [['PlayStation 5', 'PS5'], ['ps4 pro', 'PS4'], ['PlayStation', 'PS4'], ['Xbox Series', 'Xbox'],
    ['Nintendo Switch', 'Switch'], ['Steam Deck', 'Steam'], ['deck', 'Steam'], ['Windows', 'PC'], ['', '???'], [undefined, '???']];
  for (const [hw, want] of platforms) assert.equal(lobby.platformOf(hw), want, String(hw));
});

test('players grouped by team, then observers, then unassigned', () => {
  const groups = lobby.groupPlayers([{ name: 'c', teamId: 5 }, { name: 'o', teamId: 1 }, { name: 'a', teamId: 2 }, { name: 'u' }, { name: 'b', teamId: 2 }]);
  assert.deepEqual(groups.map((g) => [g.kind, g.number, g.players.map((p) => p.name)]), [
    ['team', 1, ['a', 'b']], ['team', 4, ['c']], ['observer', undefined, ['o']], ['unassigned', undefined, ['u']]]);
  assert.equal(lobby.shortHash('abcdefghijk'), 'abcdefgh...');
  assert.equal(lobby.shortHash(''), '未取得');
  const choices = lobby.teamChoices([{ teamId: 2 }, { teamId: 2 }, { teamId: 1 }]);
  assert.equal(choices.length, 21);
  assert.deepEqual(choices[0], { value: 1, label: 'オブザーバー (1/3)' });
  assert.deepEqual(choices[1], { value: 2, label: 'チーム 1 (2/3)' });
  assert.deepEqual(choices[20], { value: 21, label: 'チーム 20 (0/3)' });
});

test('playlist catalogue choices', () => {
  const modes = [{ mode_name: 'M', maps: [{ map_name: 'A', playlist_name: 'a_cm' }, { map_name: '', playlist_name: 'x' }, { map_name: 'B' }] }, { mode_name: '' }];
  assert.deepEqual(lobby.modeNames(modes), ['M']);
  assert.deepEqual(lobby.mapsOfMode(modes, 'M'), [{ value: 'a_cm', label: 'A (a_cm)', mapName: 'A' }]);
  assert.deepEqual(lobby.findPlaylist(modes, 'A_CM'), { modeName: 'M', mapName: 'A', playlist: 'a_cm' });
  assert.equal(lobby.findPlaylist(modes, 'zzz'), null);
});

test('point settings document from the form', () => {
  const loaded = {
    version: '1.0.0',
    basic_points: { kill: 100, damage_multiplier: 1.5 },
    limits: { min_total_points: -20 },
    ring_multipliers: { enabled: true, multipliers: { 3: 1.5 } },
    weapon_points: { enabled: true, specific_weapons: { 'R-99': 5, Wingman: { kill_bonus: 3 }, _note: 'x' } },
    item_points: { enabled: false, items: { 'シールドセル': 2 } },
  };
  const configured = { weapons: new Set(['R-99', 'Wingman']), items: new Set(['シールドセル']) };
  const doc = points.buildDocument({
    enabled: true,
    basic: { kill: '120', assist: '', knockdown: 'abc' },
    penalties: { death: '-40' },
    limits: { damage_limit: { enabled: true, max: '2500' } },
    placementEnabled: true,
    placement: { 1: '12', 2: '', 3: 'x', '11-15': '3', '16-20': '' },
    weaponEnabled: true,
    weapons: { 'R-99': '', Wingman: '7', Flatline: '', Havoc: 'zz' },
    itemEnabled: false,
    items: { 'シールドセル': '4' },
  }, loaded, configured);
  assert.equal(doc.basic_points.kill, 120);
  assert.equal(doc.basic_points.assist, 50);
  assert.equal(doc.basic_points.knockdown, 25);
  assert.equal(doc.basic_points.damage_multiplier, 1.5);
  assert.equal(doc.penalty_points.death, -40);
  assert.equal(doc.penalty_points.suicide, -75);
  assert.deepEqual(doc.limits.damage_limit, { enabled: true, max_damage: 2500 });
  assert.deepEqual(doc.limits.team_kill_limit, { enabled: false, max_kills: 5 });
  assert.equal(doc.limits.min_total_points, -20);
  assert.deepEqual(doc.ring_multipliers, loaded.ring_multipliers);
  const p = doc.placement_points.points_by_placement;
  assert.equal(p['1'], 12);
  assert.equal(p['2'], null);
  assert.equal(p['3'], 0);
  for (let i = 11; i <= 15; i++) assert.equal(p[String(i)], 3);
  for (let i = 16; i <= 20; i++) assert.equal(p[String(i)], null);
  assert.deepEqual(doc.weapon_points.specific_weapons, { 'R-99': null, Wingman: 7, Havoc: 0 });
  assert.deepEqual(doc.item_points.items, { 'シールドセル': 4 });
});

test('name rows and placement fields', () => {
  const rows = points.nameRows(['Wingman', 'R-99', '_x'], { 'R-99': { points: 4 }, Old: 2, _meta: true, Gone: null });
  assert.deepEqual(rows, [
    { name: 'Wingman', configured: false, points: null },
    { name: 'R-99', configured: true, points: 4 },
    { name: 'Old', configured: true, points: 2 },
    { name: 'Gone', configured: false, points: null },
  ]);
  assert.equal(points.configuredPoints({ kill_bonus: 3 }), 3);
  const range = points.PLACEMENT_FIELDS.find((f) => f.key === '11-15');
  assert.equal(points.placementFieldText({ 12: 4, 13: 5 }, range), '4');
  assert.equal(points.placementFieldText({}, range), '');
  assert.equal(points.sourceLabel(['inventory', 'weapon_log']), '武器/インベントリ');
  assert.equal(points.sourceLabel(['weapon_log']), '武器ログ');
  assert.equal(points.sourceLabel(['configured', 'filter']), '設定済み');
  assert.equal(points.sourceLabel(['inventory']), 'インベントリ');
});

// The automatic camera view's texts and request body.
const Cam = require('../../../static/js/views/camera.js');

test('camera state texts', () => {
  assert.equal(Cam.stateText({ enabled: false }, { enabled: false }), '無効');
  assert.equal(Cam.stateText({ enabled: true }, { pending_switch: { team_id: 2 }, match_active: true }), 'カメラ切替確認待ち');
  assert.equal(Cam.stateText({ enabled: true }, { match_active: true, engagement_phase: 'waiting' }), '交戦待機・現在の視点を維持');
  assert.equal(Cam.stateText({ enabled: true }, { match_active: true, engagement_phase: 'searching' }), '試合中・自動観戦待機');
  assert.equal(Cam.stateText({ enabled: true }, { match_active: false }), '有効・試合開始待ち');
  assert.equal(Cam.teamText({ observed_team_id: 0 }), '-');
  assert.equal(Cam.targetText({ observed_target_name: '', observed_target_hash: 'h' }), 'h');
  assert.equal(Cam.lastSwitchText({ last_switch: { timestamp: 'soon', team_id: 3, player_name: '', player_hash: 'ph' } }, () => 'x'), 'soon / Team 3 / ph');
  assert.deepEqual(Cam.settingsBody({ enabled: true, target: 'victim', cooldown_seconds: '2.5', minimum_damage: '10' }),
    { enabled: true, target: 'victim', cooldown_seconds: 2.5, minimum_damage: 10 });
  assert.deepEqual(Cam.formValues({}), { enabled: false, target: 'attacker', cooldown_seconds: 8, minimum_damage: 1 });
});
