// Standings and bounty of the tournament view: the standings, bounty and weapon and item
// sections of the tournament view, the bounty section and marks of a match's details,
// and the buttons that open the two standings pop-ups (standings-windows.js, which the
// pop-ups run themselves).
import * as V from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import * as TV from './tournament.js';
import * as TM from './tournament-model.js';
import { text, num } from '../common.js';
import { teamDot, dataTable, warningBox, weaponTables, grouped, standingColumns, standingCells } from './standings-windows.js';

// Builders for the dashboard's own document.
const el = V.el;

// The bounty marks of a player: a killer star and a target badge.
function marksOf(hash, markersByKiller, targets) {
  const out = [];
  const markers = markersByKiller && typeof markersByKiller === 'object' ? markersByKiller[hash] : null;
  const star = TM.starOf(markers);
  if (star) out.push(el('span', { class: 'bounty-star', title: star.title, text: star.text }));
  if (Array.isArray(targets) && targets.map(String).includes(text(hash))) out.push(el('span', { class: 'bounty-badge', title: '賞金首対象', text: '賞金首' }));
  return out;
}

// ---- the tournament view's standings ---------------------------------------------------

export function standingsSection(doc, bounty, on) {
  const players = TM.playerList(doc || {});
  const section = el('section', { class: 'tournament-standings' }, [el('h3', { text: '総合順位' })]);
  if (players.length === 0) {
    section.appendChild(el('p', { class: 'empty', text: 'マッチデータがありません' }));
    return section;
  }
  const teams = TM.teamList(doc);
  if (teams.length > 0) {
    section.append(el('h4', { text: 'チーム順位' }));
    const warn = warningBox(doc.team_slot_warnings);
    if (warn) section.append(warn);
    section.append(dataTable(['順位', 'チーム', ...(on ? ['合計pt', '順位pt'] : []), '人数', 'K', 'DMG'], teams.map((t, i) => el('tr', { class: i < 3 ? 'rank-' + (i + 1) : '' }, [
      el('td', { text: String(i + 1) }),
      el('td', {}, [teamDot(t), ' ', text(t.team_name)]),
      ...(on ? [el('td', { text: String(num(t.total_points)) }), el('td', { text: String(TM.placementPoints(t)) })] : []),
      el('td', { text: String(num(t.player_count)) }),
      el('td', { text: String(TM.stat(t, 'kills', ['total_kills', 'kills'])) }),
      el('td', { text: grouped(TM.stat(t, 'damage', ['total_damage', 'damage'])) }),
    ])), 'team-standings'));
  }
  const markers = bounty && bounty.killer_markers_by_player;
  const targets = bounty && bounty.target_hashes;
  section.append(el('h4', { text: '個人順位' }), dataTable(['順位', 'プレイヤー', ...standingColumns(on)],
    players.map((p, i) => el('tr', { class: i < 3 ? 'rank-' + (i + 1) : '', dataset: { hash: text(p.nucleus_hash) } }, [
      el('td', { text: String(i + 1) }),
      el('td', {}, [el('span', { class: 'player-name', text: p.name }), ...marksOf(text(p.nucleus_hash), markers, targets)]),
      ...standingCells(p, on),
    ])), 'player-standings'));
  return section;
}

// ---- weapon and item totals --------------------------------------------------------------

export async function loadWeapons(id, area, current) {
  area.replaceChildren(el('p', { class: 'empty', text: '武器・アイテム統計読み込み中...' }));
  const r = await TV.call('/api/tournaments/' + encodeURIComponent(String(id)) + '/weapon-item-stats');
  if (!current()) return;
  const tables = TV.succeeded(r) ? weaponTables(r.data, true) : [];
  if (tables.length === 0) {
    area.replaceChildren();
    return;
  }
  area.replaceChildren(el('h3', { text: '武器・アイテム統計 (全マッチ合計)' }), ...tables);
}

// ---- the tournament bounty ---------------------------------------------------------------------

export function bountySection(t, standings, bounty, reselect) {
  const candidates = TM.bountyCandidates(bounty, standings);
  const targets = new Set((Array.isArray(bounty.target_hashes) ? bounty.target_hashes : []).map(String));
  const count = el('span', { class: 'bounty-count' });
  const enabled = el('input', { type: 'checkbox', class: 'bounty-enabled', checked: bounty.enabled === true });
  const grid = el('div', { class: 'bounty-grid' });
  const recount = () => {
    count.textContent = TM.selectedText(grid.querySelectorAll('input[type=checkbox]:checked').length);
  };
  if (candidates.length === 0) {
    grid.appendChild(el('p', { class: 'empty', text: 'カスタムロビーに参加者がいません。参加後に「ロビー更新」を押してください' }));
  } else {
    grid.append(...candidates.map((c) => el('label', { class: 'bounty-candidate', dataset: { hash: text(c.nucleus_hash) } }, [
      el('input', { type: 'checkbox', value: text(c.nucleus_hash), checked: targets.has(text(c.nucleus_hash)), onchange: recount }),
      el('span', { class: 'bounty-candidate-text' }, [
        el('span', { class: 'bounty-candidate-name', text: text(c.name).trim() || 'Unknown' }),
        el('span', { class: 'hint', text: TM.candidateLine(c, V.teamLabel(c)) }),
      ]),
    ])));
  }
  const showGrid = () => {
    grid.hidden = !enabled.checked;
  };
  enabled.addEventListener('change', showGrid);
  showGrid();
  recount();
  const save = async (button) => {
    const body = { enabled: enabled.checked, targets: Array.from(grid.querySelectorAll('input[type=checkbox]:checked')).map((i) => i.value) };
    button.disabled = true;
    try {
      const r = await requestJSON('/api/tournaments/' + encodeURIComponent(String(t.id)) + '/bounty', 'PUT', body);
      if (!r.ok || r.data.success !== true) {
        D.showNotification(text(r.data.error || '大会の賞金首設定の保存に失敗しました'), 'error');
        return;
      }
      D.showNotification('大会の賞金首設定を保存しました', 'success');
      reselect();
    } catch (e) {
      D.showNotification('大会の賞金首設定の保存エラー: ' + text(e && e.message), 'error');
    } finally {
      button.disabled = false;
    }
  };
  return el('section', { class: 'tournament-bounty' }, [
    el('div', { class: 'panel-title' }, [el('h3', { text: '賞金首設定' }), count]),
    el('label', { class: 'switch' }, [enabled, ' この大会で賞金首システムを有効にする']),
    grid,
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', class: 'primary bounty-save', text: '賞金首設定を保存', onclick: (e) => save(e.currentTarget) }),
      el('button', { type: 'button', class: 'bounty-lobby', text: 'ロビー更新', onclick: reselect }),
    ]),
    el('p', { class: 'hint', text: 'この設定は大会に紐づく各マッチの賞金首判定に使用されます。' }),
  ]);
}

// ---- a match's bounty --------------------------------------------------------------------------

function killTime(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '-';
  return new Date(n * 1000).toLocaleTimeString('ja-JP');
}

// The bounty section of a match's details. players: the match's player rows;
// reload: reloads the match's details after a save.
export function matchBountySection(matchId, reply, players, reload) {
  const r = reply && typeof reply === 'object' ? reply : {};
  const on = r.enabled !== false;
  const tournamentId = r.source === 'tournament' && r.tournament_id ? r.tournament_id : null;
  const section = el('section', { class: 'match-bounty history-section' });
  const head = el('div', { class: 'panel-title' }, [el('h4', { text: '賞金首' })]);
  section.appendChild(head);
  if (tournamentId !== null) {
    head.appendChild(el('button', { type: 'button', class: 'match-bounty-open', text: '大会設定を開く', onclick: () => { D.showTab('tournament'); TV.selectTournament(tournamentId); } }));
    section.appendChild(el('p', { class: 'hint', text: 'このマッチは大会の賞金首設定を使用しています。' }));
  } else {
    const enabled = el('input', { type: 'checkbox', class: 'match-bounty-enabled', checked: on });
    const targets = new Set((Array.isArray(r.target_hashes) ? r.target_hashes : []).map(String));
    const rows = (Array.isArray(players) ? players : []).filter((p) => p && num(p.team_id) !== 1)
      .slice().sort((a, b) => (num(a.team_id) - num(b.team_id)) || text(a.name).localeCompare(text(b.name), 'ja'));
    const grid = el('div', { class: 'bounty-grid' + (on ? '' : ' dimmed') }, rows.length === 0
      ? [el('p', { class: 'empty', text: 'プレイヤーデータがありません' })]
      : rows.map((p) => el('label', { class: 'bounty-candidate', dataset: { hash: text(p.nucleus_hash) } }, [
        el('input', { type: 'checkbox', value: text(p.nucleus_hash), checked: targets.has(text(p.nucleus_hash)) }),
        el('span', { class: 'bounty-candidate-text' }, [
          el('span', { class: 'bounty-candidate-name', text: text(p.name).trim() || '不明' }),
          el('span', { class: 'hint', text: V.teamLabel(p) + ' / ' + (text(p.character_name || p.character).trim() || '-') }),
        ]),
      ])));
    enabled.addEventListener('change', () => grid.classList.toggle('dimmed', !enabled.checked));
    const save = async (button) => {
      const body = { enabled: enabled.checked, targets: Array.from(grid.querySelectorAll('input[type=checkbox]:checked')).map((i) => i.value) };
      button.disabled = true;
      try {
        const res = await requestJSON('/api/matches/' + encodeURIComponent(String(matchId)) + '/bounty', 'PUT', body);
        if (!res.ok || res.data.success !== true) {
          D.showNotification(text(res.data.error || '賞金首設定の保存に失敗しました'), 'error');
          return;
        }
        D.showNotification('賞金首設定を保存しました', 'success');
        if (typeof reload === 'function') reload();
      } catch (e) {
        D.showNotification('賞金首設定の保存エラー: ' + text(e && e.message), 'error');
      } finally {
        button.disabled = false;
      }
    };
    head.appendChild(el('button', { type: 'button', class: 'primary match-bounty-save', text: '保存', onclick: (e) => save(e.currentTarget) }));
    section.append(el('label', { class: 'switch' }, [enabled, ' 賞金首システムを有効にする']), grid);
  }
  if (!on) {
    section.appendChild(el('p', { class: 'hint', text: '賞金首システムは無効です。保存済みの対象は保持されますが、星マークは表示しません。' }));
    return section;
  }
  const list = Array.isArray(r.targets) ? r.targets : [];
  if (list.length === 0) {
    section.appendChild(el('p', { class: 'hint', text: '賞金首は未設定です。対象プレイヤーを選択して保存してください。' }));
    return section;
  }
  section.appendChild(el('ul', { class: 'bounty-targets' }, list.map((target) => {
    const name = text(target.name).trim() || text(target.nucleus_hash).trim() || '不明';
    const who = V.teamLabel(target) + ' / ' + name;
    const kill = target.valid_kill && typeof target.valid_kill === 'object' ? target.valid_kill : null;
    if (kill) {
      const killer = text(kill.killer_name).trim() || text(kill.killer_hash).trim() || '不明';
      const weapon = text(kill.weapon).trim();
      return el('li', { class: 'bounty-kill' }, ['★ ', killer, ' ', who, ' を確定キル（' + killTime(kill.timestamp) + (weapon ? ' / ' + V.cleanItemName(weapon) : '') + '）']);
    }
    return el('li', { class: 'bounty-open' }, ['☆ ', who, ' 有効な確定キルはまだありません']);
  })));
  return section;
}

// ---- pop-up windows ------------------------------------------------------------------------------

// The points window: the active tournament's standings.
export function openPointsWindow() {
  return D.openPopupWindow('PointsWindow', { width: 800, height: 600, title: '大会ポイント順位' });
}

// The standings window of one tournament; a window already open keeps the tournament it shows.
export function openStandingsWindow(tournamentId) {
  return D.openPopupWindow('StandingsWindow', { width: 900, height: 650, title: '総合順位', data: { tournamentId: String(tournamentId) } });
}

// The match history view draws a match's bounty section into its slot through this.
export function renderMatchBounty(slot, o) {
  slot.replaceChildren(matchBountySection(o.matchId, o.bounty, o.players, o.reload));
}
