// The public results status line, run by Node without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { statusLine } = require('../../../static/js/views/customIntegration.js');

test('the status line of the public results state', () => {
  const cases = [
    [{ pending: true, pending_custom_name: 'cup', last_error: 'HTTP 502', api_configured: true }, '⚠ 未送信の結果があります（cup） ／ エラー: HTTP 502'],
    [{ pending: true, pending_custom_name: '', last_error: '', last_published_at: '2026-05-01T20:00:00' }, '⚠ 未送信の結果があります（不明なカスタム）'],
    [{ pending: false, last_published_at: '2026-05-01T20:00:00', last_custom_name: 'cup', api_configured: true }, '✓ 最終送信: 2026-05-01 20:00:00（cup / API）'],
    [{ pending: false, last_published_at: '', api_configured: false }, 'まだ送信履歴はありません ／ ※ Lobbykeeper のAPI接続が未設定のため送信されません'],
    [null, 'まだ送信履歴はありません'],
  ];
  for (const [state, line] of cases) assert.equal(statusLine(state), line);
});
