// Views of the game's custom lobby: lobby and players, map and rules, banned legends,
// in-game chat, the manual camera controls and the player name candidates of the
// diagnostics view. The pure parts are exported for Node's test runner.
import * as V from '../common.js';
import { el } from '../common.js';
import { request, readReply } from '../request.js';
import * as D from '../shell.js';

// Platform of a player from the hardware name reported by the game.
function platformOf(hardwareName) {
  if (hardwareName === undefined || hardwareName === null || String(hardwareName) === '') return '???';
  const h = String(hardwareName).toLowerCase();
  if (h.includes('ps5') || h.includes('playstation 5')) return 'PS5';
  if (h.includes('ps4') || h.includes('playstation 4') || h.includes('playstation')) return 'PS4';
  if (h.includes('xbox')) return 'Xbox';
  if (h.includes('switch') || h.includes('nintendo')) return 'Switch';
  if (h.includes('steam') || h.includes('deck')) return 'Steam';
  return 'PC';
}

function teamIdOf(player) {
  const id = Number(player && player.teamId);
  return Number.isFinite(id) ? Math.trunc(id) : 0;
}

// Players grouped for display: teams by ascending number, then observers, then the
// unassigned. Each group: {kind, number, players}.
function groupPlayers(players) {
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

function shortHash(hash) {
  if (hash === undefined || hash === null || String(hash) === '') return '未取得';
  return String(hash).slice(0, 8) + '...';
}

// The team choices: observers (id 1) and teams 1 to 20 (ids 2 to 21), each with
// the number of lobby players already in it out of 3.
function teamChoices(players) {
  const counts = new Map();
  for (const p of Array.isArray(players) ? players : []) {
    const id = teamIdOf(p);
    counts.set(id, (counts.get(id) || 0) + 1);
  }
  const out = [{ value: 1, label: 'オブザーバー (' + (counts.get(1) || 0) + '/3)' }];
  for (let id = 2; id <= 21; id++) out.push({ value: id, label: 'チーム ' + (id - 1) + ' (' + (counts.get(id) || 0) + '/3)' });
  return out;
}

function modeNames(modes) {
  return (Array.isArray(modes) ? modes : [])
    .filter((m) => m && typeof m.mode_name === 'string' && m.mode_name !== '')
    .map((m) => m.mode_name);
}

function mapsOfMode(modes, modeName) {
  const mode = (Array.isArray(modes) ? modes : []).find((m) => m && m.mode_name === modeName);
  if (!mode || !Array.isArray(mode.maps)) return [];
  return mode.maps
    .filter((m) => m && m.map_name && m.playlist_name)
    .map((m) => ({ value: String(m.playlist_name), label: String(m.map_name) + ' (' + String(m.playlist_name) + ')', mapName: String(m.map_name) }));
}

// The mode and map whose playlist matches without regard to case; null when none.
function findPlaylist(modes, playlist) {
  const want = String(playlist || '').toLowerCase();
  if (!want) return null;
  for (const m of Array.isArray(modes) ? modes : []) {
    if (!m || !m.mode_name || !Array.isArray(m.maps)) continue;
    for (const map of m.maps) {
      if (map && map.map_name && map.playlist_name && String(map.playlist_name).toLowerCase() === want) {
        return { modeName: m.mode_name, mapName: map.map_name, playlist: map.playlist_name };
      }
    }
  }
  return null;
}


export { platformOf, groupPlayers, shortHash, teamChoices, modeNames, mapsOfMode, findPlaylist };

const $ = (id) => document.getElementById(id);

const PLAYER_WINDOW_MS = 2000;
const SETTINGS_SWITCHES = ['adminChat', 'teamRename', 'selfAssign', 'aimAssist', 'anonMode'];

// ---- players ------------------------------------------------------------------

function playerCard(player, withHash) {
  const name = player.name === undefined || player.name === null || player.name === '' ? '不明' : String(player.name);
  return el('div', { class: 'player-card' }, [
    el('span', { class: 'player-name', text: name }),
    el('span', { class: 'player-platform', text: platformOf(player.hardwareName) }),
    withHash ? el('span', { class: 'player-hash', text: shortHash(player.nucleusHash) }) : null,
  ]);
}

// Fills a container with the grouped players (used by the view and the pop-up).
function renderPlayers(container, players) {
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

function fillTeamChoices() {
  const choices = teamChoices(D.state.lobbyPlayers);
  for (const select of [$('team-select'), ...document.querySelectorAll('.team-choice')]) {
    const keep = select.value;
    select.replaceChildren(...choices.map((c) => el('option', { value: String(c.value), text: c.label })));
    if (keep) select.value = keep;
  }
}

async function fetchPlayers() {
  const response = await request('/get_players');
  if (!response.ok) throw new Error('HTTP ' + response.status);
  const body = await response.json();
  return body && typeof body === 'object' ? body : {};
}

function keepPlayers(body) {
  D.state.lobbyPlayers = Array.isArray(body.players) ? body.players : [];
  D.state.lobbyTeams = Array.isArray(body.teams) ? body.teams : [];
  renderPlayers($('lobby-players'), D.state.lobbyPlayers);
  fillTeamChoices();
}

// Reads the lobby; loud shows the outcome as a notice.
function reloadPlayers(loud) {
  return D.runRefreshSingleFlight('lobby-players', async () => {
    try {
      const body = await fetchPlayers();
      keepPlayers(body);
      if (loud) D.showNotification('ロビーを更新しました - ' + D.state.lobbyPlayers.length + ' 人のプレイヤー', 'success');
    } catch (e) {
      if (loud) D.showNotification('ロビーデータの読み込みに失敗しました', 'error');
    }
  });
}

// The separate player window: the dashboard writes into it and reads the players
// every 2 seconds until it is closed.
let playerWindowTimer = null;
function openPlayerWindow() {
  const win = V.openNamedWindow('velmora-lobby-players', 'about:blank', 'width=560,height=760');
  if (!win) return;
  if (!win.document.getElementById('players')) {
    win.document.title = '参加者一覧';
    const style = win.document.createElement('link');
    style.rel = 'stylesheet';
    style.href = new URL('/static/css/dashboard.css', window.location.href).href;
    win.document.head.appendChild(style);
    win.document.body.classList.add('player-window');
    const h = win.document.createElement('h1');
    h.textContent = '参加者一覧';
    const box = win.document.createElement('div');
    box.id = 'players';
    box.className = 'player-groups';
    win.document.body.append(h, box);
  }
  const refresh = async () => {
    if (win.closed) {
      clearInterval(playerWindowTimer);
      playerWindowTimer = null;
      return;
    }
    await D.runRefreshSingleFlight('lobby-player-window', async () => {
      try {
        const body = await fetchPlayers();
        if (!win.closed) renderPlayers(win.document.getElementById('players'), Array.isArray(body.players) ? body.players : []);
      } catch (e) {
        // The next tick tries again.
      }
    });
  };
  if (playerWindowTimer) clearInterval(playerWindowTimer);
  playerWindowTimer = setInterval(refresh, PLAYER_WINDOW_MS);
  refresh();
}

function formValue(form, name) {
  const field = form.elements[name];
  return field ? field.value : '';
}

function prepareLobby() {
  $('lobby-create').addEventListener('click', () => D.sendRequest('/create_lobby', 'POST'));
  $('lobby-reload').addEventListener('click', () => reloadPlayers(true));
  $('lobby-player-window').addEventListener('click', openPlayerWindow);
  $('team-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const f = event.currentTarget;
    D.submitForm('/set_team', {
      teamId: Number(formValue(f, 'teamId')),
      targetHardwareName: formValue(f, 'targetHardwareName'),
      targetNucleusHash: formValue(f, 'targetNucleusHash'),
    }, f.querySelector('button[type=submit]'));
  });
  $('kick-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const f = event.currentTarget;
    D.submitForm('/kick_player', {
      targetHardwareName: formValue(f, 'targetHardwareName'),
      targetNucleusHash: formValue(f, 'targetNucleusHash'),
    }, f.querySelector('button[type=submit]'));
  });
  $('team-name-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const f = event.currentTarget;
    D.submitForm('/set_team_name', { teamId: Number(formValue(f, 'teamId')), teamName: formValue(f, 'teamName') },
      f.querySelector('button[type=submit]'));
  });
  $('spawn-point-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const f = event.currentTarget;
    const spawn = V.parseDecimalInteger(formValue(f, 'spawnPoint'));
    D.submitForm('/set_spawn_point', { teamId: Number(formValue(f, 'teamId')), spawnPoint: spawn === null ? formValue(f, 'spawnPoint') : spawn },
      f.querySelector('button[type=submit]'));
  });
  $('ready-on').addEventListener('click', () => D.sendRequest('/set_ready', 'POST', { isReady: true }));
  $('ready-off').addEventListener('click', () => D.sendRequest('/set_ready', 'POST', { isReady: false }));
  fillTeamChoices();
}

// ---- name candidates (diagnostics view) -----------------------------------------

async function fillCandidates(route, listId) {
  try {
    const response = await request(route);
    if (!response.ok) return;
    const list = await response.json();
    if (!Array.isArray(list)) return;
    $(listId).replaceChildren(...list.map((v) => el('option', { value: String(v) })));
  } catch (e) {
    // A reply that is not a list leaves the suggestions as they were.
  }
}
function reloadNameCandidates() {
  return Promise.all([fillCandidates('/get_hardware_names', 'hardware-names'), fillCandidates('/get_nucleus_hashes', 'nucleus-hashes')]);
}

// ---- map and rules ----------------------------------------------------------------

const catalogue = { modes: [], loaded: false, pendingPlaylist: null };

function fillModeChoices() {
  const select = $('mode-select');
  const keep = select.value;
  select.replaceChildren(el('option', { value: '', text: 'モードを選択' }),
    ...modeNames(catalogue.modes).map((name) => el('option', { value: name, text: name })));
  if (keep && modeNames(catalogue.modes).includes(keep)) select.value = keep;
  fillMapChoices();
}

function fillMapChoices() {
  const mode = $('mode-select').value;
  const select = $('map-select');
  select.replaceChildren(el('option', { value: '', text: 'マップを選択' }),
    ...mapsOfMode(catalogue.modes, mode).map((m) => el('option', { value: m.value, text: m.label })));
  select.disabled = mode === '';
}

// Selects the mode and map of a playlist, or shows the playlist alone as unregistered.
function setPlaylist(playlist) {
  if (!catalogue.loaded) {
    catalogue.pendingPlaylist = playlist;
    return;
  }
  const found = findPlaylist(catalogue.modes, playlist);
  if (found) {
    $('mode-select').value = found.modeName;
    fillMapChoices();
    $('map-select').value = found.playlist;
    return;
  }
  if (!playlist) return;
  $('mode-select').value = '';
  fillMapChoices();
  const select = $('map-select');
  select.appendChild(el('option', { value: String(playlist), text: '未登録 (' + String(playlist) + ')' }));
  select.value = String(playlist);
  select.disabled = false;
}

async function loadCatalogue() {
  try {
    const response = await request('/get_playlist_modes');
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const body = await response.json();
    catalogue.modes = body && Array.isArray(body.modes) ? body.modes : [];
    catalogue.loaded = true;
    fillModeChoices();
    if (catalogue.pendingPlaylist !== null) {
      const p = catalogue.pendingPlaylist;
      catalogue.pendingPlaylist = null;
      setPlaylist(p);
    }
  } catch (e) {
    D.showNotification('モード一覧の読み込みに失敗しました', 'error');
  }
}

function showSettingsSummary(settings) {
  const summary = $('settings-summary');
  summary.replaceChildren();
  if (!settings) {
    summary.append(el('dt', { text: '設定' }), el('dd', { text: '設定データがありません' }));
    return;
  }
  const playlist = typeof settings.playlistName === 'string' ? settings.playlistName : '';
  const found = findPlaylist(catalogue.modes, playlist);
  const unknown = playlist ? '未登録' : '未設定';
  const rows = [
    ['モード', found ? found.modeName : unknown],
    ['マップ', found ? found.mapName : unknown],
    ['プレイリスト', playlist || '未設定'],
    ['管理者チャット', settings.adminChat],
    ['チーム名の変更', settings.teamRename],
    ['チームの自己選択', settings.selfAssign],
    ['エイムアシスト', settings.aimAssist],
    ['匿名モード', settings.anonMode],
  ];
  for (const [label, value] of rows) {
    const text = typeof value === 'boolean' || value === undefined ? (value === true ? '有効' : '無効') : String(value);
    summary.append(el('dt', { text: label }), el('dd', { text }));
  }
}

async function loadCurrentSettings() {
  const result = await D.sendRequest('/get_settings', 'GET');
  if (!result || !result.ok) return;
  const settings = result.data && typeof result.data.settings === 'object' && result.data.settings !== null ? result.data.settings : null;
  if (!settings) {
    D.showNotification('設定データがありません', 'warning');
    showSettingsSummary(null);
    return;
  }
  const form = $('settings-form');
  for (const key of SETTINGS_SWITCHES) form.elements[key].checked = settings[key] === true;
  setPlaylist(typeof settings.playlistName === 'string' ? settings.playlistName : '');
  showSettingsSummary(settings);
}

function prepareSettings() {
  $('mode-select').addEventListener('change', fillMapChoices);
  $('settings-load').addEventListener('click', loadCurrentSettings);
  $('settings-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    const playlist = $('map-select').value;
    if (!playlist) {
      D.showNotification('モードとマップを選択してください', 'warning');
      return;
    }
    const body = { playlistName: playlist };
    for (const key of SETTINGS_SWITCHES) body[key] = form.elements[key].checked;
    D.submitForm('/set_settings', body, $('settings-apply'));
  });
  const dialog = $('playlist-dialog');
  $('playlist-add-open').addEventListener('click', () => {
    $('playlist-form').reset();
    dialog.showModal();
  });
  $('playlist-cancel').addEventListener('click', () => dialog.close());
  $('playlist-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const f = event.currentTarget;
    const modeName = f.elements.modeName.value.trim();
    const mapName = f.elements.mapName.value.trim();
    const playlistName = f.elements.playlistName.value.trim();
    if (!modeName || !mapName || !playlistName) {
      D.showNotification('モード名・マップ名・プレイリスト名を入力してください', 'warning');
      return;
    }
    let reason = '';
    try {
      const response = await request('/add_playlist_mode', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ modeName, mapName, playlistName }),
      });
      const reply = await readReply(response);
      const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
      D.updateResponsePanel(reply.data);
      if (response.ok && data.success !== false) {
        catalogue.modes = Array.isArray(data.modes) ? data.modes : catalogue.modes;
        catalogue.loaded = true;
        fillModeChoices();
        $('mode-select').value = modeName;
        fillMapChoices();
        $('map-select').value = playlistName;
        dialog.close();
        D.showNotification(data.message || 'モード/マップを追加しました', 'success');
        return;
      }
      reason = data.message || data.error || ('HTTP ' + response.status);
    } catch (e) {
      reason = e.message;
    }
    D.showNotification('モード/マップの追加に失敗しました: ' + reason, 'error');
  });
}

// ---- banned legends ---------------------------------------------------------------

let legendChoices = [];

function renderLegends(legends) {
  const banned = legends.filter((l) => l.banned === true).map((l) => String(l.name || l.reference || ''));
  $('legends-banned').textContent = banned.length ? '🚫 BAN中: ' + banned.join('、') : '✅ 現在BANされているレジェンドはありません';
  legendChoices = legends.map((l) => ({ name: String(l.name || l.reference || ''), reference: String(l.reference || ''), chosen: l.banned === true }));
  renderLegendCards();
}

function renderLegendCards() {
  const box = $('legend-cards');
  box.replaceChildren(...legendChoices.map((c, i) => el('button', {
    type: 'button', class: 'legend-card' + (c.chosen ? ' chosen' : ''), 'aria-pressed': c.chosen ? 'true' : 'false',
    dataset: { reference: c.reference },
    onclick: () => {
      legendChoices[i].chosen = !legendChoices[i].chosen;
      renderLegendCards();
    },
  }, [c.name])));
}

async function loadLegends() {
  try {
    const response = await request('/get_legend_ban_status');
    const reply = await readReply(response);
    const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
    D.updateResponsePanel(reply.data);
    if (!response.ok || data.success === false) {
      D.showNotification(data.message || 'レジェンドの状態の読み込みに失敗しました', 'error');
      return;
    }
    D.state.legendBanStatus = data;
    renderLegends(Array.isArray(data.legends) ? data.legends.filter((l) => l && typeof l === 'object') : []);
  } catch (e) {
    D.showNotification('レジェンドの状態の読み込みに失敗しました', 'error');
  }
}

function prepareLegends() {
  $('legends-load').addEventListener('click', loadLegends);
  $('legends-clear').addEventListener('click', () => {
    for (const c of legendChoices) c.chosen = false;
    renderLegendCards();
  });
  $('legends-apply').addEventListener('click', () => {
    D.sendRequest('/set_legend_ban', 'POST', { legendRefs: legendChoices.filter((c) => c.chosen).map((c) => c.reference) });
  });
}

// ---- chat and camera ----------------------------------------------------------------

function prepareChat() {
  $('chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const f = event.currentTarget;
    D.submitForm('/send_chat', { text: f.elements.text.value }, f.querySelector('button[type=submit]'));
  });
}

function prepareCamera() {
  document.querySelectorAll('[data-camera-poi]').forEach((b) => {
    b.addEventListener('click', () => D.sendRequest('/change_camera', 'POST', { poi: b.dataset.cameraPoi }));
  });
  $('camera-poi-form').addEventListener('submit', (event) => {
    event.preventDefault();
    D.sendRequest('/change_camera', 'POST', { poi: event.currentTarget.elements.poi.value });
  });
  $('camera-position-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const f = event.currentTarget;
    const num = (name) => {
      const n = Number(f.elements[name].value);
      return f.elements[name].value.trim() === '' || !Number.isFinite(n) ? 0 : n;
    };
    D.sendRequest('/set_camera_position', 'POST', { x: num('x'), y: num('y'), z: num('z') });
  });
}

D.registerView('lobby', {
  init() {
    prepareLobby();
    prepareSettings();
    prepareLegends();
    prepareChat();
    prepareCamera();
    $('reload-name-candidates').addEventListener('click', reloadNameCandidates);
    loadCatalogue();
    setTimeout(() => reloadPlayers(false), 1000);
  },
  reloadPlayers,
  playerWindowPolling: () => playerWindowTimer !== null,
});
