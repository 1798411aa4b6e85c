// The custom schedule builder's pure rules, run by Node without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../../static/js/views/customIntegration-schedule-model.js');

test('form rows become numbered match items with their sounds', () => {
  const items = M.rowsToItems([
    { time: '20:00', label: ' 1戦目 ', date: '2026-05-02', playlist: 'p1', pre_apply_minutes: '5', start_file: 'go.mp3', start_offset: '30', end_file: '' },
    { time: '', label: 'skipped' },
    { time: '20:40', playlist: 'p2', pre_apply_minutes: 'x' },
  ]);
  assert.equal(items.length, 2);
  assert.deepEqual([items[0].match_number, items[1].match_number], [1, 2]);
  assert.equal(items[0].label, '1戦目');
  assert.equal(items[0].pre_apply_minutes, 5);
  assert.equal('pre_apply_minutes' in items[1], false);
  assert.deepEqual(items[0].start_audio, { enabled: true, play_type: 'file', filename: 'go.mp3', offset_seconds: 30 });
  assert.equal(items[0].end_audio.enabled, false);
});

test('a timeline: map cards set the playlist of the starts after them', () => {
  const { items, plays } = M.timelineToParts([
    { kind: 'sound', time: '19:50', file: 'open.mp3', label: '開場' },
    { kind: 'map', playlist: 'p1' },
    { kind: 'start', time: '20:00', label: '1' },
    { kind: 'map', playlist: 'p2' },
    { kind: 'start', time: '20:30' },
    { kind: 'start', time: '' },
  ], '2026-05-02');
  assert.deepEqual(items.map((i) => [i.match_number, i.time, i.playlist_name, i.scheduled_date]), [[1, '20:00', 'p1', '2026-05-02'], [2, '20:30', 'p2', '2026-05-02']]);
  assert.deepEqual(plays, [{ enabled: true, play_type: 'file', filename: 'open.mp3', time: '19:50', label: '開場', scheduled_date: '2026-05-02' }]);
});

test('the body sends sounds and triggers only with audio configured; notices', () => {
  const on = M.buildBody([{ time: '20:00' }], [{ time: '19:00' }], true);
  assert.deepEqual(on, { match_items: [{ time: '20:00' }], audio_plays: [{ time: '19:00' }], create_match_schedules: true, replace_custom_match_schedules: true, sync_match_end_triggers: true });
  const off = M.buildBody([], [{ time: '19:00' }], false);
  assert.deepEqual([off.audio_plays, off.create_match_schedules, off.sync_match_end_triggers], [[], false, false]);
  assert.equal(M.builtNotice({ created_match_schedules: [1, 2], created_audio_plays: [1] }), 'マッチ予定を2件、音声予約を1件作成しました');
  assert.equal(M.preparedLine({ id: 'a', label: '案内', status: 'failed', error: 'x', scheduled_at: '2026-05-02T19:55:00' }), '2026-05-02 19:55:00 案内: 失敗 - x');
  assert.equal(M.preparedLine({ id: 'a', status: 'ready', cached: true, scheduled_at: '' }), ' a: 準備完了（キャッシュ済み）');
});
