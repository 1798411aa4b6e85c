// Camera poses of the 3D viewer: the oblique and straight-down views of a whole map,
// the fitted top-down camera, first and third person views bound to a player, and the
// orbit pose during a video recording.
import * as THREE from 'three';

export const EYE_HEIGHT_GAME = 60;
export const LOOK_AHEAD_GAME = 600;
export const MAX_PITCH = 1.1;

// The default orbit pose: oblique from the south, or from straight above.
export function defaultOrbitPose(topView) {
  if (topView) return { position: new THREE.Vector3(0, 1400, 0.01), target: new THREE.Vector3(0, 0, 0) };
  return { position: new THREE.Vector3(0, 700, 900), target: new THREE.Vector3(0, 0, 0) };
}

// Fits an orthographic camera from straight above (north at the top) to the map
// extent (scene half sizes) with a 4 % margin.
export function fitTopDown(camera, halfX, halfZ, aspect) {
  const margin = 1.04;
  let h = Math.max(halfZ, halfX / Math.max(aspect, 1e-6)) * margin;
  if (!(h > 0)) h = 500;
  camera.left = -h * aspect;
  camera.right = h * aspect;
  camera.top = h;
  camera.bottom = -h;
  camera.near = 0.1;
  camera.far = 100000;
  camera.zoom = 1;
  camera.position.set(0, 5000, 0);
  camera.up.set(0, 0, -1);
  camera.lookAt(0, 0, 0);
  camera.updateProjectionMatrix();
}

// A first or third person pose from the player's scene point, yaw and pitch (degrees;
// yaw 0 = game +X growing toward +Y, positive pitch looks down). u is scene units per
// game unit, h the height exaggeration.
export function povPose(mode, point, yawDeg, pitchDeg, u, h) {
  const eyeLift = EYE_HEIGHT_GAME * u * h;
  const eye = new THREE.Vector3(point[0], point[1] + eyeLift, point[2]);
  const yaw = (yawDeg * Math.PI) / 180;
  const pitch = Math.max(-MAX_PITCH, Math.min(MAX_PITCH, (pitchDeg * Math.PI) / 180));
  // Game +X → scene +X, game +Y → scene −Z.
  const dir = new THREE.Vector3(Math.cos(yaw) * Math.cos(pitch), -Math.sin(pitch), -Math.sin(yaw) * Math.cos(pitch)).normalize();
  const flat = new THREE.Vector3(Math.cos(yaw), 0, -Math.sin(yaw)).normalize();
  const eyeHeight = Math.max(eyeLift, 1e-3);
  if (mode === 'first') {
    return { fov: 75, position: eye.clone(), target: eye.clone().addScaledVector(dir, 10 * eyeHeight), eyeHeight };
  }
  const position = eye.clone().addScaledVector(flat, -7 * eyeHeight);
  position.y += 3 * eyeHeight;
  return { fov: 55, position, target: eye.clone().addScaledVector(dir, 6 * eyeHeight), eyeHeight };
}

// The orbit pose of a recording frame: the start pose turned about the vertical axis
// through its target, its distance scaled and its target moved toward a point.
export function recordingPose(start, motion, aimScene) {
  const target = start.target.clone();
  if (aimScene && motion.aimBlend > 0) target.lerp(aimScene, motion.aimBlend);
  const offset = start.position.clone().sub(start.target);
  offset.applyAxisAngle(new THREE.Vector3(0, 1, 0), motion.rotation);
  offset.multiplyScalar(motion.distanceScale);
  return { position: target.clone().add(offset), target };
}
