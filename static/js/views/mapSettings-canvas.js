// The calibration editor's canvas: the image and rings drawn, the pointer and wheel
// moving the image, the ring and the points, and the ring and points panels.
import { el, text } from '../common.js';
import { notify, view } from './mapSettings.js';
import { IMAGE_ZOOM, RING_SCALE, centrePointIndex, clamp, pointError, pointLabel, ringApplied, ringColor, ringOptionLabel, stageLabel } from './mapSettings-model.js';
import { applyRing, calib, changed, cscale, displayRing, imageToView, natural, referenceRingView, rememberRing, ringViewRadius, setImageTransform, viewToImage } from './mapSettings-calibration.js';

const $ = (id) => document.getElementById(id);
// ---- the canvas --------------------------------------------------------------------

function pointerView(event) {
  const canvas = $('calib-canvas');
  const rect = canvas.getBoundingClientRect();
  const cx = ((event.clientX - rect.left) * canvas.width) / rect.width;
  const cy = ((event.clientY - rect.top) * canvas.height) / rect.height;
  const s = cscale();
  return { x: cx / s, y: cy / s };
}

export function onPointerDown(event) {
  if (!calib.image) return;
  const v = pointerView(event);
  const s = cscale();
  if (calib.mode === 'image') {
    calib.drag = { kind: 'pan', start: v, from: { ...calib.imgT } };
    return;
  }
  const ring = calib.ring;
  if (ring) {
    const R = ringViewRadius();
    const handle = { x: ring.view.x + R, y: ring.view.y };
    const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y) * s;
    if (dist(v, handle) <= 13) {
      calib.drag = { kind: 'resize', startScale: ring.scale, startDist: Math.max(1, dist(v, ring.view)), from: { view: { ...ring.view }, scale: ring.scale } };
      return;
    }
    const d = dist(v, ring.view);
    if (d <= 25 || Math.abs(d - R * s) <= 12) {
      calib.drag = { kind: 'move', offset: { x: v.x - ring.view.x, y: v.y - ring.view.y }, from: { view: { ...ring.view }, scale: ring.scale } };
      return;
    }
  }
  calib.drag = { kind: 'click', start: v };
}

export function onPointerMove(event) {
  const drag = calib.drag;
  if (!drag) return;
  const v = pointerView(event);
  const s = cscale();
  if (drag.kind === 'pan') {
    setImageTransform({ x: drag.from.x + (v.x - drag.start.x), y: drag.from.y + (v.y - drag.start.y), zoom: drag.from.zoom });
  } else if (drag.kind === 'move') {
    calib.ring.view = { x: v.x - drag.offset.x, y: v.y - drag.offset.y };
    renderEditor();
  } else if (drag.kind === 'resize') {
    const d = Math.max(1, Math.hypot(v.x - calib.ring.view.x, v.y - calib.ring.view.y) * s);
    calib.ring.scale = clamp(drag.startScale * (d / drag.startDist), RING_SCALE.min, RING_SCALE.max);
    renderEditor();
  }
}

export function onPointerUp(event) {
  const drag = calib.drag;
  calib.drag = null;
  if (!drag) return;
  const v = pointerView(event);
  if (drag.kind === 'click') {
    if (Math.hypot(v.x - drag.start.x, v.y - drag.start.y) * cscale() <= 5) {
      calib.pending = viewToImage(v);
      renderEditor();
    }
  } else if (drag.kind === 'move') {
    const ring = calib.ring;
    const img = viewToImage(ring.view);
    const point = { imgX: img.x, imgY: img.y, gameX: ring.gameX, gameY: ring.gameY, ringStage: ring.stage,
      ringAnchor: 'center', ringSource: 'ring_center', viewX: ring.view.x, viewY: ring.view.y };
    const i = centrePointIndex(calib.points, ring.stage, ring.gameX, ring.gameY);
    if (i >= 0) calib.points[i] = point;
    else calib.points.push(point);
    rememberRing();
    changed();
    const n = calib.points.length;
    notify(stageLabel(ring.stage) + 'の中心を' + (i >= 0 ? '更新しました' : '追加しました') + (n < 3
      ? '。円の大きさを合わせて「この安地で補正」を押すと、この1つの安地から補正できます。'
      : ' (' + n + '点)。プレビューまたは保存できます。'), 'success');
    renderEditor();
  } else if (drag.kind === 'resize') {
    rememberRing();
    changed();
    notify(stageLabel(calib.ring.stage) + 'の円サイズを' + Math.round(calib.ring.scale * 100) + '%に調整しました', 'success');
    renderEditor();
  }
}

// Leaving the canvas cancels a ring drag.
export function onPointerLeave() {
  const drag = calib.drag;
  calib.drag = null;
  if (drag && (drag.kind === 'move' || drag.kind === 'resize')) {
    calib.ring.view = drag.from.view;
    calib.ring.scale = drag.from.scale;
    renderEditor();
  }
}

export function onWheel(event) {
  if (calib.mode !== 'image' || !calib.image) return;
  event.preventDefault();
  const v = pointerView(event);
  const anchor = viewToImage(v);
  const zoom = clamp(calib.imgT.zoom + (event.deltaY < 0 ? 0.05 : -0.05), IMAGE_ZOOM.min, IMAGE_ZOOM.max);
  setImageTransform({ x: v.x - anchor.x * zoom, y: v.y - anchor.y * zoom, zoom });
}

export function zoomBy(delta) {
  const n = natural();
  const centre = { x: n.w / 2, y: n.h / 2 };
  const anchor = viewToImage(centre);
  const zoom = clamp(Math.round((calib.imgT.zoom + delta) * 100) / 100, IMAGE_ZOOM.min, IMAGE_ZOOM.max);
  setImageTransform({ x: centre.x - anchor.x * zoom, y: centre.y - anchor.y * zoom, zoom });
}

function drawCanvas() {
  const canvas = $('calib-canvas');
  const ctx = canvas.getContext('2d');
  const s = cscale();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.fillStyle = '#1a202c';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (!calib.image) return;
  const n = natural();
  const toCanvas = (img) => {
    const v = imageToView(img);
    return { x: v.x * s, y: v.y * s };
  };
  const o = toCanvas({ x: 0, y: 0 });
  const w = n.w * calib.imgT.zoom * s;
  const h = n.h * calib.imgT.zoom * s;
  ctx.drawImage(calib.image, o.x, o.y, w, h);
  ctx.strokeStyle = 'rgba(255,255,255,0.6)';
  ctx.lineWidth = 1;
  ctx.strokeRect(o.x, o.y, w, h);

  const ring = calib.ring;
  if (ring) {
    const color = ringColor(ring.stage);
    const c = { x: ring.view.x * s, y: ring.view.y * s };
    const R = ringViewRadius() * s;
    ctx.beginPath();
    for (let i = 0; i <= 96; i++) {
      const a = (i / 96) * Math.PI * 2;
      const x = c.x + Math.cos(a) * R;
      const y = c.y + Math.sin(a) * R;
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.fillStyle = color + '26';
    ctx.fill();
    const dragged = calib.drag && (calib.drag.kind === 'move' || calib.drag.kind === 'resize');
    ctx.strokeStyle = dragged ? '#ffffff' : color;
    ctx.lineWidth = dragged ? 4 : 3;
    ctx.stroke();
    ctx.fillStyle = color;
    ctx.font = 'bold 14px sans-serif';
    ctx.textAlign = 'center';
    ctx.fillText(stageLabel(ring.stage), c.x, c.y - R - 8);
    ctx.beginPath();
    ctx.arc(c.x + R, c.y, 6, 0, Math.PI * 2);
    ctx.fillStyle = '#ecc94b';
    ctx.fill();
    ctx.strokeStyle = color;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(c.x - 10, c.y);
    ctx.lineTo(c.x + 10, c.y);
    ctx.moveTo(c.x, c.y - 10);
    ctx.lineTo(c.x, c.y + 10);
    ctx.stroke();
  }
  for (const p of calib.points) {
    const q = toCanvas({ x: p.imgX, y: p.imgY });
    ctx.beginPath();
    ctx.arc(q.x, q.y, 4, 0, Math.PI * 2);
    ctx.fillStyle = '#48bb78';
    ctx.fill();
  }
  if (calib.pending) {
    const q = toCanvas(calib.pending);
    ctx.fillStyle = '#ecc94b';
    ctx.beginPath();
    ctx.arc(q.x, q.y, 5, 0, Math.PI * 2);
    ctx.fill();
    ctx.font = 'bold 12px sans-serif';
    ctx.textAlign = 'left';
    ctx.fillText('P', q.x + 7, q.y - 7);
  }
  const t = calib.transform;
  if (t && calib.points.length >= 3) {
    for (const p of calib.points) {
      const from = toCanvas({ x: p.imgX, y: p.imgY });
      const to = toCanvas({ x: t.a * p.gameX + t.b * p.gameY + t.c, y: t.d * p.gameX + t.e * p.gameY + t.f });
      ctx.beginPath();
      ctx.arc(to.x, to.y, 8, 0, Math.PI * 2);
      ctx.strokeStyle = '#4299e1';
      ctx.lineWidth = 2;
      ctx.stroke();
      ctx.setLineDash([4, 4]);
      ctx.beginPath();
      ctx.moveTo(from.x, from.y);
      ctx.lineTo(to.x, to.y);
      ctx.strokeStyle = '#f56565';
      ctx.stroke();
      ctx.setLineDash([]);
    }
  }
}

function ringPanel() {
  const panel = $('calib-ring-panel');
  if (calib.matchID !== '' && !calib.rings.length) {
    panel.replaceChildren(el('p', { text: 'この試合には表示できる安全地帯データがありません' }), el('p', { text: '別のマッチを選択してください。' }));
    return;
  }
  const ring = calib.ring;
  if (!ring) {
    panel.replaceChildren();
    return;
  }
  const select = el('select', { class: 'calib-ring-select', onchange: (e) => {
    rememberRing();
    displayRing(Number(e.target.value));
    renderEditor();
  } }, calib.rings.map((r) => el('option', { value: String(r.stage), text: ringOptionLabel(r), selected: r.stage === ring.stage })));
  const percent = Math.round(ring.scale * 100);
  const setScale = (value) => {
    ring.scale = clamp(value, RING_SCALE.min, RING_SCALE.max);
    rememberRing();
    changed();
    renderEditor();
  };
  const step = el('select', { class: 'calib-step' }, [1, 5, 10].map((n) => el('option', { value: String(n), text: n + ' px', selected: n === (calib.step || 5) })));
  step.addEventListener('change', () => { calib.step = Number(step.value); });
  const nudge = (dx, dy) => {
    const d = calib.step || 5;
    ring.view = { x: ring.view.x + dx * d, y: ring.view.y + dy * d };
    rememberRing();
    changed();
    renderEditor();
  };
  const status = calib.dirty ? '調整中（基準点へ未反映）'
    : ringApplied(calib.points, ring.stage) ? '基準点へ反映済み' : '円を合わせてから反映してください';
  panel.replaceChildren(
    el('div', { class: 'calib-ring-head' }, [
      el('span', { text: '表示する安地' }), el('span', { class: 'badge', text: stageLabel(ring.stage) }), select,
    ]),
    el('div', { class: 'calib-legend' }, calib.rings.map((r) => el('span', { class: 'calib-legend-item', style: 'color:' + ringColor(r.stage), text: stageLabel(r.stage) }))),
    el('p', { text: 'ゲーム中心 X: ' + Math.round(ring.gameX) + ' / Y: ' + Math.round(ring.gameY) }),
    el('p', { text: '記録半径: ' + Math.round(ring.radius) }),
    el('div', { class: 'toolbar' }, [
      el('span', { text: '円の大きさ' }),
      el('button', { type: 'button', text: '−', onclick: () => setScale(ring.scale - 0.05) }),
      el('input', { type: 'range', class: 'calib-ring-scale', min: '25', max: '300', step: '1', value: String(percent),
        oninput: (e) => setScale(Number(e.target.value) / 100) }),
      el('button', { type: 'button', text: '+', onclick: () => setScale(ring.scale + 0.05) }),
      el('span', { text: percent + '%' }),
    ]),
    el('div', { class: 'toolbar' }, [
      el('span', { text: '中心の微調整' }),
      el('button', { type: 'button', 'aria-label': '上', onclick: () => nudge(0, -1) }, [el('i', { class: 'fa-solid fa-arrow-up' })]),
      el('button', { type: 'button', 'aria-label': '左', onclick: () => nudge(-1, 0) }, [el('i', { class: 'fa-solid fa-arrow-left' })]),
      el('button', { type: 'button', 'aria-label': '右', onclick: () => nudge(1, 0) }, [el('i', { class: 'fa-solid fa-arrow-right' })]),
      el('button', { type: 'button', 'aria-label': '下', onclick: () => nudge(0, 1) }, [el('i', { class: 'fa-solid fa-arrow-down' })]),
      step,
    ]),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', class: 'primary calib-apply-ring', text: 'この安地だけで補正', onclick: applyRing }),
      el('button', { type: 'button', class: 'calib-ring-home', text: '円を初期位置へ', onclick: () => {
        ring.view = referenceRingView(ring);
        ring.scale = 1;
        rememberRing();
        changed();
        renderEditor();
      } }),
    ]),
    el('p', { class: 'calib-ring-status', text: status }),
  );
}

function pointsTable() {
  $('calib-points-body').replaceChildren(...calib.points.map((p, i) => el('tr', {}, [
    el('td', { text: pointLabel(p, i) }),
    el('td', { text: Math.round(p.imgX) + ', ' + Math.round(p.imgY) }),
    el('td', { text: Math.round(p.gameX) + ', ' + Math.round(p.gameY) }),
    el('td', { text: pointError(p, calib.transform) }),
    el('td', {}, [el('button', { type: 'button', class: 'danger', 'aria-label': '削除', onclick: () => {
      calib.points.splice(i, 1);
      changed();
      renderEditor();
    } }, [el('i', { class: 'fa-solid fa-xmark' })])]),
  ])));
}

export function renderEditor() {
  if ($('calib-editor').hidden) return;
  ringPanel();
  pointsTable();
  $('calib-pending').textContent = calib.pending ? Math.round(calib.pending.x) + ', ' + Math.round(calib.pending.y) : '-';
  const ready = calib.points.length >= 3 || !!calib.ring;
  $('calib-preview').disabled = !ready || calib.saving;
  $('calib-save').disabled = !ready || calib.saving;
  $('calib-zoom').value = String(Math.round(calib.imgT.zoom * 100));
  $('calib-zoom-text').textContent = Math.round(calib.imgT.zoom * 100) + '%';
  $('calib-mode-ring').classList.toggle('active', calib.mode === 'ring');
  $('calib-mode-image').classList.toggle('active', calib.mode === 'image');
  drawCanvas();
}
