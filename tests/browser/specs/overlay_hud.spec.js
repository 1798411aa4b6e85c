// The broadcast HUD page in its three modes at the browser source size of 1920×1080:
// the test-mode samples, a match played through the fake game, a page left open through
// many refresh signals, and a program restart under an open page.
'use strict';
const { test, expect } = require('../support/fixtures');
const { connectGame, waitFor } = require('../support/velmora');
const { installClock, stopClock, afterPageWaits } = require('../support/clock');

test.use({ viewport: { width: 1920, height: 1080 } });

// The tracker rows from top to bottom as they stand on screen: [position, name, points].
function trackerOrder(page) {
  return page.locator('.trk-row').evaluateAll((rows) => rows
    .map((r) => ({ top: r.getBoundingClientRect().top, row: [Number(r.querySelector('.trk-pos').textContent), r.querySelector('.trk-name-text').textContent, Number(r.querySelector('.trk-pts').textContent)] }))
    .sort((a, b) => a.top - b.top)
    .map((r) => r.row));
}
const trackerNames = async (page) => (await trackerOrder(page)).map((r) => r[1]);

// Records every request and WebSocket the page opens.
function watchTraffic(page) {
  const seen = [];
  page.on('request', (r) => seen.push(r.url()));
  page.on('websocket', (ws) => seen.push(ws.url()));
  return seen;
}

test('each mode draws its 20-team sample in test mode without asking the program', async ({ page, velmora, pageErrors }) => {
  const traffic = watchTraffic(page);

  await installClock(page);
  await page.goto(velmora.url + '/overlay/hud?test=1');
  await expect(page).toHaveTitle('Hollowfall 配信HUD');
  const rows = page.locator('.trk-row');
  await expect(rows).toHaveCount(20);
  await expect(page.locator('.trk-title')).toHaveText('総合順位');
  await expect(page.locator('.trk-game')).toHaveText('GAME 3/6');
  await expect(page.locator('.trk-foot')).toContainText('マッチポイント40pt 到達');
  await expect(page.locator('.mb-map')).toHaveText('STORM POINT');
  await expect(page.locator('.mb-ring-state')).toHaveText('縮小中');
  await expect(page.locator('.mb-ring-time')).toHaveText(/^1:\d\d$/);
  await expect(page.locator('.pc-card')).toBeVisible();
  await expect(page.locator('.pc-live')).toHaveText('● LIVE CAM');
  await expect(page.locator('.inv-slot')).toHaveCount(8);
  await expect(page.locator('.inv-slot[data-slot=backpack]')).toHaveClass(/frame-purple/);
  await expect(page.locator('.hud-stage')).toHaveCSS('transform', 'matrix(1, 0, 0, 1, 0, 0)');
  // A smaller browser source scales the whole stage.
  await page.setViewportSize({ width: 960, height: 600 });
  await expect(page.locator('.hud-stage')).toHaveCSS('transform', 'matrix(0.5, 0, 0, 0.5, 0, 0)');
  await page.setViewportSize({ width: 1920, height: 1080 });
  // The rows stand in the order of their total points, numbered from the top.
  await expect.poll(async () => {
    const order = await trackerOrder(page);
    const points = order.map((r) => r[2]);
    return order.map((r) => r[0]).join() === order.map((_, i) => i + 1).join() && points.join() === [...points].sort((a, b) => b - a).join();
  }).toBe(true);
  // The sample loop adds kills every 2.6 s of the page's clock and shows its notices as
  // toasts, the kill leader's at every eighth step: the clock stopped, the test moves it
  // on step by step until that toast shows.
  await stopClock(page);
  const leaderToast = page.locator('.toast.kind-leader .toast-kicker');
  for (let step = 0; step < 8 && (await leaderToast.count()) === 0; step++) await page.clock.runFor(2600);
  await expect(leaderToast).toHaveText('KILL LEADER');
  await page.clock.resume();

  // URL options win over the sample's settings.
  await page.goto(velmora.url + '/overlay/hud?test=1&parts=tracker,toasts&side=right&scale=1.1&accent=45d8ff');
  await expect(rows).toHaveCount(20);
  await expect(page.locator('.hud-matchbar')).toBeHidden();
  await expect(page.locator('.hud-player')).toBeHidden();
  const stage = page.locator('.hud-stage');
  await expect(stage).toHaveClass(/side-right/);
  expect(await stage.evaluate((n) => [n.style.getPropertyValue('--accent'), n.style.getPropertyValue('--hud-scale')])).toEqual(['#45d8ff', '1.1']);
  const box = await page.locator('.hud-tracker').boundingBox();
  expect(Math.round(1920 - (box.x + box.width))).toBe(30);

  await page.goto(velmora.url + '/overlay/results?test=1');
  await expect(page.locator('.res-row')).toHaveCount(20);
  await expect(page.locator('.res-table')).toHaveCount(2);
  await expect(page.locator('.res-kicker')).toHaveText('OVERALL STANDINGS');
  await expect(page.locator('.res-title')).toHaveText('Velmora Sample Cup');
  await expect(page.locator('.res-table').first().locator('thead th.res-game')).toHaveText(['G1', 'G2', 'G3']);
  await expect(page.locator('.res-meta-state')).toHaveText('暫定（試合中）');
  await expect(page.locator('.res-change').filter({ hasText: /^[▲▼―]/ })).toHaveCount(20);

  await page.goto(velmora.url + '/overlay/champion?test=1');
  await expect(page.locator('.ch-kicker')).toHaveText('CHAMPION');
  await expect(page.locator('.ch-team')).toHaveText('Ember Koi');
  await expect(page.locator('.ch-member')).toHaveCount(3);
  await expect(page.locator('.ch-meta')).toHaveText('GAME 3 ・ STORM POINT');
  await expect(page.locator('.ch-points')).toContainText('総合 31pt（1位）');

  const asked = traffic.filter((u) => u.includes('/api/') || u.startsWith('ws'));
  expect(asked).toEqual([]);
});

const fs = require('node:fs');
const path = require('node:path');

// Starts the program again with these overlay settings in its configuration folder. A
// long refresh keeps the page's own polling out of the way, so what the page shows after
// an event came through a "hud_update" signal.
async function restartWithSettings(velmora, settings) {
  await velmora.stop();
  const dir = path.join(velmora.dataDir, 'config');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'overlay_settings.json'), JSON.stringify(settings, null, 2) + '\n');
  await velmora.start();
}

const TEAMS = [['Wolves', 2], ['Foxes', 3], ['Owls', 4]];
const player = (team, k) => ({ nucleusHash: `${team[0]}-${k}`, name: `${team[0]}_${k}`, teamId: team[1], teamName: team[0], character: 'Vesper', squadIndex: k });

// A match of three teams of two through the fake game.
async function startMatch(game, teams = TEAMS) {
  await game.event('MatchSetup', { map: 'mp_rr_tropic_island_mu2', playlistName: 'Trios' });
  for (const team of teams) for (const k of [0, 1]) await game.event('PlayerConnected', { player: player(team, k) });
}

function kill(game, attacker, victim) {
  return game.event('PlayerKilled', { attacker, victim, weapon: 'R-301' });
}

// Counts the page's elements, pending timeouts, intervals and event listeners.
async function pageLoad(page) {
  return page.evaluate(() => ({
    nodes: document.getElementsByTagName('*').length,
    timeouts: window.__hudProbe.timeouts.size,
    intervals: window.__hudProbe.intervals.size,
    listeners: window.__hudProbe.listeners,
  }));
}

// Installed before the page's scripts (after the page's clock): tracks timers and
// listeners, and records every toast shown as [kicker, title].
function probeScript() {
  const probe = { timeouts: new Set(), intervals: new Set(), listeners: 0, toasts: [] };
  window.__hudProbe = probe;
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.classList && n.classList.contains('toast')) probe.toasts.push([n.querySelector('.toast-kicker').textContent, n.querySelector('.toast-title').textContent]);
      }
    }
  }).observe(document, { childList: true, subtree: true });
  const setT = window.setTimeout.bind(window);
  const clearT = window.clearTimeout.bind(window);
  window.setTimeout = (fn, ms, ...args) => {
    const id = setT((...a) => {
      probe.timeouts.delete(id);
      if (typeof fn === 'function') fn(...a);
    }, ms, ...args);
    probe.timeouts.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    probe.timeouts.delete(id);
    clearT(id);
  };
  const setI = window.setInterval.bind(window);
  const clearI = window.clearInterval.bind(window);
  window.setInterval = (...args) => {
    const id = setI(...args);
    probe.intervals.add(id);
    return id;
  };
  window.clearInterval = (id) => {
    probe.intervals.delete(id);
    clearI(id);
  };
  const add = EventTarget.prototype.addEventListener;
  const remove = EventTarget.prototype.removeEventListener;
  EventTarget.prototype.addEventListener = function (...args) {
    probe.listeners++;
    return add.apply(this, args);
  };
  EventTarget.prototype.removeEventListener = function (...args) {
    probe.listeners--;
    return remove.apply(this, args);
  };
}

const trackerRow = (page, name) => page.locator('.trk-row', { has: page.locator('.trk-name-text', { hasText: new RegExp('^' + name + '$') }) });

test('the HUD follows a match played through the fake game and stays the same size through many updates', async ({ page, velmora, pageErrors }) => {
  await restartWithSettings(velmora, { refresh_seconds: 60 });
  const game = await connectGame(velmora);
  try {
    await installClock(page);
    await page.addInitScript(probeScript);
    await page.goto(velmora.url + '/overlay/hud');
    // No match: the page stays empty and transparent.
    await expect(page.locator('.hud-live')).toBeHidden();
    await expect(page.locator('.hud-waiting')).toBeHidden();
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgba(0, 0, 0, 0)');

    await startMatch(game);
    // Equal points and kills: the smaller team id first.
    await expect.poll(() => trackerNames(page)).toEqual(['Wolves', 'Foxes', 'Owls']);
    await expect(page.locator('.trk-title')).toHaveText('チーム順位');
    await expect(page.locator('.trk-alive-count')).toHaveText('3/3');
    await expect(page.locator('.mb-map')).toHaveText('STORM POINT');
    await expect(trackerRow(page, 'Wolves').locator('.pip.alive')).toHaveCount(2);

    // A kill: the victim's pip dies, the killer's team counts it and moves to the top,
    // the victim's team (points for a death taken off) to the bottom.
    await kill(game, player(TEAMS[2], 0), player(TEAMS[0], 1));
    await expect(trackerRow(page, 'Owls').locator('.trk-k')).toHaveText('1');
    await expect(trackerRow(page, 'Wolves').locator('.pip.dead')).toHaveCount(1);
    await expect.poll(() => trackerNames(page)).toEqual(['Owls', 'Foxes', 'Wolves']);
    await expect(trackerRow(page, 'Owls').locator('.trk-pos')).toHaveText('1');

    // The observer watches a player: the card shows them with their teammate.
    await game.event('ObserverSwitched', { observer: { nucleusHash: 'obs', name: 'Caster', teamId: 1 }, target: player(TEAMS[1], 0) });
    await expect(page.locator('.pc-name')).toHaveText('Foxes_0');
    await expect(page.locator('.pc-team')).toHaveText('Foxes');
    await expect(page.locator('.pc-mate-name')).toHaveText(['Foxes_1']);
    await expect(trackerRow(page, 'Foxes')).toHaveClass(/watched/);

    const before = await pageLoad(page);
    // Many refreshes: kills back and forth, and the camera moving between two players.
    const tally = new Map();
    for (let i = 0; i < 16; i++) {
      const [att, vic] = i % 2 === 0 ? [player(TEAMS[1], 1), player(TEAMS[2], 1)] : [player(TEAMS[2], 1), player(TEAMS[1], 1)];
      await kill(game, att, vic);
      const team = i % 2 === 0 ? 'Foxes' : 'Owls';
      tally.set(team, (tally.get(team) || 0) + 1);
      if (i % 6 === 5) {
        await game.event('ObserverSwitched', { observer: { nucleusHash: 'obs', name: 'Caster', teamId: 1 }, target: player(TEAMS[1], (i / 6) % 2 === 0 ? 1 : 0) });
      }
      await expect(trackerRow(page, team).locator('.trk-k')).toHaveText(String(tally.get(team) + (team === 'Owls' ? 1 : 0)));
      if (i === 4) {
        // The third kill of one player makes the kill leader; kill notices show no toast.
        await expect.poll(() => page.evaluate(() => window.__hudProbe.toasts)).toEqual([['KILL LEADER', 'Foxes_1']]);
      }
    }
    // Each toast leaves after its time on the page's clock, and the next waiting one shows.
    await afterPageWaits(page, 5200, () => page.locator('.toast').count()).toBe(0);
    const after = await pageLoad(page);
    expect(after.nodes).toBeLessThanOrEqual(before.nodes);
    expect(after.listeners).toBe(before.listeners);
    expect(after.intervals).toBe(1);
    expect(after.timeouts).toBeLessThanOrEqual(2);
  } finally {
    await game.close();
  }
});

test('a program restart under an open HUD page: the page comes back by itself', async ({ page, velmora, pageErrors }) => {
  // While the program is down the browser reports the refused connections, and the old
  // token is refused once before the page reads the new one.
  pageErrors.allow(/ERR_CONNECTION_REFUSED|WebSocket connection to .* failed|status of 403/);
  await restartWithSettings(velmora, { refresh_seconds: 60 });
  let game = await connectGame(velmora);
  try {
    await installClock(page);
    await page.goto(velmora.url + '/overlay/hud');
    await page.evaluate(() => { window.__sameDocument = true; });
    await startMatch(game);
    await expect(page.locator('.trk-row')).toHaveCount(3);

    await game.close();
    await velmora.stop();
    // Down: what was drawn stays, and nothing shows an error.
    await expect(page.locator('.trk-row')).toHaveCount(3);
    await expect(page.locator('body')).not.toContainText(/error|エラー/i);

    await velmora.start();
    game = await connectGame(velmora);
    await startMatch(game, [['Herons', 5], ['Lynx', 6]]);
    // The page's socket tries again 2 s after each drop: its clock is moved over that wait.
    await afterPageWaits(page, 2000, () => trackerNames(page), { timeout: 15_000 }).toEqual(['Herons', 'Lynx']);
    expect(await page.evaluate(() => window.__sameDocument)).toBe(true);
  } finally {
    await game.close();
  }
});

test('the results and champion pages draw a match played through the fake game', async ({ page, velmora, game, pageErrors }) => {
  const teams = [['Herons', 5], ['Lynx', 6]];
  await startMatch(game, teams);
  await page.goto(velmora.url + '/overlay/results');
  await expect(page.locator('.res-kicker')).toHaveText('MATCH RESULTS');
  await expect(page.locator('.res-title')).toHaveText('試合結果');
  await expect(page.locator('.res-row .res-name-text')).toHaveText(['Herons', 'Lynx']);
  // Two rows: one table each side.
  await expect(page.locator('.res-table')).toHaveCount(2);
  await expect(page.locator('.res-table').first().locator('thead th.res-game')).toHaveText(['G1']);
  await expect(page.locator('.res-row').first().locator('.res-game .res-top')).toHaveText('LIVE');
  await expect(page.locator('.res-meta-state')).toHaveText('暫定（試合中）');

  const champion = await page.context().newPage();
  await champion.goto(velmora.url + '/overlay/champion');
  await expect(champion.locator('.hud-champion')).toBeHidden();
  await expect(champion.locator('.hud-waiting')).toBeHidden();
  // Both players of the second team fall: the first is the last team standing.
  for (const k of [0, 1]) await kill(game, player(teams[0], 0), player(teams[1], k));
  await expect(champion.locator('.ch-team')).toHaveText('Herons');
  await expect(champion.locator('.ch-member-name')).toHaveText(['Herons_0', 'Herons_1']);
  await expect(champion.locator('.ch-meta')).toHaveText('STORM POINT');
  await expect(champion.locator('.ch-points')).toContainText('チームキル 2');
  await expect(page.locator('.res-row').nth(1).locator('.res-name-text')).toHaveText('Lynx');
  await champion.close();
});

test('more than 20 teams: dense tracker rows and dense results tables', async ({ page, velmora, game, pageErrors }) => {
  await game.event('MatchSetup', { map: 'mp_rr_divided_moon', playlistName: 'Solos' });
  for (let t = 2; t <= 22; t++) await game.event('PlayerConnected', { player: { nucleusHash: 'p' + t, name: 'P' + t, teamId: t, teamName: 'T' + t } });
  await page.goto(velmora.url + '/overlay/hud');
  await expect(page.locator('.trk-row')).toHaveCount(21);
  await expect(page.locator('.hud-tracker')).toHaveClass(/dense/);
  expect(Math.round((await page.locator('.trk-row').first().boundingBox()).height)).toBe(18);
  await expect(page.locator('.mb-map')).toHaveText('BROKEN MOON');

  await page.goto(velmora.url + '/overlay/results');
  const tables = page.locator('.res-table');
  await expect(tables.nth(0).locator('.res-row')).toHaveCount(11);
  await expect(tables.nth(1).locator('.res-row')).toHaveCount(10);
  await expect(tables.nth(0)).toHaveClass(/dense/);
  await expect(tables.nth(1)).not.toHaveClass(/dense/);
});

test('the champion and results pages keep the ended match on screen until the next match is set up', async ({ page, velmora, pageErrors }) => {
  // A short refresh: the pages see the program let the ended match go within seconds.
  await restartWithSettings(velmora, { refresh_seconds: 2 });
  const game = await connectGame(velmora);
  try {
    const teams = [['Herons', 5], ['Lynx', 6]];
    await startMatch(game, teams);
    await page.goto(velmora.url + '/overlay/results');
    const champion = await page.context().newPage();
    await champion.goto(velmora.url + '/overlay/champion');
    for (const k of [0, 1]) await kill(game, player(teams[0], 0), player(teams[1], k));
    await game.event('MatchStateEnd', { timestamp: Math.floor(Date.now() / 1000), state: 'Resolution', winners: [player(teams[0], 0), player(teams[0], 1)] });
    await expect(champion.locator('.ch-team')).toHaveText('Herons');
    await expect(page.locator('.res-meta-state')).toHaveText('終了時点');

    // The program no longer holds the match; both pages have read that since.
    await waitFor(async () => (await velmora.api('GET', '/api/overlay/hud-data')).json.match.active === false,
      { timeoutMs: 30_000, what: 'the ended match to be let go' });
    const idle = (p) => p.waitForResponse(async (r) => r.url().includes('/api/overlay/hud-data') && (await r.json()).match.active === false);
    await Promise.all([idle(page), idle(champion)]);
    await champion.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    await expect(champion.locator('.hud-champion')).toBeVisible();
    await expect(champion.locator('.ch-team')).toHaveText('Herons');
    await expect(champion.locator('.ch-points')).toContainText('チームキル 2');
    await expect(page.locator('.hud-results')).toBeVisible();
    await expect(page.locator('.res-row .res-name-text')).toHaveText(['Herons', 'Lynx']);

    // The next match's setup clears the champion; the results follow the new match.
    await startMatch(game, [['Owls', 4], ['Wolves', 2]]);
    await expect(champion.locator('.hud-champion')).toBeHidden();
    await expect(page.locator('.res-row .res-name-text')).toHaveText(['Wolves', 'Owls']);
    await expect(page.locator('.res-meta-state')).toHaveText('暫定（試合中）');
    await champion.close();
  } finally {
    await game.close();
  }
});

// The kills and points of every tracker row: each number inside its own cell, and
// between the kills and the points at least the width of one digit.
async function trackerNumberSpacing(page) {
  return page.locator('.trk-row').evaluateAll((rows) => rows.map((row) => {
    const textBox = (n) => {
      const range = document.createRange();
      range.selectNodeContents(n);
      return range.getBoundingClientRect();
    };
    const k = row.querySelector('.trk-k');
    const p = row.querySelector('.trk-pts');
    const [kc, pc, kt, pt] = [k.getBoundingClientRect(), p.getBoundingClientRect(), textBox(k), textBox(p)];
    const inside = (t, c) => t.left >= c.left - 0.5 && t.right <= c.right + 0.5;
    const digit = pt.width / Math.max(1, p.textContent.replace('-', '').length);
    return { text: k.textContent + ' ' + p.textContent, fits: inside(kt, kc) && inside(pt, pc), spaced: pt.left - kt.right >= digit };
  }));
}

test('tracker numbers fit their cells with clear space between kills and points, in normal and dense rows', async ({ page, velmora, game, pageErrors }) => {
  // 128 points a kill and 2 off for a death: 15 kills and one death make 1918 points.
  const settings = await velmora.api('PUT', '/api/points/settings', { basic_points: { kill: 128 }, penalty_points: { death: -2 } });
  expect(settings.status, settings.text).toBe(200);
  const solo = (t) => ({ nucleusHash: 'p' + t, name: 'P' + t, teamId: t, teamName: 'T' + t, character: 'Vesper', squadIndex: 0 });
  const scorers = [0, 1].map((k) => ({ nucleusHash: 'sc' + k, name: 'Scorer' + k, teamId: 2, teamName: 'Scorers', character: 'Vesper', squadIndex: k }));
  await game.event('MatchSetup', { map: 'mp_rr_divided_moon', playlistName: 'Duos' });
  for (const p of scorers) await game.event('PlayerConnected', { player: p });
  for (let t = 3; t <= 21; t++) await game.event('PlayerConnected', { player: solo(t) });
  for (let t = 3; t <= 17; t++) await kill(game, scorers[0], solo(t));
  await kill(game, solo(18), scorers[1]);

  await page.goto(velmora.url + '/overlay/hud');
  const scorerRow = trackerRow(page, 'Scorers');
  for (const [teams, dense] of [[20, false], [21, true]]) {
    if (dense) await game.event('PlayerConnected', { player: solo(22) });
    await expect(page.locator('.trk-row')).toHaveCount(teams);
    await expect(page.locator('.hud-tracker')).toHaveClass(dense ? /dense/ : /^((?!dense).)*$/);
    await expect(scorerRow.locator('.trk-k')).toHaveText('15');
    await expect(scorerRow.locator('.trk-pts')).toHaveText('1918');
    // The rows have settled: no bounce or slide is running.
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    const spacing = await trackerNumberSpacing(page);
    expect(spacing.filter((r) => !r.fits || !r.spaced), `${teams} teams`).toEqual([]);
    expect(spacing.map((r) => r.text)).toContain('15 1918');
  }
});
