// Loads the 3D map viewer (three.js) only when a page first needs it: the movement
// replay and the map settings view's preview.
let viewerModules = null;
let catalogModule = null;

// The viewer and the map catalogue: {viewer, catalog}.
export function loadMap3D() {
  if (!viewerModules) viewerModules = Promise.all([import('./map3d.js'), loadCatalog()]);
  return viewerModules.then(([viewer, catalog]) => ({ viewer, catalog }));
}

// The map catalogue alone (which maps have geometry).
export function loadCatalog() {
  if (!catalogModule) catalogModule = import('./map3d-catalog.js');
  return catalogModule;
}

// The 3D preview of a map image and map name.
export function showMap3DPreview(imageFile, mapName) {
  return loadMap3D().then(({ viewer }) => viewer.showMap3DPreview(imageFile, mapName));
}

// The same by game map name: open({imageFile, gameMapName}).
export function open3D({ imageFile, gameMapName } = {}) {
  return showMap3DPreview(imageFile, gameMapName);
}
