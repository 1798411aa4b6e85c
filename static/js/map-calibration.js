// Map coordinates shared by the replay page and the map settings view: game X/Y to
// pixels of a map image (through the map's calibration, else the legacy bounds), the
// local similarity basis at a game point, the least-squares affine fit of reference
// points, the safe-zone rings of a match, and the three reference points of one ring.
// Pure functions, imported by the pages and by Node's test runner.

const KEYS = ['a', 'b', 'c', 'd', 'e', 'f'];
const EPSILON = 1e-12;

// Game-unit bounds of the maps, used only where no calibration is known; looked up
// by the exact map name the page works with.
const wide = { minX: -35000, maxX: 35000, minY: -35000, maxY: 35000 };
const arena = { minX: -10000, maxX: 10000, minY: -10000, maxY: 10000 };
const mapBounds = {
  'Kings Canyon': wide,
  "World's Edge": wide,
  'Worlds Edge': wide,
  Olympus: wide,
  'Storm Point': { minX: -50000, maxX: 50000, minY: -50000, maxY: 50000 },
  'Broken Moon': { minX: -40000, maxX: 40000, minY: -40000, maxY: 40000 },
  'E-District': arena,
  Encore: arena,
  'Habitat 4': arena,
  Overflow: arena,
  'Party Crasher': arena,
  'Phase Runner': arena,
  default: wide,
};

// The page-wide cache: map name -> transform (from replay replies and saves).
const mapAffineTransforms = new Map();

// A JSON number or numeric text as a number; anything else NaN.
function num(v) {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && v.trim() !== '') return Number(v);
  return NaN;
}

// A copy with the six keys when every one is a finite number, else null.
function normaliseAffineTransform(value) {
  if (!value || typeof value !== 'object') return null;
  const out = {};
  for (const k of KEYS) {
    const n = value[k];
    if (typeof n !== 'number' || !Number.isFinite(n)) return null;
    out[k] = n;
  }
  return out;
}

function setCachedTransform(mapName, value) {
  const t = normaliseAffineTransform(value);
  if (t) mapAffineTransforms.set(String(mapName), t);
  return t;
}

function cachedTransform(mapName) {
  return mapAffineTransforms.get(String(mapName)) || null;
}

// Game (x, y) to a pixel {x, y} of the image at its natural size.
function gameToMapCoords(x, y, mapName, width, height, override) {
  const t = normaliseAffineTransform(override) || cachedTransform(mapName);
  if (t) return { x: t.a * x + t.b * y + t.c, y: t.d * x + t.e * y + t.f };
  const b = Object.prototype.hasOwnProperty.call(mapBounds, mapName) ? mapBounds[mapName] : mapBounds.default;
  return {
    x: ((x - b.minX) / (b.maxX - b.minX)) * width,
    y: ((b.maxY - y) / (b.maxY - b.minY)) * height,
  };
}

// The pixel centre of a game point, unit vectors of game east and north in pixels,
// and how many pixels one game unit spans there.
function getGameMapSimilarityBasis(gx, gy, mapName, width, height, override) {
  const T = (x, y) => gameToMapCoords(x, y, mapName, width, height, override);
  const center = T(gx, gy);
  const e1 = T(gx + 1, gy);
  const n1 = T(gx, gy + 1);
  const rawEast = { x: e1.x - center.x, y: e1.y - center.y };
  const rawNorth = { x: n1.x - center.x, y: n1.y - center.y };
  const eastLen = Math.hypot(rawEast.x, rawEast.y);
  const northLen = Math.hypot(rawNorth.x, rawNorth.y);
  const east = eastLen > EPSILON ? { x: rawEast.x / eastLen, y: rawEast.y / eastLen } : { x: 1, y: 0 };
  let north = { x: -east.y, y: east.x };
  if (north.x * rawNorth.x + north.y * rawNorth.y < 0) north = { x: -north.x, y: -north.y };
  let scale = Math.sqrt(Math.abs(rawEast.x * rawNorth.y - rawEast.y * rawNorth.x));
  if (!(scale > EPSILON)) scale = (eastLen + northLen) / 2;
  if (!(scale > EPSILON)) scale = 1;
  return { center, east, north, scale };
}

// Solves the 3 x 3 system by Gaussian elimination with partial pivoting; null when
// a pivot is below 1e-12 in size.
function solve3(matrix, rhs) {
  const m = matrix.map((row, i) => [...row, rhs[i]]);
  for (let col = 0; col < 3; col++) {
    let pivot = col;
    for (let r = col + 1; r < 3; r++) if (Math.abs(m[r][col]) > Math.abs(m[pivot][col])) pivot = r;
    if (Math.abs(m[pivot][col]) < EPSILON) return null;
    [m[col], m[pivot]] = [m[pivot], m[col]];
    for (let r = col + 1; r < 3; r++) {
      const f = m[r][col] / m[col][col];
      for (let c = col; c < 4; c++) m[r][c] -= f * m[col][c];
    }
  }
  const out = [0, 0, 0];
  for (let r = 2; r >= 0; r--) {
    let s = m[r][3];
    for (let c = r + 1; c < 3; c++) s -= m[r][c] * out[c];
    out[r] = s / m[r][r];
  }
  return out;
}

// The least-squares affine transform of reference points {imgX, imgY, gameX,
// gameY}; null for fewer than three points or a degenerate set (all on one line).
function computeAffineTransform(points /* , mapName, width, height */) {
  if (!Array.isArray(points) || points.length < 3) return null;
  const M = [[0, 0, 0], [0, 0, 0], [0, 0, 0]];
  const bx = [0, 0, 0];
  const by = [0, 0, 0];
  for (const p of points) {
    const row = [num(p.gameX), num(p.gameY), 1];
    const ix = num(p.imgX);
    const iy = num(p.imgY);
    if (![...row, ix, iy].every(Number.isFinite)) return null;
    for (let i = 0; i < 3; i++) {
      for (let j = 0; j < 3; j++) M[i][j] += row[i] * row[j];
      bx[i] += row[i] * ix;
      by[i] += row[i] * iy;
    }
  }
  const abc = solve3(M, bx);
  const def = solve3(M, by);
  if (!abc || !def) return null;
  return normaliseAffineTransform({ a: abc[0], b: abc[1], c: abc[2], d: def[0], e: def[1], f: def[2] });
}

// One ring per stage from the match's ring events: the finished ring, for stage 0
// the announced end (or current) ring of its start, else any other event's ring.
function buildSafeZoneRings(events) {
  const stages = new Map();
  const later = (cur, ev) => !cur || num(ev.timestamp) >= num(cur.timestamp);
  for (const ev of Array.isArray(events) ? events : []) {
    if (!ev || typeof ev !== 'object') continue;
    const s = Math.trunc(num(ev.stage));
    const stage = Number.isFinite(s) && s > 0 ? s : 0;
    if (!stages.has(stage)) stages.set(stage, { finished: null, start: null, other: null });
    const c = stages.get(stage);
    const slot = ev.event_type === 'finished_closing' ? 'finished' : ev.event_type === 'start_closing' ? 'start' : 'other';
    if (later(c[slot], ev)) c[slot] = ev;
  }
  const rings = [];
  for (const stage of [...stages.keys()].sort((a, b) => a - b)) {
    const c = stages.get(stage);
    const tries = [[c.finished, 'current_radius', 'finished']];
    if (stage === 0) tries.push([c.start, 'end_radius', 'start_fallback'], [c.start, 'current_radius', 'current_fallback']);
    tries.push([c.other, 'current_radius', 'fallback']);
    for (const [ev, key, source] of tries) {
      if (!ev) continue;
      const x = num(ev.center_x);
      const y = num(ev.center_y);
      const radius = num(ev[key]);
      if (!Number.isFinite(x) || !Number.isFinite(y) || !(radius > 0)) continue;
      rings.push({ stage, gameX: x, gameY: y, radius, source, timestamp: ev.timestamp });
      break;
    }
  }
  return rings;
}

// The ring's display scale kept within 25 % … 300 %.
function clampRingScale(s) {
  const n = num(s);
  return Number.isFinite(n) ? Math.min(3, Math.max(0.25, n)) : 1;
}

// The three reference points of a displayed ring: its centre, east and north edge in
// game units with their view positions (the ring's centre at view, its radius
// r · basis.scale · scale). The caller turns view positions into image pixels.
function ringReferencePoints(ring, scale, view, basis) {
  const r = num(ring.radius);
  const R = r * basis.scale * clampRingScale(scale);
  const at = (anchor, gameX, gameY, vx, vy) => ({
    ringAnchor: anchor, ringSource: 'manual_circle', ringStage: ring.stage,
    gameX, gameY, viewX: vx, viewY: vy,
  });
  return [
    at('center', ring.gameX, ring.gameY, view.x, view.y),
    at('east', ring.gameX + r, ring.gameY, view.x + basis.east.x * R, view.y + basis.east.y * R),
    at('north', ring.gameX, ring.gameY + r, view.x + basis.north.x * R, view.y + basis.north.y * R),
  ];
}


export { mapBounds, mapAffineTransforms, setCachedTransform, cachedTransform, gameToMapCoords, getGameMapSimilarityBasis, computeAffineTransform, normaliseAffineTransform, buildSafeZoneRings, clampRingScale, ringReferencePoints };
