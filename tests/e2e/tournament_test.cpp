// Tournaments through the real program: a tournament is created and activated over
// HTTP, the fake game plays three matches into it (the third with the two teams in
// each other's slots), and the standings and their export are checked against golden
// files in testdata/. Set VELMORA_UPDATE_GOLDEN=1 to rewrite the golden files.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "tests/e2e/program_test.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using base::Map;
using base::Value;

// Every "teamId" of the events' players swapped between the two given slots.
void SwapTeams(Value& v, int64_t a, int64_t b) {
  if (auto* m = v.IfMap()) {
    for (auto& [k, child] : *m) {
      if (k == "teamId" && child.IsInt()) {
        if (child.AsInt() == a) child = b;
        else if (child.AsInt() == b) child = a;
      } else {
        SwapTeams(child, a, b);
      }
    }
  } else if (auto* l = v.IfList()) {
    for (auto& child : *l) SwapTeams(child, a, b);
  }
}

class TournamentProgram : public ProgramTest {
 protected:
  void SetUp() override { StartProgram(); }

  HttpReply Do(const std::string& method, const std::string& target, const std::string& body) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!token_.empty()) r.headers = {{"X-Hollowfall-Token", token_}};
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    auto reply = HttpDo(app_->httpPort(), r);
    EXPECT_TRUE(reply) << method << " " << target;
    return reply ? *reply : HttpReply{};
  }
  Value JSON(const HttpReply& r) {
    auto v = base::ParseJSON(r.body, base::NumberMode::Int64OrDouble);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : Value();
  }

  void Play(const GeneratedMatch& m) {
    ASSERT_TRUE(SendEvents(*game_, m.Events).has_value());
    ASSERT_TRUE(Eventually([&] {
      DatabaseFile db(app_->paths().db());
      return db.Scalar("SELECT COUNT(*) FROM matches WHERE server_id = '" + m.ServerID +
                       "' AND end_state = 'Resolution'") == "1";
    }, std::chrono::seconds(15))) << app_->Output();
  }

  // Compares with the golden file, or rewrites it when asked to.
  void Golden(const std::string& name, const std::string& got) {
    fs::path path = fs::path(VELMORA_TESTDATA_DIR) / name;
    if (const char* u = std::getenv("VELMORA_UPDATE_GOLDEN"); u && std::string(u) == "1") {
      WriteFileOrDie(path, got);
      return;
    }
    EXPECT_EQ(got, ReadFileOrEmpty(path)) << "golden file " << path;
  }

};

TEST_F(TournamentProgram, StandingsOfThreeMatchesWithASlotMove) {
  auto created = Do("POST", "/api/tournaments",
                    R"({"name": " Spring Cup ", "point_settings": {"placement_points": {"enabled": true,
                        "points_by_placement": {"1": 12, "2": 9}}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  int64_t id = JSON(created)["tournament_id"].AsInt();
  std::string base = "/api/tournaments/" + std::to_string(id);
  ASSERT_EQ(Do("POST", base + "/activate", "").status, 200);
  // A second tournament cannot take over without force.
  auto other = JSON(Do("POST", "/api/tournaments", R"({"name": "Other"})"))["tournament_id"].AsInt();
  auto refused = Do("POST", "/api/tournaments/" + std::to_string(other) + "/activate", R"({"force": "true"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(JSON(refused)["error_code"], Value("ALREADY_ACTIVE"));

  Play(ShortMatch(1767225600, "cup-1"));
  Play(ShortMatch(1767229200, "cup-2"));
  GeneratedMatch third = ShortMatch(1767232800, "cup-3");
  for (auto& ev : third.Events) {
    Value fields = ev.Fields;
    SwapTeams(fields, 2, 3);
    ev.Fields = fields.AsMap();
  }
  Play(third);

  auto matches = JSON(Do("GET", base + "/matches", ""));
  EXPECT_EQ(matches["count"], Value(int64_t{3}));

  auto standings = Do("GET", base + "/standings", "");
  ASSERT_EQ(standings.status, 200) << standings.body;
  Value doc = JSON(standings);
  for (auto key : {"created_at", "updated_at"}) {
    ASSERT_TRUE(doc["tournament"][key].IsText());
    doc.Find("tournament")->AsMap()[key] = "<time>";
  }
  Golden("tournament_standings.json", base::WriteJSON(doc, {.indent = true, .final_newline = true}));

  // The export: the same document as a JSON download, or the standings as CSV.
  auto json = Do("GET", base + "/export?format=xml", "");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Disposition"), "attachment; filename=\"tournament_" + std::to_string(id) + ".json\"");
  EXPECT_EQ(json.body, standings.body);
  auto csv = Do("GET", base + "/export?format=CSV", "");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"tournament_" + std::to_string(id) + ".csv\"");
  Golden("tournament_standings.csv", csv.body);
  EXPECT_EQ(Do("GET", base + "9/export?format=csv", "").status, 404);

  EXPECT_EQ(Do("GET", "/api/tournaments/0/standings", "").status, 400);
  EXPECT_EQ(Do("GET", base + "9/standings", "").status, 404);
}

}  // namespace
}  // namespace velmora::testing
