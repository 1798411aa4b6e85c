// The map settings view: game map names mapped to images and display names (over the
// built-in defaults), a 3D preview launcher, and the calibration editor that fits a
// map image to game coordinates from reference points, usually by laying a recorded
// safe-zone ring over the image.
// The texts and small computations below are pure and exported for Node's test runner.
import { el } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import * as C from '../map-calibration.js';
import { showMap3DPreview } from '../map3d-loader.js';

const text = (v) => (v === null || v === undefined ? '' : String(v));
const trimmed = (v) => text(v).trim();

const RING_COLORS = ['#48bb78', '#38b2ac', '#4299e1', '#9f7aea', '#ed8936', '#f56565', '#e53e3e'];
const ANCHOR_LABELS = { center: '中心', east: '東端', north: '北端', west: '西端', south: '南端' };
const SOURCE_BADGES = { manual: '手動', default: '自動', none: '未設定' };
const IMAGE_ZOOM = { min: 0.5, max: 2 };
const RING_SCALE = { min: 0.25, max: 3 };

// The view's entries from "mappings": trimmed texts, a source always set, entries
// without a game map name dropped.
function normaliseMappings(list) {
  const out = [];
  for (const m of Array.isArray(list) ? list : []) {
    if (!m || typeof m !== 'object') continue;
    const name = trimmed(m.game_map_name);
    if (name === '') continue;
    const image = trimmed(m.image_file_name);
    const display = trimmed(m.display_map_name);
    let source = trimmed(m.source);
    if (source === '') source = image !== '' || display !== '' ? 'manual' : 'none';
    out.push({
      name, image, display, source,
      hasDefault: m.has_default === true,
      calibrated: m.calibrated === true,
      defaultImage: trimmed(m.default_image_file_name),
      defaultDisplay: trimmed(m.default_display_map_name),
    });
  }
  return out;
}

const sourceBadge = (source) => SOURCE_BADGES[source] || SOURCE_BADGES.none;

// "既定: <display> / <image>" under the display name of a built-in map.
function defaultNote(entry) {
  return '既定: ' + (entry.defaultDisplay || '-') + ' / ' + (entry.defaultImage || '画像なし');
}

// The image choices of a table row: none, the row's image, every folder image; once each.
function imageChoices(rowImage, images) {
  const out = [''];
  for (const name of [rowImage, ...(Array.isArray(images) ? images : [])]) {
    const n = text(name);
    if (n !== '' && !out.includes(n)) out.push(n);
  }
  return out;
}

// The body of a mapping save, or null when it cannot be sent.
function mappingBody(name, display, image) {
  const body = { game_map_name: trimmed(name), image_file_name: trimmed(image), display_map_name: trimmed(display) };
  if (body.game_map_name === '' || (body.image_file_name === '' && body.display_map_name === '')) return null;
  return body;
}

// The maps the calibration editor offers: mapped entries with an image.
function calibrationMaps(entries) {
  return entries.filter((e) => e.image !== '').map((e) => ({
    name: e.name, image: e.image, label: e.display !== '' ? e.display + ' (' + e.name + ')' : e.name,
  }));
}

// One reference match option: its text and whether it has ring data.
function matchOption(match, formatStart) {
  const start = Number(match.start_timestamp);
  const when = Number.isFinite(start) && start > 0 ? formatStart(new Date(start * 1000)) : '不明';
  const count = Number(match.ring_event_count) || 0;
  return {
    text: '#' + text(match.id) + ' - ' + when + (count > 0 ? '（安全地帯データ ' + count + '件）' : '（安全地帯データなし）'),
    disabled: count <= 0,
  };
}

const stageLabel = (stage) => '第' + (Number(stage) + 1) + '安地';
const ringOptionLabel = (ring) => stageLabel(ring.stage) + '（半径 ' + Math.round(ring.radius) + '）';
const ringColor = (stage) => RING_COLORS[Math.min(Math.max(0, Math.trunc(Number(stage) || 0)), RING_COLORS.length - 1)];

// "#" of a reference point: the ring stage and anchor, else its number.
function pointLabel(p, index) {
  if (p.ringAnchor && ANCHOR_LABELS[p.ringAnchor] && p.ringStage !== undefined) {
    return stageLabel(p.ringStage) + ANCHOR_LABELS[p.ringAnchor];
  }
  return String(index + 1);
}

// "誤差": pixels between the transformed game point and the image point.
function pointError(p, t) {
  if (!t) return '-';
  const x = t.a * p.gameX + t.b * p.gameY + t.c;
  const y = t.d * p.gameX + t.e * p.gameY + t.f;
  return Math.hypot(x - p.imgX, y - p.imgY).toFixed(1) + ' px';
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
// The canvas is at most 800 px wide.
const canvasScale = (naturalWidth) => Math.min(1, 800 / naturalWidth);

// Whether the points hold the three ring points of this stage.
function ringApplied(points, stage) {
  return points.filter((p) => p.ringSource === 'manual_circle' && p.ringStage === stage).length >= 3;
}

// Where a ring's centre point goes in the list: the index it replaces, or -1 to add.
function centrePointIndex(points, stage, gameX, gameY) {
  return points.findIndex((p) => p.ringStage === stage &&
    (p.ringAnchor === 'center' || !p.ringAnchor || (p.gameX === gameX && p.gameY === gameY)));
}


export { RING_COLORS, IMAGE_ZOOM, RING_SCALE, normaliseMappings, sourceBadge, defaultNote, imageChoices, mappingBody, calibrationMaps, matchOption, stageLabel, ringOptionLabel, ringColor, pointLabel, pointError, clamp, canvasScale, ringApplied, centrePointIndex };

const $ = (id) => document.getElementById(id);
const notify = (message, kind) => D.showNotification(message, kind || 'info');
const mapURL = (file) => '/maps/' + encodeURIComponent(file);
const VIEWER_FAILED = '3D表示を開始できませんでした。簡略マップデータとWebGL 2対応ブラウザをご確認ください。';

const view = { entries: new Map(), images: [], names: [] };

// ---- the mapping form and table ---------------------------------------------------

function fillSelect(select, placeholder, values, labelOf) {
  const current = select.value;
  select.replaceChildren(el('option', { value: '', text: placeholder }),
    ...values.map((v) => el('option', { value: v, text: labelOf ? labelOf(v) : v })));
  if (values.includes(current)) select.value = current;
}

async function loadMappings() {
  try {
    const [mappings, images, names] = await Promise.all([
      requestJSON('/api/map-mappings'), requestJSON('/api/map-images'), requestJSON('/api/map-names')]);
    if (!mappings.ok || !images.ok || !names.ok) throw new Error('load');
    view.entries = new Map(normaliseMappings(mappings.data.mappings).map((e) => [e.name, e]));
    view.images = Array.isArray(images.data.images) ? images.data.images.map(String) : [];
    view.names = Array.isArray(names.data.map_names) ? names.data.map_names.map(String) : [];
  } catch (e) {
    notify('マップマッピングの読み込みに失敗しました', 'error');
    return;
  }
  fillSelect($('map-form-name'), 'マップ名を選択...', view.names);
  fillSelect($('map-form-image'), '画像を選択...', view.images);
  showFormPreview();
  renderTable();
  renderCalibrationMaps();
}

function showFormPreview() {
  const file = $('map-form-image').value;
  const img = $('map-form-preview');
  img.hidden = file === '';
  if (file !== '') img.src = mapURL(file);
}

function fillFormFrom(name) {
  const entry = view.entries.get(name);
  $('map-form-display').value = entry ? entry.display : '';
  const image = entry ? entry.image : '';
  const select = $('map-form-image');
  if (image !== '' && !Array.from(select.options).some((o) => o.value === image)) {
    select.appendChild(el('option', { value: image, text: image }));
  }
  select.value = image;
  showFormPreview();
}

async function saveMapping(name, display, image) {
  const body = mappingBody(name, display, image);
  if (!body) {
    notify('マップ名を選び、表示マップ名または画像ファイルを設定してください', 'error');
    return;
  }
  try {
    const r = await requestJSON('/api/map-mappings', 'POST', body);
    if (!r.ok) {
      notify('保存に失敗しました: ' + text(r.data.error || 'HTTP ' + r.status), 'error');
      return;
    }
    notify(body.game_map_name + (r.data.reset === true ? ' は既定値と同じため、自動設定に戻しました' : ' のマッピングを保存しました'), 'success');
  } catch (e) {
    notify('保存に失敗しました', 'error');
    return;
  }
  await loadMappings();
}

async function resetMapping(name) {
  if (!window.confirm('「' + name + '」の手動設定を消して既定値に戻しますか？（座標キャリブレーションは残ります）')) return;
  try {
    const r = await requestJSON('/api/map-mappings/' + encodeURIComponent(name) + '/reset', 'POST');
    if (!r.ok) {
      notify('既定値に戻せませんでした: ' + text(r.data.error || 'HTTP ' + r.status), 'error');
      return;
    }
    notify(name + ' を既定値に戻しました', 'success');
  } catch (e) {
    notify('既定値に戻せませんでした', 'error');
    return;
  }
  await loadMappings();
}

async function deleteMapping(name) {
  if (!window.confirm('「' + name + '」のマッピングを削除しますか？（座標キャリブレーションも削除されます）')) return;
  try {
    const r = await requestJSON('/api/map-mappings/' + encodeURIComponent(name), 'DELETE');
    if (!r.ok) throw new Error('delete');
    notify(name + ' のマッピングを削除しました', 'success');
  } catch (e) {
    notify('削除に失敗しました', 'error');
    return;
  }
  await loadMappings();
}

function tableRow(entry) {
  const display = el('input', { type: 'text', class: 'map-row-display', value: entry.display, placeholder: '表示名' });
  const image = el('select', { class: 'map-row-image' },
    imageChoices(entry.image, view.images).map((f) => el('option', { value: f, text: f === '' ? '画像なし' : f })));
  image.value = entry.image;
  const preview = el('td', { class: 'map-row-preview' });
  const showPreview = () => preview.replaceChildren(image.value === ''
    ? el('span', { text: '画像なし' })
    : el('img', { class: 'map-thumb', src: mapURL(image.value), alt: image.value }));
  image.addEventListener('change', showPreview);
  showPreview();
  const actions = [
    el('button', { type: 'button', class: 'primary map-row-save', text: '保存', onclick: () => saveMapping(entry.name, display.value, image.value) }),
    el('button', { type: 'button', class: 'map-row-form', text: 'フォーム', onclick: () => {
      $('map-form-name').value = entry.name;
      fillFormFrom(entry.name);
      $('map-form').scrollIntoView({ block: 'nearest' });
    } }),
  ];
  if (entry.hasDefault && entry.source === 'manual') {
    actions.push(el('button', { type: 'button', class: 'map-row-reset', text: '既定に戻す', onclick: () => resetMapping(entry.name) }));
  } else if (!entry.hasDefault) {
    actions.push(el('button', { type: 'button', class: 'danger map-row-delete', title: '削除', 'aria-label': '削除',
      onclick: () => deleteMapping(entry.name) }, [el('i', { class: 'fa-solid fa-trash' })]));
  }
  return el('tr', { dataset: { mapName: entry.name } }, [
    el('td', { class: 'map-row-name', text: entry.name }),
    el('td', { class: 'map-row-source' }, [
      el('span', { class: 'badge source-' + entry.source, text: sourceBadge(entry.source) }),
      entry.calibrated ? el('span', { class: 'badge calibrated', text: '座標補正済み' }) : null,
    ]),
    el('td', {}, [display, entry.hasDefault ? el('div', { class: 'map-default-note', text: defaultNote(entry) }) : null]),
    el('td', {}, [image]),
    preview,
    el('td', { class: 'map-row-actions' }, actions),
  ]);
}

function renderTable() {
  const entries = [...view.entries.values()];
  $('map-table-body').replaceChildren(...(entries.length
    ? entries.map(tableRow)
    : [el('tr', {}, [el('td', { colspan: '6', class: 'empty', text: 'マッピングが設定されていません' })])]));
}

function open3D(image, mapName) {
  Promise.resolve()
    .then(() => showMap3DPreview(image, mapName))
    .catch(() => notify(VIEWER_FAILED, 'error'));
}

// ---- the calibration editor --------------------------------------------------------

const calib = {
  mapName: '', imageFile: '', points: [], pending: null, transform: null, refTransform: null,
  image: null, ringEvents: [], rings: [], ring: null, adjust: new Map(), matchID: '', request: 0,
  imgT: { x: 0, y: 0, zoom: 1 }, mode: 'ring', drag: null, dirty: false, saving: false,
};

const natural = () => ({ w: calib.image ? calib.image.naturalWidth : 800, h: calib.image ? calib.image.naturalHeight : 600 });
const cscale = () => canvasScale(natural().w);
const imageToView = (p) => ({ x: calib.imgT.x + p.x * calib.imgT.zoom, y: calib.imgT.y + p.y * calib.imgT.zoom });
const viewToImage = (v) => ({ x: (v.x - calib.imgT.x) / calib.imgT.zoom, y: (v.y - calib.imgT.y) / calib.imgT.zoom });

function renderCalibrationMaps() {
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

async function chooseCalibrationMap() {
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

async function chooseReferenceMatch() {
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

function referenceRingView(ring) {
  return imageToView(ringBasis(ring).center);
}

function displayRing(stage) {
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

function rememberRing() {
  if (calib.ring) calib.adjust.set(calib.ring.stage, { view: { ...calib.ring.view }, scale: calib.ring.scale });
}

// The ring's radius in view units.
function ringViewRadius() {
  const r = calib.ring;
  return r.radius * ringBasis(r).scale * r.scale;
}

function changed() {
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

function setImageTransform(next) {
  calib.imgT = { x: next.x, y: next.y, zoom: clamp(next.zoom, IMAGE_ZOOM.min, IMAGE_ZOOM.max) };
  syncRingPoints();
  calib.transform = null;
  renderEditor();
}

// "この安地だけで補正": the ring's three points replace all points.
function applyRing() {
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

function preview() {
  if (!prepare(false)) {
    if (calib.points.length >= 3) notify('アフィン変換の計算に失敗しました。', 'error');
    renderEditor();
    return;
  }
  notify('プレビュー表示中。青い円が予測位置です。', 'info');
  renderEditor();
}

async function saveCalibration() {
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

function addManualPoint() {
  const gx = Number($('calib-game-x').value);
  const gy = Number($('calib-game-y').value);
  if (!calib.pending || $('calib-game-x').value.trim() === '' || $('calib-game-y').value.trim() === '' ||
      !Number.isFinite(gx) || !Number.isFinite(gy)) return;
  calib.points.push({ imgX: calib.pending.x, imgY: calib.pending.y, gameX: gx, gameY: gy });
  calib.pending = null;
  changed();
  renderEditor();
}

// ---- the canvas --------------------------------------------------------------------

function pointerView(event) {
  const canvas = $('calib-canvas');
  const rect = canvas.getBoundingClientRect();
  const cx = ((event.clientX - rect.left) * canvas.width) / rect.width;
  const cy = ((event.clientY - rect.top) * canvas.height) / rect.height;
  const s = cscale();
  return { x: cx / s, y: cy / s };
}

function onPointerDown(event) {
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

function onPointerMove(event) {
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

function onPointerUp(event) {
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
function onPointerLeave() {
  const drag = calib.drag;
  calib.drag = null;
  if (drag && (drag.kind === 'move' || drag.kind === 'resize')) {
    calib.ring.view = drag.from.view;
    calib.ring.scale = drag.from.scale;
    renderEditor();
  }
}

function onWheel(event) {
  if (calib.mode !== 'image' || !calib.image) return;
  event.preventDefault();
  const v = pointerView(event);
  const anchor = viewToImage(v);
  const zoom = clamp(calib.imgT.zoom + (event.deltaY < 0 ? 0.05 : -0.05), IMAGE_ZOOM.min, IMAGE_ZOOM.max);
  setImageTransform({ x: v.x - anchor.x * zoom, y: v.y - anchor.y * zoom, zoom });
}

function zoomBy(delta) {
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

function renderEditor() {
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

D.registerView('mapSettings', {
  init() {
    $('map-reload').addEventListener('click', loadMappings);
    $('map-form-name').addEventListener('change', () => fillFormFrom($('map-form-name').value));
    $('map-form-image').addEventListener('change', showFormPreview);
    $('map-form').addEventListener('submit', (event) => {
      event.preventDefault();
      saveMapping($('map-form-name').value, $('map-form-display').value, $('map-form-image').value);
    });
    $('map-form-3d').addEventListener('click', () => {
      const image = $('map-form-image').value;
      if (image === '') {
        notify('画像ファイルを選択してください', 'error');
        return;
      }
      open3D(image, $('map-form-name').value);
    });
    $('map-3d-open').addEventListener('click', () => {
      const select = $('map-3d-image');
      open3D(select.value, select.options[select.selectedIndex].text);
    });
    $('calib-map').addEventListener('change', chooseCalibrationMap);
    $('calib-match').addEventListener('change', chooseReferenceMatch);
    $('calib-mode-ring').addEventListener('click', () => { calib.mode = 'ring'; renderEditor(); });
    $('calib-mode-image').addEventListener('click', () => { calib.mode = 'image'; renderEditor(); });
    $('calib-zoom-in').addEventListener('click', () => zoomBy(0.05));
    $('calib-zoom-out').addEventListener('click', () => zoomBy(-0.05));
    $('calib-zoom').addEventListener('input', (e) => zoomBy(Number(e.target.value) / 100 - calib.imgT.zoom));
    $('calib-view-reset').addEventListener('click', () => setImageTransform({ x: 0, y: 0, zoom: 1 }));
    $('calib-add').addEventListener('click', addManualPoint);
    $('calib-preview').addEventListener('click', preview);
    $('calib-save').addEventListener('click', saveCalibration);
    $('calib-clear').addEventListener('click', () => {
      calib.points = [];
      calib.transform = null;
      renderEditor();
    });
    const canvas = $('calib-canvas');
    canvas.addEventListener('pointerdown', onPointerDown);
    canvas.addEventListener('pointermove', onPointerMove);
    canvas.addEventListener('pointerup', onPointerUp);
    canvas.addEventListener('pointerleave', onPointerLeave);
    canvas.addEventListener('wheel', onWheel, { passive: false });
  },
  show: loadMappings,
});
