// The match report view "matchReport": the settings of the match-report service,
// previewing and sending one match's report by its id or UUID, previewing and sending
// a tournament's reports in one bulk call, and the send history. The history rows and
// the settings body are pure and exported for Node's test runner. The program drops the
// stored key when the address changes; the form refuses such a save without a new key,
// by the same rule as the custom-management connection.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import { KEY_KEPT_PLACEHOLDER, refuseSave } from './service-connection.js';

const $ = (id) => document.getElementById(id);

// One history row as its four cells: time, match, outcome, status.
function historyCells(row, formatTime) {
  const r = row || {};
  const when = Number(r.timestamp);
  const shown = Number.isFinite(when) && when > 0 ? formatTime(new Date(when * 1000)) : text(r.timestamp);
  return [shown, '#' + text(r.match_id), r.success === true ? '成功' : '失敗', text(r.status_code)];
}

// The PUT body from the form's values: numbers as numbers, the key only when typed.
function settingsBody(v) {
  const body = {
    enabled: v.enabled === true,
    api_base_url: text(v.api_base_url).trim(),
    delay_seconds: Number(v.delay_seconds),
    retry_count: Number(v.retry_count),
    retry_delay_seconds: Number(v.retry_delay_seconds),
    include_points: v.include_points === true,
    league_id: text(v.league_id).trim(),
  };
  if (text(v.api_key).trim() !== '') body.api_key = text(v.api_key).trim();
  return body;
}

export { historyCells, settingsBody };

const field = (name, label, attrs) => [
  el('label', { for: 'report-' + name, text: label }),
  el('input', Object.assign({ id: 'report-' + name, name }, attrs || {})),
];
const check = (name, label) => el('label', { class: 'check' }, [el('input', { id: 'report-' + name, name, type: 'checkbox' }), label]);

function build() {
  const host = $('view-matchReport');
  if (!host || $('report-form')) return;
  host.appendChild(el('form', { id: 'report-form', class: 'panel', onsubmit: (e) => { e.preventDefault(); save(); } }, [
    el('h3', { text: 'レポート送信設定' }),
    check('enabled', '試合終了後に自動送信する'),
    ...field('api_base_url', 'API URL', { type: 'url', placeholder: 'https://…' }),
    ...field('api_key', 'APIキー（任意）', { type: 'password', autocomplete: 'off' }),
    ...field('delay_seconds', '送信までの待ち時間（秒）', { type: 'number', min: '0', max: '3600', step: 'any' }),
    ...field('retry_count', '再送回数', { type: 'number', min: '0', max: '10', step: '1' }),
    ...field('retry_delay_seconds', '再送の間隔（秒）', { type: 'number', min: '0', max: '600', step: 'any' }),
    check('include_points', 'ポイントを含める'),
    ...field('league_id', 'リーグID', { type: 'text' }),
    el('div', { class: 'toolbar' }, [el('button', { type: 'submit', id: 'report-save', class: 'primary', text: '保存' })]),
  ]));
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: '試合を指定して送信' }),
    el('label', { for: 'report-match', text: 'マッチID または UUID' }),
    el('input', { id: 'report-match', type: 'text' }),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'report-preview', text: 'プレビュー', onclick: () => previewMatch() }),
      el('button', { type: 'button', id: 'report-send', class: 'primary', text: '送信', onclick: (e) => sendMatch(e.currentTarget) }),
    ]),
  ]));
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: '大会をまとめて送信' }),
    el('label', { for: 'report-tournament', text: '大会' }),
    el('select', { id: 'report-tournament' }),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'report-tournament-preview', text: 'プレビュー', onclick: () => previewTournament() }),
      el('button', { type: 'button', id: 'report-tournament-send', class: 'primary', text: '一括送信', onclick: (e) => sendTournament(e.currentTarget) }),
    ]),
  ]));
  host.appendChild(el('div', { class: 'panel' }, [el('h3', { text: 'プレビュー' }), el('pre', { id: 'report-payload', class: 'json', text: '' })]));
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: '送信履歴' }),
    el('div', { class: 'toolbar' }, [el('button', { type: 'button', id: 'report-history-refresh', text: '更新', onclick: () => loadHistory() })]),
    el('table', { class: 'data-table' }, [
      el('thead', [el('tr', ['時刻', 'マッチ', '結果', 'ステータス'].map((h) => el('th', { text: h })))]),
      el('tbody', { id: 'report-history' }),
    ]),
  ]));
}

function fillForm(s) {
  const f = $('report-form');
  f.elements.enabled.checked = s.enabled === true;
  f.elements.api_base_url.value = text(s.api_base_url);
  f.elements.api_key.value = '';
  f.elements.api_key.placeholder = s.api_key_set === true ? KEY_KEPT_PLACEHOLDER : '';
  f.elements.delay_seconds.value = text(s.delay_seconds);
  f.elements.retry_count.value = text(s.retry_count);
  f.elements.retry_delay_seconds.value = text(s.retry_delay_seconds);
  f.elements.include_points.checked = s.include_points !== false;
  f.elements.league_id.value = text(s.league_id);
}

async function loadSettings() {
  const r = await requestJSON('/api/match-report/settings');
  if (r.ok) fillForm(r.data.settings || {});
  else D.showNotification(text(r.data.error) || 'レポート設定の読み込みに失敗しました', 'error');
}

async function save() {
  const f = $('report-form');
  const values = {};
  for (const input of f.elements) if (input.name) values[input.name] = input.type === 'checkbox' ? input.checked : input.value;
  const failed = 'レポート設定の保存に失敗しました';
  const refused = await refuseSave('/api/match-report/settings', values.api_base_url, values.api_key);
  if (refused) return D.showNotification(refused.error || failed, 'error');
  const r = await requestJSON('/api/match-report/settings', 'PUT', settingsBody(values));
  if (!r.ok) return D.showNotification(text(r.data.error) || failed, 'error');
  D.showNotification('レポート設定を保存しました', 'success');
  loadSettings();
}

function matchRef() {
  const ref = $('report-match').value.trim();
  if (ref === '') D.showNotification('マッチID または UUID を入力してください', 'error');
  return ref;
}

function showPayload(payload) {
  $('report-payload').textContent = JSON.stringify(payload, null, 2);
}

async function previewMatch() {
  const ref = matchRef();
  if (ref === '') return;
  const r = await requestJSON('/api/match-report/preview/' + encodeURIComponent(ref), 'POST');
  if (!r.ok) return D.showNotification(text(r.data.error) || 'プレビューに失敗しました', 'error');
  showPayload(r.data.payload);
}

async function sendMatch(button) {
  const ref = matchRef();
  if (ref === '') return;
  button.disabled = true;
  try {
    const r = await requestJSON('/api/match-report/test/' + encodeURIComponent(ref), 'POST');
    if (r.ok) D.showNotification('レポートを送信しました（HTTP ' + text(r.data.status_code) + '）', 'success');
    else D.showNotification('レポートの送信に失敗しました: ' + text(r.data.error), 'error');
  } finally {
    button.disabled = false;
    loadHistory();
  }
}

function tournamentID() {
  const id = $('report-tournament').value;
  if (id === '') D.showNotification('大会を選択してください', 'error');
  return id;
}

async function previewTournament() {
  const id = tournamentID();
  if (id === '') return;
  const r = await requestJSON('/api/match-report/tournament/' + encodeURIComponent(id) + '/preview', 'POST');
  if (!r.ok) return D.showNotification(text(r.data.error) || 'プレビューに失敗しました', 'error');
  showPayload(r.data.payload);
}

async function sendTournament(button) {
  const id = tournamentID();
  if (id === '') return;
  button.disabled = true;
  try {
    const r = await requestJSON('/api/match-report/tournament/' + encodeURIComponent(id), 'POST');
    if (r.ok) D.showNotification(text(r.data.match_count) + '試合のレポートを送信しました', 'success');
    else D.showNotification('レポートの送信に失敗しました: ' + text(r.data.error), 'error');
  } finally {
    button.disabled = false;
  }
}

async function loadTournaments() {
  const r = await requestJSON('/api/tournaments');
  const select = $('report-tournament');
  const keep = select.value;
  const list = r.ok && Array.isArray(r.data.tournaments) ? r.data.tournaments : [];
  select.replaceChildren(el('option', { value: '', text: '（大会を選択）' }),
    ...list.map((t) => el('option', { value: text(t.id), text: text(t.name) + '（' + text(t.match_count) + '試合）' })));
  select.value = list.some((t) => text(t.id) === keep) ? keep : '';
}

async function loadHistory() {
  const r = await requestJSON('/api/match-report/history');
  const body = $('report-history');
  const rows = r.ok && Array.isArray(r.data.history) ? r.data.history : [];
  if (rows.length === 0) {
    body.replaceChildren(el('tr', [el('td', { colspan: '4', text: r.ok ? '送信履歴はありません' : '履歴の読み込みに失敗しました' })]));
    return;
  }
  body.replaceChildren(...rows.map((row) => el('tr', { class: row.success === true ? 'ok' : 'failed' },
    historyCells(row, (d) => d.toLocaleString('ja-JP')).map((c) => el('td', { text: c })))));
}

function show() {
  loadSettings();
  loadTournaments();
  loadHistory();
}

D.registerView('matchReport', { init: build, show });
