// The custom-management service's address and key, set from two views (the custom
// integration view and the outside services view). The settings route copies them into
// the audio and match-report stores. A stored key shows as set, never in clear; an
// empty key field keeps it while the address stays. The program drops a stored key when
// the address changes, so the page refuses to send a changed address without a new key
// rather than lose the key without a word; clearing the address is always allowed.
// The match report view keeps its own address and key under the same rule and uses the
// same placeholder, refusal and check.
// The rule and the notice texts are pure and exported for Node's test runner.
import { text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';

export const KEY_KEPT_PLACEHOLDER = '設定済み（接続先を変えない限り、空欄のままで保持されます）';
export const KEY_NEEDED_MESSAGE = '接続先を変更するときはAPIキーも入力してください';

// The views that these settings offer, by their feature flag.
const SERVICE_VIEWS = [['custom_management', 'カスタム連携・音声'], ['match_report', '結果レポート']];

// The address as the program compares it, as far as the page can tell for sure: scheme
// and host in lower case, an empty or default port left out, trailing "/" removed.
// Any other difference of spelling counts as another address (the page then asks for
// the key once more, which is safe; the reverse would lose the key).
function addressForm(raw) {
  const t = text(raw).trim();
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/]*)(.*)$/.exec(t);
  if (!m) return t;
  const scheme = m[1].toLowerCase();
  const authority = /^(\[[^\]]*\]|[^:]*)(?::(.*))?$/.exec(m[2]);
  if (!authority) return t;
  const defaultPort = { http: '80', https: '443' }[scheme];
  let port = authority[2] === undefined ? '' : authority[2];
  if (port === defaultPort) port = '';
  return scheme + '://' + authority[1].toLowerCase() + (port === '' ? '' : ':' + port) + m[3].replace(/\/+$/, '');
}

// Whether a save of the typed address and key must be refused: a key is stored, no new
// key is typed (blank, or the mask "***" that stands for the stored key) and the typed
// address is another one than the stored address, not blank.
function keyNeeded(stored, typedURL, typedKey) {
  const s = stored || {};
  if (s.api_key_set !== true) return false;
  const key = text(typedKey).trim();
  if (key !== '' && key !== '***') return false;
  if (text(typedURL).trim() === '') return false;
  return addressForm(typedURL) !== addressForm(s.api_base_url);
}

// The labels of the views that were offered before a save and are not after it.
function servicesOff(before, after) {
  const b = before || {};
  const a = after || {};
  return SERVICE_VIEWS.filter(([flag]) => b[flag] === true && a[flag] !== true).map(([, label]) => label);
}

// The notice of a save: its text, and a warning instead of a success when the save
// turned services off or the caller has a shortfall of its own to tell (warn).
function savedNotice(saved, off, warn) {
  const list = Array.isArray(off) ? off : [];
  const type = list.length > 0 || warn === true ? 'warning' : 'success';
  if (list.length === 0) return { text: saved, type };
  return { text: saved + '（' + list.map((l) => '「' + l + '」').join('と') + 'は使えなくなりました）', type };
}

export { addressForm, keyNeeded, servicesOff, savedNotice };

// Reads the settings into the two fields; the reply, for the caller's other members
// and its failure handling.
export async function readConnection(urlInput, keyInput) {
  const r = await requestJSON('/api/custom-management/settings');
  if (!r.ok) return r;
  const s = r.data.settings || {};
  urlInput.value = text(s.api_base_url);
  keyInput.value = '';
  keyInput.placeholder = s.api_key_set === true ? KEY_KEPT_PLACEHOLDER : '';
  return r;
}

// Checks a save of the typed address and key against the settings at path as stored
// now (another view or page may have changed them): null when it may go ahead, else
// { ok: false, error } (error may be empty when the settings could not be read).
export async function refuseSave(path, typedURL, typedKey) {
  const current = await requestJSON(path);
  if (!current.ok) return { ok: false, error: text(current.data.error) };
  if (keyNeeded(current.data.settings, typedURL, typedKey)) return { ok: false, error: KEY_NEEDED_MESSAGE };
  return null;
}

// Saves the two fields once refuseSave lets them, then reads the feature flags again.
// { ok: false, error } when nothing was saved (error may be empty), else
// { ok: true, off } with the labels of the views the save turned off.
export async function writeConnection(urlInput, keyInput) {
  const refused = await refuseSave('/api/custom-management/settings', urlInput.value, keyInput.value);
  if (refused) return refused;
  const body = { api_base_url: urlInput.value.trim() };
  const key = keyInput.value.trim();
  if (key !== '') body.api_key = key;
  const before = Object.assign({}, D.state.features);
  const r = await requestJSON('/api/custom-management/settings', 'PUT', body);
  if (!r.ok) return { ok: false, error: text(r.data.error) };
  await D.refreshFeatureStatus(false);
  return { ok: true, off: servicesOff(before, D.state.features) };
}

// Shows the notice of a save that worked (saved: the view's own text).
export function showSaved(saved, off, warn) {
  const n = savedNotice(saved, off, warn);
  D.showNotification(n.text, n.type);
}
