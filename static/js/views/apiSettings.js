// The outside services view "apiSettings": the custom-management service's address and
// key (shared with the audio and match-report services), and the AI part: the AI
// settings form (keys are shown as "***" once set and sent back unchanged when left
// alone), the Codex tool's login state with the ChatGPT login and its polling, the
// tool's model catalogue with its refresh, and the tool's version line. The catalogue is asked for only while the
// view is open, so the tool is not started for operators who do not use it.
// The texts below are pure and exported for Node's test runner.
import { AI_BACKENDS, el, formatDateTime, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import { readConnection, showSaved, writeConnection } from './service-connection.js';


const TEXT_FIELDS = ['backend', 'model', 'reasoning_effort', 'base_url', 'background_mode', 'anthropic_model', 'tts_voice', 'tts_style'];
const KEY_FIELDS = ['api_key', 'anthropic_api_key'];
const NUMBER_FIELDS = ['max_combat_events', 'speech_max_chars'];
const FLAG_FIELDS = ['discord_auto_send', 'tts_after_discord'];

// The form's values from the public settings: a set key reads "***".
function formValues(settings) {
  const s = settings || {};
  const v = {};
  for (const k of TEXT_FIELDS) v[k] = text(s[k]);
  for (const k of KEY_FIELDS) v[k] = s[k + '_set'] === true ? '***' : '';
  for (const k of NUMBER_FIELDS) v[k] = text(s[k]);
  for (const k of FLAG_FIELDS) v[k] = s[k] === true;
  return v;
}

// The body of the settings update: texts as typed (the keys too, "***" included),
// numbers as numbers when they read as one, flags as booleans.
function settingsBody(values) {
  const body = {};
  for (const k of TEXT_FIELDS.concat(KEY_FIELDS)) body[k] = text(values[k]);
  for (const k of NUMBER_FIELDS) {
    const t = text(values[k]).trim();
    const n = Number(t);
    body[k] = t !== '' && Number.isFinite(n) ? n : t;
  }
  for (const k of FLAG_FIELDS) body[k] = values[k] === true;
  return body;
}

// The login state line of the Codex tool.
function loginText(status) {
  const st = status || {};
  if (st.available !== true) return 'Codex CLIを利用できません: ' + (text(st.error) || '不明なエラー');
  if (st.logged_in !== true) return '未ログイン';
  const a = st.account || {};
  const who = text(a.email) || text(a.type) || 'アカウント';
  return 'ログイン済み: ' + who + (text(a.plan_type) ? '（' + text(a.plan_type) + '）' : '');
}

// The version line: the version error; nothing without an installed version; the
// installed and newest versions when an update is available (update: true, the
// command beside it); else the installed version, marked newest or with the note
// that the newest version could not be checked.
function versionLine(state) {
  const s = state || {};
  if (text(s.cli_version_error)) return { text: 'バージョンを確認できません: ' + text(s.cli_version_error), update: false };
  const installed = text(s.cli_version);
  if (!installed) return { text: '', update: false };
  if (s.cli_update_available === true)
    return { text: 'Codex CLI ' + installed + '（最新版 ' + text(s.cli_latest_version) + ' に更新できます）', update: true };
  if (text(s.cli_latest_version)) return { text: 'Codex CLI ' + installed + '（最新版）', update: false };
  if (text(s.cli_latest_error)) return { text: 'Codex CLI ' + installed + '（最新版を確認できませんでした）', update: false };
  return { text: 'Codex CLI ' + installed, update: false };
}

// Whether a catalogue reply ends the page's following of a refresh: no refresh runs,
// or a read after the first one finds a failure (the refresh it followed failed; the
// program then starts another at once for an empty catalogue, which is not followed).
function catalogueSettled(state, following) {
  const s = state || {};
  return s.loading !== true || (following === true && text(s.error) !== '');
}

// The catalogue's one status line: the failure (its text once), the refresh in
// progress, or the models held with their time in local form.
function catalogueText(state, following) {
  const s = state || {};
  if (catalogueSettled(s, following) && text(s.error)) return 'モデル一覧を取得できませんでした: ' + text(s.error);
  if (s.loading === true) return 'モデル一覧を取得しています...';
  const n = Array.isArray(s.models) ? s.models.length : 0;
  if (n === 0) return 'モデル一覧はまだありません';
  return 'モデル ' + n + '件' + (text(s.updated_at) ? '（' + formatDateTime(s.updated_at) + ' 更新）' : '');
}

// The Codex panel's three lines (login, version, catalogue) with each error text shown
// once: when the login state names the tool as unavailable, the version and catalogue
// lines leave out an error that repeats it.
function codexLines(status, catalogue, following) {
  const c = catalogue || {};
  const toolError = status && status.available !== true ? text(status.error) : '';
  const repeats = (err) => toolError !== '' && text(err).includes(toolError);
  let version = versionLine(c);
  if (repeats(c.cli_version_error)) version = { text: '', update: false };
  let models = catalogueText(c, following);
  if (catalogueSettled(c, following) && repeats(c.error)) models = 'モデル一覧を取得できませんでした';
  return { login: status ? loginText(status) : '-', version, models };
}

// The efforts of a catalogue model, its default marked.
function effortsText(m) {
  const list = Array.isArray((m || {}).supported_reasoning_efforts) ? m.supported_reasoning_efforts : [];
  const names = list.map((e) => text(e && e.reasoning_effort)).filter((e) => e !== '');
  const def = text((m || {}).default_reasoning_effort);
  return names.map((e) => (e === def ? e + '（既定）' : e)).join(', ') || '-';
}

export { formValues, settingsBody, loginText, versionLine, catalogueSettled, catalogueText, codexLines, effortsText };

const $ = (id) => document.getElementById(id);

const LOGIN_POLL_MS = 2000;
const LOGIN_POLL_MAX = 60;
const CATALOGUE_POLL_MS = 2000;
let loginPoll = null;
let cataloguePoll = null;
// The last login state and catalogue read, and whether that read followed a refresh.
const codex = { status: null, catalogue: null, following: false };

function fillForm(settings) {
  const v = formValues(settings);
  const f = $('ai-settings-form').elements;
  for (const [k, value] of Object.entries(v)) {
    if (!f[k]) continue;
    if (f[k].type === 'checkbox') f[k].checked = value;
    else f[k].value = value;
  }
}

function formBody() {
  const f = $('ai-settings-form').elements;
  const values = {};
  for (const input of f) {
    if (!input.name) continue;
    values[input.name] = input.type === 'checkbox' ? input.checked : input.value;
  }
  return settingsBody(values);
}

async function loadSettings() {
  const r = await requestJSON('/api/match-analysis/settings');
  if (!r.ok) throw new Error(String(r.data.error || 'AI設定を読み込めませんでした'));
  fillForm(r.data.settings);
}

async function save(event) {
  event.preventDefault();
  const button = $('ai-settings-save');
  const label = button.textContent;
  button.textContent = '保存中...';
  button.disabled = true;
  try {
    const r = await requestJSON('/api/match-analysis/settings', 'PUT', formBody());
    if (!r.ok) {
      D.showNotification(String(r.data.error || 'AI設定を保存できませんでした'), 'error');
      return;
    }
    fillForm(r.data.settings);
    D.showNotification('AI設定を保存しました', 'success');
  } catch (e) {
    D.showNotification('AI設定を保存できませんでした', 'error');
  } finally {
    button.textContent = label;
    button.disabled = false;
  }
}

// ---- the custom-management service's address and key ----------------------------
// The custom-management, audio and match-report services share this address and key,
// and the feature flags that offer their views follow it.

async function loadConnection() {
  const r = await readConnection($('service-api-url'), $('service-api-key'));
  if (!r.ok) throw new Error(text(r.data.error) || '接続設定を読み込めませんでした');
}

async function saveConnection(event) {
  event.preventDefault();
  const button = $('service-connection-save');
  button.disabled = true;
  try {
    const r = await writeConnection($('service-api-url'), $('service-api-key'));
    if (!r.ok) {
      D.showNotification(r.error || '接続設定を保存できませんでした', 'error');
      return;
    }
    try {
      await loadConnection();
    } catch (e) {
      showSaved('接続設定を保存しましたが、表示を更新できませんでした', r.off, true);
      return;
    }
    showSaved('接続設定を保存しました', r.off);
  } catch (e) {
    D.showNotification('接続設定を保存できませんでした', 'error');
  } finally {
    button.disabled = false;
  }
}

async function loadStatus() {
  const r = await requestJSON('/api/match-analysis/codex/status');
  codex.status = r.data;
  renderCodexLines();
  return r.data;
}

function stopLoginPoll() {
  if (loginPoll) clearInterval(loginPoll);
  loginPoll = null;
}

async function startLogin() {
  const button = $('codex-login');
  button.disabled = true;
  try {
    const r = await requestJSON('/api/match-analysis/codex/login', 'POST');
    if (!r.ok) {
      D.showNotification(String(r.data.error || 'ChatGPTログインを開始できませんでした'), 'error');
      return;
    }
    D.showNotification('ブラウザでChatGPTへのログインを完了してください', 'success');
    // The login state is asked every 2 seconds, at most 60 times.
    stopLoginPoll();
    let polls = 0;
    loginPoll = setInterval(async () => {
      polls++;
      if (polls >= LOGIN_POLL_MAX) stopLoginPoll();
      try {
        const st = await loadStatus();
        if (st.logged_in === true) {
          stopLoginPoll();
          D.showNotification('Codex CLIにログインしました', 'success');
        }
      } catch (e) {
        console.warn('Codex login state check failed', e);
      }
    }, LOGIN_POLL_MS);
  } catch (e) {
    D.showNotification('ChatGPTログインを開始できませんでした', 'error');
  } finally {
    button.disabled = false;
  }
}

// The login, version and catalogue lines from the last reads.
function renderCodexLines() {
  const c = codex.catalogue || {};
  const lines = codexLines(codex.status, c, codex.following);
  $('codex-login-state').textContent = lines.login;
  $('codex-version').textContent = lines.version.text || '-';
  $('codex-update').hidden = !lines.version.update;
  $('codex-update-command').textContent = lines.version.update ? String(c.cli_update_command || '') : '';
  const line = $('codex-models-state');
  line.textContent = codex.catalogue ? lines.models : '';
  line.classList.toggle('alert', catalogueSettled(c, codex.following) && text(c.error) !== '');
}

function renderCatalogue(state, following) {
  const s = state || {};
  codex.catalogue = s;
  codex.following = following === true;
  renderCodexLines();
  const body = $('codex-models').tBodies[0];
  body.replaceChildren();
  const names = $('ai-model-names');
  names.replaceChildren();
  for (const m of Array.isArray(s.models) ? s.models : []) {
    const label = String(m.display_name || m.model || '') + (m.is_default === true ? '（既定）' : '');
    body.append(el('tr', {}, [el('td', {}, [String(m.model || '')]), el('td', {}, [label]), el('td', {}, [effortsText(m)])]));
    names.append(el('option', { value: String(m.model || '') }, [label]));
  }
}

function stopCataloguePoll() {
  if (cataloguePoll) clearTimeout(cataloguePoll);
  cataloguePoll = null;
}

// Reads the catalogue; while a refresh runs it is read again (following), only while
// the view is open, until the refresh settles.
async function loadCatalogue(refresh, following) {
  stopCataloguePoll();
  const r = await requestJSON('/api/match-analysis/codex/models' + (refresh ? '?refresh=1' : ''));
  renderCatalogue(r.data, following);
  if (!catalogueSettled(r.data, following) && D.state.currentView === 'apiSettings')
    cataloguePoll = setTimeout(() => D.runRefreshSingleFlight('codex-models', () => loadCatalogue(false, true)), CATALOGUE_POLL_MS);
}

async function show() {
  loadConnection().catch((e) => D.showNotification(e.message || '接続設定を読み込めませんでした', 'error'));
  try {
    await loadSettings();
  } catch (e) {
    D.showNotification(e.message || 'AI設定を読み込めませんでした', 'error');
  }
  D.runRefreshSingleFlight('codex-models', () => loadCatalogue(false)).catch((e) => console.warn('Codex catalogue read failed', e));
  loadStatus().catch((e) => console.warn('Codex login state read failed', e));
}

D.registerView('apiSettings', {
  init() {
    $('service-connection-form').noValidate = true;
    $('service-connection-form').addEventListener('submit', saveConnection);
    $('ai-settings-form').elements.backend.replaceChildren(...AI_BACKENDS.map((b) => el('option', { value: b.id, text: b.label })));
    $('ai-settings-form').noValidate = true;
    $('ai-settings-form').addEventListener('submit', save);
    $('codex-login').addEventListener('click', startLogin);
    $('codex-status-refresh').addEventListener('click', () => loadStatus().catch(() => D.showNotification('ログイン状態を確認できませんでした', 'error')));
    $('codex-models-refresh').addEventListener('click', () => loadCatalogue(true).catch(() => D.showNotification('モデル一覧を更新できませんでした', 'error')));
    $('codex-update-copy').addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText($('codex-update-command').textContent);
        D.showNotification('更新コマンドをコピーしました', 'success');
      } catch (e) {
        D.showNotification('コピーできませんでした', 'error');
      }
    });
  },
  show,
});
