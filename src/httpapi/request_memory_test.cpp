// Request bodies of many small objects through the whole HTTP layer: each reaches its
// route's own answer unless its tree needs more memory than a request may take, which
// is answered 413 with a text that says so.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "httpapi/helpers.h"
#include "httpapi/program_testing.h"

namespace velmora::httpapi {
namespace {

using base::Value;
using testfixture::Program;

// "[item,item,…]" with n items.
std::string Repeat(std::string_view item, size_t n) {
  std::string out = "[";
  out.reserve(n * (item.size() + 1) + 2);
  for (size_t i = 0; i < n; ++i) out.append(i ? "," : "").append(item);
  return out + "]";
}

// A match document of one match whose tables hold the given numbers of rows.
std::string ImportDocument(const std::vector<std::pair<std::string, size_t>>& tables) {
  std::string out =
      R"({"format":"velmora_matches","version":1,"exported_at":"2026-01-01T00:00:00","matches":[{"match":)"
      R"({"match_uuid":"u-1","map":"mp_rr_tropic_island_mu2","start_timestamp":1700000000},"match_players":[],"tables":{)";
  for (size_t i = 0; i < tables.size(); ++i)
    out += fmt::format("{}\"{}\":{}", i ? "," : "", tables[i].first, Repeat(R"({"ring_stage":2})", tables[i].second));
  return out + "}}]}";
}

TEST(RequestMemory, BodiesOfManySmallObjectsReachTheirRoutes) {
  Program p(false);
  std::string aiMatches;
  for (int i = 0; i < 5000; ++i)
    aiMatches += fmt::format(R"({}{{"scheduled_date":"2030-01-01","scheduled_time":"20:{:02}","playlist_name":"des_trios","mode_name":"Trios","map_name":"Storm Point"}})",
                             i ? "," : "", i % 60);
  std::string plays;
  for (int i = 0; i < 10000; ++i)
    plays += fmt::format(R"({}{{"id":"play-{:05}","time":"12:{:02}:00","filename":"a.mp3"}})", i ? "," : "", i, i % 60);
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;  // empty: success
    size_t minSize;     // the body is at least this long
  };
  const std::vector<Case> cases = {
      {"a table of 100,001 rows", "POST", "/api/matches/import", ImportDocument({{"ring_events", 100001}}), 400,
       "インポートデータが不正です (matches[0].tables.ring_events): 行数は 100000 件までです", 1'500'000},
      {"a table of 1,000,000 rows", "POST", "/api/matches/import", ImportDocument({{"ring_events", 1000000}}), 400,
       "インポートデータが不正です (matches[0].tables.ring_events): 行数は 100000 件までです", 15'000'000},
      {"300,000 child rows", "POST", "/api/matches/import",
       ImportDocument({{"combat_events", 100000}, {"observer_view_history", 100000}, {"ring_events", 100000}}), 400,
       "インポートデータが不正です (matches): 子データの合計は 250000 行までです", 4'500'000},
      {"an AI draft of 5,000 matches", "POST", "/api/tournaments/ai-builder/create",
       R"({"name":"Cup","matches":[)" + aiMatches + "]}", 400, "試合は30件以内にしてください", 550'000},
      {"10,000 scheduled plays", "PUT", "/api/audio-trigger/scheduled-plays", R"({"scheduled_plays":[)" + plays + "]}",
       200, "", 500'000},
      // The costliest shape per byte, 4 MiB of it: read whole, then refused by the route.
      {"4 MiB of one-digit numbers", "PUT", "/api/audio-trigger/scheduled-plays",
       R"({"scheduled_plays":)" + Repeat("1", 2 << 20) + "}", 400, "'scheduled_plays' must be a list of objects",
       4 << 20},
      // Far more than a request may build: refused for that, with a text that says so.
      {"12 MiB of one-digit numbers", "PUT", "/api/audio-trigger/scheduled-plays",
       R"({"scheduled_plays":)" + Repeat("1", 6 << 20) + "}", 413, std::string(kBodyTooCostlyText), 12 << 20},
      {"12 MB of one-digit numbers in one match", "POST", "/api/matches/import",
       R"({"format":"velmora_matches","version":1,"matches":[{"match":{"x":)" + Repeat(Repeat("1", 100000), 60) +
           "}}]}",
       413, std::string(kBodyTooCostlyText), 12'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.body.size(), c.minSize);
    auto a = p.Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    if (c.error.empty()) {
      EXPECT_EQ(a.json["success"], Value(true)) << a.body.substr(0, 300);
    } else {
      EXPECT_EQ(a.json["success"], Value(false));
      EXPECT_EQ(a.json["error"], Value(c.error)) << a.body.substr(0, 300);
    }
  }
  // The plays were stored whole, and nothing was imported.
  auto stored = p.Do("GET", "/api/audio-trigger/scheduled-plays");
  ASSERT_TRUE(stored.json["scheduled_plays"].IsList());
  EXPECT_EQ(stored.json["scheduled_plays"].AsList().size(), 10000u);
  auto matches = p.db().QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM matches");
  ASSERT_TRUE(matches);
  EXPECT_EQ((*matches)[0], Value(int64_t{0}));
}

}  // namespace
}  // namespace velmora::httpapi
