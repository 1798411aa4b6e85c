// Tournament transfer routes: one tournament as a whole (its row, point settings,
// bounty settings and targets, and all its matches with every row) as a download, as a
// new file on this PC, and imported from an uploaded document as a new draft
// tournament in one transaction. The tournament route table binds them
// (TournamentExtraHandlers); the match entries are those of the migration package.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/value.h"
#include "httpapi/handler.h"
#include "httpapi/tournaments.h"

namespace velmora::database {
class DB;
}
namespace velmora::matchstate {
class Session;
}

namespace velmora::httpapi {

// The document of one tournament, members in key order. Its reads are separate steps,
// so a match deleted meanwhile is missing from "matches" while "match_count" counts
// it. A missing tournament gives the database's no-row error.
base::Result<base::Map> tournamentFullDocument(const base::Context& ctx, database::DB& db,
                                               const matchstate::Session* recorder, int64_t id);
// The same document's text written into w, its matches while their rows are read (in
// one read transaction); returns the number of matches. After an error w holds a
// partial text to be thrown away.
base::Result<size_t> writeTournamentFullDocument(const base::Context& ctx, database::DB& db,
                                                 const matchstate::Session* recorder, int64_t id,
                                                 base::JsonWriter& w);

class TournamentTransferRoutes {
 public:
  TournamentTransferRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches);

  // GET /api/tournaments/{tournament_id}/export-full
  void exportTournamentFull(Request& r, Reply& w);
  // POST /api/tournaments/{tournament_id}/export-full/save {"path"}
  void saveTournamentFull(Request& r, Reply& w);
  // POST /api/tournaments/import <document>
  void importTournament(Request& r, Reply& w);

 private:
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<matchstate::Session> matches_;
};

// Binds the three routes into the tournament route table.
void bindTournamentTransferRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches,
                                  TournamentExtraHandlers& handlers);

}  // namespace velmora::httpapi
