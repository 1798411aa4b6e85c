// The tournament view: the tournament list, one selected tournament in detail (its
// custom link, lifecycle buttons, bounty targets, match history, standings and weapon
// and item totals), the create and add-match dialogs, the registration of chosen
// history matches, the standings export, the transfer export and import, and the two
// status displays that follow the active tournament (the sidebar block and the
// status bar badge). The texts and rules below are pure and exported for Node's test
// runner; the browser block after them draws the view.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module.exports) module.exports = model;
  else root.TournamentModel = model;
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  const text = (v) => (v === null || v === undefined ? '' : String(v));
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };

  // ---- tournaments ----------------------------------------------------------------

  const STATUS_LABELS = { active: 'アクティブ', completed: '完了', draft: '下書き' };

  // The badge of a tournament row: active, else completed, else draft.
  function statusKind(t) {
    if (t && t.is_active === true) return 'active';
    if (t && t.status === 'completed') return 'completed';
    return 'draft';
  }

  // Point columns are shown unless the tournament's settings switch points off.
  function pointsOn(t) {
    const ps = t && t.point_settings;
    return !(ps && typeof ps === 'object' && ps.enabled === false);
  }

  // A tournament or match id the page can use: a positive whole number within the
  // exact integer range of the page's numbers.
  function usableId(v) {
    return typeof v === 'number' && Number.isSafeInteger(v) && v > 0;
  }

  // Which lifecycle buttons a tournament shows.
  function actionsOf(t) {
    const kind = statusKind(t);
    return {
      activate: kind !== 'active' && kind !== 'completed',
      deactivate: kind === 'active',
      complete: kind !== 'completed',
    };
  }

  // The question asked when another tournament is already active.
  function forceQuestion(error) {
    return text(error) + '\n\n現在のアクティブ大会を解除して、この大会をアクティブにしますか？';
  }

  // ---- customs ----------------------------------------------------------------------

  // Only customs that are not completed are offered.
  function openCustoms(list) {
    if (!Array.isArray(list)) return [];
    return list.filter((c) => c && typeof c === 'object' && text(c.name).trim() !== '' &&
      c.is_completed !== true && text(c.status).toLowerCase() !== 'completed');
  }

  function customWhen(c) {
    return [text(c.event_date).trim(), text(c.event_time).trim()].filter((s) => s !== '').join(' ');
  }

  // The label of a custom in the selectors: its name and, when set, its date and time.
  function customLabel(c) {
    const when = customWhen(c);
    return when ? text(c.name) + ' / ' + when : text(c.name);
  }

  // A notification channel as text: the service may name it by a plain text or by an
  // object with a name or id.
  function channelText(ch) {
    if (ch === null || ch === undefined) return '';
    if (typeof ch === 'object') return text(ch.name || ch.label || ch.id).trim();
    return text(ch).trim();
  }

  // The description suggested for a custom: game title, date and time, status.
  function customDescription(c) {
    const status = text(c.status).trim();
    return [text(c.game_title).trim(), customWhen(c), status ? '状態: ' + status : ''].filter((s) => s !== '').join('\n');
  }

  // The options of a tournament's custom link selector: no link, the listed customs,
  // and the current link when the list no longer has it.
  function linkOptions(customs, current) {
    const options = [{ value: '', label: '紐付けない' }];
    const names = new Set();
    for (const c of customs) {
      names.add(text(c.name));
      options.push({ value: text(c.name), label: customLabel(c) });
    }
    const cur = text(current).trim();
    if (cur !== '' && !names.has(cur)) options.push({ value: cur, label: cur + '（一覧外・現在の紐付け）' });
    return options;
  }

  // The body that saves a tournament's custom link. The chosen custom's notification
  // channel comes from the fetched list; when the chosen custom is the tournament's
  // current link and the list no longer has it, the stored channel is kept, so saving
  // an unchanged link never wipes it.
  function linkBody(chosen, customs, tournament) {
    const name = text(chosen).trim();
    if (name === '') return { custom_name: '', custom_notification_channel: '' };
    const listed = customs.find((c) => text(c.name) === name);
    if (listed) return { custom_name: name, custom_notification_channel: channelText(listed.notification_channel) };
    const current = tournament ? text(tournament.custom_name).trim() : '';
    if (current === name) return { custom_name: name, custom_notification_channel: text(tournament.custom_notification_channel) };
    return { custom_name: name, custom_notification_channel: '' };
  }

  // The body of a new tournament, or null when it has no name.
  function createBody(form) {
    const custom = form.custom || null;
    let name = text(form.name).trim();
    if (name === '' && custom) name = text(custom.name).trim();
    if (name === '') return null;
    return {
      name,
      description: text(form.description).trim(),
      custom_name: custom ? text(custom.name) : '',
      custom_notification_channel: custom ? channelText(custom.notification_channel) : '',
      point_settings: form.settings && typeof form.settings === 'object' ? form.settings : {},
    };
  }

  // ---- matches ------------------------------------------------------------------------

  // The notice after adding matches: {text, type}.
  function addedNotice(added, failed) {
    let t = added + '件を追加しました。';
    if (failed > 0) t += failed + '件は追加できませんでした。別大会に登録済みの試合は移動できません。';
    return { text: t, type: failed > 0 ? 'error' : 'success' };
  }

  // The start of a match in the local Japanese form with month, day, hours and minutes.
  function matchTime(seconds) {
    const n = Number(seconds);
    if (!Number.isFinite(n) || n <= 0) return '-';
    return new Date(n * 1000).toLocaleString('ja-JP', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  function createdDate(value) {
    if (value === null || value === undefined || value === '') return '-';
    const d = new Date(value);
    if (Number.isNaN(d.getTime())) return '-';
    return d.toLocaleDateString('ja-JP');
  }

  // ---- status displays ----------------------------------------------------------------

  // The status bar badge: null when hidden.
  function badgeState(active, selected) {
    if (active && active.id) {
      const custom = text(active.customName).trim();
      return {
        label: '大会中:', name: text(active.name), muted: false, target: active.id,
        tooltip: custom ? 'アクティブな大会（公開カスタム: ' + custom + '）' : 'アクティブな大会（マッチ結果はこの大会に記録されます）',
      };
    }
    if (selected && selected.id) {
      const custom = text(selected.custom_name).trim();
      return {
        label: '選択中:', name: text(selected.name), muted: true, target: selected.id,
        tooltip: custom ? '選択中の大会（公開カスタム: ' + custom + '）。アクティブ化するとマッチが記録されます'
          : '選択中の大会。アクティブ化するとマッチが記録されます',
      };
    }
    return null;
  }

  // ---- standings ----------------------------------------------------------------------

  // The team-slot warning box: null without warnings.
  function slotWarningBox(warnings) {
    const list = Array.isArray(warnings) ? warnings : [];
    if (list.length === 0) return null;
    const lines = list.slice(0, 20).map((w) => text(w && w.message));
    if (list.length > 20) lines.push('ほか' + (list.length - 20) + '件');
    return {
      title: 'チームの枠が大会の途中で変わっています',
      lines,
      closing: 'チーム順位の合計を確認してください。個人順位には影響しません。同じチームは大会を通して同じ枠で参加させてください。',
    };
  }

  function rawTeam(entry) {
    return num(entry && entry.team_id);
  }
  const notObserver = (entry) => entry && rawTeam(entry) !== 1;

  function teamList(doc) {
    const list = Array.isArray(doc.team_standings) ? doc.team_standings : (Array.isArray(doc.teams) ? doc.teams : []);
    return list.filter(notObserver);
  }
  function playerList(doc) {
    return (Array.isArray(doc.standings) ? doc.standings : []).filter(notObserver);
  }

  function stat(entry, key, flat) {
    const s = entry && entry.stats && typeof entry.stats === 'object' ? entry.stats : null;
    if (s && s[key] !== undefined && s[key] !== null) return num(s[key]);
    for (const k of [].concat(flat || key)) if (entry && entry[k] !== undefined && entry[k] !== null) return num(entry[k]);
    return 0;
  }

  function placementPoints(entry) {
    if (entry.placement_points !== undefined && entry.placement_points !== null) return num(entry.placement_points);
    if (entry.breakdown && entry.breakdown.placement_points !== undefined) return num(entry.breakdown.placement_points);
    return 0;
  }

  function matchesPlayed(entry) {
    return entry.match_count !== undefined && entry.match_count !== null ? num(entry.match_count) : num(entry.matches_played);
  }

  // Stable sort by the given keys, each highest first.
  function sortedBy(list, keys) {
    return list.map((v, i) => ({ v, i })).sort((a, b) => {
      for (const k of keys) {
        const d = k(b.v) - k(a.v);
        if (d !== 0) return d;
      }
      return a.i - b.i;
    }).map((x) => x.v);
  }
  const totalPoints = (e) => num(e.total_points);
  const kills = (e) => stat(e, 'kills', ['total_kills', 'kills']);
  const damage = (e) => stat(e, 'damage', ['total_damage', 'damage']);

  // The standings window's own order of teams and players.
  function windowTeams(doc, on) {
    return sortedBy(teamList(doc), on ? [totalPoints, kills] : [kills, damage]);
  }
  function windowPlayers(doc, on) {
    return sortedBy(playerList(doc), on ? [totalPoints, kills, damage] : [kills, damage]);
  }

  // The medal of the first three places, else the number.
  function medal(rank) {
    return ['🥇', '🥈', '🥉'][rank - 1] || String(rank);
  }

  // The highest per-match kills and damage of a player entry.
  function topOf(entry, key) {
    const list = Array.isArray(entry.match_points) ? entry.match_points : [];
    return list.reduce((best, m) => Math.max(best, num(m && m[key])), 0);
  }

  // The killer star of a player: null without markers.
  function starOf(markers) {
    const list = Array.isArray(markers) ? markers : [];
    if (list.length === 0) return null;
    const names = list.map((m) => {
      const name = text(m && m.target_name).trim() || '賞金首';
      return m && m.match_id !== undefined ? name + ' M' + text(m.match_id) : name;
    });
    return { text: list.length > 1 ? '★' + list.length : '★', title: '賞金首確定キル: ' + names.join(', ') };
  }

  // ---- bounty -------------------------------------------------------------------------

  // The candidates of the tournament bounty: the document's own, else the standings'
  // players, none of them in the lobby.
  function bountyCandidates(bounty, standings) {
    const own = bounty && Array.isArray(bounty.candidates) ? bounty.candidates : [];
    if (own.length > 0) return own;
    return playerList(standings || {}).map((p) => ({
      nucleus_hash: text(p.nucleus_hash), name: text(p.name), team_id: p.team_id, team_name: p.team_name,
      match_count: matchesPlayed(p), stats: p.stats && typeof p.stats === 'object' ? p.stats : {}, character: '',
    }));
  }

  // The second line of a candidate: team label, lobby, and the match figures.
  function candidateLine(c, teamLabel) {
    const parts = [teamLabel];
    if (c.in_lobby === true) parts.push('ロビー参加中');
    if (num(c.match_count) > 0) {
      parts.push([num(c.match_count) + '試合', 'K' + stat(c, 'kills'), 'DMG ' + stat(c, 'damage').toLocaleString('ja-JP')].join(' / '));
    }
    return parts.join(' / ');
  }

  function selectedText(count) {
    return count > 0 ? count + '人選択中' : '未選択';
  }

  // ---- transfer -----------------------------------------------------------------------

  // The file name base of a tournament export.
  function exportBase(name, id) {
    const base = text(name) !== '' ? text(name) : 'tournament_' + text(id);
    return Array.from(base.replace(/[\\/:*?"<>|]/g, '_')).slice(0, 60).join('');
  }

  // Reads an import file's text: {doc} or {error}.
  function readTournamentDocument(fileText) {
    let doc;
    try {
      doc = JSON.parse(fileText);
    } catch (e) {
      return { error: 'ファイルの読み込みに失敗しました（JSON形式ではありません）' };
    }
    if (!doc || typeof doc !== 'object' || doc.format !== 'velmora_tournament') {
      return { error: '大会エクスポートファイルではありません（「移行用エクスポート」で出力したファイルを選択してください）' };
    }
    return { doc };
  }

  function importQuestion(doc) {
    const t = doc.tournament && typeof doc.tournament === 'object' ? doc.tournament : {};
    const name = text(t.name).trim() || '(名称不明)';
    const count = Array.isArray(doc.matches) ? doc.matches.length : 0;
    return '大会「' + name + '」（' + count + '試合）をインポートしますか？\n新しい大会として追加されます。';
  }

  function importedNotice(data) {
    const name = text(data.tournament_name);
    let t = '大会「' + name + '」をインポートしました（新規マッチ: ' + num(data.imported_matches) + '件';
    if (num(data.linked_matches) > 0) t += '、既存マッチ紐付け: ' + num(data.linked_matches) + '件';
    const skipped = Array.isArray(data.skipped_matches) ? data.skipped_matches.length : 0;
    if (skipped > 0) t += '、スキップ: ' + skipped + '件（他大会に所属済み）';
    return t + '）';
  }

  return {
    STATUS_LABELS, statusKind, pointsOn, usableId, actionsOf, forceQuestion,
    openCustoms, customWhen, customLabel, channelText, customDescription, linkOptions, linkBody, createBody,
    addedNotice, matchTime, createdDate, badgeState,
    slotWarningBox, teamList, playerList, stat, placementPoints, matchesPlayed, windowTeams, windowPlayers,
    medal, topOf, starOf, bountyCandidates, candidateLine, selectedText,
    exportBase, readTournamentDocument, importQuestion, importedNotice,
  };
});

(function () {
  'use strict';
  if (typeof window === 'undefined' || !window.Dashboard) return;
  const D = window.Dashboard;
  const M = window.TournamentModel;
  const V = window.Velmora;
  const { el } = V;
  const $ = (id) => document.getElementById(id);
  const text = (v) => (v === null || v === undefined ? '' : String(v));

  const STATUS_POLL_MS = 15000;
  const STATUS_FIRST_MS = 1500;

  const state = {
    list: [],
    customs: null, // null until fetched
    customsError: '',
    customsLoading: false,
    selectedId: null,
    selected: null, // the selected tournament's row
    selectionToken: 0,
    listToken: 0,
    panelGen: 0,
    historyToken: 0,
    addMatchTournament: null,
    ticked: [],
    templates: [],
    registerToken: 0,
    bulkRunning: false,
  };
  // The active tournament as the last status poll saw it; readable by every view.
  D.state.activeTournament = null;

  // One request of the page's API; a request that throws counts as an answer without
  // success that carries the failure's text.
  async function call(route, method, body) {
    try {
      return await V.requestJSON(route, method, body);
    } catch (e) {
      return { ok: false, status: 0, data: { error: e && e.message ? e.message : String(e) } };
    }
  }
  const succeeded = (r) => r.ok && r.data && r.data.success === true;
  const errorOf = (r, fallback) => text((r.data && (r.data.error || r.data.message)) || fallback);
  const tournamentRoute = (id, rest) => '/api/tournaments/' + encodeURIComponent(String(id)) + (rest || '');

  function notify(message, type) {
    D.showNotification(message, type || 'success');
  }

  // A colour dot of a team.
  function dot(entry) {
    return el('span', { class: 'team-dot', style: 'background:' + V.teamColor(V.displayTeamNumber(entry)) });
  }

  function statusBadge(t) {
    const kind = M.statusKind(t);
    return el('span', { class: 'tournament-badge ' + kind, text: M.STATUS_LABELS[kind] });
  }

  // ---- markup -------------------------------------------------------------------------

  function buildView() {
    const root = $('view-tournament');
    root.replaceChildren(
      el('div', { class: 'tournament-layout' }, [
        el('aside', { class: 'tournament-side' }, [
          el('div', { class: 'panel' }, [
            el('div', { class: 'panel-title' }, [
              el('h3', { text: '大会一覧' }),
              el('button', { type: 'button', id: 'tournament-refresh', title: '再読み込み', 'aria-label': '再読み込み', onclick: () => loadList() }, [el('i', { class: 'fa-solid fa-rotate' })]),
              el('button', { type: 'button', id: 'tournament-import', title: 'インポート', 'aria-label': 'インポート', onclick: () => $('tournament-import-file').click() }, [el('i', { class: 'fa-solid fa-file-import' })]),
              el('button', { type: 'button', id: 'tournament-create-open', title: '新規大会作成', 'aria-label': '新規大会作成', onclick: () => openCreateDialog(null) }, [el('i', { class: 'fa-solid fa-plus' })]),
              typeof D.openAITournamentBuilder === 'function'
                ? el('button', { type: 'button', id: 'tournament-ai-builder', title: 'AIで大会を作成', 'aria-label': 'AIで大会を作成', onclick: () => D.openAITournamentBuilder() }, [el('i', { class: 'fa-solid fa-wand-magic-sparkles' })])
                : null,
            ]),
            el('input', { type: 'file', id: 'tournament-import-file', accept: '.json,application/json', hidden: true, onchange: importChosenFile }),
            el('p', { id: 'tournamentActiveBanner', class: 'active-banner', hidden: true }),
            el('div', { id: 'tournamentList', class: 'tournament-list' }),
          ]),
          el('div', { class: 'panel', id: 'tournament-customs-panel', dataset: { features: 'custom_management' }, hidden: !D.featureEnabled('custom_management') }, [
            el('div', { class: 'panel-title' }, [
              el('h3', { text: 'Lobbykeeper カスタム' }),
              el('button', { type: 'button', id: 'tournament-customs-refresh', title: '再読み込み', 'aria-label': '再読み込み', onclick: () => loadCustoms() }, [el('i', { class: 'fa-solid fa-rotate' })]),
            ]),
            el('div', { id: 'tournament-customs', class: 'tournament-customs' }, [el('p', { class: 'empty', text: '未取得' })]),
          ]),
          el('div', { class: 'panel' }, [
            el('div', { class: 'panel-title' }, [
              el('h3', { text: 'テンプレート' }),
              el('button', { type: 'button', id: 'tournament-templates-refresh', title: '再読み込み', 'aria-label': '再読み込み', onclick: () => loadTemplates() }, [el('i', { class: 'fa-solid fa-rotate' })]),
            ]),
            el('div', { id: 'tournament-templates' }, [el('p', { class: 'empty', text: 'テンプレートなし' })]),
          ]),
        ]),
        el('div', { id: 'tournamentDetailsContent', class: 'panel tournament-details' }, [emptyDetails()]),
      ]),
    );
    document.body.append(createDialog(), addMatchDialog());
  }

  function emptyDetails() {
    return el('p', { class: 'empty', text: '大会を選択すると詳細が表示されます' });
  }

  // ---- the list -------------------------------------------------------------------------

  async function loadList() {
    const token = ++state.listToken;
    const r = await call('/api/tournaments');
    if (token !== state.listToken) return false;
    if (!succeeded(r)) {
      notify('大会一覧の取得に失敗しました', 'error');
      return false;
    }
    state.list = Array.isArray(r.data.tournaments) ? r.data.tournaments : [];
    renderList();
    refreshStatus();
    return true;
  }

  function renderList() {
    const box = $('tournamentList');
    if (state.list.length === 0) {
      box.replaceChildren(el('p', { class: 'empty', text: '大会がありません。「+」ボタンで作成してください。' }));
      return;
    }
    box.replaceChildren(...state.list.map((t) => {
      const kind = M.statusKind(t);
      const row = el('div', {
        class: 'tournament-item ' + kind + (String(t.id) === String(state.selectedId) ? ' selected' : ''),
        dataset: { tournamentId: String(t.id) }, role: 'button', tabindex: '0',
        onclick: () => selectTournament(t.id),
        onkeydown: (e) => { if (e.key === 'Enter') selectTournament(t.id); },
      }, [
        el('div', { class: 'tournament-item-head' }, [el('span', { class: 'tournament-name', text: t.name }), ' ', statusBadge(t)]),
        el('div', { class: 'tournament-item-meta' }, [
          el('span', { text: M.stat(t, 'match_count') + ' マッチ' }),
          text(t.custom_name).trim() ? el('span', { class: 'tournament-custom', text: t.custom_name }) : null,
          el('span', { text: M.createdDate(t.created_at) }),
        ]),
      ]);
      return row;
    }));
  }

  function markSelected() {
    document.querySelectorAll('#tournamentList .tournament-item').forEach((row) => {
      row.classList.toggle('selected', row.dataset.tournamentId === String(state.selectedId));
    });
  }

  // ---- status displays --------------------------------------------------------------------

  async function pollStatus() {
    const r = await call('/api/tournaments/active');
    const t = succeeded(r) && r.data.active === true && r.data.tournament && typeof r.data.tournament === 'object' ? r.data.tournament : null;
    const block = $('recording-target');
    const banner = $('tournamentActiveBanner');
    if (t) {
      D.state.activeTournament = { id: t.id, name: text(t.name), customName: text(t.custom_name) };
      $('recording-target-name').textContent = text(t.name);
      $('recording-target-count').textContent = M.stat(t, 'match_count') + ' マッチ';
      block.hidden = false;
      $('home-tournament-name').textContent = text(t.name);
      $('home-tournament-count').textContent = M.stat(t, 'match_count') + ' マッチ';
      if (banner) {
        banner.textContent = 'アクティブ: ' + text(t.name);
        banner.hidden = false;
      }
    } else {
      D.state.activeTournament = null;
      block.hidden = true;
      $('home-tournament-name').textContent = '大会は選択されていません';
      $('home-tournament-count').textContent = '';
      if (banner) banner.hidden = true;
    }
    updateBadge();
  }
  function refreshStatus() {
    return D.runRefreshSingleFlight('tournament-status', pollStatus);
  }

  function updateBadge() {
    const badge = $('tournament-status-badge');
    const b = M.badgeState(D.state.activeTournament, state.selected);
    if (!b) {
      badge.hidden = true;
      return;
    }
    badge.hidden = false;
    badge.classList.toggle('muted', b.muted);
    badge.title = b.tooltip;
    $('tournament-status-label').textContent = b.label;
    $('tournament-status-name').textContent = b.name;
  }

  // The badge and the sidebar's button: this view with the active tournament, else the selected one.
  function jumpToTournament() {
    const target = D.state.activeTournament ? D.state.activeTournament.id : (state.selected ? state.selected.id : null);
    D.showTab('tournament');
    if (target !== null && target !== undefined) selectTournament(target);
  }

  // ---- selection and details --------------------------------------------------------------

  async function selectTournament(id) {
    const token = ++state.selectionToken;
    state.selectedId = id;
    markSelected();
    const [t, s, b] = await Promise.all([call(tournamentRoute(id)), call(tournamentRoute(id, '/standings')), call(tournamentRoute(id, '/bounty'))]);
    if (token !== state.selectionToken) return;
    if (succeeded(t) && t.data.tournament && typeof t.data.tournament === 'object') {
      const row = t.data.tournament;
      state.selected = row;
      D.state.selectedTournament = { id: row.id, name: text(row.name), custom_name: text(row.custom_name) };
      renderDetails(row, succeeded(s) ? s.data : {}, succeeded(b) && b.data.bounty && typeof b.data.bounty === 'object' ? b.data.bounty : {});
      const points = D.view('points');
      if (points && typeof points.reload === 'function') points.reload({ silent: true });
    } else {
      state.selected = null;
      D.state.selectedTournament = { id, name: '', custom_name: '' };
      notify('大会詳細の取得に失敗しました', 'error');
    }
    updateBadge();
  }

  function renderDetails(t, standings, bounty) {
    const gen = ++state.panelGen;
    const on = M.pointsOn(t);
    const custom = text(t.custom_name).trim();
    const channel = text(t.custom_notification_channel).trim();
    const players = Array.isArray(standings.standings) ? standings.standings : [];
    const matchCount = Number(standings.match_count) || 0;
    const actions = M.actionsOf(t);
    const history = el('div', { class: 'tournament-history-list' });
    const historyCount = el('span', { class: 'tournament-history-count' });
    const weaponArea = el('div', { class: 'tournament-weapons' });
    const content = [
      el('header', { class: 'tournament-head' }, [el('h2', { text: t.name }), ' ', statusBadge(t)]),
      text(t.description) !== '' ? el('p', { class: 'tournament-description', text: t.description }) : null,
      el('p', { class: 'tournament-meta' }, [
        el('span', { text: matchCount + ' マッチ' }),
        el('span', { text: players.length + ' 参加者' }),
        custom ? el('span', { text: '公開カスタム: ' + custom }) : null,
        channel ? el('span', { text: '通知チャンネル: ' + channel }) : null,
        el('span', { text: M.createdDate(t.created_at) }),
      ]),
      D.featureEnabled('custom_management') ? linkRow(t) : null,
      el('div', { class: 'toolbar tournament-actions' }, [
        actions.activate ? el('button', { type: 'button', class: 'primary', dataset: { action: 'activate' }, text: 'アクティブにする', onclick: () => activate(t.id, false) }) : null,
        actions.deactivate ? el('button', { type: 'button', dataset: { action: 'deactivate' }, text: '非アクティブにする', onclick: () => deactivate(t.id) }) : null,
        actions.complete ? el('button', { type: 'button', dataset: { action: 'complete' }, text: '完了にする', onclick: () => complete(t.id) }) : null,
        el('button', { type: 'button', dataset: { action: 'add-match' }, text: 'マッチ追加', onclick: () => openAddMatch(t.id) }),
        D.featureEnabled('custom_management') ? el('button', { type: 'button', dataset: { action: 'publish' }, text: '公開結果を送信', onclick: (e) => publishResults(t, e.currentTarget) }) : null,
        el('button', { type: 'button', dataset: { action: 'standings-window' }, text: '総合順位ウィンドウ', onclick: () => window.StandingsWindows.openStandingsWindow(t.id) }),
        el('button', { type: 'button', dataset: { action: 'export-csv' }, text: 'CSV出力', onclick: () => exportStandings(t.id, 'csv') }),
        el('button', { type: 'button', dataset: { action: 'export-json' }, text: 'JSON出力', onclick: () => exportStandings(t.id, 'json') }),
        el('button', { type: 'button', dataset: { action: 'transfer-export' }, text: '移行用エクスポート', onclick: () => exportTransfer(t.id) }),
        el('button', { type: 'button', class: 'danger', dataset: { action: 'delete' }, text: '削除', onclick: () => removeTournament(t.id) }),
      ]),
      bountySection(t, standings, bounty),
      el('section', { class: 'tournament-history' }, [
        el('div', { class: 'panel-title' }, [
          el('h3', {}, ['この大会のマッチ履歴', ' ', historyCount]),
          el('button', { type: 'button', class: 'tournament-history-refresh', text: '履歴を更新', onclick: () => loadHistory(t.id, gen, history, historyCount) }),
        ]),
        el('p', { class: 'hint', text: 'この大会に記録されたマッチです。「詳細を見る」で試合履歴の詳細を開きます。' }),
        history,
      ]),
      standingsSection(standings, bounty, on),
      weaponArea,
    ];
    $('tournamentDetailsContent').replaceChildren(...content.filter(Boolean));
    loadHistory(t.id, gen, history, historyCount);
    if (matchCount > 0) loadWeapons(t.id, gen, weaponArea);
  }

  // ---- custom link ------------------------------------------------------------------------

  function linkRow(t) {
    const select = el('select', { class: 'tournament-link-select', 'aria-label': '公開カスタム' });
    const error = el('span', { class: 'error', role: 'alert' });
    const row = el('div', { class: 'tournament-link' }, [el('label', {}, ['公開カスタム', ' ', select]),
      el('button', { type: 'button', class: 'tournament-link-save', text: '紐付けを保存', onclick: () => saveLink(t, select, error) }), error]);
    const fill = () => {
      const customs = state.customs || [];
      const options = M.linkOptions(customs, t.custom_name);
      select.replaceChildren(...options.map((o) => el('option', { value: o.value, text: o.label })));
      select.value = text(t.custom_name).trim();
      error.textContent = customs.length === 0 ? 'カスタム一覧を取得できませんでした（API設定を確認してください）' : '';
    };
    if (state.customs === null) loadCustoms().then(() => { if (row.isConnected) fill(); });
    fill();
    return row;
  }

  async function saveLink(t, select, error) {
    const body = M.linkBody(select.value, state.customs || [], t);
    error.textContent = '';
    const r = await call(tournamentRoute(t.id), 'PUT', body);
    if (!succeeded(r)) {
      const message = errorOf(r, '紐付けの保存に失敗しました');
      error.textContent = message;
      notify('紐付け保存エラー: ' + message, 'error');
      return;
    }
    notify(body.custom_name ? '公開カスタム「' + body.custom_name + '」を紐付けました' : '公開カスタムの紐付けを解除しました');
    await loadList();
    await selectTournament(t.id);
    reloadPublicStatus();
  }

  function reloadPublicStatus() {
    if (window.PublicResults) return window.PublicResults.reload();
    return null;
  }

  // ---- customs -----------------------------------------------------------------------------

  async function loadCustoms() {
    if (!D.featureEnabled('custom_management')) return;
    state.customsLoading = true;
    renderCustoms();
    fillCreateCustoms();
    const r = await call('/api/custom-management/customs');
    state.customsLoading = false;
    if (succeeded(r)) {
      state.customs = M.openCustoms(r.data.customs);
      state.customsError = '';
    } else {
      state.customsError = errorOf(r, 'カスタム一覧を取得できませんでした');
    }
    renderCustoms();
    fillCreateCustoms();
  }

  function renderCustoms() {
    const box = $('tournament-customs');
    if (!box) return;
    if (state.customsError) {
      box.replaceChildren(el('p', { class: 'error', text: state.customsError }));
      return;
    }
    if (state.customs === null) {
      box.replaceChildren(el('p', { class: 'empty', text: state.customsLoading ? '読み込み中...' : '未取得' }));
      return;
    }
    if (state.customs.length === 0) {
      box.replaceChildren(el('p', { class: 'empty', text: '未完了のカスタムはありません' }));
      return;
    }
    box.replaceChildren(...state.customs.map((c) => el('div', { class: 'tournament-custom-item' }, [
      el('span', { class: 'tournament-custom-name', text: c.name }),
      el('span', { class: 'hint', text: M.customWhen(c) || text(c.game_title).trim() || '日時未設定' }),
      el('button', { type: 'button', title: 'この大会を作成', 'aria-label': 'この大会を作成', onclick: () => openCreateDialog(c) }, [el('i', { class: 'fa-solid fa-plus' })]),
    ])));
  }

  // ---- templates ----------------------------------------------------------------------------

  async function loadTemplates() {
    const r = await call('/api/point-templates');
    if (!succeeded(r)) {
      notify(errorOf(r, 'テンプレートの取得に失敗しました'), 'error');
      return;
    }
    state.templates = Array.isArray(r.data.templates) ? r.data.templates : [];
    const box = $('tournament-templates');
    if (state.templates.length === 0) {
      box.replaceChildren(el('p', { class: 'empty', text: 'テンプレートなし' }));
      return;
    }
    box.replaceChildren(...state.templates.map((tp) => el('div', { class: 'tournament-template', dataset: { templateId: String(tp.id) } }, [
      el('span', { text: tp.name }),
      el('button', { type: 'button', class: 'danger', title: '削除', 'aria-label': '削除', text: '×', onclick: () => deleteTemplate(tp.id) }),
    ])));
  }

  async function deleteTemplate(id) {
    if (!window.confirm('このテンプレートを削除しますか？')) return;
    const r = await call('/api/point-templates/' + encodeURIComponent(String(id)), 'DELETE');
    if (!succeeded(r)) {
      notify(errorOf(r, '削除に失敗しました'), 'error');
      return;
    }
    notify('テンプレートを削除しました');
    loadTemplates();
  }

  // ---- create dialog ---------------------------------------------------------------------------

  function createDialog() {
    const source = el('select', { id: 'tournament-create-source', onchange: () => { $('tournament-create-template-field').hidden = source.value !== 'template'; } }, [
      el('option', { value: 'current', text: '現在のポイント設定をコピー' }),
      el('option', { value: 'template', text: 'テンプレートから選択' }),
    ]);
    return el('dialog', { id: 'tournament-create-dialog', class: 'modal' }, [
      el('h2', { text: '新規大会作成' }),
      el('div', { id: 'tournament-create-custom-field', dataset: { features: 'custom_management' } }, [
        el('label', {}, ['公開カスタム', ' ', el('select', { id: 'tournament-create-custom', onchange: chooseCreateCustom })]),
        el('p', { class: 'hint', id: 'tournament-create-custom-note' }),
        el('p', { class: 'hint', id: 'tournament-create-custom-info' }),
      ]),
      el('label', { class: 'block' }, ['大会名', ' ', el('input', { id: 'tournament-create-name', autocomplete: 'off' })]),
      el('label', { class: 'block' }, ['説明', ' ', el('textarea', { id: 'tournament-create-description', rows: '3' })]),
      el('label', {}, ['ポイント設定', ' ', source]),
      el('label', { id: 'tournament-create-template-field', hidden: true }, ['テンプレート', ' ', el('select', { id: 'tournament-create-template' })]),
      el('div', { class: 'modal-actions' }, [
        el('button', { type: 'button', class: 'primary', id: 'tournament-create-submit', text: '作成', onclick: submitCreate }),
        el('button', { type: 'button', text: 'キャンセル', onclick: () => $('tournament-create-dialog').close() }),
      ]),
    ]);
  }

  function createCustom() {
    const name = $('tournament-create-custom').value;
    if (!name || !D.featureEnabled('custom_management')) return null;
    return (state.customs || []).find((c) => text(c.name) === name) || null;
  }

  function fillCreateCustoms(chosen) {
    const select = $('tournament-create-custom');
    const note = $('tournament-create-custom-note');
    if (!select) return;
    const keep = chosen !== undefined ? chosen : select.value;
    if (!D.featureEnabled('custom_management')) {
      select.replaceChildren(el('option', { value: '', text: '機能が利用できません' }));
      note.textContent = '';
      return;
    }
    if (state.customsLoading) {
      select.replaceChildren(el('option', { value: '', text: '読み込み中...' }));
      note.textContent = '終了済みカスタムは表示されません';
      return;
    }
    if (state.customsError) {
      select.replaceChildren(el('option', { value: '', text: '取得できませんでした' }));
      note.textContent = state.customsError;
      return;
    }
    const customs = state.customs || [];
    if (customs.length === 0) {
      select.replaceChildren(el('option', { value: '', text: '未完了のカスタムがありません' }));
      note.textContent = 'Lobbykeeperで終了済みではないカスタムを作成してください';
      return;
    }
    select.replaceChildren(el('option', { value: '', text: '紐付けない' }), ...customs.map((c) => el('option', { value: text(c.name), text: M.customLabel(c) })));
    select.value = keep && customs.some((c) => text(c.name) === keep) ? keep : '';
    note.textContent = customs.length + '件のカスタムを取得しました';
    showCreateCustomInfo();
  }

  function showCreateCustomInfo() {
    const c = createCustom();
    const channel = c ? M.channelText(c.notification_channel) : '';
    $('tournament-create-custom-info').textContent = c ? text(c.name) + (channel ? ' / 通知チャンネル: ' + channel : '') : '';
  }

  function chooseCreateCustom() {
    const c = createCustom();
    showCreateCustomInfo();
    if (!c) return;
    $('tournament-create-name').value = text(c.name);
    const description = $('tournament-create-description');
    if (description.value.trim() === '') description.value = M.customDescription(c);
  }

  async function openCreateDialog(custom) {
    $('tournament-create-name').value = '';
    $('tournament-create-description').value = '';
    $('tournament-create-source').value = 'current';
    $('tournament-create-template-field').hidden = true;
    $('tournament-create-custom-field').hidden = !D.featureEnabled('custom_management');
    const templates = $('tournament-create-template');
    templates.replaceChildren(el('option', { value: '', text: 'テンプレートを選択...' }));
    const dialog = $('tournament-create-dialog');
    if (!dialog.open) dialog.showModal();
    fillCreateCustoms(custom ? text(custom.name) : '');
    if (custom) chooseCreateCustom();
    const customsWanted = D.featureEnabled('custom_management') && (state.customs === null || state.customs.length === 0);
    const [r] = await Promise.all([call('/api/point-templates'), customsWanted ? loadCustoms() : null]);
    if (custom) fillCreateCustoms(text(custom.name));
    if (succeeded(r)) {
      state.templates = Array.isArray(r.data.templates) ? r.data.templates : [];
      templates.append(...state.templates.map((tp) => el('option', { value: String(tp.id), text: tp.name })));
    }
  }

  async function settingsFor(source) {
    if (source === 'template') {
      const id = $('tournament-create-template').value;
      if (!id) return {};
      const r = await call('/api/point-templates/' + encodeURIComponent(id));
      const tp = succeeded(r) && r.data.template && typeof r.data.template === 'object' ? r.data.template : null;
      return tp && tp.point_settings && typeof tp.point_settings === 'object' ? tp.point_settings : {};
    }
    const r = await call('/api/points/settings');
    return succeeded(r) && r.data.settings && typeof r.data.settings === 'object' ? r.data.settings : {};
  }

  async function submitCreate() {
    const form = { name: $('tournament-create-name').value, description: $('tournament-create-description').value, custom: createCustom() };
    if (M.createBody(form) === null) {
      notify('大会名を入力してください', 'error');
      return;
    }
    const button = $('tournament-create-submit');
    button.disabled = true;
    try {
      form.settings = await settingsFor($('tournament-create-source').value);
      const r = await call('/api/tournaments', 'POST', M.createBody(form));
      if (!succeeded(r)) {
        notify(errorOf(r, '作成に失敗しました'), 'error');
        return;
      }
      notify('大会を作成しました');
      $('tournament-create-dialog').close();
      await loadList();
      await selectTournament(r.data.tournament_id);
      bulkReload();
    } finally {
      button.disabled = false;
    }
  }

  // ---- lifecycle ---------------------------------------------------------------------------------

  async function afterLifecycle(id) {
    await loadList();
    await selectTournament(id);
    await refreshStatus();
  }

  async function activate(id, force) {
    const r = await call(tournamentRoute(id, '/activate'), 'POST', { force: force === true });
    if (succeeded(r)) {
      notify('大会をアクティブにしました');
      await afterLifecycle(id);
      bulkReload();
      return;
    }
    if (r.data && r.data.error_code === 'ALREADY_ACTIVE' && !force) {
      if (window.confirm(M.forceQuestion(r.data.error))) await activate(id, true);
      return;
    }
    notify(errorOf(r, 'アクティブ化に失敗しました'), 'error');
  }

  async function deactivate(id) {
    const r = await call(tournamentRoute(id, '/deactivate'), 'POST');
    if (!succeeded(r)) {
      notify(errorOf(r, '非アクティブ化に失敗しました'), 'error');
      return;
    }
    notify('大会を非アクティブにしました');
    await afterLifecycle(id);
  }

  async function complete(id) {
    if (!window.confirm('この大会を完了状態にしますか？')) return;
    const r = await call(tournamentRoute(id, '/complete'), 'POST');
    if (!succeeded(r)) {
      notify(errorOf(r, '完了処理に失敗しました'), 'error');
      return;
    }
    notify('大会を完了しました');
    await afterLifecycle(id);
  }

  async function removeTournament(id) {
    if (!window.confirm('この大会を削除しますか？マッチデータは保持されます。')) return;
    const r = await call(tournamentRoute(id), 'DELETE');
    if (!succeeded(r)) {
      notify(errorOf(r, '削除に失敗しました'), 'error');
      return;
    }
    notify('大会を削除しました');
    state.selectionToken++;
    state.panelGen++;
    state.selectedId = null;
    state.selected = null;
    D.state.selectedTournament = null;
    $('tournamentDetailsContent').replaceChildren(emptyDetails());
    await loadList();
    updateBadge();
  }

  // The maintenance view's button: stop recording into the active tournament.
  async function endRecording() {
    const active = D.state.activeTournament;
    if (!active) {
      notify('アクティブな大会がありません', 'error');
      return;
    }
    if (!window.confirm('アクティブな大会を解除しますか？\n解除後は新しいマッチが大会に追加されなくなります。')) return;
    const r = await call(tournamentRoute(active.id, '/deactivate'), 'POST');
    if (!succeeded(r)) {
      notify(errorOf(r, '解除に失敗しました'), 'error');
      return;
    }
    D.state.activeTournament = null;
    notify('大会を解除しました');
    await refreshStatus();
    await loadList();
    if (String(state.selectedId) === String(active.id)) await selectTournament(active.id);
  }

  // ---- match history of the tournament -------------------------------------------------------------

  async function loadHistory(id, gen, box, count) {
    const token = ++state.historyToken;
    const r = await call(tournamentRoute(id, '/matches'));
    if (token !== state.historyToken || gen !== state.panelGen || String(id) !== String(state.selectedId)) return;
    if (!succeeded(r)) {
      count.textContent = '';
      box.replaceChildren(el('p', { class: 'error', text: '履歴を取得できませんでした。「履歴を更新」で再試行してください。' }));
      return;
    }
    const rows = (Array.isArray(r.data.matches) ? r.data.matches : []).filter((m) => m && M.usableId(m.id));
    count.textContent = '(' + rows.length + '件)';
    if (rows.length === 0) {
      box.replaceChildren(el('p', { class: 'empty', text: 'この大会に記録されたマッチはまだありません。大会を開始してから試合を行うと記録されます。過去の試合は「マッチ追加」で追加できます。' }));
      return;
    }
    box.replaceChildren(...rows.map((m) => el('div', { class: 'tournament-match', dataset: { matchId: String(m.id) } }, [
      el('span', { class: 'tournament-match-title', text: '#' + m.id + ' ' + (text(m.map).trim() || '不明') }),
      el('span', { class: 'hint', text: M.matchTime(m.start_timestamp) }),
      el('button', { type: 'button', text: '詳細を見る', onclick: () => openMatch(m.id, id) }),
      el('button', { type: 'button', class: 'danger', title: '大会から外す', 'aria-label': '大会から外す', text: '×', onclick: () => unlinkMatch(id, m.id) }),
    ])));
  }

  function openMatch(matchId, tournamentId) {
    D.showTab('history');
    if (window.HistoryView && typeof window.HistoryView.openMatch === 'function') window.HistoryView.openMatch(matchId, { fromTournamentId: tournamentId });
  }

  async function unlinkMatch(id, matchId) {
    if (!window.confirm('マッチ #' + matchId + ' をこの大会から外しますか？マッチデータは保持されます。')) return;
    const r = await call(tournamentRoute(id, '/matches/' + encodeURIComponent(String(matchId))), 'DELETE');
    if (!succeeded(r)) {
      notify(errorOf(r, '大会からの削除に失敗しました'), 'error');
      return;
    }
    notify('マッチを大会から外しました');
    await selectTournament(id);
  }

  // ---- add-match dialog ------------------------------------------------------------------------------

  function addMatchDialog() {
    return el('dialog', { id: 'tournament-add-match-dialog', class: 'modal' }, [
      el('h2', { text: 'マッチを追加' }),
      el('div', { id: 'tournament-add-match-list', class: 'tournament-add-list' }),
      el('div', { class: 'modal-actions' }, [
        el('button', { type: 'button', class: 'primary', id: 'tournament-add-match-submit', text: '追加', onclick: submitAddMatches }),
        el('button', { type: 'button', text: 'キャンセル', onclick: () => $('tournament-add-match-dialog').close() }),
      ]),
    ]);
  }

  async function openAddMatch(id) {
    state.addMatchTournament = id;
    state.ticked = [];
    const box = $('tournament-add-match-list');
    box.replaceChildren(el('p', { class: 'empty', text: '読み込み中...' }));
    const dialog = $('tournament-add-match-dialog');
    if (!dialog.open) dialog.showModal();
    const r = await call('/api/matches?limit=100');
    if (state.addMatchTournament !== id) return;
    if (!succeeded(r)) {
      box.replaceChildren(el('p', { class: 'error', text: '読み込みに失敗しました' }));
      return;
    }
    const matches = (Array.isArray(r.data.matches) ? r.data.matches : []).slice(0, 100);
    if (matches.length === 0) {
      box.replaceChildren(el('p', { class: 'empty', text: 'マッチがありません' }));
      return;
    }
    const own = await call(tournamentRoute(id, '/matches'));
    if (state.addMatchTournament !== id) return;
    if (!succeeded(own)) {
      box.replaceChildren(el('p', { class: 'error', text: '読み込みに失敗しました' }));
      return;
    }
    const inside = new Set((Array.isArray(own.data.matches) ? own.data.matches : []).map((m) => String(m.id)));
    const offered = matches.filter((m) => m && M.usableId(m.id) && !inside.has(String(m.id)));
    if (offered.length === 0) {
      box.replaceChildren(el('p', { class: 'empty', text: '追加可能なマッチがありません' }));
      return;
    }
    box.replaceChildren(...offered.map((m) => el('label', { class: 'tournament-add-item', dataset: { matchId: String(m.id) } }, [
      el('input', { type: 'checkbox', value: String(m.id), onchange: (e) => tickMatch(m.id, e.currentTarget.checked) }),
      '#' + m.id + ' ' + (text(m.map_name || m.map).trim() || '不明') + ' ' + (m.start_time ? V.formatDateTime(m.start_time) : M.matchTime(m.start_timestamp)),
    ])));
  }

  function tickMatch(id, on) {
    state.ticked = state.ticked.filter((x) => x !== id);
    if (on) state.ticked.push(id);
  }

  async function submitAddMatches() {
    const id = state.addMatchTournament;
    if (state.ticked.length === 0) {
      notify('マッチを選択してください', 'error');
      return;
    }
    const button = $('tournament-add-match-submit');
    button.disabled = true;
    let added = 0;
    let failed = 0;
    try {
      for (const matchId of state.ticked.slice()) {
        const r = await call(tournamentRoute(id, '/matches/' + encodeURIComponent(String(matchId))), 'POST');
        if (succeeded(r)) added++;
        else failed++;
      }
    } finally {
      button.disabled = false;
    }
    const n = M.addedNotice(added, failed);
    notify(n.text, n.type);
    $('tournament-add-match-dialog').close();
    await selectTournament(id);
  }

  // ---- registering chosen history matches ---------------------------------------------------------------

  // Registers the match ids ticked in the match history view; onLinked(id) is told of
  // each match that joined, so that the history view can untick it.
  async function registerMatches(ids, onLinked) {
    const chosen = Array.isArray(ids) ? ids.slice() : [];
    if (chosen.length === 0) {
      notify('マッチ一覧のチェック欄で登録する試合を選択してください', 'error');
      return;
    }
    let dialog = $('tournament-register-dialog');
    if (!dialog) {
      dialog = el('dialog', { id: 'tournament-register-dialog', class: 'modal' });
      document.body.appendChild(dialog);
    }
    const token = ++state.registerToken;
    dialog.replaceChildren(el('p', { text: '大会を読み込み中...' }));
    if (!dialog.open) dialog.showModal();
    const r = await call('/api/tournaments');
    if (token !== state.registerToken) return;
    if (!succeeded(r)) {
      dialog.close();
      notify(r.status === 0 ? errorOf(r, '大会を取得できませんでした') : '大会を取得できませんでした', 'error');
      return;
    }
    const tournaments = (Array.isArray(r.data.tournaments) ? r.data.tournaments : []).filter((t) => t && M.usableId(t.id));
    const select = el('select', { id: 'tournament-register-target' }, tournaments.map((t) => el('option', {
      value: String(t.id), text: text(t.name) + (t.status === 'completed' ? '（完了済み）' : ''),
    })));
    const result = el('p', { class: 'tournament-register-result' });
    const close = el('button', { type: 'button', text: '閉じる', onclick: () => dialog.close() });
    const submit = el('button', { type: 'button', class: 'primary', text: '大会に登録', disabled: tournaments.length === 0 });
    submit.addEventListener('click', async () => {
      const target = Number(select.value);
      submit.disabled = true;
      close.disabled = true;
      const failures = [];
      let linked = 0;
      try {
        for (const matchId of chosen) {
          const reply = await call(tournamentRoute(target, '/matches/' + encodeURIComponent(String(matchId))), 'POST');
          if (succeeded(reply)) {
            linked++;
            if (typeof onLinked === 'function') onLinked(matchId);
          } else {
            failures.push('#' + matchId + ': ' + text((reply.data && reply.data.error) || '登録失敗'));
          }
        }
      } finally {
        close.disabled = false;
      }
      result.textContent = linked + '件を登録しました。' + failures.join(' / ');
      if (failures.length === 0) dialog.close();
      if (linked > 0) {
        D.showTab('tournament');
        await selectTournament(target);
        notify(linked + '件を登録しました。公開カスタムを確認し「公開結果を送信」を押してください。');
      }
    });
    dialog.replaceChildren(
      el('h2', { text: '選択した' + chosen.length + '試合を大会に登録' }),
      el('p', { class: 'hint', text: '完了済みの大会にも登録できます。別の大会に登録済みの試合は移動しません。' }),
      el('label', {}, ['登録先の大会', ' ', select]),
      el('p', { class: 'hint', text: '登録後は大会の公開カスタムを確認し、「公開結果を送信」を押してください。' }),
      result,
      el('div', { class: 'modal-actions' }, [submit, close]),
    );
  }

  // ---- publishing --------------------------------------------------------------------------------------

  async function publishResults(t, button) {
    const custom = text(t.custom_name).trim();
    if (!custom) {
      notify('大会詳細の「公開カスタム」で送信先を選択・保存してください。', 'error');
      return;
    }
    if (!window.confirm('大会「' + text(t.name) + '」の結果を公開カスタム「' + custom + '」へ送信しますか？\nこのカスタムの公開結果は、この大会の確定済みマッチと合計で置き換えられます。')) return;
    if (window.PublicResults) await window.PublicResults.publish({ tournament_id: t.id }, button);
  }

  // ---- exports -------------------------------------------------------------------------------------------

  // The standings as CSV or JSON, fetched with the token and saved as a download.
  async function exportStandings(id, format) {
    let response;
    try {
      response = await fetch(tournamentRoute(id, '/export?format=' + format));
    } catch (e) {
      notify('大会エクスポートに失敗しました: ' + text(e && e.message), 'error');
      return;
    }
    if (!response.ok) {
      let reason = 'HTTP ' + response.status;
      const reply = await V.readReply(response).catch(() => ({}));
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

  async function exportTransfer(id) {
    const shown = state.selected && String(state.selected.id) === String(id) ? state.selected.name : '';
    const route = tournamentRoute(id, '/export-full');
    try {
      const outcome = await V.saveExport({
        downloadUrl: route,
        saveUrl: route + '/save',
        saveBody: {},
        suggestedName: M.exportBase(shown, id) + '_大会データ_' + V.todayUTC() + '.json',
      });
      if (outcome.outcome === 'cancelled') notify('エクスポートをキャンセルしました', 'warning');
      else if (outcome.outcome === 'saved') notify('大会データをエクスポートしました: ' + text(outcome.path));
      else notify('大会データをエクスポートしました（ダウンロードフォルダに保存）');
    } catch (e) {
      notify('エクスポートエラー: ' + text(e && e.message), 'error');
    }
  }

  async function importChosenFile(event) {
    const input = event.currentTarget;
    const file = input.files && input.files[0];
    if (!file) return;
    let fileText;
    try {
      fileText = await file.text();
    } catch (e) {
      fileText = null;
    } finally {
      input.value = '';
    }
    const read = fileText === null ? { error: 'ファイルの読み込みに失敗しました（JSON形式ではありません）' } : M.readTournamentDocument(fileText);
    if (read.error) {
      notify(read.error, 'error');
      return;
    }
    if (!window.confirm(M.importQuestion(read.doc))) return;
    notify('大会データをインポートしています...', 'warning');
    let response;
    try {
      response = await fetch('/api/tournaments/import', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: fileText });
    } catch (e) {
      notify('インポートエラー: ' + text(e && e.message), 'error');
      return;
    }
    const reply = await V.readReply(response);
    const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
    if (!response.ok || data.success !== true) {
      notify('インポートに失敗しました: ' + text(data.error || '不明なエラー'), 'error');
      return;
    }
    notify(M.importedNotice(data));
    await loadList();
    if (data.tournament_id !== undefined) await selectTournament(data.tournament_id);
  }

  // ---- bulk reload -----------------------------------------------------------------------------------------

  // Reloads, read-only, the tournament list and status and every view that offers a
  // quiet reload; each failure is only logged.
  async function bulkReload() {
    if (state.bulkRunning) return;
    state.bulkRunning = true;
    try {
      const jobs = [loadList(), refreshStatus()];
      if (D.featureEnabled('custom_management')) jobs.push(loadCustoms(), reloadPublicStatus());
      for (const id of D.GROUPS.flatMap((g) => g.views.map((v) => v.id))) {
        if (id === 'tournament') continue;
        const v = D.view(id);
        if (v && typeof v.reload === 'function') jobs.push(Promise.resolve().then(() => v.reload({ silent: true })));
      }
      const results = await Promise.allSettled(jobs);
      for (const r of results) if (r.status === 'rejected') console.warn('bulk reload failed', r.reason);
      notify('大会と各設定を読み込みました');
    } finally {
      state.bulkRunning = false;
    }
  }

  // ---- sections of Standings and bounty are drawn below ------------------------------------------------------

  const S = {};

  function bountySection(t, standings, bounty) {
    return S.bountySection(t, standings, bounty, () => selectTournament(t.id));
  }
  function standingsSection(standings, bounty, on) {
    return S.standingsSection(standings, bounty, on);
  }
  function loadWeapons(id, gen, area) {
    return S.loadWeapons(id, area, () => gen === state.panelGen && String(id) === String(state.selectedId));
  }

  // ---- start -------------------------------------------------------------------------------------------

  function init() {
    buildView();
    $('tournament-status-badge').addEventListener('click', jumpToTournament);
    $('recording-target-open').addEventListener('click', jumpToTournament);
    $('end-tournament-recording').addEventListener('click', endRecording);
    // The match history view's buttons that hand over to this view and its windows.
    const register = $('history-register-tournament');
    if (register) {
      register.hidden = false;
      register.addEventListener('click', () => {
        const h = window.HistoryView;
        registerMatches(h ? h.selectedIds() : [], (matchId) => { if (h) h.deselect(matchId); });
      });
    }
    const points = $('history-points-window');
    if (points) {
      points.hidden = false;
      points.addEventListener('click', () => window.StandingsWindows.openPointsWindow());
    }
    setTimeout(() => {
      refreshStatus();
      setInterval(() => refreshStatus(), STATUS_POLL_MS);
    }, STATUS_FIRST_MS);
    D.afterSetupGuide(() => refreshStatus());
    $('setup-guide').addEventListener('close', () => refreshStatus());
  }

  D.selectTournament = selectTournament;
  D.bulkReload = bulkReload;
  window.TournamentViews = { sections: S, registerMatches, selectTournament, refreshStatus, bulkReload, call, succeeded, errorOf };
  D.registerView('tournament', {
    init,
    show() {
      loadList();
      if (D.featureEnabled('custom_management') && state.customs === null) loadCustoms();
    },
    reload: () => loadList(),
    selectTournament,
  });
})();
