// The tournament view, its standings and bounty sections and the two standings pop-ups,
// against the real program: tournaments made through the routes and the view, matches
// played through the fake game.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { test, expect, openDashboard, dashboardStarted, expectNotice, recordNotices } = require('../support/fixtures');
const { startVelmora, connectGame, waitFor } = require('../support/velmora');
const { playShortMatch } = require('../support/matches');
const { installClock, afterPageWaits } = require('../support/clock');

const HOSTILE = '<img src=x onerror=window.__pwned=1>';

async function createTournament(velmora, body) {
  const r = await velmora.api('POST', '/api/tournaments', body);
  expect(r.status, r.text).toBe(200);
  return r.json.tournament_id;
}

async function openTournamentView(page) {
  await page.evaluate(() => Dashboard.showTab('tournament'));
  await expect(page.locator('#tournamentList .tournament-item').first()).toBeVisible();
}

function listRow(page, id) {
  return page.locator(`#tournamentList .tournament-item[data-tournament-id="${id}"]`);
}

// Answers the next browser dialog (confirm) and records its text.
function answerNextDialog(page, accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const message = d.message();
      if (accept) await d.accept();
      else await d.dismiss();
      resolve(message);
    });
  });
}

test('create a tournament in the view and activate it over the active one, declining first, then forcing', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 409/);
  pageErrors.allow(/status of 400/);
  const first = await createTournament(velmora, { name: 'First Cup' });
  expect((await velmora.api('POST', `/api/tournaments/${first}/activate`, { force: false })).status).toBe(200);

  await openDashboard(page, velmora);
  // The sidebar block and the badge follow the active tournament.
  await expect(page.locator('#recording-target-name')).toHaveText('First Cup');
  await expect(page.locator('#recording-target-count')).toHaveText('0 マッチ');
  await expect(page.locator('#tournament-status-label')).toHaveText('大会中:');
  await expect(page.locator('#tournament-status-name')).toHaveText('First Cup');
  await openTournamentView(page);
  await expect(page.locator('#tournamentActiveBanner')).toHaveText('アクティブ: First Cup');

  // The server's own refusal is shown and the dialog stays usable.
  await page.locator('#tournament-create-open').click();
  await page.locator('#tournament-create-name').fill('x'.repeat(201));
  await page.locator('#tournament-create-submit').click();
  const refusal = (await velmora.api('POST', '/api/tournaments', { name: 'x'.repeat(201) })).json.error;
  await expectNotice(page, 'error', refusal);
  await expect(page.locator('#tournament-create-dialog')).toBeVisible();

  // An empty name sends nothing.
  await page.locator('#tournament-create-name').fill('   ');
  await page.locator('#tournament-create-submit').click();
  await expectNotice(page, 'error', '大会名を入力してください');

  await page.locator('#tournament-create-name').fill(` Second ${HOSTILE} `);
  await page.locator('#tournament-create-description').fill('二日目');
  await page.locator('#tournament-create-submit').click();
  await expectNotice(page, 'success', '大会を作成しました');
  // The new tournament is chosen and read; its notice is looked for at once, as notices
  // leave after 3 s.
  await expectNotice(page, 'success', '大会と各設定を読み込みました');
  await expect(page.locator('#tournament-create-dialog')).toBeHidden();
  const list = (await velmora.api('GET', '/api/tournaments')).json.tournaments;
  const second = list.find((t) => t.name === `Second ${HOSTILE}`);
  expect(second).toBeTruthy();
  expect(second.description).toBe('二日目');
  // The current global settings were copied.
  expect(second.point_settings).toEqual((await velmora.api('GET', '/api/points/settings')).json.settings);
  const details = page.locator('#tournamentDetailsContent');
  await expect(details.locator('h2')).toHaveText(`Second ${HOSTILE}`);
  await expect(listRow(page, second.id).locator('.tournament-badge')).toHaveText('下書き');

  // Declining the takeover changes nothing.
  let asked = answerNextDialog(page, false);
  await details.locator('[data-action=activate]').click();
  expect(await asked).toBe('既にアクティブな大会があります: First Cup\n\n現在のアクティブ大会を解除して、この大会をアクティブにしますか？');
  expect((await velmora.api('GET', '/api/tournaments/active')).json.tournament.id).toBe(first);

  // Accepting repeats the activation with force.
  asked = answerNextDialog(page, true);
  await details.locator('[data-action=activate]').click();
  await asked;
  await expectNotice(page, 'success', '大会をアクティブにしました');
  await waitFor(async () => (await velmora.api('GET', '/api/tournaments/active')).json.tournament.id === second.id, { what: 'the second tournament to be active' });
  await expect(listRow(page, second.id).locator('.tournament-badge')).toHaveText('アクティブ');
  await expect(listRow(page, first).locator('.tournament-badge')).toHaveText('下書き');
  await expect(details.locator('[data-action=activate]')).toHaveCount(0);
  await expect(details.locator('[data-action=deactivate]')).toBeVisible();
  await expect(page.locator('#recording-target-name')).toHaveText(`Second ${HOSTILE}`);
  await expect(page.locator('#tournament-status-name')).toHaveText(`Second ${HOSTILE}`);

  // Completing hides both activation and completion.
  asked = answerNextDialog(page, true);
  await details.locator('[data-action=complete]').click();
  expect(await asked).toBe('この大会を完了状態にしますか？');
  await expect(listRow(page, second.id).locator('.tournament-badge')).toHaveText('完了');
  await expect(details.locator('[data-action=activate]')).toHaveCount(0);
  await expect(details.locator('[data-action=complete]')).toHaveCount(0);
  await expect(page.locator('#recording-target')).toBeHidden();
  // Without an active tournament the badge shows the selected one, muted.
  await expect(page.locator('#tournament-status-label')).toHaveText('選択中:');
  await expect(page.locator('#tournament-status-badge')).toHaveClass(/muted/);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
});

test('standings, bounty and both standings windows follow the played matches; hostile names stay text', async ({ page, velmora, game, context }) => {
  const id = await createTournament(velmora, { name: `Cup ${HOSTILE}` });
  expect((await velmora.api('POST', `/api/tournaments/${id}/activate`, {})).status).toBe(200);
  const players = { a1: { name: HOSTILE, hash: 'hostile-a1' } };
  await playShortMatch(game, velmora, { start: 1767225600, players, teams: { alpha: `<b>Alpha</b>` } });
  await playShortMatch(game, velmora, { start: 1767229200, players, teams: { alpha: `<b>Alpha</b>` } });
  const standings = (await velmora.api('GET', `/api/tournaments/${id}/standings`)).json;
  expect(standings.match_count).toBe(2);
  const byRank = standings.standings.slice().sort((a, b) => a.rank - b.rank).map((e) => e.name);
  const teamsByRank = standings.team_standings.slice().sort((a, b) => a.rank - b.rank);

  await installClock(page);
  await openDashboard(page, velmora);
  await openTournamentView(page);
  await listRow(page, id).click();
  const details = page.locator('#tournamentDetailsContent');
  await expect(details.locator('h2')).toHaveText(`Cup ${HOSTILE}`);
  await expect(details.locator('.tournament-history-count')).toHaveText('(2件)');
  await expect(details.locator('.player-standings tbody tr .player-name')).toHaveText(byRank);
  await expect(details.locator('.weapon-stats tbody tr').first()).toContainText('R-301');

  // A bounty target chosen in the view reaches the bounty route.
  const bounty = details.locator('.tournament-bounty');
  await bounty.locator('.bounty-enabled').check();
  await bounty.locator('.bounty-candidate[data-hash="short-b1"] input').check();
  await expect(bounty.locator('.bounty-count')).toHaveText('1人選択中');
  await bounty.locator('.bounty-save').click();
  await expectNotice(page, 'success', '大会の賞金首設定を保存しました');
  const saved = (await velmora.api('GET', `/api/tournaments/${id}/bounty`)).json.bounty;
  expect(saved.enabled).toBe(true);
  expect(saved.target_hashes).toEqual(['short-b1']);
  // b1 was killed by the hostile-named a1 in both matches: the killer star shows in the standings.
  await expect(details.locator('.player-standings tr[data-hash="hostile-a1"] .bounty-star')).toHaveText('★2');
  await expect(details.locator('.player-standings tr[data-hash="short-b1"] .bounty-badge')).toHaveText('賞金首');

  // The standings window: the same ranks as the route, names as text.
  const [standingsPopup] = await Promise.all([context.waitForEvent('page'), details.locator('[data-action=standings-window]').click()]);
  await expect(standingsPopup).toHaveTitle('総合順位');
  await expect(standingsPopup.locator('.window-tournament-name')).toHaveText(`Cup ${HOSTILE}`);
  await expect(standingsPopup.locator('.window-match-count')).toHaveText(`マッチ数: 2 / 参加者: ${standings.standings.length}人`);
  await expect(standingsPopup.locator('.team-card .team-name')).toHaveText(teamsByRank.map((t) => (t.team_id === 2 ? '<b>Alpha</b>' : 'Bravo')));
  await standingsPopup.locator('.window-tab', { hasText: '個人' }).click();
  await expect(standingsPopup.locator('.window-players-table .player-link')).toHaveText(byRank);
  await standingsPopup.locator('.player-link', { hasText: HOSTILE }).click();
  await expect(standingsPopup.locator('.player-detail-name')).toHaveText(HOSTILE);
  await expect(standingsPopup.locator('.player-matches tbody tr')).toHaveCount(2);
  await expect(standingsPopup.locator('.player-weapons .weapon-stats')).toContainText('R-301');
  await standingsPopup.locator('.window-back').click();
  await expect(standingsPopup.locator('.window-players-table .player-link')).toHaveText(byRank);
  expect(await standingsPopup.locator('img').count()).toBe(0);

  // The points window follows the active tournament.
  const [pointsPopup] = await Promise.all([context.waitForEvent('page'), page.evaluate(() => { StandingsWindows.openPointsWindow(); })]);
  await expect(pointsPopup).toHaveTitle('大会ポイント順位');
  await expect(pointsPopup.locator('.window-tournament-name')).toHaveText(`Cup ${HOSTILE}`);
  await expect(pointsPopup.locator('.window-match-count')).toHaveText('マッチ数: 2');
  await expect(pointsPopup.locator('.points-players tbody tr .player-name')).toHaveText(byRank);
  await expect(pointsPopup.locator('.points-teams .team-name')).toHaveText(teamsByRank.map((t) => t.team_name));
  expect(await pointsPopup.locator('img').count()).toBe(0);

  // Opening it again brings the same window to the front: no second pop-up.
  let opened = 0;
  context.on('page', () => opened++);
  await page.evaluate(() => StandingsWindows.openPointsWindow());
  await details.locator('[data-action=standings-window]').click();
  expect(opened).toBe(0);

  // Without an active tournament the points window says so at its next refresh (every
  // 3 s of the page's clock) and keeps polling.
  expect((await velmora.api('POST', `/api/tournaments/${id}/deactivate`)).status).toBe(200);
  await afterPageWaits(page, 3000, () => pointsPopup.locator('.window-empty').isVisible()).toBe(true);
  await expect(pointsPopup.locator('.window-layout')).toBeHidden();
  for (const p of [page, standingsPopup, pointsPopup]) expect(await p.evaluate(() => window.__pwned)).toBeUndefined();
  // Closed, it opens afresh.
  await pointsPopup.close();
  const [again] = await Promise.all([context.waitForEvent('page'), page.evaluate(() => { StandingsWindows.openPointsWindow(); })]);
  await expect(again.locator('.window-empty')).toBeVisible();
});

test('the standings and points windows carry on through a program restart, a reload and a close of the dashboard', async ({ page, velmora, game, context, pageErrors }) => {
  // The dashboard's requests refused after the restart, and refused connections while the program is down.
  pageErrors.allow(/status of 403|ERR_CONNECTION_REFUSED/);
  const id = await createTournament(velmora, { name: 'Marathon Cup' });
  expect((await velmora.api('POST', `/api/tournaments/${id}/activate`, {})).status).toBe(200);
  await playShortMatch(game, velmora, { start: 1767225600 });
  await playShortMatch(game, velmora, { start: 1767229200 });
  await openDashboard(page, velmora);
  await openTournamentView(page);
  await listRow(page, id).click();
  const details = page.locator('#tournamentDetailsContent');
  const [standings] = await Promise.all([context.waitForEvent('page'), details.locator('[data-action=standings-window]').click()]);
  const [points] = await Promise.all([context.waitForEvent('page'), page.evaluate(() => { StandingsWindows.openPointsWindow(); })]);
  const counts = async (n) => {
    await expect(standings.locator('.window-match-count')).toHaveText(new RegExp(`^マッチ数: ${n} / 参加者: 4人$`));
    await expect(points.locator('.window-match-count')).toHaveText(`マッチ数: ${n}`);
    await expect(standings.locator('.window-team-panel .team-card')).toHaveCount(2);
    await expect(points.locator('.points-players tbody tr')).toHaveCount(4);
  };
  await counts(2);

  // The program is restarted: the windows take up its new token by themselves and
  // show the match played after it.
  await velmora.restart();
  const again = await connectGame(velmora);
  try {
    await playShortMatch(again, velmora, { start: 1767232800 });
    await counts(3);

    // The dashboard asks to be reloaded; its reload leaves the windows running.
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/tournaments') && r.status() === 403),
      page.locator('#tournament-refresh').click(),
    ]);
    await page.locator('#restart-notice-reload').click();
    await page.waitForFunction(() => performance.getEntriesByName('dashboard-ready').length > 0 && !document.getElementById('restart-notice'));
    await dashboardStarted(page);
    await playShortMatch(again, velmora, { start: 1767236400 });
    await counts(4);

    // The button of the reloaded dashboard brings the running window to the front: no
    // second window, and it keeps its tournament.
    let opened = 0;
    context.on('page', () => opened++);
    await openTournamentView(page);
    await listRow(page, id).click();
    await details.locator('[data-action=standings-window]').click();
    expect(opened).toBe(0);
    await expect(standings.locator('.window-tournament-name')).toHaveText('Marathon Cup');

    // Without any dashboard page the windows go on.
    await page.close();
    await playShortMatch(again, velmora, { start: 1767240000 });
    await counts(5);
  } finally {
    await again.close();
  }
});

test('a tournament exported as a download is imported into a fresh program through the dialog', async ({ page, velmora, game, browser }) => {
  const id = await createTournament(velmora, { name: `Export ${HOSTILE}`, description: 'day 1' });
  expect((await velmora.api('POST', `/api/tournaments/${id}/activate`, {})).status).toBe(200);
  await playShortMatch(game, velmora, { start: 1767225600 });
  // No save-file picker: the routine falls back to a plain download.
  await page.addInitScript(() => { delete window.showSaveFilePicker; });
  await openDashboard(page, velmora);
  await openTournamentView(page);
  await listRow(page, id).click();
  const details = page.locator('#tournamentDetailsContent');
  await expect(details.locator('h2')).toHaveText(`Export ${HOSTILE}`);
  const [download] = await Promise.all([page.waitForEvent('download'), details.locator('[data-action=transfer-export]').click()]);
  await expectNotice(page, 'success', '大会データをエクスポートしました（ダウンロードフォルダに保存）');
  const today = new Date().toISOString().slice(0, 10);
  expect(download.suggestedFilename()).toBe(`Export _img src=x onerror=window.__pwned=1__大会データ_${today}.json`);
  const file = path.join(velmora.root, 'export.json');
  await download.saveAs(file);
  expect(JSON.parse(fs.readFileSync(file, 'utf8')).format).toBe('velmora_tournament');

  const second = await startVelmora();
  const other = await browser.newPage();
  await recordNotices(other);
  try {
    await openDashboard(other, second);
    await other.evaluate(() => Dashboard.showTab('tournament'));
    await expect(other.locator('#tournamentList')).toContainText('大会がありません。「+」ボタンで作成してください。');
    // A file that is not a tournament document is refused before anything is sent.
    const wrong = path.join(velmora.root, 'wrong.json');
    fs.writeFileSync(wrong, JSON.stringify({ format: 'velmora_matches', matches: [] }));
    await other.locator('#tournament-import-file').setInputFiles(wrong);
    await expectNotice(other, 'error', '大会エクスポートファイルではありません');

    const asked = answerNextDialog(other, true);
    await other.locator('#tournament-import-file').setInputFiles(file);
    expect(await asked).toBe(`大会「Export ${HOSTILE}」（1試合）をインポートしますか？\n新しい大会として追加されます。`);
    await expectNotice(other, 'success', `大会「Export ${HOSTILE}」をインポートしました（新規マッチ: 1件）`);
    await expect(other.locator('#tournamentDetailsContent h2')).toHaveText(`Export ${HOSTILE}`);
    await expect(other.locator('#tournamentDetailsContent .tournament-history-count')).toHaveText('(1件)');
    const imported = (await second.api('GET', '/api/tournaments')).json.tournaments;
    expect(imported.map((t) => [t.name, t.status, t.match_count])).toEqual([[`Export ${HOSTILE}`, 'draft', 1]]);
    expect(await other.evaluate(() => window.__pwned)).toBeUndefined();
  } finally {
    await other.close();
    await second.stop();
  }
});

test('saving an unchanged custom link that is no longer listed keeps its notification channel', async ({ page, velmora }) => {
  const id = await createTournament(velmora, { name: 'Linked', custom_name: 'old-custom', custom_notification_channel: 'chan-old' });
  // The custom-management service is not configured here: its feature and list are stood in by the page.
  await page.route('**/api/custom-management/customs', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ success: true, customs: [
      { name: 'new-custom', event_date: '2026-05-01', event_time: '20:00', notification_channel: 'chan-new' },
      { name: 'done-custom', is_completed: true, notification_channel: 'chan-done' },
    ] }),
  }));
  await openDashboard(page, velmora);
  await page.evaluate(() => { Dashboard.state.features.custom_management = true; Dashboard.showTab('tournament'); });
  await listRow(page, id).click();
  const select = page.locator('#tournamentDetailsContent .tournament-link-select');
  await expect(select.locator('option')).toHaveText(['紐付けない', 'new-custom / 2026-05-01 20:00', 'old-custom（一覧外・現在の紐付け）']);
  await expect(select).toHaveValue('old-custom');
  // The saved link redraws the details: the old selector is marked to see the new one arrive.
  await select.evaluate((node) => { node.dataset.before = '1'; });
  await page.locator('#tournamentDetailsContent .tournament-link-save').click();
  await expectNotice(page, 'success', '公開カスタム「old-custom」を紐付けました');
  await expect(page.locator('#tournamentDetailsContent .tournament-link-select:not([data-before])')).toHaveValue('old-custom');
  let t = (await velmora.api('GET', `/api/tournaments/${id}`)).json.tournament;
  expect([t.custom_name, t.custom_notification_channel]).toEqual(['old-custom', 'chan-old']);

  // A listed custom brings its own channel.
  await select.selectOption('new-custom');
  await page.locator('#tournamentDetailsContent .tournament-link-save').click();
  await expectNotice(page, 'success', '公開カスタム「new-custom」を紐付けました');
  t = (await velmora.api('GET', `/api/tournaments/${id}`)).json.tournament;
  expect([t.custom_name, t.custom_notification_channel]).toEqual(['new-custom', 'chan-new']);
});

test('public results: the status line and publishing, from the integration view and from a tournament', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 502/);
  const id = await createTournament(velmora, { name: 'Published', custom_name: 'cup-page' });
  await openDashboard(page, velmora);
  await page.evaluate(() => { Dashboard.state.features.custom_management = true; Dashboard.applyFeatureVisibility(); Dashboard.showTab('customIntegration'); });
  await expect(page.locator('#customPublicResultsStatus')).toHaveText('状態未取得');
  await page.locator('#refreshPublicResultsBtn').click();
  await expect(page.locator('#customPublicResultsStatus')).toHaveText('まだ送信履歴はありません ／ ※ Lobbykeeper のAPI接続が未設定のため送信されません');

  // Without an active tournament the program's own refusal is shown and the button comes back.
  await page.locator('#publishPublicResultsBtn').click();
  await expectNotice(page, 'error', 'アクティブなトーナメントがありません');
  await expect(page.locator('#publishPublicResultsBtn')).toBeEnabled();

  // From the tournament view: the linked custom is asked about, then the program answers.
  await page.route('**/api/custom-management/customs', (route) => route.fulfill({ contentType: 'application/json', body: '{"success":true,"customs":[]}' }));
  await page.evaluate(() => Dashboard.showTab('tournament'));
  await listRow(page, id).click();
  const asked = answerNextDialog(page, true);
  await page.locator('#tournamentDetailsContent [data-action=publish]').click();
  expect(await asked).toContain('公開カスタム「cup-page」');
  const refusal = (await velmora.api('POST', '/api/custom-management/public-results/publish', { tournament_id: id })).json.error;
  await expectNotice(page, 'error', refusal);
});

test('chosen history matches are registered to a tournament; a match\'s bounty section in and outside a tournament', async ({ page, velmora, game }) => {
  const id = await createTournament(velmora, { name: 'Later Cup' });
  const first = await playShortMatch(game, velmora, { start: 1767225600 });
  const second = await playShortMatch(game, velmora, { start: 1767229200 });
  const outside = await playShortMatch(game, velmora, { start: 1767232800 });

  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('history'));
  await page.locator(`.history-entry[data-match-id="${first.id}"] .history-tick`).check();
  await page.locator(`.history-entry[data-match-id="${second.id}"] .history-tick`).check();
  await page.locator('#history-register-tournament').click();
  const dialog = page.locator('#tournament-register-dialog');
  await expect(dialog.locator('h2')).toHaveText('選択した2試合を大会に登録');
  await dialog.locator('#tournament-register-target').selectOption(String(id));
  await dialog.locator('button', { hasText: '大会に登録' }).click();
  await expectNotice(page, 'success', '2件を登録しました。公開カスタムを確認し「公開結果を送信」を押してください。');
  await expect(dialog).toBeHidden();
  const details = page.locator('#tournamentDetailsContent');
  await expect(details.locator('h2')).toHaveText('Later Cup');
  await expect(details.locator('.tournament-history-count')).toHaveText('(2件)');
  const linked = (await velmora.api('GET', `/api/tournaments/${id}/matches`)).json.matches.map((m) => m.id);
  expect(linked.sort()).toEqual([first.id, second.id].sort());

  // The add-match dialog offers only the match outside the tournament.
  await details.locator('[data-action=add-match]').click();
  await expect(page.locator('#tournament-add-match-list .tournament-add-item')).toHaveCount(1);
  await expect(page.locator(`#tournament-add-match-list [data-match-id="${outside.id}"]`)).toBeVisible();
  // Its map shows by the map's display name.
  await expect(page.locator(`#tournament-add-match-list [data-match-id="${outside.id}"]`)).toContainText(`#${outside.id} キングスキャニオン `);
  await page.locator('#tournament-add-match-dialog button', { hasText: 'キャンセル' }).click();

  // The tournament's own match list names the map the same way.
  await expect(details.locator(`.tournament-match[data-match-id="${first.id}"] .tournament-match-title`)).toHaveText(`#${first.id} キングスキャニオン`);

  // A tournament match uses the tournament's bounty settings.
  await details.locator(`.tournament-match[data-match-id="${first.id}"] button`, { hasText: '詳細を見る' }).click();
  const bounty = page.locator('#history-details .match-bounty');
  await expect(bounty).toContainText('このマッチは大会の賞金首設定を使用しています。');
  await expect(bounty.locator('input[type=checkbox]')).toHaveCount(0);
  await bounty.locator('.match-bounty-open').click();
  await expect(details.locator('h2')).toHaveText('Later Cup');

  // A match outside a tournament keeps its own targets.
  await page.evaluate((m) => HistoryView.openMatchInView(m), outside.id);
  await expect(page.locator('#history-details h3')).toContainText(`マッチ #${outside.id}`);
  await expect(bounty.locator('.bounty-candidate')).toHaveCount(4);
  await bounty.locator('.match-bounty-enabled').check();
  await bounty.locator('.bounty-candidate[data-hash="short-b1"] input').check();
  await bounty.locator('.match-bounty-save').click();
  await expectNotice(page, 'success', '賞金首設定を保存しました');
  const saved = (await velmora.api('GET', `/api/matches/${outside.id}/bounty`)).json;
  expect(saved.target_hashes).toEqual(['short-b1']);
  // b1 was killed by a1: the reloaded section names the valid kill.
  await expect(bounty.locator('.bounty-kill')).toContainText('Alpha One');
  await expect(bounty.locator('.bounty-kill')).toContainText('を確定キル');
});

test('a slow answer for an earlier selection never replaces the later one; a failed standings read is said', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 500/);
  const slow = await createTournament(velmora, { name: 'Slow' });
  const quick = await createTournament(velmora, { name: 'Quick' });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(`**/api/tournaments/${slow}`, async (route) => {
    await held;
    await route.continue();
  });
  await openDashboard(page, velmora);
  await openTournamentView(page);
  await listRow(page, slow).click();
  await listRow(page, quick).click();
  const details = page.locator('#tournamentDetailsContent');
  await expect(details.locator('h2')).toHaveText('Quick');
  const late = page.waitForEvent('requestfinished', (r) => r.url().endsWith(`/api/tournaments/${slow}`));
  release();
  await late;
  // Its body is in; one task later the page has read it: still the later choice.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await expect(details.locator('h2')).toHaveText('Quick');
  expect(await page.evaluate(() => Dashboard.state.selectedTournament.id)).toBe(quick);
  await expect(listRow(page, quick)).toHaveClass(/selected/);

  // Without its standings the tournament is not shown as empty without a word.
  await page.route(`**/api/tournaments/${quick}/standings`, (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: '{"success":false,"error":"database is locked"}' }));
  await listRow(page, quick).click();
  await expectNotice(page, 'error', '大会詳細の取得に失敗しました');
});

test('the point settings view edits the selected tournament, never the global settings', async ({ page, velmora }) => {
  const id = await createTournament(velmora, { name: 'Scored' });
  const global = (await velmora.api('GET', '/api/points/settings')).json.settings;
  await openDashboard(page, velmora);
  await openTournamentView(page);
  await listRow(page, id).click();
  await expect(page.locator('#tournamentDetailsContent h2')).toHaveText('Scored');
  await page.evaluate(() => Dashboard.showTab('points'));
  await expect(page.locator('#points-target')).toHaveText('編集対象: 大会「Scored」');
  await expectNotice(page, 'success', '大会「Scored」のポイント設定を読み込みました');
  await page.locator('#points-form [name=kill]').fill('7');
  await page.locator('#points-save').click();
  await expectNotice(page, 'success', 'ポイント設定を保存しました（大会「Scored」に適用）');
  expect((await velmora.api('GET', `/api/tournaments/${id}`)).json.tournament.point_settings.basic_points.kill).toBe(7);
  expect((await velmora.api('GET', '/api/points/settings')).json.settings).toEqual(global);
});

test('selecting the tournament again after a saved match rebuilds the view from fresh replies', async ({ page, velmora, game }) => {
  const id = await createTournament(velmora, { name: 'Night Cup' });
  expect((await velmora.api('POST', `/api/tournaments/${id}/activate`, {})).status).toBe(200);
  await playShortMatch(game, velmora, { start: 1767225600 });

  await installClock(page);
  await openDashboard(page, velmora);
  await openTournamentView(page);
  await listRow(page, id).click();
  const details = page.locator('#tournamentDetailsContent');
  await expect(details.locator('.tournament-meta span').first()).toHaveText('1 マッチ');
  await expect(details.locator('.tournament-history-count')).toHaveText('(1件)');
  await expect(details.locator('.tournament-match')).toHaveCount(1);
  // The standings' "参加数" of a player who plays every match.
  const played = () => details.locator('.player-standings tr[data-hash="short-a1"] td').nth(5);
  await expect(played()).toHaveText('1');

  // A second match is saved into the active tournament while the view stays open.
  const second = await playShortMatch(game, velmora, { start: 1767229200 });
  // The sidebar reads the recording target every 15 s of the page's clock.
  await afterPageWaits(page, 15_000, () => page.locator('#recording-target-count').textContent()).toBe('2 マッチ');
  await listRow(page, id).click();
  await expect(details.locator('.tournament-meta span').first()).toHaveText('2 マッチ');
  await expect(details.locator('.tournament-history-count')).toHaveText('(2件)');
  await expect(details.locator(`.tournament-match[data-match-id="${second.id}"]`)).toHaveCount(1);
  await expect(played()).toHaveText('2');
  // The list's rows carry the new count once the list is refreshed.
  await page.locator('#tournament-refresh').click();
  await expect(listRow(page, id).locator('.tournament-item-meta span').first()).toHaveText('2 マッチ');

  // "履歴を更新" asks for the match history again.
  const third = await playShortMatch(game, velmora, { start: 1767232800 });
  await details.locator('.tournament-history-refresh').click();
  await expect(details.locator('.tournament-history-count')).toHaveText('(3件)');
  await expect(details.locator(`.tournament-match[data-match-id="${third.id}"]`)).toHaveCount(1);
});
