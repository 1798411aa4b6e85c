// The match schedule routes: the dashboard's start-time view lists, adds, edits,
// switches and deletes schedules and their chat lines (tables match_schedules and
// schedule_chat_messages; the runner in src/schedule carries them out).
//
// Every reply is JSON; every failure is {"success": false, "error": text}: 400 for a
// bad path id ("Invalid match ID"), a body that is not one JSON object or a broken
// rule (English texts), 404 "Schedule not found", 500 for a database error.
//
// Threading: the routes keep no state; any number may run at once.
#pragma once

#include <memory>

#include "httpapi/route_group.h"

namespace velmora::database {
class DB;
}

namespace velmora::httpapi {

// Part of the match data routes: Server::New registers it right after them.
class ScheduleRoutes : public RouteGroup {
 public:
  // db may be null: every route then answers 500.
  explicit ScheduleRoutes(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  // Adds the seven schedule routes in their documented order.
  base::Status Register(web::Router& mux) override;

 private:
  void getSchedules(Request& req, Reply& reply);
  void addSchedule(Request& req, Reply& reply);
  void updateSchedule(Request& req, Reply& reply);
  void deleteSchedule(Request& req, Reply& reply);
  void toggleSchedule(Request& req, Reply& reply);
  void addScheduleMessages(Request& req, Reply& reply);
  void deleteScheduleMessage(Request& req, Reply& reply);
  void deleteRow(Request& req, Reply& reply, std::string_view name, std::string_view sql);

  std::shared_ptr<database::DB> db_;
};

}  // namespace velmora::httpapi
