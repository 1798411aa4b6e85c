// The replay's 2D stage (zoom and pan of the map image) and its timeline: the slider,
// the clock, jumps, and playback at the chosen speed.
import * as M from './model.js';
import { R } from './session.js';
import { redraw, refreshCombat } from './draw.js';
// 2D view: scale and pan of the image stage.
export function applyStageTransform() {
  R.dom.stage.style.width = R.S.imageWidth + 'px';
  R.dom.stage.style.height = R.S.imageHeight + 'px';
  R.dom.stage.style.transform = 'translate(' + R.S.panX + 'px,' + R.S.panY + 'px) scale(' + R.S.scale + ')';
  R.dom.zoomPct.textContent = R.S.viewer ? '' : Math.round(R.S.scale * 100) + '%';
}

function clampScale(s) {
  return Math.min(2, Math.max(0.1, s));
}

export function fitImage() {
  const w = R.dom.viewport.clientWidth || 800;
  const h = R.dom.viewport.clientHeight || 600;
  R.S.scale = clampScale(0.95 * Math.min(w / R.S.imageWidth, h / R.S.imageHeight));
  R.S.panX = (w - R.S.imageWidth * R.S.scale) / 2;
  R.S.panY = (h - R.S.imageHeight * R.S.scale) / 2;
  applyStageTransform();
}

export function zoomAt(delta, vx, vy) {
  const next = clampScale(Math.round((R.S.scale + delta) * 100) / 100);
  const ix = (vx - R.S.panX) / R.S.scale;
  const iy = (vy - R.S.panY) / R.S.scale;
  R.S.scale = next;
  R.S.panX = vx - ix * next;
  R.S.panY = vy - iy * next;
  applyStageTransform();
}

export function zoomBy(delta) {
  if (!R.S) return;
  if (R.S.viewer) return R.S.viewer.zoom(delta);
  zoomAt(delta, (R.dom.viewport.clientWidth || 800) / 2, (R.dom.viewport.clientHeight || 600) / 2);
}

// Timeline
export function updateTimeline() {
  R.dom.slider.min = String(R.S.minTimestamp);
  R.dom.slider.max = String(R.S.maxTimestamp);
  R.dom.slider.value = String(Math.floor(R.S.currentTimestamp));
  const total = R.S.maxTimestamp - R.S.minTimestamp;
  R.dom.elapsed.textContent = M.formatClock(R.S.currentTimestamp - R.S.minTimestamp) + ' / ' + M.formatClock(total);
  R.dom.startLabel.textContent = '開始 ' + clock(R.S.minTimestamp);
  R.dom.endLabel.textContent = '終了 ' + clock(R.S.maxTimestamp);
  R.dom.nowLabel.textContent = dateTime(R.S.currentTimestamp);
  R.dom.play.textContent = R.S.playing ? '⏸' : '▶';
  R.dom.play.title = R.S.playing ? '一時停止' : '再生';
}

function clock(ts) {
  return ts > 0 ? new Date(ts * 1000).toLocaleTimeString('ja-JP', { hour12: false }) : '-';
}
export function dateTime(ts) {
  return ts > 0 ? new Date(ts * 1000).toLocaleString('ja-JP', { hour12: false }) : '-';
}

export function jump(t) {
  if (!R.S || R.S.videoExport) return;
  stopPlayback();
  R.S.currentTimestamp = Math.min(R.S.maxTimestamp, Math.max(R.S.minTimestamp, t));
  updateTimeline();
  refreshCombat(false);
  redraw(true);
}

export function startPlayback() {
  if (!R.S || R.S.playing) return;
  if (R.S.currentTimestamp >= R.S.maxTimestamp) R.S.currentTimestamp = R.S.minTimestamp;
  R.S.playing = true;
  updateTimeline();
  let last = performance.now();
  const step = (now) => {
    if (!R.S || !R.S.playing) return;
    const dt = Math.min(0.25, Math.max(0, (now - last) / 1000));
    last = now;
    R.S.currentTimestamp = Math.min(R.S.maxTimestamp, R.S.currentTimestamp + dt * R.S.speed);
    const atEnd = R.S.currentTimestamp >= R.S.maxTimestamp;
    if (atEnd) R.S.playing = false;
    if (atEnd || now - R.S.lastDraw >= 33) {
      R.S.lastDraw = now;
      updateTimeline();
      refreshCombat(false);
      redraw(true);
    }
    if (R.S.playing) R.rafId = requestAnimationFrame(step);
  };
  R.rafId = requestAnimationFrame(step);
}

export function stopPlayback() {
  if (!R.S) return;
  R.S.playing = false;
  if (R.rafId) cancelAnimationFrame(R.rafId);
  R.rafId = 0;
  updateTimeline();
}
