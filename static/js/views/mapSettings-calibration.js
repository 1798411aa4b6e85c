// The map settings view's calibration editor: the map and reference match chosen, the
// safe-zone ring laid over the image, reference points, the preview and the saved
// calibration.
import * as C from '../map-calibration.js';
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import { mapURL, notify, view } from './mapSettings.js';
import { IMAGE_ZOOM, calibrationMaps, canvasScale, clamp, matchOption, normaliseMappings, stageLabel } from './mapSettings-model.js';
import { renderEditor } from './mapSettings-canvas.js';

const $ = (id) => document.getElementById(id);
// ---- the calibration editor --------------------------------------------------------

export const calib = {
  mapName: '', imageFile: '', points: [], pending: null, transform: null, refTransform: null,
  image: null, ringEvents: [], rings: [], ring: null, adjust: new Map(), matchID: '', request: 0,
  imgT: { x: 0, y: 0, zoom: 1 }, mode: 'ring', drag: null, dirty: false, saving: false,
};

export const natural = () => ({ w: calib.image ? calib.image.naturalWidth : 800, h: calib.image ? calib.image.naturalHeight : 600 });
export const cscale = () => canvasScale(natural().w);
export const imageToView = (p) => ({ x: calib.imgT.x + p.x * calib.imgT.zoom, y: calib.imgT.y + p.y * calib.imgT.zoom });
export const viewToImage = (v) => ({ x: (v.x - calib.imgT.x) / calib.imgT.zoom, y: (v.y - calib.imgT.y) / calib.imgT.zoom });

export function renderCalibrationMaps() {
  const select = $('calib-map');
  const current = select.value;
  const maps = calibrationMaps([...view.entries.values()]);
  select.replaceChildren(el('option', { value: '', text: 'マップを選択...' }),
    ...maps.map((m) => el('option', { value: m.name, text: m.label })));
  if (maps.some((m) => m.name === current)) select.value = current;
}

function resetEditor(mapName, imageFile) {
  Object.assign(calib, {
    mapName, imageFile, points: [], pending: null, transform: null, refTransform: null, image: null,
    ringEvents: [], rings: [], ring: null, adjust: new Map(), matchID: '', imgT: { x: 0, y: 0, zoom: 1 },
    mode: 'ring', drag: null, dirty: false,
  });
  calib.request++;
}

export async function chooseCalibrationMap() {
  const name = $('calib-map').value;
  if (name === '') {
    $('calib-editor').hidden = true;
    resetEditor('', '');
    return;
  }
  let entry;
  try {
    const r = await requestJSON('/api/map-mappings');
    if (!r.ok) throw new Error('load');
    entry = normaliseMappings(r.data.mappings).find((e) => e.name === name);
  } catch (e) {
    notify('マップ画像設定の読み込みに失敗しました', 'error');
    return;
  }
  if (!entry || entry.image === '') {
    notify('このマップにはまだ画像が紐づけられていません', 'error');
    return;
  }
  resetEditor(name, entry.image);
  $('calib-editor').hidden = false;
  loadReferenceMatches(name);
  try {
    const r = await requestJSON('/api/map-calibration/' + encodeURIComponent(name));
    if (calib.mapName !== name) return;
    if (r.ok) {
      calib.points = (Array.isArray(r.data.points) ? r.data.points : []).filter((p) => p && typeof p === 'object').map((p) => {
        const q = { ...p, imgX: Number(p.imgX), imgY: Number(p.imgY), gameX: Number(p.gameX), gameY: Number(p.gameY) };
        if (q.ringAnchor) {
          q.viewX = q.imgX;
          q.viewY = q.imgY;
        }
        return q;
      });
      const t = C.normaliseAffineTransform(r.data.affine);
      calib.transform = t;
      calib.refTransform = t;
    }
  } catch (e) {
    // The editor starts without saved points.
  }
  const img = new Image();
  img.onload = () => {
    if (calib.mapName !== name) return;
    calib.image = img;
    const s = canvasScale(img.naturalWidth);
    $('calib-canvas').width = Math.round(img.naturalWidth * s);
    $('calib-canvas').height = Math.round(img.naturalHeight * s);
    if (calib.rings.length && !calib.ring) displayRing(calib.rings[0].stage);
    renderEditor();
  };
  img.onerror = () => {
    if (calib.mapName === name) notify('画像の読み込みに失敗しました', 'error');
  };
  img.src = mapURL(entry.image);
  renderEditor();
}

async function loadReferenceMatches(name) {
  const select = $('calib-match');
  select.replaceChildren(el('option', { value: '', text: 'マッチ履歴を読み込み中...' }));
  try {
    const r = await requestJSON('/api/matches?limit=50&map=' + encodeURIComponent(name));
    if (calib.mapName !== name) return;
    if (!r.ok) throw new Error('load');
    const matches = Array.isArray(r.data.matches) ? r.data.matches : [];
    if (!matches.length) {
      select.replaceChildren(el('option', { value: '', text: 'このマップのマッチ履歴はありません' }));
      return;
    }
    select.replaceChildren(el('option', { value: '', text: 'マッチを選択（任意）...' }), ...matches.map((m) => {
      const o = matchOption(m, (d) => d.toLocaleString('ja-JP'));
      return el('option', { value: String(m.id), text: o.text, disabled: o.disabled });
    }));
  } catch (e) {
    if (calib.mapName === name) select.replaceChildren(el('option', { value: '', text: 'マッチ履歴の読み込みに失敗しました' }));
  }
}

export async function chooseReferenceMatch() {
  const id = $('calib-match').value;
  const request = ++calib.request;
  calib.matchID = id;
  calib.ringEvents = [];
  calib.rings = [];
  calib.ring = null;
  if (id === '') {
    renderEditor();
    return;
  }
  $('calib-ring-panel').replaceChildren(el('p', { text: '安全地帯データを読み込み中...' }));
  let events = [];
  try {
    const r = await requestJSON('/api/matches/' + encodeURIComponent(id) + '/movement-data');
    if (request !== calib.request) return;
    if (r.ok && Array.isArray(r.data.ring_events)) events = r.data.ring_events;
  } catch (e) {
    if (request !== calib.request) return;
  }
  calib.ringEvents = events;
  calib.rings = C.buildSafeZoneRings(events);
  if (calib.rings.length) displayRing(calib.rings[0].stage);
  renderEditor();
}

// The reference pixel basis of a ring: the saved transform, else the page's cache of
// the map, else the legacy bounds.
function ringBasis(ring) {
  const n = natural();
  return C.getGameMapSimilarityBasis(ring.gameX, ring.gameY, calib.mapName, n.w, n.h, calib.refTransform);
}

export function referenceRingView(ring) {
  return imageToView(ringBasis(ring).center);
}

export function displayRing(stage) {
  const ring = calib.rings.find((r) => r.stage === stage);
  if (!ring) return;
  let pos = null;
  let scale = 1;
  const kept = calib.adjust.get(stage);
  if (kept) {
    pos = { ...kept.view };
    scale = kept.scale;
  } else {
    const saved = calib.points.find((p) => p.ringStage === stage && p.ringAnchor === 'center' &&
      Math.abs(p.gameX - ring.gameX) <= 0.01 && Math.abs(p.gameY - ring.gameY) <= 0.01 &&
      Number.isFinite(p.viewX) && Number.isFinite(p.viewY));
    pos = saved ? { x: saved.viewX, y: saved.viewY } : referenceRingView(ring);
  }
  calib.ring = { ...ring, view: pos, scale };
}

export function rememberRing() {
  if (calib.ring) calib.adjust.set(calib.ring.stage, { view: { ...calib.ring.view }, scale: calib.ring.scale });
}

// The ring's radius in view units.
export function ringViewRadius() {
  const r = calib.ring;
  return r.radius * ringBasis(r).scale * r.scale;
}

export function changed() {
  calib.transform = null;
  calib.dirty = true;
}

// Ring points follow their view positions through the image transform.
function syncRingPoints() {
  for (const p of calib.points) {
    if (!Number.isFinite(p.viewX) || !Number.isFinite(p.viewY)) continue;
    const img = viewToImage({ x: p.viewX, y: p.viewY });
    p.imgX = img.x;
    p.imgY = img.y;
  }
}

export function setImageTransform(next) {
  calib.imgT = { x: next.x, y: next.y, zoom: clamp(next.zoom, IMAGE_ZOOM.min, IMAGE_ZOOM.max) };
  syncRingPoints();
  calib.transform = null;
  renderEditor();
}

// "この安地だけで補正": the ring's three points replace all points.
export function applyRing() {
  const ring = calib.ring;
  if (!ring) return false;
  const pts = C.ringReferencePoints(ring, ring.scale, ring.view, ringBasis(ring));
  if (!pts.every((p) => Number.isFinite(p.viewX) && Number.isFinite(p.viewY))) {
    notify('安地円から基準点を生成できませんでした', 'error');
    return false;
  }
  calib.points = pts.map((p) => {
    const img = viewToImage({ x: p.viewX, y: p.viewY });
    return { ...p, imgX: img.x, imgY: img.y };
  });
  calib.transform = C.computeAffineTransform(calib.points, calib.mapName, natural().w, natural().h);
  if (!calib.transform) {
    notify('安地円からキャリブレーションを計算できませんでした', 'error');
    renderEditor();
    return false;
  }
  calib.dirty = false;
  notify(stageLabel(ring.stage) + 'の中心と大きさを基準点へ反映しました', 'success');
  renderEditor();
  return true;
}

// The preparation of a preview or save: enough points, ring points from their view
// positions, and the transform (kept when already computed and keep is set).
function prepare(keep) {
  if (calib.points.length < 3 && calib.ring) applyRing();
  if (calib.points.length < 3) {
    notify('安地円を合わせて「この安地で補正」を押すか、基準点を3点以上追加してください', 'error');
    return null;
  }
  syncRingPoints();
  if (!(keep && calib.transform)) {
    calib.transform = C.computeAffineTransform(calib.points, calib.mapName, natural().w, natural().h);
  }
  return calib.transform;
}

export function preview() {
  if (!prepare(false)) {
    if (calib.points.length >= 3) notify('アフィン変換の計算に失敗しました。', 'error');
    renderEditor();
    return;
  }
  notify('プレビュー表示中。青い円が予測位置です。', 'info');
  renderEditor();
}

export async function saveCalibration() {
  const mapName = calib.mapName;
  const t = prepare(true);
  if (!t) {
    if (calib.points.length >= 3) notify('アフィン変換の計算に失敗しました', 'error');
    renderEditor();
    return;
  }
  if (!C.normaliseAffineTransform(t)) {
    notify('補正係数に無効な値が含まれているため保存できません', 'error');
    return;
  }
  const points = calib.points.map((p) => ({ ...p }));
  calib.saving = true;
  renderEditor();
  let reply;
  try {
    const r = await requestJSON('/api/map-calibration/' + encodeURIComponent(mapName), 'POST', { affine: t, points });
    if (!r.ok) {
      notify('保存に失敗しました: ' + text(r.data.error || 'HTTP ' + r.status), 'error');
      return;
    }
    reply = r.data;
  } catch (e) {
    notify('保存に失敗しました: ' + text(e && e.message), 'error');
    return;
  } finally {
    calib.saving = false;
    renderEditor();
  }
  const saved = C.setCachedTransform(mapName, reply.affine);
  if (!saved) {
    notify('保存後の補正係数を確認できませんでした', 'error');
    return;
  }
  if (calib.mapName === mapName) {
    calib.transform = saved;
    calib.refTransform = saved;
    calib.imgT = { x: 0, y: 0, zoom: 1 };
    for (const p of calib.points) {
      if (p.ringAnchor) {
        p.viewX = p.imgX;
        p.viewY = p.imgY;
      }
    }
    calib.adjust = new Map();
    if (calib.ring) displayRing(calib.ring.stage);
    calib.dirty = false;
    renderEditor();
  }
  notify(mapName + ' のキャリブレーションを保存し、履歴表示への反映を確認しました', 'success');
}

export function addManualPoint() {
  const gx = Number($('calib-game-x').value);
  const gy = Number($('calib-game-y').value);
  if (!calib.pending || $('calib-game-x').value.trim() === '' || $('calib-game-y').value.trim() === '' ||
      !Number.isFinite(gx) || !Number.isFinite(gy)) return;
  calib.points.push({ imgX: calib.pending.x, imgY: calib.pending.y, gameX: gx, gameY: gy });
  calib.pending = null;
  changed();
  renderEditor();
}
