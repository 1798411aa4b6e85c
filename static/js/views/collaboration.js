// The collaboration view "共同運営": this PC's connection to the collaboration service
// (connect, saved profiles and their automatic switch, preferences), the shared settings
// (publish, apply, schedule import, the sync error), this PC's observer, and the key
// management of a custom (invite, keys, devices, accounts, revoke, transfer).
// The panel refreshes every 15 s while the view is open and no panel action runs.
// The texts and choices below are pure and exported for Node's test runner.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';

// The roles a key can be issued with.
const ROLES = [
  { value: 'recorder', label: '記録担当（共有設定の取得・オブザーバー登録）' },
  { value: 'editor', label: '編集者（共有設定の公開も可能）' },
  { value: 'viewer', label: '閲覧のみ' },
];

// The rows of the status panel: [label, value] from the state reply.
function statusRows(reply) {
  const r = reply || {};
  const local = r.local || {};
  const shared = r.shared || {};
  const connected = local.api_key_set === true;
  const rows = [
    ['接続先', connected ? text(local.api_base_url) : '未接続'],
    ['カスタム', text(local.custom_name) || '-'],
    ['端末ID', text(local.device_id) || '-'],
  ];
  if (!connected) return rows;
  const tid = Number(local.tournament_id);
  rows.push(['共有設定の版', r.shared ? text(shared.revision) : '-']);
  rows.push(['この端末に反映済みの版', text(local.revision || 0)]);
  rows.push(['紐づいた大会', Number.isFinite(tid) && tid > 0 ? 'ID ' + tid : '未選択']);
  rows.push(['運営者', text(shared.operator) || text(local.operator) || '-']);
  rows.push(['担当オブザーバー', text(local.observer_name) || text(local.observer_hash) || '未登録']);
  rows.push(['自動反映', local.auto_sync === true ? 'オン' : 'オフ']);
  return rows;
}

// The line of an automatic apply on hold, or "" when there is none.
function syncErrorLine(local) {
  const l = local || {};
  const error = text(l.sync_error);
  if (error === '') return '';
  const wanted = text(l.available_revision);
  return '自動反映を保留中' + (wanted !== '' ? '（版 ' + wanted + '）' : '') + ': ' + error;
}

// The saved profile to switch to when the operator chooses a custom: the one profile
// of that custom, or null when there is none or more than one.
function profileForCustom(profiles, custom) {
  const name = text(custom).trim();
  if (name === '') return null;
  const found = (profiles || []).filter((p) => text(p.custom_name) === name);
  return found.length === 1 ? found[0] : null;
}

// The tournaments the shared settings can be published from or applied to: those of
// the connected custom.
function customTournaments(tournaments, custom) {
  const name = text(custom);
  if (name === '') return [];
  return (tournaments || []).filter((t) => text(t.custom_name) === name && text(t.status) !== 'completed');
}

export { ROLES, statusRows, syncErrorLine, profileForCustom, customTournaments };

// ---- the page ---------------------------------------------------------------------

const $ = (id) => document.getElementById(id);
let last = {};
let profiles = [];
let busy = 0;

function field(label, input) {
  return el('label', [label + ' ', input]);
}

function buildView() {
  const host = $('view-collaboration');
  if (!host || $('collab-status')) return;
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: '接続状態' }),
    el('dl', { id: 'collab-status', class: 'summary' }),
    el('p', { id: 'collab-sync-error', class: 'error', hidden: true }),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'collab-refresh', text: '状態を更新', onclick: () => action(() => refresh(true)) }),
    ]),
  ]));
  host.appendChild(el('form', { class: 'panel', id: 'collab-connect-form', onsubmit: connect }, [
    el('h3', { text: '共同運営サーバーへ接続' }),
    el('p', { class: 'hint', text: '「/api/v1」で終わる HTTPS の API URL、カスタム名、発行された専用接続キーを入力します。' }),
    field('API URL', el('input', { id: 'collab-base-url', type: 'url', placeholder: 'https://example.com/api/v1', autocomplete: 'off' })),
    field('カスタム名', el('input', { id: 'collab-custom', autocomplete: 'off', onchange: (e) => autoSwitch(e.currentTarget.value) })),
    field('専用接続キー', el('input', { id: 'collab-key', type: 'password', autocomplete: 'off' })),
    el('div', { class: 'toolbar' }, [el('button', { type: 'submit', id: 'collab-connect', class: 'primary', text: '接続' })]),
  ]));
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: '共有設定' }),
    field('大会', el('select', { id: 'collab-tournament' })),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'collab-publish', text: '共有設定を公開', onclick: (e) => action(() => publish(e.currentTarget)) }),
      el('button', { type: 'button', id: 'collab-apply', class: 'primary', text: '共有設定を反映', onclick: (e) => action(() => apply(e.currentTarget)) }),
      el('button', { type: 'button', id: 'collab-import', text: '共有予定を取り込む', onclick: (e) => action(() => importSchedule(e.currentTarget)) }),
    ]),
    el('label', [el('input', { type: 'checkbox', id: 'collab-auto-sync', onchange: () => action(savePreferences) }), ' 新しい版を自動で反映する']),
    el('label', [el('input', { type: 'checkbox', id: 'collab-camera-override', onchange: () => action(savePreferences) }), ' この端末の自動カメラ設定を維持する']),
  ]));
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: 'この端末のオブザーバー' }),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'collab-observers-load', text: 'ロビーのオブザーバーを取得', onclick: (e) => action(() => loadObservers(e.currentTarget)) }),
      el('select', { id: 'collab-observer' }),
      el('button', { type: 'button', id: 'collab-join', class: 'primary', text: 'この端末の担当として登録', onclick: (e) => action(() => join(e.currentTarget)) }),
    ]),
  ]));
  host.appendChild(el('form', { class: 'panel', id: 'collab-invite-form', onsubmit: invite }, [
    el('h3', { text: '接続キーの発行と管理' }),
    el('p', { class: 'hint', text: 'カスタム連携（カスタム管理サービス）の設定を使います。' }),
    field('カスタム名', el('input', { id: 'collab-manage-custom', autocomplete: 'off' })),
    field('運営者名', el('input', { id: 'collab-invite-operator', autocomplete: 'off' })),
    field('運営者ID', el('input', { id: 'collab-invite-operator-id', autocomplete: 'off' })),
    field('役割', el('select', { id: 'collab-invite-role' }, ROLES.map((r) => el('option', { value: r.value, text: r.label })))),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'submit', id: 'collab-invite', class: 'primary', text: '接続キーを発行' }),
      el('button', { type: 'button', id: 'collab-keys-load', text: 'キー一覧', onclick: () => action(() => manageList('keys')) }),
      el('button', { type: 'button', id: 'collab-devices-load', text: '端末一覧', onclick: () => action(() => manageList('devices')) }),
      el('button', { type: 'button', id: 'collab-accounts-load', text: 'アカウント一覧', onclick: () => action(() => manageList('accounts')) }),
    ]),
    el('p', { id: 'collab-invite-token', class: 'collab-token', hidden: true }),
    el('ul', { id: 'collab-keys', class: 'collab-list' }),
    el('ul', { id: 'collab-devices', class: 'collab-list' }),
    el('ul', { id: 'collab-history', class: 'collab-list' }),
    el('ul', { id: 'collab-accounts', class: 'collab-list' }),
  ]));
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: '保存済みの接続' }),
    el('ul', { id: 'collab-profiles', class: 'collab-list' }),
  ]));
}

// Runs one panel action; the 15-second refresh waits while any runs.
async function action(fn) {
  busy++;
  try {
    await fn();
  } finally {
    busy--;
  }
}

async function call(route, method, body, button) {
  if (button) button.disabled = true;
  try {
    const r = await requestJSON(route, method, body);
    D.updateResponsePanel(r.data);
    return r;
  } catch (e) {
    D.showNotification('ネットワークエラーが発生しました', 'error');
    return { ok: false, status: 0, data: {} };
  } finally {
    if (button) button.disabled = false;
  }
}

function failed(r, fallback) {
  D.showNotification(text(r.data.error || r.data.message) || fallback, 'error');
}

function renderState(reply) {
  last = reply || {};
  const local = last.local || {};
  const list = $('collab-status');
  list.replaceChildren(...statusRows(last).flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
  const line = syncErrorLine(local);
  $('collab-sync-error').textContent = line;
  $('collab-sync-error').hidden = line === '';
  $('collab-auto-sync').checked = local.auto_sync === true;
  $('collab-camera-override').checked = local.camera_override === true;
  if (document.activeElement !== $('collab-base-url') && $('collab-base-url').value === '') $('collab-base-url').value = text(local.api_base_url);
  if (document.activeElement !== $('collab-custom') && $('collab-custom').value === '') $('collab-custom').value = text(local.custom_name);
  if ($('collab-manage-custom').value === '') $('collab-manage-custom').value = text(local.custom_name);
}

async function loadTournaments() {
  const r = await call('/api/tournaments');
  if (!r.ok) return;
  const local = last.local || {};
  const select = $('collab-tournament');
  const chosen = select.value || text(local.tournament_id);
  const options = customTournaments(r.data.tournaments, local.custom_name).map((t) =>
    el('option', { value: text(t.id), text: text(t.name) + '（ID ' + text(t.id) + '）', selected: text(t.id) === chosen }));
  select.replaceChildren(el('option', { value: '', text: '大会を選択' }), ...options);
}

function renderProfiles() {
  const local = last.local || {};
  $('collab-profiles').replaceChildren(...profiles.map((p) => el('li', [
    el('span', { text: text(p.custom_name) + ' — ' + text(p.api_base_url) }),
    ' ',
    el('button', {
      type: 'button', class: 'collab-profile-switch', dataset: { id: text(p.id) },
      text: text(p.custom_name) === text(local.custom_name) && text(p.api_base_url) === text(local.api_base_url) ? '接続中' : '切り替え',
      onclick: (e) => action(() => switchProfile(p, e.currentTarget)),
    }),
  ])));
}

async function refresh(loud) {
  const r = await call('/api/collaboration');
  if (r.data && r.data.local) renderState(r.data);
  if (!r.ok) {
    if (loud || r.data.local) failed(r, '共同運営の状態を取得できませんでした');
  } else if (loud) {
    D.showNotification('共同運営の状態を更新しました', 'success');
  }
  const p = await call('/api/collaboration/profiles');
  if (p.ok) profiles = p.data.profiles || [];
  renderProfiles();
  await loadTournaments();
}

async function poll() {
  if (busy > 0) return;
  await refresh(false);
}

async function connect(event) {
  event.preventDefault();
  await action(async () => {
    const body = { api_base_url: $('collab-base-url').value, custom_name: $('collab-custom').value, api_key: $('collab-key').value };
    const r = await call('/api/collaboration/connect', 'POST', body, $('collab-connect'));
    if (!r.ok) return failed(r, '共同運営サーバーへ接続できませんでした');
    $('collab-key').value = '';
    D.showNotification('共同運営サーバーへ接続しました', 'success');
    await refresh(false);
  });
}

async function switchProfile(profile, button) {
  const r = await call('/api/collaboration/profiles', 'POST', { id: profile.id }, button);
  if (!r.ok) return failed(r, '接続を切り替えられませんでした');
  $('collab-base-url').value = text(profile.api_base_url);
  $('collab-custom').value = text(profile.custom_name);
  D.showNotification('接続を「' + text(profile.custom_name) + '」へ切り替えました', 'success');
  await refresh(false);
}

// Choosing a custom (here or in the custom integration view) with exactly one saved
// connection switches to it.
async function autoSwitch(custom) {
  const local = last.local || {};
  if (local.api_key_set === true && text(custom).trim() === text(local.custom_name)) return;
  const r = await requestJSON('/api/collaboration/profiles');
  if (!r.ok) return;
  profiles = r.data.profiles || [];
  const profile = profileForCustom(profiles, custom);
  if (profile) await action(() => switchProfile(profile, null));
}

function chosenTournament() {
  const id = Number($('collab-tournament').value);
  if (!Number.isInteger(id) || id <= 0) {
    D.showNotification('接続中のカスタムに紐づく大会を選択してください', 'error');
    return 0;
  }
  return id;
}

function sharedRevision() {
  const shared = last.shared || {};
  const n = Number(shared.revision);
  return Number.isFinite(n) ? n : 0;
}

async function publish(button) {
  const id = chosenTournament();
  if (!id) return;
  const r = await call('/api/collaboration/publish', 'POST', { tournament_id: id, expected_revision: sharedRevision() }, button);
  if (!r.ok) return failed(r, '共有設定を公開できませんでした');
  D.showNotification('共有設定を公開しました（版 ' + text((r.data.shared || {}).revision) + '）', 'success');
  await refresh(false);
}

async function apply(button) {
  const id = chosenTournament();
  if (!id) return;
  const r = await call('/api/collaboration/apply', 'POST', { tournament_id: id, expected_revision: sharedRevision() }, button);
  if (!r.ok) return failed(r, '共有設定を反映できませんでした');
  D.showNotification('共有設定（版 ' + text(r.data.revision) + '）を反映しました', 'success');
  await refresh(false);
}

async function importSchedule(button) {
  const r = await call('/api/collaboration/import-schedule', 'POST', {}, button);
  if (!r.ok) return failed(r, '共有予定を取り込めませんでした');
  D.showNotification('共有予定を ' + text(r.data.count) + ' 件取り込みました（無効の状態で追加されます）', 'success');
}

async function savePreferences() {
  const body = { auto_sync: $('collab-auto-sync').checked, camera_override: $('collab-camera-override').checked };
  const r = await call('/api/collaboration/preferences', 'POST', body);
  if (!r.ok) return failed(r, '設定を保存できませんでした');
  D.showNotification('共同運営の設定を保存しました', 'success');
}

async function loadObservers(button) {
  const r = await call('/api/collaboration/observers', 'GET', undefined, button);
  if (!r.ok) return failed(r, 'オブザーバーを取得できませんでした');
  const observers = r.data.observers || [];
  $('collab-observer').replaceChildren(...observers.map((o) => el('option', { value: text(o.hash), text: text(o.name) || text(o.hash) })));
  if (observers.length === 0) D.showNotification('ロビーにオブザーバーがいません', 'warning');
}

async function join(button) {
  const hash = $('collab-observer').value;
  if (hash === '') return D.showNotification('現在のロビーにいるオブザーバーを選択してください', 'error');
  const r = await call('/api/collaboration/join', 'POST', { observer_hash: hash }, button);
  if (!r.ok) return failed(r, '端末を登録できませんでした');
  D.showNotification('この端末を担当として登録しました', 'success');
  await refresh(false);
}

function manageCustom() {
  return $('collab-manage-custom').value.trim();
}

async function invite(event) {
  event.preventDefault();
  await action(async () => {
    const body = {
      custom_name: manageCustom(),
      operator: $('collab-invite-operator').value,
      role: $('collab-invite-role').value,
      operator_id: $('collab-invite-operator-id').value,
    };
    const r = await call('/api/collaboration/invite', 'POST', body, $('collab-invite'));
    if (!r.ok) return failed(r, '接続キーを発行できませんでした');
    const token = $('collab-invite-token');
    token.textContent = '発行したキー: ' + text(r.data.token);
    token.hidden = false;
    D.showNotification('接続キーを発行しました。相手へ安全に伝えてください', 'success');
  });
}

async function manage(body, fallback) {
  const r = await call('/api/collaboration/manage', 'POST', Object.assign({ custom_name: manageCustom() }, body));
  if (!r.ok) failed(r, fallback);
  return r;
}

let keys = [];

async function manageList(operation) {
  const r = await manage({ operation }, '一覧を取得できませんでした');
  if (!r.ok) return;
  if (operation === 'keys') {
    keys = r.data.keys || [];
    renderKeys();
  } else if (operation === 'devices') {
    renderDevices(r.data.devices || [], r.data.history || []);
  } else {
    $('collab-accounts').replaceChildren(...(r.data.accounts || []).map((a) => el('li', { text: text(a.name) + '（' + text(a.id) + '）' })));
  }
}

function renderKeys() {
  $('collab-keys').replaceChildren(...keys.map((k) => el('li', [
    el('span', { text: text(k.operator) + ' / ' + text(k.role) + (k.revoked === true ? '（失効済み）' : '') }),
    ' ',
    k.revoked === true ? null : el('button', {
      type: 'button', class: 'collab-revoke', dataset: { key: text(k.id) }, text: '失効',
      onclick: () => action(async () => {
        const r = await manage({ operation: 'revoke', key_id: text(k.id) }, 'キーを失効できませんでした');
        if (!r.ok) return;
        D.showNotification('キーを失効しました', 'success');
        await manageList('keys');
      }),
    }),
  ])));
}

function renderDevices(devices, history) {
  const live = keys.filter((k) => k.revoked !== true);
  $('collab-devices').replaceChildren(...devices.map((d) => {
    const select = el('select', { class: 'collab-transfer-key' }, live.map((k) => el('option', { value: text(k.id), text: text(k.operator) + ' / ' + text(k.role) })));
    return el('li', [
      el('span', { text: text(d.observer_name) + '（' + text(d.device_id) + '）' }),
      ' ',
      select,
      el('button', {
        type: 'button', class: 'collab-transfer', text: 'このキーへ移す', disabled: live.length === 0,
        onclick: () => action(async () => {
          const r = await manage({ operation: 'transfer', key_id: select.value, device_id: text(d.device_id) }, '端末を移せませんでした');
          if (r.ok) D.showNotification('端末を移しました', 'success');
        }),
      }),
    ]);
  }));
  $('collab-history').replaceChildren(...history.map((h) => {
    const when = Number(h.registered_at);
    const shown = Number.isFinite(when) && when > 0 ? new Date(when * 1000).toLocaleString('ja-JP') : '-';
    return el('li', { text: shown + ' ' + text(h.observer_name) + '（' + text(h.device_id) + '） 版 ' + text(h.revision) });
  }));
}

D.registerView('collaboration', {
  init: buildView,
  show: () => action(() => refresh(false)),
  poll,
  pollMs: 15000,
  switchToCustom: autoSwitch,
});
