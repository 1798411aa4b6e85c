// The pure parts of the outside services' views, run by Node without a browser: the
// Discord channel choices, the custom rows and create body, the audio choices and the
// match report history rows and settings body.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const discord = require('../../../static/js/views/discordSettings.js');
const customs = require('../../../static/js/views/customIntegration-customs.js');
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
