// The analysis panel's pure parts: the report drawn as blocks of text, the polling
// schedule, the script's length and the job's status line.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const A = require('../../../static/js/views/history-analysis.js');

test('the report becomes headings, list items and paragraphs of plain text', () => {
  const cases = [
    ['# 見出し\n\n## 試合概要\n本文です', [
      { kind: 'heading', level: 1, text: '見出し' }, { kind: 'heading', level: 2, text: '試合概要' }, { kind: 'paragraph', text: '本文です' }]],
    ['- **A** の勝利\n* B\n1. C\n2) D', [
      { kind: 'item', text: 'A の勝利' }, { kind: 'item', text: 'B' }, { kind: 'item', text: 'C' }, { kind: 'item', text: 'D' }]],
    ['<img src=x onerror=alert(1)>', [{ kind: 'paragraph', text: '<img src=x onerror=alert(1)>' }]],
    ['#タグ\n-ハイフン\n`code` and __x__', [
      { kind: 'paragraph', text: '#タグ' }, { kind: 'paragraph', text: '-ハイフン' }, { kind: 'paragraph', text: 'code and __x__' }]],
    ['####### 七\r\n   \r\n', [{ kind: 'paragraph', text: '####### 七' }]],
    [null, []],
  ];
  for (const [markdown, want] of cases) assert.deepEqual(A.markdownBlocks(markdown), want, JSON.stringify(markdown));
});

test('polling waits 2 s first, then 5 s, and 7 s after a failed poll', () => {
  assert.equal(A.nextPollDelay(true, false), 2000);
  assert.equal(A.nextPollDelay(false, false), 5000);
  assert.equal(A.nextPollDelay(false, true), 7000);
  assert.equal(A.nextPollDelay(true, true), 7000);
});

test('the script is counted in characters as the program counts them', () => {
  assert.equal(A.scriptLength('結果\nAlpha'), 8);
  assert.equal(A.scriptLength('😀😀'), 2);
  assert.equal(A.scriptLength(undefined), 0);
  assert.equal(A.SCRIPT_MAX_CHARS, 4000);
});

test('the job status line', () => {
  assert.equal(A.jobStatusText(null), '');
  // The job's local times read as elsewhere in the dashboard.
  assert.equal(A.jobStatusText({ status: 'starting', started_at: '2026-03-01T19:05:09' }), '分析中です…（開始 2026/03/01 19:05:09）');
  assert.equal(A.jobStatusText({ status: 'in_progress', started_at: '' }), '分析中です…（開始 -）');
  assert.equal(A.jobStatusText({ status: 'completed', updated_at: '2026-12-18T13:46:24' }), '分析が完了しました（2026/12/18 13:46:24）');
  assert.equal(A.jobStatusText({ status: 'failed', error: 'AIの分析テキストが空でした' }), '分析に失敗しました: AIの分析テキストが空でした');
});
