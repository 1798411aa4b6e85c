// The movement replay dialog of the dashboard: one recorded match replayed on its map
// image (2D canvas) or on the simplified 3D map, with tracks, safe zones, kills, hits,
// a combat panel and a video export. open(matchId) shows everyone, open(matchId,
// {player, name}) one player. The replay state is exposed on the page as movementData.
import * as V from '../common.js';
import { requestJSON } from '../request.js';
import * as C from '../map-calibration.js';
import * as M from './model.js';
import { loadMap3D, loadCatalog } from '../map3d-loader.js';

const el = V.el;

const T = {
  loading: '移動データを読み込み中...',
  notFound: '移動データが見つかりません',
  fetchFailed: 'データの取得に失敗しました',
  noPositions: '実操作開始後の移動履歴がありません',
  noPositionsHint: 'アイテム取得・使用、攻撃命中、アビリティ使用のいずれかから記録を表示します。',
  activeOnly: '実操作中のみ',
  activeOnlyTip: '各プレイヤーの最初のアイテム取得・使用、攻撃命中、アビリティ使用から表示し、倒されてから復活・リスポーンするまでは表示しません',
  selectSomeone: '左側から表示するプレイヤーを選択してください',
  filterEmpty: 'このフィルターに該当する移動記録がありません',
  no2DImage: '2D画像がありません。簡略3D表示をご利用ください。',
  noImage: 'マップ画像が見つかりません',
  noImageHint: '移動データは取得できましたが、マップ画像がありません',
  viewerFailed: '簡略3D地形を表示できませんでした。マップ画像の2D表示を使用します（WebGL 2対応ブラウザが必要です）',
  unsupported3D: 'このマップの版は簡略3D未対応',
  noCombat: 'この試合にはダメージの記録がありません',
  noFocus: 'プレイヤーを選択すると戦闘ログと武器別ダメージを表示します',
  noWeapon: 'まだダメージを与えていません',
  noLog: 'まだ戦闘がありません',
  cannotRecord: 'このブラウザは動画録画に対応していません',
  exportUnavailable: 'この環境では移動履歴の動画を作成できません',
  exportNoPlayer: '動画に表示するプレイヤーを1人以上選択してください',
  exportNoCanvas: 'このブラウザはキャンバス録画に対応していません',
  exportStop: '録画を終了',
  exportSave: '動画保存',
  exportSaved: '動画を保存しました',
  exportEmpty: '動画のフレームを取得できませんでした。もう一度録画してください',
  exportError: '動画の録画中にエラーが発生しました',
};
const FILTER_LABELS = { custom: '手動で選択', all: '全員', top1: '1位チーム', top2: '1〜2位チーム', top3: '1〜3位チーム' };
const TRAILS = [['inf', '開始から現在まで'], ['30', '直近30秒'], ['60', '直近1分'], ['120', '直近2分']];
const SPEEDS = [0.5, 1, 2, 4];
const VIDEO_SPEEDS = [4, 8, 16];
const IMAGE_DEFAULT = { w: 2050, h: 1886 };

const mapMath = () => C;
// The dashboard's cleaning of weapon and item names, when the page has it.
const cleanWeapon = (name) => (V.cleanItemName ? V.cleanItemName(name) : name);
let dom = null;
let S = null; // movementPlaybackState
let requestNumber = 0;
let rafId = 0;

function canRecord() {
  return typeof window.MediaRecorder === 'function' && typeof HTMLCanvasElement !== 'undefined' && typeof HTMLCanvasElement.prototype.captureStream === 'function';
}

function option(value, label, extra) {
  return el('option', Object.assign({ value: String(value), text: label }, extra || {}));
}

function build() {
  const d = {};
  d.title = el('h2', { class: 'replay-title' });
  d.chips = el('div', { class: 'replay-chips' });
  d.close = el('button', { type: 'button', class: 'replay-close', 'aria-label': '閉じる', text: '×' });
  d.message = el('div', { class: 'replay-message', role: 'status' });
  d.messageHint = el('p', { class: 'hint' });
  d.notice = el('div', { class: 'replay-notice', role: 'status' });
  // Player panel
  d.selectedCount = el('span', { class: 'badge' });
  d.filter = el('select', { class: 'replay-filter', 'aria-label': '表示フィルター' });
  d.search = el('input', { type: 'search', class: 'replay-search', placeholder: '名前・チームで絞り込み' });
  d.selectAll = el('button', { type: 'button', text: '記録ありを全選択' });
  d.clear = el('button', { type: 'button', text: '解除' });
  d.playerList = el('div', { class: 'replay-player-list' });
  d.players = el('aside', { class: 'replay-players' }, [
    el('h3', {}, [el('span', { text: '表示プレイヤー ' }), d.selectedCount]),
    el('label', {}, [el('span', { text: '表示フィルター' }), d.filter]),
    d.search,
    el('div', { class: 'toolbar' }, [d.selectAll, d.clear]),
    d.playerList,
  ]);
  // Toolbar
  d.mode2d = el('button', { type: 'button', class: 'replay-mode', text: '2D', dataset: { mode: '2d' } });
  d.mode3d = el('button', { type: 'button', class: 'replay-mode', text: '3D', dataset: { mode: '3d' } });
  d.unsupported = el('span', { class: 'hint', text: T.unsupported3D });
  d.camera = el('select', { 'aria-label': '視点' }, [option('orbit', '俯瞰'), option('third', 'プレイヤー背後'), option('first', 'プレイヤー目線')]);
  d.cameraBox = el('label', {}, [el('span', { text: '視点' }), d.camera]);
  d.pov = el('select', { 'aria-label': '対象' });
  d.povBox = el('label', {}, [el('span', { text: '対象' }), d.pov]);
  d.height = el('select', { 'aria-label': '高さの強調' }, [option(1, '1倍'), option(3, '3倍'), option(10, '10倍')]);
  d.heightBox = el('label', {}, [el('span', { text: '高さの強調' }), d.height]);
  d.rotate = el('input', { type: 'checkbox', checked: true });
  d.ringZoom = el('input', { type: 'checkbox', checked: true });
  d.recordOptions = el('span', { class: 'replay-record-options' }, [
    el('label', {}, [d.rotate, el('span', { text: '録画中にゆっくり回転' })]),
    el('label', {}, [d.ringZoom, el('span', { text: '安地収縮でズーム' })]),
  ]);
  d.toolbar = el('div', { class: 'toolbar replay-toolbar' }, [el('span', { text: '表示' }), d.mode2d, d.mode3d, d.unsupported, d.cameraBox, d.povBox, d.heightBox, d.recordOptions]);
  // Map area
  d.image = el('img', { class: 'replay-image', alt: '', draggable: 'false' });
  d.canvas = el('canvas', { class: 'replay-canvas' });
  d.stage = el('div', { class: 'replay-stage' }, [d.image, d.canvas]);
  d.host3d = el('div', { class: 'replay-3d-host', hidden: true });
  d.empty = el('div', { class: 'replay-empty', text: T.selectSomeone, hidden: true });
  d.zoomIn = el('button', { type: 'button', title: '拡大', text: '+' });
  d.zoomOut = el('button', { type: 'button', title: '縮小', text: '−' });
  d.zoomReset = el('button', { type: 'button', title: 'リセット', text: 'リセット' });
  d.zoomFit = el('button', { type: 'button', title: '全体表示', text: '全体' });
  d.zoomPct = el('span', { class: 'replay-zoom-pct' });
  d.zoom = el('div', { class: 'replay-zoom' }, [d.zoomIn, d.zoomOut, d.zoomReset, d.zoomFit, d.zoomPct]);
  d.viewport = el('div', { class: 'replay-viewport' }, [d.stage, d.host3d, d.empty, d.zoom]);
  // Timeline
  d.toStart = el('button', { type: 'button', title: '最初へ', text: '⏮' });
  d.play = el('button', { type: 'button', class: 'replay-play', title: '再生', text: '▶' });
  d.toEnd = el('button', { type: 'button', title: '最後へ', text: '⏭' });
  d.elapsed = el('span', { class: 'replay-elapsed' });
  d.slider = el('input', { type: 'range', class: 'replay-slider', step: '1', 'aria-label': '再生位置' });
  d.startLabel = el('span', { class: 'hint' });
  d.endLabel = el('span', { class: 'hint' });
  d.nowLabel = el('span', { class: 'replay-now' });
  d.speed = el('select', { 'aria-label': '速度' }, SPEEDS.map((s) => option(s, s + 'x', { selected: s === 1 })));
  d.trail = el('select', { 'aria-label': '軌跡' }, TRAILS.map(([v, l]) => option(v, l)));
  d.videoSpeed = el('select', { 'aria-label': '動画速度' }, VIDEO_SPEEDS.map((s) => option(s, s + 'x', { selected: s === 16 })));
  d.exportBtn = el('button', { type: 'button', class: 'replay-export', text: T.exportSave });
  d.timeline = el('div', { class: 'replay-timeline' }, [
    el('div', { class: 'toolbar' }, [d.toStart, d.play, d.toEnd, d.elapsed, d.slider]),
    el('div', { class: 'toolbar' }, [d.startLabel, d.endLabel, d.nowLabel,
      el('label', {}, [el('span', { text: '速度' }), d.speed]),
      el('label', {}, [el('span', { text: '軌跡' }), d.trail]),
      el('label', {}, [el('span', { text: '動画速度' }), d.videoSpeed]),
      d.exportBtn]),
  ]);
  d.combat = el('div', { class: 'replay-combat' });
  d.legend = el('div', { class: 'replay-legend' });
  d.main = el('div', { class: 'replay-main' }, [d.toolbar, d.notice, d.viewport, d.timeline, el('div', { class: 'replay-bottom' }, [d.combat, d.legend])]);
  d.body = el('div', { class: 'replay-body' }, [d.players, d.main]);
  d.dialog = el('dialog', { id: 'movement-replay', class: 'replay-dialog' }, [
    el('header', { class: 'replay-head' }, [d.title, d.chips, d.close]),
    el('div', { class: 'replay-message-box' }, [d.message, d.messageHint]),
    d.body,
  ]);
  document.body.appendChild(d.dialog);
  wire(d);
  return d;
}

function wire(d) {
  d.close.addEventListener('click', () => closeReplay());
  d.dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    closeReplay();
  });
  d.dialog.addEventListener('click', (e) => {
    if (e.target === d.dialog) closeReplay();
  });
  d.filter.addEventListener('change', () => applyFilter(d.filter.value));
  d.search.addEventListener('input', () => S && renderPlayerList());
  d.selectAll.addEventListener('click', () => applyFilter('all'));
  d.clear.addEventListener('click', () => {
    if (!S) return;
    S.selectedHashes = new Set();
    S.filterKey = 'custom';
    selectionChanged();
  });
  d.mode2d.addEventListener('click', () => setMovementViewMode('2d'));
  d.mode3d.addEventListener('click', () => setMovementViewMode('3d'));
  d.camera.addEventListener('change', () => {
    if (!S) return;
    S.cameraMode = d.camera.value;
    updateToolbar();
    refreshCombat(true);
    redraw();
  });
  d.pov.addEventListener('change', () => {
    if (!S) return;
    S.povHash = d.pov.value;
    refreshCombat(true);
    redraw();
  });
  d.height.addEventListener('change', () => {
    if (!S) return;
    S.heightExaggeration = Number(d.height.value);
    redraw();
  });
  d.zoomIn.addEventListener('click', () => zoomBy(0.1));
  d.zoomOut.addEventListener('click', () => zoomBy(-0.1));
  d.zoomReset.addEventListener('click', () => {
    if (!S) return;
    if (S.viewer) return S.viewer.reset(false);
    S.scale = 0.3;
    fitImage();
  });
  d.zoomFit.addEventListener('click', () => {
    if (!S) return;
    if (S.viewer) return S.viewer.reset(false);
    fitImage();
  });
  d.viewport.addEventListener('wheel', (e) => {
    if (!S || S.viewer || !S.mapReady) return;
    e.preventDefault();
    const r = d.viewport.getBoundingClientRect();
    zoomAt(e.deltaY < 0 ? 0.05 : -0.05, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  let drag = null;
  d.viewport.addEventListener('mousedown', (e) => {
    if (!S || S.viewer || e.button !== 0 || e.target.closest('.replay-zoom')) return;
    drag = { x: e.clientX, y: e.clientY, panX: S.panX, panY: S.panY };
    e.preventDefault();
  });
  window.addEventListener('mousemove', (e) => {
    if (!drag || !S) return;
    S.panX = drag.panX + (e.clientX - drag.x);
    S.panY = drag.panY + (e.clientY - drag.y);
    applyStageTransform();
  });
  window.addEventListener('mouseup', () => {
    drag = null;
  });
  d.toStart.addEventListener('click', () => S && jump(S.minTimestamp));
  d.toEnd.addEventListener('click', () => S && jump(S.maxTimestamp));
  d.play.addEventListener('click', () => S && (S.playing ? stopPlayback() : startPlayback()));
  d.slider.addEventListener('input', () => jump(Number(d.slider.value)));
  d.speed.addEventListener('change', () => {
    if (S) S.speed = Number(d.speed.value);
  });
  d.trail.addEventListener('change', () => {
    if (!S) return;
    S.trailSeconds = d.trail.value === 'inf' ? Infinity : Number(d.trail.value);
    redraw();
  });
  d.exportBtn.addEventListener('click', () => (S && S.videoExport ? finishExport() : startExport()));
  d.image.addEventListener('load', () => imageLoaded());
  d.image.addEventListener('error', () => imageFailed());
}

function setMessage(text, hint) {
  dom.message.textContent = text || '';
  dom.messageHint.textContent = hint || '';
  dom.message.hidden = !text;
  dom.messageHint.hidden = !hint;
}

function notice(text, kind) {
  dom.notice.textContent = text || '';
  dom.notice.dataset.kind = kind || 'info';
  dom.notice.hidden = !text;
}

function chip(text, title) {
  return el('span', { class: 'chip', text, title });
}

// Opens the dialog for a match: everyone with positions (selectAll), or one player.
async function showMovementHistory(matchId, playerHash, titleName, selectAll) {
  if (!dom) dom = build();
  discardReplay();
  const number = ++requestNumber;
  dom.title.textContent = '移動履歴 - ' + (selectAll ? '#' + matchId + ' 全員' : titleName || playerHash || '');
  dom.chips.replaceChildren();
  dom.body.hidden = true;
  notice('');
  setMessage(T.loading);
  if (!dom.dialog.open) dom.dialog.showModal();
  let reply;
  try {
    const r = await requestJSON('/api/matches/' + encodeURIComponent(matchId) + '/movement-data');
    reply = r.data;
  } catch (e) {
    if (number === requestNumber && dom.dialog.open) setMessage(T.fetchFailed);
    return;
  }
  if (number !== requestNumber || !dom.dialog.open) return;
  if (!reply || reply.success !== true) return setMessage(T.notFound);
  await prepare(reply, matchId, playerHash, !!selectAll, number, titleName);
}

async function prepare(reply, matchId, playerHash, selectAll, number, titleName) {
  const math = mapMath();
  const mapName = typeof reply.map_name === 'string' && reply.map_name ? reply.map_name : (reply.match && reply.match.map_name) || '不明';
  if (reply.affine && reply.map_name && math.setCachedTransform) math.setCachedTransform(reply.map_name, reply.affine);
  const players = M.normalisePlayers(reply);
  const tl = M.timelineOf(reply);
  const catalog = await loadCatalog().catch(() => null);
  if (number !== requestNumber || !dom.dialog.open) return;
  const mappedImage = reply.mapped_image || reply.map_image || '';
  S = {
    matchId,
    mapName,
    mappedImage,
    players,
    positions: reply.positions || [],
    positionsByPlayer: M.positionsByPlayer(reply.positions),
    activeIntervalsByPlayer: M.convertIntervals(reply.movement_active_intervals),
    kills: reply.kills || [],
    ringEvents: reply.ring_events || [],
    combatEvents: M.combatEvents(reply, cleanWeapon),
    teams: M.replayTeams(players),
    selectedHashes: new Set(),
    playerColors: new Map(players.map((p, i) => [p.nucleusHash, M.PLAYER_COLORS[i % M.PLAYER_COLORS.length]])),
    filterKey: selectAll ? 'all' : 'custom',
    minTimestamp: tl.min,
    maxTimestamp: tl.max,
    currentTimestamp: tl.max,
    trailSeconds: Infinity,
    speed: 1,
    playing: false,
    viewMode: '2d',
    supports3D: !!(catalog && catalog.supportsMap3D(reply.map_name || mapName, mappedImage)),
    cameraMode: 'orbit',
    povHash: '',
    heightExaggeration: 1,
    viewer: null,
    videoExport: null,
    mapReady: false,
    scale: 0.3,
    panX: 0,
    panY: 0,
    imageWidth: IMAGE_DEFAULT.w,
    imageHeight: IMAGE_DEFAULT.h,
    imageMissing: false,
    combatKey: '',
    combatAt: 0,
    combatTimer: 0,
    lastDraw: 0,
    geometry: null,
    viewerFailed: false,
  };
  window.movementData = S;
  if (!selectAll && !titleName) {
    const named = players.find((p) => p.nucleusHash === playerHash);
    if (named) dom.title.textContent = '移動履歴 - ' + named.name;
  }
  const withPositions = players.filter((p) => p.positionCount > 0);
  if (selectAll) withPositions.forEach((p) => S.selectedHashes.add(p.nucleusHash));
  else {
    const own = withPositions.find((p) => p.nucleusHash === playerHash);
    const first = own || withPositions[0];
    if (first) S.selectedHashes.add(first.nucleusHash);
  }
  const firstSelected = players.find((p) => S.selectedHashes.has(p.nucleusHash));
  S.povHash = firstSelected ? firstSelected.nucleusHash : '';

  dom.chips.replaceChildren(
    chip(mapName),
    chip(players.length + 'プレイヤー'),
    chip(S.positions.length + '地点'),
    chip(S.kills.length + 'キル'),
    chip(T.activeOnly, T.activeOnlyTip),
    (dom.selectedChip = chip(S.selectedHashes.size + '人を表示')),
  );
  if (!S.positions.length) {
    setMessage(T.noPositions, T.noPositionsHint);
    return;
  }
  setMessage('');
  dom.body.hidden = false;
  dom.search.value = '';
  dom.speed.value = '1';
  dom.trail.value = 'inf';
  dom.videoSpeed.value = '16';
  dom.camera.value = 'orbit';
  dom.height.value = '1';
  dom.image.hidden = false;
  dom.stage.hidden = false;
  dom.host3d.hidden = true;
  dom.timeline.hidden = false;
  dom.zoom.hidden = false;
  dom.rotate.checked = true;
  dom.ringZoom.checked = true;
  dom.exportBtn.disabled = !canRecord();
  dom.exportBtn.title = canRecord() ? '' : T.cannotRecord;
  dom.exportBtn.textContent = T.exportSave;
  renderFilterOptions();
  renderPlayerList();
  updateToolbar();
  updateTimeline();
  dom.canvas.width = S.imageWidth;
  dom.canvas.height = S.imageHeight;
  applyStageTransform();
  const src = mappedImage ? '/maps/' + encodeURIComponent(mappedImage) : '/maps/' + encodeURIComponent(mapName + '.png');
  dom.image.removeAttribute('src');
  dom.image.src = src;
  refreshCombat(true);
}

function imageLoaded() {
  if (!S) return;
  S.imageWidth = dom.image.naturalWidth || IMAGE_DEFAULT.w;
  S.imageHeight = dom.image.naturalHeight || IMAGE_DEFAULT.h;
  dom.canvas.width = S.imageWidth;
  dom.canvas.height = S.imageHeight;
  S.mapReady = true;
  fitImage();
  updateToolbar();
  if (S.supports3D) setMovementViewMode('3d');
  else redraw(true);
}

function imageFailed() {
  if (!S || !dom.image.getAttribute('src')) return;
  S.imageMissing = true;
  dom.image.hidden = true;
  if (S.supports3D) {
    notice(T.no2DImage);
    S.mapReady = true;
    setMovementViewMode('3d');
    return;
  }
  dom.stage.hidden = true;
  dom.timeline.hidden = true;
  dom.zoom.hidden = true;
  setMessage(T.noImage, T.noImageHint);
}

// Switches between the perspective viewer ("3d") and the top-down view ("2d") for a
// map with geometry; without a viewer "2d" is the image view.
async function setMovementViewMode(mode) {
  if (!S) return;
  const state = S;
  const usable = state.supports3D && !state.viewerFailed;
  if (mode === '3d' && !usable) return;
  if (!usable || (mode === '2d' && !state.viewer && !state.imageMissing)) {
    state.viewMode = '2d';
    showImageView();
    return;
  }
  state.viewMode = mode;
  updateToolbar();
  if (!state.viewer) {
    try {
      const { viewer, catalog } = await loadMap3D();
      if (!state.geometry) state.geometry = await catalog.loadBlockoutMap(state.mapName, state.mappedImage);
      if (S !== state) return;
      if (!state.viewer) {
        dom.host3d.hidden = false;
        dom.stage.hidden = true;
        state.viewer = viewer.createMap3D(dom.host3d, state.mappedImage, {
          geometry: state.geometry,
          onError: (message) => fallBackTo2D(state, message),
          onCameraChange: () => {},
        });
      }
    } catch (e) {
      if (S !== state) return;
      fallBackTo2D(state, T.viewerFailed);
      return;
    }
  }
  dom.host3d.hidden = false;
  dom.stage.hidden = true;
  state.viewer.setTopDown(state.viewMode === '2d');
  state.viewer.resize();
  updateToolbar();
  refreshCombat(true);
  redraw(true);
}

function fallBackTo2D(state, message) {
  if (S !== state) return;
  if (state.viewer) {
    state.viewer.dispose();
    state.viewer = null;
  }
  state.viewerFailed = true;
  state.viewMode = '2d';
  notice(message, 'warn');
  if (state.imageMissing) {
    dom.host3d.hidden = true;
    dom.stage.hidden = true;
    dom.timeline.hidden = true;
    setMessage(T.noImage, T.noImageHint);
    return;
  }
  showImageView();
}

function showImageView() {
  dom.host3d.hidden = true;
  dom.stage.hidden = false;
  updateToolbar();
  refreshCombat(true);
  redraw(true);
}

function updateToolbar() {
  if (!S) return;
  const in3d = !!S.viewer && S.viewMode === '3d';
  dom.mode3d.hidden = !S.supports3D || S.viewerFailed;
  dom.unsupported.hidden = S.supports3D;
  dom.mode2d.classList.toggle('active', S.viewMode === '2d');
  dom.mode3d.classList.toggle('active', S.viewMode === '3d');
  dom.cameraBox.hidden = !in3d;
  dom.heightBox.hidden = !in3d;
  dom.povBox.hidden = !in3d || S.cameraMode === 'orbit';
  dom.recordOptions.hidden = !in3d || S.cameraMode !== 'orbit';
  const selected = S.players.filter((p) => S.selectedHashes.has(p.nucleusHash));
  dom.pov.replaceChildren(...selected.map((p) => option(p.nucleusHash, p.name, { selected: p.nucleusHash === S.povHash })));
  dom.zoomPct.textContent = S.viewer ? '' : Math.round(S.scale * 100) + '%';
}

function renderFilterOptions() {
  const placed = S.teams.some((t) => t.placement > 0);
  const opts = ['custom', 'all', 'top1', 'top2', 'top3'].map((k) => {
    const top = k.startsWith('top');
    return option(k, FILTER_LABELS[k] + (top && !placed ? '（順位未記録）' : ''), { disabled: top && !placed });
  });
  const group = el('optgroup', { label: 'チーム別' }, S.teams.map((t) => option('team:' + t.teamId, (t.placement ? t.placement + '位' : '順位なし') + ' ' + t.label)));
  dom.filter.replaceChildren(...opts, group);
  dom.filter.value = S.filterKey;
}

function applyFilter(key) {
  if (!S) return;
  S.filterKey = key;
  const has = (h) => (S.positionsByPlayer.get(h) || []).length > 0;
  let hashes = null;
  if (key === 'all') hashes = S.players.map((p) => p.nucleusHash);
  else if (key.startsWith('top')) {
    const n = Number(key.slice(3));
    hashes = S.teams.filter((t) => t.placement >= 1 && t.placement <= n).flatMap((t) => t.hashes);
  } else if (key.startsWith('team:')) {
    const team = S.teams.find((t) => 'team:' + t.teamId === key);
    hashes = team ? team.hashes : [];
  }
  if (hashes) {
    S.selectedHashes = new Set(hashes.filter(has));
    if (!S.selectedHashes.size) notice(T.filterEmpty, 'warn');
    else notice('');
  }
  selectionChanged();
}

function selectionChanged() {
  if (S.selectedHashes.size && !S.selectedHashes.has(S.povHash)) {
    const first = S.players.find((p) => S.selectedHashes.has(p.nucleusHash));
    S.povHash = first ? first.nucleusHash : '';
  }
  dom.filter.value = S.filterKey;
  if (dom.selectedChip) dom.selectedChip.textContent = S.selectedHashes.size + '人を表示';
  renderPlayerList();
  updateToolbar();
  refreshCombat(true);
  redraw(true);
}

function renderPlayerList() {
  dom.selectedCount.textContent = String(S.selectedHashes.size);
  const q = dom.search.value.trim().toLowerCase();
  const rows = S.players.map((p) => {
    const label = M.teamLabel(p);
    const hay = [p.name, label, p.characterName].join(' ').toLowerCase();
    const box = el('input', { type: 'checkbox', checked: S.selectedHashes.has(p.nucleusHash), disabled: p.positionCount === 0 });
    box.addEventListener('change', () => {
      if (box.checked) S.selectedHashes.add(p.nucleusHash);
      else S.selectedHashes.delete(p.nucleusHash);
      S.filterKey = 'custom';
      selectionChanged();
    });
    return el('label', { class: 'replay-player', hidden: q !== '' && !hay.includes(q), dataset: { hash: p.nucleusHash } }, [
      box,
      el('span', { class: 'swatch', style: 'background:' + S.playerColors.get(p.nucleusHash) }),
      el('span', { class: 'replay-player-name', text: p.name }),
      el('span', { class: 'hint', text: label }),
      el('span', { class: 'hint', text: p.characterName || 'レジェンド不明' }),
      el('span', { class: 'hint', text: p.positionCount + '地点' }),
    ]);
  });
  dom.playerList.replaceChildren(...rows);
  dom.legend.replaceChildren(
    ...S.players.filter((p) => S.selectedHashes.has(p.nucleusHash)).map((p) =>
      el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:' + S.playerColors.get(p.nucleusHash) }), el('span', { text: p.name })])),
    el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:#e53e3e' }), el('span', { text: 'キル' })]),
    el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:#718096' }), el('span', { text: 'デス' })]),
    el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:#38a169' }), el('span', { text: '開始' })]),
    el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:rgba(72, 187, 120, 0.8)' }), el('span', { text: '安全地帯' })]),
  );
  dom.empty.hidden = S.selectedHashes.size > 0;
}

// 2D view: scale and pan of the image stage.
function applyStageTransform() {
  dom.stage.style.width = S.imageWidth + 'px';
  dom.stage.style.height = S.imageHeight + 'px';
  dom.stage.style.transform = 'translate(' + S.panX + 'px,' + S.panY + 'px) scale(' + S.scale + ')';
  dom.zoomPct.textContent = S.viewer ? '' : Math.round(S.scale * 100) + '%';
}

function clampScale(s) {
  return Math.min(2, Math.max(0.1, s));
}

function fitImage() {
  const w = dom.viewport.clientWidth || 800;
  const h = dom.viewport.clientHeight || 600;
  S.scale = clampScale(0.95 * Math.min(w / S.imageWidth, h / S.imageHeight));
  S.panX = (w - S.imageWidth * S.scale) / 2;
  S.panY = (h - S.imageHeight * S.scale) / 2;
  applyStageTransform();
}

function zoomAt(delta, vx, vy) {
  const next = clampScale(Math.round((S.scale + delta) * 100) / 100);
  const ix = (vx - S.panX) / S.scale;
  const iy = (vy - S.panY) / S.scale;
  S.scale = next;
  S.panX = vx - ix * next;
  S.panY = vy - iy * next;
  applyStageTransform();
}

function zoomBy(delta) {
  if (!S) return;
  if (S.viewer) return S.viewer.zoom(delta);
  zoomAt(delta, (dom.viewport.clientWidth || 800) / 2, (dom.viewport.clientHeight || 600) / 2);
}

// Timeline
function updateTimeline() {
  dom.slider.min = String(S.minTimestamp);
  dom.slider.max = String(S.maxTimestamp);
  dom.slider.value = String(Math.floor(S.currentTimestamp));
  const total = S.maxTimestamp - S.minTimestamp;
  dom.elapsed.textContent = M.formatClock(S.currentTimestamp - S.minTimestamp) + ' / ' + M.formatClock(total);
  dom.startLabel.textContent = '開始 ' + clock(S.minTimestamp);
  dom.endLabel.textContent = '終了 ' + clock(S.maxTimestamp);
  dom.nowLabel.textContent = dateTime(S.currentTimestamp);
  dom.play.textContent = S.playing ? '⏸' : '▶';
  dom.play.title = S.playing ? '一時停止' : '再生';
}

function clock(ts) {
  return ts > 0 ? new Date(ts * 1000).toLocaleTimeString('ja-JP', { hour12: false }) : '-';
}
function dateTime(ts) {
  return ts > 0 ? new Date(ts * 1000).toLocaleString('ja-JP', { hour12: false }) : '-';
}

function jump(t) {
  if (!S || S.videoExport) return;
  stopPlayback();
  S.currentTimestamp = Math.min(S.maxTimestamp, Math.max(S.minTimestamp, t));
  updateTimeline();
  refreshCombat(false);
  redraw(true);
}

function startPlayback() {
  if (!S || S.playing) return;
  if (S.currentTimestamp >= S.maxTimestamp) S.currentTimestamp = S.minTimestamp;
  S.playing = true;
  updateTimeline();
  let last = performance.now();
  const step = (now) => {
    if (!S || !S.playing) return;
    const dt = Math.min(0.25, Math.max(0, (now - last) / 1000));
    last = now;
    S.currentTimestamp = Math.min(S.maxTimestamp, S.currentTimestamp + dt * S.speed);
    const atEnd = S.currentTimestamp >= S.maxTimestamp;
    if (atEnd) S.playing = false;
    if (atEnd || now - S.lastDraw >= 33) {
      S.lastDraw = now;
      updateTimeline();
      refreshCombat(false);
      redraw(true);
    }
    if (S.playing) rafId = requestAnimationFrame(step);
  };
  rafId = requestAnimationFrame(step);
}

function stopPlayback() {
  if (!S) return;
  S.playing = false;
  if (rafId) cancelAnimationFrame(rafId);
  rafId = 0;
  updateTimeline();
}

// What is drawn at t, for both the canvas and the 3D viewer.
function focusSet() {
  const pov = S.viewer && S.viewMode === '3d' && S.cameraMode !== 'orbit';
  return pov ? new Set(S.povHash ? [S.povHash] : []) : S.selectedHashes;
}

function frameData() {
  const t = S.currentTimestamp;
  const tracks = [];
  for (const p of S.players) {
    if (!S.selectedHashes.has(p.nucleusHash)) continue;
    const samples = S.positionsByPlayer.get(p.nucleusHash) || [];
    const track = M.buildMovementTrack(samples, t, S.trailSeconds);
    if (!track) continue;
    const visible = M.markerVisible(track, S.activeIntervalsByPlayer.get(p.nucleusHash), t);
    tracks.push({
      hash: p.nucleusHash,
      name: p.name,
      color: S.playerColors.get(p.nucleusHash),
      runs: M.splitTrackRuns(track),
      start: track.beginsAtFirst ? track.samples[0] : null,
      marker: visible ? Object.assign({ name: p.name, stale: track.sinceLast > 30 }, track.marker) : null,
    });
  }
  const focus = focusSet();
  const hitLines = M.replayDamageLines(S.combatEvents, t, focus);
  const kills = M.visibleKills(S.kills, t, S.trailSeconds, S.selectedHashes);
  return { t, tracks, hitLines, kills, focus };
}

function povData(t) {
  if (!(S.viewer && S.viewMode === '3d' && S.cameraMode !== 'orbit' && S.povHash)) return { pov: null, actors: [] };
  const samples = S.positionsByPlayer.get(S.povHash) || [];
  const track = M.buildMovementTrack(samples, t, Infinity);
  if (!track) return { pov: null, actors: [] };
  const angles = M.povAngles(track);
  const pov = Object.assign({ mode: S.cameraMode, hash: S.povHash }, track.marker, angles);
  const me = S.players.find((p) => p.nucleusHash === S.povHash);
  const actors = [];
  for (const p of S.players) {
    const tr = M.buildMovementTrack(S.positionsByPlayer.get(p.nucleusHash) || [], t, Infinity);
    if (!tr || tr.sinceLast >= 30 || !M.markerVisible(tr, S.activeIntervalsByPlayer.get(p.nucleusHash), t)) continue;
    const self = p.nucleusHash === S.povHash;
    const ally = !self && me && Number(p.team_id) > 1 && Number(p.team_id) === Number(me.team_id);
    const dist = M.distanceMetres(tr.marker, track.marker);
    const color = self ? M.REPLAY_COLORS.self : ally ? M.REPLAY_COLORS.ally : M.REPLAY_COLORS.enemy;
    const label = !self && (ally || dist <= 250) ? p.name + ' ' + Math.round(dist) + 'm' : null;
    actors.push(Object.assign({ hash: p.nucleusHash, color, self, label }, tr.marker));
  }
  return { pov, actors };
}

function redraw() {
  if (!S || !dom) return;
  const f = frameData();
  if (S.viewer) {
    const { pov, actors } = povData(f.t);
    S.viewer.update({
      t: f.t,
      ringEvents: S.ringEvents,
      heightExaggeration: S.viewMode === '2d' ? 1 : S.heightExaggeration,
      tracks: f.tracks,
      pov,
      actors,
      hitLines: f.hitLines,
      kills: f.kills.map((k) => ({ x: k.x, y: k.y, z: k.z, kind: k.attackerSelected ? 'kill' : 'death' })),
    });
    return;
  }
  draw2D(f);
}

function toImage(x, y) {
  const math = mapMath();
  if (!math.gameToMapCoords) return { x: 0, y: 0 };
  return math.gameToMapCoords(x, y, S.mapName, S.imageWidth, S.imageHeight);
}

function draw2D(f) {
  const ctx = dom.canvas.getContext('2d');
  const t = f.t;
  ctx.clearRect(0, 0, dom.canvas.width, dom.canvas.height);
  const math = mapMath();
  // Safe zones
  const zoneEvents = S.ringEvents.filter((ev) => Number(ev.timestamp) === 0 || Number(ev.timestamp) <= t);
  const rings = math.buildSafeZoneRings ? math.buildSafeZoneRings(zoneEvents) : [];
  for (const ring of rings) {
    const i = Math.min(ring.stage, M.ZONE_FILLS.length - 1);
    ctx.beginPath();
    for (let k = 0; k < 96; k++) {
      const a = (k / 96) * Math.PI * 2;
      const p = toImage(ring.gameX + Math.cos(a) * ring.radius, ring.gameY + Math.sin(a) * ring.radius);
      if (k === 0) ctx.moveTo(p.x, p.y);
      else ctx.lineTo(p.x, p.y);
    }
    ctx.closePath();
    ctx.fillStyle = M.ZONE_FILLS[i];
    ctx.fill();
    ctx.lineWidth = 3;
    ctx.strokeStyle = M.ZONE_BORDERS[i];
    ctx.stroke();
    const top = toImage(ring.gameX, ring.gameY + ring.radius);
    ctx.font = 'bold 24px sans-serif';
    ctx.fillStyle = M.ZONE_BORDERS[i];
    ctx.textAlign = 'center';
    ctx.fillText('R' + (ring.stage + 1), top.x, top.y - 8);
  }
  ctx.textAlign = 'left';
  // Tracks
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  for (const track of f.tracks) {
    ctx.globalAlpha = 0.82;
    ctx.strokeStyle = track.color;
    ctx.lineWidth = 7;
    for (const run of track.runs) {
      ctx.beginPath();
      run.forEach((s, i) => {
        const p = toImage(s.x, s.y);
        if (i === 0) ctx.moveTo(p.x, p.y);
        else ctx.lineTo(p.x, p.y);
      });
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    if (track.start) dot(ctx, toImage(track.start.x, track.start.y), 12, '#38a169', '#ffffff', 4);
  }
  // Kills
  for (const k of f.kills) {
    const p = toImage(k.x, k.y);
    if (k.victimSelected) dot(ctx, p, k.attackerSelected ? 21 : 17, '#718096', '#ffffff', 4);
    if (k.attackerSelected) {
      dot(ctx, p, 14, '#e53e3e', S.playerColors.get(k.attacker) || '#ffffff', 4);
      ctx.strokeStyle = '#ffffff';
      ctx.lineWidth = 3;
      ctx.beginPath();
      ctx.moveTo(p.x - 6, p.y - 6);
      ctx.lineTo(p.x + 6, p.y + 6);
      ctx.moveTo(p.x + 6, p.y - 6);
      ctx.lineTo(p.x - 6, p.y + 6);
      ctx.stroke();
    }
  }
  // Hit lines
  for (const line of f.hitLines) {
    const a = toImage(line.from.x, line.from.y);
    const b = toImage(line.to.x, line.to.y);
    ctx.globalAlpha = line.opacity;
    ctx.strokeStyle = line.color;
    ctx.lineWidth = 4;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
    dot(ctx, b, 7, line.color);
    if (line.label) {
      ctx.font = '600 20px sans-serif';
      ctx.fillStyle = line.color;
      ctx.fillText(line.label, b.x + 10, b.y - 10);
    }
    ctx.globalAlpha = 1;
  }
  // Current markers
  for (const track of f.tracks) {
    if (!track.marker) continue;
    const p = toImage(track.marker.x, track.marker.y);
    ctx.globalAlpha = track.marker.stale ? 0.55 : 1;
    ctx.shadowColor = 'rgba(0,0,0,0.5)';
    ctx.shadowBlur = 8;
    dot(ctx, p, 18, track.color, '#ffffff', 5);
    ctx.shadowBlur = 0;
    ctx.font = '600 25px sans-serif';
    const w = ctx.measureText(track.name).width + 16;
    const bx = Math.min(Math.max(0, p.x + 22), dom.canvas.width - w);
    const by = Math.min(Math.max(0, p.y - 52), dom.canvas.height - 34);
    ctx.fillStyle = 'rgba(15, 23, 42, 0.85)';
    ctx.fillRect(bx, by, w, 34);
    ctx.fillStyle = '#ffffff';
    ctx.fillText(track.name, bx + 8, by + 26);
    ctx.globalAlpha = 1;
  }
}

function dot(ctx, p, r, fill, edge, edgeWidth) {
  ctx.beginPath();
  ctx.arc(p.x, p.y, r, 0, Math.PI * 2);
  ctx.fillStyle = fill;
  ctx.fill();
  if (edge) {
    ctx.lineWidth = edgeWidth;
    ctx.strokeStyle = edge;
    ctx.stroke();
  }
}

// Combat panel: rebuilt at most every 250 ms, at once when its key changes.
function refreshCombat(force) {
  if (!S) return;
  const key = [Math.floor(S.currentTimestamp), [...focusSet()].join(','), S.cameraMode, S.viewMode, S.viewer ? 1 : 0].join('|');
  const now = performance.now();
  if (!force && key === S.combatKey) return;
  if (!force && now - S.combatAt < 250) {
    if (!S.combatTimer) {
      S.combatTimer = setTimeout(() => {
        if (S) {
          S.combatTimer = 0;
          refreshCombat(true);
        }
      }, 260);
    }
    return;
  }
  if (S.combatTimer) clearTimeout(S.combatTimer);
  S.combatTimer = 0;
  S.combatKey = key;
  S.combatAt = now;
  updateReplayCombatPanel();
}

function updateReplayCombatPanel() {
  const focus = focusSet();
  if (!S.combatEvents.length) return dom.combat.replaceChildren(el('p', { class: 'hint', text: T.noCombat }));
  if (!focus.size) return dom.combat.replaceChildren(el('p', { class: 'hint', text: T.noFocus }));
  const t = S.currentTimestamp;
  const sum = M.combatSummary(S.combatEvents, t, focus);
  const one = focus.size === 1 ? S.players.find((p) => focus.has(p.nucleusHash)) : null;
  const scope = one ? one.name : '表示中の' + focus.size + '人';
  const weaponRows = sum.weapons.map((w) => el('tr', {}, [w.weapon, Math.round(w.damage), w.hits, w.knockdowns, w.kills].map((v) => el('td', { text: String(v) }))));
  const weapons = sum.weapons.length
    ? el('table', { class: 'replay-weapons' }, [
      el('thead', {}, el('tr', {}, ['武器', 'ダメージ', '命中', 'ダウン', 'キル'].map((h) => el('th', { text: h })))),
      el('tbody', {}, weaponRows),
    ])
    : el('p', { class: 'hint', text: T.noWeapon });
  const logRows = sum.log.map((e) => el('li', {}, [
    el('span', { class: 'hint', text: M.formatClock(e.timestamp - S.minTimestamp) + ' ' }),
    el('span', { text: (e.attackerName || '?') + ' → ' + (e.victimName || '?') + ' ' }),
    el('strong', { text: e.type === 'damage' ? String(Math.round(e.damage)) : e.type === 'kill' ? 'キル' : 'ダウン' }),
    el('span', { class: 'hint', text: e.weapon ? ' ' + e.weapon : '' }),
  ]));
  dom.combat.replaceChildren(
    el('div', { class: 'replay-combat-block' }, [
      el('h4', { text: '武器別ダメージ（' + scope + '・現在時刻まで）' }),
      el('p', {}, [el('span', { text: '与ダメージ ' }), el('strong', { class: 'replay-dealt', text: String(Math.round(sum.dealt)) }),
        el('span', { text: ' / 被ダメージ ' }), el('strong', { class: 'replay-taken', text: String(Math.round(sum.taken)) })]),
      weapons,
    ]),
    el('div', { class: 'replay-combat-block' }, [
      el('h4', { text: '戦闘ログ（直近）' }),
      logRows.length ? el('ol', { class: 'replay-log' }, logRows) : el('p', { class: 'hint', text: T.noLog }),
    ]),
  );
}

// Video export
function startExport() {
  if (!S || S.videoExport) return;
  if (!canRecord()) return notice(T.exportUnavailable, 'warn');
  if (!S.selectedHashes.size) return notice(T.exportNoPlayer, 'warn');
  if (!S.mapReady) return notice(T.exportUnavailable, 'warn');
  const out = document.createElement('canvas');
  out.width = 1920;
  out.height = 1080;
  if (typeof out.captureStream !== 'function') return notice(T.exportNoCanvas, 'warn');
  stopPlayback();
  const format = M.pickVideoFormat(window.MediaRecorder.isTypeSupported ? (t) => window.MediaRecorder.isTypeSupported(t) : null);
  let stream;
  let recorder;
  try {
    stream = out.captureStream(30);
    const opts = { videoBitsPerSecond: 8000000 };
    if (format.mimeType) opts.mimeType = format.mimeType;
    recorder = new window.MediaRecorder(stream, opts);
  } catch (e) {
    return notice(T.exportNoCanvas, 'warn');
  }
  const state = S;
  const exp = { recorder, stream, canvas: out, chunks: [], format, discarded: false, startedAt: performance.now(), videoSpeed: Number(dom.videoSpeed.value), endTimer: 0, raf: 0 };
  state.videoExport = exp;
  recorder.addEventListener('dataavailable', (e) => {
    if (e.data && e.data.size) exp.chunks.push(e.data);
  });
  recorder.addEventListener('error', () => {
    if (state.videoExport !== exp) return;
    discardExport(state);
    notice(T.exportError, 'error');
  });
  recorder.addEventListener('stop', () => exportStopped(state, exp));
  state.currentTimestamp = state.minTimestamp;
  setControlsDisabled(true);
  if (state.viewer && state.viewMode === '3d' && state.cameraMode === 'orbit') {
    state.viewer.beginRecordingCamera({ rotate: dom.rotate.checked, ringZoom: dom.ringZoom.checked, replayStart: state.minTimestamp, videoSpeed: exp.videoSpeed });
  }
  notice('');
  recorder.start(1000);
  const step = () => {
    if (state.videoExport !== exp || exp.stopping) return;
    const elapsed = (performance.now() - exp.startedAt) / 1000;
    state.currentTimestamp = Math.min(state.maxTimestamp, state.minTimestamp + elapsed * exp.videoSpeed);
    updateTimeline();
    refreshCombat(false);
    redraw(true);
    if (state.viewer) state.viewer.render();
    drawExportFrame(state, exp);
    const total = Math.max(1, state.maxTimestamp - state.minTimestamp);
    dom.exportBtn.textContent = T.exportStop + ' ' + Math.floor(((state.currentTimestamp - state.minTimestamp) / total) * 100) + '%';
    if (state.currentTimestamp >= state.maxTimestamp) {
      if (!exp.endTimer) exp.endTimer = setTimeout(() => finishExport(), 500);
    }
    exp.raf = requestAnimationFrame(step);
  };
  exp.raf = requestAnimationFrame(step);
}

function setControlsDisabled(flag) {
  for (const c of [dom.toStart, dom.play, dom.toEnd, dom.slider, dom.speed, dom.trail, dom.videoSpeed, dom.filter, dom.selectAll, dom.clear,
    dom.mode2d, dom.mode3d, dom.camera, dom.pov, dom.height]) c.disabled = flag;
  for (const box of dom.playerList.querySelectorAll('input')) box.disabled = flag || box.dataset.empty === '1';
  if (!flag) renderPlayerList();
}

function drawExportFrame(state, exp) {
  const ctx = exp.canvas.getContext('2d');
  const W = 1920;
  const H = 1080;
  ctx.fillStyle = '#0f172a';
  ctx.fillRect(0, 0, W, H);
  const areaTop = 78;
  const areaH = H - 78 - 72;
  const src = state.viewer ? [state.viewer.canvas] : [dom.image, dom.canvas];
  const sw = state.viewer ? state.viewer.canvas.width : state.imageWidth;
  const sh = state.viewer ? state.viewer.canvas.height : state.imageHeight;
  const k = Math.min(W / sw, areaH / sh);
  const dw = sw * k;
  const dh = sh * k;
  const dx = (W - dw) / 2;
  const dy = areaTop + (areaH - dh) / 2;
  for (const s of src) {
    if (s === dom.image && (state.imageMissing || !dom.image.complete)) continue;
    try {
      ctx.drawImage(s, dx, dy, dw, dh);
    } catch (e) {
      /* an image that failed to decode is left out of the frame */
    }
  }
  // Header
  const parts = [];
  if (state.matchId) parts.push('Match #' + state.matchId);
  parts.push(state.mapName, '移動履歴');
  const filterLabel = state.filterKey.startsWith('team:')
    ? (dom.filter.selectedOptions[0] ? dom.filter.selectedOptions[0].textContent : '')
    : FILTER_LABELS[state.filterKey] || '';
  if (filterLabel) parts.push(filterLabel);
  if (state.viewer && state.viewMode === '3d' && state.cameraMode !== 'orbit') {
    const p = state.players.find((x) => x.nucleusHash === state.povHash);
    if (p) parts.push('視点: ' + p.name);
  }
  ctx.fillStyle = '#ffffff';
  ctx.font = 'bold 34px sans-serif';
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.fillText(parts.join(' · '), 32, 39, W - 420);
  ctx.textAlign = 'right';
  ctx.fillText(M.formatClock(state.currentTimestamp - state.minTimestamp) + ' / ' + M.formatClock(state.maxTimestamp - state.minTimestamp), W - 32, 39);
  // Footer
  ctx.font = '600 24px sans-serif';
  ctx.textAlign = 'left';
  const selected = state.players.filter((p) => state.selectedHashes.has(p.nucleusHash));
  let x = 32;
  let shown = 0;
  for (const p of selected.slice(0, 8)) {
    const w = ctx.measureText(p.name).width + 48;
    if (x + w > W - 500) break;
    ctx.fillStyle = state.playerColors.get(p.nucleusHash);
    ctx.beginPath();
    ctx.arc(x + 10, H - 36, 10, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = '#ffffff';
    ctx.fillText(p.name, x + 28, H - 36);
    x += w;
    shown += 1;
  }
  if (selected.length > shown) ctx.fillText('ほか ' + (selected.length - shown) + '人', x, H - 36);
  ctx.textAlign = 'right';
  ctx.fillText(dateTime(state.currentTimestamp) + '  ' + exp.videoSpeed + 'x', W - 32, H - 36);
  // Recent combat
  const focus = focusSet();
  const recent = state.combatEvents.filter((e) => e.timestamp <= state.currentTimestamp && e.timestamp > state.currentTimestamp - 20 &&
    (focus.has(e.attacker) || focus.has(e.victim))).slice(-5).reverse();
  if (recent.length) {
    ctx.fillStyle = 'rgba(15, 23, 42, 0.82)';
    ctx.fillRect(W - 620 - 24, 90, 620, recent.length * 40 + 12);
    ctx.textAlign = 'left';
    ctx.font = '600 22px sans-serif';
    recent.forEach((e, i) => {
      const action = e.type === 'damage' ? String(Math.round(e.damage)) : e.type === 'kill' ? 'キル' : 'ダウン';
      ctx.fillStyle = focus.has(e.attacker) ? M.REPLAY_COLORS.outgoing : M.REPLAY_COLORS.incoming;
      ctx.fillText((e.attackerName || '?') + ' → ' + (e.victimName || '?') + '  ' + action + (e.weapon ? '  ' + e.weapon : ''), W - 620 - 12, 116 + i * 40, 596);
    });
  }
}

function finishExport() {
  const state = S;
  if (!state || !state.videoExport || state.videoExport.stopping) return;
  const exp = state.videoExport;
  exp.stopping = true;
  if (exp.endTimer) clearTimeout(exp.endTimer);
  if (exp.raf) cancelAnimationFrame(exp.raf);
  try {
    if (exp.recorder.state !== 'inactive') exp.recorder.stop();
    else exportStopped(state, exp);
  } catch (e) {
    exportStopped(state, exp);
  }
}

function exportStopped(state, exp) {
  exp.stream.getTracks().forEach((tr) => tr.stop());
  if (exp.discarded || exp.saved) return;
  exp.saved = true;
  endExportUI(state);
  if (!exp.chunks.length) return notice(T.exportEmpty, 'warn');
  const type = exp.format.mimeType || exp.chunks[0].type || 'video/webm';
  const blob = new Blob(exp.chunks, { type });
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: M.videoFileName(state.matchId, new Date(), exp.format.extension) });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  notice(exp.format.label + T.exportSaved);
}

function endExportUI(state) {
  if (state.viewer) state.viewer.endRecordingCamera();
  state.videoExport = null;
  if (S !== state) return;
  setControlsDisabled(false);
  dom.exportBtn.textContent = T.exportSave;
  updateTimeline();
}

function discardExport(state) {
  const exp = state && state.videoExport;
  if (!exp) return;
  exp.discarded = true;
  if (exp.endTimer) clearTimeout(exp.endTimer);
  if (exp.raf) cancelAnimationFrame(exp.raf);
  try {
    if (exp.recorder.state !== 'inactive') exp.recorder.stop();
  } catch (e) {
    /* already stopped */
  }
  exp.stream.getTracks().forEach((tr) => tr.stop());
  endExportUI(state);
}

// Ends the replay state: playback, export, viewer, pending reply.
function discardReplay() {
  if (!S) return;
  const state = S;
  stopPlayback();
  discardExport(state);
  if (state.combatTimer) clearTimeout(state.combatTimer);
  if (state.viewer) state.viewer.dispose();
  state.viewer = null;
  S = null;
  window.movementData = null;
  }

function closeReplay() {
  requestNumber++;
  discardReplay();
  if (dom && dom.dialog.open) dom.dialog.close();
}

// open(matchId): everyone with positions; open(matchId, {player, name}): that player.
export function open(matchId, opts) {
  return opts && opts.player
    ? showMovementHistory(matchId, String(opts.player), opts.name || '', false)
    : showMovementHistory(matchId, '', '', true);
}
export { showMovementHistory, closeReplay as close, setMovementViewMode };
