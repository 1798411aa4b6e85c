// The 3D map viewer: simplified map geometry drawn with three.js, in perspective with
// an orbit camera or a camera bound to a player, or from straight above, with the
// replay's tracks, markers, safe zone, hits and kills drawn on it frame by frame.
// Loaded only when a map with geometry is opened.
import * as THREE from 'three';
import { blockoutFrame, loadBlockoutMap, recordingMotion, resolveMap3D, ringsAtTime } from './map3d-catalog.js';
import { buildBlockout, disposeObject, lowGround } from './map3d-blockout.js';
import { defaultOrbitPose, fitTopDown, povPose, recordingPose } from './map3d-camera.js';
import { createControls, zoomStep } from './map3d-controls.js';

export const TEXTS = Object.freeze({
  contextLost: '3D描画が中断されたため2D表示に戻しました',
  noWebGL: 'WebGL 2を利用できません',
  previewTitleSuffix: ' · 3Dプレビュー',
  previewReset: '視点リセット',
  previewTop: '真上から',
  previewHelp: 'ドラッグで回転、右ドラッグで移動、ホイールで拡大・縮小します。Escキーで閉じます。',
  previewUnsupported: 'このマップの版には簡略3Dデータがありません',
  previewFailed: '3D表示を開始できませんでした。簡略マップデータとWebGL 2対応ブラウザをご確認ください。',
  previewLoading: '簡略3Dマップを読み込み中...',
  kill: '撃破',
  death: '死亡',
});

const RING_COLOR = 0xffb879;
const START_COLOR = '#38a169';

// Wide lines: one instanced quad per segment, widened in screen space.
const LINE_VERTEX = `
attribute vec3 instanceStart;
attribute vec3 instanceEnd;
attribute vec4 instanceColor;
uniform vec2 resolution;
uniform float linewidth;
varying vec4 vColor;
void main() {
  vec4 va = modelViewMatrix * vec4(instanceStart, 1.0);
  vec4 vb = modelViewMatrix * vec4(instanceEnd, 1.0);
  bool perspective = projectionMatrix[2][3] == -1.0;
  if (perspective) {
    float near = -0.2;
    if (va.z > near && vb.z > near) { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); vColor = vec4(0.0); return; }
    if (va.z > near) va = mix(vb, va, (vb.z - near) / (vb.z - va.z));
    if (vb.z > near) vb = mix(va, vb, (va.z - near) / (va.z - vb.z));
  }
  vec4 a = projectionMatrix * va;
  vec4 b = projectionMatrix * vb;
  vec2 sa = a.xy / a.w;
  vec2 sb = b.xy / b.w;
  vec2 d = (sb - sa) * resolution;
  vec2 dir = length(d) > 1e-6 ? normalize(d) : vec2(1.0, 0.0);
  vec2 n = vec2(-dir.y, dir.x);
  vec4 p = position.x < 0.5 ? a : b;
  p.xy += n * position.y * linewidth / resolution * p.w;
  gl_Position = p;
  vColor = instanceColor;
}`;
const LINE_FRAGMENT = `
varying vec4 vColor;
void main() {
  if (vColor.a <= 0.0) discard;
  gl_FragColor = vColor;
}`;

function quadGeometry() {
  const g = new THREE.InstancedBufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute([0, -1, 0, 1, -1, 0, 1, 1, 0, 0, 1, 0], 3));
  g.setIndex([0, 1, 2, 0, 2, 3]);
  return g;
}

// segments: [{a: [x,y,z], b: [x,y,z], color: THREE.Color, alpha}]
function wideLines(segments, width, resolution, opts = {}) {
  const g = quadGeometry();
  const start = new Float32Array(segments.length * 3);
  const end = new Float32Array(segments.length * 3);
  const color = new Float32Array(segments.length * 4);
  segments.forEach((s, i) => {
    start.set(s.a, i * 3);
    end.set(s.b, i * 3);
    color.set([s.color.r, s.color.g, s.color.b, s.alpha === undefined ? 1 : s.alpha], i * 4);
  });
  g.setAttribute('instanceStart', new THREE.InstancedBufferAttribute(start, 3));
  g.setAttribute('instanceEnd', new THREE.InstancedBufferAttribute(end, 3));
  g.setAttribute('instanceColor', new THREE.InstancedBufferAttribute(color, 4));
  g.instanceCount = segments.length;
  const mat = new THREE.ShaderMaterial({
    vertexShader: LINE_VERTEX,
    fragmentShader: LINE_FRAGMENT,
    uniforms: { resolution: { value: resolution.clone() }, linewidth: { value: width } },
    transparent: true,
    depthTest: opts.depthTest !== false,
    depthWrite: false,
  });
  const mesh = new THREE.Mesh(g, mat);
  mesh.frustumCulled = false;
  mesh.renderOrder = opts.renderOrder || 2;
  return mesh;
}

function skyTexture() {
  const c = document.createElement('canvas');
  c.width = 4;
  c.height = 256;
  const ctx = c.getContext('2d');
  const grad = ctx.createLinearGradient(0, 0, 0, 256);
  grad.addColorStop(0, '#0a1424');
  grad.addColorStop(0.55, '#1d3350');
  grad.addColorStop(1, '#4d6a86');
  ctx.fillStyle = grad;
  ctx.fillRect(0, 0, 4, 256);
  const tex = new THREE.CanvasTexture(c);
  tex.colorSpace = THREE.SRGBColorSpace;
  return tex;
}

function webgl2Available() {
  try {
    const c = document.createElement('canvas');
    return !!c.getContext('webgl2');
  } catch (e) {
    return false;
  }
}

// Creates the viewer in host. options: {geometry (checked), onError(message),
// onCameraChange()}. Throws when WebGL 2 is not available.
export function createMap3D(host, image, options = {}) {
  const geometry = options.geometry;
  if (!geometry) throw new Error(TEXTS.previewFailed);
  if (!webgl2Available()) throw new Error(TEXTS.noWebGL);
  const frame = blockoutFrame(geometry);
  const canvas = document.createElement('canvas');
  canvas.className = 'map3d-canvas';
  host.appendChild(canvas);
  let renderer;
  try {
    renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true });
  } catch (e) {
    canvas.remove();
    throw new Error(TEXTS.noWebGL);
  }
  renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.toneMappingExposure = 1.08;
  renderer.shadowMap.enabled = true;
  renderer.shadowMap.type = THREE.PCFSoftShadowMap;
  renderer.shadowMap.autoUpdate = false;
  renderer.shadowMap.needsUpdate = true;

  const scene = new THREE.Scene();
  const sky = skyTexture();
  const topBackground = new THREE.Color('#0d1626');
  const fog = new THREE.Fog('#3f5a76', 1500, 7000);

  scene.add(new THREE.HemisphereLight(0xcfe3ff, 0x3a4030, 0.9));
  const sun = new THREE.DirectionalLight(0xfff2dc, 2.2);
  sun.position.set(-700, 1100, -600); // north-west, above
  sun.castShadow = true;
  // 2048 texels keep the soft shadows of a 1000-unit map sharp enough and cost a quarter
  // of the 4096 limit on machines that draw in software.
  const shadowSize = Math.min(2048, renderer.capabilities.maxTextureSize || 2048);
  sun.shadow.mapSize.set(shadowSize, shadowSize);
  Object.assign(sun.shadow.camera, { left: -700, right: 700, top: 700, bottom: -700, near: 1, far: 4000 });
  sun.shadow.bias = -0.0005;
  scene.add(sun);
  scene.add(sun.target);
  const fill = new THREE.DirectionalLight(0x9fb8d8, 0.35);
  fill.position.set(600, 400, 700);
  scene.add(fill);

  const world = new THREE.Group();
  const blockout = buildBlockout(geometry, frame);
  world.add(blockout);
  const baseY = frame.toScene(0, 0, lowGround(geometry) - 512)[1];
  const base = new THREE.Mesh(new THREE.PlaneGeometry(6000, 6000), new THREE.MeshStandardMaterial({ color: 0x111a22, roughness: 1 }));
  base.rotation.x = -Math.PI / 2;
  base.position.y = baseY;
  base.receiveShadow = true;
  world.add(base);
  scene.add(world);
  const dynamic = new THREE.Group();
  scene.add(dynamic);

  const halfX = (frame.cols * geometry.cellSize * frame.u) / 2;
  const halfZ = (frame.rows * geometry.cellSize * frame.u) / 2;
  const persp = new THREE.PerspectiveCamera(45, 1, 0.1, 100000);
  const ortho = new THREE.OrthographicCamera(-1, 1, 1, -1, 0.1, 100000);
  let topDown = false;
  let camera = persp;
  let controls = null;
  let orbitPose = null; // the orbit pose left when a player camera took over
  let perspTarget = null; // the orbit target left for the top-down view
  let povActive = false;
  let recording = null;
  let exaggeration = 1;
  let lastFrame = null;
  let raf = 0;
  let disposed = false;
  const size = new THREE.Vector2(1, 1);
  const labelCache = new Map();

  function attachControls() {
    if (controls) controls.dispose();
    controls = createControls(camera, canvas, topDown);
    controls.addEventListener('change', () => {
      if (options.onCameraChange) options.onCameraChange();
      schedule();
    });
  }

  function applyPose(pose) {
    persp.position.copy(pose.position);
    persp.up.set(0, 1, 0);
    persp.lookAt(pose.target);
    if (controls) controls.target.copy(pose.target);
  }

  function resize() {
    const w = Math.max(1, host.clientWidth || canvas.clientWidth || 640);
    const h = Math.max(1, host.clientHeight || canvas.clientHeight || 400);
    renderer.setSize(w, h, true);
    size.set(w, h);
    persp.aspect = w / h;
    persp.updateProjectionMatrix();
    if (topDown) {
      const zoom = ortho.zoom;
      const pos = ortho.position.clone();
      fitTopDown(ortho, halfX, halfZ, w / h);
      ortho.zoom = zoom;
      ortho.position.copy(pos);
      ortho.updateProjectionMatrix();
    }
    if (lastFrame) drawFrame(lastFrame);
    schedule();
  }

  function pixelsToWorld(px, at) {
    if (camera.isOrthographicCamera) return (px * (camera.top - camera.bottom)) / camera.zoom / size.y;
    const dist = camera.position.distanceTo(at);
    return (px * 2 * Math.tan((camera.fov * Math.PI) / 360) * dist) / size.y;
  }

  function label(text, color) {
    const key = text + '\u0000' + color;
    let entry = labelCache.get(key);
    if (!entry) {
      if (labelCache.size > 400) {
        for (const v of labelCache.values()) v.texture.dispose();
        labelCache.clear();
      }
      const c = document.createElement('canvas');
      const ctx = c.getContext('2d');
      const font = '600 28px system-ui, sans-serif';
      ctx.font = font;
      const w = Math.min(1024, Math.ceil(ctx.measureText(text).width) + 36);
      c.width = w;
      c.height = 52;
      ctx.font = font;
      ctx.fillStyle = 'rgba(10, 16, 28, 0.82)';
      ctx.fillRect(0, 0, w, 52);
      ctx.fillStyle = color;
      ctx.fillRect(0, 0, 8, 52);
      ctx.fillStyle = '#ffffff';
      ctx.textBaseline = 'middle';
      ctx.fillText(text, 20, 27, w - 28);
      const texture = new THREE.CanvasTexture(c);
      texture.colorSpace = THREE.SRGBColorSpace;
      entry = { texture, aspect: w / 52 };
      labelCache.set(key, entry);
    }
    const mat = new THREE.SpriteMaterial({ map: entry.texture, sizeAttenuation: false, depthTest: false, transparent: true });
    const sprite = new THREE.Sprite(mat);
    sprite.renderOrder = 10;
    sprite.userData.aspect = entry.aspect;
    return sprite;
  }

  // Places a label of about 26 px above a scene point.
  function addLabel(text, color, point, pixelHeight = 26) {
    const sprite = label(text, color);
    const h = Math.min(pixelHeight, 26);
    const w = Math.min(512, h * sprite.userData.aspect);
    if (camera.isOrthographicCamera) {
      const k = pixelsToWorld(1, new THREE.Vector3(...point));
      sprite.scale.set(w * k, h * k, 1);
      sprite.center.set(0.5, -0.6);
      sprite.position.set(point[0], point[1], point[2]);
    } else {
      const k = (2 * Math.tan((camera.fov * Math.PI) / 360)) / size.y;
      sprite.scale.set(w * k, h * k, 1);
      sprite.position.set(point[0], point[1] + 16, point[2]);
    }
    dynamic.add(sprite);
  }

  const sphereGeo = new THREE.SphereGeometry(1, 18, 12);
  function addSphere(point, color, radius, opts = {}) {
    const mat = new THREE.MeshBasicMaterial({
      color,
      transparent: opts.opacity !== undefined,
      opacity: opts.opacity === undefined ? 1 : opts.opacity,
      depthTest: opts.depthTest !== false,
    });
    const s = new THREE.Mesh(sphereGeo, mat);
    s.position.set(point[0], point[1], point[2]);
    s.scale.setScalar(radius);
    s.renderOrder = opts.depthTest === false ? 6 : 3;
    dynamic.add(s);
    if (opts.rim) {
      const rim = new THREE.Mesh(sphereGeo, new THREE.MeshBasicMaterial({ color: 0xffffff, side: THREE.BackSide, depthTest: opts.depthTest !== false }));
      rim.position.copy(s.position);
      rim.scale.setScalar(radius * 1.28);
      rim.renderOrder = s.renderOrder;
      dynamic.add(rim);
    }
    return s;
  }

  function markerRadius(point, base = 5) {
    if (camera.isOrthographicCamera) return pixelsToWorld(9, new THREE.Vector3(...point));
    return base;
  }

  function clearDynamic() {
    for (const child of [...dynamic.children]) {
      dynamic.remove(child);
      // Sprites share one geometry of three.js's own; spheres share ours.
      if (child.geometry && child.geometry !== sphereGeo && !child.isSprite) child.geometry.dispose();
      if (child.material) child.material.dispose();
    }
  }

  const toScene = (p) => frame.toScene(p.x, p.y, p.z, exaggeration);

  function drawRing(rings) {
    const ring = rings[rings.length - 1];
    if (!ring) return;
    const segs = [];
    const curtain = [];
    const color = new THREE.Color(RING_COLOR);
    const points = [];
    let maxGround = -Infinity;
    for (let i = 0; i <= 192; i++) {
      const a = (i / 192) * Math.PI * 2;
      const x = ring.x + Math.cos(a) * ring.radius;
      const y = ring.y + Math.sin(a) * ring.radius;
      const g = frame.groundAt(x, y);
      maxGround = Math.max(maxGround, g);
      const p = frame.toScene(x, y, g, exaggeration);
      points.push([p[0], p[1] + 2, p[2], x, y, g]);
    }
    for (let i = 0; i < 192; i++) segs.push({ a: points[i].slice(0, 3), b: points[i + 1].slice(0, 3), color });
    dynamic.add(wideLines(segs, 3, size));
    const topZ = maxGround + 800;
    const pos = [];
    const col = [];
    const idx = [];
    points.forEach(([sx, sy, sz, x, y], i) => {
      const top = frame.toScene(x, y, topZ, exaggeration);
      pos.push(sx, sy - 2, sz, top[0], top[1], top[2]);
      col.push(color.r, color.g, color.b, 0.34, color.r, color.g, color.b, 0.03);
      if (i < 192) idx.push(2 * i, 2 * i + 1, 2 * i + 2, 2 * i + 1, 2 * i + 3, 2 * i + 2);
    });
    const g = new THREE.BufferGeometry();
    g.setAttribute('position', new THREE.Float32BufferAttribute(pos, 3));
    g.setAttribute('color', new THREE.Float32BufferAttribute(col, 4));
    g.setIndex(idx);
    const wall = new THREE.Mesh(g, new THREE.MeshBasicMaterial({ vertexColors: true, transparent: true, side: THREE.DoubleSide, depthWrite: false }));
    wall.renderOrder = 1;
    dynamic.add(wall);
    const rim = [];
    for (let i = 0; i < 192; i++) {
      const a = frame.toScene(points[i][3], points[i][4], topZ, exaggeration);
      const b = frame.toScene(points[i + 1][3], points[i + 1][4], topZ, exaggeration);
      rim.push({ a, b, color, alpha: 0.25 });
    }
    dynamic.add(wideLines(rim, 1.5, size));
    if (ring.shrinking) {
      const dashed = [];
      for (let i = 0; i < 192; i += 2) {
        const p = [i, i + 1].map((k) => {
          const a = (k / 192) * Math.PI * 2;
          const x = ring.x + Math.cos(a) * ring.targetRadius;
          const y = ring.y + Math.sin(a) * ring.targetRadius;
          const s = frame.toScene(x, y, frame.groundAt(x, y), exaggeration);
          return [s[0], s[1] + 2, s[2]];
        });
        dashed.push({ a: p[0], b: p[1], color: new THREE.Color(0xffffff), alpha: 0.85 });
      }
      const m = wideLines(dashed, 2, size);
      m.name = 'ring-target';
      dynamic.add(m);
    }
  }

  function drawFrame(f) {
    clearDynamic();
    const h = topDown ? 1 : f.heightExaggeration || 1;
    if (h !== exaggeration) {
      exaggeration = h;
      renderer.shadowMap.needsUpdate = true;
    }
    world.scale.y = exaggeration;
    base.position.y = baseY; // the base plane is scaled with the world group

    drawRing(ringsAtTime(f.ringEvents || [], f.t));

    const pov = !topDown && f.pov && f.pov.mode !== 'orbit' ? f.pov : null;
    if (pov) {
      const point = toScene(pov);
      const pose = povPose(pov.mode, point, pov.yaw, pov.pitch, frame.u, exaggeration);
      if (!povActive) {
        orbitPose = { position: persp.position.clone(), target: controls.target.clone() };
        povActive = true;
        controls.enabled = false;
      }
      persp.fov = pose.fov;
      persp.updateProjectionMatrix();
      persp.position.copy(pose.position);
      persp.up.set(0, 1, 0);
      persp.lookAt(pose.target);
    } else if (povActive) {
      povActive = false;
      persp.fov = 45;
      persp.updateProjectionMatrix();
      applyPose(orbitPose);
      controls.enabled = true;
      controls.update();
    }
    if (recording && !pov && !topDown) {
      const motion = recordingMotion(f.ringEvents || [], f.t, recording.settings.replayStart, recording.settings.videoSpeed, recording.settings);
      const aim = motion.aimX === null ? null : new THREE.Vector3(...frame.toScene(motion.aimX, motion.aimY, null, exaggeration));
      applyPose(recordingPose(recording.start, motion, aim));
    }
    const eyeScale = pov ? Math.max(0.3, povPose(pov.mode, [0, 0, 0], 0, 0, frame.u, exaggeration).eyeHeight / 3) : 1;

    const trackSegs = [];
    for (const track of f.tracks || []) {
      const color = new THREE.Color(track.color);
      for (const run of track.runs || []) {
        for (let i = 1; i < run.length; i++) trackSegs.push({ a: toScene(run[i - 1]), b: toScene(run[i]), color, alpha: 0.92 });
      }
      if (track.start) addSphere(toScene(track.start), START_COLOR, markerRadius(toScene(track.start), 3.5) * (pov ? eyeScale / 2 : 1));
      if (!pov && track.marker) {
        const p = toScene(track.marker);
        addSphere(p, track.color, markerRadius(p), { rim: true, opacity: track.marker.stale ? 0.55 : undefined });
        if (!topDown) {
          const lineGeo = new THREE.BufferGeometry().setFromPoints([new THREE.Vector3(...p), new THREE.Vector3(p[0], 1, p[2])]);
          dynamic.add(new THREE.Line(lineGeo, new THREE.LineBasicMaterial({ color: track.color, transparent: true, opacity: 0.7 })));
        }
        addLabel(track.marker.name || '', track.color, p);
      }
    }
    if (trackSegs.length) dynamic.add(wideLines(trackSegs, 3, size));

    if (pov) {
      for (const actor of f.actors || []) {
        if (actor.self && pov.mode === 'first') continue;
        const p = toScene(actor);
        const r = 2.5 * eyeScale;
        addSphere(p, actor.color, r);
        addSphere(p, actor.color, r, { depthTest: false, opacity: actor.self ? 0.15 : 0.4 });
        if (actor.label) addLabel(actor.label, actor.color, p, 22);
      }
    }
    const hitSegs = [];
    for (const hit of f.hitLines || []) {
      const a = toScene(hit.from);
      const b = toScene(hit.to);
      hitSegs.push({ a, b, color: new THREE.Color(hit.color), alpha: hit.opacity });
      addSphere(b, hit.color, markerRadius(b, 2.5) * (pov ? eyeScale : 0.6), { opacity: hit.opacity });
      if (hit.label) addLabel(hit.label, hit.color, b, 22);
    }
    if (hitSegs.length) dynamic.add(wideLines(hitSegs, 4, size, { renderOrder: 4 }));
    for (const kill of f.kills || []) {
      const p = toScene(kill);
      const color = kill.kind === 'kill' ? '#e53e3e' : '#718096';
      addSphere(p, color, markerRadius(p, 4) * (pov ? eyeScale : 1));
      addLabel(kill.kind === 'kill' ? TEXTS.kill : TEXTS.death, color, p, 22);
    }
  }

  function renderNow() {
    if (disposed) return;
    raf = 0;
    if (topDown) {
      scene.background = topBackground;
      scene.fog = null;
      renderer.toneMappingExposure = 1.3;
    } else {
      scene.background = sky;
      scene.fog = fog;
      renderer.toneMappingExposure = 1.08;
    }
    renderer.render(scene, camera);
  }

  function schedule() {
    if (!raf && !disposed) raf = requestAnimationFrame(renderNow);
  }

  canvas.addEventListener('webglcontextlost', (e) => {
    e.preventDefault();
    if (options.onError) options.onError(TEXTS.contextLost);
  });

  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => resize()) : null;
  if (observer) observer.observe(host);

  applyPose(defaultOrbitPose(false));
  attachControls();
  applyPose(defaultOrbitPose(false));
  controls.update();
  resize();

  const viewer = {
    canvas,
    get topDown() {
      return topDown;
    },
    // Draws at once (the video export reads the picture right after).
    render() {
      if (raf) cancelAnimationFrame(raf);
      renderNow();
    },
    resize,
    // In 3D, topView gives the view from straight above instead of the oblique one.
    reset(topView) {
      if (topDown) {
        fitTopDown(ortho, halfX, halfZ, size.x / size.y);
        controls.target.set(0, 0, 0);
        controls.update();
      } else {
        if (povActive) return;
        applyPose(defaultOrbitPose(!!topView));
        controls.update();
      }
      schedule();
    },
    setTopDown(flag) {
      flag = !!flag;
      if (flag === topDown) return;
      if (flag && povActive) {
        // Leaving a player camera for the top-down view: the orbit pose comes back first.
        povActive = false;
        persp.fov = 45;
        persp.updateProjectionMatrix();
        applyPose(orbitPose);
      }
      if (flag) perspTarget = controls.target.clone();
      topDown = flag;
      camera = topDown ? ortho : persp;
      if (topDown) fitTopDown(ortho, halfX, halfZ, size.x / size.y);
      attachControls();
      if (topDown) controls.target.set(0, 0, 0);
      else applyPose({ position: persp.position.clone(), target: perspTarget || new THREE.Vector3() });
      controls.update();
      if (lastFrame) drawFrame(lastFrame);
      schedule();
    },
    zoom(delta) {
      if (povActive) return;
      zoomStep(camera, controls, delta, topDown);
      if (lastFrame) drawFrame(lastFrame);
      schedule();
    },
    beginRecordingCamera(settings) {
      if (topDown) return;
      recording = { settings: Object.assign({ rotate: true, ringZoom: true, replayStart: 0, videoSpeed: 16 }, settings), start: { position: persp.position.clone(), target: controls.target.clone() } };
      controls.enabled = false;
    },
    endRecordingCamera() {
      if (!recording) return;
      const start = recording.start;
      recording = null;
      if (!povActive) {
        applyPose(start);
        controls.enabled = true;
        controls.update();
      }
      if (lastFrame) drawFrame(lastFrame);
      schedule();
    },
    update(f) {
      lastFrame = f;
      drawFrame(f);
      schedule();
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      if (raf) cancelAnimationFrame(raf);
      if (observer) observer.disconnect();
      controls.dispose();
      clearDynamic();
      disposeObject(world);
      sky.dispose();
      for (const v of labelCache.values()) v.texture.dispose();
      labelCache.clear();
      renderer.dispose();
      canvas.remove();
    },
  };
  return viewer;
}

// The open preview: its dialog and the function that takes it down.
let preview = null;

// The 3D preview of a map's geometry, without a replay. A preview still open or still
// closing (its close event not yet delivered) is taken down first, so the page never
// holds two.
export async function showMap3DPreview(imageFile, mapName) {
  if (preview) preview.takeDown();
  const name = mapName || String(imageFile || '').replace(/\.png$/i, '');
  const dialog = document.createElement('dialog');
  dialog.className = 'modal map3d-preview';
  dialog.id = 'map3d-preview';
  const head = document.createElement('div');
  head.className = 'map3d-preview-head';
  const title = document.createElement('h2');
  title.textContent = name + TEXTS.previewTitleSuffix;
  const resetBtn = document.createElement('button');
  resetBtn.type = 'button';
  resetBtn.textContent = TEXTS.previewReset;
  const topBtn = document.createElement('button');
  topBtn.type = 'button';
  topBtn.textContent = TEXTS.previewTop;
  const closeBtn = document.createElement('button');
  closeBtn.type = 'button';
  closeBtn.className = 'map3d-close';
  closeBtn.setAttribute('aria-label', '閉じる');
  closeBtn.textContent = '×';
  head.append(title, resetBtn, topBtn, closeBtn);
  const host = document.createElement('div');
  host.className = 'map3d-host';
  const status = document.createElement('p');
  status.className = 'map3d-status';
  status.setAttribute('role', 'status');
  status.textContent = TEXTS.previewLoading;
  const help = document.createElement('p');
  help.className = 'hint';
  help.textContent = TEXTS.previewHelp;
  dialog.append(head, host, status, help);
  document.body.appendChild(dialog);
  let viewer = null;
  const entry = {
    takeDown() {
      if (viewer) viewer.dispose();
      viewer = null;
      if (dialog.open) dialog.close();
      dialog.remove();
      if (preview === entry) preview = null;
    },
  };
  preview = entry;
  const close = () => dialog.close();
  closeBtn.addEventListener('click', close);
  dialog.addEventListener('close', entry.takeDown);
  resetBtn.addEventListener('click', () => viewer && viewer.reset(false));
  topBtn.addEventListener('click', () => viewer && viewer.reset(true));
  dialog.showModal();
  if (!resolveMap3D(mapName, imageFile)) {
    status.textContent = TEXTS.previewUnsupported;
    resetBtn.disabled = true;
    topBtn.disabled = true;
    return null;
  }
  try {
    const geometry = await loadBlockoutMap(mapName, imageFile);
    if (!dialog.open) return null;
    viewer = createMap3D(host, imageFile, {
      geometry,
      onError: (message) => {
        status.textContent = message;
      },
    });
    viewer.update({ t: 0, ringEvents: [], tracks: [], heightExaggeration: 1 });
    status.textContent = '';
    dialog.dataset.ready = '1';
  } catch (e) {
    const message = e && e.map3dMessage ? e.message : '';
    status.textContent = message ? TEXTS.previewFailed + '（' + message + '）' : TEXTS.previewFailed;
    resetBtn.disabled = true;
    topBtn.disabled = true;
  }
  return viewer;
}
