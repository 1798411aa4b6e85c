/*
 * Serves and changes the bounty data of tournaments and single matches. Tournament answers combine
 * stored targets, players totalled from finished matches, and players of a recent lobby, while
 * validBountyKill decides per match and target which kill earns a marker. Markers are grouped by
 * the killer's hash. Matches outside a tournament keep their own targets but share one switch in
 * the settings file, whose changes hold a mutex from reading to writing. The route functions at
 * the end check the request, call the loaders and turn errors into refusals or internal failures.
 */
#include "tournament/bounty.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/core.h>

#include "base/convert.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "tournament/internal.h"

namespace velmora::tournament {

using base::List;
using base::Map;
using base::Value;
using internal::queryRows;

namespace {

// Applies in both directions: validateBountySetting accepts -1000000000 to 1000000000, ends
// included.
constexpr int64_t kKillPointsLimit = 1000000000;
constexpr int64_t kMaxTargetsLimit = 60;
// The age up to which a stored lobby still adds candidates, 30 seconds included. It is much longer
// than kLobbyStale, so a copy that was due for a refresh can still be used while no newer one has
// arrived.
constexpr auto kLobbyFresh = std::chrono::seconds(30);
constexpr auto kLobbyStale = std::chrono::seconds(2);

// One change of the settings file at a time: each reads the whole file, changes it and
// replaces it.
std::mutex g_settingsMu;

std::filesystem::path settingsPath(const Services& s) { return s.configDir / kBountySettingsFile; }

// Anything but a real boolean true counts as off, including a missing member, 1 or "true". This
// matters because loadBountySettings takes the file's values over without checking their types.
bool switchOn(const Map& settings) {
  auto it = settings.find("enabled");
  return it != settings.end() && it->second.IsBool() && it->second.AsBool();
}

// A whole number of the body: a JSON number (never a text) that reads as an integer.
std::optional<int64_t> wholeNumber(const Value& v) {
  if (v.IsText()) return std::nullopt;
  auto [n, ok] = base::parseInteger(v);
  if (!ok) return std::nullopt;
  return n;
}

// Accepts integers only, so a text or a fraction gives nullopt. An unsigned value above INT64_MAX
// is turned away as well, since the cast would make it negative.
std::optional<int64_t> lobbyInt(const Value* v) {
  if (!v) return std::nullopt;
  if (v->IsInt()) return v->AsInt();
  if (v->IsUint() && v->AsUint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->AsUint());
  return std::nullopt;
}

// The sums must start as integers: tournamentBountyCandidates reads each one with AsInt before
// adding to it.
Map emptyStats() {
  return Map{{"kills", int64_t{0}}, {"damage", int64_t{0}}, {"assists", int64_t{0}}, {"deaths", int64_t{0}}};
}

// The same player records in two forms: "sorted" holds ordered copies for the answer, "byHash"
// finds a record by the player's hash. The copies are made after the lobby merge, so both agree.
struct Candidates {
  List sorted;
  std::unordered_map<std::string, Map> byHash;
};

// Lobby players of a fresh enough stored lobby join the candidates.
void mergeLobbyBountyCandidates(const Services& s, std::unordered_map<std::string, Map>& byHash) {
  if (!s.lobby) return;
  StoredLobby got = s.lobby();
  // Too old a lobby is ignored as a whole; the candidates then come from the matches alone.
  if (got.age > kLobbyFresh) return;
  if (!got.value || !got.value->IsMap()) return;
  const Value& lobby = *got.value;
  // Team names are gathered first because the player entries carry just a team id.
  std::map<int64_t, std::string> teamNames;
  if (const auto* teams = lobby["teams"].IfList()) {
    for (const auto& t : *teams) {
      auto id = lobbyInt(t.Find("id"));
      if (!id) continue;
      const Value& name = t["name"];
      teamNames[*id] = name.IsText() ? name.AsText() : std::string();
    }
  }
  const auto* players = lobby["players"].IfList();
  if (!players) return;
  for (const auto& p : *players) {
    if (!p.IsMap()) continue;
    std::string hash = p["nucleusHash"].IsText() ? base::TrimSpace(p["nucleusHash"].AsText()) : std::string();
    auto team = lobbyInt(p.Find("teamId"));
    // Team ids start to count at 2: team 1 is left out here as in the query of
    // tournamentBountyCandidates, and so are 0 and negative ids. Without a hash there is no key to
    // store the player under.
    if (hash.empty() || !team || *team <= 1) continue;
    std::string name = p["name"].IsText() ? base::TrimSpace(p["name"].AsText()) : std::string();
    if (name.empty()) name = "Unknown";
    std::string teamName = teamNames.count(*team) ? teamNames[*team] : std::string();
    auto it = byHash.find(hash);
    // A player known from matches keeps the totals and character but takes name and team from the
    // lobby, which is the more recent source. An empty lobby team name does not wipe out the
    // stored one.
    if (it != byHash.end()) {
      it->second.insert_or_assign("name", name);
      it->second.insert_or_assign("team_id", *team);
      if (!teamName.empty()) it->second.insert_or_assign("team_name", teamName);
    } else {
      // A player seen only in the lobby gets a full record with zero totals. The iterator of the
      // new record is kept so the line after the branches can mark both kinds.
      it = byHash
               .emplace(hash, Map{{"nucleus_hash", hash},
                                  {"name", name},
                                  {"team_id", *team},
                                  {"team_name", teamName},
                                  {"character", ""},
                                  {"match_count", int64_t{0}},
                                  {"stats", emptyStats()}})
               .first;
    }
    // Set for lobby players alone; other records do not have this member at all, rather than
    // holding false.
    it->second.insert_or_assign("in_lobby", true);
  }
}

// Builds one record per player hash. Rows come newest match first, so the first row of a player
// fixes name, team and character, and older rows only add to the totals. With 2 kills in the
// newest match and 3 in the one before, the record ends with match_count 2, kills 5 and the newest
// name.
base::Result<Candidates> tournamentBountyCandidates(const base::Context& ctx, const Services& s, int64_t id) {
  // Counts matches that have ended and have a winner. The LEFT JOIN keeps players without combat
  // stats, whose figures become 0 through COALESCE, so the match still counts for them.
  auto rows = queryRows(
      ctx, *s.db,
      "SELECT mp.nucleus_hash, mp.name, mp.team_id, COALESCE(mp.team_name, '') AS team_name, "
      "COALESCE(mp.character, '') AS character, m.id AS match_id, m.start_timestamp, "
      "COALESCE(pcs.kills, 0) AS kills, COALESCE(pcs.assists, 0) AS assists, "
      "COALESCE(pcs.deaths, 0) AS deaths, COALESCE(pcs.total_damage_dealt, 0) AS damage "
      "FROM match_players mp JOIN matches m ON m.id = mp.match_id "
      "LEFT JOIN player_combat_stats pcs ON pcs.match_player_id = mp.id "
      "WHERE m.tournament_id = ? AND m.end_timestamp IS NOT NULL "
      "AND EXISTS (SELECT 1 FROM match_players w WHERE w.match_id = m.id AND w.is_winner = 1) "
      "AND mp.team_id != 1 "
      "ORDER BY m.start_timestamp DESC, mp.team_id, mp.name",
      {id});
  if (!rows) return base::Fail(rows.error());
  Candidates out;
  for (const auto& rv : *rows) {
    const Map& r = rv.AsMap();
    std::string hash = base::textMember(r, "nucleus_hash");
    // Players without a hash would otherwise all be added up as one person under the empty key.
    if (hash.empty()) continue;
    auto it = out.byHash.find(hash);
    if (it == out.byHash.end()) {
      std::string name = base::textMember(r, "name");
      if (name.empty()) name = "Unknown";
      it = out.byHash
               .emplace(hash, Map{{"nucleus_hash", hash},
                                  {"name", name},
                                  {"team_id", base::intMember(r, "team_id")},
                                  {"team_name", base::textMember(r, "team_name")},
                                  {"character", base::textMember(r, "character")},
                                  {"match_count", int64_t{0}},
                                  {"stats", emptyStats()}})
               .first;
    }
    Map& c = it->second;
    c["match_count"] = c["match_count"].AsInt() + 1;
    Map& stats = c["stats"].AsMap();
    for (auto [key, col] : {std::pair{"kills", "kills"}, {"assists", "assists"}, {"deaths", "deaths"},
                            {"damage", "damage"}})
      stats[key] = stats[key].AsInt() + base::intMember(r, col);
  }
  // Must come before the sort, since it can add players and change the name and team that the
  // order depends on.
  mergeLobbyBountyCandidates(s, out.byHash);
  // The hash map has no useful order, so pointers to its records are sorted by team id and then by
  // name, compared byte by byte. The pointers stay valid because byHash is not changed until the
  // copies are made.
  std::vector<const Map*> order;
  order.reserve(out.byHash.size());
  for (const auto& [_, c] : out.byHash) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const Map* a, const Map* b) {
    int64_t ta = base::intMember(*a, "team_id"), tb = base::intMember(*b, "team_id");
    if (ta != tb) return ta < tb;
    return base::textMember(*a, "name") < base::textMember(*b, "name");
  });
  for (const Map* c : order) out.sorted.push_back(*c);
  return out;
}

// Asks the game for its lobby when the stored copy is older than 2 seconds.
void refreshTournamentBountyLobby(const base::Context& ctx, const Services& s) {
  // Without both callbacks there is nothing to do: one tells the age of the stored lobby, the
  // other sends the request.
  if (!s.askLobby || !s.lobby) return;
  if (s.lobby().age <= kLobbyStale) return;
  // No answer is read here. The candidates look at the stored lobby afterwards and use whatever it
  // holds then, within the limit of kLobbyFresh.
  s.askLobby(ctx);
}

// Stands in for a target that is not among the candidates. It has the members of a candidate
// record, so readers meet one shape, and shows the hash as the name because no other is known.
Map standAloneTarget(const std::string& hash) {
  return Map{{"nucleus_hash", hash}, {"name", hash},          {"team_id", int64_t{0}}, {"team_name", ""},
             {"character", ""},      {"match_count", int64_t{0}}, {"stats", emptyStats()}};
}

// The kill must be a row from validBountyKill, whose query supplies both the timestamp and the
// weapon read with at().
Map marker(int64_t matchID, const std::string& target, const std::string& targetName, const Map& kill) {
  Map m{{"match_id", matchID},
        {"target_hash", target},
        {"target_name", targetName},
        {"timestamp", kill.at("timestamp")},
        {"weapon", kill.at("weapon")}};
  return m;
}

// Files the marker under the killer's hash and starts the list on first use. A killer of two
// targets gets two markers in one list, in the order of the calls. The hash is not empty, as
// validBountyKill passes over kills without a killer.
void addMarker(Map& byKiller, const Map& kill, Map m) {
  std::string killer = base::textMember(kill, "killer_hash");
  auto it = byKiller.find(killer);
  if (it == byKiller.end()) it = byKiller.emplace(killer, List{}).first;
  it->second.AsList().push_back(std::move(m));
}

// Keeps the message of a refusal apart from database failures inside a transaction.
struct Refused {
  Outcome outcome = Outcome::Invalid;
  std::string text;
};

}  // namespace

base::Result<Map> loadBountySettings(const std::filesystem::path& configDir) {
  Map settings{{"enabled", false}, {"kill_points", int64_t{0}}, {"max_targets", int64_t{3}}};
  std::filesystem::path path = configDir / kBountySettingsFile;
  std::error_code ec;
  // Defaults are returned only when the file is known to be missing. If the check itself fails,
  // the code goes on to the read, so that error is reported instead of being taken for "no file".
  if (!std::filesystem::exists(path, ec) && !ec) return settings;
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text, base::NumberMode::Double);
  if (!doc) return base::Fail(base::Error::Wrap("賞金首設定の読み込みに失敗しました", doc.error()));
  if (!doc->IsMap())
    return base::Fail(base::Error(fmt::format("賞金首設定の読み込みに失敗しました: the file holds a {}, not an object",
                                              base::TypeName(doc->type()))));
  // Values from the file win over the defaults. Members unknown to this code are kept too, so a
  // later change writes them back rather than losing them.
  for (auto& [k, v] : doc->AsMap()) settings.insert_or_assign(k, v);
  return settings;
}

base::Result<Value> validateBountySetting(std::string_view key, const Value& value) {
  if (key == "enabled") {
    if (!value.IsBool()) return base::Fail("enabled must be a boolean");
    return value;
  }
  if (key == "kill_points") {
    auto n = wholeNumber(value);
    // Both ends are allowed; a text such as "5" is refused by wholeNumber even though it looks
    // like a number.
    if (!n || *n < -kKillPointsLimit || *n > kKillPointsLimit)
      return base::Fail(fmt::format("kill_points must be an integer from {} to {}", -kKillPointsLimit, kKillPointsLimit));
    // Stores the integer that was read, not the value in the form it was sent.
    return Value(*n);
  }
  if (key == "max_targets") {
    auto n = wholeNumber(value);
    // 0 and 60 pass, 61 is refused.
    if (!n || *n < 0 || *n > kMaxTargetsLimit)
      return base::Fail(fmt::format("max_targets must be an integer from 0 to {}", kMaxTargetsLimit));
    return Value(*n);
  }
  return base::Fail("unknown bounty setting " + base::Quote(key));
}

// Reads the target's kills in the match in time order, finds the last respawn and keeps the last
// kill after it that was made by someone else. The killer is the player the kill was awarded to,
// or the attacker when no award is stored. For example, with a respawn at time 200 and id 8, a
// kill at 100 is void, and one at 200 counts with id 9 but not with id 7.
base::Result<std::optional<Map>> validBountyKill(const base::Context& ctx, database::DB& db, int64_t matchID,
                                                 std::string_view targetHash) {
  std::string target(targetHash);
  auto kills = queryRows(
      ctx, db,
      "SELECT ce.id, ce.timestamp, COALESCE(ce.ring_stage, 0) AS ring_stage, COALESCE(ce.weapon, '') AS weapon, "
      "CASE WHEN COALESCE(ce.awarded_to_nucleus_hash, '') != '' THEN ce.awarded_to_nucleus_hash "
      "ELSE COALESCE(ce.attacker_nucleus_hash, '') END AS killer_hash, "
      "COALESCE(aw.name, at.name, '') AS killer_name "
      "FROM combat_events ce "
      "LEFT JOIN match_players aw ON aw.match_id = ce.match_id AND aw.nucleus_hash = ce.awarded_to_nucleus_hash "
      "AND COALESCE(ce.awarded_to_nucleus_hash, '') != '' "
      "LEFT JOIN match_players at ON at.match_id = ce.match_id AND at.nucleus_hash = ce.attacker_nucleus_hash "
      "WHERE ce.match_id = ? AND ce.event_type = 'kill' AND ce.victim_nucleus_hash = ? "
      "ORDER BY ce.timestamp, ce.id",
      {matchID, target});
  if (!kills) return base::Fail(kills.error());
  // With no respawn row these values stay at -1, so a kill at time 0 or later passes the
  // comparison below.
  int64_t respawnTime = -1, respawnID = -1;
  auto respawn = db.QueryRow(ctx,
                             "SELECT timestamp, id FROM combat_events WHERE match_id = ? AND event_type = 'respawn' "
                             "AND victim_nucleus_hash = ? ORDER BY timestamp DESC, id DESC LIMIT 1",
                             matchID, target);
  if (respawn) {
    if (auto st = respawn->Scan(respawnTime, respawnID); !st) return base::Fail(st.error());
  } else if (!respawn.error().Is(database::ErrNoRows)) {
    return base::Fail(respawn.error());
  }
  std::optional<Map> valid;
  // The rows ascend by time and id, so each match overwrites the one before and the last one
  // remains.
  for (auto& kv : *kills) {
    Map& k = kv.AsMap();
    std::string killer = base::textMember(k, "killer_hash");
    // A self-kill or a kill without a killer is passed over but does not cancel an earlier one. If
    // B kills the target at 100 and the target dies by its own hand at 150 with no respawn
    // between, the kill at 100 still counts.
    if (killer.empty() || killer == target) continue;
    int64_t t = base::intMember(k, "timestamp"), id = base::intMember(k, "id");
    // The move comes last: killer, time and id have been read from the row by then.
    if (t > respawnTime || (t == respawnTime && id > respawnID)) valid = std::move(k);
  }
  return valid;
}

base::Result<Map> loadTournamentBounty(const base::Context& ctx, const Services& s, int64_t id) {
  auto exists = s.db->QueryRow(ctx, "SELECT COUNT(*) FROM tournaments WHERE id = ?", id);
  if (!exists) return base::Fail(exists.error());
  int64_t n = 0;
  if (auto st = exists->Scan(n); !st) return base::Fail(st.error());
  // COUNT(*) gives a row even for an unknown id, so absence shows as 0. It is turned into
  // ErrNoRows, which getTournamentBounty recognises and answers as not found.
  if (n == 0) return base::Fail(database::ErrNoRows);

  bool enabled = false;
  // A tournament without a settings row, or with NULL in it, has its bounty switched off.
  auto sw = s.db->QueryRow(ctx, "SELECT enabled FROM tournament_bounty_settings WHERE tournament_id = ?", id);
  if (sw) {
    std::optional<int64_t> v;
    if (auto st = sw->Scan(v); !st) return base::Fail(st.error());
    enabled = v.value_or(0) != 0;
  } else if (!sw.error().Is(database::ErrNoRows)) {
    return base::Fail(sw.error());
  }

  auto targetRows = queryRows(ctx, *s.db,
                              "SELECT nucleus_hash FROM tournament_bounty_targets WHERE tournament_id = ? "
                              "ORDER BY created_at, id",
                              {id});
  if (!targetRows) return base::Fail(targetRows.error());
  std::vector<std::string> hashes;
  // This order, by creation and then id, carries over to both target lists in the answer.
  for (const auto& r : *targetRows) hashes.push_back(base::textMember(r.AsMap(), "nucleus_hash"));

  auto candidates = tournamentBountyCandidates(ctx, s, id);
  if (!candidates) return base::Fail(candidates.error());

  List targetHashes, targets;
  for (const auto& h : hashes) {
    targetHashes.push_back(h);
    auto it = candidates->byHash.find(h);
    // A target stays in the list even when it is no longer a candidate, for example a player
    // chosen from a lobby who has since left and has no counted match.
    targets.push_back(it != candidates->byHash.end() ? Value(it->second) : Value(standAloneTarget(h)));
  }

  Map markers;
  // Markers are worked out only while the switch is on; otherwise the answer carries an empty map.
  // validBountyKill runs once per match and target, so 10 matches and 3 targets mean 30 calls.
  if (enabled && !hashes.empty()) {
    auto matches = queryRows(ctx, *s.db, internal::kCountedMatchesSQL, {id});
    if (!matches) return base::Fail(matches.error());
    for (const auto& mv : *matches) {
      const Map& m = mv.AsMap();
      int64_t matchID = base::intMember(m, "id");
      for (const auto& h : hashes) {
        auto kill = validBountyKill(ctx, *s.db, matchID, h);
        if (!kill) return base::Fail(kill.error());
        if (!*kill) continue;
        // The hash serves as the name when the target has no record or its record has an empty
        // name.
        std::string targetName = h;
        if (auto it = candidates->byHash.find(h); it != candidates->byHash.end()) {
          std::string name = base::textMember(it->second, "name");
          if (!name.empty()) targetName = name;
        }
        Map mk = marker(matchID, h, targetName, **kill);
        // Tournament markers span several matches, so the map is added to tell them apart; markers
        // of a single match go without it.
        mk.insert_or_assign("map", m.at("map"));
        addMarker(markers, **kill, std::move(mk));
      }
    }
  }
  return Map{{"enabled", enabled},
             {"target_hashes", std::move(targetHashes)},
             {"targets", std::move(targets)},
             {"candidates", std::move(candidates->sorted)},
             {"killer_markers_by_player", std::move(markers)}};
}

// ---- Routes --------------------------------------------------------------------

Answer getBountySettings(const base::Context& ctx, const Services& s) {
  auto settings = loadBountySettings(s.configDir);
  if (!settings) return Answer::Internal(settings.error());
  return Answer::Ok(Map{{"success", true}, {"settings", std::move(*settings)}});
}

Answer updateBountySettings(const base::Context& ctx, const Services& s, const Value& body) {
  // Taken before the load, so that two requests cannot both start from the same old file and the
  // later write undo the earlier one.
  std::lock_guard lk(g_settingsMu);
  auto settings = loadBountySettings(s.configDir);
  if (!settings) return Answer::Internal(settings.error());
  Map changes;
  if (const auto* m = body.IfMap()) {
    // The whole body is checked before a setting changes, so one bad or unknown member refuses the
    // request and leaves the file as it was. A body that is not an object brings no changes.
    for (const auto& [k, v] : *m) {
      auto value = validateBountySetting(k, v);
      if (!value) return Answer::Refuse(Outcome::Invalid, value.error().Text());
      changes.insert_or_assign(k, std::move(*value));
    }
  }
  for (auto& [k, v] : changes) settings->insert_or_assign(k, std::move(v));
  if (auto st = base::SaveJSONAtomic(settingsPath(s), Value(*settings)); !st) return Answer::Internal(st.error());
  return Answer::Ok(Map{{"success", true}, {"settings", std::move(*settings)}});
}

Answer getMatchBounty(const base::Context& ctx, const Services& s, int64_t matchID) {
  auto row = s.db->QueryRow(ctx, "SELECT tournament_id FROM matches WHERE id = ?", matchID);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Answer::Refuse(Outcome::NotFound, "Match not found");
    return Answer::Internal(row.error());
  }
  // The column can be NULL for a match outside any tournament; NULL and 0 are treated alike below.
  std::optional<int64_t> tournamentID;
  if (auto st = row->Scan(tournamentID); !st) return Answer::Internal(st.error());

  // A match of a tournament answers with the tournament's whole document, so the targets, switch
  // and markers cover its other matches as well.
  if (tournamentID.value_or(0) > 0) {
    auto doc = loadTournamentBounty(ctx, s, *tournamentID);
    if (!doc) return Answer::Internal(doc.error());
    // Copied, not moved, because the same markers go out under two names: killer_markers_by_player
    // and markers_by_killer.
    Value markers = doc->at("killer_markers_by_player");
    doc->insert_or_assign("success", true);
    doc->insert_or_assign("source", "tournament");
    doc->insert_or_assign("tournament_id", *tournamentID);
    doc->insert_or_assign("markers_by_killer", std::move(markers));
    return Answer::Ok(std::move(*doc));
  }

  // The LEFT JOIN keeps a target that has no player row in this match, with an empty name and team
  // 0.
  auto targetRows = queryRows(
      ctx, *s.db,
      "SELECT t.nucleus_hash, COALESCE(mp.name, '') AS name, COALESCE(mp.team_id, 0) AS team_id, "
      "COALESCE(mp.team_name, '') AS team_name FROM match_bounty_targets t "
      "LEFT JOIN match_players mp ON mp.match_id = t.match_id AND mp.nucleus_hash = t.nucleus_hash "
      "WHERE t.match_id = ? ORDER BY t.id",
      {matchID});
  if (!targetRows) return Answer::Internal(targetRows.error());
  auto settings = loadBountySettings(s.configDir);
  if (!settings) return Answer::Internal(settings.error());
  bool enabled = switchOn(*settings);

  List hashes, targets;
  Map markers;
  for (auto& tv : *targetRows) {
    Map t = std::move(tv.AsMap());
    std::string hash = base::textMember(t, "nucleus_hash");
    hashes.push_back(hash);
    // When the switch is off the targets are still listed, but without a valid_kill or markers.
    if (enabled) {
      auto kill = validBountyKill(ctx, *s.db, matchID, hash);
      if (!kill) return Answer::Internal(kill.error());
      if (*kill) {
        // The marker must be built before the next line moves the kill row into the target.
        addMarker(markers, **kill, marker(matchID, hash, base::textMember(t, "name"), **kill));
        t.insert_or_assign("valid_kill", std::move(**kill));
      }
    }
    targets.push_back(std::move(t));
  }
  return Answer::Ok(Map{{"success", true},
                        {"source", "match"},
                        {"enabled", enabled},
                        {"target_hashes", std::move(hashes)},
                        {"targets", std::move(targets)},
                        {"markers_by_killer", std::move(markers)}});
}

// Changes the switch, the match's targets, or both. A missing or null member leaves that part
// alone, while an empty target list clears the targets, which is why both are held as optionals.
Answer updateMatchBounty(const base::Context& ctx, const Services& s, int64_t matchID, const Value& body) {
  std::optional<bool> enabled;
  if (const Value* e = body.Find("enabled"); e && !e->IsNull()) {
    if (!e->IsBool()) return Answer::Refuse(Outcome::Invalid, "enabled must be a boolean");
    enabled = e->AsBool();
  }
  std::optional<std::vector<std::string>> targets;
  if (const Value* t = body.Find("targets"); t && !t->IsNull()) {
    const auto* list = t->IfList();
    if (!list) return Answer::Refuse(Outcome::Invalid, "targets must be a list of player IDs");
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& e : *list) {
      if (!e.IsText()) return Answer::Refuse(Outcome::Invalid, "targets must be a list of player IDs");
      std::string h = base::TrimSpace(e.AsText());
      // Blank and repeated hashes are dropped after trimming: ["a", " a ", ""] keeps just "a", in
      // the place where it first came.
      if (h.empty() || !seen.insert(h).second) continue;
      kept.push_back(std::move(h));
    }
    targets = std::move(kept);
  }

  // The settings file is read and checked before anything changes, and written before
  // the targets are committed: a broken or unwritable file changes nothing.
  std::lock_guard lk(g_settingsMu);
  // Filled inside the transaction and read after it, as the callback can hand back no more than a
  // status.
  std::optional<Refused> refused;
  Map settings;
  List stored;
  auto st = s.db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    auto exists = tx.QueryRow("SELECT COUNT(*) FROM matches WHERE id = ?", matchID);
    if (!exists) return base::Fail(exists.error());
    int64_t n = 0;
    if (auto sc = exists->Scan(n); !sc) return sc;
    if (n == 0) {
      // The failure returned next ends the transaction; this record keeps the reason, so the
      // caller gets "not found" instead of an internal error.
      refused = Refused{Outcome::NotFound, "Match not found"};
      return base::Fail("match not found");
    }
    auto loaded = loadBountySettings(s.configDir);
    if (!loaded) return base::Fail(loaded.error());
    settings = std::move(*loaded);
    if (targets) {
      // The list is replaced as a whole: old rows go first, then the new ones are added in the
      // same transaction.
      if (auto r = tx.Exec("DELETE FROM match_bounty_targets WHERE match_id = ?", matchID); !r)
        return base::Fail(r.error());
      for (const auto& h : *targets) {
        // The SELECT yields a row only for a player of this match, so a hash from elsewhere
        // inserts nothing and raises no error.
        auto r = tx.Exec(
            "INSERT INTO match_bounty_targets (match_id, nucleus_hash) SELECT ?, ? WHERE EXISTS "
            "(SELECT 1 FROM match_players WHERE match_id = ? AND nucleus_hash = ?)",
            matchID, h, matchID, h);
        if (!r) return base::Fail(r.error());
      }
    } else {
      // Targets were not sent, so the stored ones are read for the answer, sorted by hash.
      auto rows = tx.Query("SELECT nucleus_hash FROM match_bounty_targets WHERE match_id = ? ORDER BY nucleus_hash",
                           matchID);
      if (!rows) return base::Fail(rows.error());
      for (const auto& r : *rows) stored.push_back(r[0]);
    }
    if (enabled) settings.insert_or_assign("enabled", *enabled);
    // Last step of the callback: a failed save becomes the callback's status, so the target
    // changes are not committed.
    return base::SaveJSONAtomic(settingsPath(s), Value(settings));
  });
  // Checked before the status, which has failed in this case too and would hide the refusal.
  if (refused) return Answer::Refuse(refused->outcome, refused->text);
  if (!st) return Answer::Internal(st.error());
  List answered;
  if (targets) {
    for (const auto& h : *targets) answered.push_back(h);
  } else {
    answered = std::move(stored);
  }
  return Answer::Ok(Map{{"success", true}, {"enabled", switchOn(settings)}, {"targets", std::move(answered)}});
}

Answer getTournamentBounty(const base::Context& ctx, const Services& s, int64_t id) {
  auto doc = loadTournamentBounty(ctx, s, id);
  if (!doc) {
    if (doc.error().Is(database::ErrNoRows)) return Answer::Refuse(Outcome::NotFound, fmt::format("大会が見つかりません (ID: {})", id));
    return Answer::Internal(doc.error());
  }
  return Answer::Ok(Map{{"success", true}, {"bounty", std::move(*doc)}});
}

// Here the body describes the full state, unlike updateMatchBounty: leaving out "enabled" switches
// the bounty on, and leaving out "targets" removes the stored targets.
Answer updateTournamentBounty(const base::Context& ctx, const Services& s, int64_t id, const Value& body) {
  bool enabled = true;
  if (const Value* e = body.Find("enabled"); e && !e->IsNull()) {
    if (!e->IsBool()) return Answer::Refuse(Outcome::Invalid, "enabled must be a boolean");
    enabled = e->AsBool();
  }
  List requested;
  if (const Value* t = body.Find("targets"); t && !t->IsNull()) {
    if (!t->IsList()) return Answer::Refuse(Outcome::Invalid, "targets must be a list");
    requested = t->AsList();
  }
  auto exists = s.db->QueryRow(ctx, "SELECT COUNT(*) FROM tournaments WHERE id = ?", id);
  if (!exists) return Answer::Internal(exists.error());
  int64_t n = 0;
  if (auto st = exists->Scan(n); !st) return Answer::Internal(st.error());
  if (n == 0) return Answer::Refuse(Outcome::NotFound, fmt::format("大会が見つかりません (ID: {})", id));

  // Has to precede the candidates, which read the stored lobby; a player who has just joined can
  // then be chosen.
  refreshTournamentBountyLobby(ctx, s);
  auto candidates = tournamentBountyCandidates(ctx, s, id);
  if (!candidates) return Answer::Internal(candidates.error());
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& v : requested) {
    std::string h = base::textOrEmpty(v);
    // Hashes that are not candidates are dropped without a refusal, as are repeats. With
    // candidates a and b, the request ["b","a","b","x"] keeps b and a in that order.
    if (h.empty() || !candidates->byHash.count(h) || !seen.insert(h).second) continue;
    kept.push_back(std::move(h));
  }
  // Switch and targets change together: a failure at any step returns early and none of it is
  // committed.
  auto st = s.db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    // There is one settings row per tournament, so a second change updates it instead of adding
    // another.
    if (auto r = tx.Exec("INSERT INTO tournament_bounty_settings (tournament_id, enabled) VALUES (?, ?) "
                         "ON CONFLICT(tournament_id) DO UPDATE SET enabled = excluded.enabled, "
                         "updated_at = CURRENT_TIMESTAMP",
                         id, enabled ? 1 : 0);
        !r)
      return base::Fail(r.error());
    if (auto r = tx.Exec("DELETE FROM tournament_bounty_targets WHERE tournament_id = ?", id); !r)
      return base::Fail(r.error());
    for (const auto& h : kept)
      if (auto r = tx.Exec("INSERT INTO tournament_bounty_targets (tournament_id, nucleus_hash) VALUES (?, ?)", id, h);
          !r)
        return base::Fail(r.error());
    return {};
  });
  if (!st) return Answer::Internal(st.error());
  // Reads everything again after the commit, so the answer shows the stored state in the same form
  // as a plain read.
  return getTournamentBounty(ctx, s, id);
}

}  // namespace velmora::tournament
