// The notice overlay ("/overlay"): kill, elimination, respawn, ring, kill leader, match
// point and champion notices from the WebSocket "/overlay/ws", shown one at a time as
// cards on a transparent page. Notices wait in a queue of at most 100.
// The rules below are pure and exported for Node's test runner; start() runs the page.
import { el, keepOverlaySocket, text } from '../common.js';
import { request, jsonInit } from '../request.js';

const QUEUE_LIMIT = 100;
const DEFAULT_DURATION_MS = 5200;
const MIN_DISPLAY_MS = 1800;
const LEAVE_BEFORE_END_MS = 460;
const MIN_LEAVE_AT_MS = 1200;
const ACCENTS = { red: '#ff4655', cyan: '#45d8ff', gold: '#ffd166' };
const ICONS = {
  squad_eliminated: 'fa-skull',
  respawn: 'fa-heart-pulse',
  kill_milestone: 'fa-crosshairs',
  kill_leader: 'fa-crown',
};
const GENERIC_ICON = 'fa-bell';
const TEST_BUTTONS = [
  ['全滅', 'squad_eliminated'],
  ['リスポーン', 'respawn'],
  ['キル節目', 'kill_milestone'],
  ['キルリーダー', 'kill_leader'],
];

const present = (v) => v !== undefined && v !== null && v !== '';

// Adds a notice to the waiting queue; a full queue drops its oldest notice first.
// Gives true when one was dropped.
function enqueue(queue, notice) {
  let dropped = false;
  while (queue.length >= QUEUE_LIMIT) {
    queue.shift();
    dropped = true;
  }
  queue.push(notice);
  return dropped;
}

// How long a notice stays on screen (d), and when it starts to leave.
function displayMs(notice) {
  const n = Number(notice && notice.duration);
  const d = Number.isFinite(n) && n !== 0 ? n : DEFAULT_DURATION_MS;
  return Math.max(MIN_DISPLAY_MS, d);
}
function leaveAtMs(d) {
  return Math.max(MIN_LEAVE_AT_MS, d - LEAVE_BEFORE_END_MS);
}

function typeOf(notice) {
  return present(notice.type) ? text(notice.type) : 'notice';
}
function accentOf(notice) {
  const a = present(notice.accent) ? text(notice.accent) : 'red';
  return Object.prototype.hasOwnProperty.call(ACCENTS, a) ? a : 'red';
}
// The card's classes: its kind and its accent colour (only word characters of the type).
function cardClasses(notice) {
  const kind = typeOf(notice).replace(/[^A-Za-z0-9_-]/g, '_');
  return 'event-card event-' + kind + ' accent-' + accentOf(notice) + (kind === 'kill_leader' ? ' spin-card' : '');
}
function iconOf(notice) {
  return ICONS[typeOf(notice)] || GENERIC_ICON;
}

// The chip beside the title: team and placement, the team, the kills, or nothing.
function metaChip(notice) {
  const team = present(notice.team_name) ? text(notice.team_name) : '';
  if (team && present(notice.placement)) return team + ' ・ #' + text(notice.placement);
  if (team) return team;
  if (present(notice.kills) && Number(notice.kills) !== 0) return text(notice.kills) + ' KILLS';
  return '';
}

// The kill badge of kill milestones and kill leaders: the number, or null.
function killBadge(notice) {
  const t = typeOf(notice);
  const k = Number(notice.kills);
  if ((t === 'kill_milestone' || t === 'kill_leader') && Number.isFinite(k) && k > 0) return String(k);
  return null;
}

function cardTexts(notice) {
  return {
    title: present(notice.title) ? text(notice.title) : '通知',
    message: text(notice.message),
    meta: metaChip(notice),
    badge: killBadge(notice),
  };
}

// Where the card stack sits for a page size.
function stackLayout(width, height) {
  if (width <= 640) return { top: 28, width: Math.max(0, width - 28) };
  return { top: Math.min(88, Math.max(42, Math.round(height * 0.06))), width: Math.max(0, Math.min(960, width - 96)) };
}

// A parsed WebSocket message: the notice object, or null for anything else.
function parseNotice(raw) {
  const v = JSON.parse(raw);
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
}


export { QUEUE_LIMIT, ACCENTS, TEST_BUTTONS, enqueue, displayMs, leaveAtMs, cardClasses, iconOf, metaChip, killBadge, cardTexts, stackLayout, parseNotice };

// ---- the page ----

export function start() {
  const params = new URLSearchParams(window.location.search);
  const stack = document.getElementById('event-stack');

  const queue = [];
  let showing = false;

  function applyLayout() {
    const l = stackLayout(window.innerWidth, window.innerHeight);
    stack.style.top = l.top + 'px';
    stack.style.width = l.width + 'px';
    document.body.classList.toggle('narrow', window.innerWidth <= 640);
  }

  function buildCard(notice, d) {
    const t = cardTexts(notice);
    const body = el('div', { class: 'event-body' }, [
      el('div', { class: 'event-head' }, [
        el('span', { class: 'event-title', text: t.title }),
        t.meta ? el('span', { class: 'event-meta', text: t.meta }) : null,
      ]),
      el('div', { class: 'event-message', text: t.message }),
    ]);
    const timer = el('div', { class: 'event-timer' });
    timer.style.animationDuration = d + 'ms';
    return el('div', { class: cardClasses(notice) }, [
      el('div', { class: 'event-accent' }),
      el('div', { class: 'event-icon' }, [el('i', { class: 'fa-solid ' + iconOf(notice) })]),
      body,
      t.badge ? el('div', { class: 'event-badge' }, [el('strong', { text: t.badge }), el('span', { text: 'KILLS' })]) : null,
      timer,
    ]);
  }

  function showNext() {
    if (showing || queue.length === 0) return;
    showing = true;
    const notice = queue.shift();
    const d = displayMs(notice);
    const card = buildCard(notice, d);
    stack.appendChild(card);
    window.requestAnimationFrame(() => window.requestAnimationFrame(() => card.classList.add('visible')));
    window.setTimeout(() => card.classList.add('leaving'), leaveAtMs(d));
    window.setTimeout(() => {
      card.remove();
      showing = false;
      showNext();
    }, d);
  }

  function receive(raw) {
    let notice;
    try {
      notice = parseNotice(raw);
    } catch (e) {
      console.warn('Overlay event parse failed', e);
      return;
    }
    if (!notice) return;
    if (enqueue(queue, notice)) console.warn('Overlay queue full; dropped the oldest event');
    showNext();
  }

  async function sendTest(type) {
    try {
      const response = await request('/api/overlay/test', jsonInit('POST', { type }), { renewToken: true });
      if (!response.ok) {
        const body = await response.text();
        console.warn('overlay test event failed:', response.status, body);
      }
    } catch (e) {
      console.warn('overlay test event failed:', e);
    }
  }

  function addControls() {
    const box = el('div', { class: 'test-controls' });
    for (const [label, type] of TEST_BUTTONS) {
      box.appendChild(el('button', { type: 'button', dataset: { type }, text: label, onclick: () => sendTest(type) }));
    }
    document.body.appendChild(box);
  }

  let autotestDone = params.get('autotest') !== '1';
  function onOpen() {
    if (autotestDone) return;
    autotestDone = true;
    window.setTimeout(() => sendTest('squad_eliminated'), 250);
  }

  applyLayout();
  window.addEventListener('resize', applyLayout);
  if (params.get('controls') === '1') addControls();
  keepOverlaySocket('/overlay/ws', { onMessage: receive, onOpen });
}
