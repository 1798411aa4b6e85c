// The match history view on matches played through the fake game: details, totals,
// deletion, export and import, the live match window (also across a restart of the
// program), and hostile names.
'use strict';
const fs = require('node:fs');
const { test, expect, openDashboard, dashboardStarted, expectNotice } = require('../support/fixtures');
const { startVelmora, connectGame } = require('../support/velmora');
const { playShortMatch, matchIds, shortMatchEvents } = require('../support/matches');
const { installClock, stopClock } = require('../support/clock');

async function openHistory(page) {
  await page.evaluate(() => Dashboard.showTab('history'));
  await expectNotice(page, 'success', /件のマッチを読み込みました$/);
}

test('a match\'s details show its figures, teams, players, weapons, items, points and combat', async ({ page, velmora, game, pageErrors }) => {
  const m = await playShortMatch(game, velmora);
  await openDashboard(page, velmora);
  await openHistory(page);
  const entry = page.locator(`.history-entry[data-match-id="${m.id}"]`);
  await expect(entry).toContainText('#' + m.id);
  await expect(entry.locator('.map')).toHaveText('キングスキャニオン');
  await expect(entry.locator('.count')).toHaveText('4');
  await expect(entry.locator('.history-replay')).toHaveAttribute('title', '移動履歴・リプレイ（全員）');

  await entry.locator('.history-entry-body').click();
  await expect(entry).toHaveClass(/active/);
  const details = page.locator('#history-details');
  await expect(details.locator('h3')).toHaveText(`マッチ #${m.id} - キングスキャニオン`);
  await expect(details.locator('[data-figure="プレイヤー"] .figure-value')).toHaveText('4');
  await expect(details.locator('[data-figure="総キル"] .figure-value')).toHaveText('1');
  await expect(details.locator('[data-figure="総ダメージ"] .figure-value')).toHaveText('150');
  const dur = m.end - m.start;
  await expect(details.locator('[data-figure="試合時間"] .figure-value')).toHaveText(`${Math.floor(dur / 60)}分${dur % 60}秒`);
  await expect(details.locator('.history-times .end')).not.toHaveText('進行中');

  // Teams: Alpha first with the gold medal, the observer side never shown.
  await expect(details.locator('.history-teams h4')).toHaveText('チーム統計 (2チーム)');
  await expect(details.locator('.history-team-card').first()).toContainText('🥇 Alpha');
  await expect(details.locator('.history-team-card').first()).toContainText('キル 1 / ダメージ 150 / ノック 1 / アシスト 1');

  // Players ordered by kills then damage, with short team labels and characters.
  const rows = details.locator('.history-players tbody tr');
  await expect(rows).toHaveCount(4);
  await expect(rows.nth(0).locator('td')).toHaveText(['1', 'Alpha', 'Alpha One', 'wraith', '1', '150', '1', '0', '0']);
  await expect(rows.nth(1).locator('td').nth(2)).toHaveText('Alpha Two');

  // Weapons and items with cleaned names; points loaded after the details.
  await expect(details.locator('.history-weapons li').first()).toContainText('R-301カービン');
  await expect(details.locator('.history-weapons li').first()).toContainText('ダメージ 150 / キル 1');
  await expect(details.locator('.history-items li')).toHaveText([/^シールドセル 使用 2 \/ 1人$/, /^注射器 使用 2 \/ 2人$/]);
  await expect(details.locator('.points-badge')).toHaveText('保存済み');
  await expect(details.locator('.points-team-cards .history-team-card').first()).toContainText('Alpha');
  const stored = (await velmora.api('GET', '/api/points/history/' + m.id)).json;
  const best = stored.players[0];
  await expect(details.locator('.history-points-players tbody tr').first().locator('td').nth(3)).toHaveText(String(best.total_points));

  // Combat: newest first; the kill line names the killer and the victim.
  const combat = details.locator('.history-combat li');
  await expect(combat.filter({ hasText: '💀' })).toHaveCount(1);
  await expect(combat.filter({ hasText: '💀' })).toContainText('Alpha OneがBravo One (R-301カービン)');
  await expect(combat.filter({ hasText: '⬇️' })).toContainText('Alpha Oneがノック: Bravo One (R-301カービン)');
  await expect(details.locator('.history-section h4', { hasText: /^戦闘イベント \(最新\d+件\)$/ })).toBeVisible();

  // The player detail modal: figures, weapons and used items; closed with Escape.
  await rows.nth(0).locator('.player-link').click();
  const modal = page.locator('#history-player-modal');
  await expect(modal).toBeVisible();
  await expect(page.locator('#history-player-title')).toHaveText('Alpha One');
  await expect(modal.locator('.team-label')).toHaveText('Alpha');
  await expect(modal.locator('.winner')).toHaveText('勝利');
  await expect(modal.locator('.player-replay')).toHaveText('移動履歴');
  await expect(modal.locator('[data-figure="キル"] .figure-value')).toHaveText('1');
  await expect(modal.locator('[data-figure="ノック"] .figure-value')).toHaveText('1');
  await expect(modal.locator('.player-weapons tbody tr').first().locator('td')).toHaveText(['R-301カービン', '150', '1', '1']);
  await expect(modal.locator('.player-items li')).toHaveText(['シールドセル 2', '注射器 1']);
  await page.keyboard.press('Escape');
  await expect(modal).toBeHidden();
});

test('map codes show as the maps\' display names in the list, the details and the home card', async ({ page, velmora, game, pageErrors }) => {
  const code = 'mp_rr_custom_arena_mu1';
  const known = await playShortMatch(game, velmora, { start: 1767225600, map: 'mp_rr_desertlands_mu5' });
  const custom = await playShortMatch(game, velmora, { start: 1767229200, map: code });
  await openDashboard(page, velmora);
  await openHistory(page);
  const knownEntry = page.locator(`.history-entry[data-match-id="${known.id}"]`);
  const customEntry = page.locator(`.history-entry[data-match-id="${custom.id}"]`);
  await expect(knownEntry.locator('.map')).toHaveText('ワールズエッジ');
  // A code without a display name shows as it is.
  await expect(customEntry.locator('.map')).toHaveText(code);

  // The operator names the map: the list, the details and the home card follow.
  const name = '<b>アリーナ</b> 決勝';
  const saved = await velmora.api('POST', '/api/map-mappings', { game_map_name: code, display_map_name: name });
  expect(saved.json).toEqual({ success: true });
  await page.locator('#history-refresh').click();
  await expect(customEntry.locator('.map')).toHaveText(name);
  await customEntry.locator('.history-entry-body').click();
  await expect(page.locator('#history-details h3')).toHaveText(`マッチ #${custom.id} - ${name}`);
  await knownEntry.locator('.history-entry-body').click();
  await expect(page.locator('#history-details h3')).toHaveText(`マッチ #${known.id} - ワールズエッジ`);
  await page.evaluate(() => Dashboard.showTab('home'));
  await expect(page.locator('#home-latest-result')).toContainText(name + ' ・ ');
  await expect(page.locator('#history-list b, #history-details b, #home-latest-result b')).toHaveCount(0);
  // The raw code is still what the match list answers.
  const listed = (await velmora.api('GET', '/api/matches')).json.matches.find((x) => x.id === custom.id);
  expect(listed.map_name).toBe(code);
});

test('ticked matches show their teams and their totals; a deletion is confirmed and removes the match', async ({ page, velmora, game, pageErrors }) => {
  const first = await playShortMatch(game, velmora, { start: 1767225600 });
  const second = await playShortMatch(game, velmora, { start: 1767229200, players: { a1: { name: 'Solo Ace', hash: 'short-a1' } } });
  await installClock(page);
  await openDashboard(page, velmora);
  await openHistory(page);

  // The page's clock stands still while both boxes are ticked, however long the clicks
  // take; then the page's wait of 200 ms passes.
  const aggregateRequests = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/matches/selected-teams')) aggregateRequests.push(JSON.parse(r.postData()));
  });
  await stopClock(page);
  await page.locator(`.history-entry[data-match-id="${first.id}"] .history-tick`).check();
  await page.locator(`.history-entry[data-match-id="${second.id}"] .history-tick`).check();
  await expect(page.locator('#history-selected-count')).toHaveText('2');
  await page.clock.runFor(200);
  const strip = page.locator('#history-selected-teams');
  await expect(strip).toBeVisible();
  await expect(strip.locator('.selected-team').first()).toContainText('Alpha');
  await expect(strip.locator('.selected-team').first()).toContainText('Alpha One(wraith)');
  // Two ticks within the wait gave one request for both.
  expect(aggregateRequests.map((b) => b.match_ids)).toEqual([[first.id, second.id]]);
  await page.clock.resume();

  await page.locator('#history-aggregate').click();
  const details = page.locator('#history-details');
  await expect(details.locator('h3')).toHaveText('2件のマッチ集計結果');
  await expect(details.locator('.history-aggregate-head .hint')).toHaveText(`対象: マッチ #${first.id}, #${second.id}`);
  const teamRows = details.locator('.history-aggregate-teams tbody tr');
  await expect(teamRows).toHaveCount(2);
  await expect(teamRows.nth(0).locator('td')).toHaveText(['🥇', 'Alpha', '2', '2', '300', '2', '2', '0']);
  const playerRows = details.locator('.history-aggregate-players tbody tr');
  await expect(playerRows.nth(0).locator('td')).toHaveText(['1', 'Alpha One', 'T1', '2', '2', '300', '2', '0']);

  // Unticking the last match hides the strip at once.
  await page.locator(`.history-entry[data-match-id="${first.id}"] .history-tick`).uncheck();
  await page.locator(`.history-entry[data-match-id="${second.id}"] .history-tick`).uncheck();
  await expect(strip).toBeHidden();

  // A slow load of the first match never replaces the second one opened after it.
  let releaseFirst;
  const firstHeld = new Promise((r) => { releaseFirst = r; });
  let firstAsked = false;
  let firstAnswered = false;
  await page.route(`**/api/matches/${first.id}/team-stats`, async (route) => {
    firstAsked = true;
    await firstHeld;
    await route.continue().catch(() => {});
    firstAnswered = true;
  });
  await page.locator(`.history-entry[data-match-id="${first.id}"] .history-entry-body`).click();
  await expect.poll(() => firstAsked).toBe(true);
  await page.locator(`.history-entry[data-match-id="${second.id}"] .history-entry-body`).click();
  await expect(details.locator('h3')).toHaveText(`マッチ #${second.id} - キングスキャニオン`);
  await expect(details.locator('.points-badge')).toHaveText('保存済み');
  releaseFirst();
  await expect.poll(() => firstAnswered).toBe(true);
  await page.unroute(`**/api/matches/${first.id}/team-stats`);
  await expect(details.locator('h3')).toHaveText(`マッチ #${second.id} - キングスキャニオン`);
  await expect(page.locator(`.history-entry[data-match-id="${second.id}"]`)).toHaveClass(/active/);
  await expect(page.locator(`.history-entry[data-match-id="${first.id}"]`)).not.toHaveClass(/active/);

  // Delete the second match: the question, then the notice, the list and the server.
  let question = null;
  page.once('dialog', (d) => {
    question = d.message();
    d.dismiss();
  });
  await page.locator(`.history-entry[data-match-id="${second.id}"] .history-delete`).click();
  await expect.poll(() => question).toBe(`マッチ #${second.id} を削除してもよろしいですか？\nこの操作は取り消せません。`);
  expect(await matchIds(velmora)).toContain(second.id);
  page.once('dialog', (d) => d.accept());
  await page.locator(`.history-entry[data-match-id="${second.id}"] .history-delete`).click();
  await expectNotice(page, 'success', `マッチ #${second.id} を削除しました`);
  await expect(page.locator(`.history-entry[data-match-id="${second.id}"]`)).toHaveCount(0);
  await expect(details).toHaveText('マッチを選択すると詳細が表示されます');
  expect(await matchIds(velmora)).toEqual([first.id]);
});

test('two matches exported through the dialog import into a second fresh program', async ({ page, velmora, game, pageErrors }, testInfo) => {
  const first = await playShortMatch(game, velmora, { start: 1767225600 });
  const second = await playShortMatch(game, velmora, { start: 1767229200 });
  await openDashboard(page, velmora);
  // No save-file picker in this page: the routine falls back to a plain download.
  await page.evaluate(() => { delete window.showSaveFilePicker; });
  await openHistory(page);
  await page.locator('#history-export').click();
  await expectNotice(page, 'error', 'エクスポートするマッチにチェックを入れてください');

  // A host window that offers a native save path: the program writes the file there.
  const hostPath = testInfo.outputPath('one-match');
  await page.evaluate((p) => { window.velmoraHost = { choose_save_path: async () => p }; }, hostPath);
  await page.locator(`.history-entry[data-match-id="${first.id}"] .history-entry-body`).click();
  await page.locator('.history-export-one').click();
  await expectNotice(page, 'success', `1件をエクスポートしました: ${hostPath}.json`);
  expect(JSON.parse(fs.readFileSync(hostPath + '.json', 'utf8')).matches).toHaveLength(1);
  // The same path again is refused with the program's own message.
  pageErrors.allow(/status of 400/);
  await page.locator('.history-export-one').click();
  await expectNotice(page, 'error', 'エクスポートエラー: 同名のファイルが既に存在します');
  await page.evaluate(() => { delete window.velmoraHost; });
  await page.locator(`.history-entry[data-match-id="${second.id}"] .history-tick`).check();
  await page.locator(`.history-entry[data-match-id="${first.id}"] .history-tick`).check();
  const downloadPromise = page.waitForEvent('download');
  await page.locator('#history-export').click();
  const download = await downloadPromise;
  const today = new Date().toISOString().slice(0, 10);
  expect(download.suggestedFilename()).toBe(`マッチデータ_2件_${today}.json`);
  await expectNotice(page, 'success', '2件をエクスポートしました（ダウンロードフォルダに保存）');
  const file = testInfo.outputPath('export.json');
  await download.saveAs(file);
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  expect(doc.format).toBe('velmora_matches');
  expect(doc.matches).toHaveLength(2);

  // A second, fresh program: import the file through the dialog.
  const other = await startVelmora();
  try {
    await openDashboard(page, other);
    await openHistory(page);
    await expect(page.locator('#history-list')).toHaveText('マッチ履歴がありません');
    let question = null;
    page.once('dialog', (d) => {
      question = d.message();
      d.accept();
    });
    await page.locator('#history-import-file').setInputFiles(file);
    await expectNotice(page, 'success', 'インポート完了: 新規 2件');
    expect(question).toBe('2件のマッチをインポートしますか？');
    await expect(page.locator('#history-list .history-entry')).toHaveCount(2);
    const imported = (await other.api('GET', '/api/matches')).json.matches;
    expect(imported.map((x) => x.match_uuid).sort()).toEqual(doc.matches.map((x) => x.match.match_uuid).sort());

    // The same file again: nothing new, two skipped.
    page.once('dialog', (d) => d.accept());
    await page.locator('#history-import-file').setInputFiles(file);
    await expectNotice(page, 'success', 'インポート完了: 新規 0件、スキップ 2件（既存マッチ等）');

    // A file that is not an export is refused before anything is sent.
    const wrong = testInfo.outputPath('wrong.json');
    fs.writeFileSync(wrong, JSON.stringify({ format: 'something_else' }));
    await page.locator('#history-import-file').setInputFiles(wrong);
    await expectNotice(page, 'error', 'マッチエクスポートファイルではありません');
  } finally {
    // The page polls the program it shows: leave it before that program stops.
    await page.goto('about:blank');
    await other.stop();
  }
});

test('hostile player names stay text in the details and in the live match window', async ({ page, velmora, game, pageErrors }) => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const team = '<b onmouseover=alert(1)>Team</b>';
  const m = await playShortMatch(game, velmora, { players: { a1: { name: hostile, hash: 'evil-a1' } }, teams: { alpha: team } });
  await openDashboard(page, velmora);
  await openHistory(page);
  await page.locator(`.history-entry[data-match-id="${m.id}"] .history-entry-body`).click();
  const details = page.locator('#history-details');
  await expect(details.locator('.history-players tbody tr').first().locator('td').nth(2)).toHaveText(hostile);
  await expect(details.locator('.history-players tbody tr').first().locator('td').nth(1)).toHaveText(team);
  await expect(details.locator('.history-combat li', { hasText: '💀' })).toContainText(hostile + 'がBravo One');
  await expect(details.locator('img')).toHaveCount(0);

  // The live window during a running match (the setup and the players only).
  const live = shortMatchEvents({ start: 1767240000, players: { a1: { name: hostile, hash: 'evil-a1' } }, teams: { alpha: team } });
  const upToFight = live.events.findIndex((e) => e.type === 'SquadEliminated');
  for (const e of live.events.slice(0, upToFight)) await game.event(e.type, e.fields);
  const popupPromise = page.waitForEvent('popup');
  await page.locator('#history-live-window').click();
  const popup = await popupPromise;
  await expect(popup).toHaveTitle('マッチ（リアルタイム）');
  await expect(popup.locator('h1')).toHaveText('📊 Match Realtime');
  await expect(popup.locator('#live-status')).toHaveText(/更新中...|自動更新: 1秒ごと/);
  await expect(popup.locator('.player-name', { hasText: hostile })).toHaveCount(1);
  await expect(popup.locator('.team-name').first()).toHaveText(team);
  await expect(popup.locator('.feed li[data-type="kill"]')).toHaveText(hostile + 'がBravo Oneをキル [R-301カービン]');
  await expect(popup.locator('#live-info')).toContainText('マップ: キングスキャニオン');
  await expect(popup.locator('#live-updated')).toContainText('最終更新: ');
  expect(await popup.locator('img').count()).toBe(0);
  expect(await popup.evaluate(() => window.__pwned)).toBeUndefined();
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();

  // The match being recorded cannot be deleted: the program's message is shown.
  pageErrors.allow(/status of 409/);
  await page.locator('#history-refresh').click();
  const liveId = (await velmora.api('GET', '/api/matches/current')).json.match.id;
  page.once('dialog', (d) => d.accept());
  await page.locator(`.history-entry[data-match-id="${liveId}"] .history-delete`).click();
  await expectNotice(page, 'error', '削除に失敗しました: Active match cannot be deleted');
  await expect(page.locator(`.history-entry[data-match-id="${liveId}"]`)).toHaveCount(1);

  // Opening again brings the same window to the front.
  await page.locator('#history-live-window').click();
  expect(page.context().pages().filter((p) => p.url() === 'about:blank')).toHaveLength(1);

  // The match ends: the window goes back to waiting.
  for (const e of live.events.slice(upToFight)) await game.event(e.type, e.fields);
  await expect(popup.locator('#live-main')).toContainText('次のマッチを待機中...', { timeout: 15_000 });
  await expect(popup.locator('#live-info')).toHaveText('マップ: --リング: --経過: --');
});

test('the live match window carries on through a crash of the program and a reload of the dashboard', async ({ page, velmora, context, pageErrors }) => {
  // The dashboard's requests refused after the restart, and refused connections while the program is down.
  pageErrors.allow(/status of 403|ERR_CONNECTION_REFUSED/);
  await openDashboard(page, velmora);
  await openHistory(page);
  const [live] = await Promise.all([page.waitForEvent('popup'), page.locator('#history-live-window').click()]);
  await expect(live.locator('#live-main')).toContainText('次のマッチを待機中...');

  // The program is killed and started again: the window takes up the new token by
  // itself and shows the match that starts now.
  await velmora.restart('SIGKILL');
  const game = await connectGame(velmora);
  try {
    const match = shortMatchEvents({ start: 1767250000 });
    const upToFight = match.events.findIndex((e) => e.type === 'SquadEliminated');
    for (const e of match.events.slice(0, upToFight)) await game.event(e.type, e.fields);
    await expect(live.locator('.player-name')).toHaveCount(4, { timeout: 15_000 });
    await expect(live.locator('.team-name')).toHaveText(['Alpha', 'Bravo']);

    // The dashboard asks to be reloaded; its reload leaves the window running, and the
    // button of the reloaded page only brings it to the front.
    await Promise.all([page.waitForResponse((r) => r.status() === 403), page.locator('#history-refresh').click()]);
    await page.locator('#restart-notice-reload').click();
    await page.waitForFunction(() => performance.getEntriesByName('dashboard-ready').length > 0 && !document.getElementById('restart-notice'));
    await dashboardStarted(page);
    let opened = 0;
    context.on('page', () => opened++);
    await openHistory(page);
    await page.locator('#history-live-window').click();
    expect(opened).toBe(0);
    for (const e of match.events.slice(upToFight)) await game.event(e.type, e.fields);
    await expect(live.locator('#live-main')).toContainText('次のマッチを待機中...', { timeout: 15_000 });
    await expect(live.locator('#live-main .error')).toHaveCount(0);
  } finally {
    await game.close();
  }
});
