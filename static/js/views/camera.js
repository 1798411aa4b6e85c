// The camera view "camera": the automatic camera's four settings and what it is doing
// now, and the manual camera controls (points of interest, position). The status panel
// alone refreshes every 3 seconds while the view is open; the form is only filled when
// the view opens and after a save.
// The texts below are pure and exported for Node's test runner.
import * as V from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import { openLiveWindow } from './history.js';
import { text } from '../common.js';


const PHASES = {
  combat: '交戦中・チームを維持',
  waiting: '交戦待機・現在の視点を維持',
  ready: '別チームの新しい交戦を待機',
  manual_hold: '手動操作を優先・自動切替待機',
};

// "状態": what the camera is doing, from the settings and the status.
function stateText(settings, status) {
  const s = settings || {};
  const st = status || {};
  if (s.enabled !== true && st.enabled !== true) return '無効';
  if (st.pending_switch) return 'カメラ切替確認待ち';
  if (st.match_active === true) return PHASES[st.engagement_phase] || '試合中・自動観戦待機';
  return '有効・試合開始待ち';
}

function teamText(status) {
  const n = Number((status || {}).observed_team_id);
  return Number.isFinite(n) && n > 0 ? 'Team ' + n : '-';
}

function targetText(status) {
  const st = status || {};
  return text(st.observed_target_name) || text(st.observed_target_hash) || '-';
}

function observerText(status) {
  const st = status || {};
  return text(st.controlled_observer_name) || text(st.controlled_observer_hash) || '初回切替時に自動判定';
}

// "最後の自動切替": when, the team and the player; formatTime shows the timestamp.
function lastSwitchText(status, formatTime) {
  const sw = (status || {}).last_switch;
  if (!sw) return 'まだありません';
  const when = text(sw.timestamp);
  const d = new Date(when);
  const shown = when !== '' && !Number.isNaN(d.getTime()) ? formatTime(d) : when;
  return shown + ' / Team ' + text(sw.team_id) + ' / ' + (text(sw.player_name) || text(sw.player_hash));
}

// The form's values as the PUT body: all four keys, the numbers as numbers.
function settingsBody(values) {
  return {
    enabled: values.enabled === true,
    target: text(values.target),
    cooldown_seconds: Number(values.cooldown_seconds),
    minimum_damage: Number(values.minimum_damage),
  };
}

// The form's values from the settings, with the presets for missing ones.
function formValues(settings) {
  const s = settings || {};
  return {
    enabled: s.enabled === true,
    target: s.target === undefined || s.target === null ? 'attacker' : text(s.target),
    cooldown_seconds: s.cooldown_seconds === undefined || s.cooldown_seconds === null ? 8 : s.cooldown_seconds,
    minimum_damage: s.minimum_damage === undefined || s.minimum_damage === null ? 1 : s.minimum_damage,
  };
}


export { stateText, teamText, targetText, observerText, lastSwitchText, settingsBody, formValues };

const $ = (id) => document.getElementById(id);

let lastSettings = {};

function renderStatus(settings, status) {
  if (settings) lastSettings = settings;
  $('autocam-state').textContent = stateText(lastSettings, status);
  $('autocam-team').textContent = teamText(status);
  $('autocam-target').textContent = targetText(status);
  $('autocam-observer').textContent = observerText(status);
  $('autocam-last-switch').textContent = lastSwitchText(status, V.formatDateTime);
  const error = String((status && status.last_error) || '');
  $('autocam-error').textContent = error;
  $('autocam-error').hidden = error === '';
}

function fillForm(settings) {
  const v = formValues(settings);
  const f = $('autocam-form').elements;
  f.enabled.checked = v.enabled;
  f.target.value = v.target;
  f.cooldown_seconds.value = String(v.cooldown_seconds);
  f.minimum_damage.value = String(v.minimum_damage);
}

async function load(loud) {
  try {
    const r = await requestJSON('/api/auto-camera');
    if (!r.ok) throw new Error(r.data.error || 'HTTP ' + r.status);
    fillForm(r.data.settings);
    renderStatus(r.data.settings, r.data.status);
    if (loud) D.showNotification('自動カメラの状態を更新しました', 'success');
  } catch (e) {
    D.showNotification(e.message && e.message.indexOf('HTTP') !== 0 ? e.message : '自動カメラ設定を読み込めませんでした', 'error');
  }
}

async function refreshStatus() {
  try {
    const r = await requestJSON('/api/auto-camera');
    if (!r.ok) throw new Error(r.data.error || 'HTTP ' + r.status);
    renderStatus(r.data.settings, r.data.status);
  } catch (e) {
    console.warn('auto camera status refresh failed', e);
  }
}

async function save(event) {
  event.preventDefault();
  const f = $('autocam-form').elements;
  const body = settingsBody({
    enabled: f.enabled.checked,
    target: f.target.value,
    cooldown_seconds: f.cooldown_seconds.value,
    minimum_damage: f.minimum_damage.value,
  });
  const button = $('autocam-save');
  const label = button.textContent;
  button.textContent = '保存中...';
  button.disabled = true;
  try {
    const r = await requestJSON('/api/auto-camera', 'PUT', body);
    D.updateResponsePanel(r.data);
    if (!r.ok) {
      D.showNotification(String(r.data.error || '自動カメラ設定を保存できませんでした'), 'error');
      return;
    }
    fillForm(r.data.settings);
    renderStatus(r.data.settings, r.data.status);
    D.showNotification(String(r.data.message || '自動カメラ設定を保存しました'), 'success');
  } catch (e) {
    D.showNotification('自動カメラ設定を保存できませんでした', 'error');
  } finally {
    button.textContent = label;
    button.disabled = false;
  }
}

// The observer camera's points of interest and position (sent to the game).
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

D.registerView('camera', {
  init() {
    prepareCamera();
    $('autocam-form').noValidate = true;
    $('autocam-form').addEventListener('submit', save);
    $('autocam-refresh').addEventListener('click', () => load(true));
    // The two pop-up windows belong to other views; their buttons here open the same ones.
    $('autocam-player-window').addEventListener('click', () => $('lobby-player-window').click());
    $('autocam-live-window').addEventListener('click', () => {
      openLiveWindow();
    });
  },
  show: () => load(false),
  poll: refreshStatus,
  pollMs: 3000,
});
