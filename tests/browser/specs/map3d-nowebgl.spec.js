// The 3D map viewer in a browser that offers no WebGL: its own message, no hang.
'use strict';
const { test: base, expect, openDashboard } = require('../support/fixtures');
const { startVelmora } = require('../support/velmora');
const { makeResourceDir } = require('../support/synthetic_maps');
const { playReplayMatch } = require('../support/replay_match');

const test = base.extend({
  velmora: async ({}, use) => {
    const resourceDir = makeResourceDir({ geometry: { mp_rr_thunderdome: {} }, images: { 'mp_rr_thunderdome.png': [300, 300] } });
    const v = await startVelmora({ resourceDir, env: { POSITION_SAMPLE_INTERVAL_MS: '1' } });
    try {
      await use(v);
    } finally {
      await v.stop();
    }
  },
});

test.use({ launchOptions: { executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--disable-3d-apis'] } });

test('the preview shows its own fallback message; the replay falls back to the map image', async ({ page, velmora, game, pageErrors }) => {
  const matchId = await playReplayMatch(game, velmora, 'mp_rr_thunderdome');
  await openDashboard(page, velmora);
  expect(await page.evaluate(() => !!document.createElement('canvas').getContext('webgl2'))).toBe(false);
  await page.evaluate(() => window.Map3DViewer.showMap3DPreview('', 'Thunderdome'));
  await expect(page.locator('#map3d-preview .map3d-status')).toHaveText('3D表示を開始できませんでした。簡略マップデータとWebGL 2対応ブラウザをご確認ください。');
  await page.keyboard.press('Escape');

  await page.evaluate((id) => MovementReplay.open(id), matchId);
  const dialog = page.locator('#movement-replay');
  await expect(dialog.locator('.replay-notice')).toHaveText('簡略3D地形を表示できませんでした。マップ画像の2D表示を使用します（WebGL 2対応ブラウザが必要です）');
  await expect(dialog.locator('.replay-image')).toBeVisible();
  await expect(dialog.locator('.replay-mode.active')).toHaveText('2D');
  await expect(dialog.locator('.replay-mode', { hasText: '3D' })).toBeHidden();
  await expect(dialog.getByText('このマップの版は簡略3D未対応')).toBeHidden();
  await expect(dialog.locator('.replay-combat')).toContainText('武器別ダメージ（表示中の2人・現在時刻まで）');
});
