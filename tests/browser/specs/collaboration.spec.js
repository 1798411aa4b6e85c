// The collaboration view: connecting to a fake collaboration service over HTTPS,
// publishing and applying the shared settings, a refused apply, the observer join,
// the preferences, an automatic apply on hold, and switching between saved connections.
'use strict';
const { test: base, expect, openDashboard } = require('../support/fixtures');
const { startVelmora } = require('../support/velmora');
const { startCollaborationService } = require('../support/collaboration_service');

const test = base.extend({
  service: async ({}, use) => {
    const s = await startCollaborationService();
    try {
      await use(s);
    } finally {
      await s.stop();
    }
  },
  velmora: async ({ service }, use) => {
    const v = await startVelmora({ env: { SSL_CERT_FILE: service.caFile } });
    try {
      await use(v);
    } finally {
      await v.stop();
    }
  },
});

async function connect(page, service, custom, key) {
  await page.locator('#collab-base-url').fill(service.base);
  await page.locator('#collab-custom').fill(custom);
  await page.locator('#collab-key').fill(key);
  await page.locator('#collab-connect').click();
}

test('connect, publish, apply, join and preferences through the view', async ({ page, velmora, game, service, pageErrors }) => {
  pageErrors.allow(/status of 4\d\d/);
  const created = await velmora.api('POST', '/api/tournaments', { name: 'Cup', custom_name: 'Cup', point_settings: { basic_points: { kill: 7 } } });
  const cup = created.json.tournament_id;
  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('collaboration'));
  await expect(page.locator('#collab-status')).toContainText('未接続');

  // A key without the fixed prefix is refused before anything is sent.
  await connect(page, service, 'Cup', 'plain-key');
  await expect(page.locator('.notification.error', { hasText: 'カスタム名と専用接続キーを指定してください' })).toBeVisible();
  expect(service.state.requests).toEqual([]);

  await connect(page, service, 'Cup', 'vmcolab_editor');
  await expect(page.locator('.notification.success', { hasText: '共同運営サーバーへ接続しました' })).toBeVisible();
  await expect(page.locator('#collab-status')).toContainText('Cup');
  await expect(page.locator('#collab-key')).toHaveValue('');
  const local = (await velmora.api('GET', '/api/collaboration')).json.local;
  expect(local.api_key).toBe('***');
  expect(local.tournament_id).toBe(cup);

  // Publish from the bound tournament, then apply the new revision.
  await expect(page.locator('#collab-tournament')).toHaveValue(String(cup));
  await page.locator('#collab-publish').click();
  await expect(page.locator('.notification.success', { hasText: '共有設定を公開しました（版 1）' })).toBeVisible();
  expect(service.state.revision).toBe(1);
  expect(service.state.settings.point_settings.basic_points.kill).toBe(7);
  await page.locator('#collab-apply').click();
  await expect(page.locator('.notification.success', { hasText: '共有設定（版 1）を反映しました' })).toBeVisible();
  expect((await velmora.api('GET', '/api/collaboration')).json.local.revision).toBe(1);
  await expect(page.locator('#collab-status')).toContainText('この端末に反映済みの版1');

  // A revision published elsewhere since the panel was read: the apply is refused.
  service.state.revision = 2;
  await page.locator('#collab-apply').click();
  await expect(page.locator('.notification.error', { hasText: '共有設定を再取得して版番号を確認してください' })).toBeVisible();
  expect((await velmora.api('GET', '/api/collaboration')).json.local.revision).toBe(1);

  // The observer of the lobby joins as this PC's.
  await game.reply('customMatch_GetLobbyPlayers', 'CustomMatch_LobbyPlayers', {
    playerToken: 'T',
    players: [{ name: 'Caster', teamId: 1, nucleusHash: 'obs1' }, { name: 'Player', teamId: 2, nucleusHash: 'p1' }],
  });
  await page.locator('#collab-observers-load').click();
  await expect(page.locator('#collab-observer option')).toHaveText(['Caster']);
  await page.locator('#collab-join').click();
  await expect(page.locator('.notification.success', { hasText: 'この端末を担当として登録しました' })).toBeVisible();
  expect(service.state.devices.map((d) => d.observer_hash)).toEqual(['obs1']);
  await expect(page.locator('#collab-status')).toContainText('Caster');

  // Preferences are stored as booleans.
  await page.locator('#collab-camera-override').check();
  await expect(page.locator('.notification.success', { hasText: '共同運営の設定を保存しました' })).toBeVisible();
  expect((await velmora.api('GET', '/api/collaboration')).json.local.camera_override).toBe(true);
});

test('an automatic apply on hold shows its reason; saved connections switch back', async ({ page, velmora, service, pageErrors }) => {
  test.setTimeout(90_000);
  pageErrors.allow(/status of 4\d\d/);
  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('collaboration'));
  service.state.revision = 1;
  service.state.settings = { point_settings: { basic_points: { kill: 9 } } };
  await connect(page, service, 'Cup', 'vmcolab_recorder');
  await expect(page.locator('.notification.success', { hasText: '共同運営サーバーへ接続しました' })).toBeVisible();
  const cup = (await velmora.api('GET', '/api/collaboration')).json.local.tournament_id;
  await page.locator('#collab-apply').click();
  await expect(page.locator('.notification.success', { hasText: '共有設定（版 1）を反映しました' })).toBeVisible();

  // Points edited on this PC hold the automatic apply of the next revision.
  await velmora.api('PUT', '/api/tournaments/' + cup, { point_settings: { basic_points: { kill: 11 } } });
  service.state.revision = 2;
  await expect.poll(async () => (await velmora.api('GET', '/api/collaboration')).json.local.sync_error, { timeout: 30_000 })
    .toBe('この端末でポイント設定が変更されています。共有するか破棄して反映するか確認してください');
  await page.locator('#collab-refresh').click();
  await expect(page.locator('#collab-sync-error')).toHaveText(
    '自動反映を保留中（版 2）: この端末でポイント設定が変更されています。共有するか破棄して反映するか確認してください');

  // A second connection; the first is saved and switched back to by choosing its custom.
  await connect(page, service, 'Other', 'vmcolab_other');
  await expect(page.locator('.notification.success', { hasText: '共同運営サーバーへ接続しました' })).toBeVisible();
  await expect(page.locator('#collab-profiles li')).toHaveCount(2);
  await page.locator('#collab-custom').fill('Cup');
  await page.locator('#collab-custom').dispatchEvent('change');
  await expect(page.locator('.notification.success', { hasText: '接続を「Cup」へ切り替えました' })).toBeVisible();
  const back = (await velmora.api('GET', '/api/collaboration')).json.local;
  expect(back.custom_name).toBe('Cup');
  expect(back.tournament_id).toBe(cup);
});
