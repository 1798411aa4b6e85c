// The live match window of the match history view: a pop-up that refreshes itself every
// second with the held match's standings and events. This module runs inside the
// pop-up (popup.js starts it), so the window goes on when the dashboard page that
// opened it is reloaded or closed, and its requests renew the operation token after a
// restart of the program. The pure parts are exported for Node's test runner.
import * as V from '../common.js';
import { request } from '../request.js';
import { formatElapsed, num, text } from './history-model.js';
import { mapDisplayName, mapNames } from '../map-names.js';
const LIVE_INTERVAL_MS = 1000;

// ---- the live match window ----------------------------------------------------

const LIVE_EVENT_TYPES = new Set(['kill', 'assist', 'squad_eliminated', 'revive', 'knockdown']);

export function liveColor(team) {
  return V.teamColor(V.displayTeamNumber(team));
}

// The information line of a live match; mapTable gives the map's display name.
export function liveInfo(stats, mapTable) {
  if (!stats || stats.active !== true) return ['マップ: --', 'リング: --', '経過: --'];
  const mixtape = stats.is_mixtape === true;
  return [
    'マップ: ' + text(mapDisplayName(stats.map_name, mapTable), '不明'),
    mixtape ? text(stats.playlist_name, 'Mixtape') : 'リング ' + num(stats.ring_stage),
    '経過: ' + formatElapsed(stats.elapsed_seconds),
    num(stats.player_count) + '人',
  ];
}

// The event feed: the wanted types only, at most 10, each as text parts ({text, bold}).
export function liveEventLines(events) {
  const out = [];
  for (const e of Array.isArray(events) ? events : []) {
    if (!e || typeof e !== 'object' || !LIVE_EVENT_TYPES.has(e.event_type)) continue;
    const a = { text: text(e.attacker_name, ''), bold: true };
    const v = { text: text(e.victim_name, ''), bold: true };
    let parts;
    switch (e.event_type) {
      case 'kill':
        parts = [a, { text: 'が' }, v, { text: 'をキル' }];
        if (e.weapon_name || e.weapon) parts.push({ text: ' [' + V.cleanItemName(e.weapon_name || e.weapon) + ']' });
        break;
      case 'knockdown':
        parts = [a, { text: 'が' }, v, { text: 'をノックダウン' }];
        break;
      case 'assist':
        parts = [a, { text: 'がアシスト' }];
        break;
      case 'squad_eliminated':
        parts = [{ text: 'チーム' }, { text: num(e.team_id) === 0 ? '?' : String(e.team_id), bold: true }, { text: 'が全滅' }];
        break;
      default:
        parts = [a, { text: 'が' }, { text: text(e.victim_name, '味方'), bold: true }, { text: 'を蘇生' }];
    }
    out.push({ type: e.event_type, parts });
    if (out.length === 10) break;
  }
  return out;
}

// The players of each display team, in the server's order.
export function livePlayersByTeam(players) {
  const byTeam = new Map();
  for (const p of Array.isArray(players) ? players : []) {
    if (!p || typeof p !== 'object') continue;
    const key = p.display_team_id !== undefined && p.display_team_id !== null ? num(p.display_team_id) : num(p.team_id);
    if (!byTeam.has(key)) byTeam.set(key, []);
    byTeam.get(key).push(p);
  }
  return byTeam;
}

// Survivors and surviving teams of a battle royale, observers left out.
export function liveSurvivors(stats) {
  const players = (Array.isArray(stats && stats.players) ? stats.players : []).filter((p) => p && V.displayTeamNumber(p) !== 0);
  const teams = (Array.isArray(stats && stats.teams) ? stats.teams : []).filter((t) => t && num(t.display_team_id) !== 0);
  return { players: players.filter((p) => p.is_alive === true).length, teams: teams.filter((t) => num(t.alive) > 0).length };
}



// ---- the live match window ----------------------------------------------------------

const LIVE_STYLE = `
body { margin: 0; padding: 12px 16px; background: #10141c; color: #e6eaf2; font-family: system-ui, "Hiragino Sans", "Noto Sans JP", sans-serif; font-size: 14px; }
h1 { font-size: 20px; margin: 0 0 6px; } h2 { font-size: 16px; margin: 14px 0 6px; }
.info span { margin-right: 14px; } .status, .updated { color: #9aa5b8; font-size: 12px; margin: 4px 0; }
.board { display: flex; gap: 10px; align-items: center; flex-wrap: wrap; }
.board .card { background: #1a202c; border: 2px solid #2f3a4e; border-radius: 8px; padding: 8px 14px; text-align: center; min-width: 120px; }
.board .big { font-size: 26px; font-weight: 700; }
.teams { display: grid; grid-template-columns: repeat(auto-fill, minmax(230px, 1fr)); gap: 8px; }
.team { background: #1a202c; border: 2px solid #2f3a4e; border-left-width: 6px; border-radius: 8px; padding: 6px 10px; }
.team.wiped { border-color: #e25555; opacity: .75; }
.team .head { font-weight: 700; } .team .sub { color: #9aa5b8; font-size: 12px; }
.player { display: flex; gap: 6px; font-size: 13px; border-top: 1px solid #2f3a4e; padding: 2px 0; }
.player .name { flex: 1; } .badge { font-size: 11px; border-radius: 4px; padding: 0 4px; background: #1f7a52; }
.badge.dead, .badge.wiped { background: #a33434; }
.feed, .weapons { list-style: none; padding: 0; margin: 0; } .feed li, .weapons li { border-top: 1px solid #2f3a4e; padding: 3px 0; }
.waiting { text-align: center; padding: 40px 0; color: #9aa5b8; } .error { color: #ff9a9a; }
button { background: #232b3a; color: #e6eaf2; border: 1px solid #2f3a4e; border-radius: 6px; padding: 4px 10px; cursor: pointer; }
`;

// The window: the first refresh at once, then every second.
export const liveWindow = {
  firstMs: 0,
  everyMs: LIVE_INTERVAL_MS,
  draw() {
    const doc = document;
    const h = V.elIn(doc);
    doc.title = 'マッチ（リアルタイム）';
    doc.head.appendChild(h('style', { text: LIVE_STYLE }));
    doc.body.replaceChildren(
      h('h1', { text: '📊 Match Realtime' }),
      h('div', { class: 'info', id: 'live-info' }),
      h('div', { class: 'status', id: 'live-status', text: '更新中...' }),
      h('main', { id: 'live-main' }),
      h('div', { class: 'updated', id: 'live-updated' }),
    );
  },
  refresh: refreshLiveWindow,
};

async function refreshLiveWindow() {
  const doc = document;
  const h = V.elIn(doc);
  const status = doc.getElementById('live-status');
  status.textContent = '更新中...';
  let stats;
  let events;
  let weapons;
  try {
    const get = async (route) => {
      // A 403 renews the token (the program was restarted) and the request goes once more.
      const response = await request(route, { cache: 'no-store' }, { renewToken: true });
      if (!response.ok) throw new Error('HTTP ' + response.status);
      return response.json();
    };
    [stats, events, weapons] = await Promise.all([get('/api/realtime/stats'), get('/api/realtime/events?limit=50'), get('/api/realtime/weapons')]);
  } catch (e) {
    doc.getElementById('live-main').replaceChildren(h('p', { class: 'error', text: 'データ取得エラー' }));
    status.textContent = '自動更新: 1秒ごと';
    return;
  }
  const mapTable = await mapNames.table([stats && stats.map_name]);
  renderLiveWindow(doc, stats || {}, events || {}, weapons || {}, mapTable);
  status.textContent = '自動更新: 1秒ごと';
  doc.getElementById('live-updated').textContent = '最終更新: ' + new Date().toLocaleTimeString('ja-JP');
}

function renderLiveWindow(doc, stats, events, weapons, mapTable) {
  const h = V.elIn(doc);
  doc.getElementById('live-info').replaceChildren(...liveInfo(stats, mapTable).map((t) => h('span', { text: t })));
  const main = doc.getElementById('live-main');
  if (stats.active !== true) {
    main.replaceChildren(h('div', { class: 'waiting' }, [h('h2', { text: '次のマッチを待機中...' }), h('p', { text: 'マッチが開始されると自動的に表示されます' })]));
    return;
  }
  const mixtape = stats.is_mixtape === true;
  const teams = (Array.isArray(stats.teams) ? stats.teams : []).filter((t) => t && typeof t === 'object' && Number(t.display_team_id) !== 0);
  const byTeam = livePlayersByTeam(stats.players);
  const parts = [];
  if (mixtape) {
    const cards = [];
    teams.forEach((t, i) => {
      if (i > 0) cards.push(h('span', { class: 'vs', text: 'VS' }));
      cards.push(h('div', { class: 'card', style: 'border-color:' + liveColor(t) }, [
        h('div', { class: 'name', text: String(t.team_name === undefined || t.team_name === null ? '' : t.team_name) }),
        h('div', { class: 'big', text: Number(t.kills) || 0 }), h('div', { text: 'キル' }),
      ]));
    });
    parts.push(h('div', { class: 'board' }, cards));
  } else {
    const s = liveSurvivors(stats);
    parts.push(h('div', { class: 'board' }, [
      h('div', { class: 'card' }, [h('div', { class: 'big', text: s.players }), h('div', { text: '生存者' })]),
      h('div', { class: 'card' }, [h('div', { class: 'big', text: s.teams }), h('div', { text: '生存チーム' })]),
    ]));
  }
  parts.push(h('h2', { text: '📋 チーム別スタッツ' }));
  parts.push(h('div', { class: 'teams' }, teams.map((t) => {
    const count = Number(t.player_count) || 0;
    const alive = Number(t.alive) || 0;
    const wiped = !mixtape && count > 0 && alive === 0;
    const members = byTeam.get(Number(t.display_team_id)) || [];
    return h('div', { class: 'team' + (wiped ? ' wiped' : ''), style: 'border-left-color:' + liveColor(t) }, [
      h('div', { class: 'head' }, [
        h('span', { class: 'team-name', text: String(t.team_name === undefined || t.team_name === null ? '' : t.team_name) }),
        ' (' + count + '人)', wiped ? h('span', { class: 'badge wiped', text: '全滅' }) : null,
      ]),
      h('div', { class: 'sub', text: (Number(t.kills) || 0) + 'K / ' + V.formatNumber(Number(t.damage) || 0) + 'D' + (mixtape ? '' : ' / ' + alive + '/' + count) }),
      ...members.map((p) => h('div', { class: 'player' }, [
        mixtape ? h('span', { class: 'deaths', text: (Number(p.deaths) || 0) + 'デス' })
          : h('span', { class: 'badge' + (p.is_alive === true ? '' : ' dead'), text: p.is_alive === true ? '生存' : '💀 撃破' }),
        h('span', { class: 'name' }, [
          h('span', { class: 'player-name', text: p.name ? String(p.name) : '不明' }),
          p.character_name ? ' (' + String(p.character_name) + ')' : '',
        ]),
        h('span', { text: (Number(p.kills) || 0) + 'K' }),
        h('span', { text: V.formatNumber(Number(p.damage_dealt) || 0) + 'D' }),
      ])),
    ]);
  })));
  parts.push(h('h2', { text: '⚡ イベントフィード' }));
  const lines = liveEventLines(events.events);
  parts.push(lines.length
    ? h('ul', { class: 'feed' }, lines.map((l) => h('li', { dataset: { type: l.type } }, l.parts.map((p) => (p.bold ? h('strong', { text: p.text }) : p.text)))))
    : h('p', { class: 'empty', text: 'イベントなし' }));
  parts.push(h('h2', { text: '🔫 武器統計 (Top 10)' }));
  const rows = (Array.isArray(weapons.weapons) ? weapons.weapons : []).filter((w) => w && typeof w === 'object').slice(0, 10);
  parts.push(rows.length
    ? h('ol', { class: 'weapons' }, rows.map((w, i) => h('li', {}, [
      (i + 1) + '. ', h('strong', { text: w.weapon ? V.cleanItemName(w.weapon) : '不明' }),
      ' ' + (Number(w.kills) || 0) + 'キル / ' + (Number(w.knockdowns) || 0) + 'ノック / ' + V.formatNumber(Number(w.damage) || 0) + 'ダメージ',
    ])))
    : h('p', { class: 'empty', text: 'データなし' }));
  main.replaceChildren(...parts);
}
