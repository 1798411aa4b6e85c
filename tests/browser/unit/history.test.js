// The shared display rules and the match history's pure computations.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const V = require('../../../static/js/common.js');
const H = Object.assign({}, require('../../../static/js/views/history-model.js'), require('../../../static/js/views/history-live.js'));

test('display team numbers, labels and colours', () => {
  const cases = [
    // entry, number, short label, long label
    [{ team_id: 1, team_name: 'Observers' }, 0, 'Obs', 'Observer'],
    [{ team_id: 0 }, 0, 'Obs', 'Observer'],
    [{ team_id: 2, team_name: 'Alpha' }, 1, 'Alpha', 'Alpha'],
    [{ team_id: 5, team_name: 'Team 4' }, 4, 'T4', 'Team 4'],
    [{ team_id: 5, team_name: 'team4' }, 4, 'T4', 'Team 4'],
    [{ team_id: 6, team_name: 'チーム 5' }, 5, 'T5', 'Team 5'],
    [{ team_id: 6, team_name: '' }, 5, 'T5', 'Team 5'],
    [{ team_id: 6, team_name: 'Team Liquid' }, 5, 'Team Liquid', 'Team Liquid'],
    [{ display_team_id: 2, team_id: 9, display_team_name: 'Blue', team_name: 'x' }, 2, 'Blue', 'Blue'],
    [{ display_team_id: 'abc', team_id: 9 }, 0, 'Obs', 'Observer'],
    [{ display_team_id: 0, team_id: 4, team_name: 'Red' }, 0, 'Obs', 'Observer'],
  ];
  for (const [entry, n, short, long] of cases) {
    assert.equal(V.displayTeamNumber(entry), n, JSON.stringify(entry));
    assert.equal(V.teamLabel(entry), short, JSON.stringify(entry));
    assert.equal(V.teamLabel(entry, true), long, JSON.stringify(entry));
  }
  assert.equal(V.TEAM_COLORS.length, 20);
  assert.equal(V.teamColor(1), '#e53e3e');
  assert.equal(V.teamColor(20), '#702459');
  assert.equal(V.teamColor(21), '#e53e3e');
  assert.equal(V.teamColor(0), '#e53e3e');
});

test('item names lose their level and take the Japanese display name', () => {
  assert.equal(V.cleanItemName('Body Shield (Level 2)'), 'ボディシールド');
  assert.equal(V.cleanItemName('Helmet（ LEVEL 3 ）'), 'ヘルメット');
  assert.equal(V.cleanItemName('SHIELD CELL'), 'シールドセル');
  assert.equal(V.cleanItemName('Unknown Thing (Level 1)'), 'Unknown Thing');
  assert.equal(V.cleanItemName('Level (2) Gun'), 'Level (2) Gun');
  assert.equal(V.cleanItemName(null), '');
});

test('map codes show their display names from the map mappings, else as they are', async () => {
  const M = require('../../../static/js/map-names.js');
  const table = M.mapNameTable({
    success: true,
    mappings: [
      { game_map_name: 'mp_rr_desertlands_mu5', display_map_name: 'ワールズエッジ' },
      { game_map_name: 'mp_custom', display_map_name: '  ' },
      { game_map_name: 7, display_map_name: 'not a code' },
      null,
    ],
  });
  assert.deepEqual([...table], [['mp_rr_desertlands_mu5', 'ワールズエッジ'], ['mp_custom', '']]);
  for (const reply of [null, { success: false, mappings: [] }, { success: true }]) assert.equal(M.mapNameTable(reply), null);
  const cases = [
    ['mp_rr_desertlands_mu5', table, 'ワールズエッジ'],
    ['mp_custom', table, 'mp_custom'],
    ['mp_rr_olympus_mu2', table, 'mp_rr_olympus_mu2'],
    ['mp_rr_desertlands_mu5', null, 'mp_rr_desertlands_mu5'],
    [undefined, table, ''],
  ];
  for (const [code, t, want] of cases) assert.equal(M.mapDisplayName(code, t), want, String(code));
  assert.deepEqual(H.liveInfo({ active: true, map_name: 'mp_rr_desertlands_mu5', ring_stage: 1, elapsed_seconds: 0, player_count: 2 }, table)[0], 'マップ: ワールズエッジ');

  // The kept table: loaded at first use, again for a code it lacks (once), for a fresh
  // read, and after a failed load.
  const replies = [new Map([['a', 'A']]), null, new Map([['a', 'A'], ['b', 'B']]), new Map([['a', 'A2'], ['b', 'B']])];
  let loads = 0;
  const source = M.mapNameSource(async () => replies[loads++]);
  const steps = [
    // codes asked, loads so far, a code and how it shows
    [['a'], 1, 'a', 'A'],
    [['a', ''], 1, 'a', 'A'],
    [['b'], 2, 'b', 'b'], // the load fails: the kept table stays
    [['b'], 3, 'b', 'B'],
    [['b', 'a'], 3, 'a', 'A'],
    [['zz'], 4, 'a', 'A2'], // a code no load has: one more load, then no more
    [['zz'], 4, 'zz', 'zz'],
  ];
  for (const [codes, wantLoads, code, shown] of steps) {
    const t = await source.table(codes);
    assert.equal(loads, wantLoads, JSON.stringify(codes));
    assert.equal(M.mapDisplayName(code, t), shown, JSON.stringify(codes));
  }
  replies.push(new Map([['a', 'A3']]));
  assert.equal((await source.table(['a'], true)).get('a'), 'A3');
  assert.equal(loads, 5);
  const [one, two] = await Promise.all([source.table([], true), source.table(['q'], true)]);
  assert.equal(loads, 6, 'loads run one at a time');
  assert.equal(one, two);
});

test('durations, export names and notices', () => {
  assert.equal(H.formatDuration(125), '2分5秒');
  assert.equal(H.formatDuration(0), '-');
  assert.equal(H.formatDuration(null), '-');
  assert.equal(H.formatElapsed(187), '3:07');
  assert.equal(H.formatElapsed(-4), '0:00');
  const when = new Date(Date.UTC(2026, 0, 2, 23, 30));
  assert.equal(H.matchExportName([7, 9], false, when), 'マッチデータ_2件_2026-01-02.json');
  assert.equal(H.matchExportName([7], true, when), 'マッチデータ_#7_2026-01-02.json');
  assert.equal(H.exportNotice({ outcome: 'cancelled' }, 2), 'エクスポートをキャンセルしました');
  assert.equal(H.exportNotice({ outcome: 'saved', path: 'C:/x.json' }, 2), '2件をエクスポートしました: C:/x.json');
  assert.equal(H.exportNotice({ outcome: 'downloaded' }, 3), '3件をエクスポートしました（ダウンロードフォルダに保存）');
});

test('import plans refuse what is not an export', () => {
  assert.match(H.importPlan('{').error, /JSON形式ではありません/);
  assert.match(H.importPlan('{"format":"x"}').error, /^マッチエクスポートファイルではありません/);
  assert.deepEqual(H.importPlan('{"format":"velmora_matches","matches":[{},{}]}'), { count: 2, question: '2件のマッチをインポートしますか？' });
  const t = H.importPlan('{"format":"velmora_tournament","matches":[{}]}');
  assert.equal(t.question, '1件のマッチをインポートしますか？\n※ 大会エクスポートファイルのためマッチのみ取り込みます（大会ごと移行する場合は大会管理のインポートを使用）');
  assert.equal(H.importNotice({ imported_matches: 2, skipped_matches: [] }), 'インポート完了: 新規 2件');
  assert.equal(H.importNotice({ imported_matches: 0, skipped_matches: [{}, {}] }), 'インポート完了: 新規 0件、スキップ 2件（既存マッチ等）');
});

test('orders of teams, players and point cards', () => {
  const teams = [
    { data_team_id: 1, total_kills: 9 }, { data_team_id: 3, total_kills: 2, name: 'b' },
    { data_team_id: 2, total_kills: 5 }, { data_team_id: 4, total_kills: 2, name: 'c' },
  ];
  assert.deepEqual(H.teamCards(teams).map((t) => [t.data_team_id, t.medal]), [[2, '🥇'], [3, '🥈'], [4, '🥉']]);
  const players = [{ kills: 1, total_damage_dealt: 5 }, { kills: 2, total_damage_dealt: 1 }, { kills: 1, total_damage_dealt: 9 }];
  assert.deepEqual(H.playerRows(players).map((p) => p.total_damage_dealt), [1, 9, 5]);
  // The observer entry keeps its place in the medal order and is left out.
  const cards = H.pointTeamCards([{ display_team_id: 1, total_points: 5 }, { display_team_id: 0, total_points: 50 }, { display_team_id: 2, total_points: 9 }]);
  assert.deepEqual(cards.map((c) => [c.team.display_team_id, c.medal]), [[2, '🥈'], [1, '🥉']]);
  assert.deepEqual(H.itemUseTotals([{ item: 'a', total_used: 2 }, { item: 'b', total_used: 0 }, { item: 'a', total_used: 3 }, { item: 'b' }]),
    [{ item: 'a', total: 5 }, { item: 'b', total: 2 }]);
  assert.equal(H.topWeapons(Array.from({ length: 12 }, (_, i) => ({ total_damage: i }))).length, 10);
});

test('the combat timeline keeps the last 50 events, newest first', () => {
  const events = Array.from({ length: 60 }, (_, i) => ({ event_type: i % 2 ? 'kill' : 'damage', timestamp: i, attacker_name: 'a' + i, victim_name: 'v', damage: i % 2 ? null : 7, weapon_name: 'Wingman' }));
  const line = H.combatTimeline(events);
  assert.equal(line.length, 50);
  assert.equal(line[0].attacker, 'a59');
  assert.deepEqual([line[0].icon, line[0].verb, line[0].damage, line[0].weapon], ['💀', 'が', null, 'ウィングマン']);
  assert.deepEqual([line[1].icon, line[1].verb, line[1].damage], ['💥', 'がダメージ: ', 7]);
  assert.equal(H.combatTimeline([{ event_type: 'knockdown' }])[0].attacker, '不明');
});

test('bounty marks follow the switch, the markers and the targets', () => {
  const bounty = { success: true, enabled: true, target_hashes: ['t1'], markers_by_killer: { k: [{ target_name: 'Boss' }, { target_name: '' }] } };
  assert.deepEqual(H.bountyMarks(bounty, 'k'), { star: '賞金首確定キル: Boss, 賞金首', target: false });
  assert.deepEqual(H.bountyMarks(bounty, 't1'), { star: null, target: true });
  assert.deepEqual(H.bountyMarks(Object.assign({}, bounty, { enabled: false }), 'k'), { star: null, target: false });
  assert.deepEqual(H.bountyMarks(null, 'k'), { star: null, target: false });
});

test('recording origin lines and point badges', () => {
  assert.equal(H.recordingContextLines(undefined), null);
  assert.deepEqual(H.recordingContextLines({ operator: 'op', custom_name: 'c1' }), [
    '運営者：op / 担当：未登録 / 共有設定版：ローカル変更あり', '端末：不明 / カスタム：c1',
  ]);
  assert.equal(H.pointsBadge({ source: 'saved' }), '保存済み');
  assert.equal(H.pointsBadge({ source: 'calculated', saved: true }), '計算・保存済み');
  assert.equal(H.pointsBadge({ source: 'calculated' }), '計算結果（未保存）');
  assert.equal(H.pointsBadge({ message: 'x' }), null);
});

test('the live window: information line, event feed and survivors', () => {
  assert.deepEqual(H.liveInfo({ active: false }), ['マップ: --', 'リング: --', '経過: --']);
  assert.deepEqual(H.liveInfo({ active: true, map_name: '', ring_stage: 2, elapsed_seconds: 65, player_count: 4 }), ['マップ: 不明', 'リング 2', '経過: 1:05', '4人']);
  assert.deepEqual(H.liveInfo({ active: true, map_name: 'm', is_mixtape: true, playlist_name: '', elapsed_seconds: 0, player_count: 0 })[1], 'Mixtape');
  const events = [
    { event_type: 'damage' },
    { event_type: 'kill', attacker_name: 'A', victim_name: 'B', weapon_name: 'R-99' },
    { event_type: 'squad_eliminated', team_id: 0 },
    { event_type: 'revive', attacker_name: 'A', victim_name: '' },
    ...Array.from({ length: 12 }, () => ({ event_type: 'assist', attacker_name: 'C' })),
  ];
  const lines = H.liveEventLines(events).map((l) => l.parts.map((p) => p.text).join(''));
  assert.equal(lines.length, 10);
  assert.deepEqual(lines.slice(0, 4), ['AがBをキル [R-99 SMG]', 'チーム?が全滅', 'Aが味方を蘇生', 'Cがアシスト']);
  const survivors = H.liveSurvivors({
    players: [{ team_id: 1, is_alive: true }, { display_team_id: 1, is_alive: true }, { display_team_id: 2, is_alive: false }],
    teams: [{ display_team_id: 0, alive: 1 }, { display_team_id: 1, alive: 1 }, { display_team_id: 2, alive: 0 }],
  });
  assert.deepEqual(survivors, { players: 1, teams: 1 });
});
