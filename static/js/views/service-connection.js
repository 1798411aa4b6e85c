// The custom-management service's address and key, set from two views (the custom
// integration view and the outside services view). The settings route copies them into
// the audio and match-report stores. A stored key shows as set, never in clear; an
// empty key field keeps it (a changed address drops it, by the route's rule).
import { text } from '../common.js';
import { requestJSON } from '../request.js';

// Reads the settings into the two fields; the reply, for the caller's other members
// and its failure handling.
export async function readConnection(urlInput, keyInput) {
  const r = await requestJSON('/api/custom-management/settings');
  if (!r.ok) return r;
  const s = r.data.settings || {};
  urlInput.value = text(s.api_base_url);
  keyInput.value = '';
  keyInput.placeholder = s.api_key_set === true ? '設定済み（変更する場合のみ入力）' : '';
  return r;
}

// Saves the two fields; the reply.
export function writeConnection(urlInput, keyInput) {
  const body = { api_base_url: urlInput.value.trim() };
  const key = keyInput.value.trim();
  if (key !== '') body.api_key = key;
  return requestJSON('/api/custom-management/settings', 'PUT', body);
}
