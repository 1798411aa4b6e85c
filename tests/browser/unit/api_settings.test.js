// The AI settings view's pure rules: form values and body, the login, catalogue and
// version lines.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../../static/js/views/apiSettings.js');

test('keys read "***" when set and go back as typed; numbers and flags keep their kinds', () => {
  const v = M.formValues({ backend: 'codex', api_key: '***', api_key_set: true, anthropic_api_key: '', anthropic_api_key_set: false,
    max_combat_events: 180, discord_auto_send: true });
  assert.equal(v.api_key, '***');
  assert.equal(v.anthropic_api_key, '');
  assert.equal(v.max_combat_events, '180');
  assert.equal(v.discord_auto_send, true);
  assert.equal(v.tts_after_discord, false);
  const body = M.settingsBody({ ...v, speech_max_chars: ' 300 ', max_combat_events: 'abc' });
  assert.equal(body.api_key, '***');
  assert.equal(body.speech_max_chars, 300);
  assert.equal(body.max_combat_events, 'abc');  // the program keeps its value for text
  assert.equal(body.discord_auto_send, true);
});

test('version line', () => {
  const cases = [
    [{ cli_version_error: 'x', cli_version: '' }, 'バージョンを確認できません: x', false],
    [{ cli_version: '' }, '', false],
    [{ cli_version: '0.46.0', cli_latest_version: '0.47.0', cli_update_available: true }, 'Codex CLI 0.46.0（最新版 0.47.0 に更新できます）', true],
    [{ cli_version: '0.47.0', cli_latest_version: '0.47.0' }, 'Codex CLI 0.47.0（最新版）', false],
    [{ cli_version: '0.47.0', cli_latest_error: 'HTTP' }, 'Codex CLI 0.47.0（最新版を確認できませんでした）', false],
    [{ cli_version: '0.47.0' }, 'Codex CLI 0.47.0', false],
  ];
  for (const [state, text, update] of cases) assert.deepEqual(M.versionLine(state), { text, update });
});

test('login, catalogue and effort texts', () => {
  assert.equal(M.loginText({ available: false, error: 'Codex CLIが見つかりません' }), 'Codex CLIを利用できません: Codex CLIが見つかりません');
  assert.equal(M.loginText({ available: true, logged_in: false }), '未ログイン');
  assert.equal(M.loginText({ available: true, logged_in: true, account: { email: 'a@b', plan_type: 'pro' } }), 'ログイン済み: a@b（pro）');
  assert.equal(M.catalogueText({ loading: true }), 'モデル一覧を取得しています...');
  assert.equal(M.catalogueText({ models: null }), 'モデル一覧はまだありません');
  assert.equal(M.catalogueText({ models: [{}, {}], updated_at: 't' }), 'モデル 2件（t 更新）');
  assert.equal(M.effortsText({ supported_reasoning_efforts: [{ reasoning_effort: 'low' }, { reasoning_effort: 'high' }], default_reasoning_effort: 'high' }), 'low, high（既定）');
  assert.equal(M.effortsText({}), '-');
});
