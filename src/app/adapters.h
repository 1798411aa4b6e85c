// The adapters through which the composition links one package to another: each
// lower package names what it needs as an interface or a function of its own, and
// these fill it from the component that provides it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/logger.h"

namespace velmora::aiservice {
class AnalysisManager;
}
namespace velmora::autocamera {
class Manager;
}
namespace velmora::collaboration {
struct Services;
}
namespace velmora::integrations {
class IntegrationManager;
class IntegrationSettings;
}
namespace velmora::liveapi {
class Server;
}
namespace velmora::matchanalysis {
class AIBackend;
}
namespace velmora::matchstate {
class Session;
}
namespace velmora::store {
class Store;
}
namespace velmora::tournament {
struct StoredLobby;
}

namespace velmora::app {

// Builds the camera with its settings file, the game link as its request sender and
// the recorder's roster and display teams as its providers (either may be null).
std::unique_ptr<autocamera::Manager> newAutoCamera(const std::filesystem::path& settingsPath,
                                                   liveapi::Server* liveAPI,
                                                   std::shared_ptr<matchstate::Session> matches,
                                                   base::LoggerPtr logger);

// Fills the settings store and the two outside calls of the collaboration's services:
// the collaboration service and, for key management, the custom-management service.
void bindCollaborationServices(collaboration::Services& s, std::shared_ptr<integrations::IntegrationSettings> settings,
                               integrations::IntegrationManager& integrations);

// The AI service as the analyses use it: its settings, effort rule, backends and
// generateText.
std::shared_ptr<matchanalysis::AIBackend> analysisBackend(std::shared_ptr<aiservice::AnalysisManager> analysis);

// The game's newest lobby player list ("rtech.liveapi.CustomMatch_LobbyPlayers") and
// its age, read from the store, for the tournaments and the collaboration.
std::function<tournament::StoredLobby()> storedLobby(std::shared_ptr<store::Store> store);

}  // namespace velmora::app
