// Match transfer routes: the download of a match transfer document, its save into a
// file on this PC and the import of an uploaded document. The match data route group
// binds them (MatchDataRoutes::Delegates); the documents themselves are built and
// checked in the migration package.
#pragma once

#include <memory>

#include "httpapi/handler.h"
#include "httpapi/matchdata.h"

namespace velmora::database {
class DB;
}
namespace velmora::matchstate {
class Session;
}

namespace velmora::httpapi {

class MatchTransferRoutes {
 public:
  // Without a database every route answers the internal error; without a recorder no
  // match counts as held.
  MatchTransferRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches);

  // GET /api/matches/export-full?match_ids=3,5
  void exportMatches(Request& r, Reply& w);
  // POST /api/matches/export-full/save {"path", "match_ids"}
  void exportMatchesSave(Request& r, Reply& w);
  // POST /api/matches/import <document>
  void importMatches(Request& r, Reply& w);

 private:
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<matchstate::Session> matches_;
};

// Binds the three routes into the match data route table.
void bindMatchTransferRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches,
                             MatchDataRoutes::Delegates& delegates);

}  // namespace velmora::httpapi
