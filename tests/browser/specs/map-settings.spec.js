// The map settings view: a mapping saved from the form, and a calibration made from
// three reference points placed on a small synthetic map image.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');
const { png } = require('../support/synthetic_maps');

test('save a mapping from the form and a calibration from three points', async ({ page, velmora, game, pageErrors }) => {
  fs.writeFileSync(path.join(velmora.resourceDir, 'maps', 'test-map.png'), png(400, 300));
  const map = 'mp_rr_calib_test';
  await game.event('MatchSetup', { map, playlistName: 'pl_test' });
  await expect.poll(async () => (await velmora.api('GET', '/api/map-names')).json.map_names).toEqual([map]);

  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('mapSettings'));
  // The live match's map is known without any setting.
  const row = page.locator(`#map-table-body tr[data-map-name="${map}"]`);
  await expect(row.locator('.map-row-source')).toHaveText('未設定');

  // Without a display name or image nothing is sent.
  await page.locator('#map-form-name').selectOption(map);
  await page.locator('#map-form-save').click();
  await expectNotice(page, 'error', 'マップ名を選び、表示マップ名または画像ファイルを設定してください');

  await page.locator('#map-form-display').fill('テスト <b>マップ</b>');
  await page.locator('#map-form-image').selectOption('test-map.png');
  await expect(page.locator('#map-form-preview')).toHaveAttribute('src', '/maps/test-map.png');
  await page.locator('#map-form-save').click();
  await expectNotice(page, 'success', map + ' のマッピングを保存しました');
  const mappings = (await velmora.api('GET', '/api/map-mappings')).json.mappings;
  expect(mappings).toHaveLength(1);
  expect(mappings[0]).toMatchObject({ game_map_name: map, image_file_name: 'test-map.png', display_map_name: 'テスト <b>マップ</b>', source: 'manual', calibrated: false });
  await expect(row.locator('.map-row-source')).toHaveText('手動');
  await expect(row.locator('.map-row-display')).toHaveValue('テスト <b>マップ</b>');
  await expect(row.locator('.map-row-delete')).toBeVisible();

  // The calibration editor: the image at its natural size, three points placed by
  // clicks with their game coordinates (px = 100 + 0.2·x, py = 100 − 0.2·y; a click
  // lands within a fraction of a pixel).
  await page.locator('#calib-map').selectOption(map);
  await expect(page.locator('#calib-editor')).toBeVisible();
  const canvas = page.locator('#calib-canvas');
  await expect(canvas).toHaveAttribute('width', '400');
  await expect(page.locator('#calib-save')).toBeDisabled();
  const points = [[100, 100, 0, 0], [300, 100, 1000, 0], [100, 250, 0, -750]];
  for (const [x, y, gx, gy] of points) {
    await canvas.click({ position: { x, y } });
    await expect(page.locator('#calib-pending')).toHaveText(`${x}, ${y}`);
    await page.locator('#calib-game-x').fill(String(gx));
    await page.locator('#calib-game-y').fill(String(gy));
    await page.locator('#calib-add').click();
  }
  await expect(page.locator('#calib-points-body tr')).toHaveCount(3);
  await page.locator('#calib-preview').click();
  await expectNotice(page, '', 'プレビュー表示中。青い円が予測位置です。');
  await expect(page.locator('#calib-points-body tr td:nth-child(4)')).toHaveText(['0.0 px', '0.0 px', '0.0 px']);

  await page.locator('#calib-save').click();
  await expectNotice(page, 'success', map + ' のキャリブレーションを保存し、履歴表示への反映を確認しました');
  const saved = (await velmora.api('GET', '/api/map-calibration/' + map)).json;
  const want = { a: 0.2, b: 0, c: 100, d: 0, e: -0.2, f: 100 };
  for (const [k, v] of Object.entries(want)) expect(saved.affine[k]).toBeCloseTo(v, 1);
  expect(saved.points.map((p) => [Math.round(p.imgX), Math.round(p.imgY), p.gameX, p.gameY])).toEqual(points);

  await page.locator('#map-reload').click();
  await expect(row.locator('.map-row-source')).toHaveText('手動座標補正済み');
});

test('a recorded safe-zone ring alone calibrates the map', async ({ page, velmora, game, pageErrors }) => {
  fs.writeFileSync(path.join(velmora.resourceDir, 'maps', 'ring-map.png'), png(400, 300));
  const map = 'mp_rr_ring_test';
  await game.event('MatchSetup', { map, playlistName: 'pl_test' });
  await game.event('RingStartClosing', { stage: 0, center: { x: 1400, y: -700, z: 10 }, currentRadius: 9000, endRadius: 3500, shrinkDuration: 60 });
  await game.event('MatchStateEnd', { state: 'Resolution' });
  let matchID = 0;
  await expect.poll(async () => {
    const list = (await velmora.api('GET', '/api/matches')).json.matches;
    const m = list.find((x) => x.end_state === 'Resolution' && x.ring_event_count === 1);
    matchID = m ? m.id : 0;
    return matchID;
  }).toBeGreaterThan(0);
  expect((await velmora.api('POST', '/api/map-mappings', { game_map_name: map, image_file_name: 'ring-map.png' })).status).toBe(200);

  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('mapSettings'));
  await page.locator('#calib-map').selectOption(map);
  await expect(page.locator('#calib-canvas')).toHaveAttribute('width', '400');
  await page.locator('#calib-match').selectOption(String(matchID));
  const panel = page.locator('#calib-ring-panel');
  await expect(panel.locator('.badge')).toHaveText('第1安地');
  await expect(panel).toContainText('ゲーム中心 X: 1400 / Y: -700');
  await expect(panel).toContainText('記録半径: 3500');
  await expect(panel.locator('.calib-ring-status')).toHaveText('円を合わせてから反映してください');
  await expect(page.locator('#calib-save')).toBeEnabled();

  await panel.locator('.calib-apply-ring').click();
  await expectNotice(page, 'success', '第1安地の中心と大きさを基準点へ反映しました');
  await expect(page.locator('#calib-points-body tr td:first-child')).toHaveText(['第1安地中心', '第1安地東端', '第1安地北端']);
  await expect(panel.locator('.calib-ring-status')).toHaveText('基準点へ反映済み');
  await page.locator('#calib-save').click();
  await expectNotice(page, 'success', map + ' のキャリブレーションを保存し、履歴表示への反映を確認しました');

  // Under the legacy bounds (±35000 on a 400 × 300 image) the ring's centre keeps its
  // pixel and one game unit spans √(400·300)/70000 pixels in both directions.
  const saved = (await velmora.api('GET', '/api/map-calibration/' + map)).json;
  const s = Math.sqrt(400 * 300) / 70000;
  const cx = ((1400 + 35000) / 70000) * 400;
  const cy = ((35000 + 700) / 70000) * 300;
  const want = { a: s, b: 0, c: cx - s * 1400, d: 0, e: -s, f: cy - s * 700 };
  for (const [k, v] of Object.entries(want)) expect(saved.affine[k]).toBeCloseTo(v, 6);
  expect(saved.points.map((p) => [p.ringAnchor, p.ringSource, p.ringStage, p.gameX, p.gameY])).toEqual([
    ['center', 'manual_circle', 0, 1400, -700], ['east', 'manual_circle', 0, 4900, -700], ['north', 'manual_circle', 0, 1400, 2800],
  ]);
  const mapping = (await velmora.api('GET', '/api/map-mappings')).json.mappings.find((m) => m.game_map_name === map);
  expect(mapping.calibrated).toBe(true);
});
