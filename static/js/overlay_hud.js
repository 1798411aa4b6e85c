// The broadcast HUD page, one 1920×1080 browser source in three modes: "hud" (team
// tracker, match bar with the ring clock, the watched player's card with inventory,
// and event toasts), "results" (overall standings between games) and "champion" (the
// winning team). It draws the HUD data of /api/overlay/hud-data, fetches it again when
// a "hud_update" signal arrives, and in the HUD mode turns event notices into toasts.
// "?test=1" draws a sample of 20 teams without any request.
//
// The model block below is pure and exported for Node's test runner; the page block
// draws. The page is redrawn in place: tracker rows are reused and slid, texts are
// written only when they change, and the results and champion views are rewritten only
// when their markup changes, so a page left open for hours does not grow.
(function (root, factory) {
  'use strict';
  const model = factory(root.Velmora || (typeof require === 'function' ? require('./common.js') : null));
  if (typeof module === 'object' && module.exports) module.exports = model;
  else root.HudModel = model;
})(typeof window !== 'undefined' ? window : globalThis, function (common) {
  'use strict';

  const esc = common.escapeHTML;
  const STAGE_WIDTH = 1920;
  const STAGE_HEIGHT = 1080;
  const DEFAULT_ACCENT = '#ff4655';
  const TEAM_COLORS = [
    '#ff6b6b', '#ff9f43', '#4d7cff', '#2ee6c9', '#ff4f9a', '#ffd84d', '#8fe3ff', '#e9edf3', '#9b7bff', '#3ddc84',
    '#c98a5a', '#f4ee7a', '#ff7ae0', '#5ab8ff', '#a3a9b8', '#ff5a36', '#d9a8ff', '#00c2a8', '#b0c94d', '#7f9cff',
  ];
  const NO_TEAM_COLOR = '#8d96a6';
  const SHIELD_COLORS = { 50: '#f3f6fa', 75: '#3fa9ff', 100: '#b05cff', 125: '#ff4655' };
  const LEVEL_FRAMES = ['white', 'blue', 'purple', 'gold'];
  const PARTS = ['tracker', 'matchbar', 'player', 'inventory', 'toasts'];
  const PART_SETTINGS = { tracker: 'tracker', matchbar: 'match_bar', player: 'player', inventory: 'inventory', toasts: 'toasts' };
  const TOAST_QUEUE_LIMIT = 8;
  const TOASTS_ON_SCREEN = 2;
  const TOAST_FADE_MS = 380;
  const REFETCH_DELAY_MS = 80;
  const RING_TICK_MS = 250;
  const SAMPLE_STEP_MS = 2600;
  const MAX_RESULT_COLUMNS = 6;

  // Short texts for the inventory slots (the strip shows text instead of images).
  const ITEM_TEXTS = {
    backpack: ['BAG', 'バックパック'],
    knockdownshield: ['KNOCK', 'ノックダウンシールド'],
    phoenixkit: ['PHX', 'フェニックスキット'],
    ultimateaccelerant: ['ULT', 'アルティメット促進剤'],
    medkit: ['MED', '医療キット'],
    syringe: ['SYR', '注射器'],
    shieldbattery: ['BATT', 'シールドバッテリー'],
    shieldcell: ['CELL', 'シールドセル'],
    thermitgrenade: ['THRM', 'テルミット'],
    fraggrenade: ['FRAG', 'フラググレネード'],
    arcstar: ['ARC', 'アークスター'],
  };

  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const text = (v) => (v === null || v === undefined ? '' : String(v));
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // The colour of a display team number: the fixed list of 20, grey for none.
  function teamColor(displayTeamId) {
    const id = Math.trunc(num(displayTeamId));
    if (id <= 0) return NO_TEAM_COLOR;
    return TEAM_COLORS[(id - 1) % TEAM_COLORS.length];
  }

  function shieldColor(shieldMax) {
    return SHIELD_COLORS[num(shieldMax)] || SHIELD_COLORS[50];
  }

  // The view options: the document's settings, with the page URL's parameters first.
  // params has get(name) and has(name) (URLSearchParams).
  function viewOptions(settings, params) {
    const s = settings || {};
    const out = {};
    if (params.has('parts')) {
      const listed = new Set(text(params.get('parts')).split(',').map((p) => p.trim()));
      for (const part of PARTS) out[part] = listed.has(part);
    } else {
      for (const part of PARTS) out[part] = s[PART_SETTINGS[part]] !== false;
    }
    const side = params.get('side') !== null && params.get('side') !== '' ? params.get('side') : s.side;
    out.side = side === 'right' ? 'right' : 'left';
    out.scale = scaleOption(params.get('scale'), s.scale);
    out.accent = accentOption(params.get('accent'), s.accent);
    return out;
  }

  // A scale in per cent: a factor above 0 and at most 2 counts ×100; outside 80..125
  // the setting is used, else 100. Returned as a factor.
  function scaleOption(param, setting) {
    const inRange = (v) => Number.isFinite(v) && v >= 80 && v <= 125;
    let v = param === null || param === undefined || String(param).trim() === '' ? NaN : Number(param);
    if (v > 0 && v <= 2) v *= 100;
    if (inRange(v)) return v / 100;
    const fromSetting = Number(setting);
    return inRange(fromSetting) ? fromSetting / 100 : 1;
  }

  function accentOption(param, setting) {
    let v = text(param).trim();
    if (v === '') v = text(setting).trim();
    if (v === '') return DEFAULT_ACCENT;
    if (!v.startsWith('#')) v = '#' + v;
    return /^#[0-9a-fA-F]{6}$/.test(v) ? v : DEFAULT_ACCENT;
  }

  // The stage factor for a window size.
  function stageScale(width, height) {
    const s = Math.min(num(width) / STAGE_WIDTH, num(height) / STAGE_HEIGHT);
    return s > 0 ? s : 1;
  }

  // The server clock minus the browser clock, in milliseconds.
  function clockOffset(serverTime, browserNow) {
    const t = Number(serverTime);
    return Number.isFinite(t) && t > 0 ? t - browserNow : 0;
  }

  // Whole seconds (rounded up) as "m:ss".
  function formatCountdown(seconds) {
    const whole = Math.max(0, Math.ceil(seconds));
    return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
  }

  // The ring clock: {stage, state, time, percent} at browser time now with the offset.
  function ringClock(ring, browserNow, offset) {
    const r = ring || {};
    const stage = num(r.stage) > 0 ? String(num(r.stage)) : '-';
    if (r.phase === 'closing' && num(r.closing_ends_at) > 0) {
      const remaining = (num(r.closing_ends_at) - (browserNow + offset)) / 1000;
      if (remaining > 0) {
        const duration = num(r.shrink_duration);
        const percent = duration > 0 ? Math.min(100, (1 - remaining / duration) * 100) : 100;
        return { stage, state: '縮小中', time: formatCountdown(remaining), percent: Math.max(0, percent) };
      }
    }
    return { stage, state: r.phase === 'none' ? '開始前' : '待機中', time: '', percent: 0 };
  }

  // The delay before the next load, from the last good document.
  function pollDelayMs(doc) {
    const seconds = doc && doc.settings ? Number(doc.settings.refresh_seconds) : NaN;
    return Math.max(2, Number.isFinite(seconds) && seconds > 0 ? seconds : 5) * 1000;
  }

  // Teams in the server's order: total points, then kills (both highest first), then team id.
  function sortTeams(teams) {
    return teams.slice().sort((a, b) => num(b.total_points) - num(a.total_points) || num(b.kills) - num(a.kills) || num(a.team_id) - num(b.team_id));
  }

  // The rank change shown in the results: {dir, text} or null when not shown.
  function rankChange(team, position, tournamentActive, matchActive) {
    if (!tournamentActive || !matchActive) return null;
    const prior = num(team.prior_rank);
    const change = prior > 0 ? prior - position : 0;
    if (change > 0) return { dir: 'up', text: '▲' + change };
    if (change < 0) return { dir: 'down', text: '▼' + -change };
    return { dir: 'same', text: '―' };
  }

  // The results columns: earlier games by match id ("G1", "G2", …) and the current
  // game while a match is active; only the newest six.
  function resultColumns(teams, matchActive) {
    const ids = new Set();
    for (const t of teams) for (const g of t.history || []) ids.add(num(g.match_id));
    const cols = [...ids].sort((a, b) => a - b).map((id, i) => ({ matchId: id, label: 'G' + (i + 1), current: false }));
    if (matchActive) cols.push({ matchId: null, label: 'G' + (cols.length + 1), current: true });
    return cols.slice(-MAX_RESULT_COLUMNS);
  }

  // One results cell: {top, bottom} ("-" alone for a missing game).
  function resultCell(team, col) {
    if (col.current) {
      if (!team.in_match) return { top: '-', bottom: '' };
      return { top: num(team.placement) > 0 ? '#' + num(team.placement) : 'LIVE', bottom: num(team.kills) + 'K' };
    }
    const g = (team.history || []).find((h) => num(h.match_id) === col.matchId);
    if (!g) return { top: '-', bottom: '' };
    return { top: num(g.placement) > 0 ? '#' + num(g.placement) : '#-', bottom: num(g.kills) + 'K' };
  }

  // A notice as a toast, or null for the kinds that show none.
  function toastFromNotice(n) {
    if (!n || typeof n !== 'object') return null;
    const type = text(n.type);
    if (type === 'kill' || type === 'observer_update' || type === 'hud_update') return null;
    const has = (k) => n[k] !== undefined && n[k] !== null && n[k] !== '';
    const t = {
      kind: 'notice', kicker: 'NOTICE', title: text(n.title) || '通知', line: text(n.message),
      value: '', label: '', duration: Math.max(2500, num(n.duration) || 4600),
    };
    switch (type) {
      case 'squad_eliminated':
        Object.assign(t, { kind: 'squad', kicker: 'SQUAD ELIMINATED' });
        if (num(n.placement) > 0) Object.assign(t, { value: '#' + num(n.placement), label: 'PLACE' });
        break;
      case 'kill_leader': {
        const second = [text(n.team_name), text(n.character)].filter((s) => s !== '').join(' ・ ');
        Object.assign(t, {
          kind: 'leader', kicker: 'KILL LEADER', value: String(num(n.kills)), label: 'KILLS',
          title: text(n.player_name) || t.title, line: second || t.line,
        });
        break;
      }
      case 'ring':
        Object.assign(t, { kind: 'ring', kicker: 'RING CLOSING', value: String(num(n.ring_stage)), label: 'RING' });
        break;
      case 'match_point':
        Object.assign(t, { kind: 'matchpoint', kicker: 'MATCH POINT', value: String(num(n.points)), label: 'PTS' });
        break;
      case 'champion':
        Object.assign(t, { kind: 'champion', kicker: 'CHAMPION', value: '#1', label: 'WIN' });
        break;
      case 'respawn':
        Object.assign(t, { kind: 'respawn', kicker: 'RESPAWN' });
        break;
      default:
        if (has('kills')) Object.assign(t, { value: String(num(n.kills)), label: 'KILLS' });
    }
    return t;
  }

  // The toast queue: at most 8 waiting (the oldest dropped), at most 2 on screen.
  function createToastQueue() {
    const waiting = [];
    let shown = 0;
    return {
      push(t) {
        waiting.push(t);
        while (waiting.length > TOAST_QUEUE_LIMIT) waiting.shift();
      },
      // The next toast to show, or null while the screen is full or nothing waits.
      take() {
        if (shown >= TOASTS_ON_SCREEN || waiting.length === 0) return null;
        shown++;
        return waiting.shift();
      },
      done() {
        if (shown > 0) shown--;
      },
      get waiting() {
        return waiting.length;
      },
      get shown() {
        return shown;
      },
    };
  }

  // The shield as {segments, lit, color}.
  function shieldBar(shield, shieldMax) {
    const max = clamp(num(shieldMax), 0, 125);
    const segments = Math.round(max / 25);
    const lit = clamp(Math.ceil(num(shield) / 25 - 0.001), 0, segments);
    return { segments, lit, color: shieldColor(shieldMax) };
  }

  // The health bar in per cent; at least 4 % while down.
  function healthPercent(health, maxHealth, status) {
    const max = num(maxHealth) > 0 ? num(maxHealth) : 100;
    let p = clamp((num(health) / max) * 100, 0, 100);
    if (status === 'down') p = Math.max(4, p);
    return p;
  }

  function statusSuffix(status) {
    if (status === 'down') return ' ・ ダウン中';
    if (status === 'dead') return ' ・ 死亡';
    return '';
  }

  function emblemLetter(character, name) {
    const c = text(character).trim() || text(name).trim();
    return c ? Array.from(c)[0].toUpperCase() : '?';
  }

  // One inventory slot as drawn: {id, frame, short, title, count}.
  function inventorySlot(item) {
    const id = text(item.id);
    const [short, title] = ITEM_TEXTS[id] || [id.toUpperCase(), id];
    if (id === 'backpack' || id === 'knockdownshield') {
      const level = clamp(Math.trunc(num(item.level)) || 1, 1, 4);
      const icon = id === 'backpack' ? 'backpack' + Math.min(3, level) : id;
      return { id, icon, frame: LEVEL_FRAMES[level - 1], short, title, count: 'Lv' + level };
    }
    return { id, icon: id, frame: 'white', short, title, count: String(num(item.quantity)) };
  }

  // "GAME 3/6" parts: {number, total} or null when the game number is not above 0.
  function gameLabel(tournament) {
    const t = tournament || {};
    if (num(t.game) <= 0) return null;
    return { number: String(num(t.game)), total: num(t.total_games) > 0 ? String(num(t.total_games)) : '' };
  }

  function mapLabel(match) {
    return text((match && (match.map_display || match.map_name)) || '').toUpperCase();
  }

  // The tracker's state classes of a team at a position (0-based).
  function trackerMarks(team, index, watchedTeamId) {
    return {
      top3: index < 3,
      out: !!team.eliminated,
      absent: !team.in_match,
      watched: watchedTeamId !== null && num(team.team_id) === watchedTeamId && !team.eliminated,
    };
  }

  // The tracker's middle column: {kind: 'placement'|'absent'|'pips', text, pips}.
  function trackerStatus(team) {
    if (team.eliminated) return { kind: 'placement', text: num(team.placement) > 0 ? '#' + num(team.placement) : '#-' };
    if (!team.in_match) return { kind: 'absent', text: '—' };
    const pips = (team.players || []).slice(0, 4).map((p) => (p.status === 'dead' ? 'dead' : p.status === 'down' ? 'down' : 'alive'));
    return { kind: 'pips', text: '', pips };
  }

  // The results markup (empty text when the view is hidden).
  function resultsMarkup(doc) {
    const teams = (doc && doc.teams) || [];
    const tournament = (doc && doc.tournament) || {};
    const match = (doc && doc.match) || {};
    if (teams.length === 0 || (!tournament.active && !match.active)) return '';
    const cols = resultColumns(teams, !!match.active);
    const rowsHTML = teams.map((team, i) => {
      const change = rankChange(team, i + 1, !!tournament.active, !!match.active);
      const cells = cols.map((col) => {
        const c = resultCell(team, col);
        return `<td class="res-game${col.current ? ' current' : ''}"><span class="res-top">${esc(c.top)}</span>` +
          (c.bottom ? `<span class="res-bottom">${esc(c.bottom)}</span>` : '') + '</td>';
      }).join('');
      const classes = ['res-row'];
      if (i < 3) classes.push('top3');
      if (team.match_point) classes.push('mp');
      return `<tr class="${classes.join(' ')}" style="--team:${teamColor(team.display_team_id)}">` +
        `<td class="res-pos">${i + 1}</td>` +
        `<td class="res-change${change ? ' ' + change.dir : ''}">${change ? esc(change.text) : ''}</td>` +
        '<td class="res-color"><span></span></td>' +
        `<td class="res-name"><span class="res-name-text">${esc(team.name)}</span>${team.match_point ? '<span class="chip-mp">MATCH POINT</span>' : ''}</td>` +
        cells +
        `<td class="res-total">${esc(num(team.total_points))}</td></tr>`;
    });
    const head = '<tr><th class="res-pos">#</th><th class="res-change"></th><th class="res-color"></th><th class="res-name">TEAM</th>' +
      cols.map((c) => `<th class="res-game${c.current ? ' current' : ''}">${esc(c.label)}</th>`).join('') + '<th class="res-total">PTS</th></tr>';
    const firstCount = Math.ceil(rowsHTML.length / 2);
    const table = (rows) => `<table class="res-table${rows.length > 10 ? ' dense' : ''}"><thead>${head}</thead><tbody>${rows.join('')}</tbody></table>`;
    const tables = table(rowsHTML.slice(0, firstCount)) + (rowsHTML.length > firstCount ? table(rowsHTML.slice(firstCount)) : '');

    const game = gameLabel(tournament);
    const meta = [];
    if (game) meta.push(`<span class="res-meta-game">GAME ${esc(game.number)}${game.total ? ' / ' + esc(game.total) : ''}</span>`);
    meta.push(`<span class="res-meta-state">${!match.active || match.ended ? '終了時点' : '暫定（試合中）'}</span>`);
    if (num(tournament.match_point) > 0) {
      const reached = teams.filter((t) => t.match_point).length;
      meta.push(`<span class="res-meta-mp">マッチポイント ${esc(num(tournament.match_point))}pt</span>`);
      meta.push(`<span class="res-meta-mp">MP到達 ${reached}チーム</span>`);
    }
    const kicker = tournament.active ? 'OVERALL STANDINGS' : 'MATCH RESULTS';
    const title = tournament.active ? text(tournament.name) || '総合順位' : '試合結果';
    return `<header class="res-head"><div class="res-kicker">${kicker}</div><h1 class="res-title">${esc(title)}</h1>` +
      `<div class="res-meta">${meta.join('')}</div></header><div class="res-tables">${tables}</div>`;
  }

  // The document the results and champion views draw: the last final state (a held
  // match that has ended or has its winner) stays on screen after the program lets the
  // match go, until a new match is set up. Returns {kept, shown}.
  function finalState(kept, doc) {
    const match = (doc && doc.match) || {};
    if (!match.active) return { kept, shown: kept || doc };
    return match.ended || num(match.winner_team_id) !== 0 ? { kept: doc, shown: doc } : { kept: null, shown: doc };
  }

  // The champion team of the document, or null.
  function championTeam(doc) {
    const match = (doc && doc.match) || {};
    const winner = num(match.winner_team_id);
    if (!match.active || winner === 0) return null;
    return ((doc && doc.teams) || []).find((t) => num(t.team_id) === winner) || null;
  }

  // The champion markup (empty text while there is no winner).
  function championMarkup(doc) {
    const team = championTeam(doc);
    if (!team) return '';
    const tournament = doc.tournament || {};
    const match = doc.match || {};
    const game = num(tournament.game) > 0 ? `GAME ${num(tournament.game)} ・ ` : '';
    const members = (team.players || []).slice(0, 4).map((p) => '<div class="ch-member">' +
      `<div class="ch-member-name">${esc(p.name)}</div><div class="ch-member-char">${esc(p.character)}</div>` +
      '<div class="ch-member-stats">' +
      `<span><b>${esc(num(p.kills))}</b>KILLS</span><span><b>${esc(num(p.assists))}</b>ASSIST</span><span><b>${esc(num(p.damage))}</b>DAMAGE</span>` +
      '</div></div>').join('');
    const points = [
      `<span>この試合 <b>+${esc(num(team.match_points))}pt</b></span>`,
      `<span>順位ポイント <b>+${esc(num(team.placement_points))}</b></span>`,
      `<span>チームキル <b>${esc(num(team.kills))}</b></span>`,
    ];
    if (tournament.active) {
      const position = doc.teams.indexOf(team) + 1;
      points.push(`<span>総合 <b>${esc(num(team.total_points))}pt（${position}位）</b></span>`);
    }
    return `<div class="ch-card" style="--team:${teamColor(team.display_team_id)}">` +
      '<div class="ch-kicker">CHAMPION</div>' +
      `<h1 class="ch-team">${esc(team.name)}</h1>` +
      `<div class="ch-meta">${esc(game + mapLabel(match))}</div>` +
      `<div class="ch-members">${members}</div>` +
      `<div class="ch-points">${points.join('')}</div></div>`;
  }

  // ---- the sample document of the test mode ----

  const SAMPLE_TEAMS = [
    'Crimson Wolves', 'Azure Foxes', 'Iron Owls', 'Neon Vipers', 'Silver Hawks', 'Golden Bears', 'Frost Lynx',
    'Storm Ravens', 'Jade Tigers', 'Night Mantis', 'Ember Koi', 'Onyx Rams', 'Violet Moths', 'Solar Cranes',
    'Ash Jackals', 'Tidal Orcas', 'Ghost Bison', 'Lunar Hares', 'Copper Eels', 'Static Crows',
  ];
  const SAMPLE_CHARACTERS = ['Vesper', 'Kairo', 'Mireille', 'Tallis', 'Okoye', 'Brannoc'];
  const SAMPLE_NOTICES = [
    { type: 'kill_leader', title: 'キルリーダー', message: '', player_name: 'Wolves_Rin', team_name: 'Crimson Wolves', character: 'Vesper', kills: 7, duration: 5200 },
    { type: 'squad_eliminated', title: 'Ghost Bison が全滅', message: 'Ghost Bison が全滅（14位）', team_name: 'Ghost Bison', placement: 14, duration: 5200 },
    { type: 'ring', title: 'リング 3 縮小開始', message: '1:30 で縮小完了', ring_stage: 3, duration_seconds: 90, duration: 5200 },
    { type: 'match_point', title: 'Azure Foxes マッチポイント到達', message: '総合 42pt（マッチポイント 40pt）', team_name: 'Azure Foxes', points: 42, duration: 5200 },
  ];

  // A small fixed generator, so that the sample looks the same at every start.
  function sampleRandom(seed) {
    let s = seed >>> 0;
    return () => {
      s = (s * 1664525 + 1013904223) >>> 0;
      return s / 4294967296;
    };
  }

  // Ranks and flags of the teams as the server gives them, in rank order.
  function rankTeams(teams, matchPoint, withTournament) {
    const byPrior = teams.slice().sort((a, b) => num(b.prior_points) - num(a.prior_points) || num(a.team_id) - num(b.team_id));
    byPrior.forEach((t, i) => { t.prior_rank = withTournament ? i + 1 : 0; });
    const ranked = sortTeams(teams);
    ranked.forEach((t, i) => {
      t.rank = i + 1;
      t.match_point = matchPoint > 0 && t.total_points >= matchPoint;
    });
    return ranked;
  }

  function sampleDocument(mode, now) {
    const rand = sampleRandom(20260417);
    const matchPoint = 40;
    const teams = SAMPLE_TEAMS.map((name, i) => {
      const teamId = i + 2;
      const history = [101, 102].map((matchId) => {
        const placement = 1 + Math.floor(rand() * 20);
        const kills = Math.floor(rand() * 9);
        return { match_id: matchId, placement, kills, points: kills + Math.max(0, 12 - placement) };
      });
      const eliminated = i >= 14;
      const players = [0, 1, 2].map((k) => {
        const status = eliminated ? 'dead' : (i + k) % 7 === 3 ? 'down' : (i + k) % 5 === 4 ? 'dead' : 'alive';
        const kills = Math.floor(rand() * 4);
        return {
          hash: `sample-${teamId}-${k}`, name: `${name.split(' ')[1]}_${['Rin', 'Kai', 'Sora'][k]}`,
          character: SAMPLE_CHARACTERS[(i + k) % SAMPLE_CHARACTERS.length], status,
          health: status === 'dead' ? 0 : status === 'down' ? 30 : 60 + Math.floor(rand() * 41), max_health: 100,
          shield: status === 'alive' ? 25 * Math.floor(rand() * 5) : 0, shield_max: [50, 75, 100, 125][(i + k) % 4],
          kills, assists: Math.floor(rand() * 3), damage: kills * 180 + Math.floor(rand() * 400),
        };
      });
      const kills = players.reduce((s, p) => s + p.kills, 0);
      const placement = eliminated ? 34 - i : 0;
      const placementPoints = eliminated ? Math.max(0, 12 - placement) : 0;
      const prior = history.reduce((s, g) => s + g.points, 0);
      return {
        team_id: teamId, display_team_id: i + 1, name, players,
        alive: players.filter((p) => p.status !== 'dead').length, downed: players.filter((p) => p.status === 'down').length,
        kills, damage: players.reduce((s, p) => s + p.damage, 0),
        match_points: kills + placementPoints, placement_points: placementPoints, prior_points: prior,
        total_points: prior + kills + placementPoints, placement, eliminated, in_match: true,
        rank: 0, prior_rank: 0, match_point: false, history,
      };
    });
    const ranked = rankTeams(teams, matchPoint, true);
    const match = {
      active: true, ended: false, match_id: 103, map_name: 'mp_rr_tropic_island_mu2', map_display: 'STORM POINT',
      playlist_name: 'Sample Trios', game_state: 'Playing', is_mixtape: false,
      ring: { stage: 3, phase: 'closing', closing_ends_at: now + 75000, shrink_duration: 120 },
      alive_teams: 0, alive_players: 0, total_teams: ranked.length, winner_team_id: 0,
    };
    if (mode === 'champion') {
      const winner = ranked[0];
      winner.placement = 1;
      for (const t of ranked) {
        if (t === winner) continue;
        t.eliminated = true;
        for (const p of t.players) p.status = 'dead';
        t.alive = 0;
      }
      Object.assign(match, { ended: true, winner_team_id: winner.team_id, ring: { stage: 6, phase: 'waiting' } });
    }
    countAlive(match, ranked);
    const watchedTeam = ranked[0];
    const watched = watchedTeam.players.find((p) => p.status !== 'dead') || watchedTeam.players[0];
    return {
      success: true,
      server_time: now,
      settings: { tracker: true, match_bar: true, player: true, inventory: true, toasts: true, side: 'left', scale: 100, accent: DEFAULT_ACCENT, refresh_seconds: 5 },
      tournament: { active: true, name: 'Velmora Sample Cup', game: 3, total_games: 6, match_point: matchPoint },
      teams: ranked,
      match,
      observer: {
        player: watched, observer_hash: 'sample-observer', observer_name: 'Caster', target_hash: watched.hash,
        target_name: watched.name, character: watched.character, team_id: watchedTeam.team_id, team_name: watchedTeam.name,
        teammates: watchedTeam.players.filter((p) => p !== watched),
        inventory: [
          { id: 'backpack', level: 3, quantity: 1 }, { id: 'knockdownshield', level: 2, quantity: 1 },
          { id: 'phoenixkit', level: 0, quantity: 1 }, { id: 'medkit', level: 0, quantity: 2 },
          { id: 'syringe', level: 0, quantity: 4 }, { id: 'shieldbattery', level: 0, quantity: 3 },
          { id: 'shieldcell', level: 0, quantity: 6 }, { id: 'fraggrenade', level: 0, quantity: 2 },
        ],
      },
    };
  }

  function countAlive(match, teams) {
    const inMatch = teams.filter((t) => t.in_match);
    match.alive_teams = inMatch.filter((t) => t.alive > 0).length;
    match.alive_players = inMatch.reduce((s, t) => s + t.alive, 0);
    match.total_teams = inMatch.length;
  }

  // One step of the sample loop: a kill for a random team with a player alive, the
  // teams ranked again, and the ring started again once it has closed.
  function sampleStep(doc, random, now) {
    const alive = doc.teams.filter((t) => t.players.some((p) => p.status === 'alive'));
    if (alive.length > 0) {
      const team = alive[Math.floor(random() * alive.length) % alive.length];
      const player = team.players.find((p) => p.status === 'alive');
      player.kills++;
      player.damage += 150;
      team.kills++;
      team.match_points++;
      team.total_points++;
      doc.teams = rankTeams(doc.teams, num(doc.tournament.match_point), true);
    }
    const ring = doc.match.ring;
    if (ring.phase === 'closing' && ring.closing_ends_at <= now) ring.closing_ends_at = now + ring.shrink_duration * 1000;
    doc.server_time = now;
    return doc;
  }

  return {
    STAGE_WIDTH, STAGE_HEIGHT, DEFAULT_ACCENT, TEAM_COLORS, REFETCH_DELAY_MS, RING_TICK_MS,
    SAMPLE_STEP_MS, TOAST_FADE_MS, SAMPLE_NOTICES,
    teamColor, shieldColor, viewOptions, scaleOption, accentOption, stageScale, clockOffset, formatCountdown,
    ringClock, pollDelayMs, sortTeams, rankChange, resultColumns, resultCell, toastFromNotice, createToastQueue,
    shieldBar, healthPercent, statusSuffix, emblemLetter, inventorySlot, gameLabel, mapLabel, trackerMarks,
    trackerStatus, resultsMarkup, finalState, championTeam, championMarkup, sampleDocument, sampleStep,
  };
});

// ---- the page ----
(function () {
  'use strict';
  if (typeof window === 'undefined' || typeof document === 'undefined' || !window.HudModel) return;
  const M = window.HudModel;
  const V = window.Velmora;
  const params = new URLSearchParams(window.location.search);
  const bodyMode = document.body.getAttribute('data-mode');
  const mode = bodyMode === 'results' || bodyMode === 'champion' ? bodyMode : 'hud';
  const testMode = params.get('test') === '1';
  const observerParam = (params.get('observer') || '').trim();

  const state = {
    doc: null,
    options: M.viewOptions({}, params),
    offset: 0,
    pollTimer: null,
    loading: false,
    loadAgain: false,
    rows: new Map(),
    lastTarget: null,
    lastInventory: null,
    lastMarkup: null,
    finalDoc: null, // the results and champion views: the last ended match's document
    shownDoc: null,
    shownOnce: false,
    liveVisible: false,
    toasts: M.createToastQueue(),
  };

  // Builds an element from a tag with classes ("div.a.b") and children.
  function h(spec, children) {
    const [tag, ...classes] = spec.split('.');
    const node = document.createElement(tag || 'div');
    if (classes.length) node.className = classes.join(' ');
    for (const c of [].concat(children || [])) node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    return node;
  }
  function setText(node, value) {
    const t = value === null || value === undefined ? '' : String(value);
    if (node.textContent !== t) node.textContent = t;
  }
  function setClass(node, name, on) {
    if (node.classList.contains(name) !== !!on) node.classList.toggle(name, !!on);
  }
  function setHidden(node, hidden) {
    if (node.hidden !== !!hidden) node.hidden = !!hidden;
  }
  function setStyle(node, prop, value) {
    if (node.style.getPropertyValue(prop) !== value) node.style.setProperty(prop, value);
  }
  // Plays a one-shot animation class again.
  function replay(node, name) {
    node.classList.remove(name);
    void node.offsetWidth;
    node.classList.add(name);
  }
  // Writes a number; a change bounces the node unless quiet.
  function setNumber(node, value, quiet) {
    const t = String(value);
    if (node.textContent === t) return false;
    const had = node.textContent !== '';
    node.textContent = t;
    if (had && !quiet) replay(node, 'bump');
    return had;
  }

  // ---- stage ----
  const rootNode = document.getElementById('hud-root') || document.body.appendChild(h('div'));
  const stage = h('div.hud-stage');
  stage.classList.add('mode-' + mode);
  rootNode.appendChild(stage);
  function fitStage() {
    stage.style.transform = `scale(${M.stageScale(window.innerWidth, window.innerHeight)})`;
  }
  fitStage();
  window.addEventListener('resize', fitStage);

  function applyOptions() {
    const o = state.options;
    stage.style.setProperty('--accent', o.accent);
    stage.style.setProperty('--hud-scale', String(o.scale));
    setClass(stage, 'side-right', o.side === 'right');
  }

  // ---- HUD mode ----
  let hud = null;
  function buildHUD() {
    const live = h('div.hud-live');
    const waiting = h('div.hud-waiting', ['マッチ待機中（試合が始まると表示されます）']);
    waiting.hidden = true;

    const trackerGame = h('span.trk-game');
    const trackerTitle = h('span.trk-title');
    const trackerAlive = h('span.trk-alive-count');
    const rowsBox = h('div.trk-rows');
    const footerValue = h('span.trk-foot-value');
    const footer = h('div.trk-foot', [h('span.chip-mp', ['MP']), h('span', ['マッチポイント']), footerValue, h('span', ['pt 到達'])]);
    const tracker = h('section.hud-tracker', [
      h('header.trk-head', [trackerGame, trackerTitle, trackerAlive]),
      h('div.trk-cols', [h('span.trk-pos', ['#']), h('span.trk-bar'), h('span.trk-name', ['TEAM']), h('span.trk-status', ['ALIVE']), h('span.trk-k', ['K']), h('span.trk-pts', ['PTS'])]),
      rowsBox, footer,
    ]);

    const barGameValue = h('span.mb-value');
    const barGame = h('div.mb-seg.mb-game', [h('span.mb-label', ['GAME']), barGameValue]);
    const barMap = h('div.mb-seg.mb-map');
    const ringStage = h('span.mb-value');
    const ringState = h('span.mb-ring-state');
    const ringTime = h('span.mb-ring-time');
    const ringFill = h('span.mb-ring-fill');
    const barRing = h('div.mb-seg.mb-ring', [h('span.mb-label', ['RING']), ringStage, ringState, ringTime, h('span.mb-ring-bar', [ringFill])]);
    const aliveTeams = h('span.mb-value');
    const alivePlayers = h('span.mb-value');
    const barAlive = h('div.mb-seg.mb-alive', [h('span.mb-label', ['生存']), aliveTeams, h('span.mb-unit', ['チーム']), alivePlayers, h('span.mb-unit', ['人'])]);
    const matchbar = h('section.hud-matchbar', [barGame, barMap, barRing, barAlive]);

    const toasts = h('div.hud-toasts');

    const inventory = h('div.hud-inventory');
    const cardTeam = h('span.pc-team');
    const cardName = h('div.pc-name');
    const cardChar = h('div.pc-char');
    const emblem = h('div.pc-emblem');
    const shield = h('div.pc-shield');
    const healthFill = h('span.pc-health-fill');
    const kills = h('b');
    const assists = h('b');
    const damage = h('b');
    const mates = h('div.pc-mates');
    const card = h('section.pc-card', [
      emblem,
      h('div.pc-main', [
        h('div.pc-top', [h('span.pc-live', ['● LIVE CAM']), cardTeam]),
        cardName, cardChar, shield, h('div.pc-health', [healthFill]),
      ]),
      h('div.pc-stats', [h('span', [kills, 'KILLS']), h('span', [assists, 'ASSIST']), h('span', [damage, 'DAMAGE'])]),
      mates,
    ]);
    const player = h('div.hud-player', [inventory, card]);

    live.append(tracker, matchbar, toasts, player);
    stage.append(live, waiting);
    live.hidden = true;
    return {
      live, waiting, tracker, trackerGame, trackerTitle, trackerAlive, rowsBox, footer, footerValue,
      matchbar, barGame, barGameValue, barMap, barRing, ringStage, ringState, ringTime, ringFill, barAlive, aliveTeams, alivePlayers,
      toasts, player, inventory, card, cardTeam, cardName, cardChar, emblem, shield, healthFill, kills, assists, damage, mates,
      shieldKey: '', matesKey: '',
    };
  }

  function drawHUD() {
    const doc = state.doc || {};
    const match = doc.match || {};
    const o = state.options;
    const active = !!match.active;
    state.liveVisible = active;
    setHidden(hud.live, !active);
    setHidden(hud.waiting, active || !testMode);
    if (!active) return;
    setHidden(hud.tracker, !o.tracker);
    setHidden(hud.matchbar, !o.matchbar);
    setHidden(hud.toasts, !o.toasts);
    if (o.tracker) drawTracker(doc);
    if (o.matchbar) drawMatchBar(doc);
    drawRing();
    drawPlayer(doc);
  }

  function drawTracker(doc) {
    const teams = doc.teams || [];
    const tournament = doc.tournament || {};
    const match = doc.match || {};
    const game = M.gameLabel(tournament);
    setText(hud.trackerGame, game ? `GAME ${game.number}${game.total ? '/' + game.total : ''}` : '');
    setText(hud.trackerTitle, tournament.active ? '総合順位' : 'チーム順位');
    setText(hud.trackerAlive, `${Number(match.alive_teams) || 0}/${Number(match.total_teams) || 0}`);
    const dense = teams.length > 20;
    setClass(hud.tracker, 'dense', dense);
    const rowHeight = dense ? 18 : 25;
    setStyle(hud.rowsBox, 'height', teams.length * rowHeight + 'px');
    const watched = doc.observer && doc.observer.team_id !== undefined ? Number(doc.observer.team_id) : null;
    const seen = new Set();
    teams.forEach((team, i) => {
      const id = Number(team.team_id);
      seen.add(id);
      let row = state.rows.get(id);
      const fresh = !row;
      if (fresh) {
        row = makeRow();
        row.node.style.transform = `translateY(${i * rowHeight}px)`;
        hud.rowsBox.appendChild(row.node);
        state.rows.set(id, row);
      }
      drawRow(row, team, i, rowHeight, watched, fresh);
    });
    for (const [id, row] of state.rows) {
      if (seen.has(id)) continue;
      row.node.remove();
      state.rows.delete(id);
    }
    setHidden(hud.footer, !(Number(tournament.match_point) > 0));
    setText(hud.footerValue, String(Number(tournament.match_point) || 0));
  }

  function makeRow() {
    const pos = h('span.trk-pos');
    const bar = h('span.trk-bar');
    const name = h('span.trk-name-text');
    const mp = h('span.chip-mp', ['MP']);
    const status = h('span.trk-status');
    const kills = h('span.trk-k');
    const points = h('span.trk-pts');
    const node = h('div.trk-row', [pos, bar, h('span.trk-name', [name, mp]), status, kills, points]);
    return { node, pos, bar, name, mp, status, kills, points, statusKey: '', color: '', y: null };
  }

  function drawRow(row, team, index, rowHeight, watched, fresh) {
    const y = index * rowHeight;
    if (row.y !== y) {
      setStyle(row.node, 'transform', `translateY(${y}px)`);
      row.y = y;
    }
    setText(row.pos, String(index + 1));
    const color = M.teamColor(team.display_team_id);
    if (row.color !== color) {
      row.color = color;
      row.bar.style.background = color;
    }
    setText(row.name, team.name);
    setHidden(row.mp, !team.match_point);
    const st = M.trackerStatus(team);
    const key = st.kind + '|' + st.text + '|' + (st.pips || []).join(',');
    if (row.statusKey !== key) {
      row.statusKey = key;
      row.status.replaceChildren(...(st.kind === 'pips' ? st.pips.map((p) => h('span.pip.' + p)) : [document.createTextNode(st.text)]));
      row.status.className = 'trk-status ' + st.kind;
    }
    setNumber(row.kills, Number(team.kills) || 0, fresh);
    if (setNumber(row.points, Number(team.total_points) || 0, fresh) && !fresh) replay(row.node, 'flash');
    const marks = M.trackerMarks(team, index, watched);
    for (const [name, on] of Object.entries(marks)) setClass(row.node, name, on);
  }

  function drawMatchBar(doc) {
    const match = doc.match || {};
    const game = M.gameLabel(doc.tournament);
    setHidden(hud.barGame, !game);
    if (game) setText(hud.barGameValue, game.number + (game.total ? '/' + game.total : ''));
    setText(hud.barMap, M.mapLabel(match));
    setHidden(hud.barRing, !!match.is_mixtape);
    setHidden(hud.barAlive, !!match.is_mixtape);
    setText(hud.aliveTeams, String(Number(match.alive_teams) || 0));
    setText(hud.alivePlayers, String(Number(match.alive_players) || 0));
  }

  function drawRing() {
    if (!hud || !state.doc) return;
    const match = state.doc.match || {};
    if (!match.active || !state.options.matchbar) return;
    const clock = M.ringClock(match.ring, Date.now(), state.offset);
    setText(hud.ringStage, clock.stage);
    setText(hud.ringState, clock.state);
    setText(hud.ringTime, clock.time);
    setClass(hud.barRing, 'closing', clock.time !== '');
    setStyle(hud.ringFill, 'width', clock.percent.toFixed(1) + '%');
  }

  function drawPlayer(doc) {
    const o = state.options;
    const obs = doc.observer;
    const p = obs && obs.player;
    const showCard = !!(o.player && p);
    setHidden(hud.card, !showCard);
    const items = obs && Array.isArray(obs.inventory) ? obs.inventory : [];
    const showInventory = !!(o.inventory && obs && items.length > 0);
    setHidden(hud.inventory, !showInventory);
    setHidden(hud.player, !showCard && !showInventory);
    if (showInventory) drawInventory(items);
    if (!showCard) return;

    const team = (doc.teams || []).find((t) => Number(t.team_id) === Number(obs.team_id));
    setStyle(hud.player, '--team', M.teamColor(team ? team.display_team_id : 0));
    const target = p.hash || obs.target_hash || '';
    const switched = state.lastTarget !== null && state.lastTarget !== target;
    const quiet = state.lastTarget !== target;
    state.lastTarget = target;
    if (switched) replay(hud.card, 'switching');
    setText(hud.cardTeam, obs.team_name || (team && team.name) || '');
    const name = p.name || obs.target_name || '';
    const character = p.character || obs.character || '';
    setText(hud.cardName, name);
    setText(hud.cardChar, character + M.statusSuffix(p.status));
    setClass(hud.card, 'down', p.status === 'down');
    setClass(hud.card, 'dead', p.status === 'dead');
    setText(hud.emblem, M.emblemLetter(character, name));

    const sh = M.shieldBar(p.shield, p.shield_max);
    const shieldKey = `${sh.segments}|${sh.lit}|${sh.color}`;
    if (hud.shieldKey !== shieldKey) {
      hud.shieldKey = shieldKey;
      setStyle(hud.shield, '--shield', sh.color);
      const segs = [];
      for (let i = 0; i < sh.segments; i++) segs.push(h(i < sh.lit ? 'span.seg.lit' : 'span.seg'));
      hud.shield.replaceChildren(...segs);
    }
    setStyle(hud.healthFill, 'width', M.healthPercent(p.health, p.max_health, p.status).toFixed(1) + '%');
    setNumber(hud.kills, Number(p.kills) || 0, quiet);
    setNumber(hud.assists, Number(p.assists) || 0, quiet);
    setNumber(hud.damage, Number(p.damage) || 0, quiet);

    const mates = (obs.teammates || []).slice(0, 3);
    const matesKey = JSON.stringify(mates.map((m) => [m.name, m.status, M.healthPercent(m.health, m.max_health, m.status)]));
    if (hud.matesKey !== matesKey) {
      hud.matesKey = matesKey;
      if (mates.length === 0) {
        hud.mates.replaceChildren(h('div.pc-mate-none', ['チームメイトなし']));
      } else {
        hud.mates.replaceChildren(...mates.map((m) => {
          const fill = h('span.pc-mate-fill');
          fill.style.width = (m.status === 'down' ? 100 : m.status === 'dead' ? 0 : M.healthPercent(m.health, m.max_health, m.status)).toFixed(1) + '%';
          const node = h('div.pc-mate', [h('span.pc-mate-name', [String(m.name || '')]), h('span.pc-mate-bar', [fill])]);
          if (m.status === 'down') node.classList.add('down');
          if (m.status === 'dead') node.classList.add('dead');
          return node;
        }));
      }
    }
  }

  function drawInventory(items) {
    const key = JSON.stringify(items.map((i) => [i.id, i.level, i.quantity]));
    if (state.lastInventory === key) return;
    state.lastInventory = key;
    hud.inventory.replaceChildren(...items.map((item) => {
      const slot = M.inventorySlot(item);
      const node = h('div.inv-slot.frame-' + slot.frame, [h('span.inv-name', [slot.short]), h('span.inv-count', [slot.count])]);
      node.title = slot.title;
      node.dataset.slot = slot.id;
      return node;
    }));
  }

  // ---- toasts ----
  function takeNotice(raw) {
    let notice;
    try {
      notice = JSON.parse(raw);
    } catch (e) {
      console.warn('HUD notice parse failed', e.message);
      return;
    }
    addToast(M.toastFromNotice(notice));
  }

  function addToast(toast) {
    if (!toast || !hud || !state.options.toasts) return;
    if (!state.liveVisible && !testMode) return;
    state.toasts.push(toast);
    showToasts();
  }

  function showToasts() {
    for (let t = state.toasts.take(); t; t = state.toasts.take()) showToast(t);
  }

  function showToast(t) {
    const timer = h('span.toast-timer');
    timer.style.animationDuration = t.duration + 'ms';
    const side = t.value || t.label ? h('div.toast-side', [h('b', [t.value]), h('span', [t.label])]) : null;
    const node = h('div.toast.kind-' + t.kind, [
      h('div.toast-body', [h('div.toast-kicker', [t.kicker]), h('div.toast-title', [t.title]), t.line ? h('div.toast-line', [t.line]) : h('div.toast-line')]),
      side || h('div.toast-side.empty'),
      timer,
    ]);
    hud.toasts.appendChild(node);
    setTimeout(() => node.classList.add('leaving'), Math.max(0, t.duration - M.TOAST_FADE_MS));
    setTimeout(() => {
      node.remove();
      state.toasts.done();
      showToasts();
    }, t.duration);
  }

  // ---- results and champion ----
  let view = null;
  function drawMarkupView(markup) {
    setHidden(view, markup === '');
    if (markup === state.lastMarkup) return;
    state.lastMarkup = markup;
    view.innerHTML = markup;
    if (markup !== '' && !state.shownOnce) {
      state.shownOnce = true;
      view.classList.add('enter');
    }
  }

  let waitingText = null;
  function drawResults() {
    const markup = M.resultsMarkup(state.shownDoc);
    drawMarkupView(markup);
    setHidden(waitingText, markup !== '' || !testMode);
  }

  function drawChampion() {
    const markup = M.championMarkup(state.shownDoc);
    drawMarkupView(markup);
    setHidden(waitingText, markup !== '' || !testMode);
  }

  function draw() {
    if (mode === 'hud') drawHUD();
    else if (mode === 'results') drawResults();
    else drawChampion();
  }

  // ---- data ----
  function takeDocument(doc) {
    state.doc = doc;
    const final = M.finalState(state.finalDoc, doc);
    state.finalDoc = final.kept;
    state.shownDoc = final.shown;
    state.offset = M.clockOffset(doc.server_time, Date.now());
    state.options = M.viewOptions(doc.settings, params);
    applyOptions();
    draw();
  }

  async function load() {
    if (state.loading) {
      state.loadAgain = true;
      return;
    }
    state.loading = true;
    try {
      const route = '/api/overlay/hud-data' + (observerParam ? '?observer=' + encodeURIComponent(observerParam) : '');
      const response = await fetch(route, { cache: 'no-store' });
      const reply = await V.readReply(response);
      const data = reply.data;
      if (response.ok && data && typeof data === 'object' && data.success !== false) {
        takeDocument(data);
      } else {
        console.warn('HUD data failed', response.status);
        // A restarted program has a new token; the page reads it again from itself.
        if (response.status === 403 && (await V.reloadPageToken(window))) state.loadAgain = true;
      }
    } catch (e) {
      console.warn('HUD data failed', e && e.message);
    } finally {
      state.loading = false;
      clearTimeout(state.pollTimer);
      state.pollTimer = setTimeout(load, M.pollDelayMs(state.doc));
      if (state.loadAgain) {
        state.loadAgain = false;
        refetch();
      }
    }
  }

  // One load shortly after the first request; requests in between add nothing.
  const refetch = V.coalesce(load, M.REFETCH_DELAY_MS);

  // ---- start ----
  if (mode === 'hud') {
    hud = buildHUD();
  } else {
    view = h('div.hud-view.' + (mode === 'results' ? 'hud-results' : 'hud-champion'));
    view.hidden = true;
    waitingText = h('div.hud-waiting', [mode === 'results'
      ? '表示できる順位がありません（大会をアクティブにするか、試合を開始してください）'
      : 'チャンピオン決定待ち（勝利チームが決まると表示されます）']);
    waitingText.hidden = !testMode;
    stage.append(view, waitingText);
  }
  applyOptions();
  if (mode === 'hud') setInterval(drawRing, M.RING_TICK_MS);

  if (testMode) {
    takeDocument(M.sampleDocument(mode, Date.now()));
    if (mode === 'hud') {
      let step = 0;
      setInterval(() => {
        step++;
        takeDocument(M.sampleStep(state.doc, Math.random, Date.now()));
        if (step % 2 === 0) addToast(M.toastFromNotice(M.SAMPLE_NOTICES[(step / 2 - 1) % M.SAMPLE_NOTICES.length]));
      }, M.SAMPLE_STEP_MS);
    }
  } else {
    load();
    // Signals sent while the socket was down are lost, so a socket that opens again
    // loads once more.
    let opened = false;
    V.keepOverlaySocket('/overlay/hud/ws', {
      onMessage: () => refetch(),
      onOpen: () => {
        if (opened) refetch();
        opened = true;
      },
    });
    if (mode === 'hud') V.keepOverlaySocket('/overlay/ws', { onMessage: (data) => takeNotice(typeof data === 'string' ? data : '') });
  }
})();
