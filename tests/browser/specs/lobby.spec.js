// The lobby, map and rules, banned legends and chat views against the fake game.
'use strict';
const { test, expect, openDashboard, dashboardStarted, expectNotice } = require('../support/fixtures');
const { installClock, afterPageWaits } = require('../support/clock');

const EVIL = '<img src=x onerror="window.__xss=1">';
const LOBBY = {
  playerToken: 'JOIN42',
  players: [
    { name: 'Alpha', teamId: 2, nucleusHash: 'abcdef1234567890', hardwareName: 'PlayStation 5' },
    { name: EVIL, teamId: 5, nucleusHash: '99999999zz', hardwareName: 'PC' },
    { name: 'Watcher', teamId: 1, hardwareName: 'Xbox Series X' },
    { teamId: 0, hardwareName: '' },
  ],
};

async function openView(page, id) {
  await page.evaluate((v) => Dashboard.showTab(v), id);
  await expect(page.locator('#view-' + id)).toBeVisible();
}

// The game answers before the page opens, so the page's quiet first read finds the lobby.
test('create the lobby, read the players and send team, kick and chat commands', async ({ page, velmora, game, pageErrors }) => {
  await game.reply('customMatch_GetLobbyPlayers', 'CustomMatch_LobbyPlayers', LOBBY);
  await openDashboard(page, velmora);
  await openView(page, 'lobby');

  const from = game.requests.length;
  await page.locator('#lobby-create').click();
  await game.waitForRequest('customMatch_CreateLobby', () => true, { from });
  await expectNotice(page, 'success', 'ロビー作成要求を送信しました。');
  // A second later the lobby is read again, quietly.
  await game.waitForRequest('customMatch_GetLobbyPlayers', () => true, { from });
  await expect(page.locator('#lobby-players .player-group')).toHaveCount(4);

  await page.locator('#lobby-reload').click();
  await expectNotice(page, 'success', 'ロビーを更新しました - 4 人のプレイヤー');
  const groups = page.locator('#lobby-players .player-group h4');
  await expect(groups).toHaveText(['チーム 1（1人）', 'チーム 4（1人）', 'オブザーバー（1人）', '未割り当て（1人）']);
  const first = page.locator('#lobby-players .player-group').nth(0);
  await expect(first.locator('.player-name')).toHaveText('Alpha');
  await expect(first.locator('.player-platform')).toHaveText('PS5');
  await expect(first.locator('.player-hash')).toHaveText('abcdef12...');
  await expect(page.locator('#lobby-players .player-group').nth(2).locator('.player-platform')).toHaveText('Xbox');
  const unassigned = page.locator('#lobby-players .player-group').nth(3);
  await expect(unassigned.locator('.player-name')).toHaveText('不明');
  await expect(unassigned.locator('.player-platform')).toHaveText('???');
  await expect(page.locator('#team-select option').nth(0)).toHaveText('オブザーバー (1/3)');
  await expect(page.locator('#team-select option')).toHaveCount(21);
  await expect(page.locator('#team-select option[value="2"]')).toHaveText('チーム 1 (1/3)');

  // Move a player to team 3 (game team id 4).
  await page.locator('#team-select').selectOption('4');
  await page.locator('#team-form [name=targetHardwareName]').fill('PC');
  await page.locator('#team-form summary').click();
  await page.locator('#team-form [name=targetNucleusHash]').fill('99999999zz');
  await page.locator('#team-form button[type=submit]').click();
  const setTeam = await game.waitForRequest('customMatch_SetTeam');
  expect(setTeam.fields).toEqual({ teamId: 4, targetHardwareName: 'PC', targetNucleusHash: '99999999zz' });
  await expect(page.locator('#team-form button[type=submit]')).toHaveText('チームに割り当て');

  await page.locator('#kick-form [name=targetHardwareName]').fill('PC');
  await page.locator('#kick-form [name=targetNucleusHash]').fill('abc');
  await page.locator('#kick-form button[type=submit]').click();
  const kick = await game.waitForRequest('customMatch_KickPlayer');
  expect(kick.fields).toEqual({ targetHardwareName: 'PC', targetNucleusHash: 'abc' });

  await page.locator('#ready-on').click();
  const ready = await game.waitForRequest('customMatch_SetReady');
  expect(ready.fields).toEqual({ isReady: true });

  await openView(page, 'chat');
  await page.locator('#chat-text').fill('試合開始まで 5 分 <b>');
  await page.locator('#chat-form button[type=submit]').click();
  const chat = await game.waitForRequest('customMatch_SendChat');
  expect(chat.fields).toEqual({ text: '試合開始まで 5 分 <b>' });
  await expectNotice(page, 'success', 'アクションが正常に完了しました');

  // Name candidates of the diagnostics view fill the suggestions of both forms.
  await openView(page, 'maintenance');
  await page.locator('#reload-name-candidates').click();
  await expect(page.locator('#hardware-names option')).toHaveCount(3);
  await expect(page.locator('#nucleus-hashes option')).toHaveCount(2);
});

test('a player name made of markup shows as text in the lobby and the player window', async ({ page, velmora, game, pageErrors }) => {
  await game.reply('customMatch_GetLobbyPlayers', 'CustomMatch_LobbyPlayers', LOBBY);
  await installClock(page);
  await openDashboard(page, velmora);
  await openView(page, 'lobby');
  await page.locator('#lobby-reload').click();
  await expect(page.locator('#lobby-players .player-name', { hasText: EVIL })).toHaveCount(1);
  await expect(page.locator('#lobby-players img')).toHaveCount(0);

  const [popup] = await Promise.all([page.waitForEvent('popup'), page.locator('#lobby-player-window').click()]);
  await expect(popup.locator('#players .player-name', { hasText: EVIL })).toHaveCount(1);
  await expect(popup.locator('img')).toHaveCount(0);
  // The window reads the lobby every 2 seconds on its own: it goes on after the
  // dashboard page is reloaded, and the button of the reloaded page only brings it to
  // the front.
  await page.reload();
  await dashboardStarted(page);
  await game.reply('customMatch_GetLobbyPlayers', 'CustomMatch_LobbyPlayers', { players: [{ name: 'Newcomer', teamId: 3, nucleusHash: 'n1', hardwareName: 'PC' }] });
  await afterPageWaits(page, 2000, () => popup.locator('#players .player-name').allTextContents()).toEqual(['Newcomer']);
  let opened = 0;
  page.context().on('page', () => opened++);
  await openView(page, 'lobby');
  await page.locator('#lobby-player-window').click();
  await expect(popup.locator('#players .player-name')).toHaveText(['Newcomer']);
  expect(opened).toBe(0);
  expect(await popup.evaluate(() => window.__xss)).toBeUndefined();
  await popup.close();
  expect(await page.evaluate(() => window.__xss)).toBeUndefined();
});

test('map and rules: catalogue choices, required map, unregistered playlist, adding a map', async ({ dashboard: page, game, velmora }) => {
  await openView(page, 'settings');
  await expect(page.locator('#mode-select option')).toHaveText(['モードを選択', 'バトロワ：トリオ', 'バトロワ：デュオ']);
  await expect(page.locator('#map-select')).toBeDisabled();
  await expect(page.locator('#settings-form [name=selfAssign]')).toBeChecked();
  await expect(page.locator('#settings-form [name=aimAssist]')).toBeChecked();
  await expect(page.locator('#settings-form [name=adminChat]')).not.toBeChecked();

  // A mode without a map sends nothing.
  await page.locator('#mode-select').selectOption('バトロワ：デュオ');
  await expect(page.locator('#map-select')).toBeEnabled();
  await expect(page.locator('#map-select option').nth(1)).toHaveText("World's Edge (duo_des_hu_cm)");
  const from = game.requests.length;
  await page.locator('#settings-apply').click();
  await expectNotice(page, 'warning', 'モードとマップを選択してください');

  await page.locator('#map-select').selectOption('duo_moon_cm');
  await page.locator('#settings-form [name=anonMode]').check();
  await page.locator('#settings-form [name=aimAssist]').uncheck();
  await page.locator('#settings-apply').click();
  const set = await game.waitForRequest('customMatch_SetSettings', () => true, { from });
  expect(set.fields).toEqual({ playlistName: 'duo_moon_cm', selfAssign: true, anonMode: true });
  expect(game.requests.slice(from).filter((r) => r.action === 'customMatch_SetSettings')).toHaveLength(1);

  // The game's current playlist outside the catalogue is kept and applied as it is.
  await game.reply('customMatch_GetSettings', 'CustomMatch_SetSettings', { playlistName: 'Private_Test', adminChat: true });
  await page.locator('#settings-load').click();
  await expect(page.locator('#map-select option:checked')).toHaveText('未登録 (Private_Test)');
  await expect(page.locator('#settings-summary')).toContainText('未登録');
  await expect(page.locator('#settings-form [name=adminChat]')).toBeChecked();
  const from2 = game.requests.length;
  await page.locator('#settings-apply').click();
  const again = await game.waitForRequest('customMatch_SetSettings', () => true, { from: from2 });
  expect(again.fields.playlistName).toBe('Private_Test');

  // A catalogue playlist written in another case selects its mode and map.
  await game.reply('customMatch_GetSettings', 'CustomMatch_SetSettings', { playlistName: 'DES_HU_CM' });
  await page.locator('#settings-load').click();
  await expect(page.locator('#mode-select')).toHaveValue('バトロワ：トリオ');
  await expect(page.locator('#map-select')).toHaveValue('des_hu_cm');

  // Adding a mode and map.
  await page.locator('#playlist-add-open').click();
  await page.locator('#playlist-form [name=modeName]').fill('ランク練習');
  await page.locator('#playlist-form [name=mapName]').fill('');
  await page.locator('#playlist-form button[type=submit]').click();
  await expectNotice(page, 'warning', 'モード名・マップ名・プレイリスト名を入力してください');
  await page.locator('#playlist-form [name=mapName]').fill('Olympus');
  await page.locator('#playlist-form [name=playlistName]').fill('oly_rank');
  await page.locator('#playlist-form button[type=submit]').click();
  await expectNotice(page, 'success', 'マップを追加しました');
  await expect(page.locator('#playlist-dialog')).toBeHidden();
  await expect(page.locator('#mode-select')).toHaveValue('ランク練習');
  await expect(page.locator('#map-select')).toHaveValue('oly_rank');
  const modes = (await velmora.api('GET', '/get_playlist_modes')).json.modes;
  expect(modes[2]).toEqual({ mode_name: 'ランク練習', maps: [{ map_name: 'Olympus', playlist_name: 'oly_rank' }] });
});

test('banned legends: cards from the game, toggle, clear, apply', async ({ dashboard: page, game }) => {
  await game.reply('customMatch_GetLegendBanStatus', 'CustomMatch_LegendBanStatus', { legends: [
    { name: 'Wraith', reference: 'wraith', banned: true },
    { name: EVIL, reference: 'evil' },
    { name: 'Bangalore', reference: 'bangalore' },
  ] });
  await openView(page, 'legends');
  await page.locator('#legends-load').click();
  await expect(page.locator('#legends-banned')).toContainText('Wraith');
  await expect(page.locator('#legend-cards .legend-card')).toHaveCount(3);
  await expect(page.locator('#legend-cards img')).toHaveCount(0);
  await expect(page.locator('#legend-cards .chosen')).toHaveText(['Wraith']);
  await page.locator('#legend-cards [data-reference="bangalore"]').click();
  await page.locator('#legends-apply').click();
  const ban = await game.waitForRequest('customMatch_SetLegendBan');
  expect(ban.fields).toEqual({ legendRefs: ['wraith', 'bangalore'] });

  const from = game.requests.length;
  await page.locator('#legends-clear').click();
  await expect(page.locator('#legend-cards .chosen')).toHaveCount(0);
  await page.locator('#legends-apply').click();
  const lift = await game.waitForRequest('customMatch_SetLegendBan', () => true, { from });
  expect(lift.fields.legendRefs || []).toEqual([]);
  expect(await page.evaluate(() => window.__xss)).toBeUndefined();
});

test('camera buttons send the point of interest and coordinates', async ({ dashboard: page, game, pageErrors }) => {
  pageErrors.allow(/status of 501/);
  await openView(page, 'camera');
  for (const [poi, name] of [['3', 'KILL_LEADER'], ['4', 'CLOSEST_ENEMY'], ['1', 'NEXT'], ['2', 'PREVIOUS']]) {
    const from = game.requests.length;
    await page.locator(`[data-camera-poi="${poi}"]`).click();
    const cam = await game.waitForRequest('changeCam', () => true, { from });
    expect(cam.fields).toEqual({ poi: name });
  }
  // This game protocol carries no camera positions: the program says so.
  await page.locator('#camera-position-form [name=x]').fill('12.5');
  await page.locator('#camera-position-form button[type=submit]').click();
  await expectNotice(page, 'error', 'エラー: ');
});
