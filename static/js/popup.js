// The script of the pop-up windows that the dashboard opens (common.js openPopup): the
// dashboard gives the window its base address, the operation token and, on the body,
// the window's name and options; this script draws the window of that name and keeps
// refreshing it from inside the window, one refresh at a time, until it is closed.
// The window therefore does not depend on the page that opened it: a reload or a close
// of the dashboard leaves it running, and its requests renew the token after a restart
// of the program. Once running, the body carries the name as data-velmora-running, by
// which a dashboard page finds it running and only brings it to the front.
import { createSingleFlight } from './request.js';
import { pointsWindow, standingsWindow } from './views/standings-windows.js';
import { liveWindow } from './views/history-live.js';
import { playerWindow } from './views/lobby-players.js';

// Each window: {firstMs, everyMs, draw(data, refresh), refresh()}.
const WINDOWS = {
  PointsWindow: pointsWindow,
  StandingsWindow: standingsWindow,
  MatchWindow: liveWindow,
  'velmora-lobby-players': playerWindow,
};

function start() {
  const body = document.body;
  const name = body.dataset.velmoraWindow;
  const view = Object.prototype.hasOwnProperty.call(WINDOWS, name) ? WINDOWS[name] : null;
  if (!view || body.dataset.velmoraRunning === name) return;
  const flight = createSingleFlight();
  const refresh = () => flight(name, view.refresh).catch((e) => console.warn('window refresh failed', e));
  view.draw(Object.assign({}, body.dataset), refresh);
  body.dataset.velmoraRunning = name;
  setTimeout(() => {
    refresh();
    setInterval(refresh, view.everyMs);
  }, view.firstMs);
}

start();
