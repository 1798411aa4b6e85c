/*
 * Runs the tournament functions directly, without the HTTP layer, against a database file in a
 * temporary directory. Small helpers write rows by plain SQL, so that a test can set up states the
 * functions themselves would refuse; the functions are then called and their answers, the rows
 * left behind and the settings file are compared. A second fixture adds the two caches: after each
 * change it builds the standings once with nothing kept and once through the caches, and asks for
 * the same bytes from both. Rows changed by SQL do not reach the caches, so those tests must also
 * give the notice that the real writer would give.
 */
#include "tournament/tournament.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/core.h>

#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "tests/support/testsupport.h"
#include "tournament/bounty.h"
#include "tournament/standings.h"
#include "matchdata/matches.h"
#include "matchstate/live_points.h"
#include "points/match_points_store.h"
#include "points/score_cache.h"

namespace velmora::tournament {
namespace {

using base::List;
using base::Map;
using base::Value;
using velmora::testing::J;

// Fixture for the tests without caches. Services keeps its null members (no recorder, lobby,
// scores or standings cache), so a standings request here scores its matches again and builds its
// reply anew.
class TournamentTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in SetUp keeps the test body from running, so the tests may use s.db
  // without checking it for null.
  void SetUp() override {
    auto db = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    s.db = *db;
    s.configDir = dir.path() / "config";
    std::filesystem::create_directories(s.configDir);
  }

  // Returns void because the ASSERT macros need that. A failure ends only this helper: the test is
  // marked failed but goes on with its next statement.
  void exec(const std::string& sql, database::Params p = {}) {
    auto r = s.db->Exec(ctx, sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // The first column of the first row. When the read fails or finds no row, the test is marked
  // failed and a null value comes back, so the caller's comparison still runs.
  Value one(const std::string& sql, database::Params p = {}) {
    auto r = s.db->QueryRow(ctx, sql, p);
    EXPECT_TRUE(r) << sql;
    return r ? (*r)[0] : Value();
  }
  // Inserts the row directly instead of going through createTournament and activateTournament, so
  // any starting status can be set. is_active follows the status text: "active" gives 1, anything
  // else 0. The settings text is an empty object, not the canonical default text.
  int64_t tournament(const std::string& name, const std::string& status = "draft") {
    auto r = s.db->Exec(ctx, "INSERT INTO tournaments (name, point_settings, status, is_active) VALUES (?, '{}', ?, ?)",
                        name, status, status == "active" ? 1 : 0);
    EXPECT_TRUE(r);
    return r ? r->last_insert_id : 0;
  }
  // The match has an end (start + 100) but no players. It needs a winner from player() before the
  // standings count it. Without a tournamentID the column stays NULL and the match belongs to no
  // tournament.
  int64_t match(const std::string& uuid, std::optional<int64_t> tournamentID = {}, int64_t start = 1) {
    auto r = s.db->Exec(ctx,
                        "INSERT INTO matches (match_uuid, map, start_timestamp, end_timestamp, tournament_id) "
                        "VALUES (?, 'mp_rr_canyonlands_hu', ?, ?, ?)",
                        uuid, start, start + 100, tournamentID);
    EXPECT_TRUE(r);
    return r ? r->last_insert_id : 0;
  }
  // The name is made from the hash ("A" becomes "n-A"), so tests can work out the expected name
  // from the hash alone.
  void player(int64_t m, const std::string& hash, int64_t team, bool winner = false) {
    exec("INSERT INTO match_players (match_id, nucleus_hash, name, team_id, is_winner) VALUES (?, ?, ?, ?, ?)",
         {m, hash, "n-" + hash, team, winner ? 1 : 0});
  }
  // An awarded-to left out is stored as empty text, not as NULL. Rows get their ids in the order
  // of the calls, which decides between events of the same second.
  int64_t event(int64_t m, const std::string& type, int64_t t, const std::string& attacker,
                const std::string& victim, const std::string& awarded = "") {
    auto r = s.db->Exec(ctx,
                        "INSERT INTO combat_events (match_id, event_type, timestamp, attacker_nucleus_hash, "
                        "victim_nucleus_hash, awarded_to_nucleus_hash, weapon) VALUES (?, ?, ?, ?, ?, ?, 'R-99')",
                        m, type, t, attacker, victim, awarded);
    EXPECT_TRUE(r);
    return r ? r->last_insert_id : 0;
  }
  // "status/is_active" of a tournament, "gone" when deleted.
  std::string state(int64_t id) {
    auto r = s.db->QueryRow(ctx, "SELECT status || '/' || is_active FROM tournaments WHERE id = ?", id);
    // Any failed read counts as "gone", not only a missing row.
    if (!r) return "gone";
    return r->values()[0].AsText();
  }
  // Gives "" when the body has no text under "error", so a comparison with an expected message
  // fails plainly instead of reading a value of another type.
  static std::string error(const Answer& a) {
    const Value& e = a.body["error"];
    return e.IsText() ? e.AsText() : "";
  }

  // Declared before s and so destroyed after it: members go in reverse order, and the database
  // handle that s holds is released while the directory object still exists.
  velmora::testing::TempDir dir;
  base::Context ctx = base::Context::Background();
  Services s;
};

// ---- Lifecycle ----------------------------------------------------------------------

TEST_F(TournamentTest, LifecycleTransitions) {
  struct Case {
    const char* what;
    const char* a;  // starting status of A ("active" means is_active 1)
    const char* b;
    const char* action;  // activate, deactivate, complete, delete
    char target;         // 'A', 'B' or 'X' (an id that does not exist)
    const char* body;
    Outcome outcome;
    const char* errorCode;  // "" for none
    const char* aAfter;
    const char* bAfter;
  };
  // Each row starts from two tournaments and names the state of both afterwards, so a side effect
  // on the other one shows too. Forcing B while A is active puts A back to "draft/0", not to
  // completed. Only the JSON boolean true forces: the text "true", the number 1 and a body that
  // cannot be parsed all end as a Conflict and leave both rows as they were.
  const Case cases[] = {
      {"activate a draft", "draft", "draft", "activate", 'A', "", Outcome::Done, "", "active/1", "draft/0"},
      {"activate the active one again", "active", "draft", "activate", 'A', "", Outcome::Done, "", "active/1", "draft/0"},
      {"activate while another is active", "active", "draft", "activate", 'B', "{}", Outcome::Conflict, "ALREADY_ACTIVE",
       "active/1", "draft/0"},
      {"force as text does not force", "active", "draft", "activate", 'B', R"({"force":"true"})", Outcome::Conflict,
       "ALREADY_ACTIVE", "active/1", "draft/0"},
      {"force as number does not force", "active", "draft", "activate", 'B', R"({"force":1})", Outcome::Conflict,
       "ALREADY_ACTIVE", "active/1", "draft/0"},
      {"forced activation", "active", "draft", "activate", 'B', R"({"force":true})", Outcome::Done, "", "draft/0",
       "active/1"},
      {"unreadable body is not forced", "active", "draft", "activate", 'B', "{force", Outcome::Conflict, "ALREADY_ACTIVE",
       "active/1", "draft/0"},
      {"activate a completed one", "completed", "draft", "activate", 'A', "", Outcome::Done, "", "active/1", "draft/0"},
      {"activate a missing one", "active", "draft", "activate", 'X', R"({"force":true})", Outcome::NotFound,
       "TOURNAMENT_NOT_FOUND", "active/1", "draft/0"},
      {"deactivate a completed one", "completed", "draft", "deactivate", 'A', "", Outcome::Done, "", "draft/0", "draft/0"},
      {"deactivate the active one", "active", "draft", "deactivate", 'A', "", Outcome::Done, "", "draft/0", "draft/0"},
      {"complete the active one", "active", "draft", "complete", 'A', "", Outcome::Done, "", "completed/0", "draft/0"},
      {"complete a missing one", "active", "draft", "complete", 'X', "", Outcome::NotFound, "", "active/1", "draft/0"},
      {"delete the active one", "active", "draft", "delete", 'A', "", Outcome::Done, "", "gone", "draft/0"},
      {"delete a missing one", "active", "draft", "delete", 'X', "", Outcome::NotFound, "", "active/1", "draft/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from an empty table; an active tournament left by the row before would turn
    // a plain activation into a Conflict.
    exec("DELETE FROM tournaments");
    int64_t a = tournament("A", c.a), b = tournament("B", c.b);
    // The table holds only a and b at this point, so b + 100 names no tournament.
    int64_t target = c.target == 'A' ? a : c.target == 'B' ? b : b + 100;
    std::string action = c.action;
    // Only activation takes a body; the body column is unused for the other three actions.
    Answer ans = action == "activate"     ? activateTournament(ctx, s, target, c.body)
                 : action == "deactivate" ? deactivateTournament(ctx, s, target)
                 : action == "complete"   ? completeTournament(ctx, s, target)
                                          : deleteTournament(ctx, s, target);
    // A refusal is an outcome, not a failure. Even the rows that expect NotFound or Conflict must
    // leave failure unset, since a set failure is answered with the internal-error reply.
    ASSERT_FALSE(ans.failure) << ans.failure->Text();
    EXPECT_EQ(ans.outcome, c.outcome);
    const Value& code = ans.body["error_code"];
    // A body without a text error_code reads as "", which is how rows with an empty errorCode
    // check that no code is sent. Completing or deleting a missing tournament gives NotFound
    // without a code, while activating one gives TOURNAMENT_NOT_FOUND.
    EXPECT_EQ(code.IsText() ? code.AsText() : "", c.errorCode);
    EXPECT_EQ(state(a), c.aAfter);
    EXPECT_EQ(state(b), c.bAfter);
    if (std::string(c.errorCode) == "ALREADY_ACTIVE") {
      // The message must name the tournament that is active now (A), not the one the request asked
      // for.
      EXPECT_EQ(error(ans), "既にアクティブな大会があります: A");
    }
    // The rule behind all rows: whatever the action and its outcome, at most one tournament is
    // active.
    EXPECT_LE(one("SELECT COUNT(*) FROM tournaments WHERE is_active = 1").AsInt(), 1);
  }
}

// Refusals first, then the row that an accepted request stores. The count in between proves that
// none of the refused requests left a row behind.
TEST_F(TournamentTest, CreateChecksFieldsInOrderAndStoresCanonicalDefaults) {
  struct Case {
    const char* body;
    const char* error;
  };
  std::string longName(201, 'x');
  // An empty error marks the row whose message comes from the settings check; there only its start
  // is compared, so the rest of that wording can change without touching this test.
  const Case refused[] = {
      {R"({"name": 5})", "Tournament name must be a string"},
      {R"({"name": "   "})", "Tournament name is required"},
      {R"({"name": "ok", "description": true})", "description must be a string"},
      {R"({"name": "ok", "custom_name": {}})", "custom_name must be a string"},
      {R"({"name": "ok", "point_settings": {"basic_points": {"kill": "x"}}})", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    Answer a = createTournament(ctx, s, J(c.body));
    EXPECT_EQ(a.outcome, Outcome::Invalid);
    if (*c.error) {
      EXPECT_EQ(error(a), c.error);
    } else {
      EXPECT_TRUE(error(a).starts_with("point_settings")) << error(a);
    }
  }
  // 201 characters is one over kMaxNameLength.
  Answer tooLong = createTournament(ctx, s, Map{{"name", std::string(201, 'x')}});
  EXPECT_EQ(error(tooLong), "Tournament name must be at most 200 characters");
  std::string japanese;
  // 200 characters, but 600 bytes in UTF-8. The name is accepted only when the limit counts code
  // points, not bytes.
  for (int i = 0; i < 200; ++i) japanese += "大";
  EXPECT_TRUE(createTournament(ctx, s, Map{{"name", japanese}}).ok());
  // The five refused bodies and the name that was too long wrote nothing; the one row is the
  // Japanese name.
  EXPECT_EQ(one("SELECT COUNT(*) FROM tournaments").AsInt(), 1);

  // The name loses its outer spaces and the number 12 becomes the text "12". custom_name and
  // point_settings are left out on purpose, to see what is stored in their place.
  Answer ok = createTournament(ctx, s, J(R"({"name": "  Cup  ", "description": 12})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.body["message"].AsText(), "Tournament 'Cup' created successfully");
  int64_t id = ok.body["tournament_id"].AsInt();
  Answer got = getTournament(ctx, s, id);
  const Value& t = got.body["tournament"];
  EXPECT_EQ(t["name"].AsText(), "Cup");
  EXPECT_EQ(t["description"].AsText(), "12");
  EXPECT_EQ(t["custom_name"].AsText(), "");
  EXPECT_EQ(t["status"].AsText(), "draft");
  EXPECT_EQ(t["is_active"], Value(false));
  EXPECT_EQ(t["match_count"].AsInt(), 0);
  EXPECT_TRUE(t["point_settings"].IsMap());
  // Settings left out are stored as the full default text, not as an empty object or NULL, so the
  // stored bytes can be compared with those of other default tournaments.
  EXPECT_EQ(one("SELECT point_settings FROM tournaments WHERE id = ?", {id}).AsText(),
            points::EncodeSettings(points::DefaultSettings()));
  EXPECT_EQ(getTournament(ctx, s, id + 1).outcome, Outcome::NotFound);
}

// Both inputs hold the same settings with their members in another order, at the outer level and
// inside placement_points and its map of places. Equal settings must give equal bytes, because
// stored texts are compared as bytes.
TEST_F(TournamentTest, CanonicalSettingsTextIgnoresMemberOrder) {
  auto a = tournamentSettings(J(R"({"placement_points": {"enabled": true, "points_by_placement": {"2": 5, "1": 10}},
                                  "basic_points": {"kill": 7, "assist": 3}})"));
  auto b = tournamentSettings(J(R"({"basic_points": {"assist": 3, "kill": 7},
                                  "placement_points": {"points_by_placement": {"1": 10, "2": 5}, "enabled": true}})"));
  ASSERT_TRUE(a && b) << (a ? b.error().Text() : a.error().Text());
  EXPECT_EQ(a->text, b->text);
  // Null and an empty object both stand for the default settings, so they must meet in one text.
  EXPECT_EQ(tournamentSettings(Value())->text, tournamentSettings(Map{})->text);
}

// The refused updates come first and the row is read after them, so that a partly carried out
// update would show in the name.
TEST_F(TournamentTest, UpdateIsPartialAndChecksBeforeWriting) {
  int64_t id = tournament("Old");
  exec("UPDATE tournaments SET description = 'keep', custom_name = 'c' WHERE id = ?", {id});
  EXPECT_EQ(error(updateTournament(ctx, s, id, Map{})), "No changes provided");
  // The name is valid and comes before the bad description. Finding "Old" in the row afterwards
  // proves that the whole body is checked before the first column is written.
  EXPECT_EQ(error(updateTournament(ctx, s, id, J(R"({"name": "New", "description": false})"))),
            "description must be a string");
  EXPECT_EQ(state(id), "draft/0");
  EXPECT_EQ(one("SELECT name FROM tournaments WHERE id = ?", {id}).AsText(), "Old");

  // The three kinds of member side by side: description is absent and stays "keep", custom_name is
  // null and becomes empty text, and point_settings is null and goes back to the defaults.
  Answer ok = updateTournament(ctx, s, id, J(R"({"name": " New ", "custom_name": null, "point_settings": null})"));
  EXPECT_TRUE(ok.ok());
  // In SQL, joining with || gives NULL as soon as one part is NULL. The result "New|keep|"
  // therefore also shows that custom_name holds empty text and not NULL.
  EXPECT_EQ(one("SELECT name || '|' || description || '|' || custom_name FROM tournaments WHERE id = ?", {id}).AsText(),
            "New|keep|");
  EXPECT_EQ(one("SELECT point_settings FROM tournaments WHERE id = ?", {id}).AsText(),
            points::EncodeSettings(points::DefaultSettings()));
  EXPECT_EQ(updateTournament(ctx, s, id + 9, J(R"({"name": "x"})")).outcome, Outcome::NotFound);
}

TEST_F(TournamentTest, ListFiltersByStatusNewestFirst) {
  int64_t a = tournament("A", "completed"), b = tournament("B"), c = tournament("C", "completed");
  // A status of blanks only means no filter, so all three come back.
  Answer all = listTournaments(ctx, s, " ");
  ASSERT_EQ(all.body["count"].AsInt(), 3);
  // C was inserted last and so comes first; A, the oldest, comes last.
  EXPECT_EQ(all.body["tournaments"].AsList()[0]["id"].AsInt(), c);
  EXPECT_EQ(all.body["tournaments"].AsList()[2]["id"].AsInt(), a);
  Answer done = listTournaments(ctx, s, "completed");
  ASSERT_EQ(done.body["count"].AsInt(), 2);
  for (const auto& t : done.body["tournaments"].AsList()) EXPECT_NE(t["id"].AsInt(), b);
  // No active tournament is an ordinary answer with success true and a null tournament, not a
  // NotFound.
  EXPECT_EQ(activeTournament(ctx, s).body, J(R"({"success": true, "active": false, "tournament": null})"));
}

TEST_F(TournamentTest, MatchLinksAndDeletionKeepMatches) {
  int64_t a = tournament("A"), b = tournament("B");
  int64_t m = match("m1");
  EXPECT_TRUE(addTournamentMatch(ctx, s, a, m).ok());
  // Linking a match again to the tournament it already belongs to is accepted, so a repeated
  // request does no harm; the count of 1 further down shows that it is not counted twice.
  EXPECT_TRUE(addTournamentMatch(ctx, s, a, m).ok());
  Answer other = addTournamentMatch(ctx, s, b, m);
  EXPECT_EQ(other.outcome, Outcome::Conflict);
  EXPECT_EQ(error(other), "Match not found or already belongs to another tournament");
  // A missing tournament ends here as an unexpected failure, not as a refusal with an outcome of
  // its own.
  EXPECT_TRUE(addTournamentMatch(ctx, s, b + 50, match("m2")).failure);  // no such tournament
  // Removal looks at the pair: the match exists, but it is linked to A, so B cannot take it out.
  EXPECT_EQ(error(removeTournamentMatch(ctx, s, b, m)), "Match not found in tournament");
  EXPECT_EQ(tournamentMatches(ctx, s, a).body["count"].AsInt(), 1);
  EXPECT_EQ(getTournament(ctx, s, a).body["tournament"]["match_count"].AsInt(), 1);

  exec("INSERT INTO tournament_bounty_targets (tournament_id, nucleus_hash) VALUES (?, 'x')", {a});
  // Deleting a tournament removes its bounty targets but only unlinks its matches: the row of m
  // stays with a NULL tournament_id, because recorded matches outlive the tournament.
  EXPECT_TRUE(deleteTournament(ctx, s, a).ok());
  EXPECT_TRUE(one("SELECT tournament_id FROM matches WHERE id = ?", {m}).IsNull());
  EXPECT_EQ(one("SELECT COUNT(*) FROM tournament_bounty_targets").AsInt(), 0);
}

// ---- Point templates --------------------------------------------------------------

TEST_F(TournamentTest, PointTemplates) {
  // Creating a template is more lenient than updating one: the boolean true is stored as the text
  // "true" here, while the same value in an update below is refused as not being a string.
  Answer made = createPointTemplate(ctx, s, J(R"({"name": " Std ", "description": true})"));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.body["message"].AsText(), "Template 'Std' created successfully");
  int64_t id = made.body["template_id"].AsInt();
  EXPECT_EQ(one("SELECT description FROM point_templates WHERE id = ?", {id}).AsText(), "true");
  EXPECT_EQ(error(updatePointTemplate(ctx, s, id, J(R"({"description": true})"))), "description must be a string");
  // id + 1 does not exist. These calls fix the order of the checks: an empty change is refused
  // first, then a bad name, and only a valid body gets as far as "Template not found".
  EXPECT_EQ(error(updatePointTemplate(ctx, s, id + 1, J(R"({"other": 1})"))), "No changes provided");
  EXPECT_EQ(error(updatePointTemplate(ctx, s, id + 1, J(R"({"name": ""})"))), "Template name is required");
  EXPECT_EQ(error(updatePointTemplate(ctx, s, id + 1, J(R"({"name": "x"})"))), "Template not found");
  EXPECT_TRUE(updatePointTemplate(ctx, s, id, J(R"({"description": null})")).ok());
  EXPECT_EQ(one("SELECT description FROM point_templates WHERE id = ?", {id}).AsText(), "");
  Answer got = getPointTemplate(ctx, s, id);
  EXPECT_TRUE(got.body["template"]["point_settings"].IsMap());
  EXPECT_EQ(listPointTemplates(ctx, s).body["count"].AsInt(), 1);
  EXPECT_TRUE(deletePointTemplate(ctx, s, id).ok());
  // The second delete finds no row, so it is refused instead of passing quietly.
  EXPECT_EQ(error(deletePointTemplate(ctx, s, id)), "Template not found");
}

// ---- Bounty ---------------------------------------------------------------------------

TEST_F(TournamentTest, ValidBountyKill) {
  // One combat event with the target T as its victim. For a respawn, attacker holds the player who
  // did the respawning.
  struct Ev {
    const char* type;
    int64_t t;
    const char* attacker;
    const char* awarded;
  };
  struct Case {
    const char* what;
    std::vector<Ev> events;  // all with the target as victim
    const char* killer;      // "" for none
  };
  // A kill counts only while no respawn of the target follows it. Events go by time, and within
  // one second by the order of their rows. In the first case the kill at 100 is undone by the
  // respawn at 120 and the kill at 150 stands, so B is the killer. A respawn row written before a
  // kill in the same second does not undo it; written after, it does. T's own kill at 110 is
  // passed over, which leaves A's from 100.
  const Case cases[] = {
      {"killed, respawned, killed again", {{"kill", 100, "A", ""}, {"respawn", 120, "R", ""}, {"kill", 150, "B", ""}}, "B"},
      {"killed then respawned", {{"kill", 100, "A", ""}, {"respawn", 120, "R", ""}}, ""},
      {"respawn row before the kill in the same second", {{"respawn", 120, "R", ""}, {"kill", 120, "A", ""}}, "A"},
      {"kill row before the respawn in the same second", {{"kill", 120, "A", ""}, {"respawn", 120, "R", ""}}, ""},
      {"self-kill never counts", {{"kill", 100, "A", ""}, {"kill", 110, "T", ""}}, "A"},
      {"awarded-to player is the killer", {{"kill", 100, "A", "C"}}, "C"},
      {"empty awarded-to counts for the attacker", {{"kill", 100, "A", ""}}, "A"},
      {"no kill", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A match for each case, so the events of one case cannot be seen by the next.
    int64_t m = match(std::string("bk-") + c.what);
    for (const char* h : {"A", "B", "C"}) player(m, h, 2);
    player(m, "T", 3);
    // The rows must be inserted in the order of the table, since the two same-second cases differ
    // in nothing else.
    for (const auto& e : c.events) event(m, e.type, e.t, e.attacker, "T", e.awarded);
    auto kill = validBountyKill(ctx, *s.db, m, "T");
    ASSERT_TRUE(kill) << kill.error().Text();
    // No valid kill is a successful read with nothing in it; an error would have stopped at the
    // ASSERT above.
    if (!*c.killer) {
      EXPECT_FALSE(*kill);
      continue;
    }
    ASSERT_TRUE(*kill);
    EXPECT_EQ((**kill).at("killer_hash").AsText(), c.killer);
    EXPECT_EQ((**kill).at("killer_name").AsText(), std::string("n-") + c.killer);
  }
}

// Covers the defaults without a file, the refusals, and then a change merged into a file that is
// already there.
TEST_F(TournamentTest, BountySettingsChecksEveryMember) {
  Answer def = getBountySettings(ctx, s);
  EXPECT_EQ(def.body["settings"], J(R"({"enabled": false, "kill_points": 0, "max_targets": 3})", base::NumberMode::Int64OrDouble));
  struct Case {
    const char* body;
    const char* error;
  };
  // The ranges include both ends, so 61 and -1 are the nearest values outside 0 to 60. 5.0 and 1e3
  // are whole in value but not written as integers, and the request's numbers keep their written
  // form, so both are refused.
  const Case refused[] = {
      {R"({"max_targets": 61})", "max_targets must be an integer from 0 to 60"},
      {R"({"max_targets": -1})", "max_targets must be an integer from 0 to 60"},
      {R"({"max_targets": "5"})", "max_targets must be an integer from 0 to 60"},
      {R"({"kill_points": 5.0})", "kill_points must be an integer from -1000000000 to 1000000000"},
      {R"({"kill_points": 1e3})", "kill_points must be an integer from -1000000000 to 1000000000"},
      {R"({"enabled": "yes"})", "enabled must be a boolean"},
      {R"({"colour": 1})", "unknown bounty setting \"colour\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error(updateBountySettings(ctx, s, J(c.body))), c.error);
    // A refused change must not even create the file.
    EXPECT_FALSE(std::filesystem::exists(s.configDir / kBountySettingsFile));
  }
  // The file has a member that a request could not set. Unknown names are refused in a request,
  // but those already in the file must survive a rewrite.
  velmora::testing::WriteFileOrDie(s.configDir / kBountySettingsFile, R"({"extra": "kept", "max_targets": 4})");
  Answer ok = updateBountySettings(ctx, s, J(R"({"kill_points": -5, "enabled": true})"));
  ASSERT_TRUE(ok.ok());
  auto file = base::ParseJSON(velmora::testing::ReadFileOrEmpty(s.configDir / kBountySettingsFile),
                              base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(file);
  // The change is merged: the two members sent are set, max_targets stays at 4 and "extra" is
  // still there.
  EXPECT_EQ(*file, J(R"({"enabled": true, "extra": "kept", "kill_points": -5, "max_targets": 4})",
                     base::NumberMode::Int64OrDouble));
}

// A match bounty change touches two stores, the targets in the database and the switch in the
// settings file. When the file cannot be read, neither may change, or the two would no longer fit
// together.
TEST_F(TournamentTest, MatchBountyChangeWithBrokenSettingsFileChangesNothing) {
  int64_t m = match("mb");
  player(m, "A", 2);
  player(m, "B", 3);
  // " A " is trimmed and then dropped as a repeat of "A", and the empty text is dropped too.
  // "nobody" did not play in the match and is still given back in the reply.
  Answer first = updateMatchBounty(ctx, s, m, J(R"({"targets": ["A", " A ", "", "nobody"], "enabled": true})"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.body["targets"], J(R"(["A", "nobody"])"));
  EXPECT_EQ(first.body["enabled"], Value(true));

  velmora::testing::WriteFileOrDie(s.configDir / kBountySettingsFile, "{broken");
  Answer broken = updateMatchBounty(ctx, s, m, J(R"({"targets": ["B"], "enabled": false})"));
  EXPECT_TRUE(broken.failure);
  // Still the list from the first change, not B. It holds A alone: "nobody" was in the reply but
  // has no row.
  EXPECT_EQ(one("SELECT group_concat(nucleus_hash) FROM match_bounty_targets WHERE match_id = ?", {m}).AsText(), "A");
  // The unreadable file is left byte for byte, not replaced with defaults, so its contents can
  // still be recovered by hand.
  EXPECT_EQ(velmora::testing::ReadFileOrEmpty(s.configDir / kBountySettingsFile), "{broken");

  std::filesystem::remove(s.configDir / kBountySettingsFile);
  // Without "targets" in the body the stored list stays as it is; only an explicit list, even an
  // empty one, replaces it.
  Answer onlySwitch = updateMatchBounty(ctx, s, m, J(R"({"enabled": false})"));
  EXPECT_EQ(onlySwitch.body["targets"], J(R"(["A"])"));
  EXPECT_EQ(onlySwitch.body["enabled"], Value(false));
  EXPECT_EQ(error(updateMatchBounty(ctx, s, m + 9, J(R"({"targets": []})"))), "Match not found");
  EXPECT_EQ(error(updateMatchBounty(ctx, s, m, J(R"({"targets": [1]})"))), "targets must be a list of player IDs");
}

// Changing one member means reading the file, merging and writing it back. Without a lock around
// all of that, a thread that read the file before another's write would put the old contents back
// and lose the other's member.
TEST_F(TournamentTest, ConcurrentSettingsChangesKeepEveryMember) {
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on counting while the threads run; the fixture is
  // captured by reference and outlives them, since they are joined below.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (i % 2) updateBountySettings(ctx, s, J(R"({"kill_points": 7})"));
      else updateMatchBounty(ctx, s, 1, J(R"({"enabled": true})"));
      updateBountySettings(ctx, s, J(R"({"max_targets": 9})"));
    });
  // The file may be read only after the last writer has finished.
  for (auto& t : threads) t.join();
  auto file = loadBountySettings(s.configDir);
  ASSERT_TRUE(file);
  // Half of the threads wrote kill_points, and all of them then wrote max_targets. Both values
  // must be there whichever thread came last.
  EXPECT_EQ((*file)["kill_points"], Value(7.0));
  EXPECT_EQ((*file)["max_targets"], Value(9.0));
}

TEST_F(TournamentTest, TournamentBountyDocumentAndMarkers) {
  int64_t t = tournament("T");
  int64_t m1 = match("tb1", t, 10), m2 = match("tb2", t, 20);
  match("unfinished-no-winner", t, 30);
  for (int64_t m : {m1, m2}) {
    player(m, "A", 2, true);
    player(m, "B", 3);
  }
  // The only kill of B, in m1. B also plays in m2 without being killed there, so a match played
  // and a match with a marker can be told apart below.
  event(m1, "kill", 50, "A", "B");
  Answer none = getTournamentBounty(ctx, s, t + 5);
  EXPECT_EQ(error(none), fmt::format("大会が見つかりません (ID: {})", t + 5));
  EXPECT_EQ(error(updateTournamentBounty(ctx, s, t, J(R"({"targets": "B"})"))), "targets must be a list");

  // The repeat and the player who is in none of the matches are both dropped, which leaves B. The
  // single match's bounty above, by contrast, gives an unknown player back in its reply.
  Answer saved = updateTournamentBounty(ctx, s, t, J(R"({"targets": ["B", "stranger", "B"]})"));
  ASSERT_TRUE(saved.ok()) << error(saved);
  const Value& doc = saved.body["bounty"];
  // The body sent only targets, yet the bounty comes back as enabled.
  EXPECT_EQ(doc["enabled"], Value(true));
  EXPECT_EQ(doc["target_hashes"], J(R"(["B"])"));
  EXPECT_EQ(doc["targets"].AsList()[0]["match_count"].AsInt(), 2);
  ASSERT_EQ(doc["candidates"].AsList().size(), 2u);
  const Value& markers = doc["killer_markers_by_player"]["A"];
  ASSERT_TRUE(markers.IsList());
  // B has a match_count of 2 but A has one marker, because only m1 has a kill.
  ASSERT_EQ(markers.AsList().size(), 1u);
  EXPECT_EQ(markers.AsList()[0]["match_id"].AsInt(), m1);
  EXPECT_EQ(markers.AsList()[0]["target_name"].AsText(), "n-B");

  // m2 has no kill of its own. Asked through that match, the answer still holds the tournament's
  // bounty with the marker from m1.
  Answer viaMatch = getMatchBounty(ctx, s, m2);
  EXPECT_EQ(viaMatch.body["source"].AsText(), "tournament");
  EXPECT_EQ(viaMatch.body["markers_by_killer"], doc["killer_markers_by_player"]);

  // While the bounty is switched off, the document shows neither targets nor markers.
  Answer off = updateTournamentBounty(ctx, s, t, J(R"({"enabled": false})"));
  EXPECT_EQ(off.body["bounty"]["target_hashes"], J("[]"));
  EXPECT_EQ(off.body["bounty"]["killer_markers_by_player"], J("{}"));
}

TEST_F(TournamentTest, CSVExportGuardsNamesAgainstFormulas) {
  int64_t t = tournament("T");
  int64_t m = match("csv", t, 10);
  // The space before the equals sign is deliberate: the guard must look past leading blanks. It
  // puts an apostrophe in front and keeps the space.
  exec("INSERT INTO match_players (match_id, nucleus_hash, name, team_id, is_winner) VALUES (?, 'F', ' =SUM(A1)', 2, 1)",
       {m});
  exec("INSERT INTO match_players (match_id, nucleus_hash, name, team_id) VALUES (?, 'G', 'Plain, \"quoted\"', 3)", {m});
  // The mixed case checks that the format name is matched without regard to letter case.
  Download csv = exportTournament(ctx, s, t, "Csv");
  ASSERT_TRUE(csv.csv);
  ASSERT_TRUE(csv.standings.reply);
  // Both players have 0 points, so the nucleus hash breaks the tie: F before G. The Team column
  // shows the raw team id less one, so team_id 2 is written as 1 and 3 as 2. The quotes inside the
  // second name are doubled and the field is quoted because of its comma.
  EXPECT_EQ(csv.standings.reply->csv,
            "Rank,Name,Team,Total Points,Placement Points,Kills,Damage\n"
            "1,' =SUM(A1),1,0,0,0,0\n"
            "2,\"Plain, \"\"quoted\"\"\",2,0,0,0,0\n");
  EXPECT_EQ(exportTournament(ctx, s, t + 3, "csv").standings.answer.outcome, Outcome::NotFound);
  EXPECT_FALSE(exportTournament(ctx, s, t, "json").csv);
}

// ---- Weapon and item totals ----------------------------------------------------------

TEST_F(TournamentTest, WeaponTotalsFoldAliasesAndItemsCountUses) {
  int64_t t = tournament("T");
  int64_t m1 = match("w1", t, 10), m2 = match("w2", std::nullopt, 20);
  player(m1, "A", 2, true);
  player(m1, "B", 3);
  player(m2, "A", 2, true);
  // Weapon and item rows refer to the id of the player's row in that match, not to the hash, so a
  // player who is in two matches has two such ids.
  auto pid = [&](int64_t m, const char* h) {
    return one("SELECT id FROM match_players WHERE match_id = ? AND nucleus_hash = ?", {m, h}).AsInt();
  };
  // Each row adds exactly one kill, one knock and ten shots, so those totals in the expected
  // document show how many rows were added together.
  auto weapon = [&](int64_t m, const char* h, const char* name, int64_t dmg) {
    exec("INSERT INTO weapon_stats (match_id, match_player_id, weapon, damage_dealt, kills, knocks, shots_fired) "
         "VALUES (?, ?, ?, ?, 1, 1, 10)",
         {m, pid(m, h), name, dmg});
  };
  // This name and the next are two spellings of one weapon, with outer blanks and in another
  // script. They must fold into a single EVA-8 entry: damage 100 + 50 = 150, kills 2, and two
  // users, A and B.
  weapon(m1, "A", " MP_WEAPON_SHOTGUN ", 100);
  weapon(m1, "B", "EVA-8オート", 50);
  weapon(m1, "B", "R-301", 300);
  weapon(m2, "A", "R-301", 999);  // not in the tournament
  auto item = [&](int64_t m, const char* h, const char* type, const char* name, int64_t q) {
    exec("INSERT INTO item_usage (match_id, match_player_id, timestamp, event_type, item, quantity) "
         "VALUES (?, ?, 1, ?, ?, ?)",
         {m, pid(m, h), type, name, q});
  };
  item(m1, "A", "use", "Shield Cell", 2);
  item(m1, "B", "use", "Shield Cell", 3);
  // Only uses count. The nine picked up here must not appear in the quantity, which stays 2 + 3 =
  // 5.
  item(m1, "B", "pickup", "Shield Cell", 9);

  Answer all = weaponItems(ctx, s, t, "");
  ASSERT_TRUE(all.ok());
  // Each total is given under two names (damage_dealt and total_damage, kills and total_kills),
  // and both must hold the same number.
  EXPECT_EQ(all.body["weapons"], J(R"([
    {"weapon": "R-301", "weapon_name": "R-301", "damage_dealt": 300, "total_damage": 300, "kills": 1,
     "total_kills": 1, "knocks": 1, "total_knocks": 1, "shots_fired": 10, "user_count": 1},
    {"weapon": "EVA-8", "weapon_name": "EVA-8", "damage_dealt": 150, "total_damage": 150, "kills": 2,
     "total_kills": 2, "knocks": 2, "total_knocks": 2, "shots_fired": 20, "user_count": 2}])",
                                        base::NumberMode::Int64OrDouble));
  EXPECT_EQ(all.body["items"], J(R"([{"item": "Shield Cell", "item_name": "Shield Cell", "event_type": "use",
    "quantity": 5, "total_used": 5, "event_count": 2, "user_count": 2}])",
                                      base::NumberMode::Int64OrDouble));
  Answer a = weaponItems(ctx, s, t, "A");
  ASSERT_EQ(a.body["weapons"].AsList().size(), 1u);
  EXPECT_EQ(a.body["weapons"].AsList()[0]["total_damage"].AsInt(), 100);
  EXPECT_EQ(a.body["nucleus_hash"].AsText(), "A");
  // An unknown tournament gives empty lists here, unlike the standings export, which answers
  // NotFound.
  Answer none = weaponItems(ctx, s, t + 7, "nobody");
  EXPECT_EQ(none.body["weapons"], J("[]"));
  EXPECT_EQ(none.body["items"], J("[]"));
}

}  // namespace
}  // namespace velmora::tournament

// ---- Standings from the cache of scored matches ----------------------------------------

namespace velmora::tournament {
namespace {

// Adds a second set of services, cached, which shares the database of s but has both caches. Tests
// make their edits through s and compare what the two sets give.
class CachedStandingsTest : public TournamentTest {
 protected:
  // A league of five matches, four teams of three, with kills, knocks, damage and item
  // uses from a fixed sequence, one kill after its killer's squad was out.
  int64_t seedLeague() {
    int64_t t = tournament("League");
    uint64_t seq = 12345;
    // A fixed sequence instead of a random source, so each run scores the same league. Unsigned
    // arithmetic wraps without undefined behaviour, and the shift by 33 leaves 31 bits, so the
    // result fits an int64_t and lies from 0 to below - 1.
    auto next = [&](int64_t below) {
      seq = seq * 6364136223846793005ULL + 1442695040888963407ULL;
      return int64_t((seq >> 33) % uint64_t(below));
    };
    for (int m = 0; m < 5; ++m) {
      int64_t id = match(fmt::format("league-{}", m), t, 100 + m * 1000);
      matches.push_back(id);
      // Team ids run from 2 to 5, so the winner is one of the four slots filled below.
      int64_t winnerTeam = 2 + next(4);
      for (int team = 2; team < 6; ++team) {
        for (int p = 0; p < 3; ++p) {
          // Players keep their team, except one who changes slots half-way.
          int slot = (team == 2 && p == 0 && m >= 3) ? 5 : team;
          // The hash is built from the player's first team, not the slot, so h2-0 stays the same
          // player after moving to slot 5 from the fourth match on. That slot then has four
          // members and slot 2 has two.
          std::string hash = fmt::format("h{}-{}", team, p);
          auto r = s.db->Exec(ctx,
                              "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name, "
                              "is_winner, final_placement) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              id, hash, "Player " + hash, slot, fmt::format("Squad {}", slot),
                              slot == winnerTeam ? 1 : 0, slot == winnerTeam ? 1 : 2 + next(15));
          // EXPECT and an early return stand in for ASSERT, which cannot be used in a function
          // that returns a value.
          EXPECT_TRUE(r);
          if (!r) return t;
          int64_t mp = r->last_insert_id;
          // The values of a braced list are evaluated from left to right, so each column draws the
          // same number from the sequence with every compiler. As function arguments their order
          // would be open.
          exec("INSERT INTO player_combat_stats (match_id, match_player_id, kills, assists, knocks, "
               "total_damage_dealt, deaths, times_knocked, revives_given, respawns_given) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {id, mp, next(6), next(4), next(5), next(2500), next(2), next(3), next(3), next(2)});
          // The longer Wingman name is stored on purpose: the settings used later give points to
          // plain "Wingman".
          exec("INSERT INTO weapon_stats (match_id, match_player_id, weapon, kills, knocks) VALUES (?, ?, ?, ?, ?)",
               {id, mp, next(2) ? "R-99" : "Wingman (Level 2)", next(4), next(3)});
          exec("INSERT INTO item_usage (match_id, match_player_id, timestamp, event_type, item, quantity) "
               "VALUES (?, ?, 1, 'use', ?, ?)",
               {id, mp, next(2) ? "Phoenix Kit" : "Shield Cell", 1 + next(3)});
        }
      }
      // The recalculation step below finds this kill by its timestamp of 10 and deletes it.
      event(id, "kill", 10, "h3-0", "h4-1");
      event(id, "knockdown", 11, "h3-1", "h4-2");
      event(id, "squad_eliminated", 20, "h2-1", "h3-0");
      event(id, "kill", 30, "h3-0", "h5-0");  // after the killer's squad was out
      event(id, "kill", 40, "h2-2", "h5-1");
    }
    return t;
  }

  // The standings and the CSV, from the caches and scored again, must be the same
  // bytes: the document built from kept scores, and the kept reply, asked twice so that
  // the second answer is the one kept. Each step changes what the standings show, so a
  // reply kept from before the step would differ.
  void expectSameAsScoringAgain(int64_t t, const std::string& when) {
    SCOPED_TRACE(when);
    Services plain = s;
    // Without scores the standings cache is not used either, so this side scores the matches
    // afresh and serves as the reference.
    plain.scores = nullptr;
    std::string json;
    // In the first round the reply may have to be built; the second, with nothing changed in
    // between, must be served from the cache.
    for (int round = 0; round < 2; ++round) {
      Answer want = tournamentStandings(ctx, plain, t);
      ASSERT_TRUE(want.ok());
      json = base::ReplyJSON(want.body);
      Answer got = tournamentStandings(ctx, cached, t);
      EXPECT_EQ(got.outcome, want.outcome);
      EXPECT_TRUE(base::ReplyJSON(got.body) == json) << "the document from kept scores differs";
      SharedStandings reply = standingsReply(ctx, cached, t);
      ASSERT_TRUE(reply.reply);
      EXPECT_TRUE(reply.reply->json == json) << "the standings reply differs from scoring again";
      // Compares the pointers, not the contents: a reply built again with the same bytes would be
      // another object and fail here.
      if (round == 1) EXPECT_EQ(reply.reply, kept) << "the second request is answered from the kept reply";
      kept = reply.reply;
      Download wantCSV = exportTournament(ctx, plain, t, "csv");
      Download gotCSV = exportTournament(ctx, cached, t, "csv");
      ASSERT_TRUE(wantCSV.standings.reply && gotCSV.standings.reply);
      EXPECT_EQ(gotCSV.standings.reply->csv, wantCSV.standings.reply->csv);
      Download gotJSON = exportTournament(ctx, cached, t, "json");
      ASSERT_TRUE(gotJSON.standings.reply);
      EXPECT_FALSE(gotJSON.csv);
      EXPECT_TRUE(gotJSON.standings.reply->json == json) << "the JSON export differs from scoring again";
    }
    // Shows that the scores really went through the cache; otherwise equal bytes would prove
    // nothing about it.
    EXPECT_GT(cached.scores->Size(), 0u);
    EXPECT_TRUE(json != before) << "the step changed nothing the standings show";
    before = json;
  }

  // The reply of the latest round, carried over from step to step, so that a test can later ask
  // whether that very object is still served.
  std::shared_ptr<const StandingsReply> kept;
  // The JSON of the step before. It starts empty, so the first step counts as a change too.
  std::string before;

  // The base class must run first, because cached is copied from s and takes the opened database
  // with it. itemCandidate is also set before the copy, so both sides classify items with the same
  // function.
  void SetUp() override {
    TournamentTest::SetUp();
    // Reads phoenix at each call, so a test can change the classification without building the
    // services again.
    s.itemCandidate = [this](std::string_view name) { return name == "Phoenix Kit" ? phoenix.load() : true; };
    cached = s;
    // The cache cannot see that the function now answers differently; it learns of it through the
    // count. A test that flips phoenix must therefore raise changes as well, or the old scores
    // would still be served.
    cached.scores = std::make_shared<points::ScoreCache>(s.itemCandidate, [this] { return changes.load(); });
    cached.standings = std::make_shared<StandingsCache>();
  }

  std::atomic<bool> phoenix{true};
  std::atomic<uint64_t> changes{0};
  std::vector<int64_t> matches;
  Services cached;
};

// One league taken through the kinds of change that can alter standings. Each step makes the
// change, gives the notice the cache relies on where one is needed, and compares with scoring
// again.
TEST_F(CachedStandingsTest, SameBytesAsScoringEveryMatchAgain) {
  int64_t t = seedLeague();
  expectSameAsScoringAgain(t, "seeded league, default settings");
  ASSERT_GE(matches.size(), 5u);

  // Nothing is forgotten after this. Scores are kept with the settings they were made under, and
  // the settings are part of the tournament's row in the reply's key.
  Answer changed = updateTournament(ctx, s, t, J(R"({"point_settings": {
      "basic_points": {"kill": 12, "assist": 4, "knockdown": 2, "damage_per_point": 150, "revive": 1},
      "item_points": {"enabled": true, "items": {"Phoenix Kit": 6, "Shield Cell": 1}},
      "weapon_points": {"enabled": true, "specific_weapons": {"Wingman": {"kill_bonus": 3, "knockdown_bonus": 1}}},
      "placement_points": {"enabled": true, "points_by_placement": {"1": 15, "2": 10, "3": 6}},
      "limits": {"team_kill_limit": {"enabled": true, "max_kills": 4}}}})"));
  ASSERT_TRUE(changed.ok()) << base::ReplyJSON(changed.body);
  expectSameAsScoringAgain(t, "after a settings change");

  // The item classification changes: the cache follows its change count.
  phoenix = false;
  ++changes;
  expectSameAsScoringAgain(t, "after an item classification change");

  auto deleted = matchdata::deleteMatch(ctx, *s.db, matches[1]);
  ASSERT_TRUE(deleted && *deleted);
  // deleteMatch gets only the database and knows nothing of the cache, so the caller has to drop
  // the match's scores itself.
  cached.scores->Forget(matches[1]);
  expectSameAsScoringAgain(t, "after a delete");

  // A recalculation rewrites the kills of the player credited after the squad was out
  // and drops the match's entries.
  matchstate::PointSources sources;
  sources.db = s.db;
  sources.candidate = s.itemCandidate;
  sources.scores = cached.scores;
  // These two statements alone leave the cache untouched. No Forget follows, because the
  // recalculation is given the cache through sources.scores and drops the match's entries itself.
  exec("UPDATE player_combat_stats SET kills = kills + 7 WHERE match_id = ?", {matches[2]});
  exec("DELETE FROM combat_events WHERE match_id = ? AND event_type = 'kill' AND timestamp = 10", {matches[2]});
  ASSERT_TRUE(matchstate::RecalculateStoredMatch(sources, ctx, matches[2]));
  expectSameAsScoringAgain(t, "after a recalculation");

  // Tournament edits: its own columns, and the matches it counts.
  ASSERT_TRUE(updateTournament(ctx, s, t, J(R"({"description": "Day two"})")).ok());
  expectSameAsScoringAgain(t, "after a tournament edit");
  // Neither this nor adding a match needs a Forget: the ids of the matches are part of the reply's
  // key, and the scores of the match itself stay right.
  ASSERT_TRUE(removeTournamentMatch(ctx, s, t, matches[3]).ok());
  expectSameAsScoringAgain(t, "after a match was taken out of the tournament");
  // The start moves from 3100 to 1, ahead of the first match at 100, while the match is outside
  // the tournament. Coming back, it changes the order in which the matches are read.
  exec("UPDATE matches SET start_timestamp = 1 WHERE id = ?", {matches[3]});
  ASSERT_TRUE(addTournamentMatch(ctx, s, t, matches[3]).ok());
  expectSameAsScoringAgain(t, "after it came back first in time");

  // A match saved into the tournament: counted once it has its end and a winner; the
  // recorder drops what was scored of it.
  int64_t saved = match("saved-later", t, 90000);
  // The winner is what makes the match count; match() has already given it an end.
  player(saved, "h2-1", 2, true);
  player(saved, "h3-2", 3);
  cached.scores->Forget(saved);
  expectSameAsScoringAgain(t, "after a saved match");

  // An import drops every scored match; its rows may replace what was read before.
  exec("UPDATE match_players SET name = 'Imported name' WHERE match_id = ? AND nucleus_hash = 'h4-0'", {matches[4]});
  // A changed player name is in neither the tournament's row nor the list of matches, so only the
  // moved stamp keeps the earlier reply from being served.
  cached.scores->ForgetAll();
  expectSameAsScoringAgain(t, "after an import");

  // The item classification alone changes: the stamp follows its change count.
  phoenix = true;
  // The classification is back where it began, but the count goes on to 2. Nothing kept under an
  // earlier count can be taken for current.
  ++changes;
  expectSameAsScoringAgain(t, "after the item classification changed back");

  // A reply is kept per tournament: a second one does not disturb the first.
  int64_t other = tournament("Other");
  // The lone match has one winner who also plays in the league, so the two tournaments share a
  // player but must not share a reply.
  int64_t lone = match("lone", other, 5);
  player(lone, "h2-0", 2, true);
  SharedStandings otherReply = standingsReply(ctx, cached, other);
  ASSERT_TRUE(otherReply.reply);
  EXPECT_TRUE(otherReply.reply->json != before);
  // The same object as before: building the other tournament's reply neither replaced this one nor
  // moved the stamp.
  EXPECT_EQ(standingsReply(ctx, cached, t).reply, kept);
  EXPECT_EQ(cached.standings->Size(), 2u);
  EXPECT_EQ(standingsReply(ctx, cached, t + 1000).answer.outcome, Outcome::NotFound);
}

// Looks at the cache of scored matches by itself: what an entry is kept under, what Forget drops,
// and what is not kept at all.
TEST_F(CachedStandingsTest, EntriesServeOnlyTheirOwnSettings) {
  int64_t t = seedLeague();
  points::Settings one = points::DefaultSettings();
  points::Settings two = points::DefaultSettings();
  two.Basic.Kill = one.Basic.Kill + 1;
  auto a = cached.scores->Calculate(ctx, *s.db, matches[0], one);
  auto b = cached.scores->Calculate(ctx, *s.db, matches[0], two);
  ASSERT_TRUE(a && b);
  // One match, two entries: the settings are part of what an entry is kept under.
  EXPECT_EQ(cached.scores->Size(), 2u);
  auto again = cached.scores->Calculate(ctx, *s.db, matches[0], two);
  ASSERT_TRUE(again);
  EXPECT_EQ(cached.scores->Size(), 2u);
  auto direct = points::CalculateMatchWithSettingsAndItemFilter(ctx, *s.db, matches[0], s.itemCandidate, two);
  ASSERT_TRUE(direct);
  ASSERT_EQ(again->size(), direct->size());
  // Comparing by index is enough, as both lists come in the points engine's order.
  for (size_t i = 0; i < direct->size(); ++i) EXPECT_EQ((*again)[i].TotalPoints, (*direct)[i].TotalPoints);
  // Adds up two players, because one without kills would have the same total whatever a kill is
  // worth.
  EXPECT_NE((*a)[0].TotalPoints + (*a)[1].TotalPoints, (*b)[0].TotalPoints + (*b)[1].TotalPoints);

  // A changed row is seen once its match is forgotten; the other entries stay.
  uint64_t stamp = cached.scores->Stamp();
  exec("UPDATE player_combat_stats SET assists = assists + 50 WHERE match_id = ?", {matches[0]});
  cached.scores->Forget(matches[0]);
  EXPECT_NE(cached.scores->Stamp(), stamp);
  // Forget drops the match under both settings, so two entries become none.
  EXPECT_EQ(cached.scores->Size(), 0u);
  auto fresh = cached.scores->Calculate(ctx, *s.db, matches[0], one);
  auto freshDirect = points::CalculateMatchWithSettingsAndItemFilter(ctx, *s.db, matches[0], s.itemCandidate, one);
  ASSERT_TRUE(fresh && freshDirect);
  EXPECT_EQ((*fresh)[0].Breakdown.AssistPoints, (*freshDirect)[0].Breakdown.AssistPoints);

  // A match without scorable players is an error every time, never kept.
  int64_t empty = match("no-players", t, 99999);
  for (int i = 0; i < 2; ++i) {
    auto r = cached.scores->Calculate(ctx, *s.db, empty, one);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(points::ErrMatchDataNotFound));
  }
  // The one entry is the fresh score of matches[0]; the two failed calls added nothing.
  EXPECT_EQ(cached.scores->Size(), 1u);

  // The oldest entry goes first when the cache is full.
  points::ScoreCache small(s.itemCandidate, nullptr, 2);
  // Three matches go into a cache with room for two, so the third has to push one out.
  for (int64_t id : {matches[0], matches[1], matches[2]}) ASSERT_TRUE(small.Calculate(ctx, *s.db, id, one));
  EXPECT_EQ(small.Size(), 2u);
}

}  // namespace
}  // namespace velmora::tournament
