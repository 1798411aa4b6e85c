// The home view "home": the day's steps (static in the page, their buttons open views
// through data-open-view), the connection step that the shell keeps up to date, the
// card of the recording tournament (kept by the tournament view) and the latest
// results card.
import * as V from '../common.js';
import { request } from '../request.js';
import { mapDisplayName, mapNames } from '../map-names.js';
import { registerView, runRefreshSingleFlight } from '../shell.js';

// The latest results card: the newest finished match of the match list (the match
// still being recorded has no end time yet).
async function loadLatestResult() {
  const target = document.getElementById('home-latest-result');
  try {
    const response = await request('/api/matches?limit=10');
    if (!response.ok) return;
    const body = await response.json();
    const match = body && Array.isArray(body.matches)
      ? body.matches.find((m) => m && typeof m === 'object' && Number(m.end_timestamp) > 0)
      : null;
    if (!match || typeof match !== 'object') {
      target.textContent = 'まだ結果はありません';
      return;
    }
    const when = match.start_time ? V.formatDateTime(match.start_time) : V.formatDateTime(Number(match.start_timestamp) * 1000);
    const map = match.map_name ? mapDisplayName(match.map_name, await mapNames.table([match.map_name], true)) : '-';
    target.textContent = [map, when, V.formatNumber(match.player_count) + '人'].join(' ・ ');
  } catch (e) {
    // A page without the match routes keeps the card as it is.
  }
}

registerView('home', { show: () => runRefreshSingleFlight('home-latest', loadLatestResult) });
