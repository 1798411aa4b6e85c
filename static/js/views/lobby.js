// The lobby view "lobby": the players of the lobby by team (also in a separate window,
// lobby-players.js), the lobby's creation, team and spawn assignments and readiness,
// and the name candidates of the diagnostics view. The rules of players, teams, modes
// and maps are pure and exported (also for the map and rules view) and for Node's tests.
import * as V from '../common.js';
import { el } from '../common.js';
import { request } from '../request.js';
import * as D from '../shell.js';
import { platformOf, teamIdOf, groupPlayers, shortHash, renderPlayers, fetchPlayers } from './lobby-players.js';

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

// ---- players ------------------------------------------------------------------

function fillTeamChoices() {
  const choices = teamChoices(D.state.lobbyPlayers);
  for (const select of [$('team-select'), ...document.querySelectorAll('.team-choice')]) {
    const keep = select.value;
    select.replaceChildren(...choices.map((c) => el('option', { value: String(c.value), text: c.label })));
    if (keep) select.value = keep;
  }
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

// The separate player window (lobby-players.js, which the pop-up runs itself).
function openPlayerWindow() {
  V.openPopup('velmora-lobby-players', { width: 560, height: 760, title: '参加者一覧' });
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

D.registerView('lobby', {
  init() {
    prepareLobby();
    $('reload-name-candidates').addEventListener('click', reloadNameCandidates);
    setTimeout(() => reloadPlayers(false), 1000);
  },
  reloadPlayers,
});
