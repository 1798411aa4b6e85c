// The map settings view's pure rules: mapping entries and their texts, image choices,
// the save body, the calibration's maps, matches and rings, reference points and the
// editor's scales. Node's test runner imports them.
import { text } from '../common.js';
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
