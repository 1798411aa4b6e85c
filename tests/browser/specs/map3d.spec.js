// The 3D map viewer's preview on synthetic geometry, drawn through WebGL 2 in software
// (Chromium's SwiftShader).
'use strict';
const { test: base, expect, openDashboard } = require('../support/fixtures');
const { startVelmora } = require('../support/velmora');
const { makeResourceDir } = require('../support/synthetic_maps');
const { playReplayMatch } = require('../support/replay_match');

const test = base.extend({
  velmora: async ({}, use) => {
    const resourceDir = makeResourceDir({
      geometry: {
        mp_rr_thunderdome: { gzip: true },
        // A plain file (no gzip one) whose revision id is another map's.
        mp_rr_olympus_mu3: { gzip: false, mapId: 'mp_rr_district_mu1' },
        // A grid-only file, uncompressed.
        mp_rr_freedm_skulltown: { gzip: false, version: 1 },
      },
      images: { 'mp_rr_thunderdome.png': [300, 300] },
    });
    const v = await startVelmora({ resourceDir, env: { POSITION_SAMPLE_INTERVAL_MS: '1' } });
    try {
      await use(v);
    } finally {
      await v.stop();
    }
  },
});

test('the preview draws gzip and plain geometry files and refuses a file of another revision', async ({ page, velmora, pageErrors }) => {
  test.slow(); // every picture is drawn in software
  pageErrors.allow(/maps3d\/(mp_rr_olympus_mu3|mp_rr_freedm_skulltown)\.json\.gz/);
  await openDashboard(page, velmora);
  await page.evaluate(() => window.Map3DViewer.showMap3DPreview('', 'Thunderdome'));
  const dialog = page.locator('#map3d-preview');
  await expect(dialog.locator('h2')).toHaveText('Thunderdome · 3Dプレビュー');
  await expect(dialog).toHaveAttribute('data-ready', '1');
  await expect(dialog.locator('.map3d-status')).toHaveText('');
  // Something other than the sky was drawn: the geometry reached the picture.
  const colours = await page.evaluate(() => {
    const src = document.querySelector('#map3d-preview canvas');
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 64;
    const ctx = c.getContext('2d');
    ctx.drawImage(src, 0, 0, 64, 64);
    const data = ctx.getImageData(0, 0, 64, 64).data;
    const seen = new Set();
    for (let i = 0; i < data.length; i += 4) seen.add((data[i] >> 4) + ',' + (data[i + 1] >> 4) + ',' + (data[i + 2] >> 4));
    return seen.size;
  });
  expect(colours).toBeGreaterThan(8);
  await dialog.getByRole('button', { name: '真上から' }).click();
  await dialog.getByRole('button', { name: '視点リセット' }).click();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);

  await page.evaluate(() => window.Map3DViewer.showMap3DPreview('', 'Skulltown'));
  await expect(dialog).toHaveAttribute('data-ready', '1');
  await page.keyboard.press('Escape');

  await page.evaluate(() => window.Map3DViewer.open({ imageFile: 'Olympus.png', gameMapName: 'mp_rr_olympus_mu3' }));
  await expect(page.locator('#map3d-preview .map3d-status')).toContainText('マップの版が一致しません');
  await page.keyboard.press('Escape');

  await page.evaluate(() => window.Map3DViewer.open({ imageFile: 'Habitat 4.png', gameMapName: 'mp_rr_arena_habitat' }));
  await expect(page.locator('#map3d-preview .map3d-status')).toHaveText('このマップの版には簡略3Dデータがありません');
});

test('the replay of a map with geometry opens in 3D, follows a player and shows the top-down view', async ({ page, velmora, game, pageErrors }) => {
  test.slow(); // every picture is drawn in software
  const matchId = await playReplayMatch(game, velmora, 'mp_rr_thunderdome');
  await openDashboard(page, velmora);
  await page.evaluate((id) => MovementReplay.open(id), matchId);
  const dialog = page.locator('#movement-replay');
  // Software rendering compiles its shaders slowly on a busy machine.
  await expect(dialog.locator('.replay-3d-host canvas')).toBeVisible({ timeout: 30_000 });
  await expect(dialog.locator('.replay-mode.active')).toHaveText('3D');
  await expect(dialog.getByLabel('高さの強調')).toBeVisible();
  const combat = dialog.locator('.replay-combat');
  await expect(combat).toContainText('武器別ダメージ（表示中の2人・現在時刻まで）');

  // Behind one player: the combat panel follows that player alone.
  await dialog.getByLabel('視点', { exact: true }).selectOption('third');
  await dialog.getByLabel('対象').selectOption('hash-b');
  await expect(combat).toContainText('武器別ダメージ（Bravo・現在時刻まで）');
  await expect(combat.locator('.replay-dealt')).toHaveText('24');
  await dialog.getByLabel('高さの強調').selectOption('10');
  await dialog.locator('.replay-slider').fill(String(1765000020));
  await dialog.getByLabel('視点', { exact: true }).selectOption('orbit');
  await expect(combat).toContainText('武器別ダメージ（表示中の2人・現在時刻まで）');

  // "2D" is the same geometry from straight above: no camera choice there.
  await dialog.locator('.replay-mode', { hasText: '2D' }).click();
  await expect(dialog.locator('.replay-mode.active')).toHaveText('2D');
  await expect(dialog.getByLabel('視点', { exact: true })).toBeHidden();
  await expect(dialog.locator('.replay-3d-host canvas')).toBeVisible();
  expect(await page.evaluate(() => window.movementData.viewer.topDown)).toBe(true);
  await page.keyboard.press('Escape');
  await expect(dialog.locator('.replay-3d-host canvas')).toHaveCount(0);
});
