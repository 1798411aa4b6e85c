// The broadcast HUD page, one 1920×1080 browser source in three modes: "hud" (team
// tracker, match bar with the ring clock, the watched player's card with inventory,
// and event toasts), "results" (overall standings between games) and "champion" (the
// winning team). It draws the HUD data of /api/overlay/hud-data, fetches it again when
// a "hud_update" signal arrives, and in the HUD mode turns event notices into toasts.
// "?test=1" draws a sample of 20 teams without any request.
//
// The rules are in hud-model.js, the results and champion views in hud-results.js;
// this module draws the page (start()). The page is redrawn in place: tracker rows are
// reused and slid, texts are written only when they change, and the results and
// champion views are replaced only when their content changes, so a page left open for
// hours does not grow.
import { el, coalesce, keepOverlaySocket } from '../common.js';
import { request, readReply } from '../request.js';
import * as M from './hud-model.js';
import { resultsView, championView } from './hud-results.js';

// True when two lists of nodes (or null) are equal node by node.
function sameNodes(a, b) {
  if (a === undefined) return false;
  if (a === null || b === null) return a === b;
  return a.length === b.length && a.every((n, i) => n.isEqualNode(b[i]));
}

export function start() {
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
    lastView: undefined,
    finalDoc: null, // the results and champion views: the last ended match's document
    shownDoc: null,
    shownOnce: false,
    liveVisible: false,
    toasts: M.createToastQueue(),
  };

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
  const rootNode = document.getElementById('hud-root') || document.body.appendChild(el('div'));
  const stage = el('div.hud-stage');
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
    const live = el('div.hud-live');
    const waiting = el('div.hud-waiting', ['マッチ待機中（試合が始まると表示されます）']);
    waiting.hidden = true;

    const trackerGame = el('span.trk-game');
    const trackerTitle = el('span.trk-title');
    const trackerAlive = el('span.trk-alive-count');
    const rowsBox = el('div.trk-rows');
    const footerValue = el('span.trk-foot-value');
    const footer = el('div.trk-foot', [el('span.chip-mp', ['MP']), el('span', ['マッチポイント']), footerValue, el('span', ['pt 到達'])]);
    const tracker = el('section.hud-tracker', [
      el('header.trk-head', [trackerGame, trackerTitle, trackerAlive]),
      el('div.trk-cols', [el('span.trk-pos', ['#']), el('span.trk-bar'), el('span.trk-name', ['TEAM']), el('span.trk-status', ['ALIVE']), el('span.trk-k', ['K']), el('span.trk-pts', ['PTS'])]),
      rowsBox, footer,
    ]);

    const barGameValue = el('span.mb-value');
    const barGame = el('div.mb-seg.mb-game', [el('span.mb-label', ['GAME']), barGameValue]);
    const barMap = el('div.mb-seg.mb-map');
    const ringStage = el('span.mb-value');
    const ringState = el('span.mb-ring-state');
    const ringTime = el('span.mb-ring-time');
    const ringFill = el('span.mb-ring-fill');
    const barRing = el('div.mb-seg.mb-ring', [el('span.mb-label', ['RING']), ringStage, ringState, ringTime, el('span.mb-ring-bar', [ringFill])]);
    const aliveTeams = el('span.mb-value');
    const alivePlayers = el('span.mb-value');
    const barAlive = el('div.mb-seg.mb-alive', [el('span.mb-label', ['生存']), aliveTeams, el('span.mb-unit', ['チーム']), alivePlayers, el('span.mb-unit', ['人'])]);
    const matchbar = el('section.hud-matchbar', [barGame, barMap, barRing, barAlive]);

    const toasts = el('div.hud-toasts');

    const inventory = el('div.hud-inventory');
    const cardTeam = el('span.pc-team');
    const cardName = el('div.pc-name');
    const cardChar = el('div.pc-char');
    const emblem = el('div.pc-emblem');
    const shield = el('div.pc-shield');
    const healthFill = el('span.pc-health-fill');
    const kills = el('b');
    const assists = el('b');
    const damage = el('b');
    const mates = el('div.pc-mates');
    const card = el('section.pc-card', [
      emblem,
      el('div.pc-main', [
        el('div.pc-top', [el('span.pc-live', ['● LIVE CAM']), cardTeam]),
        cardName, cardChar, shield, el('div.pc-health', [healthFill]),
      ]),
      el('div.pc-stats', [el('span', [kills, 'KILLS']), el('span', [assists, 'ASSIST']), el('span', [damage, 'DAMAGE'])]),
      mates,
    ]);
    const player = el('div.hud-player', [inventory, card]);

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
    const pos = el('span.trk-pos');
    const bar = el('span.trk-bar');
    const name = el('span.trk-name-text');
    const mp = el('span.chip-mp', ['MP']);
    const status = el('span.trk-status');
    const kills = el('span.trk-k');
    const points = el('span.trk-pts');
    const node = el('div.trk-row', [pos, bar, el('span.trk-name', [name, mp]), status, kills, points]);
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
      row.status.replaceChildren(...(st.kind === 'pips' ? st.pips.map((p) => el('span.pip.' + p)) : [document.createTextNode(st.text)]));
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
      for (let i = 0; i < sh.segments; i++) segs.push(el(i < sh.lit ? 'span.seg.lit' : 'span.seg'));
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
        hud.mates.replaceChildren(el('div.pc-mate-none', ['チームメイトなし']));
      } else {
        hud.mates.replaceChildren(...mates.map((m) => {
          const fill = el('span.pc-mate-fill');
          fill.style.width = (m.status === 'down' ? 100 : m.status === 'dead' ? 0 : M.healthPercent(m.health, m.max_health, m.status)).toFixed(1) + '%';
          const node = el('div.pc-mate', [el('span.pc-mate-name', [String(m.name || '')]), el('span.pc-mate-bar', [fill])]);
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
      const node = el('div.inv-slot.frame-' + slot.frame, [el('span.inv-name', [slot.short]), el('span.inv-count', [slot.count])]);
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
    const timer = el('span.toast-timer');
    timer.style.animationDuration = t.duration + 'ms';
    const side = t.value || t.label ? el('div.toast-side', [el('b', [t.value]), el('span', [t.label])]) : null;
    const node = el('div.toast.kind-' + t.kind, [
      el('div.toast-body', [el('div.toast-kicker', [t.kicker]), el('div.toast-title', [t.title]), t.line ? el('div.toast-line', [t.line]) : el('div.toast-line')]),
      side || el('div.toast-side.empty'),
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
  // Draws the results or champion nodes (null hides the view); nodes equal to the ones
  // shown leave the page untouched.
  function drawNodesView(nodes) {
    setHidden(view, nodes === null);
    if (sameNodes(state.lastView, nodes)) return;
    state.lastView = nodes;
    view.replaceChildren(...(nodes || []));
    if (nodes !== null && !state.shownOnce) {
      state.shownOnce = true;
      view.classList.add('enter');
    }
  }

  let waitingText = null;
  function drawResults() {
    const nodes = resultsView(state.shownDoc);
    drawNodesView(nodes);
    setHidden(waitingText, nodes !== null || !testMode);
  }

  function drawChampion() {
    const nodes = championView(state.shownDoc);
    drawNodesView(nodes);
    setHidden(waitingText, nodes !== null || !testMode);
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
      // A restarted program has a new token; the page reads it again from itself.
      const response = await request(route, { cache: 'no-store' }, { renewToken: true });
      const reply = await readReply(response);
      const data = reply.data;
      if (response.ok && data && typeof data === 'object' && data.success !== false) {
        takeDocument(data);
      } else {
        console.warn('HUD data failed', response.status);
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
  const refetch = coalesce(load, M.REFETCH_DELAY_MS);

  // ---- start ----
  if (mode === 'hud') {
    hud = buildHUD();
  } else {
    view = el('div.hud-view.' + (mode === 'results' ? 'hud-results' : 'hud-champion'));
    view.hidden = true;
    waitingText = el('div.hud-waiting', [mode === 'results'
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
    keepOverlaySocket('/overlay/hud/ws', {
      onMessage: () => refetch(),
      onOpen: () => {
        if (opened) refetch();
        opened = true;
      },
    });
    if (mode === 'hud') keepOverlaySocket('/overlay/ws', { onMessage: (data) => takeNotice(typeof data === 'string' ? data : '') });
  }
}
