// The start-time view: match schedules with their chat lines. The runner in the
// program sends each schedule's lobby settings, chat lines and matchmaking start to
// the game at their times; this view lists, adds, edits, switches and deletes them.
// The texts and bodies below are pure and exported for Node's test runner.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';

const FLAGS = [
  ['admin_chat', '管理者チャット'],
  ['team_rename', 'チーム名の変更'],
  ['self_assign', 'チームの自己割り当て'],
  ['aim_assist', 'エイムアシスト'],
  ['anon_mode', '匿名モード'],
];


// "2026-05-10 21:00" (the date left out when there is none).
function whenText(s) {
  return [text(s.scheduled_date).trim(), text(s.scheduled_time).trim()].filter((t) => t !== '').join(' ');
}

// The mode label, else the playlist.
function titleText(s) {
  const label = text(s.mode_label).trim();
  return label !== '' ? label : text(s.playlist_name);
}

// The flags that are on, by their labels.
function flagsText(s) {
  const on = FLAGS.filter(([key]) => s[key] === true).map(([, label]) => label);
  return on.length ? on.join('・') : 'なし';
}

// A chat line's time: its send time, else how many minutes before the start.
function chatTimeText(m) {
  const at = text(m.send_time).trim();
  if (at !== '') return at;
  const n = Number(m.minutes_before);
  if (!Number.isFinite(n) || n === 0) return '開始時';
  return n > 0 ? n + '分前' : -n + '分後';
}

// The body of an add or edit; enabled only when editing.
function scheduleBody(values, editing) {
  const body = {
    scheduled_date: text(values.scheduled_date).trim(),
    scheduled_time: text(values.scheduled_time).trim(),
    playlist_name: text(values.playlist_name).trim(),
    mode_label: text(values.mode_label),
    pre_apply_minutes: text(values.pre_apply_minutes).trim() === '' ? 2 : text(values.pre_apply_minutes).trim(),
  };
  for (const [key] of FLAGS) body[key] = values[key] === true;
  if (editing) body.enabled = values.enabled === true;
  return body;
}

// The body of new chat lines: the lines, and either a send time or minutes before.
function chatBody(values) {
  const body = { messages: text(values.lines).split('\n').map((l) => l.trim()).filter((l) => l !== '') };
  if (values.mode === 'time') body.send_time = text(values.send_time).trim();
  else body.minutes_before = text(values.minutes_before).trim() === '' ? 0 : text(values.minutes_before).trim();
  return body;
}


export { FLAGS, whenText, titleText, flagsText, chatTimeText, scheduleBody, chatBody };

const $ = (id) => document.getElementById(id);

const view = { editing: null };

// Runs one change; shows the program's own error text when it refuses.
async function change(route, method, body, success, failure) {
  try {
    const r = await requestJSON(route, method, body);
    D.updateResponsePanel(r.data);
    if (!r.ok) {
      D.showNotification(failure + ': ' + String(r.data.error || r.data.message || ('HTTP ' + r.status)), 'error');
      return null;
    }
    D.showNotification(typeof success === 'function' ? success(r.data) : success, 'success');
    await load();
    return r;
  } catch (e) {
    D.showNotification('ネットワークエラーが発生しました', 'error');
    return null;
  }
}

// ---- the list ---------------------------------------------------------------------

function chatForm(s) {
  const id = String(s.id);
  const form = el('form', { class: 'schedule-chat-form', dataset: { scheduleId: id } }, [
    el('textarea', { name: 'lines', placeholder: '1行に1メッセージ', 'aria-label': '予約チャット' }),
    el('label', {}, [el('input', { type: 'radio', name: 'mode', value: 'minutes', checked: true }), ' 開始の',
      el('input', { type: 'number', name: 'minutes_before', min: '0', step: '1', value: '0' }), '分前']),
    el('label', {}, [el('input', { type: 'radio', name: 'mode', value: 'time' }), ' 送信時刻',
      el('input', { type: 'time', name: 'send_time' })]),
    el('button', { type: 'submit', text: 'チャットを追加' }),
  ]);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const f = form.elements;
    const body = chatBody({ lines: f.lines.value, mode: f.mode.value, minutes_before: f.minutes_before.value, send_time: f.send_time.value });
    change('/api/match-schedules/' + encodeURIComponent(id) + '/chat-messages', 'POST', body,
      (data) => '予約チャットを追加しました（' + String(data.count) + '件）', '予約チャットの追加に失敗しました');
  });
  return form;
}

function card(s) {
  const id = String(s.id);
  const enabled = s.enabled === true;
  const messages = Array.isArray(s.chat_messages) ? s.chat_messages : [];
  const chat = el('ul', { class: 'schedule-chat' }, messages.map((m) => el('li', { dataset: { messageId: String(m.id) } }, [
    el('span', { class: 'chat-time', text: chatTimeText(m) }),
    el('span', { class: 'chat-text', text: m.message }),
    el('button', { type: 'button', class: 'danger', text: '削除', onclick: () => change('/api/schedule-chat-messages/' + encodeURIComponent(String(m.id)), 'DELETE', undefined, '予約チャットを削除しました', '予約チャットの削除に失敗しました') }),
  ])));
  return el('article', { class: 'card schedule-card', dataset: { scheduleId: id, enabled: String(enabled) } }, [
    el('header', {}, [
      el('span', { class: 'schedule-when', text: whenText(s) }),
      el('span', { class: 'schedule-title', text: titleText(s) }),
      el('span', { class: 'schedule-state', dataset: { enabled: String(enabled) }, text: enabled ? '有効' : '無効' }),
    ]),
    el('dl', { class: 'summary' }, [
      el('dt', { text: 'プレイリスト' }), el('dd', { class: 'schedule-playlist', text: s.playlist_name }),
      el('dt', { text: '設定の事前適用' }), el('dd', { class: 'schedule-pre-apply', text: String(s.pre_apply_minutes) + '分前' }),
      el('dt', { text: 'ロビー設定' }), el('dd', { class: 'schedule-flags-text', text: flagsText(s) }),
    ]),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', class: 'schedule-edit', text: '編集', onclick: () => startEdit(s) }),
      el('button', { type: 'button', class: 'schedule-toggle', text: enabled ? '無効にする' : '有効にする', onclick: () => change('/api/match-schedules/' + encodeURIComponent(id) + '/toggle', 'PUT', undefined, enabled ? '開始時刻を無効にしました' : '開始時刻を有効にしました', '切り替えに失敗しました') }),
      el('button', { type: 'button', class: 'danger schedule-delete', text: '削除', onclick: () => remove(id) }),
    ]),
    messages.length ? chat : el('p', { class: 'empty', text: '予約チャットはありません。' }),
    chatForm(s),
  ]);
}

async function load() {
  try {
    const r = await requestJSON('/api/match-schedules');
    if (!r.ok) throw new Error('HTTP ' + r.status);
    const schedules = Array.isArray(r.data.schedules) ? r.data.schedules : [];
    $('schedule-list').replaceChildren(...(schedules.length ? schedules.map(card) : [el('p', { class: 'empty', text: '開始時刻はまだありません。' })]));
  } catch (e) {
    D.showNotification('開始時刻の読み込みに失敗しました', 'error');
  }
}

async function remove(id) {
  if (!window.confirm('この開始時刻と予約チャットを削除しますか？')) return;
  if (view.editing === id) resetForm();
  await change('/api/match-schedules/' + encodeURIComponent(id), 'DELETE', undefined, '開始時刻を削除しました', '削除に失敗しました');
}

// ---- the form --------------------------------------------------------------------

function resetForm() {
  view.editing = null;
  const form = $('schedule-form');
  form.reset();
  $('schedule-form-title').textContent = '開始時刻を追加';
  $('schedule-save').textContent = '追加';
  $('schedule-cancel').hidden = true;
  $('schedule-enabled-field').hidden = true;
}

function startEdit(s) {
  view.editing = String(s.id);
  const f = $('schedule-form').elements;
  f.scheduled_date.value = String(s.scheduled_date || '');
  const time = String(s.scheduled_time || '').trim();
  f.scheduled_time.value = /^\d:/.test(time) ? '0' + time : time;
  f.playlist_name.value = String(s.playlist_name || '');
  f.mode_label.value = String(s.mode_label || '');
  f.pre_apply_minutes.value = String(s.pre_apply_minutes);
  for (const [key] of FLAGS) f[key].checked = s[key] === true;
  f.enabled.checked = s.enabled === true;
  $('schedule-form-title').textContent = '開始時刻を編集';
  $('schedule-save').textContent = '保存';
  $('schedule-cancel').hidden = false;
  $('schedule-enabled-field').hidden = false;
  $('schedule-form').scrollIntoView({ block: 'nearest' });
}

async function save(event) {
  event.preventDefault();
  const f = $('schedule-form').elements;
  const values = {};
  for (const name of ['scheduled_date', 'scheduled_time', 'playlist_name', 'mode_label', 'pre_apply_minutes']) values[name] = f[name].value;
  for (const [key] of FLAGS) values[key] = f[key].checked;
  values.enabled = f.enabled.checked;
  const editing = view.editing;
  const button = $('schedule-save');
  button.disabled = true;
  try {
    const r = editing
      ? await change('/api/match-schedules/' + encodeURIComponent(editing), 'PUT', scheduleBody(values, true), '開始時刻を保存しました', '保存に失敗しました')
      : await change('/api/match-schedules', 'POST', scheduleBody(values, false), '開始時刻を追加しました', '追加に失敗しました');
    if (r) resetForm();
  } finally {
    button.disabled = false;
  }
}

D.registerView('schedule', {
  init() {
    // The browser checks nothing: the program's own rules answer.
    $('schedule-form').noValidate = true;
    $('schedule-form').addEventListener('submit', save);
    $('schedule-cancel').addEventListener('click', resetForm);
    $('schedule-reload').addEventListener('click', load);
  },
  show: load,
});
