// The dashboard shell: groups and views, feature gating, connection states, the
// command helpers, the setup guide and the update dialog.
'use strict';
const { test, expect, dashboardStarted, openDashboard, expectNotice } = require('../support/fixtures');
const { connectGame } = require('../support/velmora');
const { installClock, afterPageWaits } = require('../support/clock');

// The page checks the program's status every 5 s.
const STATUS_MS = 5000;

// Waits until the connection strip reads `text`, a status check of the page's own at
// every try.
async function stripReads(page, text) {
  await afterPageWaits(page, STATUS_MS, () => page.locator('#connection-status-text').textContent()).toMatch(text);
}

const GROUPS = [
  ['home', 'ホーム', ['home']],
  ['matchOps', '試合の準備・運営', ['lobby', 'settings', 'legends', 'chat']],
  ['tournamentResults', '大会・結果', ['tournament', 'points', 'history']],
  ['broadcast', '配信・共有', ['overlaySettings', 'camera', 'discordSettings']],
  ['automation', '自動進行', ['schedule', 'collaboration']],
  ['advanced', '高度な設定', ['advanced', 'apiSettings', 'mapSettings', 'maintenance']],
];

test('every group and view opens, with view buttons only for groups of several views', async ({ dashboard: page }) => {
  await expect(page.locator('#group-nav .group-button')).toHaveText(GROUPS.map(([, label]) => label));
  for (const [id, label, viewIds] of GROUPS) {
    await page.locator(`#group-nav [data-group="${id}"]`).click();
    await expect(page.locator('#header-group')).toHaveText(label);
    if (viewIds.length === 1) {
      await expect(page.locator('#view-nav')).toBeHidden();
    } else {
      await expect(page.locator('#view-nav .view-button')).toHaveCount(viewIds.length);
    }
    for (const viewId of viewIds) {
      if (viewIds.length > 1) await page.locator(`#view-nav [data-view="${viewId}"]`).click();
      await expect(page.locator(`#view-${viewId}`)).toBeVisible();
      await expect(page.locator('#views > .view:visible')).toHaveCount(1);
    }
  }
  // Choosing a group again opens the view last opened in it.
  await page.locator('#group-nav [data-group="matchOps"]').click();
  await page.locator('#view-nav [data-view="chat"]').click();
  await page.locator('#group-nav [data-group="home"]').click();
  await page.locator('#group-nav [data-group="matchOps"]').click();
  await expect(page.locator('#view-chat')).toBeVisible();
  await expect(page.locator('#header-title')).toHaveText('ゲーム内チャット');
});

test('feature flags show and hide views; validation warnings become notices', async ({ dashboard: page }) => {
  // Without configured services the gated views do not exist, and asking for one by name opens home.
  await page.evaluate(() => Dashboard.showTab('customIntegration'));
  await expect(page.locator('#view-home')).toBeVisible();
  await page.evaluate(() => Dashboard.showTab('matchReport'));
  await expect(page.locator('#view-home')).toBeVisible();

  await page.route('**/api/features?validate=1', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ success: true, features: { match_report: true, custom_management: true, audio_triggers: false },
      warnings: { audio_triggers: 'connection refused', custom_management: 'HTTP 401' } }),
  }));
  await page.evaluate(() => Dashboard.refreshFeatureStatus(true));
  await expectNotice(page, 'warning', '音声APIのAPIに接続できません: connection refused');
  await expectNotice(page, 'warning', 'カスタム連携のAPIに接続できません: HTTP 401');
  await page.locator('#group-nav [data-group="automation"]').click();
  await expect(page.locator('#view-nav .view-button')).toHaveText(['開始時刻・予約チャット', '共同運営', 'カスタム連携']);
  await page.locator('#view-nav [data-view="customIntegration"]').click();
  await expect(page.locator('#view-customIntegration')).toBeVisible();

  // The open view disappears with its flag: home is shown.
  await page.evaluate(() => {
    Dashboard.state.features.custom_management = false;
    Dashboard.applyFeatureVisibility();
  });
  await expect(page.locator('#view-home')).toBeVisible();
});

test('the token goes to the own origin only', async ({ dashboard: page, velmora }) => {
  const seen = [];
  await page.route('http://localhost:9/**', (route) => {
    seen.push(route.request().headers());
    route.fulfill({ body: '{}', headers: { 'Access-Control-Allow-Origin': '*' } });
  });
  const own = await page.evaluate(async () => (await (await import('/static/js/request.js')).request('/api/features')).status);
  expect(own).toBe(200);
  await page.evaluate(async () => {
    const { request } = await import('/static/js/request.js');
    await request('http://localhost:9/elsewhere', { headers: { 'X-Other': '1' } }).catch(() => {});
  });
  expect(seen.length).toBe(1);
  expect(seen[0]['x-hollowfall-token']).toBeUndefined();
  expect(seen[0]['x-other']).toBe('1');
});

test('connection status: offline, waiting, live, and stopped', async ({ page, velmora, pageErrors }) => {
  await installClock(page);
  await openDashboard(page, velmora);
  const strip = page.locator('#connection-status-text');
  await expect(strip).toHaveText('Hollowfallと未接続：ゲームを起動してください');
  await expect(page.locator('#home-connection-label')).toHaveText('Hollowfallの起動・接続待ち');

  const game = await connectGame(velmora);
  try {
    // Connected without data. A request the page sends to the game may already leave an
    // awaited entry in the program's store, which counts as data, so the waiting state is
    // shown from a health reply of exactly that shape.
    await stripReads(page, /^Hollowfallと接続中：/);
    const health = (await velmora.api('GET', '/health-check')).json;
    await page.route('**/health-check', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ ...health, websocket_connected: true, game_data: { available: false, freshness: 'unknown' } }),
    }));
    await stripReads(page, /^Hollowfallと接続中：試合データ待ち$/);
    await page.unroute('**/health-check');
    await game.event('CustomMatch_LobbyPlayers', { playerToken: 'T1', players: [] });
    await stripReads(page, /^Hollowfallと接続中：試合データを受信しています$/);
    await expect(page.locator('#home-connection-label')).toHaveText('Hollowfallと接続済み');
  } finally {
    await game.close();
  }

  pageErrors.allow(/ERR_CONNECTION_REFUSED|Failed to load resource/);
  await velmora.stop();
  await stripReads(page, /^アプリのデータ準備に失敗しています$/);
  await expect(page.locator('#home-connection-label')).toHaveText('状態を確認できません');
  // The page keeps working when the program is back.
  await velmora.start();
  await stripReads(page, /^Hollowfallと未接続：ゲームを起動してください$/);
});

test('sendRequest and the forced match end show the reply in the panel and a notice', async ({ dashboard: page, pageErrors }) => {
  pageErrors.allow(/status of 503/);
  await page.locator('#group-nav [data-group="advanced"]').click();
  await page.locator('#view-nav [data-view="maintenance"]').click();
  await expect(page.locator('#response-details')).toHaveAttribute('open', '');
  await expect(page.locator('#force-end-details')).not.toHaveAttribute('open', '');
  expect(await page.locator('#force-end-form select option').evaluateAll((os) => os.map((o) => o.value)))
    .toEqual(['stop_then_leave', 'stop_matchmaking', 'leave_lobby']);
  expect(await page.locator('#force-end-form select').inputValue()).toBe('stop_then_leave');

  // No game: the route refuses with 503 and its message.
  await page.evaluate(() => Dashboard.sendRequest('/leave_lobby', 'POST'));
  await expectNotice(page, 'error', 'エラー: WebSocket未接続のため送信できません。');
  await expect(page.locator('#response-panel')).toContainText('"success": false');

  // A plain GET that succeeds without a message names the route.
  await page.evaluate(() => Dashboard.sendRequest('/get_playlist_modes', 'GET'));
  await expectNotice(page, 'success', '/get_playlist_modes が正常に完了しました');
  await expect(page.locator('#response-panel')).toContainText('"mode_name": "バトロワ：トリオ"');
  // Indented by two spaces.
  expect(await page.locator('#response-panel').textContent()).toMatch(/^\{\n  "modes": \[/);
});

test('sendRequest and submitForm texts for empty, unreadable and failed replies', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 500/);
  await installClock(page);
  await openDashboard(page, velmora);
  await page.route('**/fake/empty', (r) => r.fulfill({ status: 200, body: '' }));
  await page.route('**/fake/notjson', (r) => r.fulfill({ status: 200, body: 'oops' }));
  await page.route('**/fake/bad', (r) => r.fulfill({ status: 500, body: '' }));
  await page.route('**/fake/refused', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"success":false}' }));
  await page.evaluate(() => Dashboard.sendRequest('/fake/empty', 'POST'));
  await expectNotice(page, 'warning', '/fake/empty 完了（空のレスポンス）');
  await page.evaluate(() => Dashboard.sendRequest('/fake/bad', 'POST'));
  await expectNotice(page, 'error', 'エラー: HTTP 500');
  await page.evaluate(() => Dashboard.sendRequest('/fake/refused', 'POST'));
  await expectNotice(page, 'error', '/fake/refused が失敗しました');

  await page.evaluate(() => Dashboard.submitForm('/fake/empty', {}));
  await expectNotice(page, 'success', 'アクションが正常に完了しました');
  await page.evaluate(() => Dashboard.submitForm('/fake/bad', {}));
  await expectNotice(page, 'error', 'アクションが失敗しました');
  await page.evaluate(() => Dashboard.submitForm('/fake/notjson', {}));
  await expect(page.locator('#response-panel')).toContainText('サーバー応答エラー: ');
  // Notices go away after 3 seconds of the page's clock.
  await page.clock.fastForward(3000);
  await expect(page.locator('.notification')).toHaveCount(0);
});

test('setup guide: shown until confirmed, launch option from the program, copy', async ({ page, velmora, pageErrors }) => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.goto(velmora.url + '/');
  const guide = page.locator('#setup-guide');
  await expect(guide).toBeVisible();
  await expect(page.locator('#launch-option-text')).toHaveText(`+cl_liveapi_enabled 1 +cl_liveapi_ws_servers "ws://127.0.0.1:${velmora.livePort}"`);
  await page.locator('#launch-option-copy').click();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`+cl_liveapi_enabled 1 +cl_liveapi_ws_servers "ws://127.0.0.1:${velmora.livePort}"`);
  await page.locator('#setup-guide-confirm').click();
  await expect(guide).toBeHidden();
  await expectNotice(page, 'success', '初回設定ガイドを確認済みにしました');
  expect((await velmora.api('GET', '/setup-guide/status')).json.show).toBe(false);
  await page.reload();
  await dashboardStarted(page);
  await expect(page.locator('#connection-status-text')).not.toHaveText('接続状態を確認しています…');
  await expect(guide).toBeHidden();
  // It opens again from the diagnostics view and closes without confirming.
  await page.evaluate(() => Dashboard.showTab('maintenance'));
  await page.locator('#view-maintenance [data-action="open-setup-guide"]').click();
  await expect(guide).toBeVisible();
  await page.locator('#setup-guide-close').click();
  await expect(guide).toBeHidden();
});

test('update dialog once per page load, only when an update is available', async ({ page, velmora, pageErrors }) => {
  await velmora.confirmSetupGuide();
  await installClock(page);
  let checks = 0;
  let available = true;
  await page.route('**/api/app/update-check', (route) => {
    checks++;
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({
      success: true, update_available: available, current_version: '1.0.0',
      latest: { version: '1.2.0', title: 'Velmora 1.2', file_name: 'velmora-1.2.0.exe', file_size: 12 * 1024 * 1024 + 400000 },
      releases: [{ version: '1.2.0', title: 'Velmora 1.2', changelog: '<b>fixes</b>' }, { version: '1.1.0', title: 'Velmora 1.1' }],
    }) });
  });
  await page.goto(velmora.url + '/');
  await dashboardStarted(page);
  const dialog = page.locator('#update-dialog');
  await expect(dialog).toBeVisible();
  await expect(page.locator('#update-title')).toHaveText('Velmora 1.2');
  await expect(page.locator('#update-releases')).toContainText('<b>fixes</b>');
  await expect(page.locator('#update-releases')).toContainText('変更内容は登録されていません。');
  await expect(page.locator('#update-file')).toHaveText('velmora-1.2.0.exe（12.4 MB）');
  await expect(page.locator('#update-install')).toBeDisabled();
  await page.locator('#update-close').click();
  // Later status checks do not ask again.
  let healthChecks = 0;
  page.on('request', (r) => { if (r.url().endsWith('/health-check')) healthChecks++; });
  await afterPageWaits(page, STATUS_MS, () => healthChecks).toBeGreaterThanOrEqual(1);
  await page.evaluate(() => Dashboard.checkConnection());
  expect(checks).toBe(1);
  await expect(dialog).toBeHidden();

  available = false;
  await page.reload();
  await dashboardStarted(page);
  await expect.poll(() => checks).toBe(2);
  await expect(dialog).toBeHidden();
});

test('the dashboard is interactive within a second (figure)', async ({ page, velmora }) => {
  await velmora.confirmSetupGuide();
  const figures = [];
  for (let i = 0; i < 3; i++) {
    await page.goto(velmora.url + '/');
    await dashboardStarted(page);
    figures.push(await page.evaluate(() => performance.getEntriesByName('dashboard-ready')[0].startTime));
  }
  const text = 'dashboard interactive after ' + figures.map((f) => f.toFixed(0) + ' ms').join(', ') + ' (navigation start to the shell started)';
  console.log(text);
  test.info().annotations.push({ type: 'figure', description: text });
  await page.locator('#group-nav [data-group="matchOps"]').click();
  await expect(page.locator('#view-lobby')).toBeVisible();
});

test('home shows the latest recorded match as text', async ({ page, velmora }) => {
  await velmora.confirmSetupGuide();
  let matches = [];
  await page.route('**/api/matches?limit=*', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ success: true, count: matches.length, matches }),
  }));
  await page.goto(velmora.url + '/');
  await expect(page.locator('#home-latest-result')).toHaveText('まだ結果はありません');
  matches = [{ id: 3, map_name: '<img src=x onerror="window.__xss=1">', start_time: '2026-04-01T09:05:00', end_timestamp: 1775000700, player_count: 60 }];
  await page.locator('#group-nav [data-group="matchOps"]').click();
  await page.locator('#group-nav [data-group="home"]').click();
  await expect(page.locator('#home-latest-result')).toHaveText('<img src=x onerror="window.__xss=1"> ・ 2026/04/01 09:05:00 ・ 60人');
  expect(await page.evaluate(() => window.__xss)).toBeUndefined();
});

test('home cards: the tournament that records the matches, and the latest finished match rather than the one in progress', async ({ page, velmora, game }) => {
  const { playShortMatch, matchIds } = require('../support/matches');
  const created = await velmora.api('POST', '/api/tournaments', { name: 'Home Cup' });
  const id = created.json.tournament_id;
  expect((await velmora.api('POST', `/api/tournaments/${id}/activate`, {})).status).toBe(200);
  await playShortMatch(game, velmora, { start: 1767225600 });
  // The next match is set up and still being recorded, on another map.
  await game.event('MatchSetup', { map: 'mp_rr_olympus_mu2', playlistName: 'Trios', serverId: 'home-live' });
  await expect.poll(async () => (await matchIds(velmora)).length).toBe(2);
  const count = (await velmora.api('GET', '/api/tournaments/active')).json.tournament.match_count;

  await velmora.confirmSetupGuide();
  await page.goto(velmora.url + '/');
  for (const pass of ['opened', 'reloaded']) {
    await expect(page.locator('#home-tournament-name'), pass).toHaveText('Home Cup');
    await expect(page.locator('#home-tournament-count'), pass).toHaveText(count + ' マッチ');
    await expect(page.locator('#home-latest-result'), pass).toHaveText(/^キングスキャニオン ・ \S+ \S+ ・ 4人$/);
    if (pass === 'opened') await page.reload();
  }
  // Without an active tournament the card says so.
  expect((await velmora.api('POST', `/api/tournaments/${id}/deactivate`)).status).toBe(200);
  await dashboardStarted(page);
  await page.evaluate(() => TournamentViews.refreshStatus());
  await expect(page.locator('#home-tournament-name')).toHaveText('大会は選択されていません');
  await expect(page.locator('#home-tournament-count')).toHaveText('');
});

test('the diagnostics view ends the recording into the active tournament, and says when there is none', async ({ dashboard: page, velmora }) => {
  await page.evaluate(() => Dashboard.showTab('maintenance'));
  const button = page.locator('#end-tournament-recording');
  await expect(button).toBeVisible();
  await button.click();
  await expectNotice(page, 'error', 'アクティブな大会がありません');

  const id = (await velmora.api('POST', '/api/tournaments', { name: 'Ending Cup' })).json.tournament_id;
  expect((await velmora.api('POST', `/api/tournaments/${id}/activate`, {})).status).toBe(200);
  await page.evaluate(() => TournamentViews.refreshStatus());
  await expect(page.locator('#recording-target-name')).toHaveText('Ending Cup');
  page.once('dialog', (d) => d.accept());
  await button.click();
  await expectNotice(page, 'success', '大会を解除しました');
  expect((await velmora.api('GET', '/api/tournaments/active')).json.active).toBe(false);
  await expect(button).toBeVisible();
});

test('after a program restart the open dashboard shows one restart notice instead of a flood of failures', async ({ dashboard: page, velmora, pageErrors }) => {
  // The browser reports the refused requests and, while the program is down, the refused connections.
  pageErrors.allow(/status of 403|ERR_CONNECTION_REFUSED/);
  await page.evaluate(() => Dashboard.showTab('tournament'));
  await expect(page.locator('#tournamentList')).toContainText('大会がありません');
  await velmora.restart();

  const refused = () => page.waitForResponse((r) => r.url().endsWith('/api/tournaments') && r.status() === 403);
  await Promise.all([refused(), page.locator('#tournament-refresh').click()]);
  const notice = page.locator('#restart-notice');
  await expect(notice).toBeVisible();
  await expect(notice).toContainText('Velmoraが再起動されました');
  // More refused requests add neither a second notice nor failure toasts.
  await Promise.all([refused(), page.locator('#tournament-refresh').click()]);
  await page.evaluate(() => Dashboard.showTab('history'));
  // The history list has met the refusal too (its own failure line shows).
  await expect(page.locator('#history-list .error')).toBeVisible();
  await expect(notice).toHaveCount(1);
  await expect(page.locator('.notification.error')).toHaveCount(0);

  // The reload button loads the page with the new token: requests are accepted again.
  await page.locator('#restart-notice-reload').click();
  await page.waitForFunction(() => performance.getEntriesByName('dashboard-ready').length > 0 && !document.getElementById('restart-notice'));
  await dashboardStarted(page);
  await page.evaluate(() => Dashboard.showTab('tournament'));
  await expect(page.locator('#tournamentList')).toContainText('大会がありません');
  await expect(page.locator('#restart-notice')).toHaveCount(0);
  await expect(page.locator('.notification.error')).toHaveCount(0);
});
