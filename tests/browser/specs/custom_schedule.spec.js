// The custom schedule builder and the speech preparation list of the custom
// integration view ("カスタム連携・音声") against the real program and a scripted local
// custom-management and audio service.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');
const { startService } = require('../support/scripted_service');
const { installClock, afterPageWaits } = require('../support/clock');

function localDate(offsetDays) {
  const d = new Date(Date.now() + offsetDays * 86400000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

test('rows and a timeline build the custom\'s schedules and plays; refusals are shown', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 400/);
  const date = localDate(1);
  const service = await startService({
    'GET /api/v1/customs/detail/cup': [200, { custom: { name: 'cup', event_date: date } }],
    'GET /api/v1/audio/files': [200, { files: ['go.mp3'] }],
    'GET /api/v1/audio/templates': [200, { templates: [] }],
    'GET /api/v1/audio/tts/options': [200, { ok: true, voices: [], models: [] }],
  });
  try {
    fs.mkdirSync(path.join(velmora.dataDir, 'config'), { recursive: true });
    fs.writeFileSync(path.join(velmora.dataDir, 'config', 'playlist_modes.json'), JSON.stringify([
      { mode_name: 'Trios', maps: [{ map_name: 'Olympus', playlist_name: 'des_trios_olympus' }, { map_name: 'Storm Point', playlist_name: 'des_trios_sp' }] },
    ]));
    expect((await velmora.api('PUT', '/api/custom-management/settings', { api_base_url: service.url + '/api/v1', api_key: 'k-1', last_selected_custom: 'cup' })).status).toBe(200);
    await openDashboard(page, velmora);
    await page.evaluate(() => Dashboard.showTab('customIntegration'));
    const panel = page.locator('#custom-schedule-panel');
    await expect(panel.locator('#custom-schedule-name')).toHaveValue('cup');
    await expect(panel.locator('.row-playlist option')).toHaveCount(3);

    // A row without a map: the server's refusal.
    const row = panel.locator('.schedule-row').first();
    await row.locator('.row-time').fill('20:00');
    await row.locator('.row-label').fill('決勝');
    await panel.locator('#custom-schedule-build').click();
    await expectNotice(page, 'error', '決勝 のマップが未指定です');

    await row.locator('.row-playlist').selectOption('des_trios_olympus');
    await row.locator('.row-start-file').fill('go.mp3');
    await row.locator('.row-start-offset').fill('30');
    await panel.locator('#custom-schedule-add-row').click();
    const second = panel.locator('.schedule-row').nth(1);
    await second.locator('.row-date').fill(date);
    await second.locator('.row-time').fill('20:40');
    await second.locator('.row-playlist').selectOption('des_trios_sp');
    await panel.locator('#custom-schedule-build').click();
    await expectNotice(page, 'success', 'マッチ予定を2件、音声予約を1件作成しました');
    let rows = (await velmora.api('GET', '/api/match-schedules')).json.schedules;
    expect(rows.map((s) => s.mode_label).sort()).toEqual(['cup - des_trios_olympus', 'cup - des_trios_sp']);
    const plays = (await velmora.api('GET', '/api/audio-trigger/scheduled-plays')).json.scheduled_plays;
    expect(plays.map((p) => p.label)).toEqual(['cup 決勝 開始30秒前音声']);
    expect(plays[0].time).toBe('19:59:30');

    // The timeline replaces the custom's rows and plays.
    await panel.locator('input[name="custom-schedule-mode"][value="timeline"]').check();
    await panel.locator('#custom-timeline-date').fill(date);
    await panel.locator('.custom-timeline-add[data-kind="sound"]').click();
    await panel.locator('.timeline-card[data-kind="sound"] .card-time').fill('19:45');
    await panel.locator('.timeline-card[data-kind="sound"] .card-file').fill('go.mp3');
    await panel.locator('.custom-timeline-add[data-kind="map"]').click();
    await panel.locator('.timeline-card[data-kind="map"] .card-playlist').selectOption('des_trios_sp');
    await panel.locator('.custom-timeline-add[data-kind="start"]').click();
    await panel.locator('.timeline-card[data-kind="start"] .card-time').fill('21:00');
    await panel.locator('#custom-schedule-build').click();
    await expectNotice(page, 'success', 'マッチ予定を1件、音声予約を1件作成しました');
    rows = (await velmora.api('GET', '/api/match-schedules')).json.schedules;
    expect(rows.map((s) => [s.mode_label, s.scheduled_time])).toEqual([['cup - des_trios_sp', '21:00']]);
    const timed = (await velmora.api('GET', '/api/audio-trigger/scheduled-plays')).json.scheduled_plays;
    expect(timed.map((p) => [p.source_kind, p.time])).toEqual([['timeline', '19:45:00']]);
    expect(service.sent('GET /api/v1/customs/detail/cup').length).toBe(3);
  } finally {
    await service.close();
  }
});

test('the speech preparation list shows each state', async ({ page, velmora, pageErrors }) => {
  const service = await startService({
    'POST /api/v1/audio/tts/prepare': [200, { ok: false, error: '<b>声がありません</b>' }],
    'GET /api/v1/audio/files': [200, { files: [] }],
    'GET /api/v1/audio/templates': [200, { templates: [] }],
    'GET /api/v1/audio/tts/options': [200, { ok: true, voices: [], models: [] }],
  });
  try {
    expect((await velmora.api('PUT', '/api/custom-management/settings', { api_base_url: service.url + '/api/v1', api_key: 'k-1' })).status).toBe(200);
    expect((await velmora.api('PUT', '/api/audio-trigger/settings', { enabled: true })).status).toBe(200);
    const at = new Date(Date.now() + 120000);
    const pad = (n) => String(n).padStart(2, '0');
    const time = `${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`;
    const day = `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
    const put = await velmora.api('PUT', '/api/audio-trigger/scheduled-plays', { scheduled_plays: [
      { id: 'talk', label: '開始案内', time, scheduled_date: day, play_type: 'tts', tts_text: 'まもなく開始します' },
    ] });
    expect(put.status, put.text).toBe(200);
    await installClock(page);
    await openDashboard(page, velmora);
    await page.evaluate(() => Dashboard.showTab('customIntegration'));
    // The view reads the list every 5 s of its clock, moved on by the test before each try.
    const item = page.locator('#custom-tts-prepared li.tts-prepared-failed');
    await afterPageWaits(page, 5000, () => item.allTextContents()).toEqual([expect.stringContaining('開始案内: 失敗 - <b>声がありません</b>')]);
    await expect(item).toContainText(day + ' ' + time);
  } finally {
    await service.close();
  }
});
