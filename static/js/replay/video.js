// The replay's video export: the canvas recorded at 4x, 8x or 16x while the timeline
// plays through, saved as a video file.
import * as M from './model.js';
import { R } from './session.js';
import { el } from '../common.js';
import { FILTER_LABELS, T, canRecord, notice, renderPlayerList } from './replay.js';
import { dateTime, stopPlayback, updateTimeline } from './timeline.js';
import { focusSet, redraw, refreshCombat } from './draw.js';
// Video export
export function startExport() {
  if (!R.S || R.S.videoExport) return;
  if (!canRecord()) return notice(T.exportUnavailable, 'warn');
  if (!R.S.selectedHashes.size) return notice(T.exportNoPlayer, 'warn');
  if (!R.S.mapReady) return notice(T.exportUnavailable, 'warn');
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
  const state = R.S;
  const exp = { recorder, stream, canvas: out, chunks: [], format, discarded: false, startedAt: performance.now(), videoSpeed: Number(R.dom.videoSpeed.value), endTimer: 0, raf: 0 };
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
    state.viewer.beginRecordingCamera({ rotate: R.dom.rotate.checked, ringZoom: R.dom.ringZoom.checked, replayStart: state.minTimestamp, videoSpeed: exp.videoSpeed });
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
    R.dom.exportBtn.textContent = T.exportStop + ' ' + Math.floor(((state.currentTimestamp - state.minTimestamp) / total) * 100) + '%';
    if (state.currentTimestamp >= state.maxTimestamp) {
      if (!exp.endTimer) exp.endTimer = setTimeout(() => finishExport(), 500);
    }
    exp.raf = requestAnimationFrame(step);
  };
  exp.raf = requestAnimationFrame(step);
}

function setControlsDisabled(flag) {
  for (const c of [R.dom.toStart, R.dom.play, R.dom.toEnd, R.dom.slider, R.dom.speed, R.dom.trail, R.dom.videoSpeed, R.dom.filter, R.dom.selectAll, R.dom.clear,
    R.dom.mode2d, R.dom.mode3d, R.dom.camera, R.dom.pov, R.dom.height]) c.disabled = flag;
  for (const box of R.dom.playerList.querySelectorAll('input')) box.disabled = flag || box.dataset.empty === '1';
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
  const src = state.viewer ? [state.viewer.canvas] : [R.dom.image, R.dom.canvas];
  const sw = state.viewer ? state.viewer.canvas.width : state.imageWidth;
  const sh = state.viewer ? state.viewer.canvas.height : state.imageHeight;
  const k = Math.min(W / sw, areaH / sh);
  const dw = sw * k;
  const dh = sh * k;
  const dx = (W - dw) / 2;
  const dy = areaTop + (areaH - dh) / 2;
  for (const s of src) {
    if (s === R.dom.image && (state.imageMissing || !R.dom.image.complete)) continue;
    try {
      ctx.drawImage(s, dx, dy, dw, dh);
    } catch (e) {
      /* an image that failed to decode is left out of the frame */
    }
  }
  // Header
  const parts = [];
  if (state.matchId) parts.push('Match #' + state.matchId);
  parts.push(state.mapLabel, '移動履歴');
  const filterLabel = state.filterKey.startsWith('team:')
    ? (R.dom.filter.selectedOptions[0] ? R.dom.filter.selectedOptions[0].textContent : '')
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

export function finishExport() {
  const state = R.S;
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
  if (R.S !== state) return;
  setControlsDisabled(false);
  R.dom.exportBtn.textContent = T.exportSave;
  updateTimeline();
}

export function discardExport(state) {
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
