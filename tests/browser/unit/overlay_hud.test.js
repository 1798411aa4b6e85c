// The HUD page's pure rules: view options, colours, the ring clock on the server's
// clock, team order and rank changes, results columns, toasts and the player card.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { html } = require('./markup.js');
const hudModel = require('../../../static/js/overlay/hud-model.js');
const hudResults = require('../../../static/js/overlay/hud-results.js');

// The HUD's rules, and its results and champion views as HTML.
const hud = Object.assign({}, hudModel, {
  championTeam: hudResults.championTeam,
  resultsMarkup: (doc) => html(hudResults.resultsView(doc)),
  championMarkup: (doc) => html(hudResults.championView(doc)),
});
const common = require('../../../static/js/common.js');
const requests = require('../../../static/js/request.js');

const params = (q) => new URLSearchParams(q);

test('view options: URL parameters win over the settings', () => {
  const settings = { tracker: false, match_bar: true, player: false, inventory: true, toasts: false, side: 'right', scale: 90, accent: '#112233' };
  assert.deepEqual(hud.viewOptions(settings, params('')), {
    tracker: false, matchbar: true, player: false, inventory: true, toasts: false, side: 'right', scale: 0.9, accent: '#112233',
  });
  const only = hud.viewOptions(settings, params('parts=tracker, toasts'));
  assert.deepEqual([only.tracker, only.matchbar, only.player, only.inventory, only.toasts], [true, false, false, false, true]);
  assert.equal(hud.viewOptions({}, params('')).tracker, true, 'a missing setting is on');
  assert.equal(hud.viewOptions(settings, params('side=left')).side, 'left');
  assert.equal(hud.viewOptions({ side: 'middle' }, params('')).side, 'left');

  const scales = [['scale=1.1', 90, 1.1], ['scale=300', 90, 0.9], ['scale=110', 90, 1.1], ['scale=0', 100, 1], ['', 200, 1], ['scale=2', 100, 1], ['scale=x', 125, 1.25]];
  for (const [q, setting, want] of scales) assert.equal(hud.viewOptions({ scale: setting }, params(q)).scale, want, q + ' / ' + setting);

  const accents = [['accent=45d8ff', '', '#45d8ff'], ['accent=blue', '#112233', '#ff4655'], ['', 'ABCDEF', '#ABCDEF'], ['', '', '#ff4655'], ['accent=%2345D8FF', '', '#45D8FF'], ['accent=12345', '', '#ff4655']];
  for (const [q, setting, want] of accents) assert.equal(hud.viewOptions({ accent: setting }, params(q)).accent, want, q + ' / ' + setting);
});

test('team and shield colours', () => {
  assert.equal(hud.teamColor(1), '#ff6b6b');
  assert.equal(hud.teamColor(20), '#7f9cff');
  assert.equal(hud.teamColor(21), '#ff6b6b');
  assert.equal(hud.teamColor(3), '#4d7cff');
  assert.equal(hud.teamColor(0), '#8d96a6');
  assert.equal(hud.teamColor(-4), '#8d96a6');
  assert.equal(hud.teamColor(undefined), '#8d96a6');
  const shields = [[50, '#f3f6fa'], [75, '#3fa9ff'], [100, '#b05cff'], [125, '#ff4655'], [0, '#f3f6fa'], [60, '#f3f6fa']];
  for (const [max, colour] of shields) assert.equal(hud.shieldColor(max), colour, String(max));
});

test('the ring countdown ends at the server end time whatever the browser clock says', () => {
  const serverNow = 1_800_000_000_000;
  const ring = { stage: 2, phase: 'closing', closing_ends_at: serverNow + 60_000, shrink_duration: 90 };
  for (const skew of [-10_000, 0, 10_000]) {
    const browserNow = serverNow + skew;
    const offset = hud.clockOffset(serverNow, browserNow);
    assert.equal(offset, 0 - skew || 0);
    assert.deepEqual(hud.ringClock(ring, browserNow, offset), { stage: '2', state: '縮小中', time: '1:00', percent: 100 * (1 - 60 / 90) });
    // 59.2 s left rounds up to 1:00; 0.5 s left shows 0:01; at the end it waits.
    assert.equal(hud.ringClock(ring, browserNow + 800, offset).time, '1:00');
    assert.equal(hud.ringClock(ring, browserNow + 59_500, offset).time, '0:01');
    assert.deepEqual(hud.ringClock(ring, browserNow + 60_000, offset), { stage: '2', state: '待機中', time: '', percent: 0 });
  }
  assert.equal(hud.ringClock({ stage: 1, phase: 'closing', closing_ends_at: serverNow + 5000 }, serverNow, 0).percent, 100);
  assert.deepEqual(hud.ringClock({ stage: 0, phase: 'none' }, serverNow, 0), { stage: '-', state: '開始前', time: '', percent: 0 });
  assert.equal(hud.ringClock({ stage: 3, phase: 'waiting' }, serverNow, 0).state, '待機中');
  assert.equal(hud.clockOffset(undefined, 5), 0);
  assert.equal(hud.formatCountdown(125.01), '2:06');
});

test('loads wait at least 2 seconds, 5 without a document', () => {
  assert.equal(hud.pollDelayMs(null), 5000);
  assert.equal(hud.pollDelayMs({ settings: { refresh_seconds: 1 } }), 2000);
  assert.equal(hud.pollDelayMs({ settings: { refresh_seconds: 12 } }), 12000);
  assert.equal(hud.pollDelayMs({ settings: {} }), 5000);
});

test('teams sort by total points, kills, then team id; rank changes from the prior rank', () => {
  const teams = [
    { team_id: 5, total_points: 10, kills: 2 }, { team_id: 3, total_points: 10, kills: 2 },
    { team_id: 2, total_points: 10, kills: 4 }, { team_id: 9, total_points: 12, kills: 0 },
  ];
  assert.deepEqual(hud.sortTeams(teams).map((t) => t.team_id), [9, 2, 3, 5]);
  assert.deepEqual(hud.rankChange({ prior_rank: 5 }, 2, true, true), { dir: 'up', text: '▲3' });
  assert.deepEqual(hud.rankChange({ prior_rank: 1 }, 4, true, true), { dir: 'down', text: '▼3' });
  assert.deepEqual(hud.rankChange({ prior_rank: 4 }, 4, true, true), { dir: 'same', text: '―' });
  assert.deepEqual(hud.rankChange({ prior_rank: 0 }, 4, true, true), { dir: 'same', text: '―' });
  assert.equal(hud.rankChange({ prior_rank: 5 }, 2, false, true), null);
  assert.equal(hud.rankChange({ prior_rank: 5 }, 2, true, false), null);
});

test('results show the six newest game columns and the current game', () => {
  const history = [11, 12, 13, 14, 15, 16, 17].map((id) => ({ match_id: id, placement: id - 10, kills: 1 }));
  const teams = [{ history: history.slice(0, 5), in_match: true, placement: 0, kills: 3 }, { history: history.slice(3), in_match: false }];
  const cols = hud.resultColumns(teams, true);
  assert.deepEqual(cols.map((c) => c.label), ['G3', 'G4', 'G5', 'G6', 'G7', 'G8']);
  assert.deepEqual(hud.resultColumns(teams, false).map((c) => c.label), ['G2', 'G3', 'G4', 'G5', 'G6', 'G7']);
  assert.deepEqual(hud.resultCell(teams[0], cols[0]), { top: '#3', bottom: '1K' });
  assert.deepEqual(hud.resultCell(teams[0], cols[4]), { top: '-', bottom: '' });
  assert.deepEqual(hud.resultCell(teams[0], cols[5]), { top: 'LIVE', bottom: '3K' });
  assert.deepEqual(hud.resultCell({ in_match: true, placement: 4, kills: 0 }, cols[5]), { top: '#4', bottom: '0K' });
  assert.deepEqual(hud.resultCell(teams[1], cols[5]), { top: '-', bottom: '' });
  assert.deepEqual(hud.resultCell({ history: [{ match_id: 13, placement: 0, kills: 2 }] }, cols[0]), { top: '#-', bottom: '2K' });
});

test('results and champion markup escape every name', () => {
  const evil = '<img src=x onerror=alert(1)>';
  const doc = {
    tournament: { active: true, name: evil, game: 2, total_games: 0, match_point: 0 },
    match: { active: true, ended: true, winner_team_id: 2, map_name: evil },
    teams: [{ team_id: 2, display_team_id: 1, name: evil, in_match: true, placement: 1, kills: 3, total_points: 9, prior_rank: 1, history: [],
      players: [{ name: evil, character: evil, kills: 1, assists: 0, damage: 10 }] }],
  };
  for (const markup of [hud.resultsMarkup(doc), hud.championMarkup(doc)]) {
    assert.ok(markup.length > 0);
    assert.ok(!markup.includes('<img'), markup);
    assert.ok(markup.includes(common.escapeHTML(evil)));
  }
  assert.match(hud.championMarkup(doc), /総合 <b>9pt（1位）<\/b>/);
  assert.match(hud.resultsMarkup(doc), /GAME 2<\/span><span class="res-meta-state">終了時点/);
});

test('the results hide without teams or context; the champion waits for a listed winner', () => {
  assert.equal(hud.resultsMarkup({ teams: [], tournament: { active: true }, match: { active: true } }), '');
  assert.equal(hud.resultsMarkup({ teams: [{ team_id: 2 }], tournament: { active: false }, match: { active: false } }), '');
  const doc = { tournament: {}, match: { active: true, winner_team_id: 7 }, teams: [{ team_id: 2, players: [] }] };
  assert.equal(hud.championMarkup(doc), '');
  doc.match.winner_team_id = 0;
  assert.equal(hud.championTeam(doc), null);
  doc.match.winner_team_id = 2;
  assert.equal(hud.championTeam(doc), doc.teams[0]);
});

test('the last ended match stays shown after the program lets it go, until the next setup', () => {
  const live = { match: { active: true, ended: false } };
  const ended = { match: { active: true, ended: true, winner_team_id: 2 } };
  const idle = { match: { active: false } };
  const next = { match: { active: true, ended: false, match_id: 9 } };
  let s = hud.finalState(null, live);
  assert.deepEqual(s, { kept: null, shown: live });
  s = hud.finalState(s.kept, ended);
  assert.deepEqual(s, { kept: ended, shown: ended });
  s = hud.finalState(s.kept, idle);
  assert.deepEqual(s, { kept: ended, shown: ended });
  s = hud.finalState(s.kept, idle);
  assert.equal(s.shown, ended);
  s = hud.finalState(s.kept, next);
  assert.deepEqual(s, { kept: null, shown: next });
  // A decided winner is final too, before the game reports the end.
  const decided = { match: { active: true, ended: false, winner_team_id: 3 } };
  assert.deepEqual(hud.finalState(null, decided), { kept: decided, shown: decided });
  assert.equal(hud.finalState(decided, idle).shown, decided);
  // Without an ended match there is nothing to keep.
  assert.deepEqual(hud.finalState(null, idle), { kept: null, shown: idle });
});

test('notices become toasts by type', () => {
  assert.equal(hud.toastFromNotice({ type: 'kill', title: 'x' }), null);
  assert.equal(hud.toastFromNotice({ type: 'observer_update' }), null);
  const cases = [
    [{ type: 'squad_eliminated', title: 'T', message: 'M', placement: 3 }, { kind: 'squad', kicker: 'SQUAD ELIMINATED', title: 'T', line: 'M', value: '#3', label: 'PLACE', duration: 4600 }],
    [{ type: 'squad_eliminated', title: 'T' }, { kind: 'squad', kicker: 'SQUAD ELIMINATED', title: 'T', line: '', value: '', label: '', duration: 4600 }],
    [{ type: 'kill_leader', title: 'キルリーダー', message: 'm', player_name: 'P', team_name: 'Wolves', character: 'C', kills: 5, duration: 5200 },
      { kind: 'leader', kicker: 'KILL LEADER', title: 'P', line: 'Wolves ・ C', value: '5', label: 'KILLS', duration: 5200 }],
    [{ type: 'kill_leader', title: 'キルリーダー', message: 'm', kills: 3 }, { kind: 'leader', kicker: 'KILL LEADER', title: 'キルリーダー', line: 'm', value: '3', label: 'KILLS', duration: 4600 }],
    [{ type: 'ring', title: 'R', ring_stage: 2, duration: 1000 }, { kind: 'ring', kicker: 'RING CLOSING', title: 'R', line: '', value: '2', label: 'RING', duration: 2500 }],
    [{ type: 'match_point', title: 'MP', points: 41 }, { kind: 'matchpoint', kicker: 'MATCH POINT', title: 'MP', line: '', value: '41', label: 'PTS', duration: 4600 }],
    [{ type: 'champion', title: 'C', duration: 7000 }, { kind: 'champion', kicker: 'CHAMPION', title: 'C', line: '', value: '#1', label: 'WIN', duration: 7000 }],
    [{ type: 'respawn', title: '' }, { kind: 'respawn', kicker: 'RESPAWN', title: '通知', line: '', value: '', label: '', duration: 4600 }],
    [{ type: 'kill_milestone', title: 'K', kills: 10 }, { kind: 'notice', kicker: 'NOTICE', title: 'K', line: '', value: '10', label: 'KILLS', duration: 4600 }],
    [{ type: 'other' }, { kind: 'notice', kicker: 'NOTICE', title: '通知', line: '', value: '', label: '', duration: 4600 }],
  ];
  for (const [notice, want] of cases) assert.deepEqual(hud.toastFromNotice(notice), want, JSON.stringify(notice));
});

test('the toast queue keeps 8 waiting and shows 2 at a time', () => {
  const q = hud.createToastQueue();
  for (let i = 1; i <= 3; i++) q.push(i);
  assert.equal(q.take(), 1);
  assert.equal(q.take(), 2);
  assert.equal(q.take(), null, 'a third waits while two are on screen');
  for (let i = 4; i <= 12; i++) q.push(i);
  assert.equal(q.waiting, 8);
  q.done();
  assert.equal(q.take(), 5, 'the oldest waiting ones were dropped');
  assert.equal(q.shown, 2);
});

test('player card: shield segments, health and emblem', () => {
  assert.deepEqual(hud.shieldBar(60, 100), { segments: 4, lit: 3, color: '#b05cff' });
  assert.deepEqual(hud.shieldBar(50, 50), { segments: 2, lit: 2, color: '#f3f6fa' });
  assert.deepEqual(hud.shieldBar(0, 125), { segments: 5, lit: 0, color: '#ff4655' });
  assert.deepEqual(hud.shieldBar(200, 300), { segments: 5, lit: 5, color: '#f3f6fa' });
  assert.deepEqual(hud.shieldBar(10, -5), { segments: 0, lit: 0, color: '#f3f6fa' });
  assert.equal(hud.healthPercent(50, 200, 'alive'), 25);
  assert.equal(hud.healthPercent(50, 0, 'alive'), 50);
  assert.equal(hud.healthPercent(0, 100, 'down'), 4);
  assert.equal(hud.healthPercent(150, 100, 'alive'), 100);
  assert.equal(hud.emblemLetter('vesper', 'x'), 'V');
  assert.equal(hud.emblemLetter('', 'kai'), 'K');
  assert.equal(hud.emblemLetter('', ''), '?');
  assert.equal(hud.statusSuffix('down'), ' ・ ダウン中');
  assert.equal(hud.statusSuffix('dead'), ' ・ 死亡');
});

test('inventory slots: level frames for equipment, quantities for the rest', () => {
  assert.deepEqual(hud.inventorySlot({ id: 'backpack', level: 5, quantity: 1 }), { id: 'backpack', icon: 'backpack3', frame: 'gold', short: 'BAG', title: 'バックパック', count: 'Lv4' });
  assert.equal(hud.inventorySlot({ id: 'backpack', level: 0 }).frame, 'white');
  assert.equal(hud.inventorySlot({ id: 'knockdownshield', level: 2 }).frame, 'blue');
  assert.deepEqual(hud.inventorySlot({ id: 'medkit', level: 0, quantity: 2 }), { id: 'medkit', icon: 'medkit', frame: 'white', short: 'MED', title: '医療キット', count: '2' });
});

test('tracker status and marks', () => {
  assert.deepEqual(hud.trackerStatus({ eliminated: true, placement: 7, in_match: true }), { kind: 'placement', text: '#7' });
  assert.deepEqual(hud.trackerStatus({ eliminated: true, placement: 0, in_match: true }), { kind: 'placement', text: '#-' });
  assert.deepEqual(hud.trackerStatus({ in_match: false }), { kind: 'absent', text: '—' });
  const players = ['alive', 'down', 'dead', 'alive', 'alive'].map((status) => ({ status }));
  assert.deepEqual(hud.trackerStatus({ in_match: true, players }).pips, ['alive', 'down', 'dead', 'alive']);
  assert.deepEqual(hud.trackerMarks({ team_id: 4, in_match: true }, 2, 4), { top3: true, out: false, absent: false, watched: true });
  assert.deepEqual(hud.trackerMarks({ team_id: 4, in_match: true, eliminated: true }, 3, 4), { top3: false, out: true, absent: false, watched: false });
});

test('the sample has 20 teams in the server order and its loop keeps that order', () => {
  const now = 1_800_000_000_000;
  const doc = hud.sampleDocument('hud', now);
  assert.equal(doc.teams.length, 20);
  assert.deepEqual(doc.tournament, { active: true, name: 'Velmora Sample Cup', game: 3, total_games: 6, match_point: 40 });
  assert.equal(doc.match.ring.phase, 'closing');
  for (const t of doc.teams) assert.equal(t.history.length, 2);
  let r = 0.37;
  const random = () => (r = (r * 7.3) % 1);
  for (let i = 0; i < 30; i++) hud.sampleStep(doc, random, now + i * 2600);
  assert.deepEqual(doc.teams.map((t) => t.team_id), hud.sortTeams(doc.teams).map((t) => t.team_id));
  assert.deepEqual(doc.teams.map((t) => t.rank), doc.teams.map((_, i) => i + 1));
  const champion = hud.sampleDocument('champion', now);
  assert.equal(hud.championTeam(champion), champion.teams[0]);
  assert.equal(hud.stageScale(960, 1080), 0.5);
  assert.equal(hud.stageScale(0, 0), 1);
});

test('a page takes up the token of its own page again, and its requests carry it', async () => {
  const sent = [];
  let page = '<script>window.HOLLOWFALL_SECURITY_TOKEN = "new-token";</script>';
  const win = {
    location: { href: 'http://127.0.0.1:8080/overlay/hud?observer=a', origin: 'http://127.0.0.1:8080', pathname: '/overlay/hud', search: '?observer=a' },
    HOLLOWFALL_SECURITY_TOKEN: 'old-token',
    fetch: async (input, init) => {
      sent.push([String(input), init && init.headers ? init.headers.get('X-Hollowfall-Token') : null]);
      return { ok: true, text: async () => page };
    },
  };
  assert.equal(await requests.renewPageToken(win), true);
  assert.equal(win.HOLLOWFALL_SECURITY_TOKEN, 'new-token');
  assert.equal(await requests.renewPageToken(win), false, 'the same token again is no change');
  await requests.requestFor(win)('/api/overlay/hud-data');
  assert.deepEqual(sent, [['/overlay/hud?observer=a', 'old-token'], ['/overlay/hud?observer=a', 'new-token'], ['/api/overlay/hud-data', 'new-token']]);
  page = 'no token here';
  assert.equal(await requests.renewPageToken(win), false);
});

test('a pop-up written by the dashboard sends and renews its token through the dashboard\'s address; refused requests at once all go again', async () => {
  const sent = [];
  let current = 'new-token';
  const win = {
    // A written pop-up is about:blank; its base is the dashboard's address.
    location: { href: 'about:blank', origin: 'null', protocol: 'about:', pathname: 'blank', search: '' },
    document: { baseURI: 'http://127.0.0.1:8080/' },
    HOLLOWFALL_SECURITY_TOKEN: 'old-token',
    fetch: async (input, init) => {
      const token = init && init.headers ? init.headers.get('X-Hollowfall-Token') : null;
      sent.push([String(input), token]);
      if (String(input) === '/') return { ok: true, status: 200, text: async () => `<script>window.HOLLOWFALL_SECURITY_TOKEN = "${current}";</script>` };
      const refused = token !== current;
      return { ok: !refused, status: refused ? 403 : 200, clone: () => ({ json: async () => ({}) }) };
    },
  };
  const request = requests.requestFor(win);
  const replies = await Promise.all([request('/api/a', {}, { renewToken: true }), request('/api/b', {}, { renewToken: true })]);
  assert.deepEqual(replies.map((r) => r.status), [200, 200]);
  assert.equal(win.HOLLOWFALL_SECURITY_TOKEN, 'new-token');
  assert.deepEqual(sent.filter(([route]) => route.startsWith('/api/')), [
    ['/api/a', 'old-token'], ['/api/b', 'old-token'], ['/api/a', 'new-token'], ['/api/b', 'new-token'],
  ]);
  // Other origins get no token, from a pop-up as from a page.
  await request('http://localhost:8080/x');
  assert.deepEqual(sent[sent.length - 1], ['http://localhost:8080/x', null]);
  // Without the option a refusal is only answered.
  current = 'third-token';
  assert.equal((await request('/api/c')).status, 403);
});
