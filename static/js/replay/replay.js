// The movement replay dialog of the dashboard: one recorded match replayed on its map
// image (2D canvas) or on the simplified 3D map, with tracks, safe zones, kills, hits,
// a combat panel and a video export. open(matchId) shows everyone, open(matchId,
// {player, name}) one player. The replay state is exposed on the page as movementData.
import * as V from '../common.js';
import { el } from '../common.js';
import { requestJSON } from '../request.js';
import * as C from '../map-calibration.js';
import { mapDisplayName, mapNames } from '../map-names.js';
import * as M from './model.js';
import { loadMap3D, loadCatalog } from '../map3d-loader.js';
import { R } from './session.js';
import { applyStageTransform, fitImage, jump, startPlayback, stopPlayback, updateTimeline, zoomAt, zoomBy } from './timeline.js';
import { redraw, refreshCombat } from './draw.js';
import { discardExport, finishExport, startExport } from './video.js';


export const T = {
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
export const FILTER_LABELS = { custom: '手動で選択', all: '全員', top1: '1位チーム', top2: '1〜2位チーム', top3: '1〜3位チーム' };
const TRAILS = [['inf', '開始から現在まで'], ['30', '直近30秒'], ['60', '直近1分'], ['120', '直近2分']];
const SPEEDS = [0.5, 1, 2, 4];
const VIDEO_SPEEDS = [4, 8, 16];
const IMAGE_DEFAULT = { w: 2050, h: 1886 };

export const mapMath = () => C;
// The dashboard's cleaning of weapon and item names, when the page has it.
const cleanWeapon = (name) => (V.cleanItemName ? V.cleanItemName(name) : name);

export function canRecord() {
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
  d.search.addEventListener('input', () => R.S && renderPlayerList());
  d.selectAll.addEventListener('click', () => applyFilter('all'));
  d.clear.addEventListener('click', () => {
    if (!R.S) return;
    R.S.selectedHashes = new Set();
    R.S.filterKey = 'custom';
    selectionChanged();
  });
  d.mode2d.addEventListener('click', () => setMovementViewMode('2d'));
  d.mode3d.addEventListener('click', () => setMovementViewMode('3d'));
  d.camera.addEventListener('change', () => {
    if (!R.S) return;
    R.S.cameraMode = d.camera.value;
    updateToolbar();
    refreshCombat(true);
    redraw();
  });
  d.pov.addEventListener('change', () => {
    if (!R.S) return;
    R.S.povHash = d.pov.value;
    refreshCombat(true);
    redraw();
  });
  d.height.addEventListener('change', () => {
    if (!R.S) return;
    R.S.heightExaggeration = Number(d.height.value);
    redraw();
  });
  d.zoomIn.addEventListener('click', () => zoomBy(0.1));
  d.zoomOut.addEventListener('click', () => zoomBy(-0.1));
  d.zoomReset.addEventListener('click', () => {
    if (!R.S) return;
    if (R.S.viewer) return R.S.viewer.reset(false);
    R.S.scale = 0.3;
    fitImage();
  });
  d.zoomFit.addEventListener('click', () => {
    if (!R.S) return;
    if (R.S.viewer) return R.S.viewer.reset(false);
    fitImage();
  });
  d.viewport.addEventListener('wheel', (e) => {
    if (!R.S || R.S.viewer || !R.S.mapReady) return;
    e.preventDefault();
    const r = d.viewport.getBoundingClientRect();
    zoomAt(e.deltaY < 0 ? 0.05 : -0.05, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  let drag = null;
  d.viewport.addEventListener('mousedown', (e) => {
    if (!R.S || R.S.viewer || e.button !== 0 || e.target.closest('.replay-zoom')) return;
    drag = { x: e.clientX, y: e.clientY, panX: R.S.panX, panY: R.S.panY };
    e.preventDefault();
  });
  window.addEventListener('mousemove', (e) => {
    if (!drag || !R.S) return;
    R.S.panX = drag.panX + (e.clientX - drag.x);
    R.S.panY = drag.panY + (e.clientY - drag.y);
    applyStageTransform();
  });
  window.addEventListener('mouseup', () => {
    drag = null;
  });
  d.toStart.addEventListener('click', () => R.S && jump(R.S.minTimestamp));
  d.toEnd.addEventListener('click', () => R.S && jump(R.S.maxTimestamp));
  d.play.addEventListener('click', () => R.S && (R.S.playing ? stopPlayback() : startPlayback()));
  d.slider.addEventListener('input', () => jump(Number(d.slider.value)));
  d.speed.addEventListener('change', () => {
    if (R.S) R.S.speed = Number(d.speed.value);
  });
  d.trail.addEventListener('change', () => {
    if (!R.S) return;
    R.S.trailSeconds = d.trail.value === 'inf' ? Infinity : Number(d.trail.value);
    redraw();
  });
  d.exportBtn.addEventListener('click', () => (R.S && R.S.videoExport ? finishExport() : startExport()));
  d.image.addEventListener('load', () => imageLoaded());
  d.image.addEventListener('error', () => imageFailed());
}

function setMessage(text, hint) {
  R.dom.message.textContent = text || '';
  R.dom.messageHint.textContent = hint || '';
  R.dom.message.hidden = !text;
  R.dom.messageHint.hidden = !hint;
}

export function notice(text, kind) {
  R.dom.notice.textContent = text || '';
  R.dom.notice.dataset.kind = kind || 'info';
  R.dom.notice.hidden = !text;
}

function chip(text, title) {
  return el('span', { class: 'chip', text, title });
}

// Opens the dialog for a match: everyone with positions (selectAll), or one player.
async function showMovementHistory(matchId, playerHash, titleName, selectAll) {
  if (!R.dom) R.dom = build();
  discardReplay();
  const number = ++R.requestNumber;
  R.dom.title.textContent = '移動履歴 - ' + (selectAll ? '#' + matchId + ' 全員' : titleName || playerHash || '');
  R.dom.chips.replaceChildren();
  R.dom.body.hidden = true;
  notice('');
  setMessage(T.loading);
  if (!R.dom.dialog.open) R.dom.dialog.showModal();
  let reply;
  try {
    const r = await requestJSON('/api/matches/' + encodeURIComponent(matchId) + '/movement-data');
    reply = r.data;
  } catch (e) {
    if (number === R.requestNumber && R.dom.dialog.open) setMessage(T.fetchFailed);
    return;
  }
  if (number !== R.requestNumber || !R.dom.dialog.open) return;
  if (!reply || reply.success !== true) return setMessage(T.notFound);
  await prepare(reply, matchId, playerHash, !!selectAll, number, titleName);
}

async function prepare(reply, matchId, playerHash, selectAll, number, titleName) {
  const math = mapMath();
  const mapName = typeof reply.map_name === 'string' && reply.map_name ? reply.map_name : (reply.match && reply.match.map_name) || '不明';
  if (reply.affine && reply.map_name && math.setCachedTransform) math.setCachedTransform(reply.map_name, reply.affine);
  const players = M.normalisePlayers(reply);
  const tl = M.timelineOf(reply);
  const [catalog, mapTable] = await Promise.all([loadCatalog().catch(() => null), mapNames.table([mapName])]);
  if (number !== R.requestNumber || !R.dom.dialog.open) return;
  const mappedImage = reply.mapped_image || reply.map_image || '';
  R.S = {
    matchId,
    mapName,
    mapLabel: mapDisplayName(mapName, mapTable), // the map as the operator names it; mapName stays the game's code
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
  window.movementData = R.S;
  if (!selectAll && !titleName) {
    const named = players.find((p) => p.nucleusHash === playerHash);
    if (named) R.dom.title.textContent = '移動履歴 - ' + named.name;
  }
  const withPositions = players.filter((p) => p.positionCount > 0);
  if (selectAll) withPositions.forEach((p) => R.S.selectedHashes.add(p.nucleusHash));
  else {
    const own = withPositions.find((p) => p.nucleusHash === playerHash);
    const first = own || withPositions[0];
    if (first) R.S.selectedHashes.add(first.nucleusHash);
  }
  const firstSelected = players.find((p) => R.S.selectedHashes.has(p.nucleusHash));
  R.S.povHash = firstSelected ? firstSelected.nucleusHash : '';

  R.dom.chips.replaceChildren(
    chip(R.S.mapLabel),
    chip(players.length + 'プレイヤー'),
    chip(R.S.positions.length + '地点'),
    chip(R.S.kills.length + 'キル'),
    chip(T.activeOnly, T.activeOnlyTip),
    (R.dom.selectedChip = chip(R.S.selectedHashes.size + '人を表示')),
  );
  if (!R.S.positions.length) {
    setMessage(T.noPositions, T.noPositionsHint);
    return;
  }
  setMessage('');
  R.dom.body.hidden = false;
  R.dom.search.value = '';
  R.dom.speed.value = '1';
  R.dom.trail.value = 'inf';
  R.dom.videoSpeed.value = '16';
  R.dom.camera.value = 'orbit';
  R.dom.height.value = '1';
  R.dom.image.hidden = false;
  R.dom.stage.hidden = false;
  R.dom.host3d.hidden = true;
  R.dom.timeline.hidden = false;
  R.dom.zoom.hidden = false;
  R.dom.rotate.checked = true;
  R.dom.ringZoom.checked = true;
  R.dom.exportBtn.disabled = !canRecord();
  R.dom.exportBtn.title = canRecord() ? '' : T.cannotRecord;
  R.dom.exportBtn.textContent = T.exportSave;
  renderFilterOptions();
  renderPlayerList();
  updateToolbar();
  updateTimeline();
  R.dom.canvas.width = R.S.imageWidth;
  R.dom.canvas.height = R.S.imageHeight;
  applyStageTransform();
  const src = mappedImage ? '/maps/' + encodeURIComponent(mappedImage) : '/maps/' + encodeURIComponent(mapName + '.png');
  R.dom.image.removeAttribute('src');
  R.dom.image.src = src;
  refreshCombat(true);
}

function imageLoaded() {
  if (!R.S) return;
  R.S.imageWidth = R.dom.image.naturalWidth || IMAGE_DEFAULT.w;
  R.S.imageHeight = R.dom.image.naturalHeight || IMAGE_DEFAULT.h;
  R.dom.canvas.width = R.S.imageWidth;
  R.dom.canvas.height = R.S.imageHeight;
  R.S.mapReady = true;
  fitImage();
  updateToolbar();
  if (R.S.supports3D) setMovementViewMode('3d');
  else redraw(true);
}

function imageFailed() {
  if (!R.S || !R.dom.image.getAttribute('src')) return;
  R.S.imageMissing = true;
  R.dom.image.hidden = true;
  if (R.S.supports3D) {
    notice(T.no2DImage);
    R.S.mapReady = true;
    setMovementViewMode('3d');
    return;
  }
  R.dom.stage.hidden = true;
  R.dom.timeline.hidden = true;
  R.dom.zoom.hidden = true;
  setMessage(T.noImage, T.noImageHint);
}

// Switches between the perspective viewer ("3d") and the top-down view ("2d") for a
// map with geometry; without a viewer "2d" is the image view.
async function setMovementViewMode(mode) {
  if (!R.S) return;
  const state = R.S;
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
      if (R.S !== state) return;
      if (!state.viewer) {
        R.dom.host3d.hidden = false;
        R.dom.stage.hidden = true;
        state.viewer = viewer.createMap3D(R.dom.host3d, state.mappedImage, {
          geometry: state.geometry,
          onError: (message) => fallBackTo2D(state, message),
          onCameraChange: () => {},
        });
      }
    } catch (e) {
      if (R.S !== state) return;
      fallBackTo2D(state, T.viewerFailed);
      return;
    }
  }
  R.dom.host3d.hidden = false;
  R.dom.stage.hidden = true;
  state.viewer.setTopDown(state.viewMode === '2d');
  state.viewer.resize();
  updateToolbar();
  refreshCombat(true);
  redraw(true);
}

function fallBackTo2D(state, message) {
  if (R.S !== state) return;
  if (state.viewer) {
    state.viewer.dispose();
    state.viewer = null;
  }
  state.viewerFailed = true;
  state.viewMode = '2d';
  notice(message, 'warn');
  if (state.imageMissing) {
    R.dom.host3d.hidden = true;
    R.dom.stage.hidden = true;
    R.dom.timeline.hidden = true;
    setMessage(T.noImage, T.noImageHint);
    return;
  }
  showImageView();
}

function showImageView() {
  R.dom.host3d.hidden = true;
  R.dom.stage.hidden = false;
  updateToolbar();
  refreshCombat(true);
  redraw(true);
}

function updateToolbar() {
  if (!R.S) return;
  const in3d = !!R.S.viewer && R.S.viewMode === '3d';
  R.dom.mode3d.hidden = !R.S.supports3D || R.S.viewerFailed;
  R.dom.unsupported.hidden = R.S.supports3D;
  R.dom.mode2d.classList.toggle('active', R.S.viewMode === '2d');
  R.dom.mode3d.classList.toggle('active', R.S.viewMode === '3d');
  R.dom.cameraBox.hidden = !in3d;
  R.dom.heightBox.hidden = !in3d;
  R.dom.povBox.hidden = !in3d || R.S.cameraMode === 'orbit';
  R.dom.recordOptions.hidden = !in3d || R.S.cameraMode !== 'orbit';
  const selected = R.S.players.filter((p) => R.S.selectedHashes.has(p.nucleusHash));
  R.dom.pov.replaceChildren(...selected.map((p) => option(p.nucleusHash, p.name, { selected: p.nucleusHash === R.S.povHash })));
  R.dom.zoomPct.textContent = R.S.viewer ? '' : Math.round(R.S.scale * 100) + '%';
}

function renderFilterOptions() {
  const placed = R.S.teams.some((t) => t.placement > 0);
  const opts = ['custom', 'all', 'top1', 'top2', 'top3'].map((k) => {
    const top = k.startsWith('top');
    return option(k, FILTER_LABELS[k] + (top && !placed ? '（順位未記録）' : ''), { disabled: top && !placed });
  });
  const group = el('optgroup', { label: 'チーム別' }, R.S.teams.map((t) => option('team:' + t.teamId, (t.placement ? t.placement + '位' : '順位なし') + ' ' + t.label)));
  R.dom.filter.replaceChildren(...opts, group);
  R.dom.filter.value = R.S.filterKey;
}

function applyFilter(key) {
  if (!R.S) return;
  R.S.filterKey = key;
  const has = (h) => (R.S.positionsByPlayer.get(h) || []).length > 0;
  let hashes = null;
  if (key === 'all') hashes = R.S.players.map((p) => p.nucleusHash);
  else if (key.startsWith('top')) {
    const n = Number(key.slice(3));
    hashes = R.S.teams.filter((t) => t.placement >= 1 && t.placement <= n).flatMap((t) => t.hashes);
  } else if (key.startsWith('team:')) {
    const team = R.S.teams.find((t) => 'team:' + t.teamId === key);
    hashes = team ? team.hashes : [];
  }
  if (hashes) {
    R.S.selectedHashes = new Set(hashes.filter(has));
    if (!R.S.selectedHashes.size) notice(T.filterEmpty, 'warn');
    else notice('');
  }
  selectionChanged();
}

function selectionChanged() {
  if (R.S.selectedHashes.size && !R.S.selectedHashes.has(R.S.povHash)) {
    const first = R.S.players.find((p) => R.S.selectedHashes.has(p.nucleusHash));
    R.S.povHash = first ? first.nucleusHash : '';
  }
  R.dom.filter.value = R.S.filterKey;
  if (R.dom.selectedChip) R.dom.selectedChip.textContent = R.S.selectedHashes.size + '人を表示';
  renderPlayerList();
  updateToolbar();
  refreshCombat(true);
  redraw(true);
}

export function renderPlayerList() {
  R.dom.selectedCount.textContent = String(R.S.selectedHashes.size);
  const q = R.dom.search.value.trim().toLowerCase();
  const rows = R.S.players.map((p) => {
    const label = M.teamLabel(p);
    const hay = [p.name, label, p.characterName].join(' ').toLowerCase();
    const box = el('input', { type: 'checkbox', checked: R.S.selectedHashes.has(p.nucleusHash), disabled: p.positionCount === 0 });
    box.addEventListener('change', () => {
      if (box.checked) R.S.selectedHashes.add(p.nucleusHash);
      else R.S.selectedHashes.delete(p.nucleusHash);
      R.S.filterKey = 'custom';
      selectionChanged();
    });
    return el('label', { class: 'replay-player', hidden: q !== '' && !hay.includes(q), dataset: { hash: p.nucleusHash } }, [
      box,
      el('span', { class: 'swatch', style: 'background:' + R.S.playerColors.get(p.nucleusHash) }),
      el('span', { class: 'replay-player-name', text: p.name }),
      el('span', { class: 'hint', text: label }),
      el('span', { class: 'hint', text: p.characterName || 'レジェンド不明' }),
      el('span', { class: 'hint', text: p.positionCount + '地点' }),
    ]);
  });
  R.dom.playerList.replaceChildren(...rows);
  R.dom.legend.replaceChildren(
    ...R.S.players.filter((p) => R.S.selectedHashes.has(p.nucleusHash)).map((p) =>
      el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:' + R.S.playerColors.get(p.nucleusHash) }), el('span', { text: p.name })])),
    el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:#e53e3e' }), el('span', { text: 'キル' })]),
    el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:#718096' }), el('span', { text: 'デス' })]),
    el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:#38a169' }), el('span', { text: '開始' })]),
    el('span', { class: 'legend-item' }, [el('span', { class: 'swatch', style: 'background:rgba(72, 187, 120, 0.8)' }), el('span', { text: '安全地帯' })]),
  );
  R.dom.empty.hidden = R.S.selectedHashes.size > 0;
}

// Ends the replay state: playback, export, viewer, pending reply.
function discardReplay() {
  if (!R.S) return;
  const state = R.S;
  stopPlayback();
  discardExport(state);
  if (state.combatTimer) clearTimeout(state.combatTimer);
  if (state.viewer) state.viewer.dispose();
  state.viewer = null;
  R.S = null;
  window.movementData = null;
  }

function closeReplay() {
  R.requestNumber++;
  discardReplay();
  if (R.dom && R.dom.dialog.open) R.dom.dialog.close();
}

// open(matchId): everyone with positions; open(matchId, {player, name}): that player.
export function open(matchId, opts) {
  return opts && opts.player
    ? showMovementHistory(matchId, String(opts.player), opts.name || '', false)
    : showMovementHistory(matchId, '', '', true);
}
export { showMovementHistory, closeReplay as close, setMovementViewMode };
