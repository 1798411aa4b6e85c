// The views of the outside services against the real program and one scripted local
// service (custom management, audio, match reports and Discord's REST API): the
// service connection of "外部サービス・AI" that offers the next two views on a fresh
// install, the custom integration view ("カスタム連携・音声"), the Discord view and the
// match report view.
'use strict';
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');
const { startVelmora, waitFor } = require('../support/velmora');
const { playShortMatch } = require('../support/matches');
const { startService } = require('../support/scripted_service');

const HOSTILE = '<img src=x onerror=window.__pwned=1>';

// The views of the open group, as its view buttons name them.
async function viewButtons(page, group) {
  await page.evaluate((g) => Dashboard.showGroup(g), group);
  return page.locator('#view-nav .view-button').evaluateAll((bs) => bs.map((b) => b.dataset.view));
}

const KEY_KEPT = '設定済み（接続先を変えない限り、空欄のままで保持されます）';
const KEY_NEEDED = '接続先を変更するときはAPIキーも入力してください';
const BOTH_OFF = '（「カスタム連携・音声」と「結果レポート」は使えなくなりました）';

// Saves the custom-management address and key through "外部サービス・AI"; the notice
// expected, a success by default.
async function connectService(page, url, key, notice = { kind: 'success', text: '接続設定を保存しました' }) {
  await page.evaluate(() => Dashboard.showTab('apiSettings'));
  await page.locator('#service-api-url').fill(url);
  await page.locator('#service-api-key').fill(key);
  // The page reads its feature flags again after the save; the notice follows them.
  const flags = page.waitForResponse((r) => r.url().endsWith('/api/features'));
  await page.locator('#service-connection-save').click();
  await flags;
  await expectNotice(page, notice.kind, notice.text);
}

// Takes the notices shown so far off the page, so that the next one is found alone.
function clearNotices(page) {
  return page.evaluate(() => {
    document.querySelectorAll('#notifications .notification').forEach((n) => n.remove());
    for (const n of window.__velmoraNotices || []) n.taken = true;
  });
}

// The settings writes the page sends to path, recorded as they leave.
function recordSettingsWrites(page, path = '/api/custom-management/settings') {
  const writes = [];
  page.on('request', (r) => {
    if (r.method() !== 'GET' && r.url().endsWith(path)) writes.push(r.postDataJSON());
  });
  return writes;
}

function answerDialogs(page, texts) {
  page.on('dialog', (d) => {
    texts.push(d.message());
    d.accept();
  });
}

test('custom integration from a fresh install: the connection, the list, create, start after a confirmation, audio and a test play', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 400/);
  const service = await startService({
    'GET /api/v1/customs': [200, { customs: [
      { name: '春の大会', event_date: '2026-04-01', event_time: '20:00', status: '募集中' },
      { name: HOSTILE, is_completed: true },
    ] }],
    'POST /api/v1/customs/%E6%98%A5%E3%81%AE%E5%A4%A7%E4%BC%9A/start': [200, { ok: true, custom: { name: '春の大会' } }],
    'POST /api/v1/customs': (b) => [200, { custom: { name: b.custom_name } }],
    'GET /api/v1/audio/files': [200, { files: ['end.mp3', 'again.mp3'] }],
    'GET /api/v1/audio/templates': [200, { templates: [{ id: 't1', name: '勝利' }] }],
    'GET /api/v1/audio/tts/options': [200, { ok: true, voices: ['v1'], models: [{ id: 'm1', name: 'モデル1' }] }],
    'POST /api/v1/audio/stop': [200, { ok: true }],
    'POST /api/v1/audio/play/tts': [200, { ok: true }],
  });
  try {
    const dialogs = [];
    answerDialogs(page, dialogs);
    await openDashboard(page, velmora);
    // A fresh install offers neither view until the service is connected.
    expect(await viewButtons(page, 'automation')).toEqual(['schedule', 'collaboration']);
    expect(await viewButtons(page, 'broadcast')).not.toContain('matchReport');
    // A refused address is said and changes nothing.
    await page.evaluate(() => Dashboard.showTab('apiSettings'));
    await page.locator('#service-api-url').fill('http://192.0.2.7/api/v1');
    await page.locator('#service-connection-save').click();
    await expectNotice(page, 'error', 'HTTPは127.0.0.0/8または::1のliteral loopback接続だけ使用できます。');
    expect((await velmora.api('GET', '/api/features')).json.features.custom_management).toBe(false);

    // Saved once: the audio and report stores follow and both views are offered at once.
    await connectService(page, service.url + '/api/v1', 'k-1');
    await expect(page.locator('#service-api-key')).toHaveValue('');
    await expect(page.locator('#service-api-key')).toHaveAttribute('placeholder', KEY_KEPT);
    const audioStore = (await velmora.api('GET', '/api/audio-trigger/settings')).json.settings;
    expect(audioStore).toMatchObject({ api_base_url: service.url + '/api/v1', api_key: '***', api_key_set: true });
    expect((await velmora.api('GET', '/api/match-report/settings')).json.settings.api_base_url).toBe(service.url);
    await expect.poll(() => viewButtons(page, 'automation')).toEqual(['schedule', 'collaboration', 'customIntegration']);
    await expect(page.locator('#view-nav .view-button[data-view="customIntegration"]')).toContainText('カスタム連携・音声');
    expect(await viewButtons(page, 'broadcast')).toContain('matchReport');
    await page.evaluate(() => Dashboard.showTab('customIntegration'));
    await expect(page.locator('#custom-api-url')).toHaveValue(service.url + '/api/v1');
    await expect(page.locator('#custom-api-key')).toHaveValue('');

    // The list on demand, a hostile name shown as text; choosing a custom is saved.
    await page.locator('#custom-list-refresh').click();
    const rows = page.locator('#custom-list tr');
    await expect(rows).toHaveCount(2);
    await expect(rows.nth(0)).toContainText('2026-04-01 20:00');
    await expect(rows.nth(0)).toContainText('募集中');
    await expect(rows.nth(1)).toContainText(HOSTILE);
    await expect(rows.nth(1)).toContainText('完了');
    await rows.nth(0).click();
    await expect(page.locator('#custom-selected')).toHaveText('選択中: 春の大会');
    await waitFor(async () => (await velmora.api('GET', '/api/custom-management/settings')).json.settings.last_selected_custom === '春の大会');

    // Start, after the confirmation.
    await page.locator('#custom-start').click();
    await expectNotice(page, 'success', 'カスタム「春の大会」を開始しました');
    expect(dialogs).toEqual(['カスタム「春の大会」を開始しますか？']);
    const start = service.sent('POST /api/v1/customs/%E6%98%A5%E3%81%AE%E5%A4%A7%E4%BC%9A/start');
    expect(start.map((r) => JSON.parse(r.body))).toEqual([{ assign_vc: true }]);
    expect(start[0].headers['x-api-key']).toBe('k-1');

    // Create.
    await page.locator('#custom-create-open').click();
    const form = page.locator('#custom-create-form');
    await form.locator('[name=custom_name]').fill('夏の大会');
    await form.locator('[name=max_parties]').fill('12');
    await page.locator('#custom-create-submit').click();
    await expectNotice(page, 'success', 'カスタム「夏の大会」を作成しました');
    const created = JSON.parse(service.sent('POST /api/v1/customs')[0].body);
    expect(created).toMatchObject({ custom_name: '夏の大会', game_title: 'Hollowfall', event_time: '20:00', max_parties: 12,
      party_max_members: 3, auto_assign_bots: true, create_ai_channel: true, notification_enabled: false });

    // Audio: the master switch and the sound of a match without a winner.
    await expect(page.locator('#audio-rematch-filename option')).toHaveCount(3);
    await page.locator('#audio-enabled').check();
    await page.locator('#audio-rematch-enabled').check();
    await page.locator('#audio-rematch-filename').selectOption('again.mp3');
    await page.locator('#audio-save').click();
    await expectNotice(page, 'success', '音声設定を保存しました');
    const audio = (await velmora.api('GET', '/api/audio-trigger/settings')).json.settings;
    expect(audio.enabled).toBe(true);
    expect(audio.rematch_trigger).toMatchObject({ enabled: true, play_type: 'file', filename: 'again.mp3' });
    await expect(page.locator('#audio-counter')).toHaveText('試合カウンター: 0');

    // A test play of speech, then stop.
    await page.locator('#audio-test-play_type').selectOption('tts');
    await page.locator('#audio-test-tts_text').fill('テスト');
    await page.locator('#audio-test-tts_model').selectOption('m1');
    await page.locator('#audio-test-play').click();
    await expectNotice(page, 'success', 'テスト再生を実行しました');
    expect(JSON.parse(service.sent('POST /api/v1/audio/play/tts')[0].body)).toEqual({ text: 'テスト', use_intro: true, model: 'm1', loop: false });
    await page.locator('#audio-stop').click();
    await expectNotice(page, 'success', '音声を停止しました');
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();

    // Cleared: the key goes with the address, the notice says so and both views are gone again.
    await page.evaluate(() => Dashboard.showTab('apiSettings'));
    await expect(page.locator('#service-api-url')).toHaveValue(service.url + '/api/v1');
    await connectService(page, '', '', { kind: 'warning', text: '接続設定を保存しました' + BOTH_OFF });
    expect((await velmora.api('GET', '/api/custom-management/settings')).json.settings).toMatchObject({ api_base_url: '', api_key_set: false });
    await expect.poll(() => viewButtons(page, 'automation')).toEqual(['schedule', 'collaboration']);
    expect(await viewButtons(page, 'broadcast')).not.toContain('matchReport');
  } finally {
    await service.close();
  }
});

test('a changed address needs the key again in both forms; the same address in another spelling keeps it', async ({ page, velmora, pageErrors }) => {
  // The custom integration view also reads the audio service's choices when it opens.
  const script = {
    'GET /api/v1/customs': [200, { customs: [{ name: 'c1' }] }],
    'GET /api/v1/audio/files': [200, { files: [] }],
    'GET /api/v1/audio/templates': [200, { templates: [] }],
    'GET /api/v1/audio/tts/options': [200, { ok: true, voices: [], models: [] }],
  };
  const first = await startService(script);
  const second = await startService(script);
  try {
    await velmora.api('PUT', '/api/custom-management/settings', { api_base_url: first.url + '/api/v1', api_key: 'k-1' });
    const writes = recordSettingsWrites(page);
    await openDashboard(page, velmora);
    const stored = async () => (await velmora.api('GET', '/api/custom-management/settings')).json.settings;
    const audioKey = async () => (await velmora.api('GET', '/api/audio-trigger/settings')).json.settings.api_key_set;

    // "外部サービス・AI": only the port changes, the key field left empty: refused, nothing sent.
    await page.evaluate(() => Dashboard.showTab('apiSettings'));
    await expect(page.locator('#service-api-key')).toHaveAttribute('placeholder', KEY_KEPT);
    await page.locator('#service-api-url').fill(second.url + '/api/v1');
    await page.locator('#service-connection-save').click();
    await expectNotice(page, 'error', KEY_NEEDED);
    expect(writes).toEqual([]);
    expect(await stored()).toMatchObject({ api_base_url: first.url + '/api/v1', api_key_set: true });
    await expect(page.locator('#service-api-url')).toHaveValue(second.url + '/api/v1');

    // The stored address written another way is the same address: saved, the key kept.
    const spelled = first.url.replace('http://', 'HTTP://') + '/api/v1/';
    await connectService(page, spelled, '');
    expect(writes).toEqual([{ api_base_url: spelled }]);
    expect(await stored()).toMatchObject({ api_base_url: first.url + '/api/v1', api_key_set: true });
    expect(await audioKey()).toBe(true);

    // With a new key the address changes; the customs are then asked of the new service with it.
    await connectService(page, second.url + '/api/v1', 'k-2');
    expect(await stored()).toMatchObject({ api_base_url: second.url + '/api/v1', api_key_set: true });
    await page.evaluate(() => Dashboard.showTab('customIntegration'));
    await page.locator('#custom-list-refresh').click();
    await expect(page.locator('#custom-list tr')).toContainText('c1');
    expect(second.sent('GET /api/v1/customs').map((r) => r.headers['x-api-key'])).toEqual(['k-2']);

    // "カスタム連携・音声" follows the same rule.
    await expect(page.locator('#custom-api-key')).toHaveAttribute('placeholder', KEY_KEPT);
    await page.locator('#custom-api-url').fill(first.url + '/api/v1');
    await clearNotices(page);
    await page.locator('#custom-settings-save').click();
    await expectNotice(page, 'error', KEY_NEEDED);
    expect(writes).toHaveLength(2);
    expect(await stored()).toMatchObject({ api_base_url: second.url + '/api/v1', api_key_set: true });

    // Cleared there: saved, and the notice names the views that are gone.
    await page.locator('#custom-api-url').fill('');
    await clearNotices(page);
    await page.locator('#custom-settings-save').click();
    const cleared = 'カスタム連携の設定を保存しました' + BOTH_OFF;
    await expectNotice(page, 'warning', cleared);
    expect(await stored()).toMatchObject({ api_base_url: '', api_key_set: false });
    expect(await audioKey()).toBe(false);
    expect(await viewButtons(page, 'automation')).toEqual(['schedule', 'collaboration']);
  } finally {
    await first.close();
    await second.close();
  }
});

test('custom integration: a refused action shows the service status', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 4\d\d|status of 502/);
  const service = await startService({
    'GET /api/v1/customs': [200, { customs: [{ name: 'c1' }] }],
    'POST /api/v1/customs/c1/stop': [409, { error: 'すでに停止しています' }],
  });
  try {
    await velmora.api('PUT', '/api/custom-management/settings', { api_base_url: service.url + '/api/v1', api_key: 'k', last_selected_custom: 'c1' });
    page.on('dialog', (d) => d.accept());
    await openDashboard(page, velmora);
    await page.evaluate(() => Dashboard.showTab('customIntegration'));
    await expect(page.locator('#custom-selected')).toHaveText('選択中: c1');
    await page.locator('#custom-stop').click();
    await expectNotice(page, 'error', 'HTTP 409: すでに停止しています');
  } finally {
    await service.close();
  }
});

test('Discord: fetch the channels with a typed token, choose one per role and save', async ({ page, pageErrors }) => {
  const service = await startService({
    'GET /api/v10/users/@me/guilds': [200, [{ id: '900000000000000001', name: 'サーバー' }]],
    'GET /api/v10/guilds/900000000000000001/channels': [200, [
      { id: '10', name: '大会', type: 4 },
      { id: '11', name: 'results', type: 0, parent_id: '10' },
      { id: '12', name: 'lobby', type: 0 },
    ]],
  });
  const velmora = await startVelmora({ env: { HOLLOWFALL_DISCORD_API_BASE: service.url + '/api/v10' } });
  try {
    await openDashboard(page, velmora);
    await page.evaluate(() => Dashboard.showTab('discordSettings'));
    await expect(page.locator('#discord-status')).toHaveText('チャンネルを取得すると送信先を選べます');
    await page.locator('#discord-token').fill('bot-token-1');
    await page.locator('#discord-fetch').click();
    await expectNotice(page, 'success', '2件のチャンネルを取得しました');
    expect(service.requests[0].headers.authorization).toBe('Bot bot-token-1');
    await expect(page.locator('#discord-channel-match_results option')).toHaveText(['（未選択）', 'サーバー / #lobby', 'サーバー / 大会 / #results']);
    await page.locator('#discord-channel-match_results').selectOption('11');
    await page.locator('#discord-channel-lobby_code').selectOption('12');
    await page.locator('#discord-save').click();
    await expectNotice(page, 'success', 'Discord設定を保存しました');
    const s = (await velmora.api('GET', '/api/discord/settings')).json.settings;
    expect(s.channels).toMatchObject({ match_results: '11', lobby_code: '12', autostart: '' });
    expect(s.bot_token).toBe('***');
    await expect(page.locator('#discord-token')).toHaveAttribute('placeholder', '設定済み（変更する場合のみ入力）');
    // Opened again, the choices stay.
    await page.evaluate(() => Dashboard.showTab('home'));
    await page.evaluate(() => Dashboard.showTab('discordSettings'));
    await expect(page.locator('#discord-channel-match_results')).toHaveValue('11');
  } finally {
    // The page polls the program it shows: leave it before that program stops.
    await page.goto('about:blank');
    await velmora.stop();
    await service.close();
  }
});

test('match report: settings, preview and send one match, the tournament in bulk, the history', async ({ page, velmora, game, pageErrors }) => {
  const service = await startService({
    'POST /match-report': [200, { ok: true, id: 'r-1' }],
    'POST /match-report/bulk': [200, { ok: true }],
  });
  try {
    const t = await velmora.api('POST', '/api/tournaments', { name: '冬の大会' });
    await velmora.api('POST', '/api/tournaments/' + t.json.tournament_id + '/activate');
    const match = await playShortMatch(game, velmora);
    await openDashboard(page, velmora);
    // The report service lives at the custom-management address without "/api/v1".
    await connectService(page, service.url + '/api/v1', 'k-r');
    await page.evaluate(() => Dashboard.showTab('matchReport'));
    const form = page.locator('#report-form');
    await expect(form.locator('[name=api_base_url]')).toHaveValue(service.url);
    await expect(form.locator('[name=retry_count]')).toHaveValue('2');
    // Only the address changed, the key field left empty: refused, nothing sent, the key kept.
    const writes = recordSettingsWrites(page, '/api/match-report/settings');
    const reportStore = async () => (await velmora.api('GET', '/api/match-report/settings')).json.settings;
    await expect(form.locator('[name=api_key]')).toHaveAttribute('placeholder', KEY_KEPT);
    await form.locator('[name=api_base_url]').fill('http://127.0.0.1:9');
    await page.locator('#report-save').click();
    await expectNotice(page, 'error', KEY_NEEDED);
    expect(writes).toEqual([]);
    expect(await reportStore()).toMatchObject({ api_base_url: service.url, api_key_set: true });
    await form.locator('[name=api_base_url]').fill(service.url);
    await form.locator('[name=league_id]').fill('L-1');
    await form.locator('[name=include_points]').uncheck();
    await page.locator('#report-save').click();
    await expectNotice(page, 'success', 'レポート設定を保存しました');
    expect(await reportStore()).toMatchObject({ league_id: 'L-1', include_points: false, enabled: false, api_key_set: true });
    expect(writes).toHaveLength(1);

    await page.locator('#report-match').fill(String(match.id));
    await page.locator('#report-preview').click();
    await expect(page.locator('#report-payload')).toContainText('"league_id": "L-1"');
    expect(service.requests).toHaveLength(0);
    await page.locator('#report-send').click();
    await expectNotice(page, 'success', 'レポートを送信しました（HTTP 200）');
    expect(JSON.parse(service.sent('POST /match-report')[0].body).match.match_id).toBe(match.id);
    expect(service.sent('POST /match-report')[0].headers['x-api-key']).toBe('k-r');
    await expect(page.locator('#report-history tr')).toHaveCount(1);
    await expect(page.locator('#report-history tr').first()).toContainText('成功');
    await expect(page.locator('#report-history tr').first()).toContainText('#' + match.id);

    await page.locator('#report-tournament').selectOption(String(t.json.tournament_id));
    await page.locator('#report-tournament-send').click();
    await expectNotice(page, 'success', '1試合のレポートを送信しました');
    expect(JSON.parse(service.sent('POST /match-report/bulk')[0].body).tournament.name).toBe('冬の大会');
  } finally {
    await service.close();
  }
});
