// PointRoutes: the "/api/points" routes — the global point settings, the live points
// of the match in progress, the weapon and item names with their points, the item
// filter, and the stored points of finished matches.
//
// The handlers only read their request, call the points engine and the recorder and
// write the reply; the figures come from points/standings.h and
// matchstate/live_points.h. Replies are JSON (one CSV export); texts are English
// except a few Japanese ones the dashboard shows as they are.
//
// Threading: the routes keep no state of their own; the Calculator, the item filter,
// the recorder and the database guard themselves, and every handler works on copies.
#pragma once

#include <memory>

#include "base/error.h"
#include "httpapi/handler.h"
#include "httpapi/route_group.h"
#include "itemfilter/itemfilter.h"
#include "matchstate/live_points.h"

namespace velmora::database {
class DB;
}
namespace velmora::matchstate {
class Session;
}
namespace velmora::points {
class Calculator;
}

namespace velmora::httpapi {

class PointRoutes : public RouteGroup {
 public:
  // Any service may be null; the routes then answer as "not initialized".
  // scores: the stored matches scored before, dropped for a recalculated match.
  PointRoutes(std::shared_ptr<points::Calculator> calculator, std::shared_ptr<itemfilter::Manager> itemFilter,
              std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> recorder,
              std::shared_ptr<points::ScoreCache> scores = nullptr);

  // Adds the group's 21 routes in their documented order.
  base::Status Register(web::Router& mux) override;

  // Whether an item name can earn item points: its category's candidate flag, from the
  // item filter, or from the default category without one.
  bool itemPointCandidate(std::string_view name) const;

 private:
  // Point settings.
  void getPointSettings(Request& req, Reply& reply);
  void updatePointSettings(Request& req, Reply& reply);
  void resetPointSettings(Request& req, Reply& reply);
  void reloadPointSettings(Request& req, Reply& reply);
  // Live points.
  void getRealtimePoints(Request& req, Reply& reply);
  void getPointStandings(Request& req, Reply& reply);
  void getRealtimePlayerPoints(Request& req, Reply& reply);
  void getRealtimeTeamPoints(Request& req, Reply& reply);
  void getRealtimeTeamDetail(Request& req, Reply& reply);
  void exportPoints(Request& req, Reply& reply);
  void resetRealtimePoints(Request& req, Reply& reply);
  void debugPoints(Request& req, Reply& reply);
  // Names and the item filter.
  void getPointWeaponNames(Request& req, Reply& reply);
  void getPointItemNames(Request& req, Reply& reply);
  void getPointItemFilter(Request& req, Reply& reply);
  void updatePointItemFilter(Request& req, Reply& reply);
  // Stored points.
  void aggregatePoints(Request& req, Reply& reply);
  void aggregateTeamPoints(Request& req, Reply& reply);
  void matchesWithPoints(Request& req, Reply& reply);
  void historyPoints(Request& req, Reply& reply);
  void calculateHistoryPoints(Request& req, Reply& reply);

  void pointNames(Request& req, Reply& reply, bool items);
  void replyItemFilter(Request& req, Reply& reply, const base::Value& filter, std::string_view message);
  void aggregate(Request& req, Reply& reply, bool teams);
  matchstate::PointSources sources() const;

  const std::shared_ptr<points::Calculator> calculator_;
  const std::shared_ptr<itemfilter::Manager> itemFilter_;
  const std::shared_ptr<database::DB> db_;
  const std::shared_ptr<matchstate::Session> recorder_;
  const std::shared_ptr<points::ScoreCache> scores_;
};

}  // namespace velmora::httpapi
