// Services: the long-lived components start-up builds and hands to the HTTP layer.
//
// Server::New takes them once, finished; each route group is then given just the ones
// its handlers use (server.cpp). The HTTP layer builds no component and starts no
// task of its own: a component a new feature needs is built by the program's
// composition (app/compose.cpp), added here and passed on to its group.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "appconfig/config.h"
#include "base/channel.h"
#include "base/logger.h"
#include "base/value.h"

namespace velmora::store {
class Store;
}
namespace velmora::database {
class DB;
}
namespace velmora::liveapi {
class Server;
}
namespace velmora::matchstate {
class Session;
}
namespace velmora::points {
class Calculator;
}
namespace velmora::itemfilter {
class Manager;
}
namespace velmora::autocamera {
class Manager;
}
namespace velmora::overlay {
class Hub;
struct Feeds;
}
namespace velmora::aiservice {
class AnalysisManager;
}
namespace velmora::points {
class ScoreCache;
}
namespace velmora::matchanalysis {
class AIBackend;
class Analyses;
}
namespace velmora::desktop {
class WindowLifetime;
}
namespace velmora::tournament {
struct Services;
}
namespace velmora::collaboration {
class Collaboration;
}

namespace velmora::integrations {
class IntegrationManager;
class IntegrationSettings;
class PublicResults;
class CustomCollaboration;
}  // namespace velmora::integrations

namespace velmora::httpapi {

// A restart, exit or update the dashboard asked for; the main loop carries it out
// after the shutdown.
struct ApplicationAction {
  std::string Kind;           // "exit", "restart" or "update"
  std::string InstallerPath;  // update only
  base::Map Release;          // update only: the verified release record
};

// The main loop's queue of actions (room for one).
using ActionQueue = base::Channel<ApplicationAction>;

// Posts the action to the queue after the delay, on a background task, without
// waiting for room: a full queue drops it with the warning "application action
// already pending"; nothing is posted once background work has stopped.
using ActionPoster = std::function<void(ApplicationAction action, std::chrono::milliseconds delay)>;

struct Services {
  appconfig::Config config;
  // Null: log nothing.
  base::LoggerPtr logger;
  // The latest-message store. Null: an empty one of the HTTP layer's own.
  std::shared_ptr<store::Store> store;
  // The match database. May be null.
  std::shared_ptr<database::DB> db;
  // The game link; not owned, outlives the server. May be null.
  liveapi::Server* liveAPI = nullptr;
  // The match recorder. May be null.
  std::shared_ptr<matchstate::Session> matches;
  // The point settings. Null: the recorder's.
  std::shared_ptr<points::Calculator> points;
  // The item filter. May be null.
  std::shared_ptr<itemfilter::Manager> itemFilter;
  // The AI settings and backends the match analyses use. Null: the program's own AI
  // service (tests give a scripted one).
  std::shared_ptr<matchanalysis::AIBackend> ai;

  // Built by the composition from the members above; none may be null.
  // The integration manager: background tasks, custom management, audio, Discord.
  std::shared_ptr<integrations::IntegrationManager> integrations;
  // The collaboration settings with their lock.
  std::shared_ptr<integrations::IntegrationSettings> collaboration;
  // The automatic camera (a sink of the event road).
  std::shared_ptr<autocamera::Manager> camera;
  // The overlay hub and where it reads the live match from (a sink of the event road).
  std::shared_ptr<overlay::Hub> overlay;
  std::shared_ptr<const overlay::Feeds> overlayFeeds;
  // Scored stored matches, shared by the standings, the public results and the HUD's
  // earlier games; null without a database.
  std::shared_ptr<points::ScoreCache> scores;
  // The AI service: match analysis and its settings.
  std::shared_ptr<aiservice::AnalysisManager> analysis;
  // The publication of public results, by hand and after every saved match.
  std::shared_ptr<integrations::PublicResults> publicResults;
  // What the collaboration routes and the automatic sync do.
  std::shared_ptr<collaboration::Collaboration> collaborationService;
  // What the tournament routes work with (the stored lobby, the kept standings).
  std::shared_ptr<tournament::Services> tournaments;
  // How the custom-management routes reach a custom shared through the collaboration.
  std::shared_ptr<integrations::CustomCollaboration> customCollaboration;
  // The stored match analyses and their background jobs.
  std::shared_ptr<matchanalysis::Analyses> analyses;
  // The application window's keep-alive state.
  std::shared_ptr<desktop::WindowLifetime> window;
  // The actions the dashboard asked for, read by the main loop, and how they are posted.
  std::shared_ptr<ActionQueue> actions;
  ActionPoster postAction;
};

}  // namespace velmora::httpapi
