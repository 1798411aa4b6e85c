// The automatic camera's two routes, "GET /api/auto-camera" and "PUT /api/auto-camera"
// (registered with the integration routes).
//
// Threading: the handlers may run on any number of threads; the camera guards itself.
#pragma once

#include "httpapi/handler.h"

namespace velmora::autocamera {
class Manager;
}

namespace velmora::httpapi {

// GET /api/auto-camera: {"success", "settings", "status"}.
HandlerFunc getAutoCamera(autocamera::Manager& camera);
// PUT /api/auto-camera: applies the body's settings.
HandlerFunc updateAutoCamera(autocamera::Manager& camera);

}  // namespace velmora::httpapi
