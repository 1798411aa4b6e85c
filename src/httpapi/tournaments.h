// TournamentRoutes: tournaments, their matches, standings and bounties, and point
// templates; and the handlers of the bounty settings and of the bounty of single
// matches, which the match data route table binds.
//
// The work itself is done by the tournament package; these handlers read the request
// (ids, body) and write its answer.
#pragma once

#include <memory>

#include "httpapi/matchdata.h"
#include "httpapi/route_group.h"
#include "tournament/tournament.h"

namespace velmora::httpapi {

// The handlers of other features that the tournament route table binds (the AI
// tournament builder, the full tournament export and import). Each one left empty is
// answered by a stand-in (standIn, helpers.h) until its feature arrives.
struct TournamentExtraHandlers {
  HandlerFunc getAITournamentBuilderContext;
  HandlerFunc generateAITournamentDraft;
  HandlerFunc createAITournamentDraft;
  HandlerFunc importTournament;
  HandlerFunc exportTournamentFull;
  HandlerFunc saveTournamentFull;
};

class TournamentRoutes : public RouteGroup {
 public:
  TournamentRoutes(std::shared_ptr<const tournament::Services> services, TournamentExtraHandlers extra = {})
      : services_(std::move(services)), extra_(std::move(extra)) {}

  // The 30 tournament and point-template routes in their fixed order.
  base::Status Register(web::Router& mux) override;

 private:
  std::shared_ptr<const tournament::Services> services_;
  TournamentExtraHandlers extra_;
};

// Gives the match data table its bounty handlers: the settings (GET, PUT, POST
// "/api/match-bounty/settings") and the bounty of one match (GET, PUT
// "/api/matches/{match_id}/bounty").
void bindMatchBountyRoutes(std::shared_ptr<const tournament::Services> services, MatchDataRoutes::Delegates& delegates);

// Writes an answer of the tournament package: its JSON, or the internal-error reply.
void writeAnswer(Reply& reply, const tournament::Answer& answer);

}  // namespace velmora::httpapi
