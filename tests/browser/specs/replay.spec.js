// The movement replay of a match recorded through the fake game, on a map image:
// opened for everyone from the match history, played at another speed, the combat panel, the filters, and a
// short video export that arrives as a download.
'use strict';
const fs = require('node:fs');
const { test: base, expect, openDashboard } = require('../support/fixtures');
const { startVelmora } = require('../support/velmora');
const { makeResourceDir } = require('../support/synthetic_maps');
const { playReplayMatch } = require('../support/replay_match');
const { installClock } = require('../support/clock');

const test = base.extend({
  velmora: async ({}, use) => {
    const resourceDir = makeResourceDir({ images: { 'mp_rr_synthetic.png': [400, 400] } });
    const v = await startVelmora({ resourceDir, env: { POSITION_SAMPLE_INTERVAL_MS: '1' } });
    try {
      await use(v);
    } finally {
      await v.stop();
    }
  },
});

test('replay on the map image: play, speed, combat panel, filters and a video export', async ({ page, velmora, game, pageErrors }) => {
  const matchId = await playReplayMatch(game, velmora, 'mp_rr_synthetic');
  // A display name only: the image is still found by the map's code.
  expect((await velmora.api('POST', '/api/map-mappings', { game_map_name: 'mp_rr_synthetic', display_map_name: '合成マップ' })).json).toEqual({ success: true });
  await installClock(page);
  await openDashboard(page, velmora);
  // Opened from the match history's movement button.
  await page.evaluate(() => Dashboard.showTab('history'));
  await page.locator(`.history-entry[data-match-id="${matchId}"] .history-replay`).click();
  const dialog = page.locator('#movement-replay');
  await expect(dialog.locator('.replay-title')).toHaveText('移動履歴 - #' + matchId + ' 全員');
  await expect(dialog.locator('.replay-chips')).toContainText('2人を表示');
  await expect(dialog.locator('.replay-chips .chip').first()).toHaveText('合成マップ');
  await expect(dialog.locator('.replay-player')).toHaveCount(2);
  await expect(dialog.locator('.replay-zoom-pct')).not.toHaveText('30%'); // fitted once the image loaded
  await expect(dialog.getByText('このマップの版は簡略3D未対応')).toBeVisible();
  // Tracks, markers and the safe zone were drawn on the image's canvas.
  expect(await page.evaluate(() => {
    const c = document.querySelector('.replay-canvas');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let painted = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) painted += 1;
    return painted;
  })).toBeGreaterThan(1000);

  // At the end of the match the combat panel holds everything.
  const combat = dialog.locator('.replay-combat');
  await expect(combat).toContainText('武器別ダメージ（表示中の2人・現在時刻まで）');
  await expect(combat.locator('.replay-dealt')).toHaveText('84');
  await expect(combat.locator('.replay-weapons tbody tr').first()).toContainText('R-301');
  await expect(combat.locator('.replay-log li').first()).toContainText('Alpha → Bravo');

  // Playing from the end starts again at the start; 4x reaches the end of the 38 s
  // after 9.5 s of the page's clock (the test runs it on by 10 s), and stops.
  await dialog.getByLabel('速度', { exact: true }).selectOption('4');
  const elapsed = dialog.locator('.replay-elapsed');
  await expect(elapsed).toHaveText('00:38 / 00:38');
  await dialog.locator('.replay-play').click();
  await expect(dialog.locator('.replay-play')).toHaveText('⏸');
  await page.clock.runFor(10_000);
  await expect(dialog.locator('.replay-play')).toHaveText('▶');
  await expect(elapsed).toHaveText('00:38 / 00:38');

  // Back to 00:18: only the first exchange has happened.
  await dialog.locator('.replay-slider').fill(String(1765000020));
  await expect(elapsed).toHaveText('00:18 / 00:38');
  await expect(combat.locator('.replay-dealt')).toHaveText('42');

  // The winning team alone: Alpha's numbers.
  await dialog.getByLabel('表示フィルター').selectOption('top1');
  await expect(dialog.locator('.replay-chips')).toContainText('1人を表示');
  await expect(combat).toContainText('武器別ダメージ（Alpha・現在時刻まで）');
  await expect(combat.locator('.replay-dealt')).toHaveText('30');

  // A video export at 4x (about ten seconds: a software encoder at 1920 × 1080 needs
  // a few seconds before its first frames come out).
  await dialog.getByLabel('動画速度').selectOption('4');
  const download = page.waitForEvent('download', { timeout: 45_000 });
  await dialog.locator('.replay-export').click();
  await expect(dialog.locator('.replay-export')).toContainText('録画を終了');
  const file = await download;
  expect(file.suggestedFilename()).toMatch(new RegExp('^movement_match_' + matchId + '_\\d{8}_\\d{6}\\.(webm|mp4)$'));
  expect(fs.statSync(await file.path()).size).toBeGreaterThan(1000);
  await expect(dialog.locator('.replay-notice')).toHaveText(/^(WebM|MP4)動画を保存しました$/);
  await expect(dialog.locator('.replay-export')).toHaveText('動画保存');

  // Escape closes the dialog and forgets the replay.
  await page.keyboard.press('Escape');
  await expect(dialog).not.toBeVisible();
  expect(await page.evaluate(() => window.movementData)).toBeNull();

  // Opened from one player's detail: that player alone.
  await page.evaluate((id) => MovementReplay.open(id, { player: 'hash-b' }), matchId);
  await expect(dialog.locator('.replay-title')).toHaveText('移動履歴 - Bravo');
  await expect(dialog.locator('.replay-chips')).toContainText('1人を表示');
  await expect(dialog.locator('.replay-combat')).toContainText('武器別ダメージ（Bravo・現在時刻まで）');

  // Without the map image (and without geometry) the replay says so and offers no timeline.
  pageErrors.allow(/maps\/missing\.png/);
  const saved = await velmora.api('POST', '/api/map-mappings', { game_map_name: 'mp_rr_synthetic', image_file_name: 'missing.png' });
  expect(saved.status).toBe(200);
  await page.evaluate((id) => MovementReplay.open(id), matchId);
  await expect(dialog.locator('.replay-message')).toHaveText('マップ画像が見つかりません');
  await expect(dialog.getByText('移動データは取得できましたが、マップ画像がありません')).toBeVisible();
  await expect(dialog.locator('.replay-timeline')).toBeHidden();
});
