// The page's clock under the test's control, so that no test depends on how fast the
// machine runs it.
//
// installClock() puts the timers and dates of the page (and of the windows it opens)
// under Playwright's clock before the page loads. The clock goes on with real time, so
// the page behaves as usual, until a test moves it: fastForward() jumps over a period of
// the page's own polling at once, and stopClock() halts it, after which the page's timers
// run only when the test runs the clock on (page.clock.runFor).
'use strict';
const { expect } = require('@playwright/test');

async function installClock(page) {
  await page.clock.install();
  // The page's performance marks stay real: the dashboard's start-up mark is how the
  // tests see that the shell started.
  await page.addInitScript(() => {
    const clock = globalThis.__pwClock;
    if (!clock || !clock.builtins || !clock.builtins.performance) return;
    const real = clock.builtins.performance;
    for (const name of ['mark', 'getEntriesByName', 'getEntriesByType', 'getEntries']) globalThis.performance[name] = real[name].bind(real);
  });
}

// Halts the page's clock about where it stands. Halting it means moving it to a moment
// not yet passed: a round trip slower than the margin just tries again.
async function stopClock(page) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 100);
      return;
    } catch (e) {
      if (!/past/.test(String(e && e.message))) throw e;
    }
  }
}

// For a page that waits periodMs between its tries (a poll, a reconnect): polls read()
// until its value matches (chain the matcher), moving the page's clock over one such wait
// before every try, so that every try follows one of the page's own.
function afterPageWaits(page, periodMs, read, options) {
  return expect.poll(async () => {
    await page.clock.fastForward(periodMs);
    return read();
  }, options);
}

module.exports = { installClock, stopClock, afterPageWaits };
