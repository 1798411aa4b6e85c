// The stats overlays (page "overlay_stats.html"): "live" (standings and player stats of
// the match being recorded), "latest" (the last finished match) and "observer" (the
// player a lobby observer is watching, with the items the player carries). The page
// type comes from the body's "data-overlay-type"; "?test=1" draws fixed sample data once.
// The page is built as elements from the data (every data text as text); the builders
// and formatters are exported for Node's test runner, start() runs the page.
import { el, cleanItemName, coalesce, keepOverlaySocket, text, num } from '../common.js';
import { mapDisplayName, mapNames } from '../map-names.js';
import { request } from '../request.js';

const present = (v) => v !== undefined && v !== null && v !== '';

const DEFAULT_REFRESH_SECONDS = 5;
const MIN_REFRESH_SECONDS = 2;

// ---- formatting ------------------------------------------------------------------

export function formatNumber(v) {
  const n = Number(v);
  if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return '0';
  return n.toLocaleString('ja-JP');
}

export function formatPercent(v) {
  const n = Number(v);
  if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return '0%';
  return (Number.isInteger(n) ? String(n) : n.toFixed(1)) + '%';
}

export function formatTime(seconds) {
  const s = Math.max(0, Math.floor(num(seconds)));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// Bar width in percent of the column's largest value (at least 1), at most 100.
export function barPercent(value, max) {
  const m = Math.max(1, num(max));
  return Math.max(0, Math.min(100, (num(value) / m) * 100));
}

// The delay before the next load, from a reply's settings.
export function nextDelayMs(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  const r = num(s.refresh_seconds) || DEFAULT_REFRESH_SECONDS;
  return Math.max(MIN_REFRESH_SECONDS, r) * 1000;
}

// ---- pieces ----------------------------------------------------------------------

export function rankCell(rank) {
  const r = Math.floor(num(rank));
  if (r >= 1 && r <= 3) return el('span', { class: 'medal medal-' + r }, [String(r)]);
  return el('span', { class: 'rank-number' }, [r > 0 ? String(r) : '-']);
}

function bar(value, max, label) {
  return el('div', { class: 'bar' }, [
    el('span', { class: 'bar-fill', style: 'width:' + barPercent(value, max).toFixed(1) + '%' }),
    el('span', { class: 'bar-value' }, [label]),
  ]);
}

function killsCell(kills, topKills) {
  const crown = topKills > 0 && num(kills) === topKills ? el('i', { class: 'fa-solid fa-crown crown' }) : null;
  return el('td', { class: 'num kills' }, [crown, formatNumber(kills)]);
}

function panel(kind, title, aside, body) {
  return el('section', { class: 'panel panel-' + kind }, [
    el('header', { class: 'panel-head' }, [el('h2', [title]), present(aside) ? el('span', { class: 'panel-aside' }, [aside]) : null]),
    body,
  ]);
}

function table(columns, rows, emptyText) {
  if (rows.length === 0) return el('p', { class: 'panel-empty' }, [emptyText]);
  return el('table', { class: 'stats-table' }, [
    el('thead', [el('tr', columns.map(([label, cls]) => el('th', { class: cls }, [label])))]),
    el('tbody', rows),
  ]);
}

function pill(alive) {
  return alive ? el('span', { class: 'pill pill-alive' }, ['生存']) : el('span', { class: 'pill pill-out' }, ['撃破']);
}

// Alive pips: one per player, lit for the alive ones; above 6 players a text.
export function pips(alive, count) {
  const a = Math.max(0, Math.floor(num(alive)));
  const total = Math.max(a, Math.floor(num(count))) || a;
  if (total > 6) return el('span', { class: 'pips-text' }, [a + '/' + total]);
  const lights = [];
  for (let i = 0; i < total; i++) lights.push(el('span', { class: 'pip' + (i < a ? ' lit' : '') }));
  return el('span', { class: 'pips' }, lights);
}

// The message box of the test mode; nothing outside it.
export function emptyView(message, testMode) {
  return testMode ? el('div', { class: 'empty-box' }, [message]) : null;
}

function maxOf(rows, key) {
  return rows.reduce((m, r) => Math.max(m, num(r[key])), 0);
}

const list = (v) => (Array.isArray(v) ? v.filter((e) => e && typeof e === 'object') : []);

// ---- live ------------------------------------------------------------------------

// mapTable (of map-names.js) gives the map's display name; without it the map shows
// as the reply names it.
export function liveView(data, testMode, mapTable) {
  const d = data || {};
  if (d.active !== true) return emptyView('マッチ待機中', testMode);
  const settings = d.settings || {};
  const match = d.match || {};
  const mapName = mapDisplayName(match.map_name, mapTable);
  const mixtape = match.is_mixtape === true;
  const teams = list(d.teams);
  const players = list(d.players);

  const chips = [];
  if (mixtape && present(match.playlist_name)) chips.push(['', text(match.playlist_name)]);
  chips.push(['', present(mapName) ? mapName : '-']);
  if (!mixtape && num(match.ring_stage) > 0) chips.push(['RING', String(num(match.ring_stage))]);
  chips.push(['TIME', formatTime(match.elapsed_seconds)]);
  if (!mixtape) {
    const alive = present(match.alive_team_count) ? num(match.alive_team_count) : teams.filter((t) => num(t.alive) > 0).length;
    chips.push(['残', formatNumber(alive) + 'チーム']);
  }
  chips.push(['合計', formatNumber(match.total_kills) + 'K ' + formatNumber(match.total_damage) + 'DMG']);
  const ribbon = el('div', { class: 'ribbon' }, [
    el('span', { class: 'live-mark' }, [el('span', { class: 'live-dot' }), 'LIVE']),
    ...chips.map(([label, value]) => el('span', { class: 'chip' }, [label ? el('b', [label]) : null, value])),
  ]);

  const columns = [['順位', 'rank'], ['チーム', 'name'], ['キル', 'num'], ['ダメージ', 'dmg'], ['AS', 'num']];
  const panels = [];
  if (settings.live_team_standings !== false) {
    const topKills = maxOf(teams, 'kills');
    const maxDamage = maxOf(teams, 'damage');
    const rows = teams.map((t) => {
      const alive = num(t.alive);
      const out = !mixtape && alive <= 0;
      const name = present(t.display_name) ? t.display_name : (present(t.team_name) ? t.team_name : '-');
      const sub = mixtape
        ? [formatNumber(t.player_count) + '人']
        : [pill(alive > 0), num(t.placement) > 0 ? el('span', { class: 'placement' }, ['#' + String(num(t.placement)) + ' ・ ']) : null, pips(alive, t.player_count)];
      return el('tr', { class: out ? 'out' : '' }, [
        el('td', { class: 'rank' }, [rankCell(t.rank)]),
        el('td', { class: 'name' }, [el('div', { class: 'primary' }, [text(name)]), el('div', { class: 'secondary' }, sub)]),
        killsCell(t.kills, topKills),
        el('td', { class: 'dmg' }, [bar(t.damage, maxDamage, formatNumber(t.damage))]),
        el('td', { class: 'num' }, [formatNumber(t.assists)]),
      ]);
    });
    panels.push(panel('teams', '現在順位', mapName, table(columns, rows, 'チームデータなし')));
  }
  if (settings.live_player_stats !== false) {
    const topKills = maxOf(players, 'kills');
    const maxDamage = maxOf(players, 'damage_dealt');
    const rows = players.map((p) => el('tr', [
      el('td', { class: 'rank' }, [rankCell(p.rank)]),
      el('td', { class: 'name' }, [
        el('div', { class: 'primary' }, [text(present(p.name) ? p.name : '不明')]),
        el('div', { class: 'secondary' }, [mixtape ? null : pill(p.is_alive !== false), el('span', { class: 'team-name' }, [text(p.display_team_name)])]),
      ]),
      killsCell(p.kills, topKills),
      el('td', { class: 'dmg' }, [bar(p.damage_dealt, maxDamage, formatNumber(p.damage_dealt))]),
      el('td', { class: 'num' }, [formatNumber(p.assists)]),
    ]));
    const totals = '合計 ' + formatNumber(match.total_kills) + 'K ・ ' + formatNumber(match.total_damage) + 'DMG';
    panels.push(panel('players', '選手戦績', totals, table([['順位', 'rank'], ['選手', 'name'], ['キル', 'num'], ['ダメージ', 'dmg'], ['AS', 'num']], rows, '選手データなし')));
  }
  return el('div', { class: 'layout layout-live' }, [ribbon, el('div', { class: 'live-panels' }, panels)]);
}

// ---- latest ----------------------------------------------------------------------

function limitOf(v, fallback) {
  const n = Math.floor(num(v));
  return n > 0 ? n : fallback;
}

export function latestView(data, testMode, mapTable) {
  const d = data || {};
  const match = d.match && typeof d.match === 'object' ? d.match : null;
  if (!match) return emptyView('マッチデータなし', testMode);
  const s = d.settings || {};
  const panels = [];
  if (s.latest_match_summary !== false) {
    const cells = [
      ['MAP', present(match.map_name) ? mapDisplayName(match.map_name, mapTable) : '-'],
      ['PLAYERS', formatNumber(match.player_count)],
      ['KILLS', formatNumber(match.total_kills)],
      ['DAMAGE', formatNumber(match.total_damage)],
    ];
    const body = el('div', { class: 'summary-grid' },
      cells.map(([label, value]) => el('div', { class: 'summary-cell' }, [el('span', { class: 'label' }, [label]), el('strong', [value])])));
    panels.push(panel('summary', '最新マッチ', present(match.playlist_name) ? text(match.playlist_name) : '', body));
  }
  if (s.latest_weapon_stats !== false) {
    const weapons = list(d.weapons).slice(0, limitOf(s.latest_weapon_limit, 8));
    const maxDamage = maxOf(weapons, 'total_damage');
    const rows = weapons.map((w, i) => el('tr', [
      el('td', { class: 'rank' }, [rankCell(i + 1)]),
      el('td', { class: 'name' }, [
        el('div', { class: 'primary' }, [text(present(w.weapon_name) ? w.weapon_name : w.weapon)]),
        el('div', { class: 'secondary' }, ['使用 ' + formatPercent(w.usage_rate) + ' ・ DMG比 ' + formatPercent(w.damage_rate)]),
      ]),
      el('td', { class: 'dmg' }, [bar(w.total_damage, maxDamage, formatNumber(w.total_damage))]),
      el('td', { class: 'num' }, [formatNumber(present(w.kills) ? w.kills : w.total_kills)]),
    ]));
    panels.push(panel('weapons', '武器ダメージ', 'ダメージ / キル', table([['#', 'rank'], ['武器', 'name'], ['ダメージ', 'dmg'], ['K', 'num']], rows, '武器データなし')));
  }
  if (s.latest_item_stats !== false) {
    const items = list(d.items).slice(0, limitOf(s.latest_item_limit, 8));
    const maxUsed = maxOf(items, 'total_used');
    const rows = items.map((it, i) => el('tr', [
      el('td', { class: 'rank' }, [rankCell(i + 1)]),
      el('td', { class: 'name' }, [el('div', { class: 'primary' }, [cleanItemName(present(it.item_name) ? it.item_name : it.item)])]),
      el('td', { class: 'dmg' }, [bar(it.total_used, maxUsed, formatNumber(it.total_used))]),
      el('td', { class: 'num' }, [formatPercent(it.usage_rate)]),
    ]));
    panels.push(panel('items', 'アイテム使用', '回数 / 使用率', table([['#', 'rank'], ['アイテム', 'name'], ['回数', 'dmg'], ['率', 'num']], rows, 'アイテムデータなし')));
  }
  if (panels.length === 0) return emptyView('最新マッチ表示無効', testMode);
  return el('div', { class: 'layout layout-latest' }, panels);
}

// ---- observer --------------------------------------------------------------------

// Who the observer page follows: {hash} or {name}, or null.
export function observerRequest(params, settings) {
  const get = (k) => (params && typeof params.get === 'function' ? text(params.get(k)).trim() : '');
  const hash = get('observer') || get('observerHash') || text(settings && settings.observer_hash).trim();
  if (hash) return { hash };
  const name = get('observerName');
  return name ? { name } : null;
}

// The newest view of the requested observer, or null.
export function pickObserverView(views, request) {
  const all = list(views);
  for (let i = all.length - 1; i >= 0; i--) {
    const v = all[i];
    if (request.hash !== undefined ? text(v.observer_hash) === request.hash : text(v.observer_name) === request.name) return v;
  }
  return null;
}

const SLOT_ROWS = [
  ['phoenixkit', 'ultimateaccelerant'],
  ['backpack', 'knockdownshield'],
  ['thermitgrenade', 'fraggrenade', 'arcstar'],
  ['syringe', 'medkit'],
  ['shieldcell', 'shieldbattery'],
];
const EQUIPMENT = new Set(['backpack', 'knockdownshield']);
const SLOT_LABELS = {
  phoenixkit: 'フェニックス',
  ultimateaccelerant: 'ウルト加速',
  backpack: 'バックパック',
  knockdownshield: 'ノックダウン',
  thermitgrenade: 'テルミット',
  fraggrenade: 'フラグ',
  arcstar: 'アーク',
  syringe: '注射器',
  medkit: '医療キット',
  shieldcell: 'セル',
  shieldbattery: 'バッテリー',
};

function frameOf(slot, level) {
  if (!EQUIPMENT.has(slot)) return 'white';
  if (level >= 4) return 'gold';
  if (level === 3) return 'purple';
  if (level === 2) return 'blue';
  return 'white';
}

// The item grid: rows of slots with their value, frame and icon; rows whose slots
// are all empty are left out.
export function inventoryRows(inventory) {
  const bySlot = {};
  for (const e of list(inventory)) {
    const id = text(e.id);
    if (!Object.prototype.hasOwnProperty.call(SLOT_LABELS, id)) continue;
    bySlot[id] = e;
  }
  const rows = [];
  for (const slots of SLOT_ROWS) {
    const row = slots.map((slot) => {
      const e = bySlot[slot] || {};
      const level = Math.floor(num(e.level));
      const value = EQUIPMENT.has(slot) ? level : Math.floor(num(e.quantity));
      const icon = slot === 'backpack' ? 'backpack' + Math.min(3, Math.max(1, level)) : slot;
      return { slot, value, level, frame: value > 0 ? frameOf(slot, level) : 'white', icon, label: SLOT_LABELS[slot], equipment: EQUIPMENT.has(slot) };
    });
    if (row.some((s) => s.value > 0)) rows.push(row);
  }
  return rows;
}

function slotView(s) {
  if (s.value <= 0) return el('div', { class: 'slot empty', dataset: { slot: s.slot } });
  const amount = s.equipment ? 'Lv.' + s.level : '×' + s.value;
  return el('div', { class: 'slot frame-' + s.frame, dataset: { slot: s.slot, icon: s.icon } }, [
    el('span', { class: 'slot-label' }, [s.label]), el('span', { class: 'slot-amount' }, [amount]),
  ]);
}

export function observerView(data, request, testMode) {
  const d = data || {};
  if (!request) return emptyView('設定画面でオブザーバーを選択し、保存してください', testMode);
  if (d.active !== true) return emptyView('マッチ待機中', testMode);
  const view = pickObserverView(d.observer_views, request);
  if (!view) return emptyView(request.hash !== undefined ? '指定オブザーバーの視点待機中' : 'オブザーバー視点待機中', testMode);
  const name = present(view.target_name) ? text(view.target_name) : '不明な選手';
  const who = name + (present(view.target_character) ? ' ・ ' + text(view.target_character) : '');
  const team = present(view.target_display_team_id) ? text(view.target_display_team_id) : '-';
  const grid = inventoryRows(view.inventory).map((row) => el('div', { class: 'slot-row slots-' + row.length }, row.map(slotView)));
  return el('div', { class: 'layout layout-observer' }, [el('section', { class: 'panel panel-observer' }, [
    el('div', { class: 'camera-label' }, [el('i', { class: 'fa-solid fa-video' }), ' CAMERA']),
    el('div', { class: 'target-name' }, [who]),
    el('div', { class: 'target-team' }, [el('b', ['TEAM']), ' ' + team]),
    el('h2', { class: 'inventory-title' }, ['CURRENT INVENTORY']),
    el('div', { class: 'inventory-grid' }, grid),
  ])]);
}

// ---- sample data -----------------------------------------------------------------

const SAMPLE_SETTINGS = {
  live_team_standings: true, live_player_stats: true, latest_match_summary: true, latest_weapon_stats: true,
  latest_item_stats: true, live_team_limit: 12, live_player_limit: 10, latest_weapon_limit: 8, latest_item_limit: 8,
  refresh_seconds: 5, observer_hash: '',
};

export function sampleLive() {
  const teams = [
    ['CRIMSON FANG', 3, 11, 3120, 5, 0],
    ['AZURE WOLVES', 2, 8, 2640, 4, 0],
    ['GOLDEN HOUR', 3, 6, 2210, 3, 0],
    ['NIGHT OWLS', 1, 4, 1480, 2, 0],
    ['IRON TIDE', 0, 2, 920, 1, 14],
  ].map(([name, alive, kills, damage, assists, placement], i) => ({
    rank: i + 1, team_id: i + 1, display_team_id: i + 1, team_name: name, display_name: name, total_points: 40 - i * 7,
    player_count: 3, alive, kills, damage, assists, placement,
  }));
  const players = [
    ['Kaito', 'CRIMSON FANG', 5, 1420, 2, true],
    ['Riven', 'AZURE WOLVES', 4, 1210, 1, true],
    ['Mio', 'CRIMSON FANG', 4, 980, 2, false],
    ['Sora', 'GOLDEN HOUR', 3, 1030, 1, true],
    ['Hayate', 'NIGHT OWLS', 2, 760, 0, true],
  ].map(([name, team, kills, damage, assists, alive], i) => ({
    rank: i + 1, name, display_team_name: team, kills, damage_dealt: damage, assists, is_alive: alive,
  }));
  return {
    success: true, active: true, settings: SAMPLE_SETTINGS, teams, players, observer_views: sampleObserverViews(),
    match: {
      match_id: 1, map_name: 'World\'s Edge', raw_map_name: 'mp_rr_desertlands_hu', playlist_name: 'Custom Trios',
      is_mixtape: false, mixtape_mode: '', ring_stage: 3, game_state: 'Playing', elapsed_seconds: 754, player_count: 60,
      alive_team_count: 4, total_kills: 31, total_damage: 10370,
    },
  };
}

function sampleObserverViews() {
  return [
    {
      observer_hash: 'sample-observer-1', observer_name: 'Caster A', target_hash: 'sample-kaito', target_name: 'Kaito',
      target_display_team_id: 1, target_character: 'wraith', timestamp: 1,
      inventory: [
        { id: 'phoenixkit', level: 0, quantity: 1 }, { id: 'backpack', level: 3, quantity: 1 },
        { id: 'knockdownshield', level: 2, quantity: 1 }, { id: 'fraggrenade', level: 0, quantity: 2 },
        { id: 'arcstar', level: 0, quantity: 1 }, { id: 'syringe', level: 0, quantity: 4 },
        { id: 'medkit', level: 0, quantity: 1 }, { id: 'shieldcell', level: 0, quantity: 6 },
        { id: 'shieldbattery', level: 0, quantity: 2 },
      ],
    },
    {
      observer_hash: 'sample-observer-2', observer_name: 'Caster B', target_hash: 'sample-riven', target_name: 'Riven',
      target_display_team_id: 2, target_character: 'bangalore', timestamp: 2,
      inventory: [
        { id: 'ultimateaccelerant', level: 0, quantity: 1 }, { id: 'backpack', level: 4, quantity: 1 },
        { id: 'knockdownshield', level: 4, quantity: 1 }, { id: 'thermitgrenade', level: 0, quantity: 1 },
        { id: 'shieldbattery', level: 0, quantity: 3 },
      ],
    },
  ];
}

// The observer sample: the two views, and one for a requested observer that matches
// neither, so that a preview always shows a card.
export function sampleObserver(request) {
  const data = sampleLive();
  if (request && !pickObserverView(data.observer_views, request)) {
    const first = data.observer_views[0];
    data.observer_views.push(Object.assign({}, first, {
      observer_hash: request.hash !== undefined ? request.hash : '',
      observer_name: request.name !== undefined ? request.name : '',
      timestamp: 3,
    }));
  }
  return data;
}

export function sampleLatest() {
  return {
    success: true, settings: SAMPLE_SETTINGS,
    match: { id: 1, map_name: 'World\'s Edge', playlist_name: 'Custom Trios', player_count: 60, total_kills: 57, total_damage: 18450 },
    weapons: [
      ['R-301 Carbine', 4120, 12, 14, 23.3, 22.3],
      ['Wingman', 3380, 10, 9, 15, 18.3],
      ['Volt SMG', 2950, 8, 11, 18.3, 16],
      ['Peacekeeper', 2210, 7, 6, 10, 12],
      ['Flatline', 1830, 5, 7, 11.7, 9.9],
    ].map(([weapon, dmg, kills, users, usage, share]) => ({
      weapon, weapon_name: weapon, total_damage: dmg, total_kills: kills, kills, user_count: users, usage_rate: usage, damage_rate: share,
    })),
    items: [
      ['Shield Cell', 96, 41, 68.3],
      ['Syringe', 71, 35, 58.3],
      ['Shield Battery', 44, 30, 50],
      ['Phoenix Kit', 9, 8, 13.3],
    ].map(([item, used, users, usage]) => ({ item, item_name: item, total_used: used, user_count: users, usage_rate: usage })),
  };
}

// The view of one reply (or sample) for a page type; null draws nothing.
export function pageView(type, data, request, testMode, mapTable) {
  if (type === 'latest') return latestView(data, testMode, mapTable);
  if (type === 'observer') return observerView(data, request, testMode);
  return liveView(data, testMode, mapTable);
}

// The match of a live or latest reply and its map code; the display names are read
// again for every new match, so a renamed map shows from the next match on.
export function replyMap(type, data) {
  const match = data && data.match && typeof data.match === 'object' ? data.match : null;
  if (!match || (type !== 'latest' && data.active !== true)) return null;
  return { match: text(type === 'latest' ? match.id : match.match_id), code: text(match.map_name) };
}

// ---- the page ----------------------------------------------------------------------

export function start() {
  const params = new URLSearchParams(window.location.search);
  const testMode = params.get('test') === '1';
  const rawType = document.body.dataset.overlayType;
  const type = rawType === 'latest' || rawType === 'observer' ? rawType : 'live';
  const root = document.getElementById('overlay-root');
  const route = type === 'latest' ? '/api/overlay/latest-data' : '/api/overlay/live-data';

  let last; // the node drawn last (null for nothing); undefined before the first draw
  let shown = false;
  let pollTimer = null;
  let loading = false;
  let again = false;
  let mapMatch = null; // the match whose map names were read last

  // Draws a view; a view equal to the one shown leaves the page untouched.
  function draw(node) {
    if (last !== undefined && (node === null ? last === null : last !== null && node.isEqualNode(last))) return;
    last = node;
    if (node === null) root.replaceChildren();
    else root.replaceChildren(node);
    if (node !== null && !shown) {
      shown = true;
      root.classList.add('first-layout');
    }
  }

  function showEmpty(message) {
    draw(emptyView(message, testMode));
  }

  function schedule(settings) {
    if (pollTimer !== null) window.clearTimeout(pollTimer);
    pollTimer = window.setTimeout(() => {
      pollTimer = null;
      load();
    }, nextDelayMs(settings));
  }

  async function load() {
    if (loading) {
      again = true;
      return;
    }
    loading = true;
    let settings = null;
    try {
      const response = await request(route, { cache: 'no-store' }, { renewToken: true });
      const data = await response.json();
      if (!data || typeof data !== 'object') throw new Error('invalid reply');
      settings = data.settings;
      if (data.success === false) {
        showEmpty(String(data.error || 'データ取得エラー'));
      } else {
        const shown = type === 'observer' ? null : replyMap(type, data);
        let mapTable = null;
        if (shown && shown.code !== '') {
          mapTable = await mapNames.table([shown.code], shown.match !== mapMatch);
          mapMatch = shown.match;
        }
        draw(pageView(type, data, observerRequest(params, data.settings), testMode, mapTable));
      }
    } catch (e) {
      showEmpty('接続エラー: ' + (e && e.message ? e.message : String(e)));
    } finally {
      loading = false;
      schedule(settings);
      if (again) {
        again = false;
        load();
      }
    }
  }

  document.body.classList.add('type-' + type);
  if (testMode) {
    const asked = observerRequest(params, {});
    const sample = type === 'latest' ? sampleLatest() : (type === 'observer' ? sampleObserver(asked) : sampleLive());
    draw(pageView(type, sample, asked, true));
    return;
  }
  if (type === 'observer') {
    const soon = coalesce(load, 50);
    // Signals sent while the socket was down are lost: a reopened socket loads once more.
    let opened = false;
    const onOpen = () => {
      if (opened) soon();
      opened = true;
    };
    keepOverlaySocket('/overlay/observer/ws', { onMessage: soon, onOpen });
  }
  load();
}
