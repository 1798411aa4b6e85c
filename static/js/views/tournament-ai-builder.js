// The tournament view's AI builder dialog: a chat with the AI service on one draft of
// a tournament, the draft's editable preview with the server's warnings, and the
// creation of the tournament with its match schedules. The conversation and the draft
// live only in the page and go with every turn.
import { aiBackendLabel, el, text } from '../common.js';
import { call, errorOf, loadList, notify, succeeded } from './tournament.js';
import { catalogueChoices, chooseCatalogue, conversationAfter, emptyMatch, turnBody, wholeNumber } from './tournament-ai-model.js';

const $ = (id) => document.getElementById(id);

const ai = {
  messages: [],
  draft: null,
  warnings: [],
  choices: [],
  busy: false,
  generation: 0,
};

export function aiBuilderDialog() {
  return el('dialog', { id: 'tournament-ai-dialog', class: 'modal ai-builder' }, [
    el('h2', { text: 'AIで大会を作成' }),
    el('p', { id: 'tournament-ai-state', class: 'hint' }),
    el('div', { class: 'ai-builder-layout' }, [
      el('section', { class: 'ai-builder-chat' }, [
        el('div', { id: 'tournament-ai-log', class: 'ai-builder-log', 'aria-live': 'polite' }),
        el('label', { class: 'block' }, ['AIへの依頼', el('textarea', { id: 'tournament-ai-input', class: 'ai-builder-input', rows: '4', placeholder: '大会の内容を入力してください（例: 明日の20時から3試合、ワールズエッジで）' })]),
        el('div', { class: 'modal-actions' }, [
          el('button', { type: 'button', id: 'tournament-ai-send', class: 'primary', text: '送信', onclick: sendTurn }),
        ]),
      ]),
      el('section', { class: 'ai-builder-preview' }, [
        el('h3', { text: 'プレビュー' }),
        el('label', { class: 'block' }, ['大会名', ' ', el('input', { id: 'tournament-ai-name', autocomplete: 'off', oninput: (e) => { ai.draft.name = e.target.value; } })]),
        el('label', { class: 'block' }, ['説明', ' ', el('textarea', { id: 'tournament-ai-description', rows: '2', oninput: (e) => { ai.draft.description = e.target.value; } })]),
        el('label', {}, [el('input', { type: 'checkbox', id: 'tournament-ai-activate', onchange: (e) => { ai.draft.activate = e.target.checked; } }), ' 作成後にアクティブにする']),
        el('div', { id: 'tournament-ai-matches' }),
        el('button', { type: 'button', id: 'tournament-ai-add-match', text: '試合を追加', onclick: () => { ai.draft.matches.push(emptyMatch()); renderMatches(); } }),
        el('h3', { text: '確認事項' }),
        el('ul', { id: 'tournament-ai-warnings', class: 'ai-builder-warnings' }),
      ]),
    ]),
    el('div', { class: 'modal-actions' }, [
      el('button', { type: 'button', class: 'primary', id: 'tournament-ai-create', text: 'この内容で作成', onclick: createTournament }),
      el('button', { type: 'button', text: '閉じる', onclick: () => $('tournament-ai-dialog').close() }),
    ]),
  ]);
}

export async function openAIBuilder() {
  const dialog = $('tournament-ai-dialog');
  const generation = ++ai.generation;
  ai.messages = [];
  ai.warnings = [];
  ai.draft = null;
  $('tournament-ai-log').replaceChildren();
  $('tournament-ai-input').value = '';
  if (!dialog.open) dialog.showModal();
  const r = await call('/api/tournaments/ai-builder/context');
  if (generation !== ai.generation) return;
  if (!succeeded(r)) {
    notify(errorOf(r, 'AI大会作成の準備に失敗しました'), 'error');
    dialog.close();
    return;
  }
  ai.choices = catalogueChoices(r.data.playlist_modes);
  ai.draft = r.data.draft;
  ai.warnings = Array.isArray(r.data.warnings) ? r.data.warnings : [];
  $('tournament-ai-state').textContent = stateText(r.data.ai);
  $('tournament-ai-send').disabled = !(r.data.ai && r.data.ai.available);
  addLog('assistant', text(r.data.assistant_message));
  renderDraft();
}

function stateText(state) {
  if (!state || !state.available) return 'AI機能を利用できません。作成はプレビューの内容から行えます。';
  const name = [aiBackendLabel(state.backend), text(state.model), text(state.reasoning_effort)].filter((s) => s).join(' / ');
  return state.configured ? '接続先: ' + name : '接続先: ' + name + '（未設定）';
}

function addLog(role, content, failed) {
  $('tournament-ai-log').append(el('div', { class: 'ai-builder-message ' + role + (failed ? ' error' : ''), dataset: { role } }, [
    el('span', { class: 'ai-builder-role', text: role === 'user' ? 'あなた' : 'AI' }),
    el('p', { text: content }),
  ]));
  $('tournament-ai-log').lastChild.scrollIntoView({ block: 'nearest' });
}

async function sendTurn() {
  const input = $('tournament-ai-input');
  const message = input.value.trim();
  if (!message || ai.busy || !ai.draft) return;
  ai.busy = true;
  const generation = ai.generation;
  $('tournament-ai-send').disabled = true;
  addLog('user', message);
  input.value = '';
  const r = await call('/api/tournaments/ai-builder/draft', 'POST', turnBody(ai.messages, message, ai.draft));
  if (generation !== ai.generation) return;
  ai.busy = false;
  $('tournament-ai-send').disabled = false;
  const data = r.data || {};
  if (data.draft) ai.draft = data.draft;
  if (Array.isArray(data.warnings)) ai.warnings = data.warnings;
  if (succeeded(r)) {
    ai.messages = conversationAfter(ai.messages, message, data);
    addLog('assistant', text(data.assistant_message));
  } else {
    // The message was not taken into the conversation: it can be sent again.
    input.value = message;
    addLog('assistant', errorOf(r, 'AIとの通信に失敗しました'), true);
  }
  renderDraft();
}

async function createTournament() {
  if (!ai.draft) return;
  const button = $('tournament-ai-create');
  button.disabled = true;
  const r = await call('/api/tournaments/ai-builder/create', 'POST', { draft: ai.draft });
  button.disabled = false;
  if (!succeeded(r)) {
    notify(errorOf(r, '大会の作成に失敗しました'), 'error');
    return;
  }
  notify(text(r.data.message));
  $('tournament-ai-dialog').close();
  loadList();
}

// ---- the preview ----------------------------------------------------------------------

function renderDraft() {
  const d = ai.draft;
  if (!d) return;
  if (!Array.isArray(d.matches)) d.matches = [];
  $('tournament-ai-name').value = text(d.name);
  $('tournament-ai-description').value = text(d.description);
  $('tournament-ai-activate').checked = d.activate === true;
  renderMatches();
  const warnings = $('tournament-ai-warnings');
  warnings.replaceChildren(...(ai.warnings.length ? ai.warnings.map((w) => el('li', { text: w })) : [el('li', { class: 'empty', text: 'ありません' })]));
}

function field(label, input) {
  return el('label', {}, [label, ' ', input]);
}

function renderMatches() {
  const box = $('tournament-ai-matches');
  box.replaceChildren(...ai.draft.matches.map((m, i) => matchCard(m, i)));
}

function matchCard(m, i) {
  const set = (key, value) => { ai.draft.matches[i][key] = value; };
  const select = el('select', { class: 'ai-match-playlist', onchange: (e) => { ai.draft.matches[i] = chooseCatalogue(ai.draft.matches[i], ai.choices, e.target.value); } }, [
    el('option', { value: '', text: '未選択' }),
    ...ai.choices.map((c) => el('option', { value: c.value, text: c.label, selected: c.value === text(m.playlist_name) })),
  ]);
  if (!ai.choices.some((c) => c.value === text(m.playlist_name))) select.value = '';
  const chats = Array.isArray(m.chats) ? m.chats : (m.chats = []);
  return el('fieldset', { class: 'ai-match', dataset: { index: String(i) } }, [
    el('legend', { text: '第' + (i + 1) + '試合' }),
    field('開催日', el('input', { type: 'date', class: 'ai-match-date', value: text(m.scheduled_date), oninput: (e) => set('scheduled_date', e.target.value) })),
    field('開始時刻', el('input', { type: 'time', class: 'ai-match-time', value: text(m.scheduled_time), oninput: (e) => set('scheduled_time', e.target.value) })),
    field('モード・マップ', select),
    field('事前適用（分）', el('input', { type: 'number', class: 'ai-match-pre', min: '0', max: '120', value: String(m.pre_apply_minutes ?? 2), oninput: (e) => set('pre_apply_minutes', wholeNumber(e.target.value, 2)) })),
    field('有効', el('input', { type: 'checkbox', class: 'ai-match-enabled', checked: m.enabled !== false, onchange: (e) => set('enabled', e.target.checked) })),
    el('div', { class: 'ai-match-chats' }, chats.map((c, j) => el('div', { class: 'ai-chat' }, [
      field('チャット本文', el('input', { class: 'ai-chat-message', value: text(c.message), oninput: (e) => { chats[j].message = e.target.value; } })),
      field('何分前', el('input', { type: 'number', class: 'ai-chat-minutes', min: '0', max: '1440', value: String(c.minutes_before ?? 5), oninput: (e) => { chats[j].minutes_before = wholeNumber(e.target.value, 5); } })),
      field('送信時刻', el('input', { type: 'time', class: 'ai-chat-time', value: text(c.send_time), oninput: (e) => { chats[j].send_time = e.target.value; } })),
      el('button', { type: 'button', class: 'danger', title: 'チャットを削除', 'aria-label': 'チャットを削除', text: '×', onclick: () => { chats.splice(j, 1); renderMatches(); } }),
    ]))),
    el('button', { type: 'button', class: 'ai-chat-add', text: 'チャットを追加', onclick: () => { chats.push({ minutes_before: 5, send_time: '', message: '' }); renderMatches(); } }),
    el('button', { type: 'button', class: 'danger ai-match-remove', text: '試合を削除', onclick: () => { ai.draft.matches.splice(i, 1); renderMatches(); } }),
  ]);
}
