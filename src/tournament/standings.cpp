/*
 * Adds up the scored matches of a tournament into player and team standings, and renders them once
 * as JSON and CSV for reuse. A request enters at standingsReply, directly or through
 * exportTournament; it looks in the shared StandingsCache under a stamp and a key read beforehand,
 * and on a miss builds the document with tournamentStandings and keeps the result. That function
 * scores each counted match, sums the results by player and by team slot, and adds warnings where
 * a slot's members were replaced between matches. Match order matters throughout: later matches
 * decide names, and the warnings compare each match with earlier ones. The weapon and item totals
 * are separate queries that bypass the cache.
 */
#include "tournament/standings.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/core.h>

#include "base/convert.h"
#include "base/csv.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "matchdata/weapons.h"
#include "matchstate/snapshot.h"
#include "points/match_points_store.h"
#include "tournament/internal.h"
#include "points/score_cache.h"

namespace velmora::tournament {

using base::List;
using base::Map;
using base::Value;

namespace {

// Sums never wrap: a total beyond the 64-bit range stays at its limit.
void add(int64_t& to, int64_t v) {
  // The builtin reports whether the sum overflowed, which takes two values of the same sign, so
  // the sign of v alone picks the limit: INT64_MAX plus 5 stays INT64_MAX, and INT64_MIN plus -5
  // stays INT64_MIN.
  if (__builtin_add_overflow(to, v, &to)) to = v > 0 ? INT64_MAX : INT64_MIN;
}

// One running sum for both levels: a player's over matches, and a team's over its players.
struct Sums {
  int64_t total = 0;
  points::Breakdown b;
  points::Penalties p;
  points::Stats st;

  // The total is summed from the scorer's own totals and not worked out again from the parts. A
  // field added to the points types needs a line here and another in Write, or it is silently
  // missing from the standings.
  void Add(int64_t totalPoints, const points::Breakdown& ob, const points::Penalties& op, const points::Stats& os) {
    add(total, totalPoints);
    add(b.KillPoints, ob.KillPoints);
    add(b.AssistPoints, ob.AssistPoints);
    add(b.KnockdownPoints, ob.KnockdownPoints);
    add(b.DamagePoints, ob.DamagePoints);
    add(b.RevivePoints, ob.RevivePoints);
    add(b.RespawnPoints, ob.RespawnPoints);
    add(b.ItemPoints, ob.ItemPoints);
    add(b.WeaponBonusPoints, ob.WeaponBonusPoints);
    add(b.PlacementPoints, ob.PlacementPoints);
    add(p.Death, op.Death);
    add(p.Knocked, op.Knocked);
    add(p.EarlyQuit, op.EarlyQuit);
    add(p.SelfDamage, op.SelfDamage);
    add(p.TeamDamage, op.TeamDamage);
    add(p.Suicide, op.Suicide);
    add(p.Total, op.Total);
    add(st.Kills, os.Kills);
    add(st.Assists, os.Assists);
    add(st.Knockdowns, os.Knockdowns);
    add(st.Damage, os.Damage);
    add(st.Deaths, os.Deaths);
    add(st.TimesKnocked, os.TimesKnocked);
    add(st.Revives, os.Revives);
    add(st.Respawns, os.Respawns);
  }
  // Used to fold a finished player sum into the team's.
  void Add(const Sums& o) { Add(o.total, o.b, o.p, o.st); }

  // "breakdown", "penalties", "stats" and the copied-up keys, into an entry.
  void Write(Map& e) const {
    e["total_points"] = total;
    e["breakdown"] = Map{{"kill_points", b.KillPoints},         {"assist_points", b.AssistPoints},
                         {"knockdown_points", b.KnockdownPoints}, {"damage_points", b.DamagePoints},
                         {"revive_points", b.RevivePoints},     {"respawn_points", b.RespawnPoints},
                         {"item_points", b.ItemPoints},         {"weapon_bonus_points", b.WeaponBonusPoints},
                         {"placement_points", b.PlacementPoints}};
    e["penalties"] = Map{{"death", p.Death},           {"knocked", p.Knocked},         {"early_quit", p.EarlyQuit},
                         {"self_damage", p.SelfDamage}, {"team_damage", p.TeamDamage}, {"suicide", p.Suicide},
                         {"total", p.Total}};
    e["stats"] = Map{{"kills", st.Kills},     {"assists", st.Assists},           {"knockdowns", st.Knockdowns},
                     {"damage", st.Damage},   {"deaths", st.Deaths},             {"times_knocked", st.TimesKnocked},
                     {"revives", st.Revives}, {"respawns", st.Respawns}};
    // The same numbers again at the top level, some under two names; standingsCSV reads
    // placement_points, kills and damage from here and not from the nested maps.
    e["placement_points"] = b.PlacementPoints;
    e["kills"] = st.Kills;
    e["total_kills"] = st.Kills;
    e["damage"] = st.Damage;
    e["total_damage"] = st.Damage;
  }
};

// One player over the matches given to aggregatePlayers, identified by hash. `matches` is a set,
// so a match counts once even if the player has two rows in it, while matchPoints gets an entry
// for each row.
struct PlayerEntry {
  std::string hash;
  std::string name;
  int64_t teamID = 0;
  std::string teamName;
  Sums sums;
  List matchPoints;
  std::set<int64_t> matches;
  int64_t rank = 0;

  // The entry's map; its per-match list is moved into it.
  Map ToMap() && {
    Map e{{"nucleus_hash", hash},
          {"name", name},
          {"team_id", teamID},
          {"data_team_id", teamID},
          {"team_name", teamName},
          {"match_points", std::move(matchPoints)},
          {"matches_played", static_cast<int64_t>(matches.size())},
          {"match_count", static_cast<int64_t>(matches.size())},
          {"rank", rank}};
    sums.Write(e);
    return e;
  }
};

// Merges rows by hash and ranks the result. The rank holds within the matches passed in: for the
// whole tournament it is the overall rank, for one slot's matches the rank inside that team.
std::vector<PlayerEntry> aggregatePlayers(const std::vector<TournamentMatchPoints>& matches) {
  std::vector<PlayerEntry> entries;
  // Maps a hash to a position in `entries`, not to a pointer, because the vector may move its
  // elements as it grows.
  std::unordered_map<std::string, size_t> index;
  for (const auto& m : matches) {
    for (const auto& r : m.Players) {
      // A new hash is given the current size, which is exactly where the next line appends its
      // entry: the third new player gets position 2.
      auto [it, fresh] = index.try_emplace(r.NucleusHash, entries.size());
      if (fresh) entries.emplace_back().hash = r.NucleusHash;
      // Valid for this round only; a later append can move the entries.
      PlayerEntry& e = entries[it->second];
      // Overwritten by each row, so name and team come from the player's last match. Callers must
      // pass the matches in playing order.
      e.name = r.Name;
      e.teamName = r.TeamName;
      e.teamID = r.TeamID;
      e.sums.Add(r.TotalPoints, r.Breakdown, r.Penalties, r.Stats);
      // Keeps the slot and team name of this very match, which the entry's own fields lose once
      // the player changes teams.
      e.matchPoints.emplace_back(Map{{"match_id", m.MatchID},
                                   {"points", r.TotalPoints},
                                   {"total_points", r.TotalPoints},
                                   {"team_id", r.TeamID},
                                   {"team_name", r.TeamName},
                                   {"placement_points", r.Breakdown.PlacementPoints},
                                   {"final_placement", r.FinalPlacement},
                                   {"kills", r.Stats.Kills},
                                   {"damage", r.Stats.Damage}});
      e.matches.insert(m.MatchID);
    }
  }
  // Highest total first. Hashes are unique among the entries, so equal totals still have one fixed
  // order.
  std::stable_sort(entries.begin(), entries.end(), [](const PlayerEntry& a, const PlayerEntry& b) {
    if (a.sums.total != b.sums.total) return a.sums.total > b.sums.total;
    return a.hash < b.hash;
  });
  // Ranks are positions and are not shared: two players with 50 points each get 1 and 2, the
  // smaller hash first.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].rank = static_cast<int64_t>(i + 1);
  return entries;
}

// Takes the entries by value because ToMap consumes them.
List toList(std::vector<PlayerEntry> entries) {
  List out;
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(std::move(e).ToMap());
  return out;
}

}  // namespace

List aggregatePointResults(const std::vector<TournamentMatchPoints>& matches) {
  return toList(aggregatePlayers(matches));
}

// Splits each match by slot and then runs the player sums per slot. A player who changes slots
// appears in both teams with what was earned in each: 10 points in slot 2 and later 5 in slot 3
// give 10 to the first team and 5 to the second.
List aggregateTournamentTeams(const std::vector<TournamentMatchPoints>& matches) {
  // Each slot's own matches, in match order, holding only the slot's players.
  std::map<int64_t, std::vector<TournamentMatchPoints>> bySlot;
  for (const auto& m : matches) {
    // Points to each slot's part of this match. The pointers stay valid while the match is read: a
    // slot's vector gets one new element per match, and std::map does not move its values when
    // other slots are added.
    std::map<int64_t, TournamentMatchPoints*> here;
    for (const auto& r : m.Players) {
      auto& slot = here[r.TeamID];
      if (!slot) {
        slot = &bySlot[r.TeamID].emplace_back();
        slot->MatchID = m.MatchID;
      }
      slot->Players.push_back(r);
    }
  }
  struct Team {
    int64_t id = 0;
    std::string name;
    Sums sums;
    List players;
    List standings;
  };
  std::vector<Team> teams;
  for (const auto& [slot, list] : bySlot) {
    auto entries = aggregatePlayers(list);
    // Guards front() below, which needs at least one entry.
    if (entries.empty()) continue;
    Team t;
    t.id = slot;
    // The name comes from the slot's best-ranked player, as it was in that player's last match in
    // the slot.
    t.name = entries.front().teamName;
    // Sum and name are taken before the entry is moved away. The name list and the standings end
    // up in the same order, by rank.
    for (auto& e : entries) {
      t.sums.Add(e.sums);
      t.players.emplace_back(e.name);
      t.standings.emplace_back(std::move(e).ToMap());
    }
    teams.push_back(std::move(t));
  }
  // Equal totals are ordered by the smaller slot id, which is unique.
  std::stable_sort(teams.begin(), teams.end(), [](const Team& a, const Team& b) {
    if (a.sums.total != b.sums.total) return a.sums.total > b.sums.total;
    return a.id < b.id;
  });
  List out;
  out.reserve(teams.size());
  for (size_t i = 0; i < teams.size(); ++i) {
    Team& t = teams[i];
    // Displayed numbers are one below the slot id: slot 2 is shown as 1, and slots below 2 as 0.
    // The members of a braced list are evaluated in order, so player_count is read before the
    // players are moved.
    Map e{{"team_id", t.id},
          {"data_team_id", t.id},
          {"display_team_id", t.id < 2 ? int64_t{0} : t.id - 1},
          {"team_name", t.name},
          {"player_count", static_cast<int64_t>(t.players.size())},
          {"players", std::move(t.players)},
          {"player_standings", std::move(t.standings)},
          {"rank", static_cast<int64_t>(i + 1)}};
    t.sums.Write(e);
    out.push_back(std::move(e));
  }
  return out;
}

// Team totals are added by slot number, so a slot taken over by other people mixes two teams'
// points; this finds such changes. `scored` must be in playing order and its ids are looked up in
// `matches`.
List teamSlotWarnings(const List& matches, const std::vector<TournamentMatchPoints>& scored) {
  struct Info {
    int64_t number = 0;
    bool mixed = false;
  };
  std::unordered_map<int64_t, Info> info;
  for (size_t i = 0; i < matches.size(); ++i) {
    const Map& m = matches[i].AsMap();
    // The number is the position in the full list, counted from 1, so a match without score data
    // still takes one: if the second of three is missing, the last is still number 3.
    info[base::intMember(m, "id")] = Info{static_cast<int64_t>(i + 1),
                                !matchstate::DetectMixtapeMode(base::textMember(m, "playlist_name"), base::textMember(m, "map")).empty()};
  }
  // The members and name last seen in each slot. A slot that sits out a match keeps its older
  // record and is compared with that when it returns.
  std::map<int64_t, std::set<std::string>> lastMembers;
  std::map<int64_t, std::string> lastNames;
  List out;
  for (const auto& m : scored) {
    // A match that is not in the list gets number 0 and counts as not mixed.
    Info mi = info.count(m.MatchID) ? info[m.MatchID] : Info{};
    // Leaves before the memory is updated too, so the matches on either side of a mixtape match
    // are compared directly with each other.
    if (mi.mixed) continue;
    std::map<int64_t, std::set<std::string>> members;
    std::map<int64_t, std::string> names;
    for (const auto& r : m.Players) {
      // Slots 0 and 1 and players without a hash take no part in the comparison.
      if (r.TeamID <= 1 || r.NucleusHash.empty()) continue;
      members[r.TeamID].insert(r.NucleusHash);
      if (!r.TeamName.empty()) names[r.TeamID] = r.TeamName;
    }
    for (const auto& [slot, current] : members) {
      // A slot seen for the first time has nothing to be compared with and gives no warning.
      auto remembered = lastMembers.find(slot);
      if (remembered == lastMembers.end()) continue;
      // One returning member is enough to treat the slot as the same team; only a complete change
      // goes on.
      bool stayed = std::any_of(current.begin(), current.end(),
                                [&](const std::string& h) { return remembered->second.count(h) > 0; });
      if (stayed) continue;
      int64_t bestSlot = 0;
      size_t bestOverlap = 0;
      // Looks for the slot where most of these players were before. `lastMembers` does not yet
      // hold anything from the current match.
      for (const auto& [other, set] : lastMembers) {
        if (other == slot) continue;
        size_t overlap = 0;
        for (const auto& h : current) overlap += set.count(h);
        if (overlap > bestOverlap) {  // ascending slots: of equal overlaps the smaller id stays
          bestOverlap = overlap;
          bestSlot = other;
        }
      }
      Map w{{"match_id", m.MatchID},
            {"match_number", mi.number},
            {"team_id", slot},
            {"display_team_id", slot - 1},
            {"team_name", names.count(slot) ? names[slot] : std::string()}};
      // Names a former slot only if more than half of the present members came from it: 2 of 3
      // pass, since 4 > 3, but 2 of 4 do not, since 4 is not above 4. Otherwise the second, more
      // cautious message is used.
      if (bestOverlap > 0 && 2 * bestOverlap > current.size()) {
        w["previous_team_id"] = bestSlot;
        w["previous_display_team_id"] = bestSlot - 1;
        w["previous_team_name"] = lastNames.count(bestSlot) ? lastNames[bestSlot] : std::string();
        w["message"] = fmt::format(
            "第{}試合: チーム{}のメンバーは、それまでチーム{}にいたメンバーです。チーム順位は枠番号ごとに合算するため、"
            "別のチームの得点と合算されています。",
            mi.number, slot - 1, bestSlot - 1);
      } else {
        w["message"] = fmt::format(
            "第{}試合: チーム{}のメンバーが、この枠の前の試合から全員入れ替わっています。チーム順位は枠番号ごとに合算"
            "するため、別のチームの得点と合算されている可能性があります。",
            mi.number, slot - 1);
      }
      out.push_back(std::move(w));
    }
    // Runs after the slots have all been compared. Updating inside that loop would let a slot be
    // compared with this same match: when the teams in slots 2 and 3 trade places, each warning
    // has to find the other team's old slot.
    for (auto& [slot, set] : members) lastMembers[slot] = std::move(set);
    // A slot without a name in this match keeps the earlier one for later messages.
    for (auto& [slot, name] : names) lastNames[slot] = std::move(name);
  }
  return out;
}

// Builds the whole document from the database. One match failing to score fails the request,
// except where its data is missing.
Answer tournamentStandings(const base::Context& ctx, const Services& s, int64_t id) {
  auto tournament = loadTournament(ctx, *s.db, id);
  if (!tournament) {
    if (tournament.error().Is(database::ErrNoRows)) return Answer::Refuse(Outcome::NotFound, "Tournament not found");
    return Answer::Internal(tournament.error());
  }
  // Settings that fail the check count as an internal failure, because they come from the stored
  // row and not from the request.
  auto settings = tournamentSettings(tournament->at("point_settings"));
  if (!settings) return Answer::Internal(settings.error());
  auto matches = internal::queryRows(ctx, *s.db, internal::kCountedMatchesSQL, {id});
  if (!matches) return Answer::Internal(matches.error());

  std::vector<TournamentMatchPoints> scored;
  scored.reserve(matches->size());
  for (const auto& mv : *matches) {
    int64_t matchID = base::intMember(mv.AsMap(), "id");
    // The score cache is optional, so the pointer passed may be null. The tournament's own
    // settings are used for each match.
    auto results =
        points::CalculateStoredMatch(s.scores.get(), ctx, *s.db, matchID, s.itemCandidate, settings->settings);
    if (!results) {
      // The match gives no points but stays in `matches` and match_count: with five matches and
      // one without data, the answer says 5 while four are summed.
      if (results.error().Is(points::ErrMatchDataNotFound)) continue;
      return Answer::Internal(results.error());
    }
    scored.push_back(TournamentMatchPoints{matchID, std::move(*results)});
  }
  List teams = aggregateTournamentTeams(scored);
  // Needs the full match list, so it runs before that list is moved into the answer.
  List warnings = teamSlotWarnings(*matches, scored);
  int64_t count = static_cast<int64_t>(matches->size());
  // The teams go out under two keys: the first takes a copy and the second moves the list, and
  // that order must stay.
  return Answer::Ok(Map{{"success", true},
                        {"tournament", std::move(*tournament)},
                        {"match_count", count},
                        {"matches", std::move(*matches)},
                        {"standings", aggregatePointResults(scored)},
                        {"teams", teams},
                        {"team_standings", std::move(teams)},
                        {"team_slot_warnings", std::move(warnings)}});
}

// An empty hash gives the totals of the whole tournament, any other those of one player. The
// tournament is not looked up, so an unknown id gives two empty lists.
Answer weaponItems(const base::Context& ctx, const Services& s, int64_t id, std::string_view nucleusHash) {
  const matchdata::SQLExpr& fold = matchdata::canonicalWeaponSQL();
  bool one = !nucleusHash.empty();
  std::string playerFilter = one ? " AND mp.nucleus_hash = ?" : "";
  // The arguments of the folding expression come first because its text stands in the SELECT,
  // ahead of the tournament id and the player filter.
  database::Params params = fold.args;
  params.push_back(id);
  if (one) params.push_back(std::string(nucleusHash));
  // Weapon names are folded before the grouping, so rows stored under different names for one
  // weapon add up to a single line, and user_count counts a player once across those names.
  auto weapons = internal::queryRows(
      ctx, *s.db,
      "WITH folded AS (SELECT " + fold.text +
          " AS weapon, ws.damage_dealt, ws.kills, ws.knocks, ws.shots_fired, mp.nucleus_hash "
          "FROM weapon_stats ws JOIN match_players mp ON mp.id = ws.match_player_id "
          "JOIN matches m ON m.id = ws.match_id WHERE m.tournament_id = ?" +
          playerFilter +
          ") SELECT weapon, weapon AS weapon_name, "
          "COALESCE(SUM(damage_dealt), 0) AS damage_dealt, COALESCE(SUM(damage_dealt), 0) AS total_damage, "
          "COALESCE(SUM(kills), 0) AS kills, COALESCE(SUM(kills), 0) AS total_kills, "
          "COALESCE(SUM(knocks), 0) AS knocks, COALESCE(SUM(knocks), 0) AS total_knocks, "
          "COALESCE(SUM(shots_fired), 0) AS shots_fired, COUNT(DISTINCT nucleus_hash) AS user_count "
          "FROM folded GROUP BY weapon ORDER BY total_damage DESC, weapon ASC",
      params);
  if (!weapons) return Answer::Internal(weapons.error());
  // A fresh list, since this query has no folding expression and would not fit its arguments.
  database::Params itemParams{id};
  if (one) itemParams.push_back(std::string(nucleusHash));
  // Only 'use' events count. Quantity and event_count differ when a row holds several items: rows
  // of 2 and 3 give quantity 5 and event_count 2.
  auto items = internal::queryRows(
      ctx, *s.db,
      "SELECT iu.item, iu.item AS item_name, iu.event_type, COALESCE(SUM(iu.quantity), 0) AS quantity, "
      "COALESCE(SUM(iu.quantity), 0) AS total_used, COUNT(*) AS event_count, "
      "COUNT(DISTINCT mp.nucleus_hash) AS user_count "
      "FROM item_usage iu JOIN match_players mp ON mp.id = iu.match_player_id "
      "JOIN matches m ON m.id = iu.match_id WHERE m.tournament_id = ? AND iu.event_type = 'use'" +
          playerFilter + " GROUP BY iu.item, iu.event_type ORDER BY total_used DESC, iu.item ASC",
      itemParams);
  if (!items) return Answer::Internal(items.error());
  return Answer::Ok(Map{{"success", true},
                        {"tournament_id", id},
                        {"nucleus_hash", std::string(nucleusHash)},
                        {"weapons", std::move(*weapons)},
                        {"items", std::move(*items)}});
}

namespace {

// The CSV export of a standings document's player standings.
std::string standingsCSV(const Value& doc) {
  base::CSVWriter w;
  // The order must match the fields written in the loop below.
  w.Record({"Rank", "Name", "Team", "Total Points", "Placement Points", "Kills", "Damage"});
  for (const auto& ev : doc["standings"].AsList()) {
    const Map& e = ev.AsMap();
    // The displayed team number, worked out as for display_team_id: slot 2 becomes 1, slots 0 and
    // 1 become 0.
    int64_t team = std::max<int64_t>(0, base::intMember(e, "team_id") - 1);
    // The name is the one free text in the record and so the one field passed through SafeCSV; the
    // others are formatted integers.
    w.RecordOf(std::vector<std::string>{std::to_string(base::intMember(e, "rank")), base::SafeCSV(base::textMember(e, "name")),
                                        std::to_string(team), std::to_string(base::intMember(e, "total_points")),
                                        std::to_string(base::intMember(e, "placement_points")), std::to_string(base::intMember(e, "kills")),
                                        std::to_string(base::intMember(e, "damage"))});
  }
  return w.Take();
}

// What a kept standings reply rests on besides the scored matches' stamp, read as one
// row through indexes without reading a player: the tournament's row, and the ids of
// its matches, each marked when it has no end yet ("12,13n"). The other columns of a
// match (its start, map and playlist), like its players, are written only when it is
// saved or imported, which moves the stamp. Empty when there is no such tournament.
base::Result<std::vector<Value>> standingsKey(const base::Context& ctx, database::DB& db, int64_t id) {
  std::vector<Value> key;
  // Selecting t.* puts each column of the tournament into the key, so a changed name, status or
  // point setting no longer matches the kept reply. Linking or unlinking a match changes the id
  // list.
  auto st = db.ForEach(ctx,
                       "SELECT t.*, (SELECT group_concat(id || CASE WHEN end_timestamp IS NULL THEN 'n' ELSE '' END) "
                       "FROM matches WHERE tournament_id = t.id) FROM tournaments t WHERE t.id = ?",
                       {id}, [&key](const database::Row& row) -> base::Status {
                         // Runs at most once, as the id picks one row; with no row the key stays
                         // empty.
                         key = row.values();
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return key;
}

// The reply built now from a fresh standings document.
SharedStandings buildReply(const base::Context& ctx, const Services& s, int64_t id) {
  // On success `reply` is set and `answer` is blank; otherwise `reply` is null and `answer` tells
  // what happened.
  SharedStandings out;
  out.answer = tournamentStandings(ctx, s, id);
  // JSON has no form for infinities or NaN, so a document holding one is handed back as an answer,
  // without rendered text, and is therefore never cached.
  if (!out.answer.ok() || !base::AllFinite(out.answer.body)) return out;
  auto reply = std::make_shared<StandingsReply>();
  reply->json = base::ReplyJSON(out.answer.body);
  // Both forms are rendered from the same document, so one kept entry serves the view and either
  // export format.
  reply->csv = standingsCSV(out.answer.body);
  out.reply = std::move(reply);
  out.answer = Answer{};
  return out;
}

}  // namespace

// Returns a reply only if stamp and key both match. The shared pointer keeps it alive for the
// caller even if the entry is dropped meanwhile.
std::shared_ptr<const StandingsReply> StandingsCache::Find(int64_t id, uint64_t stamp, const std::vector<Value>& key) {
  std::lock_guard g(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    // The search can stop here because Keep leaves at most one entry per id. The outdated entry
    // stays until Keep replaces it.
    if (it->stamp != stamp || it->key != key) return nullptr;
    // Marks the entry as most recently used. Splicing relinks the node without copying it, so `it`
    // is still valid on the next line.
    entries_.splice(entries_.begin(), entries_, it);
    return it->reply;
  }
  return nullptr;
}

void StandingsCache::Keep(int64_t id, uint64_t stamp, std::vector<Value> key, std::shared_ptr<const StandingsReply> reply) {
  std::lock_guard g(mu_);
  // Removes the older reply of this tournament first, which keeps ids unique in the list as Find
  // expects.
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  // New entries go to the front, so those dropped from the back to stay within kCapacity are the
  // ones unused for longest.
  entries_.push_front(Entry{id, stamp, std::move(key), std::move(reply)});
  while (entries_.size() > kCapacity) entries_.pop_back();
}

size_t StandingsCache::Size() const {
  // Needed for reading too, because other threads may be changing the list.
  std::lock_guard g(mu_);
  return entries_.size();
}

SharedStandings standingsReply(const base::Context& ctx, const Services& s, int64_t id) {
  // Without the score cache there is no stamp to tell whether a kept reply is still current, so
  // each request then builds its own.
  if (!s.standings || !s.scores) return buildReply(ctx, s, id);
  // The stamp first, then the key, then the document: whatever changes after a read
  // of the key leaves a key or stamp that the next request does not find again.
  uint64_t stamp = s.scores->Stamp();
  // A failed read or an unknown tournament goes to buildReply, which gives the proper error
  // answer; nothing is kept under an empty key.
  auto key = standingsKey(ctx, *s.db, id);
  if (!key || key->empty()) return buildReply(ctx, s, id);
  if (auto kept = s.standings->Find(id, stamp, *key)) return SharedStandings{.reply = std::move(kept), .answer = {}};
  // No lock is held while building, so two requests may build the same reply at once; the later
  // Keep replaces the earlier. If the stamp moves from 7 to 8 meanwhile, the result is filed under
  // 7 and the next request, asking for 8, builds again.
  SharedStandings built = buildReply(ctx, s, id);
  // Failures are not kept, so the next request tries again. The reply is shared and not moved
  // because `built` is still returned.
  if (built.reply) s.standings->Keep(id, stamp, std::move(*key), built.reply);
  return built;
}

Download exportTournament(const base::Context& ctx, const Services& s, int64_t id, std::string_view format) {
  Download d;
  d.standings = standingsReply(ctx, s, id);
  const Answer& failed = d.standings.answer;
  // On failure the disposition stays empty and the caller has the answer to report.
  if (!d.standings.reply && !failed.ok()) return d;
  // The format is compared without regard to case, and anything but "csv" means JSON. A document
  // without rendered text also goes out as JSON.
  d.csv = d.standings.reply && base::EqualFold(format, "csv");
  // The file name follows the format really sent, not the one asked for: tournament 12 gives
  // tournament_12.csv or tournament_12.json.
  d.disposition = fmt::format("attachment; filename=\"tournament_{}.{}\"", id, d.csv ? "csv" : "json");
  return d;
}

}  // namespace velmora::tournament
