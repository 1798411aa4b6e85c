// A resource folder made for tests: small synthetic map images and map geometry files
// (the game's own pictures and geometry are not part of the program).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

// A plain-colour PNG of w × h pixels.
function png(w, h, [r, g, b] = [0x60, 0x60, 0x60]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header[8] = 8;
  header[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3).map((_, i) => [r, g, b][i % 3])]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A geometry of an 8 × 8 grid (cells of 512 units) around the origin: version 2 with a
// terrain mesh, a rock and an instanced building shape, or version 1 (the grid alone).
function geometry(mapId, version = 2) {
  const cells = [];
  for (let row = 0; row < 8; row++) for (let col = 0; col < 8; col++) cells.push([col, row, (row + col) * 128, (row + col) * 128 + (col === 3 && row === 3 ? 512 : 0)]);
  const positions = [];
  const colors = [];
  for (let row = 0; row <= 8; row++) {
    for (let col = 0; col <= 8; col++) {
      positions.push(-2048 + col * 512, -2048 + row * 512, (row + col) * 128);
      colors.push(80 + col * 10, 120 + row * 8, 100);
    }
  }
  const indices = [];
  for (let row = 0; row < 8; row++) {
    for (let col = 0; col < 8; col++) {
      const a = row * 9 + col;
      indices.push(a, a + 1, a + 10, a, a + 10, a + 9);
    }
  }
  if (version === 1) {
    return { version: 1, mapId, coordinateSystem: 'source-xyz-inches', cellSize: 512, heightStep: 128, origin: [-2048, -2048],
      dimensions: [8, 8], center: [0, 0, 0], cells };
  }
  return {
    version: 2,
    mapId,
    coordinateSystem: 'source-xyz-inches',
    cellSize: 512,
    heightStep: 128,
    origin: [-2048, -2048],
    dimensions: [8, 8],
    center: [0, 0, 0],
    cells,
    meshes: [
      { kind: 'terrain', positions, indices, colors },
      { kind: 'rock', positions: [0, 0, 1100, 300, 0, 1100, 0, 300, 1400], indices: [0, 1, 2] },
    ],
    landmarks: [{
      kind: 'building',
      positions: [0, 0, 0, 200, 0, 0, 200, 200, 0, 0, 200, 0, 100, 100, 300],
      indices: [0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4],
      instances: [[-1000, -1000, 300, 0, 45, 0, 1], [1000, 500, 1200, 0, 0, 10, 1.5]],
    }],
    representation: 'synthetic test geometry',
  };
}

// Creates the folder; files: {images: {name: [w, h]}, geometry: {id: {gzip, mapId, version}}}.
function makeResourceDir({ images = {}, geometry: geo = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-resources-'));
  fs.mkdirSync(path.join(dir, 'maps'));
  fs.mkdirSync(path.join(dir, 'maps3d'));
  for (const [name, [w, h]] of Object.entries(images)) fs.writeFileSync(path.join(dir, 'maps', name), png(w, h, [40, 70, 60]));
  for (const [id, { gzip = true, mapId = id, version = 2 }] of Object.entries(geo)) {
    const json = JSON.stringify(geometry(mapId, version));
    if (gzip) fs.writeFileSync(path.join(dir, 'maps3d', id + '.json.gz'), zlib.gzipSync(json));
    else fs.writeFileSync(path.join(dir, 'maps3d', id + '.json'), json);
  }
  return dir;
}

module.exports = { makeResourceDir, geometry, png };
