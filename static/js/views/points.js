// The points settings view: the point settings document of the chosen tournament or
// the global one, per-name weapon and item points, and the item classification.
// The document builder is pure and exported for Node's test runner.
import { el } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import { selectTournament } from './tournament.js';

const DEFAULTS = {
  kill: 100, assist: 50, knockdown: 25, damage_per_point: 100, revive: 30, respawn: 20,
  death: -50, knocked: -10, early_quit: -100, self_damage: -5, team_damage: -20, suicide: -75,
  team_kill_limit: 5, player_kill_limit: 5, assist_limit: 10, damage_limit: 3000,
};
const BASIC = ['kill', 'assist', 'knockdown', 'damage_per_point', 'revive', 'respawn'];
const PENALTIES = ['death', 'knocked', 'early_quit', 'self_damage', 'team_damage', 'suicide'];
const LIMITS = [
  ['team_kill_limit', 'max_kills'], ['player_kill_limit', 'max_kills'],
  ['assist_limit', 'max_assists'], ['damage_limit', 'max_damage'],
];
// Placement fields: ten single placements, then two ranges.
const PLACEMENT_FIELDS = [
  ...Array.from({ length: 10 }, (_, i) => ({ key: String(i + 1), from: i + 1, to: i + 1, label: (i + 1) + '位' })),
  { key: '11-15', from: 11, to: 15, label: '11-15位' },
  { key: '16-20', from: 16, to: 20, label: '16-20位' },
];

function integerOr(text, fallback) {
  const t = String(text === undefined || text === null ? '' : text).trim();
  if (!/^[+-]?\d+$/.test(t)) return fallback;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : fallback;
}
function isBlank(text) {
  return String(text === undefined || text === null ? '' : text).trim() === '';
}

// The points configured for a name in a document's table: a plain number, or the
// "points" of an object entry, else its "kill_bonus".
function configuredPoints(entry) {
  if (typeof entry === 'number') return entry;
  if (typeof entry === 'string' && entry.trim() !== '' && Number.isFinite(Number(entry))) return Number(entry);
  if (entry && typeof entry === 'object') {
    if (entry.points !== undefined && entry.points !== null) return Number(entry.points);
    if (entry.kill_bonus !== undefined && entry.kill_bonus !== null) return Number(entry.kill_bonus);
  }
  return null;
}

// The rows of a weapon or item name list: the route's names first, then names
// configured in the document but missing from the reply. Names beginning with "_"
// are metadata and skipped.
function nameRows(replyNames, table) {
  const configured = table && typeof table === 'object' ? table : {};
  const rows = [];
  const seen = new Set();
  const add = (name) => {
    if (typeof name !== 'string' || name === '' || name.startsWith('_') || seen.has(name)) return;
    seen.add(name);
    const has = Object.prototype.hasOwnProperty.call(configured, name) && configured[name] !== null;
    rows.push({ name, configured: has, points: has ? configuredPoints(configured[name]) : null });
  };
  for (const n of Array.isArray(replyNames) ? replyNames : []) add(n);
  for (const n of Object.keys(configured)) add(n);
  return rows;
}

// Per-name points from the fields: a number sets it, an unreadable one gives 0, an
// empty field deletes (null) a name configured at load and sends nothing otherwise.
function namedPoints(fields, configuredAtLoad) {
  const out = {};
  for (const [name, text] of Object.entries(fields || {})) {
    if (isBlank(text)) {
      if (configuredAtLoad && configuredAtLoad.has(name)) out[name] = null;
      continue;
    }
    out[name] = integerOr(text, 0);
  }
  return out;
}

// Builds the document to save from the form's values. values: {enabled, basic,
// penalties, limits: {name: {enabled, max}}, placementEnabled, placement: {fieldKey:
// text}, weaponEnabled, weapons: {name: text}, itemEnabled, items: {name: text}};
// loaded: the document last loaded (its values the form does not show are kept);
// configured: {weapons: Set, items: Set} of names configured at load.
function buildDocument(values, loaded, configured) {
  const base = loaded && typeof loaded === 'object' ? loaded : {};
  const baseBasic = base.basic_points && typeof base.basic_points === 'object' ? base.basic_points : {};
  const baseLimits = base.limits && typeof base.limits === 'object' ? base.limits : {};
  const basic = {};
  for (const key of BASIC) basic[key] = integerOr(values.basic && values.basic[key], DEFAULTS[key]);
  basic.damage_multiplier = baseBasic.damage_multiplier !== undefined ? baseBasic.damage_multiplier : 1;
  const penalties = {};
  for (const key of PENALTIES) penalties[key] = integerOr(values.penalties && values.penalties[key], DEFAULTS[key]);
  const limits = {};
  for (const [name, maxKey] of LIMITS) {
    const v = (values.limits && values.limits[name]) || {};
    limits[name] = { enabled: v.enabled === true, [maxKey]: integerOr(v.max, DEFAULTS[name]) };
  }
  limits.min_total_points = baseLimits.min_total_points === undefined ? null : baseLimits.min_total_points;
  const byPlacement = {};
  for (const f of PLACEMENT_FIELDS) {
    const text = values.placement ? values.placement[f.key] : '';
    const value = isBlank(text) ? null : integerOr(text, 0);
    for (let p = f.from; p <= f.to; p++) byPlacement[String(p)] = value;
  }
  const doc = {
    enabled: values.enabled === true,
    basic_points: basic,
    penalty_points: penalties,
    item_points: { enabled: values.itemEnabled === true, items: namedPoints(values.items, configured && configured.items) },
    weapon_points: { enabled: values.weaponEnabled === true, specific_weapons: namedPoints(values.weapons, configured && configured.weapons) },
    limits,
    placement_points: { enabled: values.placementEnabled === true, points_by_placement: byPlacement },
  };
  if (typeof base.version === 'string') doc.version = base.version;
  if (base.ring_multipliers && typeof base.ring_multipliers === 'object') doc.ring_multipliers = base.ring_multipliers;
  return doc;
}

// The text a placement field shows: the first placement of its range with a value.
function placementFieldText(byPlacement, field) {
  const table = byPlacement && typeof byPlacement === 'object' ? byPlacement : {};
  for (let p = field.from; p <= field.to; p++) {
    const v = table[String(p)];
    if (v !== undefined && v !== null) return String(v);
  }
  return '';
}

// The source label of an item classification row.
function sourceLabel(sources) {
  const s = new Set(Array.isArray(sources) ? sources : []);
  if (s.has('inventory') && s.has('weapon_log')) return '武器/インベントリ';
  if (s.has('weapon_log')) return '武器ログ';
  if (s.has('inventory')) return 'インベントリ';
  return '設定済み';
}


export { DEFAULTS, BASIC, PENALTIES, LIMITS, PLACEMENT_FIELDS, configuredPoints, nameRows, namedPoints, buildDocument, placementFieldText, sourceLabel };

const $ = (id) => document.getElementById(id);

const view = {
  loaded: null, // the document last loaded
  configured: { weapons: new Set(), items: new Set() },
  categories: {},
  itemRows: [],
};

function tournament() {
  const t = D.state.selectedTournament;
  return t && (t.id !== undefined && t.id !== null && t.id !== '') ? t : null;
}
function tournamentName(t, body) {
  const fromBody = body && (body.name || (body.tournament && body.tournament.name));
  return String(fromBody || t.name || '');
}

// ---- form <-> document ----------------------------------------------------------

function field(name) {
  return $('points-form').elements[name];
}

function buildPlacementFields() {
  $('placement-fields').replaceChildren(...PLACEMENT_FIELDS.map((f) => el('label', {}, [
    f.label, ' ', el('input', { type: 'number', step: '1', name: 'placement_' + f.key, dataset: { placement: f.key } }),
  ])));
}

function fillForm(doc) {
  const d = doc && typeof doc === 'object' ? doc : {};
  const basic = d.basic_points || {};
  const pen = d.penalty_points || {};
  const limits = d.limits || {};
  field('pointsEnabled').checked = d.enabled === true;
  for (const k of BASIC) field(k).value = basic[k] === undefined || basic[k] === null ? '' : String(basic[k]);
  for (const k of PENALTIES) field(k).value = pen[k] === undefined || pen[k] === null ? '' : String(pen[k]);
  for (const [name, maxKey] of LIMITS) {
    const l = limits[name] || {};
    field(name + '_enabled').checked = l.enabled === true;
    field(name + '_max').value = l[maxKey] === undefined || l[maxKey] === null ? '' : String(l[maxKey]);
  }
  const placement = d.placement_points || {};
  field('placement_enabled').checked = placement.enabled === true;
  for (const f of PLACEMENT_FIELDS) field('placement_' + f.key).value = placementFieldText(placement.points_by_placement, f);
  field('weapon_points_enabled').checked = !!(d.weapon_points && d.weapon_points.enabled === true);
  field('item_points_enabled').checked = !!(d.item_points && d.item_points.enabled === true);
  showSummary(d);
}

function showSummary(d) {
  const basic = d.basic_points || {};
  const rows = [
    ['ポイント計算', d.enabled === true ? '有効' : '無効'],
    ['キル / アシスト / ダウン', [basic.kill, basic.assist, basic.knockdown].map((v) => (v === undefined ? '-' : String(v))).join(' / ')],
    ['ダメージ/pt', basic.damage_per_point === undefined ? '-' : String(basic.damage_per_point)],
    ['順位ポイント', d.placement_points && d.placement_points.enabled === true ? '有効' : '無効'],
    ['武器ポイント', d.weapon_points && d.weapon_points.enabled === true ? '有効' : '無効'],
    ['アイテムポイント', d.item_points && d.item_points.enabled === true ? '有効' : '無効'],
  ];
  $('points-summary').replaceChildren(...rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
}

function namedFieldValues(containerId) {
  const out = {};
  document.querySelectorAll('#' + containerId + ' input[data-name]').forEach((input) => {
    out[input.dataset.name] = input.value;
  });
  return out;
}

function readForm() {
  const values = { basic: {}, penalties: {}, limits: {}, placement: {} };
  values.enabled = field('pointsEnabled').checked;
  for (const k of BASIC) values.basic[k] = field(k).value;
  for (const k of PENALTIES) values.penalties[k] = field(k).value;
  for (const [name] of LIMITS) values.limits[name] = { enabled: field(name + '_enabled').checked, max: field(name + '_max').value };
  values.placementEnabled = field('placement_enabled').checked;
  for (const f of PLACEMENT_FIELDS) values.placement[f.key] = field('placement_' + f.key).value;
  values.weaponEnabled = field('weapon_points_enabled').checked;
  values.itemEnabled = field('item_points_enabled').checked;
  values.weapons = namedFieldValues('weapon-point-fields');
  values.items = namedFieldValues('item-point-fields');
  return values;
}

function rememberConfigured(doc) {
  const keys = (table) => new Set(Object.keys(table && typeof table === 'object' ? table : {}).filter((n) => !n.startsWith('_') && table[n] !== null));
  view.configured = {
    weapons: keys(doc && doc.weapon_points && doc.weapon_points.specific_weapons),
    items: keys(doc && doc.item_points && doc.item_points.items),
  };
}

// ---- name lists -----------------------------------------------------------------

function renderNamePoints(containerId, rows, emptyText) {
  const box = $(containerId);
  if (rows.length === 0) {
    box.replaceChildren(el('p', { class: 'empty', text: emptyText || '' }));
    return;
  }
  box.replaceChildren(...rows.map((r) => el('label', { class: 'name-point' }, [
    el('span', { text: r.name }),
    el('input', { type: 'number', step: '1', value: r.configured && r.points !== null && Number.isFinite(r.points) ? String(r.points) : '', dataset: { name: r.name } }),
  ])));
}

async function loadWeaponNames() {
  try {
    const r = await requestJSON('/api/points/weapons');
    if (!r.ok) return;
    const names = (Array.isArray(r.data.weapons) ? r.data.weapons : []).map((w) => w && w.name);
    const table = view.loaded && view.loaded.weapon_points ? view.loaded.weapon_points.specific_weapons : {};
    renderNamePoints('weapon-point-fields', nameRows(names, table), 'まだ武器データがありません。ゲームをプレイすると自動で検出されます。');
  } catch (e) {
    console.warn('weapon names failed', e);
  }
}

async function loadItemNames() {
  try {
    const r = await requestJSON('/api/points/items');
    if (!r.ok) return;
    const names = (Array.isArray(r.data.items) ? r.data.items : []).map((w) => w && w.name);
    const table = view.loaded && view.loaded.item_points ? view.loaded.item_points.items : {};
    renderNamePoints('item-point-fields', nameRows(names, table), '');
  } catch (e) {
    console.warn('item names failed', e);
  }
}

// ---- item classification -----------------------------------------------------------

function renderCategoryFilter() {
  const select = $('item-filter-category');
  const keep = select.value;
  select.replaceChildren(el('option', { value: '', text: 'すべての分類' }),
    ...Object.entries(view.categories).map(([key, c]) => el('option', { value: key, text: String((c && c.label) || key) })));
  select.value = keep in view.categories ? keep : '';
}

function renderItemFilter() {
  const tbody = $('item-filter-rows');
  tbody.replaceChildren(...view.itemRows.map((row) => el('tr', { dataset: { name: row.name } }, [
    el('td', { text: row.name }),
    el('td', { text: sourceLabel(row.sources) }),
    el('td', { text: row.item_point_candidate === true ? 'アイテムポイント対象' : '候補外' }),
    el('td', {}, [el('select', { class: 'item-category', dataset: { name: row.name } },
      Object.entries(view.categories).map(([key, c]) => el('option', { value: key, text: String((c && c.label) || key), selected: key === row.category })))]),
  ])));
  applyItemFilter();
}

function applyItemFilter() {
  const search = $('item-filter-search').value.trim().toLowerCase();
  const category = $('item-filter-category').value;
  $('item-filter-rows').querySelectorAll('tr').forEach((tr) => {
    const name = tr.dataset.name.toLowerCase();
    const chosen = tr.querySelector('select').value;
    tr.hidden = (search !== '' && !name.includes(search)) || (category !== '' && chosen !== category);
  });
}

function keepItemFilter(data) {
  view.categories = data.filter && data.filter.categories && typeof data.filter.categories === 'object' ? data.filter.categories : {};
  view.itemRows = (Array.isArray(data.items) ? data.items : []).filter((r) => r && typeof r.name === 'string');
  renderCategoryFilter();
  renderItemFilter();
}

async function loadItemFilter() {
  try {
    const r = await requestJSON('/api/points/item-filter');
    if (r.ok) keepItemFilter(r.data);
  } catch (e) {
    console.warn('item filter failed', e);
  }
}

async function saveItemFilter() {
  const classifications = {};
  document.querySelectorAll('#item-filter-rows select.item-category').forEach((s) => {
    classifications[s.dataset.name] = s.value;
  });
  try {
    const r = await requestJSON('/api/points/item-filter', 'PUT', { classifications });
    D.updateResponsePanel(r.data);
    if (!r.ok) {
      D.showNotification(r.data.message || r.data.error || ('HTTP ' + r.status), 'error');
      return;
    }
    keepItemFilter(r.data);
    D.showNotification('分類設定を保存しました', 'success');
    loadItemNames();
  } catch (e) {
    D.showNotification('ネットワークエラーが発生しました', 'error');
  }
}

// ---- load, save, reset ------------------------------------------------------------

function showTarget() {
  const t = tournament();
  $('points-target').textContent = t ? '編集対象: 大会「' + String(t.name || t.id) + '」' : '編集対象: 全体設定';
}

function applyLoaded(doc) {
  view.loaded = doc && typeof doc === 'object' ? doc : {};
  rememberConfigured(view.loaded);
  fillForm(view.loaded);
  loadWeaponNames();
  loadItemFilter();
  loadItemNames();
}

// options.silent: no notice on success (a reload after a tournament was selected).
async function loadSettings(options) {
  const silent = !!(options && options.silent === true);
  showTarget();
  const t = tournament();
  const stillSelected = () => {
    const now = tournament();
    return (now ? String(now.id) : null) === (t ? String(t.id) : null);
  };
  try {
    if (t) {
      const r = await requestJSON('/api/tournaments/' + encodeURIComponent(t.id));
      if (!stillSelected()) return;
      const body = r.data.tournament && typeof r.data.tournament === 'object' ? r.data.tournament : r.data;
      const ps = body.point_settings;
      if (r.ok && ps && typeof ps === 'object' && Object.keys(ps).length > 0) {
        applyLoaded(ps);
        if (!silent) D.showNotification('大会「' + tournamentName(t, r.data) + '」のポイント設定を読み込みました', 'success');
        return;
      }
      if (!r.ok) throw new Error('HTTP ' + r.status);
    }
    const r = await requestJSON('/api/points/settings');
    if (!stillSelected()) return;
    if (!r.ok || !r.data.settings) throw new Error('HTTP ' + r.status);
    applyLoaded(r.data.settings);
    if (!silent) D.showNotification('ポイント設定を読み込みました', 'success');
  } catch (e) {
    D.showNotification('ポイント設定の読み込みに失敗しました', 'error');
  }
}

async function saveSettings(event) {
  event.preventDefault();
  const doc = buildDocument(readForm(), view.loaded, view.configured);
  const t = tournament();
  const button = $('points-save');
  button.disabled = true;
  try {
    if (t) {
      const r = await requestJSON('/api/tournaments/' + encodeURIComponent(t.id), 'PUT', { point_settings: doc });
      D.updateResponsePanel(r.data);
      if (!r.ok) {
        D.showNotification('大会へのポイント設定の保存に失敗しました: ' + String(r.data.error || r.data.message || ('HTTP ' + r.status)), 'error');
        return;
      }
      const name = tournamentName(t, r.data);
      D.showNotification(name ? 'ポイント設定を保存しました（大会「' + name + '」に適用）' : '大会のポイント設定を保存しました', 'success');
      selectTournament(t.id);
      return;
    }
    const r = await requestJSON('/api/points/settings', 'PUT', doc);
    D.updateResponsePanel(r.data);
    if (!r.ok) {
      D.showNotification('設定の保存に失敗しました: ' + String(r.data.error || r.data.message || ('HTTP ' + r.status)), 'error');
      return;
    }
    D.showNotification('ポイント設定を保存しました', 'success');
    if (r.data.settings) applyLoaded(r.data.settings);
  } catch (e) {
    D.showNotification('ネットワークエラーが発生しました', 'error');
  } finally {
    button.disabled = false;
  }
}

async function resetSettings() {
  if (!window.confirm('ポイント設定をデフォルトに戻しますか？')) return;
  try {
    const r = await requestJSON('/api/points/settings/reset', 'POST');
    D.updateResponsePanel(r.data);
    if (!r.ok || !r.data.settings) {
      D.showNotification(r.data.message || r.data.error || ('HTTP ' + r.status), 'error');
      return;
    }
    const t = tournament();
    if (t) {
      const w = await requestJSON('/api/tournaments/' + encodeURIComponent(t.id), 'PUT', { point_settings: r.data.settings });
      if (!w.ok) {
        D.showNotification('大会のポイント設定のリセットに失敗しました: ' + String(w.data.error || w.data.message || ('HTTP ' + w.status)), 'error');
        return;
      }
      selectTournament(t.id);
    }
    applyLoaded(r.data.settings);
    D.showNotification(r.data.message || 'Settings reset to default', 'success');
  } catch (e) {
    D.showNotification('ネットワークエラーが発生しました', 'error');
  }
}

D.registerView('points', {
  init() {
    buildPlacementFields();
    $('points-load').addEventListener('click', () => loadSettings());
    $('points-form').addEventListener('submit', saveSettings);
    $('points-reset').addEventListener('click', resetSettings);
    $('item-filter-search').addEventListener('input', applyItemFilter);
    $('item-filter-category').addEventListener('change', applyItemFilter);
    $('item-filter-rows').addEventListener('change', applyItemFilter);
    $('item-filter-save').addEventListener('click', saveItemFilter);
  },
  show: () => loadSettings(),
  reload: (options) => loadSettings(options),
});
