// The map settings view's pure texts and choices.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../../static/js/views/mapSettings-model.js');

test('mapping entries are trimmed, keep a source and need a name', () => {
  const got = M.normaliseMappings([
    { game_map_name: ' mp_a ', image_file_name: ' a.png ', display_map_name: '', has_default: true, calibrated: true },
    { game_map_name: 'mp_b', image_file_name: '', display_map_name: '', source: 'default' },
    { game_map_name: '  ', source: 'manual' },
    null,
  ]);
  assert.deepEqual(got.map((e) => [e.name, e.image, e.source, e.hasDefault, e.calibrated]), [
    ['mp_a', 'a.png', 'manual', true, true], ['mp_b', '', 'default', false, false],
  ]);
  assert.equal(M.sourceBadge('default'), '自動');
  assert.equal(M.sourceBadge('x'), '未設定');
  assert.equal(M.defaultNote({ defaultDisplay: 'オリンパス', defaultImage: '' }), '既定: オリンパス / 画像なし');
  assert.equal(M.defaultNote({ defaultDisplay: '', defaultImage: 'O.png' }), '既定: - / O.png');
});

test('choices, bodies and the calibration map list', () => {
  assert.deepEqual(M.imageChoices('x.png', ['a.png', 'x.png']), ['', 'x.png', 'a.png']);
  assert.equal(M.mappingBody(' mp ', ' ', ''), null);
  assert.equal(M.mappingBody('', 'd', 'i'), null);
  assert.deepEqual(M.mappingBody(' mp ', ' 表示 ', ''), { game_map_name: 'mp', image_file_name: '', display_map_name: '表示' });
  const maps = M.calibrationMaps(M.normaliseMappings([
    { game_map_name: 'mp_a', image_file_name: 'a.png', display_map_name: 'A' },
    { game_map_name: 'mp_b', image_file_name: 'b.png', display_map_name: '' },
    { game_map_name: 'mp_c', display_map_name: 'C' },
  ]));
  assert.deepEqual(maps.map((m) => m.label), ['A (mp_a)', 'mp_b']);
});

test('match options, ring and point labels', () => {
  const fmt = () => 'T';
  assert.deepEqual(M.matchOption({ id: 3, start_timestamp: 100, ring_event_count: 4 }, fmt), { text: '#3 - T（安全地帯データ 4件）', disabled: false });
  assert.deepEqual(M.matchOption({ id: 4, start_timestamp: 0, ring_event_count: 0 }, fmt), { text: '#4 - 不明（安全地帯データなし）', disabled: true });
  assert.equal(M.stageLabel(0), '第1安地');
  assert.equal(M.ringOptionLabel({ stage: 2, radius: 1234.6 }), '第3安地（半径 1235）');
  assert.equal(M.ringColor(9), '#e53e3e');
  assert.equal(M.pointLabel({ ringStage: 1, ringAnchor: 'east' }, 0), '第2安地東端');
  assert.equal(M.pointLabel({ imgX: 1 }, 4), '5');
  assert.equal(M.pointError({ imgX: 3, imgY: 4, gameX: 0, gameY: 0 }, { a: 1, b: 0, c: 0, d: 0, e: 1, f: 0 }), '5.0 px');
  assert.equal(M.pointError({}, null), '-');
  assert.equal(M.canvasScale(1600), 0.5);
  assert.equal(M.canvasScale(400), 1);
});

test('ring points: applied state and where a centre point goes', () => {
  const pts = [{ ringStage: 1, ringSource: 'manual_circle' }, { ringStage: 1, ringSource: 'manual_circle' }, { ringStage: 1, ringSource: 'manual_circle' }];
  assert.equal(M.ringApplied(pts, 1), true);
  assert.equal(M.ringApplied(pts, 2), false);
  const list = [{ ringStage: 0, ringAnchor: 'east', gameX: 1, gameY: 1 }, { ringStage: 1, ringAnchor: 'center' }];
  assert.equal(M.centrePointIndex(list, 1, 5, 5), 1);
  assert.equal(M.centrePointIndex(list, 0, 1, 1), 0);
  assert.equal(M.centrePointIndex(list, 0, 2, 2), -1);
});
