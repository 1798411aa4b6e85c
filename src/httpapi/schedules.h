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

#include "httpapi/matchdata.h"

namespace velmora::database {
class DB;
}

namespace velmora::httpapi {

// Puts the seven schedule handlers into the match data table's delegates. db may be
// null: every route then answers 500.
void bindScheduleRoutes(std::shared_ptr<database::DB> db, MatchDataRoutes::Delegates& delegates);

}  // namespace velmora::httpapi
