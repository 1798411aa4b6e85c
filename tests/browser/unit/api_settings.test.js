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
  // One status line: [state, following a refresh, line, settled].
  const lines = [
    [{ loading: true }, false, 'モデル一覧を取得しています...', false],
    [{ loading: true, error: 'old' }, false, 'モデル一覧を取得しています...', false],
    [{ loading: true }, true, 'モデル一覧を取得しています...', false],
    // The followed refresh failed (the program already started the next one).
    [{ loading: true, error: 'boom' }, true, 'モデル一覧を取得できませんでした: boom', true],
    [{ loading: false, error: 'boom', models: null }, false, 'モデル一覧を取得できませんでした: boom', true],
    [{ models: null }, false, 'モデル一覧はまだありません', true],
    [{ models: [{}, {}], updated_at: '2026-12-18T13:46:24' }, true, 'モデル 2件（2026/12/18 13:46:24 更新）', true],
  ];
  for (const [state, following, line, settled] of lines) {
    assert.equal(M.catalogueText(state, following), line, JSON.stringify(state));
    assert.equal(M.catalogueSettled(state, following), settled, JSON.stringify(state));
  }
  assert.equal(M.effortsText({ supported_reasoning_efforts: [{ reasoning_effort: 'low' }, { reasoning_effort: 'high' }], default_reasoning_effort: 'high' }), 'low, high（既定）');
  assert.equal(M.effortsText({}), '-');
});

test('a missing Codex tool is named once across the login, version and catalogue lines', () => {
  const gone = 'Codex CLIが見つかりません: /x/codex';
  const catalogue = { loading: true, error: gone, cli_version_error: gone, models: null };
  assert.deepEqual(M.codexLines({ available: false, error: gone }, catalogue, true), {
    login: 'Codex CLIを利用できません: ' + gone, version: { text: '', update: false }, models: 'モデル一覧を取得できませんでした' });
  // Before the login state is read the catalogue line carries the error itself.
  assert.deepEqual(M.codexLines(null, catalogue, true), {
    login: '-', version: { text: 'バージョンを確認できません: ' + gone, update: false }, models: 'モデル一覧を取得できませんでした: ' + gone });
  // Other errors are not the tool's: each stays.
  const other = M.codexLines({ available: true, logged_in: false }, { error: 'ページングが循環しました', cli_version: '0.46.0' }, false);
  assert.deepEqual(other, { login: '未ログイン', version: { text: 'Codex CLI 0.46.0', update: false }, models: 'モデル一覧を取得できませんでした: ページングが循環しました' });
});
