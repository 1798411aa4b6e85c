// Orbit controls of the 3D viewer: free orbit in perspective, panning only (with zoom
// limits) in the top-down view.
import { OrbitControls } from '/static/vendor/three/examples/jsm/controls/OrbitControls.js';

export const ORBIT_LIMITS = Object.freeze({ minDistance: 20, maxDistance: 15000, maxPolarAngle: Math.PI / 2 - 0.01 });
export const TOP_ZOOM = Object.freeze({ min: 0.5, max: 60, step: 1.25 });

export function createControls(camera, element, topDown) {
  const controls = new OrbitControls(camera, element);
  controls.screenSpacePanning = true;
  controls.enableDamping = false;
  if (topDown) {
    controls.enableRotate = false;
    controls.minZoom = TOP_ZOOM.min;
    controls.maxZoom = TOP_ZOOM.max;
    controls.mouseButtons = { LEFT: 2, MIDDLE: 1, RIGHT: 2 }; // every button pans
  } else {
    controls.minDistance = ORBIT_LIMITS.minDistance;
    controls.maxDistance = ORBIT_LIMITS.maxDistance;
    controls.maxPolarAngle = ORBIT_LIMITS.maxPolarAngle;
  }
  return controls;
}

// One step of the zoom buttons: delta > 0 zooms in.
export function zoomStep(camera, controls, delta, topDown) {
  const factor = delta > 0 ? TOP_ZOOM.step : 0.8;
  if (topDown) {
    camera.zoom = Math.min(TOP_ZOOM.max, Math.max(TOP_ZOOM.min, camera.zoom * factor));
    camera.updateProjectionMatrix();
  } else {
    const offset = camera.position.clone().sub(controls.target);
    const d = Math.min(ORBIT_LIMITS.maxDistance, Math.max(ORBIT_LIMITS.minDistance, offset.length() / factor));
    camera.position.copy(controls.target).add(offset.setLength(d));
  }
  controls.update();
}
