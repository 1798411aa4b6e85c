/*
 * Turns a match snapshot into flat scoring rows, picks the settings that apply and hands both to
 * the points code. For the match in progress, RealtimePointResults takes a copy from the recorder,
 * numbers its players, scores the rows in memory and returns the results with that copy, so the
 * JSON body and the display team numbers describe the same moment. For a stored match,
 * RecalculateStoredMatch leaves row building and saving to the points code and then clears the
 * cached scores. Both paths ask EffectivePointSettings first and pass errors up.
 */
#include "matchstate/live_points.h"

#include "base/json.h"
#include "database/database.h"
#include "matchstate/session.h"
#include "points/calculator.h"
#include "points/score_cache.h"

namespace velmora::matchstate {

points::MatchRows ScoringRows(const Snapshot& s, const std::map<std::string, int64_t>& ids, bool live) {
  points::MatchRows rows;
  rows.Players.reserve(s.Players.size());
  for (const auto& [hash, p] : s.Players) {
    auto id = ids.find(hash);
    // Skipping here drops the player's weapon rows as well, since they are added further down in
    // the same pass.
    if (id == ids.end() || p.TeamID == 1) continue;
    points::PlayerRow r;
    r.MatchPlayerID = id->second;
    r.NucleusHash = hash;
    r.Name = p.Name;
    r.TeamID = p.TeamID;
    r.TeamName = p.TeamName;
    r.FinalPlacement = p.FinalPlacement;
    r.DisconnectedAt = p.DisconnectedAt;
    r.EndTimestamp = s.EndTimestamp;
    r.Kills = p.Kills;
    r.Deaths = p.Deaths;
    r.Knockdowns = p.Knockdowns;
    r.TimesKnocked = p.TimesKnocked;
    r.Assists = p.Assists;
    r.Damage = p.DamageDealt;
    r.Revives = p.RevivesGiven;
    r.Respawns = p.RespawnsGiven;
    rows.Players.push_back(std::move(r));
    for (const auto& [weapon, w] : p.Weapons)
      rows.Weapons.push_back(points::WeaponRow{id->second, weapon, w.Kills, w.Knockdowns});
  }
  for (const ItemEvent& e : s.Items) {
    if (e.Type != "use") continue;
    auto id = ids.find(e.NucleusHash);
    // The team is not tested here, only the number. LivePointRows gives team 1 none, so in a live
    // copy an observer's use ends up with 0 like that of an unknown hash.
    if (id == ids.end() && !live) continue;
    rows.Items.push_back(points::ItemRow{id == ids.end() ? 0 : id->second, e.Item, e.Quantity});
  }
  rows.Combat.reserve(s.Combat.size());
  // Combat rows name players by hash, so they need no number and none is dropped; they keep the
  // snapshot's order.
  for (const CombatEvent& e : s.Combat) {
    points::CombatRow c;
    c.EventType = e.Type;
    c.RingStage = e.RingStage;
    c.AttackerHash = e.AttackerHash;
    c.VictimHash = e.VictimHash;
    c.AwardedToHash = e.AwardedToHash;
    if (!live) c.Weapon = e.Weapon;
    c.Damage = e.Damage;
    c.Timestamp = e.Timestamp;
    rows.Combat.push_back(std::move(c));
  }
  return rows;
}

points::MatchRows LivePointRows(const Snapshot& s) {
  // Numbers follow the byte order of the hashes (the map's order); team 1 takes none.
  std::map<std::string, int64_t> number;
  // Incremented before use, so the first player gets 1 and 0 stays free for item entries without a
  // player. Numbers hold for one call only: a new hash that sorts earlier shifts the later ones.
  int64_t next = 0;
  for (const auto& [hash, p] : s.Players)
    if (p.TeamID != 1) number.emplace(hash, ++next);
  return ScoringRows(s, number, /*live=*/true);
}

base::Result<points::Settings> EffectivePointSettings(const PointSources& src, const base::Context& ctx,
                                                      const Snapshot* s) {
  // An error from the recorder goes to the caller; it does not fall back to the calculator.
  if (src.recorder) return src.recorder->EffectivePointSettings(ctx, s);
  if (src.calculator) return src.calculator->Settings();
  return points::DefaultSettings();
}

points::DisplayTeamFunc LivePoints::DisplayTeam() const {
  std::string playlist = Match ? Match->PlaylistName : std::string();
  std::string map = Match ? Match->Map : std::string();
  // The function owns its copies of both strings, so it stays usable after this LivePoints is
  // gone.
  return [playlist = std::move(playlist), map = std::move(map)](int64_t team) {
    return DisplayTeamID(team, playlist, map);
  };
}

base::Result<LivePoints> RealtimePointResults(const PointSources& src) {
  LivePoints out;
  if (!src.recorder || !src.calculator) return out;
  out.Match = src.recorder->LiveSnapshot();
  if (!out.Match) return out;
  const Snapshot& s = *out.Match;
  points::MatchRows rows = LivePointRows(s);
  // Not tied to any request: the figures are the same whoever asks.
  base::Context ctx = base::Context::Background();
  auto settings = EffectivePointSettings(src, ctx, &s);
  if (!settings) return base::Fail(settings.error());
  itemfilter::CandidateFunc candidate = src.candidate;
  // Settings frozen for a recorded match may come with their own item filter, looked up by match
  // id; without a database or a positive id the candidate test from src stays in force.
  if (src.db && s.MatchID > 0) {
    auto frozen = points::RecordingItemFilter(ctx, *src.db, s.MatchID, candidate);
    if (!frozen) return base::Fail(frozen.error());
    candidate = std::move(*frozen);
  }
  auto results = points::CalculateRowsChecked(rows.Players, rows.Weapons, rows.Items, rows.Combat, *settings,
                                              candidate);
  if (!results) return base::Fail(results.error());
  out.Results = std::move(*results);
  return out;
}

std::string LivePointsJSON(const LivePoints& live, bool withSuccess) {
  std::vector<points::TeamGroup> teams = live.Teams();
  base::JsonWriter w;
  w.BeginObject();
  // Keys are written in alphabetical order, "success" included; a new key should go in its sorted
  // place.
  w.Key("match_id").Int(live.MatchID());
  w.Key("player_count").Int(static_cast<int64_t>(live.Results.size()));
  w.Key("players").BeginArray();
  for (const points::Result& r : live.Results) points::WriteResultJSON(w, r);
  w.EndArray();
  w.Key("ring_stage").Int(live.Match ? live.Match->RingStage : 0);
  if (withSuccess) w.Key("success").Bool(true);
  w.Key("team_count").Int(static_cast<int64_t>(teams.size()));
  w.Key("teams").BeginArray();
  for (const points::TeamGroup& g : teams) points::WriteTeamGroupJSON(w, g, &live.Results);
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

base::Result<std::vector<points::Result>> RecalculateStoredMatch(const PointSources& src,
                                                                 const base::Context& ctx, int64_t matchID) {
  if (!src.db) return base::Fail("database is not initialized");
  // A snapshot holding nothing but the id stands for the stored match in the settings lookup.
  Snapshot only;
  only.MatchID = matchID;
  auto settings = EffectivePointSettings(src, ctx, &only);
  if (!settings) return base::Fail(settings.error());
  if (!settings->Enabled) return base::Fail(ErrPointsDisabled);
  auto [results, st] = points::CalculateAndSaveMatchWithSettingsAndItemFilter(ctx, *src.db, matchID,
                                                                              src.candidate, *settings);
  // The repair may have rewritten the match's kills even when a later step failed.
  if (src.scores) src.scores->Forget(matchID);
  if (!st) return base::Fail(st.error());
  // A structured binding is not moved implicitly on return, so without std::move the vector would
  // be copied.
  return std::move(results);
}

}  // namespace velmora::matchstate
