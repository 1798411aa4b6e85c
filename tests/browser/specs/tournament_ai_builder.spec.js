// The AI tournament builder dialog of the tournament view against the real program
// and a fake OpenAI service on 127.0.0.1: a turn fills the preview and its warnings,
// an edit in the preview goes into the creation, and the tournament with its
// schedules is created.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');
const { startService } = require('../support/scripted_service');

// A fake OpenAI Responses service whose answer text the test sets.
async function fakeOpenAI() {
  const state = { answer: '' };
  const service = await startService({
    'POST /v1/responses': () => [200, { id: 'resp_1', model: 'gpt-test', output: [{ content: [{ type: 'output_text', text: state.answer }] }] }],
  });
  return Object.assign(state, { url: service.url + '/v1', bodies: () => service.sent('POST /v1/responses').map((r) => r.body), close: service.close });
}

function tomorrow() {
  const d = new Date(Date.now() + 86400000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

test('a turn fills the preview, an edit is kept and the tournament is created', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 400/);
  fs.mkdirSync(path.join(velmora.dataDir, 'config'), { recursive: true });
  fs.writeFileSync(path.join(velmora.dataDir, 'config', 'playlist_modes.json'), JSON.stringify([
    { mode_name: 'Trios', maps: [{ map_name: 'Olympus', playlist_name: 'des_trios_olympus' }, { map_name: 'Storm Point', playlist_name: 'des_trios_sp' }] },
  ]));
  const ai = await fakeOpenAI();
  try {
    const saved = await velmora.api('PUT', '/api/match-analysis/settings', { backend: 'openai_api', api_key: 'sk-test', background_mode: 'off', base_url: ai.url });
    expect(saved.status, saved.text).toBe(200);
    const date = tomorrow();
    ai.answer = '```json\n' + JSON.stringify({
      assistant_message: '2試合で案を作りました。大会名を教えてください。',
      draft: {
        name: '', activate: false,
        matches: [
          { scheduled_date: date, scheduled_time: '20:00', map_name: 'olympus', chats: [{ message: '<b>GL</b>', minutes_before: 10 }] },
          { scheduled_date: date, scheduled_time: '20:40', playlist_name: 'DES_TRIOS_SP' },
        ],
      },
    }) + '\n```';

    await openDashboard(page, velmora);
    await page.evaluate(() => Dashboard.showTab('tournament'));
    await page.locator('#tournament-ai-builder').click();
    const dialog = page.locator('#tournament-ai-dialog');
    await expect(dialog).toBeVisible();
    await expect(dialog.locator('#tournament-ai-log')).toContainText('大会の内容を一緒に作ります。');
    await expect(dialog.locator('#tournament-ai-state')).toHaveText(/^接続先: OpenAI API \/ /);
    // The instruction box is labelled and sized for a sentence.
    await expect(dialog.getByLabel('AIへの依頼')).toHaveAttribute('id', 'tournament-ai-input');
    expect((await dialog.locator('#tournament-ai-input').boundingBox()).width).toBeGreaterThan(300);

    await dialog.locator('#tournament-ai-input').fill('明日の夜に2試合');
    await dialog.locator('#tournament-ai-send').click();
    await expect(dialog.locator('#tournament-ai-log')).toContainText('2試合で案を作りました。');
    await expect(dialog.locator('.ai-match')).toHaveCount(2);
    await expect(dialog.locator('.ai-match').nth(0).locator('.ai-match-playlist')).toHaveValue('des_trios_olympus');
    await expect(dialog.locator('.ai-match').nth(1).locator('.ai-match-playlist')).toHaveValue('des_trios_sp');
    await expect(dialog.getByLabel('チャット本文')).toHaveValue('<b>GL</b>');
    await expect(dialog.getByLabel('何分前')).toHaveValue('10');
    await expect(dialog.getByLabel('送信時刻')).toHaveValue('');
    await expect(dialog.locator('#tournament-ai-warnings')).toContainText('大会名が未入力です。');
    // The conversation and the draft went to the service.
    expect(ai.bodies().length).toBe(1);
    expect(JSON.parse(ai.bodies()[0]).input).toContain('明日の夜に2試合');

    // Creating without a name shows the server's strict refusal.
    await dialog.locator('#tournament-ai-create').click();
    await expectNotice(page, 'error', '大会名を入力してください');
    await expect(dialog).toBeVisible();

    await dialog.locator('#tournament-ai-name').fill('夜の大会');
    await dialog.locator('.ai-match').nth(1).locator('.ai-match-pre').fill('5');
    await dialog.locator('#tournament-ai-create').click();
    await expectNotice(page, 'success', '大会と試合スケジュールを作成しました');
    await expect(dialog).toBeHidden();
    await expect(page.locator('#tournamentList .tournament-item', { hasText: '夜の大会' })).toBeVisible();

    const schedules = (await velmora.api('GET', '/api/match-schedules')).json;
    const rows = (schedules.schedules || schedules.data || []).filter((s) => String(s.mode_label).startsWith('夜の大会'));
    expect(rows.map((s) => s.mode_label).sort()).toEqual(['夜の大会 第1試合（Trios / Olympus）', '夜の大会 第2試合（Trios / Storm Point）']);
    expect(rows.find((s) => s.mode_label.includes('第2試合')).pre_apply_minutes).toBe(5);
  } finally {
    await ai.close();
  }
});

test('without a configured AI the dialog still opens and a turn shows the refusal', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 502/);
  fs.writeFileSync(path.join(velmora.dataDir, 'config', 'playlist_modes.json'), '[]');
  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('tournament'));
  await page.locator('#tournament-ai-builder').click();
  const dialog = page.locator('#tournament-ai-dialog');
  await expect(dialog.locator('#tournament-ai-warnings')).toContainText('モード・マップのカタログが未登録です。');
  // The default backend is the local Codex tool, which is not installed here.
  const saved = await velmora.api('PUT', '/api/match-analysis/settings', { backend: 'openai_api', api_key: '', base_url: 'http://127.0.0.1:9/v1' });
  expect(saved.status, saved.text).toBe(200);
  await dialog.locator('#tournament-ai-input').fill('作って');
  await dialog.locator('#tournament-ai-send').click();
  await expect(dialog.locator('.ai-builder-message.error')).toContainText('AIとの通信に失敗しました');
  await expect(dialog.locator('#tournament-ai-input')).toHaveValue('作って');
});
