// The banned legends view "legends": the legends of the game as cards to pick, and
// the ban applied to the lobby.
import { el } from '../common.js';
import { request, readReply } from '../request.js';
import * as D from '../shell.js';

const $ = (id) => document.getElementById(id);

// ---- banned legends ---------------------------------------------------------------

let legendChoices = [];

function renderLegends(legends) {
  const banned = legends.filter((l) => l.banned === true).map((l) => String(l.name || l.reference || ''));
  $('legends-banned').textContent = banned.length ? '🚫 BAN中: ' + banned.join('、') : '✅ 現在BANされているレジェンドはありません';
  legendChoices = legends.map((l) => ({ name: String(l.name || l.reference || ''), reference: String(l.reference || ''), chosen: l.banned === true }));
  renderLegendCards();
}

function renderLegendCards() {
  const box = $('legend-cards');
  box.replaceChildren(...legendChoices.map((c, i) => el('button', {
    type: 'button', class: 'legend-card' + (c.chosen ? ' chosen' : ''), 'aria-pressed': c.chosen ? 'true' : 'false',
    dataset: { reference: c.reference },
    onclick: () => {
      legendChoices[i].chosen = !legendChoices[i].chosen;
      renderLegendCards();
    },
  }, [c.name])));
}

async function loadLegends() {
  try {
    const response = await request('/get_legend_ban_status');
    const reply = await readReply(response);
    const data = reply.data && typeof reply.data === 'object' ? reply.data : {};
    D.updateResponsePanel(reply.data);
    if (!response.ok || data.success === false) {
      D.showNotification(data.message || 'レジェンドの状態の読み込みに失敗しました', 'error');
      return;
    }
    D.state.legendBanStatus = data;
    renderLegends(Array.isArray(data.legends) ? data.legends.filter((l) => l && typeof l === 'object') : []);
  } catch (e) {
    D.showNotification('レジェンドの状態の読み込みに失敗しました', 'error');
  }
}

function prepareLegends() {
  $('legends-load').addEventListener('click', loadLegends);
  $('legends-clear').addEventListener('click', () => {
    for (const c of legendChoices) c.chosen = false;
    renderLegendCards();
  });
  $('legends-apply').addEventListener('click', () => {
    D.sendRequest('/set_legend_ban', 'POST', { legendRefs: legendChoices.filter((c) => c.chosen).map((c) => c.reference) });
  });
}

D.registerView('legends', { init: prepareLegends });
