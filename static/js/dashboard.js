// The dashboard page: imports the shell and every view module (each registers itself
// with the shell under its view id), then starts the shell. To add a view: give it a
// section in templates/index.html (data-view="<id>"), an entry in the shell's GROUPS,
// and a module views/<id>.js that calls registerView('<id>', {init, show, poll}) —
// then import that module here.
import { start } from './shell.js';
import './views/home.js';
import './views/lobby.js';
import './views/settings.js';
import './views/legends.js';
import './views/chat.js';
import './views/points.js';
import './views/schedule.js';
import './views/camera.js';
import './views/history.js';
import './views/apiSettings.js';
import './views/mapSettings.js';
import './views/overlaySettings.js';
import './views/tournament.js';
import './views/customIntegration.js';
import './views/discordSettings.js';
import './views/matchReport.js';
import './views/maintenance.js';
import { watchWindowLifetime } from './window-lifetime.js';

start();
watchWindowLifetime(window);
