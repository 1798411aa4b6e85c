// Test fixtures: `velmora` (a fresh program per test), `game` (the fake game, started
// on first use), `pageErrors` (uncaught exceptions and console errors, which fail the
// test unless it expects them) and `dashboard` (the dashboard page opened with the
// setup guide already confirmed).
'use strict';
const base = require('@playwright/test');
const { startVelmora, connectGame } = require('./velmora');

// The browser's own console error for a failed request of these paths is part of
// normal operation: no update service is configured in tests, and the quiet lobby
// read at start finds no game.
const QUIET_ROUTES = [/\/api\/app\/update-check$/, /\/get_players$/];

// Every notice a page shows, recorded as it is shown (window.__velmoraNotices): a
// notice stays 3 s on screen, and a test that looks a moment late must still find it.
function noticeRecorder() {
  const shown = [];
  window.__velmoraNotices = shown;
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType === 1 && n.classList.contains('notification')) shown.push({ kinds: [...n.classList], text: n.textContent, taken: false });
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// Records the notices of every page a page or context opens from now on.
function recordNotices(pageOrContext) {
  return pageOrContext.addInitScript(noticeRecorder);
}

// Waits until the page has shown a notice of the kind ('success', 'warning' or
// 'error'; '' for any) whose text contains text (white space folded, any letter case)
// or matches it (a RegExp). Each notice shown answers one such wait, so a notice
// awaited twice must have been shown twice.
async function expectNotice(page, kind, text) {
  const want = text instanceof RegExp ? { source: text.source, flags: text.flags } : { plain: String(text) };
  await base.expect
    .poll(
      () =>
        page.evaluate(
          ([k, w]) => {
            const fold = (s) => s.replace(/\s+/g, ' ').trim();
            const matches = (t) => (w.plain !== undefined ? fold(t).toLowerCase().includes(fold(w.plain).toLowerCase()) : new RegExp(w.source, w.flags).test(fold(t)));
            const hit = (window.__velmoraNotices || []).find((n) => !n.taken && (!k || n.kinds.includes(k)) && matches(n.text));
            if (hit) hit.taken = true;
            return Boolean(hit);
          },
          [kind, want],
        ),
      { message: `a ${kind || 'any'} notice with ${text}` },
    )
    .toBe(true);
}

const test = base.test.extend({
  context: async ({ context }, use) => {
    await recordNotices(context);
    await use(context);
  },

  velmora: async ({}, use) => {
    const v = await startVelmora();
    try {
      await use(v);
    } finally {
      await v.stop();
    }
  },

  game: async ({ velmora }, use) => {
    const g = await connectGame(velmora);
    try {
      await use(g);
    } finally {
      await g.close();
    }
  },

  pageErrors: async ({ page }, use) => {
    const errors = [];
    const allowed = [];
    const record = (text, url) => {
      if (text.startsWith('Failed to load resource') && QUIET_ROUTES.some((re) => re.test(url || ''))) return;
      if (allowed.some((re) => re.test(text) || re.test(url || ''))) return;
      errors.push(text + (url ? ' (' + url + ')' : ''));
    };
    page.on('pageerror', (e) => record('uncaught: ' + e.message, ''));
    page.on('console', (msg) => {
      if (msg.type() === 'error') record(msg.text(), msg.location() && msg.location().url);
    });
    const api = { allow: (re) => allowed.push(re), list: errors };
    await use(api);
    base.expect(errors, 'page errors').toEqual([]);
  },

  dashboard: async ({ page, velmora, pageErrors }, use) => {
    await use(await openDashboard(page, velmora));
  },
});

// Waits until the dashboard's shell started, then gives the tests their handles on the
// page's modules (the page itself publishes none): Dashboard (the shell's operations),
// TournamentViews (the tournament view), StandingsWindows (the standings pop-ups),
// HistoryView (the match history),
// MovementReplay (the replay dialog) and Map3DViewer (the 3D preview).
async function dashboardStarted(page) {
  await page.waitForFunction(() => performance.getEntriesByName('dashboard-ready').length > 0);
  await page.evaluate(async () => {
    window.Dashboard = await import('/static/js/shell.js');
    window.TournamentViews = await import('/static/js/views/tournament.js');
    window.StandingsWindows = await import('/static/js/views/tournament-standings.js');
    window.HistoryView = await import('/static/js/views/history.js');
    window.MovementReplay = await import('/static/js/replay/replay.js');
    const viewer = await import('/static/js/map3d-loader.js');
    window.Map3DViewer = { showMap3DPreview: viewer.showMap3DPreview, open: viewer.open3D };
  });
}

// Opens the dashboard with the setup guide confirmed; resolves once the shell started.
async function openDashboard(page, velmora) {
  await velmora.confirmSetupGuide();
  await page.goto(velmora.url + '/');
  await dashboardStarted(page);
  return page;
}

module.exports = { test, expect: base.expect, openDashboard, dashboardStarted, expectNotice, recordNotices };
