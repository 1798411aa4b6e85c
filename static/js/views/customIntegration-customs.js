// The custom-management part of the view "customIntegration": the service's address
// and key, the list of customs with the selected one, the create dialog, and starting,
// stopping or completing the selected custom after a confirmation. The row texts and
// the create body are pure and exported for Node's test runner.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import { readConnection, showSaved, writeConnection } from './service-connection.js';

const $ = (id) => document.getElementById(id);

const ACTIONS = { start: '開始', stop: '停止', complete: '完了' };

// The state shown for a custom record.
function customState(c) {
  const r = c || {};
  if (r.is_completed === true) return '完了';
  if (text(r.status).trim() !== '') return text(r.status);
  if (r.is_active === true) return '開催中';
  return '-';
}

// "date time" of a custom record.
function customWhen(c) {
  const r = c || {};
  return [text(r.event_date), text(r.event_time)].filter((s) => s.trim() !== '').join(' ') || '-';
}

// Lines "threshold,max_count" as the KD option rules (at most 50; blank lines skipped).
function kdOptionRules(lines) {
  const out = [];
  for (const line of text(lines).split('\n')) {
    if (line.trim() === '') continue;
    const [threshold, maxCount] = line.split(',').map((s) => s.trim());
    out.push({ threshold: Number(threshold), max_count: Number(maxCount) });
  }
  return out.slice(0, 50);
}

// The create body from the dialog's values (checkboxes as booleans, numbers as numbers).
const NUMBERS = ['max_parties', 'party_max_members', 'kd_limit'];
function createBody(values) {
  const body = {};
  for (const [k, v] of Object.entries(values || {})) {
    if (k === 'kd_option_rules') body[k] = kdOptionRules(v);
    else if (typeof v === 'boolean') body[k] = v;
    else if (NUMBERS.includes(k)) body[k] = text(v).trim() === '' ? null : Number(v);
    else body[k] = text(v).trim();
  }
  return body;
}

export { customState, customWhen, kdOptionRules, createBody };

let customs = [];
let selected = '';

function build(host) {
  host.appendChild(el('form', { id: 'custom-settings-form', class: 'panel', onsubmit: (e) => { e.preventDefault(); saveSettings(); } }, [
    el('h3', { text: 'カスタム管理サービス' }),
    el('label', { for: 'custom-api-url', text: 'API URL' }),
    el('input', { id: 'custom-api-url', name: 'api_base_url', type: 'url', placeholder: 'https://…/api/v1' }),
    el('label', { for: 'custom-api-key', text: 'APIキー' }),
    el('input', { id: 'custom-api-key', name: 'api_key', type: 'password', autocomplete: 'off' }),
    el('div', { class: 'toolbar' }, [el('button', { type: 'submit', id: 'custom-settings-save', class: 'primary', text: '保存' })]),
  ]));
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: 'カスタム一覧' }),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'custom-list-refresh', text: '一覧を取得', onclick: () => loadCustoms(true) }),
      el('button', { type: 'button', id: 'custom-create-open', text: '新規作成', onclick: () => openCreate() }),
    ]),
    el('p', { id: 'custom-list-warning', class: 'warning', hidden: true }),
    el('table', { class: 'data-table' }, [
      el('thead', [el('tr', ['', 'カスタム名', '日時', '状態'].map((h) => el('th', { text: h })))]),
      el('tbody', { id: 'custom-list' }),
    ]),
    el('p', { id: 'custom-selected', text: 'カスタムが選択されていません' }),
    el('div', { class: 'toolbar' }, Object.entries(ACTIONS).map(([action, label]) =>
      el('button', { type: 'button', id: 'custom-' + action, class: action === 'start' ? 'primary' : '', text: label, onclick: (e) => act(action, e.currentTarget) }))),
  ]));
  host.appendChild(createDialog());
}

function renderList() {
  const body = $('custom-list');
  if (customs.length === 0) {
    body.replaceChildren(el('tr', [el('td', { colspan: '4', text: 'カスタムがありません' })]));
  } else {
    body.replaceChildren(...customs.map((c) => {
      const name = text(c && c.name);
      return el('tr', { class: name === selected ? 'selected' : '', onclick: () => choose(name) }, [
        el('td', [el('input', { type: 'radio', name: 'custom-choice', value: name, checked: name === selected, onchange: () => choose(name) })]),
        el('td', { text: name }),
        el('td', { text: customWhen(c) }),
        el('td', { text: customState(c) }),
      ]);
    }));
  }
  $('custom-selected').textContent = selected === '' ? 'カスタムが選択されていません' : '選択中: ' + selected;
}

// Whether the settings could be read.
async function loadSettings() {
  const r = await readConnection($('custom-api-url'), $('custom-api-key'));
  if (!r.ok) return false;
  selected = text((r.data.settings || {}).last_selected_custom);
  renderList();
  return true;
}

async function saveSettings() {
  const button = $('custom-settings-save');
  button.disabled = true;
  try {
    const r = await writeConnection($('custom-api-url'), $('custom-api-key'));
    if (!r.ok) return D.showNotification(r.error || '設定の保存に失敗しました', 'error');
    if (await loadSettings().catch(() => false)) showSaved('カスタム連携の設定を保存しました', r.off);
    else showSaved('カスタム連携の設定を保存しましたが、表示を更新できませんでした', r.off, true);
  } catch (e) {
    D.showNotification('設定の保存に失敗しました', 'error');
  } finally {
    button.disabled = false;
  }
}

async function loadCustoms(byHand) {
  const r = await requestJSON('/api/custom-management/customs');
  const warning = $('custom-list-warning');
  if (!r.ok) {
    if (byHand) D.showNotification('カスタム一覧を取得できません: ' + text(r.data.error), 'error');
    return;
  }
  customs = Array.isArray(r.data.customs) ? r.data.customs.filter((c) => c && typeof c === 'object') : [];
  warning.textContent = text(r.data.warning);
  warning.hidden = text(r.data.warning) === '';
  renderList();
}

async function choose(name) {
  selected = name;
  renderList();
  await requestJSON('/api/custom-management/settings', 'POST', { last_selected_custom: name });
  // A custom with exactly one saved collaboration connection switches to it.
  const collaboration = D.view('collaboration');
  if (collaboration && collaboration.switchToCustom) await collaboration.switchToCustom(name);
}

async function act(action, button) {
  if (selected === '') return D.showNotification('カスタムを選択してください', 'error');
  if (!window.confirm('カスタム「' + selected + '」を' + ACTIONS[action] + 'しますか？')) return;
  button.disabled = true;
  try {
    const r = await requestJSON('/api/custom-management/customs/' + encodeURIComponent(selected) + '/' + action, 'POST',
      { assign_vc: true, restore_vc: true });
    D.updateResponsePanel(r.data);
    if (r.ok) {
      D.showNotification('カスタム「' + selected + '」を' + ACTIONS[action] + 'しました', 'success');
      loadCustoms(false);
      return;
    }
    D.showNotification(text(r.data.error) || ACTIONS[action] + 'に失敗しました', 'error');
    if (r.data.observer_required === true) D.showTab('collaboration');
    else if (r.data.tournament_required === true && Number(r.data.tournament_id) > 0) D.showTab('tournament');
  } finally {
    button.disabled = false;
  }
}

// ---- create dialog ------------------------------------------------------------

const input = (name, label, attrs) => el('label', { class: 'field' }, [label, el('input', Object.assign({ name }, attrs || {}))]);
const toggle = (name, label, on) => el('label', { class: 'check' }, [el('input', { name, type: 'checkbox', checked: on === true }), label]);

function createDialog() {
  return el('dialog', { id: 'custom-create-dialog', class: 'modal' }, [
    el('form', { id: 'custom-create-form', method: 'dialog', onsubmit: (e) => { e.preventDefault(); create(); } }, [
      el('h3', { text: 'カスタムを作成' }),
      input('custom_name', 'カスタム名', { required: true, maxlength: '80' }),
      input('game_title', 'ゲーム', { value: 'Hollowfall' }),
      input('event_date', '開催日', { type: 'date' }),
      input('event_time', '開始時刻', { type: 'time', value: '20:00' }),
      input('max_parties', '最大パーティ数', { type: 'number', min: '2', max: '50', value: '10' }),
      input('party_max_members', 'パーティ人数', { type: 'number', min: '1', max: '10', value: '3' }),
      toggle('auto_assign_bots', 'Botを自動で割り当てる', true),
      toggle('create_ai_channel', 'AIチャンネルを作成する', true),
      toggle('notification_enabled', '通知を送る', false),
      toggle('enable_participation_deadline', '参加締切を設定する', false),
      input('participation_deadline_date', '参加締切日', { type: 'date' }),
      input('participation_deadline_time', '参加締切時刻', { type: 'time' }),
      toggle('enable_submission_deadline', '提出締切を設定する', false),
      input('submission_deadline_date', '提出締切日', { type: 'date' }),
      input('submission_deadline_time', '提出締切時刻', { type: 'time' }),
      toggle('enable_deadline_notifications', '締切通知を送る', false),
      input('notification_channel_id', '通知チャンネルID', { pattern: '[0-9]*', inputmode: 'numeric' }),
      toggle('enable_kd_limit', 'KD上限を設定する', false),
      input('kd_limit', 'KD上限', { type: 'number', min: '0.1', max: '20', step: '0.1' }),
      toggle('enable_kd_option_rules', 'KD条件ルールを設定する', false),
      el('label', { class: 'field' }, ['KD条件ルール（1行に「KD,人数」）', el('textarea', { name: 'kd_option_rules', rows: '3' })]),
      toggle('enable_invite_code', '招待コードを設定する', false),
      input('invite_code', '招待コード', { pattern: '[A-Za-z0-9]{4,16}' }),
      toggle('show_invite_code_hint', '招待コードのヒントを表示する', false),
      el('label', { class: 'field' }, ['説明', el('textarea', { name: 'description', rows: '2' })]),
      el('label', { class: 'field' }, ['ルール', el('textarea', { name: 'rules', rows: '2' })]),
      el('label', { class: 'field' }, ['AI向けルール', el('textarea', { name: 'ai_rules', rows: '2' })]),
      el('div', { class: 'toolbar' }, [
        el('button', { type: 'button', text: 'キャンセル', onclick: () => $('custom-create-dialog').close() }),
        el('button', { type: 'submit', id: 'custom-create-submit', class: 'primary', text: '作成' }),
      ]),
    ]),
  ]);
}

function openCreate() {
  const dialog = $('custom-create-dialog');
  if (!dialog.open) dialog.showModal();
}

async function create() {
  const form = $('custom-create-form');
  if (!form.reportValidity()) return;
  const values = {};
  for (const f of form.elements) if (f.name) values[f.name] = f.type === 'checkbox' ? f.checked : f.value;
  const button = $('custom-create-submit');
  button.disabled = true;
  try {
    const r = await requestJSON('/api/custom-management/customs', 'POST', createBody(values));
    if (!r.ok) {
      // The service may have created it anyway after a communication error.
      D.showNotification(text(r.data.error) || '作成に失敗しました。カスタム一覧を取得して確認してください', 'error');
      return;
    }
    $('custom-create-dialog').close();
    D.showNotification('カスタム「' + text(r.data.custom && r.data.custom.name) + '」を作成しました', 'success');
    await choose(text(r.data.custom.name));
    loadCustoms(false);
  } finally {
    button.disabled = false;
  }
}

export { build as buildCustoms, loadSettings as loadCustomSettings, loadCustoms };
