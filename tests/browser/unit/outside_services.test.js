// The pure parts of the outside services' views, run by Node without a browser: the
// Discord channel choices, the custom rows and create body, the custom-management
// connection's key rule and save notices, the audio choices and the match report
// history rows and settings body.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const discord = require('../../../static/js/views/discordSettings.js');
const customs = require('../../../static/js/views/customIntegration-customs.js');
const connection = require('../../../static/js/views/service-connection.js');
const audio = require('../../../static/js/views/customIntegration-audio.js');
const report = require('../../../static/js/views/matchReport.js');

test('Discord channel choices keep a stored reference the cache does not hold', () => {
  const cache = [
    { id: '11', name: 'results', guild_name: 'S', category_name: '大会' },
    { id: '12', name: 'lobby', guild_name: 'S', category_name: '' },
  ];
  assert.deepEqual(discord.channelOptions(cache, '12').map((o) => o.label), ['（未選択）', 'S / 大会 / #results', 'S / #lobby']);
  assert.deepEqual(discord.channelOptions(cache, ' #old ').at(-1), { value: '#old', label: '#old（保存済み）' });
  assert.equal(discord.channelOptions(null, '').length, 1);
});

test('custom rows and the create body', () => {
  assert.equal(customs.customState({ is_completed: true, status: 'open' }), '完了');
  assert.equal(customs.customState({ status: '募集中', is_active: true }), '募集中');
  assert.equal(customs.customState({ is_active: true }), '開催中');
  assert.equal(customs.customState(null), '-');
  assert.equal(customs.customWhen({ event_date: '2026-04-01', event_time: '' }), '2026-04-01');
  assert.equal(customs.customWhen({}), '-');
  assert.deepEqual(customs.createBody({ custom_name: ' a ', max_parties: '12', kd_limit: '', auto_assign_bots: true, kd_option_rules: '1.5, 2\n\n3,1' }),
    { custom_name: 'a', max_parties: 12, kd_limit: null, auto_assign_bots: true, kd_option_rules: [{ threshold: 1.5, max_count: 2 }, { threshold: 3, max_count: 1 }] });
  assert.equal(customs.kdOptionRules(Array.from({ length: 60 }, () => '1,1').join('\n')).length, 50);
});

test('a changed address without a new key is refused while a key is stored', () => {
  const stored = { api_base_url: 'http://127.0.0.1:8001/api/v1', api_key_set: true };
  const cases = [
    // [typed address, typed key, refused]
    ['http://127.0.0.1:8002/api/v1', '', true],
    ['http://127.0.0.1:8002/api/v1', ' *** ', true],
    ['https://svc.example/api/v1', '  ', true],
    ['http://127.0.0.1:8001/api', '', true],
    ['http://127.0.0.1:8002/api/v1', 'k-2', false],
    ['http://127.0.0.1:8001/api/v1', '', false],
    [' HTTP://127.0.0.1:8001/api/v1/ ', '***', false],
    ['', '', false],
    ['  ', '', false],
  ];
  for (const [url, key, refused] of cases) assert.equal(connection.keyNeeded(stored, url, key), refused, url + ' / ' + key);
  assert.equal(connection.keyNeeded({ api_base_url: 'http://127.0.0.1:8001', api_key_set: false }, 'http://127.0.0.1:9', ''), false);
  assert.equal(connection.keyNeeded({ api_base_url: '', api_key_set: true }, 'http://127.0.0.1:9', ''), true);
  assert.equal(connection.keyNeeded(null, 'http://127.0.0.1:9', ''), false);
});

test('addresses count as the same only for spellings the program stores alike', () => {
  const same = [
    ['HTTPS://Svc.Example:443/api/v1//', 'https://svc.example/api/v1'],
    ['http://127.0.0.1:80/', 'http://127.0.0.1'],
    ['http://127.0.0.1:/api', 'http://127.0.0.1/api'],
    ['http://[::1]:8080/x/', 'http://[::1]:8080/x'],
  ];
  for (const [a, b] of same) assert.equal(connection.addressForm(a), connection.addressForm(b), a);
  const other = [
    ['https://svc.example:8443', 'https://svc.example'],
    ['http://127.0.0.1:443', 'http://127.0.0.1'],
    ['https://svc.example/API', 'https://svc.example/api'],
    ['https://svc.example/a/./b', 'https://svc.example/a/b'],
    ['not a url', 'not-a-url'],
  ];
  for (const [a, b] of other) assert.notEqual(connection.addressForm(a), connection.addressForm(b), a);
});

test('a save that turns the services off says which views went', () => {
  const on = { custom_management: true, match_report: true, points: true };
  assert.deepEqual(connection.servicesOff(on, { custom_management: false, match_report: false, points: true }), ['カスタム連携・音声', '結果レポート']);
  assert.deepEqual(connection.servicesOff(on, { custom_management: false, match_report: true }), ['カスタム連携・音声']);
  assert.deepEqual(connection.servicesOff({ custom_management: false }, { custom_management: false }), []);
  assert.deepEqual(connection.servicesOff(on, on), []);
  assert.deepEqual(connection.savedNotice('接続設定を保存しました', []), { text: '接続設定を保存しました', type: 'success' });
  assert.deepEqual(connection.savedNotice('接続設定を保存しました', ['カスタム連携・音声', '結果レポート']),
    { text: '接続設定を保存しました（「カスタム連携・音声」と「結果レポート」は使えなくなりました）', type: 'warning' });
  assert.deepEqual(connection.savedNotice('接続設定を保存しましたが、表示を更新できませんでした', [], true),
    { text: '接続設定を保存しましたが、表示を更新できませんでした', type: 'warning' });
});

test('audio choices from texts or objects, and a trigger from a form', () => {
  assert.deepEqual(audio.choiceOptions(['a.mp3', null, { id: 't1', name: '勝利' }, { other: 1 }, { filename: 'b.mp3' }]),
    [{ value: 'a.mp3', label: 'a.mp3' }, { value: 't1', label: '勝利' }, { value: 'b.mp3', label: 'b.mp3' }]);
  assert.deepEqual(audio.triggerFrom({ play_type: 'tts', tts_text: 'x', tts_voice: '', tts_model: 'm' }),
    { play_type: 'tts', filename: '', template_id: '', tts_text: 'x', tts_model: 'm' });
});

test('match report history rows and the settings body', () => {
  const fmt = (d) => d.toISOString();
  assert.deepEqual(report.historyCells({ timestamp: 1767225600, match_id: 5, success: true, status_code: 200 }, fmt),
    ['2026-01-01T00:00:00.000Z', '#5', '成功', '200']);
  assert.deepEqual(report.historyCells({ timestamp: 0, match_id: 6, success: false, status_code: 0 }, fmt), ['0', '#6', '失敗', '0']);
  assert.deepEqual(report.settingsBody({ enabled: true, api_base_url: ' https://r ', api_key: '', delay_seconds: '1.5', retry_count: '3',
    retry_delay_seconds: '0', include_points: false, league_id: ' L ' }),
  { enabled: true, api_base_url: 'https://r', delay_seconds: 1.5, retry_count: 3, retry_delay_seconds: 0, include_points: false, league_id: 'L' });
});
