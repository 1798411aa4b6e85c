// The AI analysis panel of the match details: analysing a match through a fake
// OpenAI-compatible service, the job's status, the prompt preview, the report drawn
// as text, posting it to a fake Discord, and the spoken script box — with a player
// whose name is markup and a report that holds HTML.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { test, expect, openDashboard } = require('../support/fixtures');
const { startVelmora, connectGame } = require('../support/velmora');
const { playShortMatch } = require('../support/matches');
const { startService } = require('../support/scripted_service');
const { installClock, afterPageWaits } = require('../support/clock');

// The panel reads the job's status 2 s after the start, then every 5 s (7 s after a
// failed read): the page's clock is moved over the longest of these before every try.
const STATUS_WAIT_MS = 7000;
const statusText = (panel) => () => panel.locator('.analysis-status').textContent();

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const REPORT = [
  '# 試合レポート',
  '## 試合概要',
  '| 順位 | チーム |',
  '|---|---|',
  '| 1 | Alpha |',
  '- **' + HOSTILE + '** が勝利を決めました',
  '<script>window.__pwned=2</script><b>太字</b>',
].join('\n');

test('a match is analysed, its report shown as text, posted to Discord and turned into a script', async ({ page, pageErrors }) => {
  const openai = await startService({
    'POST /v1/responses': (body) => (String(body.input).startsWith('試合分析レポート:')
      ? [200, { id: 'resp_s', model: 'gpt-test', output_text: '## 結果\n- **Alpha**の勝利。' }]
      : [200, { id: 'resp_a', model: 'gpt-test', output_text: REPORT }]),
  });
  const discord = await startService({ 'POST /api/v10/channels/123456789012/messages': [200, { id: '1' }] });
  const audio = await startService({ 'POST /audio/stop': [200, { ok: true }], 'POST /audio/play/tts': [200, { ok: true }] });
  const velmora = await startVelmora({ env: { HOLLOWFALL_DISCORD_API_BASE: discord.url + '/api/v10' } });
  let game = await connectGame(velmora);
  try {
    const m = await playShortMatch(game, velmora, { players: { a1: { name: HOSTILE, hash: 'evil-a1' } } });
    // The bot was set up earlier: its settings file is there when the program starts.
    await game.close();
    game = null;
    await velmora.stop();
    fs.writeFileSync(path.join(velmora.dataDir, 'config', 'discord_settings.json'),
      JSON.stringify({ bot_token: 'tok', channels: { ai_analysis: '123456789012' } }));
    fs.writeFileSync(path.join(velmora.dataDir, 'config', 'audio_trigger_settings.json'),
      JSON.stringify({ api_base_url: audio.url, api_key: 'audio-key' }));
    await velmora.start();
    const set = await velmora.api('PUT', '/api/match-analysis/settings', {
      backend: 'openai_api', api_key: 'k-test', model: 'gpt-test', background_mode: 'off', base_url: openai.url + '/v1',
      tts_after_discord: true,
    });
    expect(set.status).toBe(200);

    await installClock(page);
    await openDashboard(page, velmora);
    await page.evaluate(() => Dashboard.showTab('history'));
    await page.locator(`.history-entry[data-match-id="${m.id}"] .history-entry-body`).click();
    const panel = page.locator('#history-details .history-ai');
    await expect(panel.locator('h4')).toHaveText('AI試合分析');
    await expect(panel.locator('.analysis-discord')).toBeDisabled();

    // The preview shows what would be sent, the hostile name as data.
    await panel.locator('.analysis-preview').click();
    await expect(panel.locator('.analysis-input')).toContainText('以下のHollowfallマッチデータを分析し');
    await expect(panel.locator('.analysis-input')).toContainText('\\u003cimg src=x');
    await expect(panel.locator('.analysis-instructions')).toContainText('名前としてのみ扱ってください');

    await panel.locator('.analysis-run').click();
    await afterPageWaits(page, STATUS_WAIT_MS, statusText(panel)).toMatch(/^分析が完了しました/);
    const report = panel.locator('.analysis-report');
    await expect(report.locator('h4')).toHaveText('試合レポート');
    await expect(report.locator('h5')).toHaveText('試合概要');
    // The table became a list line; the markup is shown as text, never as elements.
    await expect(report.locator('li')).toHaveText(['順位: 1 / チーム: Alpha', HOSTILE + ' が勝利を決めました']);
    await expect(report.locator('p').last()).toHaveText('<script>window.__pwned=2</script><b>太字</b>');
    await expect(page.locator('#history-details img, #history-details b, .analysis-report script')).toHaveCount(0);
    await expect(panel.locator('.analysis-meta')).toContainText('モデル: gpt-test');

    // Discord: one message, the markup escaped inside its JSON; then, as the settings
    // ask, the analysis is read aloud (a script is written for it).
    await panel.locator('.analysis-discord').click();
    await expect(panel.locator('.analysis-message')).toHaveText('Discordに送信し、読み上げを開始しました');
    await expect(panel.locator('.analysis-script')).toHaveValue('結果\nAlphaの勝利。');
    const spoken = audio.sent('POST /audio/play/tts');
    expect(spoken).toHaveLength(1);
    expect(JSON.parse(spoken[0].body).text).toBe('結果\nAlphaの勝利。');
    const posted = discord.sent('POST /api/v10/channels/123456789012/messages');
    expect(posted).toHaveLength(1);
    expect(posted[0].body).not.toContain('<');
    expect(JSON.parse(posted[0].body).content).toContain(`# Hollowfall 試合分析 #${m.id}\n生成日時: `);

    // The script: made again by the AI, counted, edited, saved, read aloud and stopped.
    await panel.locator('.analysis-script-recreate').click();
    await expect(panel.locator('.analysis-message')).toHaveText('原稿を作成しました');
    await expect(panel.locator('.analysis-script')).toHaveValue('結果\nAlphaの勝利。');
    await expect(panel.locator('.analysis-script-count')).toHaveText('12 / 4000');
    await expect(panel.locator('.analysis-script')).toHaveAttribute('maxlength', '4000');
    await panel.locator('.analysis-script').fill('  手直しした原稿  ');
    await panel.locator('.analysis-script-save').click();
    await expect(panel.locator('.analysis-message')).toHaveText('原稿を保存しました');
    await expect(panel.locator('.analysis-script')).toHaveValue('手直しした原稿');
    const stored = (await velmora.api('GET', `/api/matches/${m.id}/analysis`)).json.analysis.analysis;
    expect(stored.speech_script).toBe('手直しした原稿');
    expect(stored.speech_script_source).toBe('edited');
    await panel.locator('.analysis-script-create').click();
    await expect(panel.locator('.analysis-message')).toHaveText('保存済みの原稿を表示しました');
    await panel.locator('.analysis-script-play').click();
    await expect(panel.locator('.analysis-message')).toHaveText('読み上げを開始しました');
    expect(JSON.parse(audio.sent('POST /audio/play/tts').pop().body).text).toBe('手直しした原稿');
    await panel.locator('.analysis-audio-stop').click();
    await expect(panel.locator('.analysis-message')).toHaveText('音声を停止しました');

    // Shown again later, the stored analysis and script come back.
    await page.locator(`.history-entry[data-match-id="${m.id}"] .history-entry-body`).click();
    await expect(page.locator('#history-details .history-ai .analysis-report li')).toHaveCount(2);
    await expect(page.locator('#history-details .history-ai .analysis-script')).toHaveValue('手直しした原稿');
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  } finally {
    await page.goto('about:blank');
    if (game) await game.close();
    await velmora.stop();
    await openai.close();
    await discord.close();
    await audio.close();
  }
});

test('a failed analysis and a refused start are shown in the panel', async ({ page, velmora, game, pageErrors }) => {
  pageErrors.allow(/status of 400/);
  const m = await playShortMatch(game, velmora);
  await velmora.api('PUT', '/api/match-analysis/settings', { backend: 'openai_api', api_key: '' });
  await installClock(page);
  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('history'));
  await page.locator(`.history-entry[data-match-id="${m.id}"] .history-entry-body`).click();
  const panel = page.locator('#history-details .history-ai');
  await panel.locator('.analysis-run').click();
  await expect(panel.locator('.analysis-message')).toHaveText('OpenAI APIキーが設定されていません');
  await expect(panel.locator('.analysis-message')).toHaveClass(/error/);

  // A service that answers nothing usable: the job fails with the provider's text.
  const openai = await startService({ 'POST /v1/responses': [401, { error: { message: 'bad key' } }] });
  try {
    await velmora.api('PUT', '/api/match-analysis/settings', { api_key: 'k', base_url: openai.url + '/v1', background_mode: 'off' });
    await panel.locator('.analysis-run').click();
    await afterPageWaits(page, STATUS_WAIT_MS, statusText(panel)).toBe('分析に失敗しました: OpenAI APIエラー (HTTP 401): bad key');
    await expect(panel.locator('.analysis-run')).toBeEnabled();
  } finally {
    await page.goto('about:blank');
    await openai.close();
  }
});
