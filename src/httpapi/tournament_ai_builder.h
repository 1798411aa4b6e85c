// The three routes of the AI tournament builder (context, one conversation turn,
// creation), bound into the tournament route table. The work is done by the
// aitournament package; these handlers gather what it reads (the base point
// settings, the playlist catalogue, the AI service) and write its answer.
#pragma once

#include <filesystem>
#include <memory>

#include "httpapi/tournaments.h"

namespace velmora::aiservice {
class AnalysisManager;
}
namespace velmora::database {
class DB;
}
namespace velmora::points {
class Calculator;
}

namespace velmora::httpapi {

// Fills the builder's three handlers. Any of the components may be null: without a
// calculator the built-in defaults are the base settings, without an AI service the
// context says so and a turn answers 503, without a database creation answers 500.
void bindAITournamentBuilderRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<points::Calculator> points,
                                   std::filesystem::path configDir,
                                   std::shared_ptr<aiservice::AnalysisManager> analysis, TournamentExtraHandlers& h);

}  // namespace velmora::httpapi
