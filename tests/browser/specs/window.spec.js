// The application window's keep-alive page script: reconnecting, the notice once the
// program is gone, and the notice of a window reopened during a recording.
'use strict';
const { test, expect, dashboardStarted } = require('../support/fixtures');
const { installClock, afterPageWaits } = require('../support/clock');

const CLOSED = 'Velmora は終了しました。このウィンドウは閉じてください。';

test('the keep-alive reconnects after a drop and covers the page once the program refuses it', async ({ page, velmora, pageErrors }) => {
  // The program hands its window token only to the window it opens itself; here the
  // page's socket for "good" is answered by the test, any other token by the program.
  pageErrors.allow(/WebSocket connection to .*\/api\/app\/window/);
  const sockets = [];
  await page.routeWebSocket((url) => url.pathname === '/api/app/window' && url.searchParams.get('token') === 'good', (ws) => {
    sockets.push(ws);
  });
  await installClock(page);
  await velmora.confirmSetupGuide();
  await page.goto(velmora.url + '/#app_window=good');
  await expect.poll(() => sockets.length).toBe(1);
  expect(await page.evaluate(() => sessionStorage.getItem('hollowfallAppWindowToken'))).toBe('good');
  // The program drops the connection: the page comes back half a second later on its
  // clock, and stays.
  sockets[0].close();
  await afterPageWaits(page, 500, () => sockets.length).toBe(2);
  await expect(page.locator('#app-window-closed')).toHaveCount(0);

  // A token the program does not know: every attempt is refused, and after ten the
  // page says the program is gone. The page's clock skips its half second between
  // attempts, so only the refusals themselves take time.
  await page.goto(velmora.url + '/?again=1#app_window=unknown');
  const closed = page.locator('#app-window-closed');
  await afterPageWaits(page, 500, () => closed.count(), { intervals: [50], timeout: 15_000 }).toBe(1);
  await expect(closed).toHaveText(CLOSED);
  // A page without a token does nothing at all (an ordinary tab): it opens no socket,
  // and the time the page would take to give up passes without a notice.
  const windowSockets = [];
  page.on('websocket', (ws) => {
    if (new URL(ws.url()).pathname === '/api/app/window') windowSockets.push(ws.url());
  });
  await page.evaluate(() => sessionStorage.clear());
  await page.goto(velmora.url + '/?plain=1');
  await dashboardStarted(page);
  await page.clock.fastForward(10 * 500);
  expect(windowSockets).toEqual([]);
  await expect(page.locator('#app-window-closed')).toHaveCount(0);
});

test('a window reopened during a recording explains why, keeps recording or exits by force', async ({ page, velmora }) => {
  await page.routeWebSocket(/\/api\/app\/window/, () => {});
  await velmora.confirmSetupGuide();
  await page.goto(velmora.url + '/#app_window=t1&close_blocked=1');
  const notice = page.locator('#app-window-recording-notice');
  await expect(notice.locator('h2')).toHaveText('試合を記録中です');
  await expect(notice).toContainText('ウィンドウが閉じられましたが、カスタムマッチを記録中のため開き直しました。');
  await expect(notice).toContainText('いま終了すると、この試合は勝者なしの中断として保存され、残りは記録されません。');
  // A reload must not show it again.
  expect(await page.evaluate(() => location.hash)).toBe('#app_window=t1');
  await notice.getByRole('button', { name: '記録を続ける' }).click();
  await expect(notice).toBeHidden();
  await page.reload();
  await expect(page.locator('#app-window-recording-notice')).toHaveCount(0);

  await page.goto(velmora.url + '/?again=1#app_window=t1&close_blocked=1');
  const again = page.locator('#app-window-recording-notice');
  const quit = again.getByRole('button', { name: '記録を中断して終了する' });
  // The exit fails: the reason shows and both choices come back.
  await page.route('**/api/app/exit', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ success: false, message: 'ディスクがいっぱいです' }) }));
  await quit.click();
  await expect(again.locator('.app-window-status')).toHaveText('終了できませんでした（ディスクがいっぱいです）。もう一度お試しください。');
  await expect(quit).toBeEnabled();
  await expect(again.getByRole('button', { name: '記録を続ける' })).toBeEnabled();
  // The real exit, by force: the program ends.
  await page.unroute('**/api/app/exit');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/app/exit'));
  await quit.click();
  expect((await sent).postDataJSON()).toEqual({ force: true });
  expect(await velmora.exited).toBe(0);
});
