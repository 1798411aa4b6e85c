// The overlay pages at the size streaming software shows them, against the running
// program: test-mode samples, notices from the test route, a page left open through
// many notices, the settings view, and a program restart under open pages.
'use strict';
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');
const { connectGame, waitFor } = require('../support/velmora');
const { installClock, stopClock, afterPageWaits } = require('../support/clock');

// How long a notice from the program stays on the notice page.
const NOTICE_MS = 5200;
// The stats pages read their data every 5 s; the notice page reconnects 2 s after a drop.
const STATS_POLL_MS = 5000;
const RECONNECT_MS = 2000;

test.use({ viewport: { width: 1920, height: 1080 } });

// A player entity of the game's events.
function player(hash, name, teamId, teamName) {
  return { nucleusHash: hash, name, teamId, teamName, hardwareName: 'PC(Steam)', squadIndex: 0, character: 'wraith', currentHealth: 100, maxHealth: 100, shieldHealth: 50, shieldMaxHealth: 75 };
}
const A1 = player('ov-a1', 'Alpha One', 2, 'Alpha');
const A2 = player('ov-a2', 'Alpha Two', 2, 'Alpha');
const B1 = player('ov-b1', 'Bravo One', 3, 'Bravo');
const B2 = player('ov-b2', 'Bravo Two', 3, 'Bravo');

// The start of a match: setup, four players of two teams, play.
async function startMatch(game, t0) {
  await game.event('MatchSetup', { timestamp: t0, map: 'mp_rr_canyonlands_hu', playlistName: 'Custom Duos', serverId: 'overlay-' + t0 });
  await game.event('GameStateChanged', { timestamp: t0 + 1, state: 'WaitingForPlayers' });
  for (const p of [A1, A2, B1, B2]) await game.event('PlayerConnected', { timestamp: t0 + 2, player: p });
  await game.event('GameStateChanged', { timestamp: t0 + 10, state: 'Playing' });
}

test('every overlay page draws its sample in test mode without asking the program', async ({ page, velmora, pageErrors }) => {
  const apiRequests = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) apiRequests.push(r.url());
  });

  await page.goto(velmora.url + '/overlay/live?test=1');
  await expect(page).toHaveTitle('Hollowfall オーバーレイ集計');
  await expect(page.locator('.ribbon .live-mark')).toHaveText('LIVE');
  await expect(page.locator('.ribbon')).toContainText('RING3');
  await expect(page.locator('.panel-teams tbody tr')).toHaveCount(5);
  await expect(page.locator('.panel-players tbody tr')).toHaveCount(5);
  await expect(page.locator('.panel-teams tbody tr').first()).toContainText('CRIMSON FANG');
  await expect(page.locator('.panel-teams tr.out')).toHaveCount(1);
  expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgba(0, 0, 0, 0)');

  await page.goto(velmora.url + '/overlay/latest?test=1');
  await expect(page.locator('.panel-summary .summary-cell')).toHaveCount(4);
  await expect(page.locator('.panel-weapons tbody tr')).toHaveCount(5);
  await expect(page.locator('.panel-items tbody tr')).toHaveCount(4);
  await expect(page.locator('.panel-weapons tbody tr').first()).toContainText('R-301 Carbine');

  await page.goto(velmora.url + '/overlay/observer?test=1');
  await expect(page.locator('.empty-box')).toHaveText('設定画面でオブザーバーを選択し、保存してください');
  await page.goto(velmora.url + '/overlay/observer?test=1&observer=someone-else');
  await expect(page.locator('.panel-observer .target-name')).toHaveText('Kaito ・ wraith');
  await expect(page.locator('.panel-observer .slot-row')).toHaveCount(5);
  await expect(page.locator('.slot[data-slot="backpack"]')).toHaveClass(/frame-purple/);
  await expect(page.locator('img')).toHaveCount(0);

  expect(apiRequests).toEqual([]);
});

test('a test notice appears with its title and leaves again', async ({ page, velmora, pageErrors }) => {
  await installClock(page);
  await page.goto(velmora.url + '/overlay?controls=1&autotest=1');
  await expect(page).toHaveTitle('Hollowfall オーバーレイ');
  // The automatic test after the first connection proves the page is connected.
  const first = page.locator('.event-card.event-squad_eliminated');
  await expect(first.locator('.event-title')).toHaveText('チーム 1 全滅');
  await expect(first.locator('.event-meta')).toHaveText('チーム 1');
  await expect(first).toHaveClass(/visible/);

  // A notice from the route waits its turn, then shows as the spinning kill leader card.
  // The page's clock stands still from here: each card stays until the test moves it on.
  await stopClock(page);
  expect((await velmora.api('POST', '/api/overlay/test', { type: 'kill_leader' })).json).toEqual({ success: true });
  await page.clock.runFor(NOTICE_MS);
  const leader = page.locator('.event-card.event-kill_leader');
  await expect(leader.locator('.event-title')).toHaveText('キルリーダー');
  await expect(leader.locator('.event-message')).toHaveText('Test_Player がキルリーダー / 7キル');
  await expect(leader.locator('.event-badge')).toHaveText('7KILLS');
  await expect(leader).toHaveClass(/spin-card/);
  await expect(page.locator('.event-card')).toHaveCount(1);
  await page.clock.runFor(NOTICE_MS);
  await expect(leader).toHaveCount(0);
  await expect(page.locator('.event-card')).toHaveCount(0);
  await page.clock.resume();

  // The page's own buttons send test notices.
  await page.locator('.test-controls button', { hasText: 'リスポーン' }).click();
  await expect(page.locator('.event-card.event-respawn .event-message')).toHaveText('Test_Player が Test_Mate をリスポーン');
});

test('a notice page left open through 500 notices keeps its page bounded', async ({ page, velmora, pageErrors }) => {
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
  await page.goto(velmora.url + '/overlay?autotest=1');
  await expect(page.locator('.event-card')).toHaveCount(1);
  const baseline = await page.evaluate(() => document.getElementsByTagName('*').length);
  for (let i = 0; i < 500; i++) {
    const r = await velmora.api('POST', '/api/overlay/test', { type: i % 2 ? 'kill_milestone' : 'respawn' });
    expect(r.status).toBe(200);
    if (i % 100 === 99) {
      const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
      expect(nodes).toBeLessThanOrEqual(baseline + 4);
    }
  }
  await waitFor(() => warnings.some((w) => w.includes('Overlay queue full; dropped the oldest event')), { what: 'the full queue to drop' });
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  expect(nodes).toBeLessThanOrEqual(baseline + 4);
  await expect(page.locator('.event-card')).toHaveCount(1);
});

test('the settings view saves the observer and settings and shows the seven URLs, with copy and preview', async ({ page, velmora, game, pageErrors }) => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await game.reply('customMatch_GetLobbyPlayers', 'CustomMatch_LobbyPlayers', {
    playerToken: 'T', players: [
      { name: 'Caster', teamId: 1, nucleusHash: 'cast-hash-0001' },
      { name: '<b>Evil</b>', teamId: 1, nucleusHash: '' },
      { name: 'Runner', teamId: 2, nucleusHash: 'run-1' },
    ],
  });
  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('overlaySettings'));
  const view = page.locator('#view-overlaySettings');
  await expect(view.locator('h2')).toHaveText('オーバーレイ設定');
  const entries = view.locator('.overlay-url-entry');
  await expect(entries).toHaveCount(7);
  await expect(entries.locator('h4')).toHaveText([
    'イベント通知', '現在順位・選手戦績', '最新マッチ集計', 'オブザーバー視点・所持アイテム', '配信HUD（推奨）', '総合順位（試合間）', 'チャンピオン',
  ]);
  const select = page.locator('#overlay-observer-select');
  await expect(select.locator('option')).toHaveText(['オブザーバーを選択（必須）', '<b>Evil</b>（ハッシュ未取得・再取得してください）', 'Caster']);

  // Saving without an observer sends nothing.
  let posts = 0;
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/overlay/settings')) posts++;
  });
  await page.locator('#overlay-save').click();
  await expectNotice(page, 'error', 'ロビーのオブザーバーを選択してください（必須）');
  expect(posts).toBe(0);

  // Choosing an observer leaves the observer URL empty until the save.
  await select.selectOption('cast-hash-0001');
  const observerURL = entries.nth(3).locator('input.overlay-url');
  await expect(observerURL).toHaveValue('');
  await expect(view.locator('.observer-status')).toHaveText('まだ保存されていません。「設定を保存」を押すとURLが利用できます。');
  const form = page.locator('#overlay-form');
  await form.locator('[name=live_team_limit]').fill('20');
  await form.locator('[name=refresh_seconds]').fill('');
  await form.locator('[name=latest_item_stats]').uncheck();
  await form.locator('[name=hud_side]').selectOption('right');
  await page.locator('#overlay-save').click();
  await expectNotice(page, 'success', 'オーバーレイ設定を保存しました');

  const base = velmora.url;
  await expect.poll(() => entries.locator('input.overlay-url').evaluateAll((inputs) => inputs.map((i) => i.value))).toEqual([
    base + '/overlay', base + '/overlay/live', base + '/overlay/latest', base + '/overlay/observer?observer=cast-hash-0001',
    base + '/overlay/hud?observer=cast-hash-0001', base + '/overlay/results', base + '/overlay/champion',
  ]);
  await expect(view.locator('.observer-status')).toHaveText('保存済みのハッシュとURLを使用します。次回のカスタムでも再設定は不要です。');
  await expect(view.locator('.saved-observers summary')).toHaveText('保存済みURL（1件・次回も使用可能）');
  const saved = (await velmora.api('GET', '/api/overlay/settings')).json.settings;
  expect(saved).toMatchObject({
    observer_hash: 'cast-hash-0001', observer_name: 'Caster', live_team_limit: 20, refresh_seconds: 5,
    latest_item_stats: false, hud_side: 'right', saved_observers: [{ nucleus_hash: 'cast-hash-0001', name: 'Caster' }],
  });

  // Copy puts the URL on the clipboard.
  await entries.nth(3).locator('.overlay-copy').first().click();
  await expectNotice(page, 'success', 'オーバーレイURLをコピーしました');
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(base + '/overlay/observer?observer=cast-hash-0001');

  // The preview shows the live overlay's sample in a frame and blanks it when closed.
  await entries.nth(1).locator('.overlay-test').click();
  const dialog = page.locator('#overlay-preview');
  await expect(dialog).toBeVisible();
  await expect(dialog.locator('.preview-choice')).toHaveCount(7);
  await expectNotice(page, 'success', '現在順位・選手戦績 のテスト表示を読み込みました');
  const frame = page.frameLocator('#overlay-preview-frame');
  await expect(frame.locator('.panel-teams tbody tr')).toHaveCount(5);
  expect(await page.locator('#overlay-preview-frame').getAttribute('src')).toMatch(/\/overlay\/live\?test=1&_preview=\d+$/);
  await dialog.locator('.preview-choice').nth(3).click();
  await expect(frame.locator('.panel-observer')).toBeVisible();
  await page.locator('#overlay-preview-close').click();
  await expect(dialog).toBeHidden();
  // The frame is blanked by the dialog's close event, which comes a moment after it hides.
  await expect(page.locator('#overlay-preview-frame')).toHaveAttribute('src', 'about:blank');
});

test('after a program restart the open pages come back without a reload', async ({ browser, velmora, pageErrors, page }) => {
  const notices = page;
  await installClock(notices);
  await notices.goto(velmora.url + '/overlay?autotest=1');
  await expect(notices.locator('.event-card')).toHaveCount(1);
  const live = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  const liveErrors = [];
  live.on('pageerror', (e) => liveErrors.push(e.message));
  await installClock(live);
  await live.goto(velmora.url + '/overlay/live');
  const oldToken = velmora.token;

  // The notice page's clock stands still while the program is down, however long it
  // takes to start again: the page tries to reconnect only once it is back.
  await stopClock(notices);
  await velmora.stop();
  await velmora.start();
  expect(velmora.token).not.toBe(oldToken);
  await notices.clock.resume();

  // The notice page reconnects by itself (its clock moved over its wait before each
  // try): a notice sent now reaches it.
  await waitFor(async () => {
    await notices.clock.fastForward(RECONNECT_MS);
    await velmora.api('POST', '/api/overlay/test', { type: 'kill_milestone' });
    return (await notices.locator('.event-card.event-kill_milestone').count()) > 0;
  }, { intervalMs: 500, what: 'the notice page to reconnect' });
  await expect(notices.locator('.event-card.event-kill_milestone .event-title')).toHaveText('5キル');

  // The live page renews its token: its data requests are accepted again.
  let renewed = false;
  live.on('response', (r) => {
    if (r.url().endsWith('/api/overlay/live-data') && r.status() !== 403 && r.request().headers()['x-hollowfall-token'] === velmora.token) renewed = true;
  });
  await afterPageWaits(live, STATS_POLL_MS, () => renewed, { timeout: 15_000 }).toBe(true);
  // ... and draws the match that starts now.
  const game = await connectGame(velmora);
  try {
    await startMatch(game, 1767232800);
    await afterPageWaits(live, STATS_POLL_MS, () => live.locator('.ribbon .live-mark').allTextContents(), { timeout: 15_000 }).toEqual(['LIVE']);
    await expect(live.locator('.panel-teams tbody tr')).toHaveCount(2);
  } finally {
    await game.close();
    await live.close();
  }
  expect(liveErrors).toEqual([]);
});

test('the stats pages follow a match played through the game: standings, the winner, then the finished match', async ({ page, browser, velmora, game, pageErrors }) => {
  await installClock(page);
  await page.goto(velmora.url + '/overlay/live');
  const latest = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await installClock(latest);
  await latest.goto(velmora.url + '/overlay/latest');
  // No match yet: both pages stay empty and transparent, never an error box.
  await expect(page.locator('#overlay-root')).toBeEmpty();
  await expect(latest.locator('#overlay-root')).toBeEmpty();

  const t0 = 1767225600;
  await startMatch(game, t0);
  await game.event('PlayerDamaged', { timestamp: t0 + 70, attacker: A1, victim: B1, weapon: 'R-301 Carbine', damageInflicted: 150 });
  await game.event('PlayerKilled', { timestamp: t0 + 72, attacker: A1, victim: B1, awardedTo: A1, weapon: 'R-301 Carbine' });
  await game.event('InventoryUse', { timestamp: t0 + 73, player: A2, item: 'Syringe', quantity: 1 });
  await game.event('InventoryUse', { timestamp: t0 + 74, player: A1, item: 'ShieldBattery(Level2)', quantity: 2 });
  await game.event('SquadEliminated', { timestamp: t0 + 80, players: [B1, B2], placement: 2 });

  // The map shows by its display name; the winner leads the live standings; the
  // eliminated squad is out at #2 (the last of the events, read at one of the page's polls).
  const rows = page.locator('.panel-teams tbody tr');
  await afterPageWaits(page, STATS_POLL_MS, () => page.locator('.panel-teams tbody tr.out').count()).toBe(1);
  await expect(page.locator('.ribbon .chip').first()).toHaveText('キングスキャニオン');
  await expect(page.locator('.panel-teams .panel-aside')).toHaveText('キングスキャニオン');
  await expect(rows).toHaveCount(2);
  await expect(rows.nth(0).locator('.primary')).toHaveText('Alpha');
  await expect(rows.nth(0).locator('.kills .crown')).toHaveCount(1);
  await expect(rows.nth(1).locator('.primary')).toHaveText('Bravo');
  await expect(rows.nth(1)).toHaveClass('out');
  await expect(rows.nth(1).locator('.placement')).toHaveText('#2 ・ ');
  await expect(page.locator('.panel-players tbody tr').first().locator('.primary')).toHaveText('Alpha One');

  await game.event('MatchStateEnd', { timestamp: t0 + 90, state: 'Resolution', winners: [A1, A2] });
  // Once the match is stored the live page goes empty and the latest page shows it.
  await afterPageWaits(page, STATS_POLL_MS, () => page.locator('#overlay-root').innerHTML(), { timeout: 15_000 }).toBe('');
  await afterPageWaits(latest, STATS_POLL_MS, async () => (await latest.locator('.panel-summary .summary-cell').allTextContents())[0], { timeout: 15_000 })
    .toBe('MAPキングスキャニオン');
  await expect(latest.locator('.panel-summary .summary-cell').nth(2)).toHaveText('KILLS1');
  await expect(latest.locator('.panel-weapons tbody tr').first().locator('.primary')).toHaveText('R-301 Carbine');
  // Item names as the dashboard shows them: no level, the Japanese name when known.
  await expect(latest.locator('.panel-items tbody tr .primary')).toHaveText(['ShieldBattery', '注射器']);
  // The same reply again redraws nothing.
  await latest.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((list) => { window.__mutations += list.length; }).observe(document.getElementById('overlay-root'), { childList: true, subtree: true, characterData: true, attributes: true });
  });
  let replies = 0;
  latest.on('requestfinished', (r) => {
    if (r.url().endsWith('/api/overlay/latest-data')) replies++;
  });
  await afterPageWaits(latest, STATS_POLL_MS, () => replies).toBeGreaterThanOrEqual(2);
  expect(await latest.evaluate(() => window.__mutations)).toBe(0);
  await latest.close();
});

test('the observer page follows the saved observer on its refresh signal', async ({ page, velmora, game, pageErrors }) => {
  await game.reply('customMatch_GetLobbyPlayers', 'CustomMatch_LobbyPlayers', { playerToken: 'T', players: [{ name: 'Caster', teamId: 1, nucleusHash: 'obs-1' }] });
  await velmora.api('GET', '/api/overlay/settings?refresh=1');
  // Polling once a minute: what the page shows within the test's waits came by the signal.
  const saved = await velmora.api('POST', '/api/overlay/settings', { observer_hash: 'obs-1', refresh_seconds: 60 });
  expect(saved.status).toBe(200);

  const t0 = 1767229200;
  await startMatch(game, t0);
  await game.event('InventoryPickUp', { timestamp: t0 + 20, player: A1, item: 'Backpack (Level 3)', quantity: 1 });
  await game.event('InventoryPickUp', { timestamp: t0 + 21, player: A1, item: 'Shield Cell', quantity: 4 });
  await page.goto(velmora.url + '/overlay/observer');
  await expect(page.locator('#overlay-root')).toBeEmpty();
  await game.event('ObserverSwitched', { timestamp: t0 + 30, observer: { nucleusHash: 'obs-1', name: 'Caster', teamId: 1 }, target: A1 });
  await expect(page.locator('.panel-observer .target-name')).toHaveText('Alpha One ・ wraith');
  await expect(page.locator('.panel-observer .target-team')).toHaveText('TEAM 1');
  // The watched player's items: the level-3 backpack and four shield cells.
  await expect(page.locator('.slot[data-slot="backpack"]')).toHaveClass(/frame-purple/);
  await expect(page.locator('.slot[data-slot="backpack"] .slot-amount')).toHaveText('Lv.3');
  await expect(page.locator('.slot[data-slot="shieldcell"] .slot-amount')).toHaveText('×4');
  await expect(page.locator('.slot-row')).toHaveCount(2);
  await game.event('ObserverSwitched', { timestamp: t0 + 31, observer: { nucleusHash: 'obs-1', name: 'Caster', teamId: 1 }, target: B2 });
  await expect(page.locator('.panel-observer .target-name')).toHaveText('Bravo Two ・ wraith');
  await expect(page.locator('.panel-observer .target-team')).toHaveText('TEAM 2');
  await expect(page.locator('.slot-row')).toHaveCount(0);
});

test('names from the game show as text on the notice page', async ({ page, velmora, game, pageErrors }) => {
  const EVIL = '<img src=x onerror="window.__xss=1">';
  await page.goto(velmora.url + '/overlay?autotest=1');
  await expect(page.locator('.event-card')).toHaveCount(1);
  await startMatch(game, 1767236400);
  const evil = player('ov-evil', EVIL, 2, '<b>Team</b>');
  await game.event('PlayerKilled', { timestamp: 1767236480, attacker: evil, victim: B1, awardedTo: evil, weapon: 'Wingman' });
  const card = page.locator('.event-card.event-kill');
  await expect(card.locator('.event-message')).toHaveText(EVIL + ' が Bravo One を撃破', { timeout: 10_000 });
  await expect(card.locator('.event-meta')).toHaveText('<b>Team</b>');
  await expect(page.locator('#event-stack img, #event-stack b')).toHaveCount(0);
  expect(await page.evaluate(() => window.__xss)).toBeUndefined();
});
