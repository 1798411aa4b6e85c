// The players of the lobby by team, as the lobby view and its separate player window
// show them, and that window itself. The window runs inside the pop-up (popup.js
// starts it) and reads the lobby every 2 seconds on its own, so it goes on when the
// dashboard page that opened it is reloaded or closed, and its requests renew the
// operation token after a restart of the program. The rules are pure and exported.
import { el } from '../common.js';
import { request } from '../request.js';

// Platform of a player from the hardware name reported by the game.
export function platformOf(hardwareName) {
  if (hardwareName === undefined || hardwareName === null || String(hardwareName) === '') return '???';
  const h = String(hardwareName).toLowerCase();
  if (h.includes('ps5') || h.includes('playstation 5')) return 'PS5';
  if (h.includes('ps4') || h.includes('playstation 4') || h.includes('playstation')) return 'PS4';
  if (h.includes('xbox')) return 'Xbox';
  if (h.includes('switch') || h.includes('nintendo')) return 'Switch';
  if (h.includes('steam') || h.includes('deck')) return 'Steam';
  return 'PC';
}

export function teamIdOf(player) {
  const id = Number(player && player.teamId);
  return Number.isFinite(id) ? Math.trunc(id) : 0;
}

// Players grouped for display: teams by ascending number, then observers, then the
// unassigned. Each group: {kind, number, players}.
export function groupPlayers(players) {
  const teams = new Map();
  const observers = [];
  const unassigned = [];
  for (const p of Array.isArray(players) ? players : []) {
    if (!p || typeof p !== 'object') continue;
    const id = teamIdOf(p);
    if (id === 1) observers.push(p);
    else if (id >= 2) {
      if (!teams.has(id)) teams.set(id, []);
      teams.get(id).push(p);
    } else unassigned.push(p);
  }
  const groups = [...teams.keys()].sort((a, b) => a - b).map((id) => ({ kind: 'team', number: id - 1, teamId: id, players: teams.get(id) }));
  if (observers.length) groups.push({ kind: 'observer', players: observers });
  if (unassigned.length) groups.push({ kind: 'unassigned', players: unassigned });
  return groups;
}

export function shortHash(hash) {
  if (hash === undefined || hash === null || String(hash) === '') return '未取得';
  return String(hash).slice(0, 8) + '...';
}

function playerCard(player, withHash) {
  const name = player.name === undefined || player.name === null || player.name === '' ? '不明' : String(player.name);
  return el('div', { class: 'player-card' }, [
    el('span', { class: 'player-name', text: name }),
    el('span', { class: 'player-platform', text: platformOf(player.hardwareName) }),
    withHash ? el('span', { class: 'player-hash', text: shortHash(player.nucleusHash) }) : null,
  ]);
}

// Fills a container with the grouped players (used by the view and the pop-up).
export function renderPlayers(container, players) {
  container.replaceChildren();
  const groups = groupPlayers(players);
  if (groups.length === 0) {
    container.appendChild(el('p', { class: 'empty', text: 'ロビーにプレイヤーがいません' }));
    return;
  }
  for (const g of groups) {
    let title;
    if (g.kind === 'team') title = 'チーム ' + g.number + '（' + g.players.length + '人）';
    else if (g.kind === 'observer') title = 'オブザーバー（' + g.players.length + '人）';
    else title = '未割り当て（' + g.players.length + '人）';
    const box = el('div', { class: 'player-group', dataset: { kind: g.kind } }, [
      el('h4', { text: title }),
      ...g.players.map((p) => playerCard(p, g.kind === 'team')),
    ]);
    container.appendChild(box);
  }
}

// The lobby's players reply (an object); options: those of request.
export async function fetchPlayers(options) {
  const response = await request('/get_players', undefined, options);
  if (!response.ok) throw new Error('HTTP ' + response.status);
  const body = await response.json();
  return body && typeof body === 'object' ? body : {};
}

// The separate player window: reads the players at once and then every 2 seconds.
export const playerWindow = {
  firstMs: 0,
  everyMs: 2000,
  draw() {
    document.title = '参加者一覧';
    document.head.appendChild(el('link', { rel: 'stylesheet', href: '/static/css/dashboard.css' }));
    document.body.classList.add('player-window');
    document.body.replaceChildren(el('h1', { text: '参加者一覧' }), el('div', { id: 'players', class: 'player-groups' }));
  },
  async refresh() {
    try {
      // A 403 renews the token (the program was restarted) and the read goes once more.
      const body = await fetchPlayers({ renewToken: true });
      renderPlayers(document.getElementById('players'), Array.isArray(body.players) ? body.players : []);
    } catch (e) {
      // The next tick tries again.
    }
  },
};
