// The map and rules view "settings": the game's modes and maps, the lobby's current
// settings and the form that applies a playlist and the lobby's switches.
import { el } from '../common.js';
import { request, readReply } from '../request.js';
import * as D from '../shell.js';
import { modeNames, mapsOfMode, findPlaylist } from './lobby.js';

const $ = (id) => document.getElementById(id);

const SETTINGS_SWITCHES = ['adminChat', 'teamRename', 'selfAssign', 'aimAssist', 'anonMode'];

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

D.registerView('settings', {
  init() {
    prepareSettings();
    loadCatalogue();
  },
});
