// The collaboration view's texts and choices, run by Node without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { statusRows, syncErrorLine, profileForCustom, customTournaments, ROLES } = require('../../../static/js/views/collaboration.js');

test('the status rows of a connected and an unconnected PC', () => {
  assert.deepEqual(statusRows({ local: { api_key_set: false, device_id: 'd1' } }), [
    ['接続先', '未接続'], ['カスタム', '-'], ['端末ID', 'd1'],
  ]);
  const rows = statusRows({
    local: { api_key_set: true, api_base_url: 'https://s/api/v1', custom_name: 'Cup', device_id: 'd1', revision: 2, tournament_id: 5, observer_name: 'Caster', auto_sync: true },
    shared: { revision: 3, operator: 'Ops' },
  });
  assert.deepEqual(rows.slice(3), [
    ['共有設定の版', '3'], ['この端末に反映済みの版', '2'], ['紐づいた大会', 'ID 5'], ['運営者', 'Ops'], ['担当オブザーバー', 'Caster'], ['自動反映', 'オン'],
  ]);
});

test('the line of an automatic apply on hold', () => {
  assert.equal(syncErrorLine({ sync_error: '' }), '');
  assert.equal(syncErrorLine({}), '');
  assert.equal(syncErrorLine({ sync_error: '試合中は共有設定を反映できません', available_revision: 4 }), '自動反映を保留中（版 4）: 試合中は共有設定を反映できません');
});

test('a custom switches to its one saved connection only', () => {
  const profiles = [{ id: 'a', custom_name: 'Cup' }, { id: 'b', custom_name: 'Twin' }, { id: 'c', custom_name: 'Twin' }];
  assert.equal(profileForCustom(profiles, ' Cup ').id, 'a');
  assert.equal(profileForCustom(profiles, 'Twin'), null);
  assert.equal(profileForCustom(profiles, 'cup'), null);
  assert.equal(profileForCustom(profiles, ''), null);
});

test('tournaments of the connected custom, open ones only; three roles', () => {
  const all = [{ id: 1, custom_name: 'Cup', status: 'draft' }, { id: 2, custom_name: 'Cup', status: 'completed' }, { id: 3, custom_name: 'Other' }];
  assert.deepEqual(customTournaments(all, 'Cup').map((t) => t.id), [1]);
  assert.deepEqual(customTournaments(all, ''), []);
  assert.deepEqual(ROLES.map((r) => r.value), ['recorder', 'editor', 'viewer']);
});
