// Services: the long-lived components start-up builds and hands to the HTTP layer.
//
// Server::New takes them once; each route group is then given just the ones its
// handlers use (server.cpp). A component a new feature needs is built at start-up
// (app/run.cpp), added here and passed on to its group.
#pragma once

#include <memory>

#include "appconfig/config.h"
#include "base/logger.h"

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
namespace velmora::matchanalysis {
class AIBackend;
}

namespace velmora::httpapi {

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
};

}  // namespace velmora::httpapi
