// The audio part of the view "customIntegration": the master switch of the match-end
// sounds, the sound of a match without a winner, the match counter, and a test play
// of a file, a template or speech with a stop button. The choice lists come from the
// audio service; the option helpers are pure and exported for Node's test runner.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';

const $ = (id) => document.getElementById(id);

const PLAY_TYPES = [['file', '音声ファイル'], ['template', 'テンプレート'], ['tts', '読み上げ']];

// The options of a list from the audio service: texts, or objects with an id or name
// and an optional label.
function choiceOptions(list, idKeys) {
  const keys = idKeys || ['id', 'name', 'filename'];
  const out = [];
  for (const item of Array.isArray(list) ? list : []) {
    if (item === null || item === undefined) continue;
    if (typeof item !== 'object') {
      out.push({ value: String(item), label: String(item) });
      continue;
    }
    const key = keys.find((k) => text(item[k]) !== '');
    if (!key) continue;
    const value = text(item[key]);
    out.push({ value, label: text(item.label || item.display_name || item.name) || value });
  }
  return out;
}

// A trigger from the values of one of the panel's play forms.
function triggerFrom(v) {
  const t = { play_type: text(v.play_type) || 'file', filename: text(v.filename), template_id: text(v.template_id), tts_text: text(v.tts_text) };
  if (text(v.tts_voice) !== '') t.tts_voice = text(v.tts_voice);
  if (text(v.tts_model) !== '') t.tts_model = text(v.tts_model);
  return t;
}

export { PLAY_TYPES, choiceOptions, triggerFrom };

const lists = { files: [], templates: [], voices: [], models: [] };

// The controls of one play: its type and the target of each type.
function playControls(prefix) {
  const pick = (name, label) => el('label', { class: 'field' }, [label, el('select', { id: prefix + '-' + name, name })]);
  return [
    el('label', { class: 'field' }, ['種類', el('select', { id: prefix + '-play_type', name: 'play_type', onchange: () => showTarget(prefix) },
      PLAY_TYPES.map(([v, l]) => el('option', { value: v, text: l })))]),
    el('div', { class: 'play-target', dataset: { type: 'file' } }, [pick('filename', '音声ファイル')]),
    el('div', { class: 'play-target', dataset: { type: 'template' } }, [pick('template_id', 'テンプレート')]),
    el('div', { class: 'play-target', dataset: { type: 'tts' } }, [
      el('label', { class: 'field' }, ['読み上げるテキスト', el('textarea', { id: prefix + '-tts_text', name: 'tts_text', rows: '2' })]),
      pick('tts_voice', '声'),
      pick('tts_model', 'モデル'),
    ]),
  ];
}

function showTarget(prefix) {
  const type = $(prefix + '-play_type').value;
  for (const div of $(prefix + '-form').querySelectorAll('.play-target')) div.hidden = div.dataset.type !== type;
}

function build(host) {
  host.appendChild(el('form', { id: 'audio-settings-form', class: 'panel audio-panel', onsubmit: (e) => { e.preventDefault(); save(); } }, [
    el('h3', { text: '音声' }),
    el('p', { id: 'audio-warning', class: 'warning', hidden: true }),
    el('label', { class: 'check' }, [el('input', { id: 'audio-enabled', name: 'enabled', type: 'checkbox' }), '試合終了時の音声を有効にする']),
    el('p', { class: 'hint', text: '勝者のいない試合（再戦）のときに流す音声' }),
    el('label', { class: 'check' }, [el('input', { id: 'audio-rematch-enabled', name: 'rematch_enabled', type: 'checkbox' }), '勝者なしの試合で音声を流す']),
    el('div', { id: 'audio-rematch-form' }, playControls('audio-rematch')),
    el('p', { id: 'audio-counter', text: '試合カウンター: -' }),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'submit', id: 'audio-save', class: 'primary', text: '音声設定を保存' }),
      el('button', { type: 'button', id: 'audio-counter-reset', text: 'カウンターをリセット', onclick: () => resetCounter() }),
    ]),
  ]));
  host.appendChild(el('div', { class: 'panel audio-panel' }, [
    el('h3', { text: 'テスト再生' }),
    el('div', { id: 'audio-test-form' }, [
      ...playControls('audio-test'),
      el('label', { class: 'check' }, [el('input', { id: 'audio-test-loop', type: 'checkbox' }), 'ループ再生']),
    ]),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'audio-test-play', class: 'primary', text: 'テスト再生', onclick: (e) => testPlay(e.currentTarget) }),
      el('button', { type: 'button', id: 'audio-stop', text: '停止', onclick: () => stop() }),
    ]),
  ]));
  showTarget('audio-rematch');
  showTarget('audio-test');
}

function fillChoices(prefix) {
  const fill = (name, options, blank) => {
    const select = $(prefix + '-' + name);
    const keep = select.value;
    select.replaceChildren(...(blank ? [el('option', { value: '', text: blank })] : []),
      ...options.map((o) => el('option', { value: o.value, text: o.label })));
    if ([...select.options].some((o) => o.value === keep)) select.value = keep;
  };
  fill('filename', lists.files, '（未選択）');
  fill('template_id', lists.templates, '（未選択）');
  fill('tts_voice', lists.voices, '（既定）');
  fill('tts_model', lists.models, '（既定）');
}

// Shows a stored choice even when the service's list does not hold it.
function setChoice(id, value) {
  const select = $(id);
  const v = text(value);
  if (v !== '' && ![...select.options].some((o) => o.value === v)) select.appendChild(el('option', { value: v, text: v }));
  select.value = v;
}

function formValues(prefix) {
  const v = {};
  for (const name of ['play_type', 'filename', 'template_id', 'tts_text', 'tts_voice', 'tts_model']) v[name] = $(prefix + '-' + name).value;
  return v;
}

async function loadLists() {
  const [files, templates, options] = await Promise.all([
    requestJSON('/api/audio-trigger/files'),
    requestJSON('/api/audio-trigger/templates'),
    requestJSON('/api/audio-trigger/tts-options'),
  ]);
  lists.files = choiceOptions(files.data.files, ['filename', 'name', 'id']);
  lists.templates = choiceOptions(templates.data.templates, ['id', 'template_id', 'name']);
  const o = options.ok && options.data.options ? options.data.options : {};
  lists.voices = choiceOptions(o.voices);
  lists.models = choiceOptions(o.models);
  fillChoices('audio-rematch');
  fillChoices('audio-test');
}

async function load() {
  const on = D.featureEnabled('audio_triggers');
  for (const panel of document.querySelectorAll('.audio-panel')) panel.hidden = !on;
  if (!on) return;
  await loadLists();
  const r = await requestJSON('/api/audio-trigger/settings');
  if (r.ok) {
    const s = r.data.settings || {};
    $('audio-enabled').checked = s.enabled === true;
    const t = s.rematch_trigger && typeof s.rematch_trigger === 'object' ? s.rematch_trigger : {};
    $('audio-rematch-enabled').checked = t.enabled === true;
    $('audio-rematch-play_type').value = PLAY_TYPES.some(([v]) => v === t.play_type) ? t.play_type : 'file';
    setChoice('audio-rematch-filename', t.filename);
    setChoice('audio-rematch-template_id', t.template_id);
    $('audio-rematch-tts_text').value = text(t.tts_text);
    setChoice('audio-rematch-tts_voice', t.tts_voice);
    setChoice('audio-rematch-tts_model', t.tts_model);
    showTarget('audio-rematch');
    const warning = $('audio-warning');
    warning.textContent = text(r.data.warning);
    warning.hidden = text(r.data.warning) === '';
  }
  loadCounter();
}

async function loadCounter() {
  const r = await requestJSON('/api/audio-trigger/counter');
  $('audio-counter').textContent = '試合カウンター: ' + (r.ok ? text(r.data.match_counter) : '-');
}

async function save() {
  const rematch = Object.assign(triggerFrom(formValues('audio-rematch')), { enabled: $('audio-rematch-enabled').checked });
  const r = await requestJSON('/api/audio-trigger/settings', 'PUT', { enabled: $('audio-enabled').checked, rematch_trigger: rematch });
  if (!r.ok) return D.showNotification(text(r.data.error) || '音声設定の保存に失敗しました', 'error');
  D.showNotification('音声設定を保存しました', 'success');
  load();
}

async function resetCounter() {
  if (!window.confirm('試合カウンターを0に戻しますか？')) return;
  const r = await requestJSON('/api/audio-trigger/counter/reset', 'POST');
  if (r.ok) D.showNotification('試合カウンターを0に戻しました', 'success');
  else D.showNotification(text(r.data.error) || 'リセットに失敗しました', 'error');
  loadCounter();
}

async function testPlay(button) {
  const body = Object.assign(triggerFrom(formValues('audio-test')), { loop: $('audio-test-loop').checked });
  button.disabled = true;
  try {
    const r = await requestJSON('/api/audio-trigger/test-play', 'POST', body);
    D.updateResponsePanel(r.data);
    if (r.ok) D.showNotification(text(r.data.message) || 'テスト再生を実行しました', 'success');
    else D.showNotification('テスト再生に失敗しました: ' + text(r.data.error), 'error');
  } finally {
    button.disabled = false;
  }
}

async function stop() {
  const r = await requestJSON('/api/audio-trigger/stop', 'POST');
  if (r.ok) D.showNotification('音声を停止しました', 'success');
  else D.showNotification('音声を停止できません: ' + text(r.data.error), 'error');
}

export { build as buildAudio, load as loadAudio };
