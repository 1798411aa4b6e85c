// A small recorded-match database for tests of the match views: six matches written
// straight into the tables, each row chosen for one rule of the views.
//
//   1  "Custom Trios" on mp_rr_canyonlands_hu, ended. Observer (team 1), a raw team 0
//      player, "Alpha" (team 2: a1, a2, winners), an unnamed team 3 (b1, b2) and
//      "Charlie" (team 4: c1, no statistics row). A kill by a1 credited to a2, a kill
//      by b2 with an empty credit, a damage event by a non-player at ring stage -1;
//      weapon names in identifier, capitalised and display forms; "use" and "pickup"
//      items; inventories valid, damaged and without a player; a recording context;
//      a row in every table that a delete must clear.
//   2  the same playlist later: a1 now on team 3 "Bravo", d1 and a second "Alpha Two"
//      (hash a2x, no statistics) on team 2 "Delta", the observer without statistics;
//      a damaged recording context.
//   3  "Team Deathmatch": raw teams 2..5 fold into two display teams.
//   4  the newest match, without end time, end state or players; aim assist on.
//   5  ended with a stored end time of 0; the oldest start.
//   6  start time 0 and no playlist.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "tests/support/testsupport.h"

namespace velmora::database {
class DB;
}

namespace velmora::testing {

struct MatchFixtureIDs {
  static constexpr int64_t kOrdinary = 1;
  static constexpr int64_t kOrdinaryLater = 2;
  static constexpr int64_t kTDM = 3;
  static constexpr int64_t kNoEnd = 4;
  static constexpr int64_t kZeroEnd = 5;
  static constexpr int64_t kZeroStart = 6;
};

// Writes the fixture into an opened (empty) database.
base::Status SeedMatchFixture(database::DB& db);
// Opens a new database file and writes the fixture into it.
base::Result<std::shared_ptr<database::DB>> OpenMatchFixture(const std::filesystem::path& file);

// The rows of one table (matches or a per-match table) for the matches with the given
// uuids, as sorted JSON lines without the ids that differ between installations (id,
// match_id, match_player_id, tournament_id): the form in which two databases' copies of
// the same matches compare.
std::string TransferableRows(database::DB& db, const std::string& table, const std::vector<std::string>& uuids);

// A test over the fixture in a temporary folder, with exact-comparison helpers.
class MatchFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A value as compact JSON.
  static std::string Text(const base::Value& v);
  static std::string Text(const base::Result<base::List>& rows);
  // One member of every row, as a JSON list.
  static std::string Column(const base::List& rows, std::string_view key);
  static std::string Column(const base::Result<base::List>& rows, std::string_view key);

  TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<database::DB> db_;
};

}  // namespace velmora::testing
