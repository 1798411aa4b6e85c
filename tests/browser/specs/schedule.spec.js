// The start-time view against the program's match schedule routes.
'use strict';
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');

test('add, refuse, edit, switch and delete a schedule and its chat lines', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 400/);
  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('schedule'));
  const list = page.locator('#schedule-list');
  await expect(list).toHaveText('開始時刻はまだありません。');

  // Add: the program's own refusal first (no playlist), then a whole schedule.
  const form = page.locator('#schedule-form');
  await form.locator('[name=scheduled_date]').fill('2026-05-10');
  await form.locator('[name=scheduled_time]').fill('21:00');
  await form.locator('#schedule-save').click();
  await expectNotice(page, 'error', '追加に失敗しました: scheduled_time must be HH:MM and playlist_name is required');
  expect((await velmora.api('GET', '/api/match-schedules')).json.schedules).toEqual([]);

  await form.locator('[name=playlist_name]').fill('pl_custom');
  await form.locator('[name=mode_label]').fill('決勝 <b>1</b>');
  await form.locator('[name=pre_apply_minutes]').fill('5');
  await form.locator('[name=admin_chat]').check();
  await form.locator('[name=aim_assist]').uncheck();
  await form.locator('#schedule-save').click();
  await expectNotice(page, 'success', '開始時刻を追加しました');

  let schedules = (await velmora.api('GET', '/api/match-schedules')).json.schedules;
  expect(schedules).toHaveLength(1);
  const s = schedules[0];
  expect(s).toMatchObject({
    scheduled_date: '2026-05-10', scheduled_time: '21:00', playlist_name: 'pl_custom', mode_label: '決勝 <b>1</b>',
    pre_apply_minutes: 5, admin_chat: true, team_rename: false, self_assign: true, aim_assist: false, anon_mode: false, enabled: true,
  });
  const card = page.locator(`.schedule-card[data-schedule-id="${s.id}"]`);
  await expect(card.locator('.schedule-when')).toHaveText('2026-05-10 21:00');
  await expect(card.locator('.schedule-title')).toHaveText('決勝 <b>1</b>');
  await expect(card.locator('.schedule-pre-apply')).toHaveText('5分前');
  await expect(card.locator('.schedule-flags-text')).toHaveText('管理者チャット・チームの自己割り当て');
  await expect(card.locator('.schedule-state')).toHaveText('有効');
  await expect(form.locator('[name=playlist_name]')).toHaveValue('');

  // Chat lines: several lines before the start, one at a send time, one refused.
  const chat = card.locator('.schedule-chat-form');
  await chat.locator('[name=lines]').fill('glhf\n\n  まもなく開始します  ');
  await chat.locator('[name=minutes_before]').fill('10');
  await chat.locator('button[type=submit]').click();
  await expectNotice(page, 'success', '予約チャットを追加しました（2件）');
  const chat2 = page.locator(`.schedule-card[data-schedule-id="${s.id}"] .schedule-chat-form`);
  await chat2.locator('[name=lines]').fill('last call');
  await chat2.locator('[name=mode][value=time]').check();
  await chat2.locator('[name=send_time]').fill('20:55');
  await chat2.locator('button[type=submit]').click();
  await expectNotice(page, 'success', '予約チャットを追加しました（1件）');
  const chat3 = page.locator(`.schedule-card[data-schedule-id="${s.id}"] .schedule-chat-form`);
  await chat3.locator('[name=lines]').fill(' ');
  await chat3.locator('button[type=submit]').click();
  await expectNotice(page, 'error', '予約チャットの追加に失敗しました: message is required');

  const lines = page.locator(`.schedule-card[data-schedule-id="${s.id}"] .schedule-chat li`);
  await expect(lines.locator('.chat-time')).toHaveText(['10分前', '10分前', '20:55']);
  await expect(lines.locator('.chat-text')).toHaveText(['glhf', 'まもなく開始します', 'last call']);
  let messages = (await velmora.api('GET', '/api/match-schedules')).json.schedules[0].chat_messages;
  expect(messages.map((m) => [m.message, m.minutes_before, m.send_time])).toEqual([
    ['glhf', 10, ''], ['まもなく開始します', 10, ''], ['last call', 0, '20:55'],
  ]);

  // Edit: the form takes the schedule, the time moves and the schedule is switched off.
  await page.locator(`.schedule-card[data-schedule-id="${s.id}"] .schedule-edit`).click();
  await expect(page.locator('#schedule-form-title')).toHaveText('開始時刻を編集');
  await expect(form.locator('[name=playlist_name]')).toHaveValue('pl_custom');
  await expect(form.locator('[name=pre_apply_minutes]')).toHaveValue('5');
  await expect(form.locator('[name=aim_assist]')).not.toBeChecked();
  await form.locator('[name=scheduled_time]').fill('21:30');
  await form.locator('[name=enabled]').uncheck();
  await form.locator('#schedule-save').click();
  await expectNotice(page, 'success', '開始時刻を保存しました');
  schedules = (await velmora.api('GET', '/api/match-schedules')).json.schedules;
  expect(schedules[0]).toMatchObject({ scheduled_time: '21:30', enabled: false, admin_chat: true, pre_apply_minutes: 5 });
  expect(schedules[0].chat_messages).toHaveLength(3);
  await expect(page.locator('#schedule-form-title')).toHaveText('開始時刻を追加');
  const edited = page.locator(`.schedule-card[data-schedule-id="${s.id}"]`);
  await expect(edited.locator('.schedule-state')).toHaveText('無効');

  // Switch it on again from the list.
  await edited.locator('.schedule-toggle').click();
  await expectNotice(page, 'success', '開始時刻を有効にしました');
  expect((await velmora.api('GET', '/api/match-schedules')).json.schedules[0].enabled).toBe(true);

  // Delete one chat line, then the schedule after the confirmation.
  await page.locator(`.schedule-card[data-schedule-id="${s.id}"] .schedule-chat li`).first().locator('button').click();
  await expectNotice(page, 'success', '予約チャットを削除しました');
  messages = (await velmora.api('GET', '/api/match-schedules')).json.schedules[0].chat_messages;
  expect(messages.map((m) => m.message)).toEqual(['まもなく開始します', 'last call']);

  page.once('dialog', (d) => {
    expect(d.message()).toBe('この開始時刻と予約チャットを削除しますか？');
    d.accept();
  });
  await page.locator(`.schedule-card[data-schedule-id="${s.id}"] .schedule-delete`).click();
  await expectNotice(page, 'success', '開始時刻を削除しました');
  await expect(list).toHaveText('開始時刻はまだありません。');
  expect((await velmora.api('GET', '/api/match-schedules')).json.schedules).toEqual([]);
});
