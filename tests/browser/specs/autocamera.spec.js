// The automatic camera view, and the camera following a fight through the fake game.
'use strict';
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');
const { installClock, afterPageWaits } = require('../support/clock');

const player = (hash, teamId) => ({ nucleusHash: hash, name: 'n-' + hash, teamId });

test('settings are saved and refused with the program texts; the camera follows a fight', async ({ page, velmora, game, pageErrors }) => {
  pageErrors.allow(/status of 400/);
  await installClock(page);
  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('camera'));
  const form = page.locator('#autocam-form');
  await expect(form.locator('[name=cooldown_seconds]')).toHaveValue('8');
  await expect(page.locator('#autocam-state')).toHaveText('無効');
  await expect(page.locator('#autocam-observer')).toHaveText('初回切替時に自動判定');
  await expect(page.locator('#autocam-last-switch')).toHaveText('まだありません');

  // A refused value shows the program's message and changes nothing.
  await form.locator('[name=minimum_damage]').fill('0');
  await page.locator('#autocam-save').click();
  await expectNotice(page, 'error', '最小ダメージは1〜500で指定してください。');
  expect((await velmora.api('GET', '/api/auto-camera')).json.settings.minimum_damage).toBe(1);

  await form.locator('[name=minimum_damage]').fill('10');
  await form.locator('[name=cooldown_seconds]').fill('2.5');
  await form.locator('[name=enabled]').check();
  await page.locator('#autocam-save').click();
  await expectNotice(page, 'success', '自動カメラ設定を保存しました。');
  expect((await velmora.api('GET', '/api/auto-camera')).json.settings).toEqual({
    enabled: true, target: 'attacker', cooldown_seconds: 2.5, minimum_damage: 10,
  });
  await expect(page.locator('#autocam-state')).toHaveText('有効・試合開始待ち');

  // A match starts and two teams fight: the camera asks the game to show the attacker,
  // the game's observer confirms it, and the status panel follows (refreshed every 3 s
  // of the page's clock).
  await game.event('MatchSetup', { map: 'mp_rr_test', playlistName: 'pl_test' });
  await game.event('PlayerDamaged', { attacker: player('att1', 3), victim: player('vic1', 4), damageInflicted: 25 });
  const cam = await game.waitForRequest('changeCam');
  expect(cam.fields).toEqual({ nucleusHash: 'att1' });
  await game.event('ObserverSwitched', { observer: { nucleusHash: 'obs-hash', name: 'Caster', teamId: 1 }, target: player('att1', 3) });
  await afterPageWaits(page, 3000, () => page.locator('#autocam-team').textContent()).toBe('Team 2');
  await expect(page.locator('#autocam-target')).toHaveText('n-att1');
  await expect(page.locator('#autocam-observer')).toHaveText('Caster');
  await expect(page.locator('#autocam-state')).toHaveText('交戦中・チームを維持');
  await expect(page.locator('#autocam-last-switch')).toContainText(' / Team 2 / n-att1');
});
