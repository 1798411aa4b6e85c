// The collaboration view: connecting to a fake collaboration service over HTTPS,
// publishing and applying the shared settings, a refused apply, the observer join,
// the preferences, an automatic apply on hold, and switching between saved connections.
'use strict';
const http = require('node:http');
const { test: base, expect, openDashboard, expectNotice } = require('../support/fixtures');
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
  await expectNotice(page, 'error', 'カスタム名と専用接続キーを指定してください');
  expect(service.state.requests).toEqual([]);

  await connect(page, service, 'Cup', 'vmcolab_editor');
  await expectNotice(page, 'success', '共同運営サーバーへ接続しました');
  await expect(page.locator('#collab-status')).toContainText('Cup');
  await expect(page.locator('#collab-key')).toHaveValue('');
  const local = (await velmora.api('GET', '/api/collaboration')).json.local;
  expect(local.api_key).toBe('***');
  expect(local.tournament_id).toBe(cup);

  // Publish from the bound tournament, then apply the new revision.
  await expect(page.locator('#collab-tournament')).toHaveValue(String(cup));
  await page.locator('#collab-publish').click();
  await expectNotice(page, 'success', '共有設定を公開しました（版 1）');
  expect(service.state.revision).toBe(1);
  expect(service.state.settings.point_settings.basic_points.kill).toBe(7);
  await page.locator('#collab-apply').click();
  await expectNotice(page, 'success', '共有設定（版 1）を反映しました');
  expect((await velmora.api('GET', '/api/collaboration')).json.local.revision).toBe(1);
  await expect(page.locator('#collab-status')).toContainText('この端末に反映済みの版1');

  // A revision published elsewhere since the panel was read: the apply is refused.
  service.state.revision = 2;
  await page.locator('#collab-apply').click();
  await expectNotice(page, 'error', '共有設定を再取得して版番号を確認してください');
  expect((await velmora.api('GET', '/api/collaboration')).json.local.revision).toBe(1);

  // The observer of the lobby joins as this PC's.
  await game.reply('customMatch_GetLobbyPlayers', 'CustomMatch_LobbyPlayers', {
    playerToken: 'T',
    players: [{ name: 'Caster', teamId: 1, nucleusHash: 'obs1' }, { name: 'Player', teamId: 2, nucleusHash: 'p1' }],
  });
  await page.locator('#collab-observers-load').click();
  await expect(page.locator('#collab-observer option')).toHaveText(['Caster']);
  await page.locator('#collab-join').click();
  await expectNotice(page, 'success', 'この端末を担当として登録しました');
  expect(service.state.devices.map((d) => d.observer_hash)).toEqual(['obs1']);
  await expect(page.locator('#collab-status')).toContainText('Caster');

  // Preferences are stored as booleans.
  await page.locator('#collab-camera-override').check();
  await expectNotice(page, 'success', '共同運営の設定を保存しました');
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
  await expectNotice(page, 'success', '共同運営サーバーへ接続しました');
  const cup = (await velmora.api('GET', '/api/collaboration')).json.local.tournament_id;
  await page.locator('#collab-apply').click();
  await expectNotice(page, 'success', '共有設定（版 1）を反映しました');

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
  await expectNotice(page, 'success', '共同運営サーバーへ接続しました');
  await expect(page.locator('#collab-profiles li')).toHaveCount(2);
  await page.locator('#collab-custom').fill('Cup');
  await page.locator('#collab-custom').dispatchEvent('change');
  await expectNotice(page, 'success', '接続を「Cup」へ切り替えました');
  const back = (await velmora.api('GET', '/api/collaboration')).json.local;
  expect(back.custom_name).toBe('Cup');
  expect(back.tournament_id).toBe(cup);
});

test('keys are issued with a role, listed, revoked and a device moved through the custom-management service', async ({ page, velmora, pageErrors }) => {
  // The custom-management service on a loopback address: keys, devices and accounts of one custom.
  const seen = [];
  const keys = [{ id: 'k/1', operator: 'Ann', role: 'editor', revoked: false }];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, key: req.headers['x-api-key'], body: body ? JSON.parse(body) : null });
      const send = (obj) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(obj)); };
      const base = '/api/v1/customs/Cup/collaboration/';
      if (req.method === 'POST' && req.url === base + 'keys') return send({ ok: true, token: 'vmcolab_issued' });
      if (req.method === 'GET' && req.url === base + 'keys') return send({ ok: true, keys });
      if (req.method === 'GET' && req.url === base + 'devices') return send({ ok: true, devices: [{ device_id: 'dev-1', observer_name: 'Caster' }], history: [] });
      if (req.method === 'DELETE' && req.url === base + 'keys/k%2F1') { keys[0].revoked = true; return send({ ok: true }); }
      if (req.method === 'POST' && req.url === base + 'transfer') return send({ ok: true });
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"not found"}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const url = 'http://127.0.0.1:' + server.address().port + '/api/v1';
    expect((await velmora.api('PUT', '/api/custom-management/settings', { api_base_url: url, api_key: 'cm-key' })).status).toBe(200);
    await openDashboard(page, velmora);
    await page.evaluate(() => Dashboard.showTab('collaboration'));
    await expect(page.locator('#collab-invite-role option')).toHaveCount(3);

    await page.locator('#collab-manage-custom').fill('Cup');
    await page.locator('#collab-invite-operator').fill('Ben');
    await page.locator('#collab-invite-role').selectOption('recorder');
    await page.locator('#collab-invite').click();
    await expect(page.locator('#collab-invite-token')).toHaveText('発行したキー: vmcolab_issued');
    expect(seen[0]).toEqual({ method: 'POST', url: '/api/v1/customs/Cup/collaboration/keys', key: 'cm-key', body: { operator: 'Ben', role: 'recorder', operator_id: '' } });

    await page.locator('#collab-keys-load').click();
    await expect(page.locator('#collab-keys li')).toHaveText(['Ann / editor 失効']);
    await page.locator('#collab-devices-load').click();
    await page.locator('.collab-transfer').click();
    await expectNotice(page, 'success', '端末を移しました');
    expect(seen.at(-1).body).toEqual({ key_id: 'k/1', device_id: 'dev-1' });
    await page.locator('.collab-revoke').click();
    await expectNotice(page, 'success', 'キーを失効しました');
    await expect(page.locator('#collab-keys li')).toHaveText(['Ann / editor（失効済み）']);
    expect(seen.some((r) => r.method === 'DELETE' && r.url.endsWith('/keys/k%2F1'))).toBe(true);
  } finally {
    await new Promise((resolve) => server.close(resolve));
  }
});
