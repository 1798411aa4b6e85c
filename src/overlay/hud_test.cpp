/*
 * Checks the HUD data functions and the match point and champion notices built on them. The first
 * group calls the view functions on hand-made snapshots, with a database used just for map names.
 * HUDPriorTest fills a temporary database through small insert helpers and follows one tournament
 * through scoring and caching. HUDNotices replaces the live feeds with lambdas that read the
 * fixture's members, so a test changes a member and then sends an event. Many steps build on the
 * state left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "overlay/hub.h"
#include "overlay/hud.h"
#include "overlay/notices.h"
#include "tests/support/testsupport.h"

namespace velmora::overlay {
namespace {

using base::Map;
using base::Value;
using testing::J;
using testing::TempDir;

// Returns a reference into the snapshot, so a test can set further fields in the same statement.
// The hash is also the key in Players, and adding the same hash again changes the existing player.
matchstate::Player& AddPlayer(matchstate::Snapshot& s, const std::string& hash, int64_t team, bool alive = true,
                              int64_t kills = 0) {
  auto& p = s.Players[hash];
  p.NucleusHash = hash;
  p.Name = "N" + hash;
  p.TeamID = team;
  p.Alive = alive;
  p.Kills = kills;
  return p;
}

// Sets the total directly instead of deriving it, so the placement share is independent of the
// total and may be left at 0.
points::Result Points(int64_t team, int64_t total, int64_t placement = 0) {
  points::Result r;
  r.TeamID = team;
  r.TotalPoints = total;
  r.Breakdown.PlacementPoints = placement;
  return r;
}

// The HUD document of a snapshot as a value.
Value Payload(const matchstate::Snapshot* snap, base::TimePoint now, const Settings& s = defaultOverlaySettings()) {
  // Results and the earlier games stay null, so the document has no points and an inactive
  // tournament.
  HUDInput in;
  in.snap = snap;
  in.settings = &s;
  in.now = now;
  base::JsonWriter w;
  // writeHUDPayload writes members only, so the object around them is opened and closed here.
  w.BeginObject();
  writeHUDPayload(w, in);
  w.EndObject();
  return J(w.Finish(), base::NumberMode::Int64OrDouble);
}

// Covers a missing level (1), summed stacks (4 + 2 = 6), an unknown item, the best of two backpack
// levels, a count of 0, and an out-of-range level 9 that falls back to 1. The long case lists its
// items out of order to show that the slot table sets the order.
TEST(HUDData, InventorySlots) {
  struct Case {
    matchstate::Inventory inventory;
    const char* want;
  } cases[] = {
      {{{"Backpack Lv.3", 1}, {"Knockdown Shield", 1}},
       R"([{"id":"backpack","level":3,"quantity":1},{"id":"knockdownshield","level":1,"quantity":1}])"},
      {{{"Shield Cell", 4}, {"SHIELD CELL", 2}, {"Evac Tower", 1}}, R"([{"id":"shieldcell","level":0,"quantity":6}])"},
      {{{"LEVEL 2 backpack", 1}, {"Backpack lv 4", 1}, {"ノックダウンシールド レベル5", 1}, {"Med Kit", 0}},
       R"([{"id":"backpack","level":4,"quantity":1},{"id":"knockdownshield","level":5,"quantity":1}])"},
      {{{"Arc Star", 2}, {"Frag Grenade", 1}, {"Thermite Grenade", 3}, {"Phoenix Kit", 1}, {"Syringe", 2},
        {"Ultimate Accelerant", 1}, {"Shield Battery", 2}, {"Med Kit", 1}, {"Backpack Lv.9", 1}},
       R"([{"id":"backpack","level":1,"quantity":1},{"id":"phoenixkit","level":0,"quantity":1},)"
       R"({"id":"ultimateaccelerant","level":0,"quantity":1},{"id":"medkit","level":0,"quantity":1},)"
       R"({"id":"syringe","level":0,"quantity":2},{"id":"shieldbattery","level":0,"quantity":2},)"
       R"({"id":"thermitgrenade","level":0,"quantity":3},{"id":"fraggrenade","level":0,"quantity":1},)"
       R"({"id":"arcstar","level":0,"quantity":2}])"},
      {{}, "[]"},
  };
  for (const auto& c : cases) {
    base::List got;
    // Reads the views directly, so the JSON writer for inventories is not part of this check.
    for (const auto& i : hudInventory(c.inventory))
      got.emplace_back(Map{{"id", i.ID}, {"level", i.Level}, {"quantity", i.Quantity}});
    EXPECT_EQ(base::WriteJSON(got), c.want);
  }
}

TEST(HUDData, MapNames) {
  TempDir dir;
  base::Context ctx = base::Context::Background();
  auto db = database::Open(ctx, (dir / "match_data.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  // One name has blanks around it and one consists of blanks, to cover both the trimming and the
  // fallback.
  ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO map_mappings (game_map_name, image_file_name, display_map_name) VALUES "
                               "('mp_rr_olympus_mu2', '', ' Olympus Night '), ('mp_rr_district', '', '  ')"));
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"mp_rr_olympus_mu2", "Olympus Night"},  // the map settings' name, trimmed
      {"mp_rr_district", "E-DISTRICT"},        // a blank name falls back to the table
      {"mp_rr_tropic_island_mu2", "STORM POINT"},
      {"MP_RR_Canyonlands_staging", "KINGS CANYON"},
      {"mp_rr_desertlands_hu", "WORLD'S EDGE"},
      {"mp_rr_divided_moon_mu1", "BROKEN MOON"},
      {"mp_rr_aqueduct", "mp_rr_aqueduct"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hudMapName(ctx, db->get(), c.code), c.want) << c.code;
  // Without a database the custom name is out of reach, and the same code is matched by its
  // prefix.
  EXPECT_EQ(hudMapName(ctx, nullptr, "mp_rr_olympus_mu2"), "OLYMPUS");
}

TEST(HUDData, RingClock) {
  // A fixed time makes the results exact; the ring times below are offsets from it.
  base::TimePoint now = base::FromUnixSeconds(1767225600);
  matchstate::Snapshot s;
  s.MatchID = 1;
  s.RingStage = 1;
  // Without ring events the stage is the snapshot's own. The expected keys are in alphabetical
  // order, not in the order writeRing writes them, because the document is parsed and written out
  // again.
  EXPECT_EQ(base::WriteJSON(Payload(&s, now)["match"]["ring"]), R"({"phase":"none","stage":1})");
  matchstate::RingEvent ring;
  ring.Type = "start_closing";
  ring.Stage = 2;
  ring.ShrinkDuration = 90;
  ring.Timestamp = 1767225600 - 30;
  s.Rings.push_back(ring);
  // The event is 30 s old and shrinks for 90 s, so it ends 60 s from now: 1767225600 + 60 seconds,
  // in milliseconds. Stage 2 comes from the event and replaces the snapshot's 1.
  EXPECT_EQ(base::WriteJSON(Payload(&s, now)["match"]["ring"]),
            R"({"closing_ends_at":1767225660000,"phase":"closing","shrink_duration":90,"stage":2})");
  // 100 s ago plus 90 s ended 10 s ago, so the clock members disappear.
  s.Rings.back().Timestamp = 1767225600 - 100;
  EXPECT_EQ(base::WriteJSON(Payload(&s, now)["match"]["ring"]), R"({"phase":"waiting","stage":2})");
  ring.Type = "finished_closing";
  ring.Stage = 3;
  ring.Timestamp = 1767225600;
  // The copy still carries a shrink time of 90 and starts now, so its end lies ahead. Its type
  // alone makes it "waiting", and being last it decides over the earlier event.
  s.Rings.push_back(ring);
  EXPECT_EQ(base::WriteJSON(Payload(&s, now)["match"]["ring"]), R"({"phase":"waiting","stage":3})");

  // Whatever the game sends, the end is worked out without overflow: a shrink time
  // past the range of a time span counts as the longest one, an end past the int64
  // range of milliseconds as its limit.
  struct Case {
    // The first two ends are the start in milliseconds plus 9223372036854, the longest int64
    // nanosecond span in whole milliseconds. The smallest timestamp stays in the past even with
    // that span added, and NaN is not greater than 0, so these wait.
    int64_t timestamp;
    double shrink;
    int64_t endsAt;  // 0: waiting
  } cases[] = {
      {1767225600 - 30, 1e300, 1767225570000 + 9223372036854},
      {1767225600 - 30, std::numeric_limits<double>::infinity(), 1767225570000 + 9223372036854},
      {std::numeric_limits<int64_t>::max(), 90, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::min(), 90, 0},
      {std::numeric_limits<int64_t>::min(), 1e300, 0},
      {1767225600 - 30, std::numeric_limits<double>::quiet_NaN(), 0},
  };
  // Rewrites the last event in place for each case; the type must be set back because the previous
  // step left it at "finished_closing".
  for (const auto& c : cases) {
    s.Rings.back().Type = "start_closing";
    s.Rings.back().Timestamp = c.timestamp;
    s.Rings.back().ShrinkDuration = c.shrink;
    Value got = Payload(&s, now)["match"]["ring"];
    if (c.endsAt == 0) {
      EXPECT_EQ(got["phase"], Value("waiting")) << c.timestamp << " " << c.shrink;
    } else {
      EXPECT_EQ(got["phase"], Value("closing")) << c.timestamp << " " << c.shrink;
      EXPECT_EQ(got["closing_ends_at"], Value(c.endsAt)) << c.timestamp << " " << c.shrink;
    }
  }
}

// Puts teams from all sources together: three from the match, one known only from an earlier game,
// and team 1, which has players and points but must not appear.
TEST(HUDData, TeamViewsAndRanks) {
  matchstate::Snapshot s;
  s.PlaylistName = "Custom Trios";
  // Added before a1 but in squad 1, while a1 keeps squad 0, so a list sorted by squad has to put
  // a1 first.
  AddPlayer(s, "a2", 2, true, 1).SquadIndex = 1;
  auto& a1 = AddPlayer(s, "a1", 2, true, 2);
  a1.Downed = true;
  a1.TeamName = "Alpha";
  AddPlayer(s, "b1", 3, false, 3).FinalPlacement = 5;
  AddPlayer(s, "c1", 4, true, 3);
  AddPlayer(s, "obs", 1, true, 9);
  // Team 1 has the highest points on purpose: it would lead the ranking if it were not filtered
  // out.
  std::vector<points::Result> results = {Points(2, 10, 4), Points(3, 15), Points(4, 15), Points(1, 99)};
  HUDPrior prior;
  // The history entry reads match id, placement, kills, points. The old name must lose to the live
  // name "Alpha".
  prior.Teams[2] = {"Old Alpha", 30, {{7, 1, 2, 30}}};
  prior.Teams[5] = {"Echo", 40, {{7, 2, 0, 40}}};
  // The last argument is the match point threshold, which Alpha and Echo both meet exactly.
  auto teams = hudTeams(&s, results, &prior, false, 40);
  ASSERT_EQ(teams.size(), 4u);
  // Totals 40 (Alpha, Echo), 15 (Bravo, Charlie): more kills first, then the team id.
  std::vector<int64_t> order;
  for (const auto& t : teams) order.push_back(t.TeamID);
  // Alpha has 1 + 2 = 3 kills and Echo none in this match, so Alpha leads at 40. Bravo and Charlie
  // have 15 points and 3 kills each, so the lower id 3 comes first.
  EXPECT_EQ(order, (std::vector<int64_t>{2, 5, 3, 4}));
  const HUDTeamView& alpha = teams[0];
  EXPECT_EQ(alpha.Name, "Alpha");
  EXPECT_EQ(alpha.DisplayTeamID, 1);
  // The downed player counts as alive as well as downed.
  EXPECT_EQ(alpha.Alive, 2);
  EXPECT_EQ(alpha.Downed, 1);
  EXPECT_EQ(alpha.Players[0].Hash, "a1");  // squad 0 before squad 1
  EXPECT_EQ(alpha.Players[0].Status, "down");
  EXPECT_EQ(alpha.MatchPoints, 10);
  EXPECT_EQ(alpha.PlacementPoints, 4);
  EXPECT_EQ(alpha.PriorPoints, 30);
  EXPECT_EQ(alpha.TotalPoints, 40);
  EXPECT_TRUE(alpha.MatchPoint);  // 30 earlier + 10 now reaches 40
  EXPECT_EQ(alpha.Rank, 1);
  // Echo's 40 earlier points beat Alpha's 30, so the two rankings differ on purpose.
  EXPECT_EQ(alpha.PriorRank, 2);
  EXPECT_EQ(alpha.History.size(), 1u);
  const HUDTeamView& echo = teams[1];
  EXPECT_EQ(echo.Name, "Echo");
  // Echo has no living player, but it is not in the match and so must not be shown as eliminated.
  EXPECT_FALSE(echo.InMatch);
  EXPECT_FALSE(echo.Eliminated);
  EXPECT_EQ(echo.PriorRank, 1);
  const HUDTeamView& bravo = teams[2];
  // No source names team 3, so the name is made from its display number, 3 - 1.
  EXPECT_EQ(bravo.Name, "Team 2");
  EXPECT_TRUE(bravo.Eliminated);
  EXPECT_EQ(bravo.Placement, 5);
  EXPECT_EQ(bravo.Players[0].Status, "dead");
  EXPECT_EQ(bravo.PriorRank, 3);  // no earlier points: by team id

  s.PlaylistName = "Mixtape TDM";
  // hudTeams relies on the mixtape flag it is given for this. Bravo's only player is still dead
  // here, so the flag is what keeps the team from being eliminated. No context leaves PriorRank at
  // 0, and a threshold of 0 turns match point off.
  auto mixtape = hudTeams(&s, {}, nullptr, true, 0);
  for (const auto& t : mixtape) {
    EXPECT_FALSE(t.Eliminated) << t.TeamID;
    EXPECT_EQ(t.PriorRank, 0);
    EXPECT_FALSE(t.MatchPoint);
  }
}

// The cases follow hudWinner's order of preference. In the winners list "nobody" is no player and
// "obs" is on team 1, so "b" on team 3 is the first that counts.
TEST(HUDData, Winner) {
  struct Case {
    const char* what;
    std::function<void(matchstate::Snapshot&)> setup;
    bool mixtape;
    int64_t want;
  } cases[] = {
      {"placement 1 wins", [](auto& s) { s.Players["c"].FinalPlacement = 1; }, false, 4},
      {"then the winners list", [](auto& s) { s.Winners = {"nobody", "obs", "b"}; }, false, 3},
      {"then the last team alive", [](auto& s) { s.Players["a"].Alive = false; s.Players["c"].Alive = false; }, false,
       3},
      {"two teams alive: none", [](auto& s) { s.Players["a"].Alive = false; }, false, 0},
      {"mixtape: none", [](auto& s) { s.Players["c"].FinalPlacement = 1; }, true, 0},
  };
  // Each case starts from a new snapshot with three living teams and a living team 1 player, who
  // must not keep the last real team from winning.
  for (const auto& c : cases) {
    matchstate::Snapshot s;
    AddPlayer(s, "a", 2);
    AddPlayer(s, "b", 3);
    AddPlayer(s, "c", 4);
    AddPlayer(s, "obs", 1);
    c.setup(s);
    EXPECT_EQ(hudWinner(s, hudTeams(&s, {}, nullptr, c.mixtape, 0), c.mixtape), c.want) << c.what;
  }
  matchstate::Snapshot alone;
  AddPlayer(alone, "a", 2);
  EXPECT_EQ(hudWinner(alone, hudTeams(&alone, {}, nullptr, false, 0), false), 0);  // one team alone never wins
}

// Uses a real database file and hub per test, so the SQL of hudPriorFor and its cache are both
// exercised.
class HUDPriorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(opened) << opened.error().Text();
    db = *opened;
    hub = Hub::New(dir / kSettingsFileName, base::Logger::Discard());
  }
  // Reports the statement with the error, since a bare failure in a shared helper would not show
  // which one broke.
  void exec(const std::string& sql, database::Params p = {}) {
    auto r = db->Exec(ctx, sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // A finished match of the tournament: the winner on team 2 with two kills, a player
  // of team 3 at placement 2.
  int64_t game(std::optional<int64_t> tournament, int64_t start, bool ended = true, bool winner = true) {
    // The match's unique text is made from the start time, so give each game in a test its own
    // start. The end is start + 100, or NULL for a match still running.
    auto r = db->Exec(ctx, "INSERT INTO matches (match_uuid, map, start_timestamp, end_timestamp, tournament_id) "
                           "VALUES (?, 'mp_rr_olympus', ?, ?, ?)",
                      "m" + std::to_string(start), start, ended ? std::optional<int64_t>(start + 100) : std::nullopt,
                      tournament);
    // EXPECT instead of ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns an id.
    EXPECT_TRUE(r);
    int64_t id = r ? r->last_insert_id : 0;
    player(id, "a", 2, "Alpha", 1, winner, 2);
    player(id, "b", 3, "", 2, false, 0);
    return id;
  }
  void player(int64_t match, const std::string& hash, int64_t team, const std::string& teamName, int64_t placement,
              bool winner, int64_t kills) {
    auto r = db->Exec(ctx, "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name, "
                           "final_placement, is_winner) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      match, hash, "n-" + hash, team, teamName, placement, winner ? 1 : 0);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(r);
    // The kills are tied to the row just inserted through its new id, so the player has to be
    // inserted first.
    exec("INSERT INTO player_combat_stats (match_id, match_player_id, kills) VALUES (?, ?, ?)",
         {match, r->last_insert_id, kills});
  }
  // Passes no item test and no score cache, so the default test applies and the cache key has no
  // stamp part.
  base::Result<HUDPriorPtr> prior(const matchstate::Snapshot* snap) {
    return hudPriorFor(ctx, *hub, db.get(), nullptr, snap);
  }

  TempDir dir;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<database::DB> db;
  std::shared_ptr<Hub> hub;
};

// Follows one tournament through filtering, scoring, a cache hit and each reason for a new
// context.
TEST_F(HUDPriorTest, EarlierGamesOfTheTournamentAndTheCache) {
  EXPECT_EQ(*hudPriorFor(ctx, *hub, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(*prior(nullptr), nullptr);  // no active tournament
  // The blanks around the name check the trimming. A kill is worth 5 points, first place 12 and
  // second place 9.
  exec("INSERT INTO tournaments (id, name, point_settings, status, is_active) VALUES (7, ' Cup ', ?, 'active', 1)",
       {R"({"basic_points": {"kill": 5}, "placement_points": {"enabled": true, "points_by_placement": {"1": 12, "2": 9}}})"});
  int64_t g1 = game(7, 100);
  int64_t g2 = game(7, 200);
  game(7, 300, false);         // not finished
  game(7, 400, true, false);   // no winner
  game(std::nullopt, 150);     // another tournament's
  int64_t observerOnly = 0;
  {
    // Finished and with a winner, so the query selects it, but its only player is on team 1.
    auto r = db->Exec(ctx, "INSERT INTO matches (match_uuid, map, start_timestamp, end_timestamp, tournament_id) "
                           "VALUES ('obs', 'mp_rr_olympus', 250, 260, 7)");
    ASSERT_TRUE(r) << r.error().Text();
    observerOnly = r->last_insert_id;
    player(observerOnly, "o", 1, "", 1, true, 0);  // counted, but nothing to score
  }

  auto got = prior(nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  HUDPriorPtr first = *got;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->TournamentID, 7);
  EXPECT_EQ(first->Name, "Cup");
  EXPECT_EQ(first->Games, 2);  // the observer-only match is skipped, not counted
  ASSERT_EQ(first->Teams.size(), 2u);
  const HUDPriorTeam& alpha = first->Teams.at(2);
  EXPECT_EQ(alpha.Name, "Alpha");
  // Each win brings 12 for the placement and 2 kills at 5 points, which is 22 a game and 44 over
  // two.
  EXPECT_EQ(alpha.Points, 2 * (12 + 2 * 5));
  ASSERT_EQ(alpha.History.size(), 2u);
  EXPECT_EQ(alpha.History[0].MatchID, g1);
  EXPECT_EQ(alpha.History[1].MatchID, g2);
  EXPECT_EQ(alpha.History[1].Placement, 1);
  EXPECT_EQ(alpha.History[1].Kills, 2);
  EXPECT_EQ(alpha.History[1].Points, 22);
  EXPECT_EQ(first->Teams.at(3).Name, "");
  // Second place without kills in both games: 2 × 9.
  EXPECT_EQ(first->Teams.at(3).Points, 18);

  // Nothing changed: the cached context itself.
  EXPECT_EQ(*prior(nullptr), first);

  // The held match of the tournament is not an earlier game, even once it has ended.
  matchstate::Snapshot held;
  // Holding g2 leaves g1 as the one earlier game, although both have ended.
  held.MatchID = g2;
  held.TournamentID = 7;
  auto during = prior(&held);
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)->Games, 1);
  // Tournament 7 is still active, but a held match without a tournament must not borrow it.
  held.TournamentID = 0;
  EXPECT_EQ(*prior(&held), nullptr);

  // Each part of the key makes a new context: the name, the settings, the games.
  HUDPriorPtr before = *prior(nullptr);
  // The contexts being compared stay held in variables, so a new one cannot reuse an old address
  // and the pointer comparisons mean something.
  exec("UPDATE tournaments SET name = 'Cup 2' WHERE id = 7");
  HUDPriorPtr renamed = *prior(nullptr);
  EXPECT_NE(renamed, before);
  EXPECT_EQ(renamed->Name, "Cup 2");
  exec("UPDATE tournaments SET point_settings = '{}' WHERE id = 7");
  HUDPriorPtr rescored = *prior(nullptr);
  EXPECT_NE(rescored, renamed);
  // A new pointer alone would not prove that the new settings were used, so the points are
  // compared too.
  EXPECT_NE(rescored->Teams.at(2).Points, renamed->Teams.at(2).Points);
  // One more finished game with a winner makes three; the unfinished, winnerless and team 1
  // matches still do not count.
  game(7, 500);
  EXPECT_EQ((*prior(nullptr))->Games, 3);

  // Settings that do not validate are the error; nothing is cached for them.
  exec("UPDATE tournaments SET point_settings = '{\"basic_points\": {\"kill\": \"x\"}}' WHERE id = 7");
  // The kill value is text instead of a number. The error must reach the caller instead of the
  // context scored before.
  EXPECT_FALSE(prior(nullptr));
}

// ---- Match point and champion notices ----------------------------------------------

class HUDNotices : public ::testing::Test {
 protected:
  // Sets up three teams with one living player each. The feeds capture this and read the members
  // when called, so changes to snap, results or earlier apply to the next event without setting
  // the feeds again.
  void SetUp() override {
    hub = Hub::New(dir / kSettingsFileName, base::Logger::Discard());
    snap.MatchID = 5;
    snap.TournamentID = 1;
    snap.PlaylistName = "Custom Trios";
    AddPlayer(snap, "a", 2).TeamName = "Alpha";
    AddPlayer(snap, "b", 3).TeamName = "Bravo";
    AddPlayer(snap, "c", 4).TeamName = "Charlie";
    // With the threshold of 40 set below, Alpha needs 10 more points while Bravo starts the match
    // beyond it.
    earlier.Teams[2] = {"Alpha", 30, {}};
    earlier.Teams[3] = {"Bravo", 45, {}};
    feeds.live = [this] { return std::optional(snap); };
    feeds.points = [this] {
      matchstate::LivePoints lp;
      lp.Results = results;
      lp.Match = snap;
      return base::Result<matchstate::LivePoints>(lp);
    };
    feeds.prior = [this](const base::Context&, const matchstate::Snapshot*) {
      // Hands out a fresh copy each time, so a later change to earlier cannot alter a context
      // already given out.
      return base::Result<HUDPriorPtr>(std::make_shared<HUDPrior>(earlier));
    };
    settings.HudMatchPoint = 40;
  }
  // The types of the notices of one event.
  std::vector<base::Map> on(const std::string& type) {
    liveapi::Event e;
    e.Type = "rtech.liveapi." + type;
    return hudNotices(*hub, e, settings, feeds, 1);
  }
  // Joins the types with commas in the order returned, so one comparison checks number, kind and
  // order; an empty string means no notice.
  static std::string types(const std::vector<base::Map>& notices) {
    std::string out;
    for (const auto& n : notices) out += (out.empty() ? "" : ",") + n.at("type").AsText();
    return out;
  }

  TempDir dir;
  std::shared_ptr<Hub> hub;
  matchstate::Snapshot snap;
  std::vector<points::Result> results;
  HUDPrior earlier;
  Feeds feeds;
  Settings settings;
};

// Walks Alpha across the threshold: 30 + 5 stays below 40, 30 + 10 reaches it exactly, and 30 + 20
// must not announce it again. Bravo's 45 earlier points must never cause a notice.
TEST_F(HUDNotices, MatchPointOncePerTeamWhenReachedInThisMatch) {
  results = {Points(2, 5), Points(3, 1)};
  EXPECT_EQ(types(on("PlayerKilled")), "");  // Alpha 35; Bravo had 45 before the match
  results = {Points(2, 10), Points(3, 1)};
  // The points now suffice, so the missing threshold is the only reason for silence here.
  settings.HudMatchPoint = 0;
  EXPECT_EQ(types(on("PlayerKilled")), "");  // no threshold
  settings.HudMatchPoint = 40;
  EXPECT_EQ(types(on("MatchStateEnd")), "");  // never at the end
  auto reached = on("SquadEliminated");
  // The end event before this did not use up the notice, so the next suitable event still brings
  // it.
  ASSERT_EQ(types(reached), "match_point");
  EXPECT_EQ(reached[0].at("title"), Value("Alpha マッチポイント到達"));
  EXPECT_EQ(reached[0].at("message"), Value("総合 40pt（マッチポイント 40pt）"));
  EXPECT_EQ(reached[0].at("points"), Value(40));
  EXPECT_EQ(reached[0].at("team_name"), Value("Alpha"));
  EXPECT_EQ(reached[0].at("duration"), Value(5200));
  results = {Points(2, 20), Points(3, 1)};
  EXPECT_EQ(types(on("PlayerKilled")), "");  // once per match
  // The hub remembers what was announced; after a reset the same state announces it again.
  hub->ResetHUDNotices();
  EXPECT_EQ(types(on("PlayerKilled")), "match_point");

  // A failing point calculation or tournament lookup only skips the match point.
  hub->ResetHUDNotices();
  // The reset just before matters: otherwise silence could also mean that the notice had already
  // been sent.
  feeds.points = [] { return base::Result<matchstate::LivePoints>(base::Fail("boom")); };
  EXPECT_EQ(types(on("PlayerKilled")), "");
  // A match of no tournament asks for no live points.
  int asked = 0;
  feeds.points = [&] {
    ++asked;
    return base::Result<matchstate::LivePoints>(matchstate::LivePoints{});
  };
  feeds.prior = [](const base::Context&, const matchstate::Snapshot*) { return base::Result<HUDPriorPtr>(nullptr); };
  EXPECT_EQ(types(on("PlayerKilled")), "");
  // Shows that the tournament lookup comes first, so matches without one are spared the point
  // calculation.
  EXPECT_EQ(asked, 0);
}

TEST_F(HUDNotices, KillLeaderThenMatchPointInOrder) {
  // One event satisfies both notices: the player has 3 kills against 0 for the others, and the
  // team reaches 30 + 10 points.
  snap.Players["a"].Kills = 3;
  results = {Points(2, 10)};
  EXPECT_EQ(types(on("PlayerKilled")), "kill_leader,match_point");
}

// Runs three matches through the same hub. Changing the match id stands in for a new match and
// allows another champion without a reset.
TEST_F(HUDNotices, Champion) {
  // A kill never crowns; an elimination that leaves two teams alive neither.
  snap.Players["c"].Alive = false;
  // Teams 2 and 3 are still alive at this point, so the elimination event has no last team to
  // name.
  EXPECT_EQ(types(on("PlayerKilled")), "");
  EXPECT_EQ(types(on("SquadEliminated")), "");
  // The elimination that leaves one team of several: once.
  snap.Players["b"].Alive = false;
  auto crowned = on("SquadEliminated");
  ASSERT_EQ(types(crowned), "champion");
  EXPECT_EQ(crowned[0].at("title"), Value("Alpha チャンピオン"));
  EXPECT_EQ(crowned[0].at("message"), Value("Alpha がチャンピオン / 0キル"));
  EXPECT_EQ(crowned[0].at("duration"), Value(7000));
  // The champion of this match is already announced, so neither another elimination nor the end
  // repeats it.
  EXPECT_EQ(types(on("SquadEliminated")), "");
  EXPECT_EQ(types(on("MatchStateEnd")), "");

  // The end with winners names the first winner's team although others are alive.
  snap.MatchID = 6;
  // With everyone alive, the last-team rule cannot apply and the winners list has to decide.
  for (auto& [_, p] : snap.Players) p.Alive = true;
  snap.Players["c"].Kills = 4;
  // "ghost" is not a player and is passed over; "c" comes before "a", so Charlie is named.
  snap.Winners = {"ghost", "c", "a"};
  auto end = on("MatchStateEnd");
  ASSERT_EQ(types(end), "champion");
  EXPECT_EQ(end[0].at("team_name"), Value("Charlie"));
  EXPECT_EQ(end[0].at("kills"), Value(4));

  // Never in a mixtape mode.
  snap.MatchID = 7;
  snap.PlaylistName = "Control";
  // The winners list is still filled, so it is the mixtape playlist that prevents the notice.
  EXPECT_EQ(types(on("MatchStateEnd")), "");
}

}  // namespace
}  // namespace velmora::overlay
