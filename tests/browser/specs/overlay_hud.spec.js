// The broadcast HUD page in its three modes at the browser source size of 1920×1080:
// the test-mode samples, a match played through the fake game, a page left open through
// many refresh signals, and a program restart under an open page.
'use strict';
const { test, expect } = require('../support/fixtures');
const { connectGame, waitFor } = require('../support/velmora');

test.use({ viewport: { width: 1920, height: 1080 } });

// Records every request and WebSocket the page opens.
function watchTraffic(page) {
  const seen = [];
  page.on('request', (r) => seen.push(r.url()));
  page.on('websocket', (ws) => seen.push(ws.url()));
  return seen;
}

test('each mode draws its 20-team sample in test mode without asking the program', async ({ page, velmora, pageErrors }) => {
  const traffic = watchTraffic(page);

  await page.goto(velmora.url + '/overlay/hud?test=1');
  await expect(page).toHaveTitle('Hollowfall 配信HUD');
  const rows = page.locator('.trk-row');
  await expect(rows).toHaveCount(20);
  await expect(page.locator('.trk-title')).toHaveText('総合順位');
  await expect(page.locator('.trk-game')).toHaveText('GAME 3/6');
  await expect(page.locator('.trk-foot')).toContainText('マッチポイント40pt 到達');
  await expect(page.locator('.mb-map')).toHaveText('STORM POINT');
  await expect(page.locator('.mb-ring-state')).toHaveText('縮小中');
  await expect(page.locator('.mb-ring-time')).toHaveText(/^1:\d\d$/);
  await expect(page.locator('.pc-card')).toBeVisible();
  await expect(page.locator('.pc-live')).toHaveText('● LIVE CAM');
  await expect(page.locator('.inv-slot')).toHaveCount(8);
  await expect(page.locator('.inv-slot[data-slot=backpack]')).toHaveClass(/frame-purple/);
  await expect(page.locator('.hud-stage')).toHaveCSS('transform', 'matrix(1, 0, 0, 1, 0, 0)');
  // The rows stand in the order of their total points.
  const points = (await page.locator('.trk-row .trk-pts').allTextContents()).map(Number);
  expect(points).toEqual([...points].sort((a, b) => b - a));
  // The sample loop adds kills and shows its notices as toasts.
  await expect(page.locator('.toast.kind-leader .toast-kicker')).toHaveText('KILL LEADER', { timeout: 15_000 });

  // URL options win over the sample's settings.
  await page.goto(velmora.url + '/overlay/hud?test=1&parts=tracker,toasts&side=right&scale=1.1&accent=45d8ff');
  await expect(rows).toHaveCount(20);
  await expect(page.locator('.hud-matchbar')).toBeHidden();
  await expect(page.locator('.hud-player')).toBeHidden();
  const stage = page.locator('.hud-stage');
  await expect(stage).toHaveClass(/side-right/);
  expect(await stage.evaluate((n) => [n.style.getPropertyValue('--accent'), n.style.getPropertyValue('--hud-scale')])).toEqual(['#45d8ff', '1.1']);
  const box = await page.locator('.hud-tracker').boundingBox();
  expect(Math.round(1920 - (box.x + box.width))).toBe(30);

  await page.goto(velmora.url + '/overlay/results?test=1');
  await expect(page.locator('.res-row')).toHaveCount(20);
  await expect(page.locator('.res-table')).toHaveCount(2);
  await expect(page.locator('.res-kicker')).toHaveText('OVERALL STANDINGS');
  await expect(page.locator('.res-title')).toHaveText('Velmora Sample Cup');
  await expect(page.locator('.res-table').first().locator('thead th.res-game')).toHaveText(['G1', 'G2', 'G3']);
  await expect(page.locator('.res-meta-state')).toHaveText('暫定（試合中）');
  await expect(page.locator('.res-change').filter({ hasText: /^[▲▼―]/ })).toHaveCount(20);

  await page.goto(velmora.url + '/overlay/champion?test=1');
  await expect(page.locator('.ch-kicker')).toHaveText('CHAMPION');
  await expect(page.locator('.ch-team')).toHaveText('Ember Koi');
  await expect(page.locator('.ch-member')).toHaveCount(3);
  await expect(page.locator('.ch-meta')).toHaveText('GAME 3 ・ STORM POINT');
  await expect(page.locator('.ch-points')).toContainText('総合 31pt（1位）');

  const asked = traffic.filter((u) => u.includes('/api/') || u.startsWith('ws'));
  expect(asked).toEqual([]);
});
