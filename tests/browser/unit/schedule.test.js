// The schedule view's pure texts and request bodies.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../../static/js/views/schedule.js');

test('times of chat lines', () => {
  assert.equal(M.chatTimeText({ send_time: ' 20:55 ', minutes_before: 10 }), '20:55');
  assert.equal(M.chatTimeText({ send_time: '', minutes_before: 10 }), '10分前');
  assert.equal(M.chatTimeText({ send_time: '', minutes_before: 0 }), '開始時');
  assert.equal(M.chatTimeText({ minutes_before: -1 }), '1分後');
});

test('schedule texts', () => {
  const s = { scheduled_date: '2026-05-10', scheduled_time: '21:00', playlist_name: 'pl', mode_label: ' ', admin_chat: true, aim_assist: true };
  assert.equal(M.whenText(s), '2026-05-10 21:00');
  assert.equal(M.titleText(s), 'pl');
  assert.equal(M.titleText({ ...s, mode_label: '決勝' }), '決勝');
  assert.equal(M.flagsText(s), '管理者チャット・エイムアシスト');
  assert.equal(M.flagsText({}), 'なし');
});

test('request bodies', () => {
  const values = { scheduled_date: '', scheduled_time: '21:00', playlist_name: ' pl ', mode_label: ' label ', pre_apply_minutes: '', self_assign: true, enabled: false };
  assert.deepEqual(M.scheduleBody(values, false), {
    scheduled_date: '', scheduled_time: '21:00', playlist_name: 'pl', mode_label: ' label ', pre_apply_minutes: 2,
    admin_chat: false, team_rename: false, self_assign: true, aim_assist: false, anon_mode: false,
  });
  assert.equal(M.scheduleBody(values, true).enabled, false);
  assert.deepEqual(M.chatBody({ lines: ' a \n\n b ', mode: 'minutes', minutes_before: '5' }), { messages: ['a', 'b'], minutes_before: '5' });
  assert.deepEqual(M.chatBody({ lines: 'x', mode: 'time', send_time: '20:55' }), { messages: ['x'], send_time: '20:55' });
});
