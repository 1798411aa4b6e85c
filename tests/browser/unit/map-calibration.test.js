// The map coordinate math: legacy bounds, calibrations, the affine fit and rings.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('../../../static/js/map-calibration.js');

const close = (got, want, what) => {
  for (const k of Object.keys(want)) assert.ok(Math.abs(got[k] - want[k]) < 1e-9, `${what} ${k}: ${got[k]} != ${want[k]}`);
};

test('legacy bounds invert Y; unknown names use the default row', () => {
  assert.deepEqual(C.gameToMapCoords(0, 0, 'Olympus', 1000, 1000), { x: 500, y: 500 });
  assert.deepEqual(C.gameToMapCoords(-50000, 50000, 'Storm Point', 800, 400), { x: 0, y: 0 });
  assert.deepEqual(C.gameToMapCoords(10000, -10000, 'E-District', 100, 100), { x: 100, y: 100 });
  assert.deepEqual(C.gameToMapCoords(35000, 0, 'mp_rr_olympus_mu2', 100, 100), { x: 100, y: 50 });
  assert.deepEqual(C.gameToMapCoords(1, 2, 'x', 9, 9, { a: 2, b: 0, c: 1, d: 0, e: 3, f: -1 }), { x: 3, y: 5 });
});

test('three points give the exact affine, a line gives none', () => {
  const t = { a: 0.25, b: -0.1, c: 512, d: 0.05, e: -0.3, f: 480 };
  const at = (x, y) => ({ gameX: x, gameY: y, imgX: t.a * x + t.b * y + t.c, imgY: t.d * x + t.e * y + t.f });
  close(C.computeAffineTransform([at(-1000, 2000), at(3000, 500), at(0, -4000)]), t, 'three');
  close(C.computeAffineTransform([at(0, 0), at(10, 0), at(0, 10), at(7, 7), at(-3, 4)]), t, 'five');
  assert.equal(C.computeAffineTransform([at(0, 0), at(1, 1), at(2, 2)]), null);
  assert.equal(C.computeAffineTransform([at(0, 0), at(0, 0), at(0, 0)]), null);
  assert.equal(C.computeAffineTransform([at(0, 0), at(1, 1)]), null);
});

test('transforms are kept only with six finite numbers', () => {
  assert.deepEqual(C.normaliseAffineTransform({ a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, x: 7 }), { a: 1, b: 2, c: 3, d: 4, e: 5, f: 6 });
  assert.equal(C.normaliseAffineTransform({ a: 1, b: 2, c: 3, d: 4, e: 5 }), null);
  assert.equal(C.normaliseAffineTransform({ a: 1, b: 2, c: 3, d: 4, e: 5, f: NaN }), null);
  assert.equal(C.normaliseAffineTransform({ a: '1', b: 2, c: 3, d: 4, e: 5, f: 6 }), null);
  assert.equal(C.normaliseAffineTransform(null), null);
  C.setCachedTransform('m', { a: 1, b: 0, c: 5, d: 0, e: 1, f: 6 });
  assert.deepEqual(C.gameToMapCoords(1, 1, 'm', 10, 10), { x: 6, y: 7 });
});

test('similarity basis under legacy bounds and a rotating calibration', () => {
  const legacy = C.getGameMapSimilarityBasis(0, 0, 'E-District', 2000, 2000);
  close(legacy.east, { x: 1, y: 0 }, 'east');
  close(legacy.north, { x: 0, y: -1 }, 'north');
  assert.ok(Math.abs(legacy.scale - 0.1) < 1e-9);
  const rot = C.getGameMapSimilarityBasis(5, 5, 'any', 1, 1, { a: 0, b: -2, c: 0, d: 2, e: 0, f: 0 });
  close(rot.east, { x: 0, y: 1 }, 'east');
  close(rot.north, { x: -1, y: 0 }, 'north');
  assert.ok(Math.abs(rot.scale - 2) < 1e-9);
  const flat = C.getGameMapSimilarityBasis(0, 0, 'any', 1, 1, { a: 0, b: 0, c: 0, d: 0, e: 0, f: 0 });
  assert.deepEqual([flat.east, flat.scale], [{ x: 1, y: 0 }, 1]);
});

test('safe-zone rings per stage with their fallbacks', () => {
  const ev = (event_type, stage, timestamp, extra) => ({ event_type, stage, timestamp, center_x: 1, center_y: 2, ...extra });
  const rings = C.buildSafeZoneRings([
    ev('start_closing', 0, 10, { current_radius: 9000, end_radius: 6000 }),
    ev('finished_closing', 1, 20, { current_radius: 0 }),
    ev('ring_update', 1, 21, { current_radius: 4000 }),
    ev('finished_closing', 2, 30, { current_radius: 3000 }),
    ev('finished_closing', 2, 31, { current_radius: 2500 }),
    ev('finished_closing', 3, 40, { current_radius: 1000, center_x: null }),
    ev('start_closing', 4, 50, { current_radius: 500, end_radius: 100 }),
  ]);
  assert.deepEqual(rings.map((r) => [r.stage, r.radius, r.source]), [
    [0, 6000, 'start_fallback'], [1, 4000, 'fallback'], [2, 2500, 'finished'],
  ]);
  assert.deepEqual(rings[0], { stage: 0, gameX: 1, gameY: 2, radius: 6000, source: 'start_fallback', timestamp: 10 });
});

test('ring reference points: centre, east and north edges', () => {
  const basis = { scale: 0.5, east: { x: 1, y: 0 }, north: { x: 0, y: -1 } };
  const pts = C.ringReferencePoints({ stage: 2, gameX: 100, gameY: 200, radius: 40 }, 10, { x: 300, y: 300 }, basis);
  assert.deepEqual(pts.map((p) => [p.ringAnchor, p.gameX, p.gameY, p.viewX, p.viewY, p.ringStage, p.ringSource]), [
    ['center', 100, 200, 300, 300, 2, 'manual_circle'],
    ['east', 140, 200, 360, 300, 2, 'manual_circle'],
    ['north', 100, 240, 300, 240, 2, 'manual_circle'],
  ]);
});
