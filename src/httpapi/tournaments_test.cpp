#include "httpapi/tournaments.h"

#include <gtest/gtest.h>

#include "app/compose.h"
#include "httpapi/server.h"
#include "web/router.h"
#include "tests/support/testsupport.h"

namespace velmora::httpapi {
namespace {

TEST(TournamentRoutes, AllThirtyInTheirOrder) {
  testing::TempDir dir;
  Services services;
  services.config.HTTPPort = 8080;
  services.config.ConfigDir = (dir.path() / "config").string();
  ASSERT_TRUE(app::composeServices(services));
  auto s = Server::New(std::move(services));
  ASSERT_TRUE(s) << s.error().Text();
  const std::vector<std::string> want = {
      "GET /api/tournaments",
      "POST /api/tournaments",
      "GET /api/tournaments/ai-builder/context",
      "POST /api/tournaments/ai-builder/draft",
      "POST /api/tournaments/ai-builder/create",
      "GET /api/tournaments/active",
      "POST /api/tournaments/import",
      "GET /api/tournaments/{tournament_id}",
      "PUT /api/tournaments/{tournament_id}",
      "DELETE /api/tournaments/{tournament_id}",
      "POST /api/tournaments/{tournament_id}/activate",
      "POST /api/tournaments/{tournament_id}/deactivate",
      "POST /api/tournaments/{tournament_id}/complete",
      "GET /api/tournaments/{tournament_id}/matches",
      "POST /api/tournaments/{tournament_id}/matches/{match_id}",
      "DELETE /api/tournaments/{tournament_id}/matches/{match_id}",
      "GET /api/tournaments/{tournament_id}/bounty",
      "PUT /api/tournaments/{tournament_id}/bounty",
      "POST /api/tournaments/{tournament_id}/bounty",
      "GET /api/tournaments/{tournament_id}/standings",
      "GET /api/tournaments/{tournament_id}/weapon-item-stats",
      "GET /api/tournaments/{tournament_id}/players/{nucleus_hash}/weapon-item-stats",
      "GET /api/tournaments/{tournament_id}/export",
      "GET /api/tournaments/{tournament_id}/export-full",
      "POST /api/tournaments/{tournament_id}/export-full/save",
      "GET /api/point-templates",
      "POST /api/point-templates",
      "GET /api/point-templates/{template_id}",
      "PUT /api/point-templates/{template_id}",
      "DELETE /api/point-templates/{template_id}",
  };
  auto all = (*s)->mux().Patterns();
  auto first = std::find(all.begin(), all.end(), want.front());
  ASSERT_NE(first, all.end());
  ASSERT_GE(static_cast<size_t>(all.end() - first), want.size());
  EXPECT_EQ(std::vector<std::string>(first, first + want.size()), want);
}

}  // namespace
}  // namespace velmora::httpapi
