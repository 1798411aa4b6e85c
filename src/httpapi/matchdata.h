// MatchDataRoutes: the recorded matches and their figures (match data), the live
// views of the match being recorded, and the routes of other feature areas that the
// match data table binds (bounty settings, map mappings and calibration, match
// export and import, match schedules).
//
// The handlers are thin: they read the request, call the readers of the matchdata
// package and answer JSON. Every "{match_id}" (and schedule or message id) is a
// positive base-10 int64, otherwise 400 "Invalid match ID". Only the delete writes.
//
// Threading: the group keeps no state of its own; handlers may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "httpapi/route_group.h"

namespace velmora::database {
class DB;
}
namespace velmora::liveapi {
class Server;
}
namespace velmora::matchstate {
class Session;
}
namespace velmora::store {
class Store;
}

namespace velmora::httpapi {

class MatchDataRoutes : public RouteGroup {
 public:
  // Handlers of other feature areas bound by this group's table. An empty one is
  // answered by a stand-in: the ids of its path are checked as everywhere here, then
  // 501 {"success": false, "error": "Not implemented"}.
  struct Delegates {
    HandlerFunc exportMatches, exportMatchesSave, importMatches;                // transfer documents
    HandlerFunc getBountySettings, updateBountySettings;                        // bounty
    HandlerFunc getMatchBounty, updateMatchBounty;
    HandlerFunc getMovementData;                                                // movement replay
    HandlerFunc getMapMappings, saveMapMapping, deleteMapMapping, resetMapMapping;  // maps
    HandlerFunc getMapImages, getMapNames, getMapCalibration, saveMapCalibration;
    HandlerFunc getSchedules, addSchedule, updateSchedule, deleteSchedule;      // schedules
    HandlerFunc toggleSchedule, addScheduleMessages, deleteScheduleMessage;
    // Told the id of every match deleted; may be null.
    std::function<void(int64_t)> matchDeleted;
  };

  // Any service may be null: the database views then answer the internal error, the
  // live views that no match is held.
  MatchDataRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches,
                  std::shared_ptr<store::Store> store, liveapi::Server* liveAPI, Delegates delegates = {});

  // The 47 routes in their table order.
  base::Status Register(web::Router& mux) override;

 private:
  // -- match list and one match ----------------------------------------------------
  void getMatches(Request& r, Reply& w);
  void getCurrentMatch(Request& r, Reply& w);
  void getMatchDetails(Request& r, Reply& w);
  void deleteMatch(Request& r, Reply& w);
  // -- per-match views -----------------------------------------------------------
  void getMatchPlayers(Request& r, Reply& w);
  void getPlayerStats(Request& r, Reply& w);
  void getCombatEvents(Request& r, Reply& w);
  void getWeaponStats(Request& r, Reply& w);
  void getRingStats(Request& r, Reply& w);
  void getPositions(Request& r, Reply& w);
  void getItems(Request& r, Reply& w);
  void getTopItems(Request& r, Reply& w);
  void getTeamStats(Request& r, Reply& w);
  void getKills(Request& r, Reply& w);
  void getObserverViews(Request& r, Reply& w);
  void getInventories(Request& r, Reply& w);
  void getPlayerHistory(Request& r, Reply& w);
  // -- several matches -------------------------------------------------------------
  void aggregateMatches(Request& r, Reply& w);
  void selectedMatchTeams(Request& r, Reply& w);
  // -- the match being recorded ----------------------------------------------------
  void getRealtimeStats(Request& r, Reply& w);
  void getRealtimeEvents(Request& r, Reply& w);
  void getRealtimeDebug(Request& r, Reply& w);
  void getRealtimeWeapons(Request& r, Reply& w);

  // The match id of the path, or nullopt after answering 400; the database, or
  // nullptr after answering the internal error.
  std::optional<int64_t> matchID(Request& r, Reply& w) const;
  database::DB* database(Reply& w) const;
  // A per-match row view: checks the id and the database, then answers the rows.
  template <typename Read>
  void rowView(Request& r, Reply& w, std::string_view key, Read read);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<matchstate::Session> matches_;
  std::shared_ptr<store::Store> store_;
  liveapi::Server* liveAPI_;
  Delegates delegates_;
};

// 200 {"success": true, "count": n, <key>: rows}, or the internal error.
void respondRows(Reply& w, const base::Result<base::List>& rows, std::string_view key);

}  // namespace velmora::httpapi
