// The tournament view's publishing of public results and the tournament export and
// import (the transfer document).
import * as V from '../common.js';
import { el, text } from '../common.js';
import { publishPublicResults } from './customIntegration.js';
import { request, readReply } from '../request.js';
import { loadList, notify, selectTournament, state, tournamentRoute } from './tournament.js';
import { exportBase, importQuestion, importedNotice, readTournamentDocument } from './tournament-model.js';
// ---- publishing --------------------------------------------------------------------------------------

export async function publishResults(t, button) {
  const custom = text(t.custom_name).trim();
  if (!custom) {
    notify('大会詳細の「公開カスタム」で送信先を選択・保存してください。', 'error');
    return;
  }
  if (!window.confirm('大会「' + text(t.name) + '」の結果を公開カスタム「' + custom + '」へ送信しますか？\nこのカスタムの公開結果は、この大会の確定済みマッチと合計で置き換えられます。')) return;
  await publishPublicResults({ tournament_id: t.id }, button);
}

// ---- exports -------------------------------------------------------------------------------------------

// The standings as CSV or JSON, fetched with the token and saved as a download.
export async function exportStandings(id, format) {
  let response;
  try {
    response = await request(tournamentRoute(id, '/export?format=' + format));
  } catch (e) {
    notify('大会エクスポートに失敗しました: ' + text(e && e.message), 'error');
    return;
  }
  if (!response.ok) {
    let reason = 'HTTP ' + response.status;
    const reply = await readReply(response).catch(() => ({}));
    if (reply && reply.data && typeof reply.data === 'object') reason = text(reply.data.error || reply.data.message || reason);
    notify('大会エクスポートに失敗しました: ' + reason, 'error');
    return;
  }
  const blob = await response.blob();
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: 'tournament_' + id + '.' + format, hidden: true });
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export async function exportTransfer(id) {
  const shown = state.selected && String(state.selected.id) === String(id) ? state.selected.name : '';
  const route = tournamentRoute(id, '/export-full');
  try {
    const outcome = await V.saveExport({
      downloadUrl: route,
      saveUrl: route + '/save',
      saveBody: {},
      suggestedName: exportBase(shown, id) + '_大会データ_' + V.todayUTC() + '.json',
    });
    if (outcome.outcome === 'cancelled') notify('エクスポートをキャンセルしました', 'warning');
    else if (outcome.outcome === 'saved') notify('大会データをエクスポートしました: ' + text(outcome.path));
    else notify('大会データをエクスポートしました（ダウンロードフォルダに保存）');
  } catch (e) {
    notify('エクスポートエラー: ' + text(e && e.message), 'error');
  }
}

export async function importChosenFile(event) {
  const input = event.currentTarget;
  const fileText = await V.readChosenFile(input);
  if (fileText === undefined) return;
  const read = fileText === null ? { error: 'ファイルの読み込みに失敗しました（JSON形式ではありません）' } : readTournamentDocument(fileText);
  if (read.error) {
    notify(read.error, 'error');
    return;
  }
  if (!window.confirm(importQuestion(read.doc))) return;
  notify('大会データをインポートしています...', 'warning');
  let response;
  try {
    response = await request('/api/tournaments/import', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: fileText });
  } catch (e) {
    notify('インポートエラー: ' + text(e && e.message), 'error');
    return;
  }
  const reply = await readReply(response);
  const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
  if (!response.ok || data.success !== true) {
    notify('インポートに失敗しました: ' + text(data.error || '不明なエラー'), 'error');
    return;
  }
  notify(importedNotice(data));
  await loadList();
  if (data.tournament_id !== undefined) await selectTournament(data.tournament_id);
}
