// The stats overlays: "live" (standings and player stats of the match being recorded),
// "latest" (the last finished match) and "observer" (the player a lobby observer is
// watching, with the items the player carries). The page type comes from the body's
// "data-overlay-type"; "?test=1" draws fixed sample data once.
// The page is drawn as markup from the data, every data text escaped; the markup
// builders and formatters are pure and exported for Node's test runner.
(function (root, factory) {
  'use strict';
  const common = typeof module === 'object' && module.exports ? require('./common.js') : root.Velmora;
  const model = factory(common);
  if (typeof module === 'object' && module.exports) module.exports = model;
  else root.OverlayStatsModel = model;
})(typeof window !== 'undefined' ? window : globalThis, function (common) {
  'use strict';

  const esc = common.escapeHTML;
  const present = (v) => v !== undefined && v !== null && v !== '';
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };

  const DEFAULT_REFRESH_SECONDS = 5;
  const MIN_REFRESH_SECONDS = 2;

  // ---- formatting ------------------------------------------------------------------

  function formatNumber(v) {
    const n = Number(v);
    if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return '0';
    return n.toLocaleString('ja-JP');
  }

  function formatPercent(v) {
    const n = Number(v);
    if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return '0%';
    return (Number.isInteger(n) ? String(n) : n.toFixed(1)) + '%';
  }

  function formatTime(seconds) {
    const s = Math.max(0, Math.floor(num(seconds)));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  // Bar width in percent of the column's largest value (at least 1), at most 100.
  function barPercent(value, max) {
    const m = Math.max(1, num(max));
    return Math.max(0, Math.min(100, (num(value) / m) * 100));
  }

  // The delay before the next load, from a reply's settings.
  function nextDelayMs(settings) {
    const s = settings && typeof settings === 'object' ? settings : {};
    const r = num(s.refresh_seconds) || DEFAULT_REFRESH_SECONDS;
    return Math.max(MIN_REFRESH_SECONDS, r) * 1000;
  }

  // ---- markup pieces ---------------------------------------------------------------

  function rankCell(rank) {
    const r = Math.floor(num(rank));
    if (r >= 1 && r <= 3) return '<span class="medal medal-' + r + '">' + r + '</span>';
    return '<span class="rank-number">' + (r > 0 ? String(r) : '-') + '</span>';
  }

  function bar(value, max, label) {
    return '<div class="bar"><span class="bar-fill" style="width:' + barPercent(value, max).toFixed(1) + '%"></span>' +
      '<span class="bar-value">' + esc(label) + '</span></div>';
  }

  function killsCell(kills, topKills) {
    const crown = topKills > 0 && num(kills) === topKills ? '<i class="fa-solid fa-crown crown"></i>' : '';
    return '<td class="num kills">' + crown + esc(formatNumber(kills)) + '</td>';
  }

  function panel(kind, title, aside, body) {
    return '<section class="panel panel-' + kind + '"><header class="panel-head"><h2>' + esc(title) + '</h2>' +
      (present(aside) ? '<span class="panel-aside">' + esc(aside) + '</span>' : '') + '</header>' + body + '</section>';
  }

  function table(columns, rows, emptyText) {
    if (rows.length === 0) return '<p class="panel-empty">' + esc(emptyText) + '</p>';
    const head = columns.map(([label, cls]) => '<th class="' + cls + '">' + esc(label) + '</th>').join('');
    return '<table class="stats-table"><thead><tr>' + head + '</tr></thead><tbody>' + rows.join('') + '</tbody></table>';
  }

  function pill(alive) {
    return alive ? '<span class="pill pill-alive">生存</span>' : '<span class="pill pill-out">撃破</span>';
  }

  // Alive pips: one per player, lit for the alive ones; above 6 players a text.
  function pips(alive, count) {
    const a = Math.max(0, Math.floor(num(alive)));
    const total = Math.max(a, Math.floor(num(count))) || a;
    if (total > 6) return '<span class="pips-text">' + a + '/' + total + '</span>';
    let out = '<span class="pips">';
    for (let i = 0; i < total; i++) out += '<span class="pip' + (i < a ? ' lit' : '') + '"></span>';
    return out + '</span>';
  }

  function emptyMarkup(message, testMode) {
    return testMode ? '<div class="empty-box">' + esc(message) + '</div>' : '';
  }

  function maxOf(rows, key) {
    return rows.reduce((m, r) => Math.max(m, num(r[key])), 0);
  }

  const list = (v) => (Array.isArray(v) ? v.filter((e) => e && typeof e === 'object') : []);

  // ---- live ------------------------------------------------------------------------

  function liveMarkup(data, testMode) {
    const d = data || {};
    if (d.active !== true) return emptyMarkup('マッチ待機中', testMode);
    const settings = d.settings || {};
    const match = d.match || {};
    const mixtape = match.is_mixtape === true;
    const teams = list(d.teams);
    const players = list(d.players);

    const chips = [];
    if (mixtape && present(match.playlist_name)) chips.push(['', text(match.playlist_name)]);
    chips.push(['', present(match.map_name) ? text(match.map_name) : '-']);
    if (!mixtape && num(match.ring_stage) > 0) chips.push(['RING', String(num(match.ring_stage))]);
    chips.push(['TIME', formatTime(match.elapsed_seconds)]);
    if (!mixtape) {
      const alive = present(match.alive_team_count) ? num(match.alive_team_count) : teams.filter((t) => num(t.alive) > 0).length;
      chips.push(['残', formatNumber(alive) + 'チーム']);
    }
    chips.push(['合計', formatNumber(match.total_kills) + 'K ' + formatNumber(match.total_damage) + 'DMG']);
    const ribbon = '<div class="ribbon"><span class="live-mark"><span class="live-dot"></span>LIVE</span>' +
      chips.map(([label, value]) => '<span class="chip">' + (label ? '<b>' + esc(label) + '</b>' : '') + esc(value) + '</span>').join('') +
      '</div>';

    const columns = [['順位', 'rank'], ['チーム', 'name'], ['キル', 'num'], ['ダメージ', 'dmg'], ['AS', 'num']];
    const panels = [];
    if (settings.live_team_standings !== false) {
      const topKills = maxOf(teams, 'kills');
      const maxDamage = maxOf(teams, 'damage');
      const rows = teams.map((t) => {
        const alive = num(t.alive);
        const out = !mixtape && alive <= 0;
        const name = present(t.display_name) ? t.display_name : (present(t.team_name) ? t.team_name : '-');
        let sub;
        if (mixtape) {
          sub = esc(formatNumber(t.player_count)) + '人';
        } else {
          sub = pill(alive > 0) + (num(t.placement) > 0 ? '<span class="placement">#' + esc(String(num(t.placement))) + ' ・ </span>' : '') +
            pips(alive, t.player_count);
        }
        return '<tr class="' + (out ? 'out' : '') + '"><td class="rank">' + rankCell(t.rank) + '</td>' +
          '<td class="name"><div class="primary">' + esc(name) + '</div><div class="secondary">' + sub + '</div></td>' +
          killsCell(t.kills, topKills) + '<td class="dmg">' + bar(t.damage, maxDamage, formatNumber(t.damage)) + '</td>' +
          '<td class="num">' + esc(formatNumber(t.assists)) + '</td></tr>';
      });
      panels.push(panel('teams', '現在順位', present(match.map_name) ? text(match.map_name) : '', table(columns, rows, 'チームデータなし')));
    }
    if (settings.live_player_stats !== false) {
      const topKills = maxOf(players, 'kills');
      const maxDamage = maxOf(players, 'damage_dealt');
      const rows = players.map((p) => {
        const sub = (mixtape ? '' : pill(p.is_alive !== false)) + '<span class="team-name">' + esc(text(p.display_team_name)) + '</span>';
        return '<tr><td class="rank">' + rankCell(p.rank) + '</td>' +
          '<td class="name"><div class="primary">' + esc(present(p.name) ? p.name : '不明') + '</div><div class="secondary">' + sub + '</div></td>' +
          killsCell(p.kills, topKills) + '<td class="dmg">' + bar(p.damage_dealt, maxDamage, formatNumber(p.damage_dealt)) + '</td>' +
          '<td class="num">' + esc(formatNumber(p.assists)) + '</td></tr>';
      });
      const totals = '合計 ' + formatNumber(match.total_kills) + 'K ・ ' + formatNumber(match.total_damage) + 'DMG';
      panels.push(panel('players', '選手戦績', totals, table([['順位', 'rank'], ['選手', 'name'], ['キル', 'num'], ['ダメージ', 'dmg'], ['AS', 'num']], rows, '選手データなし')));
    }
    return '<div class="layout layout-live">' + ribbon + '<div class="live-panels">' + panels.join('') + '</div></div>';
  }

  // ---- latest ----------------------------------------------------------------------

  function limitOf(v, fallback) {
    const n = Math.floor(num(v));
    return n > 0 ? n : fallback;
  }

  function latestMarkup(data, testMode) {
    const d = data || {};
    const match = d.match && typeof d.match === 'object' ? d.match : null;
    if (!match) return emptyMarkup('マッチデータなし', testMode);
    const s = d.settings || {};
    const panels = [];
    if (s.latest_match_summary !== false) {
      const cells = [
        ['MAP', present(match.map_name) ? text(match.map_name) : '-'],
        ['PLAYERS', formatNumber(match.player_count)],
        ['KILLS', formatNumber(match.total_kills)],
        ['DAMAGE', formatNumber(match.total_damage)],
      ];
      const body = '<div class="summary-grid">' +
        cells.map(([label, value]) => '<div class="summary-cell"><span class="label">' + esc(label) + '</span><strong>' + esc(value) + '</strong></div>').join('') +
        '</div>';
      panels.push(panel('summary', '最新マッチ', present(match.playlist_name) ? text(match.playlist_name) : '', body));
    }
    if (s.latest_weapon_stats !== false) {
      const weapons = list(d.weapons).slice(0, limitOf(s.latest_weapon_limit, 8));
      const maxDamage = maxOf(weapons, 'total_damage');
      const rows = weapons.map((w, i) => {
        const name = present(w.weapon_name) ? w.weapon_name : text(w.weapon);
        return '<tr><td class="rank">' + rankCell(i + 1) + '</td>' +
          '<td class="name"><div class="primary">' + esc(name) + '</div><div class="secondary">使用 ' + esc(formatPercent(w.usage_rate)) +
          ' ・ DMG比 ' + esc(formatPercent(w.damage_rate)) + '</div></td>' +
          '<td class="dmg">' + bar(w.total_damage, maxDamage, formatNumber(w.total_damage)) + '</td>' +
          '<td class="num">' + esc(formatNumber(present(w.kills) ? w.kills : w.total_kills)) + '</td></tr>';
      });
      panels.push(panel('weapons', '武器ダメージ', 'ダメージ / キル', table([['#', 'rank'], ['武器', 'name'], ['ダメージ', 'dmg'], ['K', 'num']], rows, '武器データなし')));
    }
    if (s.latest_item_stats !== false) {
      const items = list(d.items).slice(0, limitOf(s.latest_item_limit, 8));
      const maxUsed = maxOf(items, 'total_used');
      const rows = items.map((it, i) => {
        const name = present(it.item_name) ? it.item_name : text(it.item);
        return '<tr><td class="rank">' + rankCell(i + 1) + '</td><td class="name"><div class="primary">' + esc(name) + '</div></td>' +
          '<td class="dmg">' + bar(it.total_used, maxUsed, formatNumber(it.total_used)) + '</td>' +
          '<td class="num">' + esc(formatPercent(it.usage_rate)) + '</td></tr>';
      });
      panels.push(panel('items', 'アイテム使用', '回数 / 使用率', table([['#', 'rank'], ['アイテム', 'name'], ['回数', 'dmg'], ['率', 'num']], rows, 'アイテムデータなし')));
    }
    if (panels.length === 0) return emptyMarkup('最新マッチ表示無効', testMode);
    return '<div class="layout layout-latest">' + panels.join('') + '</div>';
  }

  // ---- observer --------------------------------------------------------------------

  // Who the observer page follows: {hash} or {name}, or null.
  function observerRequest(params, settings) {
    const get = (k) => (params && typeof params.get === 'function' ? text(params.get(k)).trim() : '');
    const hash = get('observer') || get('observerHash') || text(settings && settings.observer_hash).trim();
    if (hash) return { hash };
    const name = get('observerName');
    return name ? { name } : null;
  }

  // The newest view of the requested observer, or null.
  function pickObserverView(views, request) {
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
  function inventoryRows(inventory) {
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

  function slotMarkup(s) {
    if (s.value <= 0) return '<div class="slot empty" data-slot="' + s.slot + '"></div>';
    const amount = s.equipment ? 'Lv.' + s.level : '×' + s.value;
    return '<div class="slot frame-' + s.frame + '" data-slot="' + s.slot + '" data-icon="' + s.icon + '">' +
      '<span class="slot-label">' + esc(s.label) + '</span><span class="slot-amount">' + esc(amount) + '</span></div>';
  }

  function observerMarkup(data, request, testMode) {
    const d = data || {};
    if (!request) return emptyMarkup('設定画面でオブザーバーを選択し、保存してください', testMode);
    if (d.active !== true) return emptyMarkup('マッチ待機中', testMode);
    const view = pickObserverView(d.observer_views, request);
    if (!view) return emptyMarkup(request.hash !== undefined ? '指定オブザーバーの視点待機中' : 'オブザーバー視点待機中', testMode);
    const name = present(view.target_name) ? text(view.target_name) : '不明な選手';
    const who = esc(name) + (present(view.target_character) ? ' ・ ' + esc(view.target_character) : '');
    const team = present(view.target_display_team_id) ? text(view.target_display_team_id) : '-';
    const grid = inventoryRows(view.inventory)
      .map((row) => '<div class="slot-row slots-' + row.length + '">' + row.map(slotMarkup).join('') + '</div>')
      .join('');
    return '<div class="layout layout-observer"><section class="panel panel-observer">' +
      '<div class="camera-label"><i class="fa-solid fa-video"></i> CAMERA</div>' +
      '<div class="target-name">' + who + '</div>' +
      '<div class="target-team"><b>TEAM</b> ' + esc(team) + '</div>' +
      '<h2 class="inventory-title">CURRENT INVENTORY</h2><div class="inventory-grid">' + grid + '</div></section></div>';
  }

  // ---- sample data -----------------------------------------------------------------

  const SAMPLE_SETTINGS = {
    live_team_standings: true, live_player_stats: true, latest_match_summary: true, latest_weapon_stats: true,
    latest_item_stats: true, live_team_limit: 12, live_player_limit: 10, latest_weapon_limit: 8, latest_item_limit: 8,
    refresh_seconds: 5, observer_hash: '',
  };

  function sampleLive() {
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
  function sampleObserver(request) {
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

  function sampleLatest() {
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

  // The markup of one reply (or sample) for a page type.
  function pageMarkup(type, data, request, testMode) {
    if (type === 'latest') return latestMarkup(data, testMode);
    if (type === 'observer') return observerMarkup(data, request, testMode);
    return liveMarkup(data, testMode);
  }

  return {
    formatNumber, formatPercent, formatTime, barPercent, nextDelayMs, rankCell, pips, emptyMarkup,
    liveMarkup, latestMarkup, observerMarkup, observerRequest, pickObserverView, inventoryRows, pageMarkup,
    sampleLive, sampleLatest, sampleObserver,
  };
});

(function () {
  'use strict';
  if (typeof window === 'undefined' || typeof document === 'undefined' || !window.OverlayStatsModel) return;
  const M = window.OverlayStatsModel;
  const V = window.Velmora;
  const params = new URLSearchParams(window.location.search);
  const testMode = params.get('test') === '1';
  const rawType = document.body.dataset.overlayType;
  const type = rawType === 'latest' || rawType === 'observer' ? rawType : 'live';
  const root = document.getElementById('overlay-root');
  const route = type === 'latest' ? '/api/overlay/latest-data' : '/api/overlay/live-data';

  let lastMarkup = null;
  let shown = false;
  let pollTimer = null;
  let loading = false;
  let again = false;

  function draw(markup) {
    if (markup === lastMarkup) return;
    lastMarkup = markup;
    root.innerHTML = markup;
    if (markup !== '' && !shown) {
      shown = true;
      root.classList.add('first-layout');
    }
  }

  function showEmpty(message) {
    draw(M.emptyMarkup(message, testMode));
  }

  function schedule(settings) {
    if (pollTimer !== null) window.clearTimeout(pollTimer);
    pollTimer = window.setTimeout(() => {
      pollTimer = null;
      load();
    }, M.nextDelayMs(settings));
  }

  async function load() {
    if (loading) {
      again = true;
      return;
    }
    loading = true;
    let settings = null;
    try {
      let response = await fetch(route, { cache: 'no-store' });
      if (response.status === 403 && (await V.reloadPageToken(window))) response = await fetch(route, { cache: 'no-store' });
      const data = await response.json();
      if (!data || typeof data !== 'object') throw new Error('invalid reply');
      settings = data.settings;
      if (data.success === false) showEmpty(String(data.error || 'データ取得エラー'));
      else draw(M.pageMarkup(type, data, M.observerRequest(params, data.settings), testMode));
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
    const request = M.observerRequest(params, {});
    const sample = type === 'latest' ? M.sampleLatest() : (type === 'observer' ? M.sampleObserver(request) : M.sampleLive());
    draw(M.pageMarkup(type, sample, request, true));
    return;
  }
  if (type === 'observer') {
    const soon = V.coalesce(load, 50);
    V.keepOverlaySocket('/overlay/observer/ws', { onMessage: soon });
  }
  load();
})();
