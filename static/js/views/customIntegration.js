// The custom integration view "customIntegration": the custom-management service and
// its customs (customIntegration-customs.js), the audio triggers
// (customIntegration-audio.js), the schedule builder and the speech preparations
// (customIntegration-schedule.js) and, here, the public results section: the state of
// the last publication to the custom-management service and the buttons that publish
// again. The tournament view's "公開結果を送信" publishes one tournament through the
// same function. The status line's text is pure and exported for Node's test runner.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import { buildCustoms, loadCustomSettings } from './customIntegration-customs.js';
import { buildAudio, loadAudio } from './customIntegration-audio.js';
import { buildSchedule, loadPrepared, loadSchedule } from './customIntegration-schedule.js';


// The status line of a state snapshot.
function statusLine(s) {
  const st = s && typeof s === 'object' ? s : {};
  const parts = [];
  if (st.pending === true) {
    parts.push('⚠ 未送信の結果があります（' + (text(st.pending_custom_name) || '不明なカスタム') + '）');
    if (text(st.last_error) !== '') parts.push('エラー: ' + text(st.last_error));
  } else if (text(st.last_published_at) !== '') {
    parts.push('✓ 最終送信: ' + text(st.last_published_at).replace('T', ' ') + '（' + text(st.last_custom_name) + ' / API）');
  } else {
    parts.push('まだ送信履歴はありません');
  }
  if (st.api_configured === false) parts.push('※ Lobbykeeper のAPI接続が未設定のため送信されません');
  return parts.join(' ／ ');
}


export { statusLine };

const $ = (id) => document.getElementById(id);

function buildSection() {
  const host = $('view-customIntegration');
  if (!host || $('customPublicResultsStatus')) return;
  host.appendChild(el('div', { class: 'panel public-results' }, [
    el('h3', { text: '公開結果の送信' }),
    el('p', { class: 'hint', text: 'マッチ終了ごとに、進行中トーナメントの結果を Lobbykeeper の公開ページ（/discord/public/custom/カスタム名）へ自動送信します。送信に失敗した場合はここから手動で再送できます。' }),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'publishPublicResultsBtn', class: 'primary', text: '公開結果を今すぐ送信', onclick: (e) => publish({}, e.currentTarget) }),
      el('button', { type: 'button', id: 'refreshPublicResultsBtn', text: '状態を更新', onclick: () => reload() }),
    ]),
    el('p', { id: 'customPublicResultsStatus', class: 'public-results-status', text: '状態未取得' }),
  ]));
}

async function reload() {
  if (!D.featureEnabled('custom_management')) return;
  const line = $('customPublicResultsStatus');
  try {
    const r = await requestJSON('/api/custom-management/public-results/status');
    if (!r.ok || r.data.success !== true) {
      line.textContent = '状態取得エラー: ' + text(r.data.error || '状態の取得に失敗しました');
      return;
    }
    line.textContent = statusLine(r.data.status);
  } catch (e) {
    line.textContent = '状態取得エラー: ' + text(e && e.message);
  }
}

// Publishes the given body ({} for the active or pending tournament, or
// {"tournament_id"}); the pressed button is disabled until the reply.
async function publish(body, button) {
  if (button) button.disabled = true;
  try {
    const r = await requestJSON('/api/custom-management/public-results/publish', 'POST', body || {});
    if (r.ok && r.data.success === true) D.showNotification('公開結果を送信しました（' + text(r.data.custom_name) + ' / API）', 'success');
    else D.showNotification(text(r.data.error || '公開結果の送信に失敗しました'), 'error');
  } catch (e) {
    D.showNotification('公開結果の送信エラー: ' + text(e && e.message), 'error');
  } finally {
    if (button) button.disabled = false;
    reload();
  }
}

export { reload as reloadPublicResults, publish as publishPublicResults };

function init() {
  const host = $('view-customIntegration');
  if (!host || $('custom-settings-form')) return;
  buildCustoms(host);
  buildAudio(host);
  buildSchedule(host);
  buildSection();
}

// Opening loads the settings and the audio choices; the customs and the public
// results state are read on demand.
async function show() {
  await loadCustomSettings();
  loadAudio();
  loadSchedule();
}

// While open, the speech preparation states follow the scheduled plays.
D.registerView('customIntegration', { init, show, poll: loadPrepared, pollMs: 5000 });
