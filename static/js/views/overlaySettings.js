// The overlay settings view ("オーバーレイ設定"): the lobby observer that the observer and
// HUD overlays follow, the panel switches, row limits, polling and HUD look, the overlay
// URLs to copy into the streaming software, and a preview of every overlay in test mode.
// The rules below are pure and exported for Node's test runner.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';


// The form: [key, label, control, default or range, help]; groups in display order.
const GROUPS = [
  {
    title: 'イベント通知', fields: [
      { key: 'event_notifications', label: 'イベント通知', kind: 'check', help: '/overlay：キル・全滅・リスポーンなどの通知カードを表示します' },
    ],
  },
  {
    title: '現在順位・選手戦績', fields: [
      { key: 'live_team_standings', label: '現在順位', kind: 'check', help: '/overlay/live：チームの順位・キル・ダメージを表示します' },
      { key: 'live_player_stats', label: '選手戦績', kind: 'check', help: '/overlay/live：選手ごとのキル・ダメージ・アシストを表示します' },
      { key: 'live_team_limit', label: 'チーム表示数', kind: 'number', min: 1, max: 30, step: 1, def: 12 },
      { key: 'live_player_limit', label: '選手表示数', kind: 'number', min: 1, max: 30, step: 1, def: 10 },
    ],
  },
  {
    title: '最新マッチ集計', fields: [
      { key: 'latest_match_summary', label: '最新マッチ概要', kind: 'check', help: '/overlay/latest：マップ・人数・合計キル・合計ダメージを表示します' },
      { key: 'latest_weapon_stats', label: '武器使用率', kind: 'check', help: '/overlay/latest：武器ごとのダメージ・キル・使用率を表示します' },
      { key: 'latest_item_stats', label: 'アイテム使用率', kind: 'check', help: '/overlay/latest：アイテムの使用回数と使用率を表示します' },
      { key: 'latest_weapon_limit', label: '武器表示数', kind: 'number', min: 1, max: 30, step: 1, def: 8 },
      { key: 'latest_item_limit', label: 'アイテム表示数', kind: 'number', min: 1, max: 30, step: 1, def: 8 },
    ],
  },
  {
    title: '更新', fields: [
      { key: 'refresh_seconds', label: '更新間隔（秒）', kind: 'number', min: 2, max: 60, step: 1, def: 5 },
    ],
  },
  {
    title: '配信HUD',
    help: '/overlay/hud は1920×1080のブラウザソース1つで表示できます。ソースごとにURLパラメーター parts・side・scale・accent で設定を上書きできます。',
    fields: [
      { key: 'hud_tracker', label: 'チームトラッカー', kind: 'check', help: '/overlay/hud：全チームの生存状況とポイントを表示します' },
      { key: 'hud_match_bar', label: 'マッチ情報バー', kind: 'check', help: '/overlay/hud：試合番号・マップ・リングの残り時間を表示します' },
      { key: 'hud_player', label: '観戦プレイヤー', kind: 'check', help: '/overlay/hud：観戦中の選手とチームメイトを表示します' },
      { key: 'hud_inventory', label: '所持品', kind: 'check', help: '/overlay/hud：観戦中の選手の所持アイテムを表示します' },
      { key: 'hud_toasts', label: 'HUDの通知', kind: 'check', help: '/overlay/hud：キルリーダーやリングなどの通知を表示します（イベント通知が有効なときのみ）' },
      { key: 'hud_side', label: 'トラッカーの位置', kind: 'side' },
      { key: 'hud_scale', label: '表示倍率（%）', kind: 'number', min: 80, max: 125, step: 5, def: 100 },
      { key: 'hud_accent', label: 'アクセント色', kind: 'color', def: '#ff4655' },
      { key: 'hud_total_games', label: '大会の総試合数（0＝表示しない）', kind: 'number', min: 0, max: 30, step: 1, def: 0 },
      { key: 'hud_match_point', label: 'マッチポイント（pt、0＝使わない）', kind: 'number', min: 0, max: 999, step: 1, def: 0 },
    ],
  },
];
const FIELDS = GROUPS.flatMap((g) => g.fields);
const SIDE_CHOICES = [['left', '左（ミニマップの下）'], ['right', '右（キルフィードの下）']];
const DEFAULT_ACCENT = '#ff4655';

// The form's values from settings: checkboxes ticked unless false, numbers shown as
// sent or their default, the side and the accent colour.
function formValues(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  const out = {};
  for (const f of FIELDS) {
    const v = s[f.key];
    if (f.kind === 'check') out[f.key] = v !== false;
    else if (f.kind === 'number') out[f.key] = v === undefined || v === null || v === '' ? String(f.def) : text(v);
    else if (f.kind === 'side') out[f.key] = v === 'right' ? 'right' : 'left';
    else out[f.key] = /^#[0-9a-fA-F]{6}$/.test(text(v)) ? text(v).toLowerCase() : DEFAULT_ACCENT;
  }
  return out;
}

function decimalOr(value, fallback) {
  const t = text(value).trim();
  if (!/^[+-]?\d+$/.test(t)) return fallback;
  const n = Number.parseInt(t, 10);
  return Number.isSafeInteger(n) ? n : fallback;
}

// The save body: the chosen observer and the 21 form keys, never the observer's name
// or the saved observers.
function settingsBody(values, observerHash) {
  const body = { observer_hash: text(observerHash) };
  for (const f of FIELDS) {
    const v = values[f.key];
    if (f.kind === 'check') body[f.key] = v === true;
    else if (f.kind === 'number') body[f.key] = decimalOr(v, f.def);
    else if (f.kind === 'side') body[f.key] = v === 'right' ? 'right' : 'left';
    else body[f.key] = text(v) || DEFAULT_ACCENT;
  }
  return body;
}

function isSaved(hash, saved) {
  return hash !== '' && (Array.isArray(saved) ? saved : []).some((o) => o && text(o.nucleus_hash) === hash);
}

// A URL with one query parameter set (added or replaced); '' stays ''.
function withQueryParam(url, key, value) {
  if (!url) return '';
  try {
    const u = new URL(url);
    u.searchParams.set(key, value);
    return u.toString();
  } catch (e) {
    return url;
  }
}

function isObserverEntry(entry) {
  return text(entry.kind) === 'observer' || text(entry.url).includes('/overlay/observer');
}

// The URL list as shown: the HUD gets the chosen observer once that choice is saved,
// the observer entry has no URL until then; the others stay as the server sent them.
function resolveEntries(urls, selectedHash, saved) {
  const hash = text(selectedHash);
  const chosen = isSaved(hash, saved);
  return (Array.isArray(urls) ? urls : []).filter((e) => e && typeof e === 'object').map((e, i) => {
    const entry = {
      index: i, kind: text(e.kind), label: text(e.label) || 'URL ' + (i + 1), description: text(e.description),
      url: text(e.url), testUrl: text(e.test_url), observer: false,
    };
    if (e.observer_param === true) {
      entry.url = chosen ? withQueryParam(text(e.base_url), 'observer', hash) : text(e.url);
    } else if (isObserverEntry(e)) {
      entry.observer = true;
      entry.url = chosen ? withQueryParam(text(e.base_url), 'observer', hash) : '';
      entry.testUrl = chosen ? withQueryParam(text(e.base_test_url), 'observer', hash) : '';
    }
    return entry;
  });
}

// The saved observers' own URLs for the collapsible list of the observer entry.
function savedObserverURLs(entry, saved) {
  return (Array.isArray(saved) ? saved : []).filter((o) => o && text(o.nucleus_hash) !== '').map((o) => ({
    name: text(o.name) || text(o.nucleus_hash),
    url: withQueryParam(text(entry.base_url), 'observer', text(o.nucleus_hash)),
  }));
}

function lastChars(s, n) {
  return s.length > n ? s.slice(s.length - n) : s;
}

// The picker's options after the required first one: lobby observers, then saved
// observers who are not in the lobby now.
function observerChoices(options, saved) {
  const out = [];
  const seen = new Set();
  for (const o of Array.isArray(options) ? options : []) {
    if (!o || typeof o !== 'object') continue;
    const hash = text(o.nucleus_hash).trim();
    let label = text(o.name) || 'Observer (' + lastChars(hash, 8) + ')';
    if (text(o.target_name)) label += ' → ' + text(o.target_name);
    if (!hash) label += '（ハッシュ未取得・再取得してください）';
    out.push({ value: hash, label, disabled: !hash });
    if (hash) seen.add(hash);
  }
  for (const o of Array.isArray(saved) ? saved : []) {
    if (!o || typeof o !== 'object') continue;
    const hash = text(o.nucleus_hash).trim();
    if (!hash || seen.has(hash)) continue;
    seen.add(hash);
    out.push({ value: hash, label: (text(o.name) || hash) + '（保存済み・現在不在）', disabled: false });
  }
  return out;
}

// The two status lines under the picker.
function observerStatus(selectedHash, saved) {
  const hash = text(selectedHash);
  if (!hash) {
    return ['必須：ロビーのオブザーバーを選択し、設定を保存してください。', '候補がない場合は、Hollowfallで対象プレイヤーをロビーのオブザーバー枠へ移し、再取得してください。'];
  }
  const first = isSaved(hash, saved)
    ? '保存済みのハッシュとURLを使用します。次回のカスタムでも再設定は不要です。'
    : 'まだ保存されていません。「設定を保存」を押すとURLが利用できます。';
  return [first, 'ハッシュ：' + hash];
}

// The preview's entries: the URL list, or four built-in ones when there is none.
function previewEntries(entries, origin) {
  if (Array.isArray(entries) && entries.length > 0) return entries;
  return [
    { label: 'イベント通知', url: origin + '/overlay', testUrl: origin + '/overlay?controls=1&autotest=1' },
    { label: '現在順位・選手戦績', url: origin + '/overlay/live', testUrl: origin + '/overlay/live?test=1' },
    { label: '最新マッチ集計', url: origin + '/overlay/latest', testUrl: origin + '/overlay/latest?test=1' },
    { label: 'オブザーバー視点・所持アイテム（選択・保存が必要）', url: '', testUrl: '', observer: true },
  ];
}

function previewIcon(url) {
  let path = '';
  try {
    path = new URL(text(url), 'http://localhost').pathname;
  } catch (e) {
    path = '';
  }
  if (path.startsWith('/overlay/hud')) return 'fa-display';
  if (path.startsWith('/overlay/results')) return 'fa-ranking-star';
  if (path.startsWith('/overlay/champion')) return 'fa-trophy';
  if (path.startsWith('/overlay/observer')) return 'fa-eye';
  if (path.startsWith('/overlay/latest')) return 'fa-chart-column';
  if (path.startsWith('/overlay/live')) return 'fa-tower-broadcast';
  return 'fa-bell';
}

// The frame's address: never served from a cache.
function previewURL(url, nowMs) {
  return withQueryParam(url, '_preview', String(nowMs));
}


export { GROUPS, FIELDS, SIDE_CHOICES, formValues, settingsBody, isSaved, withQueryParam, resolveEntries, savedObserverURLs, observerChoices, observerStatus, previewEntries, previewIcon, previewURL };

const $ = (id) => document.getElementById(id);

const state = {
  loaded: false,
  urls: [], // entries of the last reply
  entries: [], // resolved entries
  options: [],
  saved: [],
  selected: '',
};

// ---- form ---------------------------------------------------------------------

function buildForm() {
  const form = $('overlay-form');
  for (const g of GROUPS) {
    const box = el('fieldset', { class: 'overlay-group' }, [el('legend', { text: g.title })]);
    if (g.help) box.appendChild(el('p', { class: 'help', text: g.help }));
    for (const f of g.fields) {
      let control;
      if (f.kind === 'check') {
        control = el('label', { class: 'switch' }, [el('input', { type: 'checkbox', name: f.key }), ' ' + f.label]);
      } else if (f.kind === 'number') {
        control = el('label', {}, [f.label, el('input', { type: 'number', name: f.key, min: f.min, max: f.max, step: f.step, value: String(f.def) })]);
      } else if (f.kind === 'side') {
        control = el('label', {}, [f.label, el('select', { name: f.key }, SIDE_CHOICES.map(([v, t]) => el('option', { value: v, text: t })))]);
      } else {
        control = el('label', {}, [f.label, el('input', { type: 'color', name: f.key, value: f.def })]);
      }
      box.appendChild(el('div', { class: 'overlay-field' }, [control, f.help ? el('small', { class: 'help', text: f.help }) : null]));
    }
    form.insertBefore(box, form.querySelector('.overlay-form-actions'));
  }
}

function fillForm(settings) {
  const values = formValues(settings);
  const f = $('overlay-form').elements;
  for (const field of FIELDS) {
    if (field.kind === 'check') f[field.key].checked = values[field.key];
    else f[field.key].value = values[field.key];
  }
}

function readForm() {
  const f = $('overlay-form').elements;
  const values = {};
  for (const field of FIELDS) values[field.key] = field.kind === 'check' ? f[field.key].checked : f[field.key].value;
  return values;
}

// ---- URL list -------------------------------------------------------------------

function picker() {
  const select = el('select', { id: 'overlay-observer-select', required: true }, [el('option', { value: '', text: 'オブザーバーを選択（必須）' })]);
  for (const c of observerChoices(state.options, state.saved)) {
    select.appendChild(el('option', { value: c.value, text: c.label, disabled: c.disabled }));
  }
  select.value = state.selected;
  if (select.value !== state.selected) select.value = '';
  select.addEventListener('change', () => {
    state.selected = select.value;
    drawURLs();
    $('overlay-observer-select').focus();
  });
  const [line1, line2] = observerStatus(state.selected, state.saved);
  return el('div', { class: 'observer-picker' }, [
    el('div', { class: 'toolbar' }, [
      select,
      el('button', { type: 'button', id: 'overlay-observers-refresh', title: 'ロビーからオブザーバーのハッシュを再取得', onclick: refreshObservers }, [
        el('i', { class: 'fa-solid fa-rotate' }), ' 再取得',
      ]),
    ]),
    el('p', { class: 'observer-status', text: line1 }),
    el('p', { class: 'observer-hash', text: line2 }),
  ]);
}

function copyButton(input, message) {
  return el('button', { type: 'button', class: 'overlay-copy', disabled: !input.value, onclick: () => copy(input, message) }, [
    el('i', { class: 'fa-solid fa-copy' }), ' コピー',
  ]);
}

function drawURLs() {
  state.entries = resolveEntries(state.urls, state.selected, state.saved);
  const list = $('overlay-url-list');
  list.replaceChildren();
  if (state.entries.length === 0) {
    list.appendChild(el('p', { class: 'empty', text: '利用可能なURLがありません' }));
    return;
  }
  state.entries.forEach((entry, i) => {
    const input = el('input', { type: 'text', class: 'overlay-url', readonly: true, value: entry.url, placeholder: 'オブザーバーを選択して設定を保存してください' });
    const row = el('div', { class: 'overlay-url-entry', dataset: { kind: entry.kind || 'page' } }, [
      el('h4', { text: entry.label }),
      entry.description ? el('p', { class: 'help', text: entry.description }) : null,
      el('div', { class: 'toolbar' }, [
        input,
        el('button', { type: 'button', class: 'overlay-test', disabled: !entry.url, onclick: () => openPreview(i) }, [el('i', { class: 'fa-solid fa-play' }), ' テスト']),
        copyButton(input, 'オーバーレイURLをコピーしました'),
      ]),
    ]);
    if (entry.observer) {
      row.appendChild(picker());
      const saved = savedObserverURLs(state.urls[entry.index], state.saved);
      if (saved.length > 0) {
        const details = el('details', { class: 'saved-observers' }, [el('summary', { text: '保存済みURL（' + saved.length + '件・次回も使用可能）' })]);
        for (const s of saved) {
          const field = el('input', { type: 'text', readonly: true, value: s.url });
          details.appendChild(el('div', { class: 'toolbar saved-observer' }, [
            el('span', { class: 'saved-name', text: s.name }), field, copyButton(field, '保存済みオブザーバーURLをコピーしました'),
          ]));
        }
        row.appendChild(details);
      }
    }
    list.appendChild(row);
  });
}

async function copy(input, message) {
  try {
    await navigator.clipboard.writeText(input.value);
  } catch (e) {
    input.select();
    document.execCommand('copy');
  }
  D.showNotification(message, 'success');
}

// ---- load, refresh, save --------------------------------------------------------

function takeReply(data, withForm) {
  const settings = data.settings && typeof data.settings === 'object' ? data.settings : {};
  if (withForm) fillForm(settings);
  state.urls = Array.isArray(data.urls) ? data.urls : [];
  state.options = Array.isArray(data.observers) ? data.observers : [];
  state.saved = Array.isArray(settings.saved_observers) ? settings.saved_observers : [];
  state.loaded = true;
}

async function load() {
  let r;
  try {
    r = await requestJSON('/api/overlay/settings?refresh=1');
  } catch (e) {
    D.showNotification('オーバーレイ設定の読み込みエラー: ' + e.message, 'error');
    return;
  }
  if (!r.ok) {
    D.showNotification(String(r.data.error || 'オーバーレイ設定の読み込みに失敗しました'), 'error');
    return;
  }
  takeReply(r.data, true);
  state.selected = String((r.data.settings && r.data.settings.observer_hash) || '');
  drawURLs();
  if (r.data.observer_message) D.showNotification(String(r.data.observer_message), 'info');
}

async function refreshObservers() {
  let r;
  try {
    r = await requestJSON('/api/overlay/settings?refresh=1');
  } catch (e) {
    D.showNotification('オブザーバーの取得に失敗しました：' + e.message, 'error');
    return;
  }
  if (!r.ok) {
    D.showNotification('オブザーバーの取得に失敗しました：' + String(r.data.error || '取得できませんでした'), 'error');
    return;
  }
  takeReply(r.data, false);
  const known = observerChoices(state.options, state.saved).some((c) => c.value === state.selected);
  if (!known) state.selected = '';
  drawURLs();
  if (r.data.observer_message) D.showNotification(String(r.data.observer_message), 'info');
  else D.showNotification('ロビーのオブザーバーを再取得しました', 'success');
}

async function save(event) {
  if (event) event.preventDefault();
  if (!state.selected) {
    D.showNotification('ロビーのオブザーバーを選択してください（必須）', 'error');
    const select = $('overlay-observer-select');
    if (select) select.focus();
    return;
  }
  const button = $('overlay-save');
  button.disabled = true;
  try {
    const r = await requestJSON('/api/overlay/settings', 'POST', settingsBody(readForm(), state.selected));
    D.updateResponsePanel(r.data);
    if (!r.ok) {
      D.showNotification(String(r.data.error || 'オーバーレイ設定の保存に失敗しました'), 'error');
      return;
    }
    takeReply(r.data, true);
    state.selected = String((r.data.settings && r.data.settings.observer_hash) || state.selected);
    drawURLs();
    D.showNotification('オーバーレイ設定を保存しました', 'success');
  } catch (e) {
    D.showNotification('オーバーレイ設定の保存エラー: ' + e.message, 'error');
  } finally {
    button.disabled = false;
  }
}

// The automatic loads (dashboard start, opening the view) never overlap.
function loadOnce() {
  return D.runRefreshSingleFlight('overlay-settings-load', load);
}

// ---- preview --------------------------------------------------------------------

let previewList = [];

async function openPreview(index) {
  const dialog = $('overlay-preview');
  if (!state.loaded) await load();
  previewList = previewEntries(state.entries, window.location.origin);
  const buttons = $('overlay-preview-buttons');
  buttons.replaceChildren();
  previewList.forEach((entry, i) => {
    const address = entry.testUrl || entry.url;
    buttons.appendChild(el('button', {
      type: 'button', class: 'preview-choice', dataset: { index: String(i) }, disabled: !address, onclick: () => choosePreview(i),
    }, [el('i', { class: 'fa-solid ' + previewIcon(address || (entry.observer ? '/overlay/observer' : '')) }), ' ', entry.label || 'オーバーレイ ' + (i + 1)]));
  });
  if (!dialog.open) dialog.showModal();
  if (typeof index === 'number') choosePreview(index);
}

function choosePreview(i) {
  const entry = previewList[i];
  if (!entry) return;
  const address = entry.testUrl || entry.url;
  const frame = $('overlay-preview-frame');
  document.querySelectorAll('#overlay-preview-buttons .preview-choice').forEach((b) => b.classList.toggle('active', b.dataset.index === String(i)));
  if (!address) {
    frame.src = 'about:blank';
    D.showNotification('オブザーバーを選択して設定を保存してください', 'warning');
    return;
  }
  frame.src = previewURL(address, Date.now());
  D.showNotification((entry.label || 'オーバーレイ ' + (i + 1)) + ' のテスト表示を読み込みました', 'success');
}

function closePreview() {
  const dialog = $('overlay-preview');
  if (dialog.open) dialog.close();
}

D.registerView('overlaySettings', {
  init() {
    buildForm();
    $('overlay-form').noValidate = true;
    $('overlay-form').addEventListener('submit', save);
    $('overlay-load').addEventListener('click', load);
    $('overlay-load-urls').addEventListener('click', load);
    $('overlay-preview-open').addEventListener('click', () => openPreview());
    $('overlay-preview-close').addEventListener('click', closePreview);
    const dialog = $('overlay-preview');
    dialog.addEventListener('click', (event) => {
      if (event.target === dialog) closePreview();
    });
    dialog.addEventListener('close', () => {
      $('overlay-preview-frame').src = 'about:blank';
    });
    D.afterSetupGuide(loadOnce);
  },
  show: loadOnce,
});
