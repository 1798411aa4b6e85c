// The automatic camera's two routes, "GET /api/auto-camera" and "PUT /api/auto-camera"
// (registered with the integration routes), and the camera's links to the game link
// and the recorder.
//
// Threading: the handlers may run on any number of threads; the camera guards itself.
#pragma once

#include <memory>
#include <filesystem>

#include "base/logger.h"
#include "httpapi/handler.h"

namespace velmora::autocamera {
class Manager;
}
namespace velmora::liveapi {
class Server;
}
namespace velmora::matchstate {
class Session;
}

namespace velmora::httpapi {

// Builds the camera with its settings file, the game link as its request sender and
// the recorder's roster and display teams as its providers (either may be null).
std::unique_ptr<autocamera::Manager> newAutoCamera(const std::filesystem::path& settingsPath,
                                                   liveapi::Server* liveAPI,
                                                   std::shared_ptr<matchstate::Session> matches,
                                                   base::LoggerPtr logger);

// GET /api/auto-camera: {"success", "settings", "status"}.
HandlerFunc getAutoCamera(autocamera::Manager& camera);
// PUT /api/auto-camera: applies the body's settings.
HandlerFunc updateAutoCamera(autocamera::Manager& camera);

}  // namespace velmora::httpapi
