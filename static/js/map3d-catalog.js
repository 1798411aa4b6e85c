// The 3D map catalogue: which map revisions have simplified geometry, how a map name
// leads to a revision, loading and checking a geometry file, the scene frame of a
// geometry, the safe zone at a moment and the camera motion of a video recording.
// Nothing here touches three.js or the page, so Node can import it for tests.
import { request } from './request.js';

export const MAP3D_IDS = Object.freeze([
  'mp_lobby',
  'mp_quicklighting_test',
  'mp_rr_canyonlands_hu_avt',
  'mp_rr_canyonlands_hu_avt_uh',
  'mp_rr_canyonlands_hu_avt_uh_night',
  'mp_rr_canyonlands_staging_mu1',
  'mp_rr_desertlands_mu5',
  'mp_rr_district_mu1',
  'mp_rr_district_mu1_uh',
  'mp_rr_divided_moon_mu1',
  'mp_rr_divided_moon_mu1_uh',
  'mp_rr_freedm_skulltown',
  'mp_rr_olympus_mu3',
  'mp_rr_olympus_mu3_uh',
  'mp_rr_olympus_mu3_uh_snapback',
  'mp_rr_thunderdome',
  'mp_rr_tropic_island_mu2_landscape',
]);

export const MAP3D_ALIASES = Object.freeze({
  mp_rr_desertlands_mu5: ['Worlds Edge', 'World’s Edge', 'ワールズエッジ'],
  mp_rr_olympus_mu3: ['Olympus', 'オリンパス'],
  mp_rr_district_mu1: ['E-District', 'Eディストリクト'],
  mp_rr_canyonlands_hu_avt: ['Kings Canyon', 'キングスキャニオン'],
  mp_rr_divided_moon_mu1: ['Broken Moon', 'ブロークンムーン'],
  mp_rr_tropic_island_mu2_landscape: ['Storm Point', 'ストームポイント'],
  mp_rr_freedm_skulltown: ['Skulltown'],
  mp_rr_thunderdome: ['Thunderdome'],
  mp_rr_canyonlands_staging_mu1: ['Firing Range', '射撃訓練場'],
});

export const MESSAGES = Object.freeze({
  unsupported: 'この版の簡略3Dマップは未対応です',
  fetchFailed: '簡略3Dマップを読み込めませんでした',
  idMismatch: 'マップの版が一致しません',
  format: '簡略マップの形式が不正です',
  cells: '簡略マップのセルが不正です',
  mesh: '簡略メッシュが不正です',
  colors: '簡略マップの色が不正です',
  instances: '建物の配置が不正です',
});

export const LIMITS = Object.freeze({ maxDimension: 1024, maxCells: 100000, maxBytes: 64 * 1024 * 1024 });

function stripPng(name) {
  return String(name).replace(/\.png$/i, '').toLowerCase();
}

function aliasKey(name) {
  return stripPng(name).replace(/[\s_'’-]/g, '');
}

const ALIAS_KEYS = Object.entries(MAP3D_ALIASES).flatMap(([id, names]) => names.map((n) => [aliasKey(n), id]));

// The revision for the first of the names that leads to one. A code name ("mp_…") that
// is not in the catalogue ends the search: a revision never falls back to another.
export function resolveMap3D(...names) {
  for (const name of names) {
    if (name === null || name === undefined || name === '') continue;
    const plain = stripPng(name);
    if (MAP3D_IDS.includes(plain)) return plain;
    if (plain.startsWith('mp_')) return null;
    const key = aliasKey(name);
    if (!key) continue;
    const hit = ALIAS_KEYS.find(([k]) => k === key);
    if (hit) return hit[1];
  }
  return null;
}

export function supportsMap3D(...names) {
  return resolveMap3D(...names) !== null;
}

function fail(message) {
  const e = new Error(message);
  e.map3dMessage = true;
  throw e;
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const isWhole = (v) => Number.isInteger(v);

function checkShape(item, needInstances) {
  if (!item || typeof item !== 'object' || Array.isArray(item)) fail(MESSAGES.mesh);
  const { positions, indices, colors } = item;
  if (!Array.isArray(positions) || !Array.isArray(indices)) fail(MESSAGES.mesh);
  if (positions.length % 3 !== 0 || indices.length % 3 !== 0) fail(MESSAGES.mesh);
  for (const p of positions) if (!isNum(p)) fail(MESSAGES.mesh);
  const vertices = positions.length / 3;
  for (const i of indices) if (!isWhole(i) || i < 0 || i >= vertices) fail(MESSAGES.mesh);
  if (colors !== undefined && colors !== null) {
    if (!Array.isArray(colors) || colors.length !== positions.length) fail(MESSAGES.colors);
    for (const c of colors) if (!isWhole(c) || c < 0 || c > 255) fail(MESSAGES.colors);
  }
  if (needInstances && item.instances !== undefined && item.instances !== null) {
    if (!Array.isArray(item.instances)) fail(MESSAGES.instances);
    for (const inst of item.instances) {
      if (!Array.isArray(inst) || inst.length !== 7 || !inst.every(isNum)) fail(MESSAGES.instances);
    }
  }
}

// Checks a geometry document; throws an Error whose message is the page's text.
export function validateBlockout(g) {
  if (!g || typeof g !== 'object' || Array.isArray(g)) fail(MESSAGES.format);
  if (g.version !== 1 && g.version !== 2) fail(MESSAGES.format);
  if (typeof g.mapId !== 'string' || g.mapId === '') fail(MESSAGES.format);
  if (g.coordinateSystem !== 'source-xyz-inches') fail(MESSAGES.format);
  if (!isNum(g.cellSize) || g.cellSize <= 0) fail(MESSAGES.format);
  if (!isNum(g.heightStep) || g.heightStep <= 0) fail(MESSAGES.format);
  if (!Array.isArray(g.origin) || g.origin.length !== 2 || !g.origin.every(isNum)) fail(MESSAGES.format);
  if (!Array.isArray(g.center) || g.center.length !== 3 || !g.center.every(isNum)) fail(MESSAGES.format);
  const dims = g.dimensions;
  if (!Array.isArray(dims) || dims.length !== 2) fail(MESSAGES.format);
  for (const d of dims) if (!isWhole(d) || d < 1 || d > LIMITS.maxDimension) fail(MESSAGES.format);
  if (!Array.isArray(g.cells) || g.cells.length > LIMITS.maxCells) fail(MESSAGES.cells);
  for (const c of g.cells) {
    if (!Array.isArray(c) || c.length !== 4 || !c.every(isNum)) fail(MESSAGES.cells);
    const [col, row, ground, top] = c;
    if (!isWhole(col) || !isWhole(row) || col < 0 || row < 0 || col >= dims[0] || row >= dims[1]) fail(MESSAGES.cells);
    if (top < ground) fail(MESSAGES.cells);
  }
  if (g.version === 2) {
    for (const key of ['meshes', 'landmarks']) {
      const list = g[key];
      if (list === undefined || list === null) continue;
      if (!Array.isArray(list)) fail(MESSAGES.mesh);
      for (const item of list) checkShape(item, key === 'landmarks');
    }
  }
  return g;
}

// All bytes of a stream reader, refused beyond maxBytes.
async function readAll(reader, maxBytes) {
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > maxBytes) {
      await reader.cancel();
      fail(MESSAGES.format);
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  return bytes;
}

// A response body as text, at most LIMITS.maxBytes, gunzipped when it is gzip.
async function readGeometryText(response, maxBytes) {
  let bytes = await readAll(response.body.getReader(), maxBytes);
  if (bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b) {
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
    try {
      bytes = await readAll(stream.getReader(), maxBytes);
    } catch (e) {
      if (e && e.map3dMessage) throw e;
      fail(MESSAGES.format);
    }
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch (e) {
    return fail(MESSAGES.format);
  }
}

// Fetches and checks the geometry of the first name that leads to a revision: the
// gzip file first, the plain JSON file when that one is missing.
export async function loadBlockoutMap(...names) {
  const id = resolveMap3D(...names);
  if (!id) fail(MESSAGES.unsupported);
  const base = '/static/maps3d/' + encodeURIComponent(id);
  let response;
  try {
    response = await request(base + '.json.gz');
    if (response.status === 404) response = await request(base + '.json');
  } catch (e) {
    fail(MESSAGES.fetchFailed);
  }
  if (!response.ok) fail(MESSAGES.fetchFailed);
  const text = await readGeometryText(response, LIMITS.maxBytes);
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    fail(MESSAGES.format);
  }
  validateBlockout(doc);
  if (doc.mapId !== id) fail(MESSAGES.idMismatch);
  return doc;
}

// The scene frame of a checked geometry: the larger side of the grid spans 1000 scene
// units, Y is up, game +Y goes to scene −Z.
export function blockoutFrame(g) {
  const [cols, rows] = g.dimensions;
  const u = 1000 / (Math.max(cols, rows) * g.cellSize);
  const [cx, cy, cz] = g.center;
  const [ox, oy] = g.origin;
  const grounds = new Map();
  for (const [col, row, ground] of g.cells) grounds.set(row * cols + col, ground);
  function groundAt(x, y) {
    const col = Math.floor((x - ox) / g.cellSize);
    const row = Math.floor((y - oy) / g.cellSize);
    if (col < 0 || row < 0 || col >= cols || row >= rows) return cz;
    const v = grounds.get(row * cols + col);
    return v === undefined ? cz : v;
  }
  function toScene(x, y, z, h = 1) {
    const zz = typeof z === 'number' && Number.isFinite(z) ? z : groundAt(x, y);
    return [(x - cx) * u, (zz - cz) * u * h, -(y - cy) * u];
  }
  return { u, cx, cy, cz, cols, rows, groundAt, toScene };
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// A reply value as a number: numbers and numeric text; null, blanks and anything
// else NaN (a ring stored without a centre or radius is not at 0).
const numeric = (v) => (typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);

// Per stage (ascending), the safe zone known at t: the latest event of the stage dated
// at most t (a later one in the list wins a tie). A "start_closing" event shrinks its
// circle linearly toward the end radius over "shrink_duration" seconds.
export function ringsAtTime(events, t) {
  const latest = new Map();
  (events || []).forEach((ev) => {
    if (!ev) return;
    const ts = numeric(ev.timestamp);
    if (!finite(ts) || ts > t) return;
    const cx = numeric(ev.center_x);
    const cy = numeric(ev.center_y);
    const r = numeric(ev.current_radius);
    if (!finite(cx) || !finite(cy) || !finite(r) || r < 0) return;
    const stage = Math.max(0, Math.trunc(numeric(ev.stage) || 0));
    const prev = latest.get(stage);
    if (!prev || numeric(prev.timestamp) <= ts) latest.set(stage, ev);
  });
  return [...latest.keys()].sort((a, b) => a - b).map((stage) => {
    const ev = latest.get(stage);
    const ts = numeric(ev.timestamp);
    const current = numeric(ev.current_radius);
    let radius = current;
    let target = current;
    const end = numeric(ev.end_radius);
    if (String(ev.event_type || '').toLowerCase() === 'start_closing' && finite(end) && end >= 0 && end < current) {
      target = end;
      const duration = numeric(ev.shrink_duration);
      const k = finite(duration) && duration > 0 ? Math.min(1, Math.max(0, (t - ts) / duration)) : 1;
      radius = current + (end - current) * k;
    }
    const cz = numeric(ev.center_z);
    return {
      stage,
      timestamp: ts,
      x: numeric(ev.center_x),
      y: numeric(ev.center_y),
      z: finite(cz) ? cz : null,
      radius,
      targetRadius: target,
      shrinking: Math.abs(target - radius) > 1,
    };
  });
}

export function smoothstep(x) {
  const k = Math.min(1, Math.max(0, x));
  return k * k * (3 - 2 * k);
}

// The orbit camera's motion during a video recording, a function of the video time
// s = (t − start) / speed only: a slow turn, and a zoom toward the safe zone as it
// contracts. Returns {rotation (radians), distanceScale, aimBlend, aimX, aimY}.
export function recordingMotion(events, t, replayStart, videoSpeed, settings) {
  const speed = videoSpeed > 0 ? videoSpeed : 1;
  const s = Math.max(0, (t - replayStart) / speed);
  const motion = { rotation: 0, distanceScale: 1, aimBlend: 0, aimX: null, aimY: null };
  if (settings && settings.rotate) motion.rotation = (s * Math.PI) / 90;
  if (!settings || !settings.ringZoom) return motion;
  const rings = ringsAtTime(events, t);
  const first = (events || [])
    .filter((ev) => ev && finite(numeric(ev.timestamp)) && numeric(ev.current_radius) > 0)
    .sort((a, b) => numeric(a.timestamp) - numeric(b.timestamp))[0];
  if (!rings.length || !first) return motion;
  const active = rings[rings.length - 1];
  const previous = rings.length > 1 ? rings[rings.length - 2] : active;
  const blend = smoothstep((t - active.timestamp) / (1.5 * speed));
  const radius = previous.radius + (active.radius - previous.radius) * blend;
  const x = previous.x + (active.x - previous.x) * blend;
  const y = previous.y + (active.y - previous.y) * blend;
  const contraction = smoothstep(1 - radius / numeric(first.current_radius));
  motion.distanceScale = 1 - 0.3 * contraction;
  motion.aimBlend = 0.65 * contraction;
  motion.aimX = x;
  motion.aimY = y;
  return motion;
}
