// The tournament view's pure rules, run by Node without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../../static/js/views/tournament-model.js');

test('status badge, point columns and lifecycle buttons', () => {
  const cases = [
    [{ is_active: true, status: 'active' }, 'active', { activate: false, deactivate: true, complete: true }],
    [{ is_active: false, status: 'completed' }, 'completed', { activate: false, deactivate: false, complete: false }],
    [{ is_active: false, status: 'draft' }, 'draft', { activate: true, deactivate: false, complete: true }],
    [{}, 'draft', { activate: true, deactivate: false, complete: true }],
  ];
  for (const [t, kind, actions] of cases) {
    assert.equal(M.statusKind(t), kind);
    assert.deepEqual(M.actionsOf(t), actions);
  }
  assert.equal(M.pointsOn({ point_settings: { enabled: false } }), false);
  assert.equal(M.pointsOn({ point_settings: {} }), true);
  assert.equal(M.pointsOn({}), true);
});

test('only positive whole ids within the exact range are used', () => {
  for (const ok of [1, 42, Number.MAX_SAFE_INTEGER]) assert.equal(M.usableId(ok), true, String(ok));
  for (const bad of [0, -1, 1.5, '3', null, undefined, Number.MAX_SAFE_INTEGER + 1, NaN]) assert.equal(M.usableId(bad), false, String(bad));
});

test('a custom link saved unchanged keeps the stored channel; others take the listed channel or none', () => {
  const customs = [{ name: 'listed', notification_channel: 'chan-listed' }, { name: 'object', notification_channel: { name: 'お知らせ', id: '9' } }];
  const tournament = { custom_name: 'gone', custom_notification_channel: 'chan-kept' };
  const cases = [
    ['gone', { custom_name: 'gone', custom_notification_channel: 'chan-kept' }],
    ['listed', { custom_name: 'listed', custom_notification_channel: 'chan-listed' }],
    ['object', { custom_name: 'object', custom_notification_channel: 'お知らせ' }],
    ['other', { custom_name: 'other', custom_notification_channel: '' }],
    ['', { custom_name: '', custom_notification_channel: '' }],
  ];
  for (const [chosen, body] of cases) assert.deepEqual(M.linkBody(chosen, customs, tournament), body, chosen);
  assert.deepEqual(M.linkOptions(customs, 'gone').map((o) => o.label), ['紐付けない', 'listed', 'object', 'gone（一覧外・現在の紐付け）']);
  assert.deepEqual(M.linkOptions(customs, 'listed').map((o) => o.value), ['', 'listed', 'object']);
});

test('customs: completed ones are left out; labels and suggested descriptions', () => {
  const list = M.openCustoms([{ name: 'a', event_date: '2026-05-01', event_time: '20:00' }, { name: 'b', is_completed: true }, { name: 'c', status: 'completed' }, { name: ' ' }, null]);
  assert.deepEqual(list.map((c) => c.name), ['a']);
  assert.equal(M.customLabel(list[0]), 'a / 2026-05-01 20:00');
  assert.equal(M.customDescription({ game_title: 'Hollowfall', event_date: '2026-05-01', status: 'open' }), 'Hollowfall\n2026-05-01\n状態: open');
  assert.equal(M.customDescription({}), '');
});

test('the create body: trimmed name, else the custom\'s name, else nothing', () => {
  const custom = { name: 'Spring', notification_channel: 'ch' };
  assert.equal(M.createBody({ name: '  ', description: 'x' }), null);
  assert.deepEqual(M.createBody({ name: ' ', description: ' d ', custom }), {
    name: 'Spring', description: 'd', custom_name: 'Spring', custom_notification_channel: 'ch', point_settings: {},
  });
  assert.equal(M.createBody({ name: ' Cup ', settings: { kill: 1 } }).point_settings.kill, 1);
  assert.equal(M.createBody({ name: 'Cup' }).custom_name, '');
});

test('the status bar badge', () => {
  assert.equal(M.badgeState(null, null), null);
  assert.deepEqual(M.badgeState({ id: 3, name: 'A', customName: 'c' }, { id: 4, name: 'B' }),
    { label: '大会中:', name: 'A', muted: false, target: 3, tooltip: 'アクティブな大会（公開カスタム: c）' });
  assert.equal(M.badgeState({ id: 3, name: 'A', customName: '' }, null).tooltip, 'アクティブな大会（マッチ結果はこの大会に記録されます）');
  const selected = M.badgeState(null, { id: 4, name: 'B', custom_name: '' });
  assert.equal(selected.label, '選択中:');
  assert.equal(selected.muted, true);
  assert.equal(selected.tooltip, '選択中の大会。アクティブ化するとマッチが記録されます');
  assert.equal(M.badgeState(null, { id: 4, name: 'B', custom_name: 'x' }).tooltip, '選択中の大会（公開カスタム: x）。アクティブ化するとマッチが記録されます');
});

test('team-slot warnings: at most 20 lines and a count of the rest', () => {
  assert.equal(M.slotWarningBox([]), null);
  const box = M.slotWarningBox(Array.from({ length: 23 }, (_, i) => ({ message: 'w' + i })));
  assert.equal(box.lines.length, 21);
  assert.equal(box.lines[19], 'w19');
  assert.equal(box.lines[20], 'ほか3件');
});

test('the standings window orders teams and players by points, or by kills and damage when points are off', () => {
  const doc = {
    team_standings: [
      { team_id: 1, total_points: 99, stats: { kills: 9, damage: 9 } },
      { team_id: 2, total_points: 10, stats: { kills: 1, damage: 100 } },
      { team_id: 3, total_points: 10, stats: { kills: 3, damage: 50 } },
      { team_id: 4, total_points: 5, stats: { kills: 3, damage: 80 } },
    ],
    standings: [
      { nucleus_hash: 'p', team_id: 2, total_points: 7, stats: { kills: 1, damage: 10 } },
      { nucleus_hash: 'q', team_id: 3, total_points: 7, stats: { kills: 1, damage: 20 } },
      { nucleus_hash: 'o', team_id: 1, total_points: 50, stats: { kills: 5, damage: 5 } },
      { nucleus_hash: 'r', team_id: 4, total_points: 1, kills: 4, damage: 1 },
    ],
  };
  assert.deepEqual(M.windowTeams(doc, true).map((t) => t.team_id), [3, 2, 4]);
  assert.deepEqual(M.windowTeams(doc, false).map((t) => t.team_id), [4, 3, 2]);
  assert.deepEqual(M.windowPlayers(doc, true).map((p) => p.nucleus_hash), ['q', 'p', 'r']);
  assert.deepEqual(M.windowPlayers(doc, false).map((p) => p.nucleus_hash), ['r', 'q', 'p']);
});

test('medals, per-match tops and the killer star', () => {
  assert.deepEqual([1, 2, 3, 4].map(M.medal), ['🥇', '🥈', '🥉', '4']);
  const e = { match_points: [{ kills: 2, damage: 300 }, { kills: 5, damage: 100 }] };
  assert.equal(M.topOf(e, 'kills'), 5);
  assert.equal(M.topOf(e, 'damage'), 300);
  assert.equal(M.topOf({}, 'kills'), 0);
  assert.equal(M.starOf([]), null);
  assert.deepEqual(M.starOf([{ target_name: 'A', match_id: 3 }]), { text: '★', title: '賞金首確定キル: A M3' });
  assert.deepEqual(M.starOf([{ target_name: '', match_id: 3 }, { target_name: 'B', match_id: 4 }]), { text: '★2', title: '賞金首確定キル: 賞金首 M3, B M4' });
});

test('bounty candidates fall back to the standings\' players, never in the lobby', () => {
  const standings = { standings: [{ nucleus_hash: 'o', team_id: 1 }, { nucleus_hash: 'a', name: 'A', team_id: 2, match_count: 2, stats: { kills: 3, damage: 1234 } }] };
  const list = M.bountyCandidates({ candidates: [] }, standings);
  assert.deepEqual(list.map((c) => [c.nucleus_hash, c.in_lobby, c.character]), [['a', undefined, '']]);
  assert.equal(M.candidateLine(list[0], 'T1'), 'T1 / 2試合 / K3 / DMG 1,234');
  assert.equal(M.candidateLine({ in_lobby: true, match_count: 0 }, 'Alpha'), 'Alpha / ロビー参加中');
  assert.deepEqual(M.bountyCandidates({ candidates: [{ nucleus_hash: 'z' }] }, standings).map((c) => c.nucleus_hash), ['z']);
  assert.equal(M.selectedText(0), '未選択');
  assert.equal(M.selectedText(2), '2人選択中');
});

test('the add notice, export file names and import documents', () => {
  assert.deepEqual(M.addedNotice(3, 0), { text: '3件を追加しました。', type: 'success' });
  assert.deepEqual(M.addedNotice(2, 1), { text: '2件を追加しました。1件は追加できませんでした。別大会に登録済みの試合は移動できません。', type: 'error' });
  assert.equal(M.exportBase('a\\b/c:d*e?f"g<h>i|j', 1), 'a_b_c_d_e_f_g_h_i_j');
  assert.equal(M.exportBase('', 7), 'tournament_7');
  assert.equal(Array.from(M.exportBase('大'.repeat(70), 1)).length, 60);
  assert.deepEqual(M.readTournamentDocument('{'), { error: 'ファイルの読み込みに失敗しました（JSON形式ではありません）' });
  assert.match(M.readTournamentDocument('{"format":"velmora_matches"}').error, /^大会エクスポートファイルではありません/);
  const { doc } = M.readTournamentDocument('{"format":"velmora_tournament","tournament":{"name":""},"matches":[{},{}]}');
  assert.equal(M.importQuestion(doc), '大会「(名称不明)」（2試合）をインポートしますか？\n新しい大会として追加されます。');
  assert.equal(M.importedNotice({ tournament_name: 'T', imported_matches: 2, linked_matches: 1, skipped_matches: [{}] }),
    '大会「T」をインポートしました（新規マッチ: 2件、既存マッチ紐付け: 1件、スキップ: 1件（他大会に所属済み））');
  assert.equal(M.importedNotice({ tournament_name: 'T', imported_matches: 0, linked_matches: 0, skipped_matches: [] }), '大会「T」をインポートしました（新規マッチ: 0件）');
  assert.equal(M.forceQuestion('既にアクティブな大会があります: A'), '既にアクティブな大会があります: A\n\n現在のアクティブ大会を解除して、この大会をアクティブにしますか？');
});
