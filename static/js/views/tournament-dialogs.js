// The tournament view's dialogs: the custom list and templates, creating a tournament
// (with or without a custom), adding matches by hand and registering the matches
// chosen in the match history.
import * as D from '../shell.js';
import * as V from '../common.js';
import { el, text } from '../common.js';
import { mapDisplayName, mapNames } from '../map-names.js';
import { bulkReload, call, errorOf, loadList, notify, selectTournament, state, succeeded, tournamentRoute } from './tournament.js';
import { addedNotice, channelText, createBody, customDescription, customLabel, customWhen, matchTime, openCustoms, usableId } from './tournament-model.js';

const $ = (id) => document.getElementById(id);
// ---- customs -----------------------------------------------------------------------------

export async function loadCustoms() {
  if (!D.featureEnabled('custom_management')) return;
  state.customsLoading = true;
  renderCustoms();
  fillCreateCustoms();
  const r = await call('/api/custom-management/customs');
  state.customsLoading = false;
  if (succeeded(r)) {
    state.customs = openCustoms(r.data.customs);
    state.customsError = '';
  } else {
    state.customsError = errorOf(r, 'カスタム一覧を取得できませんでした');
  }
  renderCustoms();
  fillCreateCustoms();
}

function renderCustoms() {
  const box = $('tournament-customs');
  if (!box) return;
  if (state.customsError) {
    box.replaceChildren(el('p', { class: 'error', text: state.customsError }));
    return;
  }
  if (state.customs === null) {
    box.replaceChildren(el('p', { class: 'empty', text: state.customsLoading ? '読み込み中...' : '未取得' }));
    return;
  }
  if (state.customs.length === 0) {
    box.replaceChildren(el('p', { class: 'empty', text: '未完了のカスタムはありません' }));
    return;
  }
  box.replaceChildren(...state.customs.map((c) => el('div', { class: 'tournament-custom-item' }, [
    el('span', { class: 'tournament-custom-name', text: c.name }),
    el('span', { class: 'hint', text: customWhen(c) || text(c.game_title).trim() || '日時未設定' }),
    el('button', { type: 'button', title: 'この大会を作成', 'aria-label': 'この大会を作成', onclick: () => openCreateDialog(c) }, [el('i', { class: 'fa-solid fa-plus' })]),
  ])));
}

// ---- templates ----------------------------------------------------------------------------

export async function loadTemplates() {
  const r = await call('/api/point-templates');
  if (!succeeded(r)) {
    notify(errorOf(r, 'テンプレートの取得に失敗しました'), 'error');
    return;
  }
  state.templates = Array.isArray(r.data.templates) ? r.data.templates : [];
  const box = $('tournament-templates');
  if (state.templates.length === 0) {
    box.replaceChildren(el('p', { class: 'empty', text: 'テンプレートなし' }));
    return;
  }
  box.replaceChildren(...state.templates.map((tp) => el('div', { class: 'tournament-template', dataset: { templateId: String(tp.id) } }, [
    el('span', { text: tp.name }),
    el('button', { type: 'button', class: 'danger', title: '削除', 'aria-label': '削除', text: '×', onclick: () => deleteTemplate(tp.id) }),
  ])));
}

async function deleteTemplate(id) {
  if (!window.confirm('このテンプレートを削除しますか？')) return;
  const r = await call('/api/point-templates/' + encodeURIComponent(String(id)), 'DELETE');
  if (!succeeded(r)) {
    notify(errorOf(r, '削除に失敗しました'), 'error');
    return;
  }
  notify('テンプレートを削除しました');
  loadTemplates();
}

// ---- create dialog ---------------------------------------------------------------------------

export function createDialog() {
  const source = el('select', { id: 'tournament-create-source', onchange: () => { $('tournament-create-template-field').hidden = source.value !== 'template'; } }, [
    el('option', { value: 'current', text: '現在のポイント設定をコピー' }),
    el('option', { value: 'template', text: 'テンプレートから選択' }),
  ]);
  return el('dialog', { id: 'tournament-create-dialog', class: 'modal' }, [
    el('h2', { text: '新規大会作成' }),
    el('div', { id: 'tournament-create-custom-field', dataset: { features: 'custom_management' } }, [
      el('label', {}, ['公開カスタム', ' ', el('select', { id: 'tournament-create-custom', onchange: chooseCreateCustom })]),
      el('p', { class: 'hint', id: 'tournament-create-custom-note' }),
      el('p', { class: 'hint', id: 'tournament-create-custom-info' }),
    ]),
    el('label', { class: 'block' }, ['大会名', ' ', el('input', { id: 'tournament-create-name', autocomplete: 'off' })]),
    el('label', { class: 'block' }, ['説明', ' ', el('textarea', { id: 'tournament-create-description', rows: '3' })]),
    el('label', {}, ['ポイント設定', ' ', source]),
    el('label', { id: 'tournament-create-template-field', hidden: true }, ['テンプレート', ' ', el('select', { id: 'tournament-create-template' })]),
    el('div', { class: 'modal-actions' }, [
      el('button', { type: 'button', class: 'primary', id: 'tournament-create-submit', text: '作成', onclick: submitCreate }),
      el('button', { type: 'button', text: 'キャンセル', onclick: () => $('tournament-create-dialog').close() }),
    ]),
  ]);
}

function createCustom() {
  const name = $('tournament-create-custom').value;
  if (!name || !D.featureEnabled('custom_management')) return null;
  return (state.customs || []).find((c) => text(c.name) === name) || null;
}

function fillCreateCustoms(chosen) {
  const select = $('tournament-create-custom');
  const note = $('tournament-create-custom-note');
  if (!select) return;
  const keep = chosen !== undefined ? chosen : select.value;
  if (!D.featureEnabled('custom_management')) {
    select.replaceChildren(el('option', { value: '', text: '機能が利用できません' }));
    note.textContent = '';
    return;
  }
  if (state.customsLoading) {
    select.replaceChildren(el('option', { value: '', text: '読み込み中...' }));
    note.textContent = '終了済みカスタムは表示されません';
    return;
  }
  if (state.customsError) {
    select.replaceChildren(el('option', { value: '', text: '取得できませんでした' }));
    note.textContent = state.customsError;
    return;
  }
  const customs = state.customs || [];
  if (customs.length === 0) {
    select.replaceChildren(el('option', { value: '', text: '未完了のカスタムがありません' }));
    note.textContent = 'Lobbykeeperで終了済みではないカスタムを作成してください';
    return;
  }
  select.replaceChildren(el('option', { value: '', text: '紐付けない' }), ...customs.map((c) => el('option', { value: text(c.name), text: customLabel(c) })));
  select.value = keep && customs.some((c) => text(c.name) === keep) ? keep : '';
  note.textContent = customs.length + '件のカスタムを取得しました';
  showCreateCustomInfo();
}

function showCreateCustomInfo() {
  const c = createCustom();
  const channel = c ? channelText(c.notification_channel) : '';
  $('tournament-create-custom-info').textContent = c ? text(c.name) + (channel ? ' / 通知チャンネル: ' + channel : '') : '';
}

function chooseCreateCustom() {
  const c = createCustom();
  showCreateCustomInfo();
  if (!c) return;
  $('tournament-create-name').value = text(c.name);
  const description = $('tournament-create-description');
  if (description.value.trim() === '') description.value = customDescription(c);
}

export async function openCreateDialog(custom) {
  $('tournament-create-name').value = '';
  $('tournament-create-description').value = '';
  $('tournament-create-source').value = 'current';
  $('tournament-create-template-field').hidden = true;
  $('tournament-create-custom-field').hidden = !D.featureEnabled('custom_management');
  const templates = $('tournament-create-template');
  templates.replaceChildren(el('option', { value: '', text: 'テンプレートを選択...' }));
  const dialog = $('tournament-create-dialog');
  if (!dialog.open) dialog.showModal();
  fillCreateCustoms(custom ? text(custom.name) : '');
  if (custom) chooseCreateCustom();
  const customsWanted = D.featureEnabled('custom_management') && (state.customs === null || state.customs.length === 0);
  const [r] = await Promise.all([call('/api/point-templates'), customsWanted ? loadCustoms() : null]);
  if (custom) fillCreateCustoms(text(custom.name));
  if (succeeded(r)) {
    state.templates = Array.isArray(r.data.templates) ? r.data.templates : [];
    templates.append(...state.templates.map((tp) => el('option', { value: String(tp.id), text: tp.name })));
  }
}

async function settingsFor(source) {
  if (source === 'template') {
    const id = $('tournament-create-template').value;
    if (!id) return {};
    const r = await call('/api/point-templates/' + encodeURIComponent(id));
    const tp = succeeded(r) && r.data.template && typeof r.data.template === 'object' ? r.data.template : null;
    return tp && tp.point_settings && typeof tp.point_settings === 'object' ? tp.point_settings : {};
  }
  const r = await call('/api/points/settings');
  return succeeded(r) && r.data.settings && typeof r.data.settings === 'object' ? r.data.settings : {};
}

async function submitCreate() {
  const form = { name: $('tournament-create-name').value, description: $('tournament-create-description').value, custom: createCustom() };
  if (createBody(form) === null) {
    notify('大会名を入力してください', 'error');
    return;
  }
  const button = $('tournament-create-submit');
  button.disabled = true;
  try {
    form.settings = await settingsFor($('tournament-create-source').value);
    const r = await call('/api/tournaments', 'POST', createBody(form));
    if (!succeeded(r)) {
      notify(errorOf(r, '作成に失敗しました'), 'error');
      return;
    }
    notify('大会を作成しました');
    $('tournament-create-dialog').close();
    await loadList();
    await selectTournament(r.data.tournament_id);
    bulkReload();
  } finally {
    button.disabled = false;
  }
}

// ---- add-match dialog ------------------------------------------------------------------------------

export function addMatchDialog() {
  return el('dialog', { id: 'tournament-add-match-dialog', class: 'modal' }, [
    el('h2', { text: 'マッチを追加' }),
    el('div', { id: 'tournament-add-match-list', class: 'tournament-add-list' }),
    el('div', { class: 'modal-actions' }, [
      el('button', { type: 'button', class: 'primary', id: 'tournament-add-match-submit', text: '追加', onclick: submitAddMatches }),
      el('button', { type: 'button', text: 'キャンセル', onclick: () => $('tournament-add-match-dialog').close() }),
    ]),
  ]);
}

export async function openAddMatch(id) {
  state.addMatchTournament = id;
  state.ticked = [];
  const box = $('tournament-add-match-list');
  box.replaceChildren(el('p', { class: 'empty', text: '読み込み中...' }));
  const dialog = $('tournament-add-match-dialog');
  if (!dialog.open) dialog.showModal();
  const r = await call('/api/matches?limit=100');
  if (state.addMatchTournament !== id) return;
  if (!succeeded(r)) {
    box.replaceChildren(el('p', { class: 'error', text: '読み込みに失敗しました' }));
    return;
  }
  const matches = (Array.isArray(r.data.matches) ? r.data.matches : []).slice(0, 100);
  if (matches.length === 0) {
    box.replaceChildren(el('p', { class: 'empty', text: 'マッチがありません' }));
    return;
  }
  const own = await call(tournamentRoute(id, '/matches'));
  if (state.addMatchTournament !== id) return;
  if (!succeeded(own)) {
    box.replaceChildren(el('p', { class: 'error', text: '読み込みに失敗しました' }));
    return;
  }
  const inside = new Set((Array.isArray(own.data.matches) ? own.data.matches : []).map((m) => String(m.id)));
  const offered = matches.filter((m) => m && usableId(m.id) && !inside.has(String(m.id)));
  if (offered.length === 0) {
    box.replaceChildren(el('p', { class: 'empty', text: '追加可能なマッチがありません' }));
    return;
  }
  const codes = offered.map((m) => text(m.map_name || m.map).trim());
  const mapTable = await mapNames.table(codes, true);
  if (state.addMatchTournament !== id) return;
  box.replaceChildren(...offered.map((m, i) => el('label', { class: 'tournament-add-item', dataset: { matchId: String(m.id) } }, [
    el('input', { type: 'checkbox', value: String(m.id), onchange: (e) => tickMatch(m.id, e.currentTarget.checked) }),
    '#' + m.id + ' ' + (mapDisplayName(codes[i], mapTable) || '不明') + ' ' + (m.start_time ? V.formatDateTime(m.start_time) : matchTime(m.start_timestamp)),
  ])));
}

function tickMatch(id, on) {
  state.ticked = state.ticked.filter((x) => x !== id);
  if (on) state.ticked.push(id);
}

async function submitAddMatches() {
  const id = state.addMatchTournament;
  if (state.ticked.length === 0) {
    notify('マッチを選択してください', 'error');
    return;
  }
  const button = $('tournament-add-match-submit');
  button.disabled = true;
  let added = 0;
  let failed = 0;
  try {
    for (const matchId of state.ticked.slice()) {
      const r = await call(tournamentRoute(id, '/matches/' + encodeURIComponent(String(matchId))), 'POST');
      if (succeeded(r)) added++;
      else failed++;
    }
  } finally {
    button.disabled = false;
  }
  const n = addedNotice(added, failed);
  notify(n.text, n.type);
  $('tournament-add-match-dialog').close();
  await selectTournament(id);
}

// ---- registering chosen history matches ---------------------------------------------------------------

// Registers the match ids ticked in the match history view; onLinked(id) is told of
// each match that joined, so that the history view can untick it.
export async function registerMatches(ids, onLinked) {
  const chosen = Array.isArray(ids) ? ids.slice() : [];
  if (chosen.length === 0) {
    notify('マッチ一覧のチェック欄で登録する試合を選択してください', 'error');
    return;
  }
  let dialog = $('tournament-register-dialog');
  if (!dialog) {
    dialog = el('dialog', { id: 'tournament-register-dialog', class: 'modal' });
    document.body.appendChild(dialog);
  }
  const token = ++state.registerToken;
  dialog.replaceChildren(el('p', { text: '大会を読み込み中...' }));
  if (!dialog.open) dialog.showModal();
  const r = await call('/api/tournaments');
  if (token !== state.registerToken) return;
  if (!succeeded(r)) {
    dialog.close();
    notify(r.status === 0 ? errorOf(r, '大会を取得できませんでした') : '大会を取得できませんでした', 'error');
    return;
  }
  const tournaments = (Array.isArray(r.data.tournaments) ? r.data.tournaments : []).filter((t) => t && usableId(t.id));
  const select = el('select', { id: 'tournament-register-target' }, tournaments.map((t) => el('option', {
    value: String(t.id), text: text(t.name) + (t.status === 'completed' ? '（完了済み）' : ''),
  })));
  const result = el('p', { class: 'tournament-register-result' });
  const close = el('button', { type: 'button', text: '閉じる', onclick: () => dialog.close() });
  const submit = el('button', { type: 'button', class: 'primary', text: '大会に登録', disabled: tournaments.length === 0 });
  submit.addEventListener('click', async () => {
    const target = Number(select.value);
    submit.disabled = true;
    close.disabled = true;
    const failures = [];
    let linked = 0;
    try {
      for (const matchId of chosen) {
        const reply = await call(tournamentRoute(target, '/matches/' + encodeURIComponent(String(matchId))), 'POST');
        if (succeeded(reply)) {
          linked++;
          if (typeof onLinked === 'function') onLinked(matchId);
        } else {
          failures.push('#' + matchId + ': ' + text((reply.data && reply.data.error) || '登録失敗'));
        }
      }
    } finally {
      close.disabled = false;
    }
    result.textContent = linked + '件を登録しました。' + failures.join(' / ');
    if (failures.length === 0) dialog.close();
    if (linked > 0) {
      D.showTab('tournament');
      await selectTournament(target);
      notify(linked + '件を登録しました。公開カスタムを確認し「公開結果を送信」を押してください。');
    }
  });
  dialog.replaceChildren(
    el('h2', { text: '選択した' + chosen.length + '試合を大会に登録' }),
    el('p', { class: 'hint', text: '完了済みの大会にも登録できます。別の大会に登録済みの試合は移動しません。' }),
    el('label', {}, ['登録先の大会', ' ', select]),
    el('p', { class: 'hint', text: '登録後は大会の公開カスタムを確認し、「公開結果を送信」を押してください。' }),
    result,
    el('div', { class: 'modal-actions' }, [submit, close]),
  );
}
