// The 3D map viewer in a browser that offers no WebGL: its own message, no hang.
'use strict';
const { test: base, expect, openDashboard } = require('../support/fixtures');
const { startVelmora } = require('../support/velmora');
const { makeResourceDir } = require('../support/synthetic_maps');

const test = base.extend({
  velmora: async ({}, use) => {
    const v = await startVelmora({ resourceDir: makeResourceDir({ geometry: { mp_rr_thunderdome: {} } }) });
    try {
      await use(v);
    } finally {
      await v.stop();
    }
  },
});

test.use({ launchOptions: { executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--disable-3d-apis'] } });

test('the preview shows its own fallback message', async ({ page, velmora, pageErrors }) => {
  await openDashboard(page, velmora);
  expect(await page.evaluate(() => !!document.createElement('canvas').getContext('webgl2'))).toBe(false);
  await page.evaluate(() => window.Map3DViewer.showMap3DPreview('', 'Thunderdome'));
  await expect(page.locator('#map3d-preview .map3d-status')).toHaveText('3D表示を開始できませんでした。簡略マップデータとWebGL 2対応ブラウザをご確認ください。');
});
