// Turns a checked geometry document into three.js meshes in the scene frame:
// one merged mesh per kind, instanced landmark shapes, or the height boxes of a
// grid-only file.
import * as THREE from 'three';

const BASE_COLORS = { terrain: 0x527b78, ground: 0x5d6a52, building: 0xc6d2db, rock: 0x697f87, water: 0x347e9a };

function material(kind, withColors) {
  const common = { side: THREE.DoubleSide, vertexColors: withColors };
  switch (kind) {
    case 'terrain':
      return new THREE.MeshStandardMaterial({ ...common, color: withColors ? 0xffffff : BASE_COLORS.terrain, roughness: 0.95 });
    case 'ground':
      return new THREE.MeshStandardMaterial({
        ...common,
        color: withColors ? 0xffffff : BASE_COLORS.ground,
        roughness: 1,
        polygonOffset: true,
        polygonOffsetFactor: 2,
        polygonOffsetUnits: 2,
      });
    case 'water':
      return new THREE.MeshStandardMaterial({ side: THREE.DoubleSide, color: 0x2f86b3, emissive: 0x082c40, roughness: 0.3 });
    case 'building':
      return new THREE.MeshStandardMaterial({ ...common, color: withColors ? 0xffffff : BASE_COLORS.building, roughness: 0.72, flatShading: true });
    default:
      return new THREE.MeshStandardMaterial({ ...common, color: withColors ? 0xffffff : BASE_COLORS.rock, roughness: 1, flatShading: true });
  }
}

// Vertex colours with the kind's saturation (and, for ground, lightness) change.
function vertexColors(kind, colors) {
  const out = new Float32Array(colors.length);
  const c = new THREE.Color();
  const hsl = { h: 0, s: 0, l: 0 };
  for (let i = 0; i < colors.length; i += 3) {
    c.setRGB(colors[i] / 255, colors[i + 1] / 255, colors[i + 2] / 255, THREE.SRGBColorSpace);
    c.getHSL(hsl);
    if (kind === 'ground') c.setHSL(hsl.h, hsl.s * 0.62, hsl.l * 0.9);
    else c.setHSL(hsl.h, Math.min(1, hsl.s * 1.18), hsl.l);
    out[i] = c.r;
    out[i + 1] = c.g;
    out[i + 2] = c.b;
  }
  return out;
}

function shapeGeometry(item, place) {
  const pos = new Float32Array(item.positions.length);
  for (let i = 0; i < item.positions.length; i += 3) {
    const p = place(item.positions[i], item.positions[i + 1], item.positions[i + 2]);
    pos[i] = p[0];
    pos[i + 1] = p[1];
    pos[i + 2] = p[2];
  }
  const geo = new THREE.BufferGeometry();
  geo.setAttribute('position', new THREE.BufferAttribute(pos, 3));
  geo.setIndex(item.positions.length / 3 > 65535 ? new THREE.Uint32BufferAttribute(item.indices, 1) : new THREE.Uint16BufferAttribute(item.indices, 1));
  const withColors = Array.isArray(item.colors) && item.colors.length === item.positions.length;
  if (withColors) geo.setAttribute('color', new THREE.BufferAttribute(vertexColors(item.kind, item.colors), 3));
  geo.computeVertexNormals();
  return { geo, withColors };
}

function shadowed(mesh) {
  mesh.castShadow = true;
  mesh.receiveShadow = true;
  return mesh;
}

// Version 2: merged meshes and instanced landmarks.
function buildMeshes(g, frame, group) {
  const u = frame.u;
  for (const item of g.meshes || []) {
    const { geo, withColors } = shapeGeometry(item, (x, y, z) => frame.toScene(x, y, z));
    const mesh = shadowed(new THREE.Mesh(geo, material(item.kind, withColors)));
    if (item.kind === 'ground') mesh.renderOrder = -1;
    mesh.name = 'blockout-' + (item.kind || 'rock');
    group.add(mesh);
  }
  const m = new THREE.Matrix4();
  const q = new THREE.Quaternion();
  const e = new THREE.Euler();
  const sceneFromGame = new THREE.Matrix4().set(u, 0, 0, 0, 0, 0, u, 0, 0, -u, 0, 0, 0, 0, 0, 1);
  const deg = Math.PI / 180;
  for (const item of g.landmarks || []) {
    const instances = Array.isArray(item.instances) ? item.instances : [];
    if (!instances.length) continue;
    // The shape stays in game units; each instance matrix places it and converts.
    const { geo, withColors } = shapeGeometry(item, (x, y, z) => [x, y, z]);
    const mesh = shadowed(new THREE.InstancedMesh(geo, material(item.kind, withColors), instances.length));
    instances.forEach(([x, y, z, pitch, yaw, roll, scale], i) => {
      // Roll about X, pitch about Y, yaw about Z, applied Z, Y, X in the game's frame.
      e.set(roll * deg, pitch * deg, yaw * deg, 'ZYX');
      q.setFromEuler(e);
      const local = new THREE.Matrix4().compose(new THREE.Vector3(x - frame.cx, y - frame.cy, z - frame.cz), q, new THREE.Vector3(scale, scale, scale));
      m.multiplyMatrices(sceneFromGame, local);
      mesh.setMatrixAt(i, m);
    });
    mesh.instanceMatrix.needsUpdate = true;
    mesh.name = 'blockout-landmark-' + (item.kind || 'building');
    group.add(mesh);
  }
}

// Version 1: a box per cell down to its lowest neighbour, and building boxes above.
function buildCells(g, frame, group) {
  const cols = frame.cols;
  const byIndex = new Map(g.cells.map((c) => [c[1] * cols + c[0], c]));
  const grounds = g.cells.map((c) => c[2]);
  // A loop, not spread arguments: a grid holds up to 100,000 cells.
  let low = Infinity;
  let high = -Infinity;
  for (const g of grounds) {
    if (g < low) low = g;
    if (g > high) high = g;
  }
  const box = new THREE.BoxGeometry(1, 1, 1);
  const cellsMesh = shadowed(new THREE.InstancedMesh(box, new THREE.MeshStandardMaterial({ roughness: 0.95 }), g.cells.length));
  const tops = g.cells.filter((c) => c[3] > c[2]);
  const buildings = shadowed(new THREE.InstancedMesh(box, new THREE.MeshStandardMaterial({ color: BASE_COLORS.building, roughness: 0.72, flatShading: true }), Math.max(1, tops.length)));
  buildings.count = tops.length;
  const m = new THREE.Matrix4();
  const color = new THREE.Color();
  const size = g.cellSize * frame.u;
  g.cells.forEach(([col, row, ground], i) => {
    let bottom = ground - 128;
    for (const [dc, dr] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
      const n = byIndex.get((row + dr) * cols + col + dc);
      if (n && n[2] < bottom) bottom = n[2];
    }
    const x = g.origin[0] + (col + 0.5) * g.cellSize;
    const y = g.origin[1] + (row + 0.5) * g.cellSize;
    const [sx, sTop, sz] = frame.toScene(x, y, ground);
    const sBottom = frame.toScene(x, y, bottom)[1];
    m.makeScale(size, Math.max(1e-3, sTop - sBottom), size).setPosition(sx, (sTop + sBottom) / 2, sz);
    cellsMesh.setMatrixAt(i, m);
    color.setHSL(0.32 - 0.22 * ((ground - low) / Math.max(1, high - low)), 0.35, 0.42);
    cellsMesh.setColorAt(i, color);
  });
  tops.forEach(([col, row, ground, top], i) => {
    const x = g.origin[0] + (col + 0.5) * g.cellSize;
    const y = g.origin[1] + (row + 0.5) * g.cellSize;
    const [sx, sBottom, sz] = frame.toScene(x, y, ground);
    const sTop = frame.toScene(x, y, top)[1];
    m.makeScale(size * 0.8, Math.max(1e-3, sTop - sBottom), size * 0.8).setPosition(sx, (sTop + sBottom) / 2, sz);
    buildings.setMatrixAt(i, m);
  });
  cellsMesh.name = 'blockout-cells';
  buildings.name = 'blockout-buildings';
  group.add(cellsMesh);
  if (tops.length) group.add(buildings);
}

// The 1st percentile of the ground heights (game units).
export function lowGround(g) {
  const grounds = g.cells.map((c) => c[2]).sort((a, b) => a - b);
  if (!grounds.length) return g.center[2];
  return grounds[Math.floor((grounds.length - 1) * 0.01)];
}

// A group holding the geometry in scene units; its Y scale is the height exaggeration.
export function buildBlockout(g, frame) {
  const group = new THREE.Group();
  group.name = 'blockout';
  if (g.version === 2) buildMeshes(g, frame, group);
  else buildCells(g, frame, group);
  return group;
}

export function disposeObject(obj) {
  obj.traverse((o) => {
    if (o.geometry) o.geometry.dispose();
    if (o.material) [].concat(o.material).forEach((mat) => {
      if (mat.map) mat.map.dispose();
      mat.dispose();
    });
  });
}
