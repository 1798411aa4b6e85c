// Pure rules of the overlay pages and the overlay settings view, run by Node.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const common = require('../../../static/js/common.js');
const { html } = require('./markup.js');
const notice = require('../../../static/js/overlay/overlay.js');
const stats = require('../../../static/js/overlay/overlay_stats.js');

// The stats views as HTML, as the page shows them.
const markupOf = (build) => (...args) => html(build(...args));
const statsMarkup = {
  rankCell: markupOf(stats.rankCell),
  pips: markupOf(stats.pips),
  liveMarkup: markupOf(stats.liveView),
  latestMarkup: markupOf(stats.latestView),
  observerMarkup: markupOf(stats.observerView),
};
const settings = require('../../../static/js/views/overlaySettings.js');

const EVIL = '<img src=x onerror="window.__xss=1">';

test('the notice queue keeps at most 100 and drops the oldest', () => {
  const q = [];
  for (let i = 1; i <= 100; i++) assert.equal(notice.enqueue(q, { n: i }), false);
  assert.equal(notice.enqueue(q, { n: 101 }), true);
  assert.equal(q.length, 100);
  assert.equal(q[0].n, 2);
  assert.equal(q[99].n, 101);
});

test('notice display and leave times', () => {
  const cases = [
    [{ duration: 1000 }, 1800, 1340],
    [{ duration: 5200 }, 5200, 4740],
    [{}, 5200, 4740],
    [{ duration: 0 }, 5200, 4740],
    [{ duration: 7000 }, 7000, 6540],
    [{ duration: 1500 }, 1800, 1340],
    [{ duration: 'x' }, 5200, 4740],
  ];
  for (const [n, d, leave] of cases) {
    assert.equal(notice.displayMs(n), d, JSON.stringify(n));
    assert.equal(notice.leaveAtMs(notice.displayMs(n)), leave, JSON.stringify(n));
  }
  assert.equal(notice.leaveAtMs(1500), 1200);
});

test('notice card texts, chip, badge, classes and icons', () => {
  assert.deepEqual(notice.cardTexts({}), { title: '通知', message: '', meta: '', badge: null });
  assert.equal(notice.metaChip({ team_name: 'Alpha', placement: 3 }), 'Alpha ・ #3');
  assert.equal(notice.metaChip({ team_name: 'Alpha' }), 'Alpha');
  assert.equal(notice.metaChip({ kills: 7 }), '7 KILLS');
  assert.equal(notice.metaChip({ kills: 0 }), '');
  assert.equal(notice.killBadge({ type: 'kill_leader', kills: 7 }), '7');
  assert.equal(notice.killBadge({ type: 'kill_milestone', kills: 0 }), null);
  assert.equal(notice.killBadge({ type: 'kill', kills: 5 }), null);
  assert.equal(notice.cardClasses({}), 'event-card event-notice accent-red');
  assert.equal(notice.cardClasses({ type: 'kill_leader', accent: 'gold' }), 'event-card event-kill_leader accent-gold spin-card');
  assert.equal(notice.cardClasses({ type: '" onclick="x', accent: 'purple' }), 'event-card event-__onclick__x accent-red');
  assert.equal(notice.iconOf({ type: 'respawn' }), 'fa-heart-pulse');
  assert.equal(notice.iconOf({ type: 'ring' }), 'fa-bell');
});

test('notice stack placement', () => {
  assert.deepEqual(notice.stackLayout(1920, 1080), { top: 65, width: 960 });
  assert.deepEqual(notice.stackLayout(800, 500), { top: 42, width: 704 });
  assert.deepEqual(notice.stackLayout(1920, 2000), { top: 88, width: 960 });
  assert.deepEqual(notice.stackLayout(600, 900), { top: 28, width: 572 });
});

test('notice messages: objects only', () => {
  assert.deepEqual(notice.parseNotice('{"type":"kill"}'), { type: 'kill' });
  assert.equal(notice.parseNotice('[1]'), null);
  assert.equal(notice.parseNotice('5'), null);
  assert.throws(() => notice.parseNotice('{'));
});

test('stats formatters', () => {
  assert.equal(stats.formatNumber(12345), '12,345');
  for (const v of [undefined, null, 'x', Infinity, NaN]) assert.equal(stats.formatNumber(v), '0');
  assert.equal(stats.formatPercent(50), '50%');
  assert.equal(stats.formatPercent(33.3333), '33.3%');
  assert.equal(stats.formatPercent(null), '0%');
  assert.equal(stats.formatTime(754.9), '12:34');
  assert.equal(stats.formatTime(5), '0:05');
  assert.equal(stats.formatTime(-3), '0:00');
  assert.equal(stats.barPercent(50, 200), 25);
  assert.equal(stats.barPercent(5, 0), 100);
  assert.equal(stats.barPercent(0.5, 0), 50);
  assert.equal(statsMarkup.rankCell(1), '<span class="medal medal-1">1</span>');
  assert.equal(statsMarkup.rankCell(4), '<span class="rank-number">4</span>');
  assert.equal(statsMarkup.rankCell(0), '<span class="rank-number">-</span>');
});

test('polling delay: at least 2 seconds, 5 without a reply', () => {
  assert.equal(stats.nextDelayMs({ refresh_seconds: 1 }), 2000);
  assert.equal(stats.nextDelayMs({ refresh_seconds: 10 }), 10000);
  assert.equal(stats.nextDelayMs(null), 5000);
  assert.equal(stats.nextDelayMs({ refresh_seconds: 0 }), 5000);
});

test('alive pips', () => {
  assert.equal((statsMarkup.pips(3, 3).match(/pip lit/g) || []).length, 3);
  assert.equal(statsMarkup.pips(8, 8), '<span class="pips-text">8/8</span>');
  assert.equal((statsMarkup.pips(1, 3).match(/class="pip"/g) || []).length, 2);
  assert.equal(statsMarkup.pips(0, 0), '<span class="pips"></span>');
});

function liveReply(extra) {
  return Object.assign({
    success: true, active: true, settings: {},
    match: { map_name: 'Edge', ring_stage: 2, elapsed_seconds: 65, alive_team_count: 1, total_kills: 3, total_damage: 400, playlist_name: 'Mix' },
    teams: [
      { rank: 1, display_name: EVIL, alive: 3, player_count: 3, kills: 3, damage: 400, assists: 1, placement: 0 },
      { rank: 2, team_name: 'Bravo', alive: 0, player_count: 3, kills: 0, damage: 0, assists: 0, placement: 2 },
    ],
    players: [{ rank: 1, name: EVIL, display_team_name: EVIL, kills: 3, damage_dealt: 400, assists: 1, is_alive: true }],
  }, extra || {});
}

test('live markup: ribbon, team and player rows, every text escaped', () => {
  const html = statsMarkup.liveMarkup(liveReply(), false);
  assert.ok(!html.includes('<img'), 'no raw markup from data');
  assert.ok(html.includes(common.escapeHTML(EVIL)));
  assert.ok(html.includes('<b>RING</b>2'));
  assert.ok(html.includes('<b>TIME</b>1:05'));
  assert.ok(html.includes('<b>残</b>1チーム'));
  assert.ok(html.includes('#2 ・ '));
  assert.ok(html.includes('<tr class="out">'));
  assert.ok(html.includes('現在順位') && html.includes('選手戦績'));
  assert.ok(!html.includes('Mix'), 'the playlist shows only in a mixtape mode');
  const crowns = html.match(/fa-crown/g) || [];
  assert.equal(crowns.length, 2, 'the top team and the top player');
});

test('the stats pages show the map display name and cleaned item names', () => {
  const table = new Map([['mp_rr_desertlands_mu5', 'ワールズエッジ'], ['mp_plain', '']]);
  const cases = [
    ['mp_rr_desertlands_mu5', table, 'ワールズエッジ'],
    ['mp_plain', table, 'mp_plain'],
    ['mp_rr_desertlands_mu5', null, 'mp_rr_desertlands_mu5'],
  ];
  for (const [code, t, shown] of cases) {
    const live = statsMarkup.liveMarkup(liveReply({ match: { map_name: code } }), false, t);
    assert.ok(live.includes('<span class="chip">' + shown + '</span>'), live);
    assert.ok(live.includes('<span class="panel-aside">' + shown + '</span>'), live);
    const latest = statsMarkup.latestMarkup({ match: { map_name: code }, weapons: [], items: [] }, false, t);
    assert.ok(latest.includes('<span class="label">MAP</span><strong>' + shown + '</strong>'), latest);
  }
  const items = [['ShieldBattery(Level2)', 'ShieldBattery'], ['Shield Battery (Level 2)', 'シールドバッテリー'], ['Syringe', '注射器']];
  const latest = statsMarkup.latestMarkup({ match: {}, items: items.map(([item]) => ({ item, item_name: item, total_used: 1 })) }, false);
  for (const [item, shown] of items) {
    assert.ok(latest.includes('<div class="primary">' + shown + '</div>'), shown);
    if (item !== shown) assert.ok(!latest.includes(item), item);
  }
  assert.deepEqual(stats.replyMap('live', liveReply({ match: { match_id: 4, map_name: 'mp_x' } })), { match: '4', code: 'mp_x' });
  assert.equal(stats.replyMap('live', { active: false, match: { match_id: 4 } }), null);
  assert.deepEqual(stats.replyMap('latest', { match: { id: 9, map_name: 'mp_y' } }), { match: '9', code: 'mp_y' });
  assert.equal(stats.replyMap('latest', { match: null }), null);
});

test('live markup in a mixtape mode: no ring, no alive chip, no pills', () => {
  const html = statsMarkup.liveMarkup(liveReply({ match: { is_mixtape: true, playlist_name: 'Mix', ring_stage: 3 } }), false);
  assert.ok(html.includes('Mix'));
  assert.ok(!html.includes('RING'));
  assert.ok(!html.includes('<b>残</b>'));
  assert.ok(!html.includes('pill'));
  assert.ok(!html.includes('class="out"'));
  assert.ok(html.includes('3人'));
});

test('live markup: switched-off panels, empty lists, inactive match', () => {
  const off = statsMarkup.liveMarkup(liveReply({ settings: { live_team_standings: false, live_player_stats: false } }), false);
  assert.ok(!off.includes('現在順位') && !off.includes('選手戦績'));
  const empty = statsMarkup.liveMarkup(liveReply({ teams: [], players: [] }), false);
  assert.ok(empty.includes('チームデータなし') && empty.includes('選手データなし'));
  assert.equal(statsMarkup.liveMarkup({ success: true, active: false }, false), '');
  assert.ok(statsMarkup.liveMarkup({ success: true, active: false }, true).includes('マッチ待機中'));
});

test('latest markup', () => {
  const reply = stats.sampleLatest();
  const html = statsMarkup.latestMarkup(reply, false);
  assert.ok(html.includes('最新マッチ') && html.includes('武器ダメージ') && html.includes('アイテム使用'));
  assert.ok(html.includes('使用 23.3% ・ DMG比 22.3%'));
  assert.equal(statsMarkup.latestMarkup({ success: true, match: null }, false), '');
  assert.ok(statsMarkup.latestMarkup({ success: true, match: null }, true).includes('マッチデータなし'));
  const allOff = { latest_match_summary: false, latest_weapon_stats: false, latest_item_stats: false };
  assert.equal(statsMarkup.latestMarkup(Object.assign({}, reply, { settings: allOff }), false), '');
  assert.ok(statsMarkup.latestMarkup(Object.assign({}, reply, { settings: allOff }), true).includes('最新マッチ表示無効'));
  const limited = statsMarkup.latestMarkup(Object.assign({}, reply, { settings: { latest_weapon_limit: 2 } }), false);
  assert.ok(limited.includes('Wingman') && !limited.includes('Volt SMG'));
  const none = statsMarkup.latestMarkup({ match: { map_name: EVIL }, weapons: [], items: [] }, false);
  assert.ok(none.includes('武器データなし') && none.includes('アイテムデータなし') && !none.includes('<img'));
});

test('observer request and view choice', () => {
  const p = (q) => new URLSearchParams(q);
  assert.deepEqual(stats.observerRequest(p('observer=a&observerHash=b'), { observer_hash: 'c' }), { hash: 'a' });
  assert.deepEqual(stats.observerRequest(p('observerHash=b'), { observer_hash: 'c' }), { hash: 'b' });
  assert.deepEqual(stats.observerRequest(p(''), { observer_hash: ' c ' }), { hash: 'c' });
  assert.deepEqual(stats.observerRequest(p('observerName=Cam'), {}), { name: 'Cam' });
  assert.equal(stats.observerRequest(p(''), {}), null);
  const views = [
    { observer_hash: 'a', observer_name: 'Cam', target_name: 'old' },
    { observer_hash: 'b', observer_name: 'Other', target_name: 'x' },
    { observer_hash: 'a', observer_name: 'Cam', target_name: 'new' },
  ];
  assert.equal(stats.pickObserverView(views, { hash: 'a' }).target_name, 'new');
  assert.equal(stats.pickObserverView(views, { name: 'Other' }).target_name, 'x');
  assert.equal(stats.pickObserverView(views, { hash: 'z' }), null);
});

test('observer markup messages', () => {
  const live = { success: true, active: true, observer_views: [] };
  assert.ok(statsMarkup.observerMarkup(live, null, true).includes('設定画面でオブザーバーを選択し、保存してください'));
  assert.ok(statsMarkup.observerMarkup({ active: false }, { hash: 'a' }, true).includes('マッチ待機中'));
  assert.ok(statsMarkup.observerMarkup(live, { hash: 'a' }, true).includes('指定オブザーバーの視点待機中'));
  assert.ok(statsMarkup.observerMarkup(live, { name: 'a' }, true).includes('オブザーバー視点待機中'));
  assert.equal(statsMarkup.observerMarkup(live, { hash: 'a' }, false), '');
  const card = statsMarkup.observerMarkup({ active: true, observer_views: [{ observer_hash: 'a', target_name: EVIL, target_character: 'wraith' }] }, { hash: 'a' }, false);
  assert.ok(card.includes('CAMERA') && card.includes('CURRENT INVENTORY') && card.includes(' ・ wraith') && !card.includes('<img'));
  assert.ok(card.includes('<b>TEAM</b> -'));
});

test('inventory grid: values, frames, icons, empty rows left out', () => {
  const rows = stats.inventoryRows([
    { id: 'backpack', level: 4, quantity: 1 },
    { id: 'knockdownshield', level: 2, quantity: 1 },
    { id: 'shieldcell', level: 0, quantity: 6 },
    { id: 'evac', level: 0, quantity: 1 },
  ]);
  assert.equal(rows.length, 2);
  const [gear, heal] = rows;
  assert.deepEqual(gear.map((s) => [s.slot, s.value, s.frame, s.icon]), [['backpack', 4, 'gold', 'backpack3'], ['knockdownshield', 2, 'blue', 'knockdownshield']]);
  assert.deepEqual(heal.map((s) => [s.slot, s.value, s.frame]), [['shieldcell', 6, 'white'], ['shieldbattery', 0, 'white']]);
  const purple = stats.inventoryRows([{ id: 'backpack', level: 3 }])[0];
  assert.equal(purple[0].frame, 'purple');
  assert.equal(stats.inventoryRows([]).length, 0);
});

test('samples: five teams and players, five weapons and four items, a card for any requested observer', () => {
  const live = stats.sampleLive();
  assert.equal(live.teams.length, 5);
  assert.equal(live.players.length, 5);
  const latest = stats.sampleLatest();
  assert.equal(latest.weapons.length, 5);
  assert.equal(latest.items.length, 4);
  const obs = stats.sampleObserver({ hash: 'someone' });
  assert.equal(obs.observer_views.length, 3);
  assert.ok(statsMarkup.observerMarkup(obs, { hash: 'someone' }, true).includes('CAMERA'));
  assert.equal(stats.sampleObserver({ hash: 'sample-observer-2' }).observer_views.length, 2);
});

test('settings form values and the save body', () => {
  const values = settings.formValues({ live_team_standings: false, live_team_limit: 20, hud_side: 'right', hud_accent: 'bad' });
  assert.equal(values.live_team_standings, false);
  assert.equal(values.event_notifications, true);
  assert.equal(values.live_team_limit, '20');
  assert.equal(values.refresh_seconds, '5');
  assert.equal(values.hud_side, 'right');
  assert.equal(values.hud_accent, '#ff4655');
  const body = settings.settingsBody(Object.assign({}, values, { live_player_limit: '', refresh_seconds: 'abc', hud_scale: '110', hud_total_games: ' 3 ' }), 'hash1');
  assert.equal(Object.keys(body).length, 22);
  assert.equal(body.observer_hash, 'hash1');
  assert.equal(body.live_player_limit, 10);
  assert.equal(body.refresh_seconds, 5);
  assert.equal(body.hud_scale, 110);
  assert.equal(body.hud_total_games, 3);
  assert.equal(body.live_team_standings, false);
  assert.ok(!('observer_name' in body) && !('saved_observers' in body));
});

const URLS = [
  { label: 'イベント通知', url: 'http://h/overlay', test_url: 'http://h/overlay?controls=1&autotest=1' },
  { kind: 'observer', label: 'オブザーバー', url: '', test_url: '', base_url: 'http://h/overlay/observer', base_test_url: 'http://h/overlay/observer?test=1' },
  { kind: 'hud', label: 'HUD', url: 'http://h/overlay/hud?observer=old', test_url: 'http://h/overlay/hud?test=1', base_url: 'http://h/overlay/hud', observer_param: true },
];

test('URL list: observer URLs only for a saved choice', () => {
  const saved = [{ nucleus_hash: 'h 1', name: 'Cam' }];
  const unsaved = settings.resolveEntries(URLS, 'new', saved);
  assert.equal(unsaved[1].url, '');
  assert.equal(unsaved[1].testUrl, '');
  assert.equal(unsaved[2].url, 'http://h/overlay/hud?observer=old');
  const chosen = settings.resolveEntries(URLS, 'h 1', saved);
  assert.equal(chosen[1].url, 'http://h/overlay/observer?observer=h+1');
  assert.equal(chosen[1].testUrl, 'http://h/overlay/observer?test=1&observer=h+1');
  assert.equal(chosen[2].url, 'http://h/overlay/hud?observer=h+1');
  assert.equal(chosen[0].url, 'http://h/overlay');
  assert.equal(settings.resolveEntries([{ url: 'http://h/x' }], '', [])[0].label, 'URL 1');
  assert.deepEqual(settings.savedObserverURLs(URLS[1], [{ nucleus_hash: 'abc', name: '' }]), [{ name: 'abc', url: 'http://h/overlay/observer?observer=abc' }]);
});

test('observer picker choices and status', () => {
  const choices = settings.observerChoices(
    [{ nucleus_hash: '1234567890abcdef', name: '', target_name: 'Kaito' }, { nucleus_hash: '', name: 'NoHash' }, { nucleus_hash: 'h2', name: 'Cam' }],
    [{ nucleus_hash: 'h2', name: 'Cam' }, { nucleus_hash: 'gone', name: 'Left' }],
  );
  assert.deepEqual(choices.map((c) => [c.value, c.label, c.disabled]), [
    ['1234567890abcdef', 'Observer (90abcdef) → Kaito', false],
    ['', 'NoHash（ハッシュ未取得・再取得してください）', true],
    ['h2', 'Cam', false],
    ['gone', 'Left（保存済み・現在不在）', false],
  ]);
  assert.match(settings.observerStatus('', [])[0], /^必須：/);
  assert.match(settings.observerStatus('x', [])[0], /^まだ保存されていません。/);
  assert.deepEqual(settings.observerStatus('h2', [{ nucleus_hash: 'h2' }]), ['保存済みのハッシュとURLを使用します。次回のカスタムでも再設定は不要です。', 'ハッシュ：h2']);
});

test('preview entries, icons and the cache-proof address', () => {
  const builtIn = settings.previewEntries([], 'http://h');
  assert.equal(builtIn.length, 4);
  assert.equal(builtIn[0].testUrl, 'http://h/overlay?controls=1&autotest=1');
  assert.equal(builtIn[3].url, '');
  assert.equal(settings.previewIcon('http://h/overlay/hud?test=1'), 'fa-display');
  assert.equal(settings.previewIcon('http://h/overlay/latest?test=1'), 'fa-chart-column');
  assert.equal(settings.previewIcon('http://h/overlay?controls=1'), 'fa-bell');
  assert.equal(settings.previewURL('http://h/overlay/live?test=1', 42), 'http://h/overlay/live?test=1&_preview=42');
});

test('overlay socket address and the coalesced call', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  assert.equal(common.overlaySocketURL({ protocol: 'https:', host: 'h:1' }, '/overlay/ws'), 'wss://h:1/overlay/ws');
  assert.equal(common.overlaySocketURL({ protocol: 'http:', host: 'h:1' }, '/overlay/ws'), 'ws://h:1/overlay/ws');
  let calls = 0;
  const soon = common.coalesce(() => calls++, 20);
  soon();
  soon();
  t.mock.timers.tick(19);
  soon();
  assert.equal(calls, 0);
  t.mock.timers.tick(1);
  assert.equal(calls, 1);
  soon();
  t.mock.timers.tick(20);
  assert.equal(calls, 2);
});
