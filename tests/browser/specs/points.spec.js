// The points settings view against the program's point routes.
'use strict';
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');

test('edit, save, refuse and reset the global point settings and the item classification', async ({ page, velmora, pageErrors }) => {
  const probe = await velmora.api('GET', '/api/points/settings');
  test.skip(!(probe.json && probe.json.settings), 'the point routes are not part of this build');
  pageErrors.allow(/status of 400/);

  // Settings made elsewhere: a configured weapon and ring multipliers.
  const seeded = await velmora.api('PUT', '/api/points/settings', {
    weapon_points: { enabled: true, specific_weapons: { 'R-99': 5, 'ウィングマン': 2 } },
    ring_multipliers: { enabled: true, multipliers: { 3: 1.5 } },
  });
  expect(seeded.status).toBe(200);

  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('points'));
  await expectNotice(page, 'success', 'ポイント設定を読み込みました');
  const form = page.locator('#points-form');
  await expect(form.locator('[name=kill]')).toHaveValue('100');
  await expect(form.locator('[name=death]')).toHaveValue('-50');
  await expect(page.locator('#points-target')).toHaveText('編集対象: 全体設定');

  await form.locator('[name=kill]').fill('120');
  await form.locator('[name=placement_1]').fill('12');
  await form.locator('[name="placement_11-15"]').fill('3');
  await form.locator('[name=placement_enabled]').check();
  await page.locator('#weapon-points-section summary').click();
  await expect(page.locator('#weapon-point-fields input[data-name="R-99"]')).toHaveValue('5');
  await page.locator('#weapon-point-fields input[data-name="R-99"]').fill('8');
  await page.locator('#weapon-point-fields input[data-name="ウィングマン"]').fill('');
  await page.locator('#points-save').click();
  await expectNotice(page, 'success', /^ポイント設定を保存しました$/);

  let s = (await velmora.api('GET', '/api/points/settings')).json.settings;
  expect(s.basic_points.kill).toBe(120);
  expect(s.placement_points.enabled).toBe(true);
  expect(s.placement_points.points_by_placement['1']).toBe(12);
  for (let p = 11; p <= 15; p++) expect(s.placement_points.points_by_placement[String(p)]).toBe(3);
  expect(s.placement_points.points_by_placement['16']).toBeUndefined();
  expect(s.weapon_points.specific_weapons).toEqual({ 'R-99': 8 });
  expect(s.ring_multipliers).toEqual({ enabled: true, multipliers: { 3: 1.5 } });

  // A value the program refuses: its own message is shown and nothing changes.
  await form.locator('[name=kill]').fill('2000000000');
  const refusal = await velmora.api('PUT', '/api/points/settings', { basic_points: { kill: 2000000000 } });
  expect(refusal.status).toBe(400);
  await page.locator('#points-save').click();
  await expectNotice(page, 'error', '設定の保存に失敗しました: ' + refusal.json.error);
  expect((await velmora.api('GET', '/api/points/settings')).json.settings.basic_points.kill).toBe(120);

  // The item classification: change one name's category and save.
  await page.locator('#item-filter-section summary').click();
  await page.locator('#item-filter-search').fill('シールドセル');
  const row = page.locator('#item-filter-rows tr:visible');
  await expect(row).toHaveCount(1);
  await expect(row.locator('td').nth(2)).toHaveText('アイテムポイント対象');
  await row.locator('select').selectOption('grenade');
  await page.locator('#item-filter-save').click();
  await expectNotice(page, 'success', '分類設定を保存しました');
  const filter = (await velmora.api('GET', '/api/points/item-filter')).json;
  expect(filter.filter.classifications['シールドセル']).toBe('grenade');

  // Reset after the confirmation.
  page.once('dialog', (d) => {
    expect(d.message()).toBe('ポイント設定をデフォルトに戻しますか？');
    d.accept();
  });
  await page.locator('#points-reset').click();
  await expect(form.locator('[name=kill]')).toHaveValue('100');
  s = (await velmora.api('GET', '/api/points/settings')).json.settings;
  expect(s.basic_points.kill).toBe(100);
  expect(s.weapon_points.specific_weapons).toBeUndefined();
});

test('with a tournament chosen the view loads and saves that tournament\'s settings only', async ({ page, velmora }) => {
  const probe = await velmora.api('GET', '/api/points/settings');
  test.skip(!(probe.json && probe.json.settings), 'the point routes are not part of this build');
  const global = probe.json.settings;
  const stored = JSON.parse(JSON.stringify(global));
  stored.basic_points.kill = 7;
  const puts = [];
  await page.route('**/api/tournaments/t-1', async (route) => {
    const req = route.request();
    if (req.method() === 'PUT') puts.push(JSON.parse(req.postData()));
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ success: true, tournament: { id: 't-1', name: '<b>春杯</b>', point_settings: stored } }) });
  });
  await openDashboard(page, velmora);
  await page.evaluate(() => { Dashboard.state.selectedTournament = { id: 't-1', name: '<b>春杯</b>' }; Dashboard.showTab('points'); });
  await expectNotice(page, 'success', '大会「<b>春杯</b>」のポイント設定を読み込みました');
  await expect(page.locator('#points-target')).toHaveText('編集対象: 大会「<b>春杯</b>」');
  await expect(page.locator('#points-form [name=kill]')).toHaveValue('7');
  await page.locator('#points-form [name=assist]').fill('9');
  await page.locator('#points-save').click();
  await expectNotice(page, 'success', 'ポイント設定を保存しました（大会「<b>春杯</b>」に適用）');
  expect(puts).toHaveLength(1);
  expect(puts[0].point_settings.basic_points).toMatchObject({ kill: 7, assist: 9 });
  // The global settings are untouched.
  expect((await velmora.api('GET', '/api/points/settings')).json.settings).toEqual(global);
});
