/*
 * Shapes a snapshot of a running match into the values of three live replies: the overall payload,
 * the latest combat events and the weapon totals. The snapshot is only read, and the current time
 * is passed in by the caller. Players are grouped by display team, sums go through the saturating
 * helper, and the sorts run on the values built here, not on the snapshot.
 */
#include "matchdata/realtime.h"

#include <algorithm>
#include <map>

#include "matchdata/rows.h"
#include "matchstate/snapshot.h"

namespace velmora::matchdata {

using base::Value;
using detail::counter;

namespace {

// A counter that adds without wrapping, as the recorder's own counters do.
void addTo(base::Map& m, std::string_view key, int64_t amount) {
  int64_t v = counter(m[std::string(key)]);
  matchstate::addSaturating(v, amount);
  m.insert_or_assign(std::string(key), v);
}

}  // namespace

// The caller passes the display team in, since working it out needs the playlist and map of the
// snapshot. Weapons become a nested map keyed by weapon name.
base::Map playerMap(const matchstate::Player& p, int64_t displayTeam) {
  base::Map weapons;
  for (const auto& [name, w] : p.Weapons)
    weapons.emplace(name, base::Map{{"damage", w.Damage},
                                    {"kills", w.Kills},
                                    {"knockdowns", w.Knockdowns},
                                    {"shots_fired", w.ShotsFired}});
  return base::Map{{"nucleus_hash", p.NucleusHash},
                   {"name", p.Name},
                   {"team_id", p.TeamID},
                   {"display_team_id", displayTeam},
                   {"team_name", p.TeamName},
                   {"character_name", p.Character},
                   {"skin", p.Skin},
                   {"hardware_name", p.HardwareName},
                   {"is_alive", p.Alive},
                   {"final_placement", p.FinalPlacement},
                   {"damage_dealt", p.DamageDealt},
                   {"damage_taken", p.DamageTaken},
                   {"kills", p.Kills},
                   {"deaths", p.Deaths},
                   {"knockdowns", p.Knockdowns},
                   {"times_knocked", p.TimesKnocked},
                   {"assists", p.Assists},
                   {"revives_given", p.RevivesGiven},
                   {"revives_received", p.RevivesReceived},
                   {"respawns_given", p.RespawnsGiven},
                   {"grenades_thrown", p.GrenadesThrown},
                   {"abilities_used", p.AbilitiesUsed},
                   {"weapon_stats", std::move(weapons)}};
}

base::Map realtimeStatsPayload(const matchstate::Snapshot& s, int64_t nowUnix) {
  base::List players;
  std::map<int64_t, base::Map> teams;
  for (const auto& [hash, p] : s.Players) {
    // Teams are keyed by this number, not by the raw TeamID, so raw teams with the same display
    // number share one entry.
    const int64_t display = matchstate::DisplayTeamID(p.TeamID, s.PlaylistName, s.Map);
    players.emplace_back(playerMap(p, display));
    auto [it, fresh] = teams.try_emplace(display);
    // The first player met creates the entry and names the team; the team names of later players
    // are not looked at, even if this one was empty.
    if (fresh) {
      std::string name = p.TeamName;
      if (name.empty()) name = display == 0 ? "Observer" : detail::teamLabel(display);
      // Here team_id repeats the display number, while in a player's map it is the raw TeamID.
      it->second = base::Map{{"display_team_id", display}, {"team_id", display}, {"team_name", name},
                             {"player_count", int64_t{0}}, {"alive", int64_t{0}},  {"kills", int64_t{0}},
                             {"damage", int64_t{0}}};
    }
    addTo(it->second, "player_count", 1);
    if (p.Alive) addTo(it->second, "alive", 1);
    addTo(it->second, "kills", p.Kills);
    addTo(it->second, "damage", p.DamageDealt);
  }
  // Keeps teammates together, with the highest damage first inside a team.
  std::sort(players.begin(), players.end(), [](const Value& a, const Value& b) {
    int64_t ta = counter(a["display_team_id"]), tb = counter(b["display_team_id"]);
    if (ta != tb) return ta < tb;
    return counter(a["damage_dealt"]) > counter(b["damage_dealt"]);
  });
  base::List teamList;
  for (auto& [display, team] : teams) teamList.emplace_back(std::move(team));
  // Most kills come first; display numbers are unique among the entries, so equal kills still give
  // one fixed order.
  std::sort(teamList.begin(), teamList.end(), [](const Value& a, const Value& b) {
    int64_t ka = counter(a["kills"]), kb = counter(b["kills"]);
    if (ka != kb) return ka > kb;
    return counter(a["display_team_id"]) < counter(b["display_team_id"]);
  });

  int64_t elapsed = 0;
  // A start that is not set gives 0, and so does a clock behind it: a start of 1000 gives 90 at
  // 1090 and 0 at 990.
  if (s.StartTimestamp > 0) elapsed = std::max<int64_t>(0, nowUnix - s.StartTimestamp);
  const std::string mode = matchstate::DetectMixtapeMode(s.PlaylistName, s.Map);
  const int64_t playerCount = static_cast<int64_t>(s.Players.size());
  return base::Map{{"active", true},
                   {"match_id", s.MatchID},
                   {"match_uuid", s.MatchUUID},
                   {"map", s.Map},
                   {"map_name", s.Map},
                   {"playlist_name", s.PlaylistName},
                   {"game_state", s.GameState},
                   {"current_ring_stage", s.RingStage},
                   {"ring_stage", s.RingStage},
                   {"elapsed_seconds", elapsed},
                   {"is_mixtape", !mode.empty()},
                   {"mixtape_mode", mode},
                   {"players", std::move(players)},
                   {"player_count", playerCount},
                   {"teams", std::move(teamList)}};
}

// Walks the combat list from its end, so the entry stored last comes out first, and stops at the
// limit; a limit of 0 or less gives no rows. Names fall back to the hash when the player is not in
// the snapshot or has none.
base::List realtimeEventRows(const matchstate::Snapshot& s, int64_t limit) {
  auto nameOf = [&](const std::string& hash) -> std::string {
    auto it = s.Players.find(hash);
    if (it == s.Players.end() || it->second.Name.empty()) return hash;
    return it->second.Name;
  };
  base::List out;
  for (auto it = s.Combat.rbegin(); it != s.Combat.rend(); ++it) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    const matchstate::CombatEvent& e = *it;
    // A kill is shown under the player it was awarded to, if one is set, and otherwise under the
    // attacker; other types keep the attacker.
    const std::string& attacker = e.Type == "kill" && !e.AwardedToHash.empty() ? e.AwardedToHash : e.AttackerHash;
    // This is the victim's display team, not the attacker's; it stays 0 when the victim is not in
    // the snapshot.
    int64_t team = 0;
    if (auto v = s.Players.find(e.VictimHash); v != s.Players.end())
      team = matchstate::DisplayTeamID(v->second.TeamID, s.PlaylistName, s.Map);
    out.emplace_back(base::Map{{"event_type", e.Type},
                               {"type", e.Type},
                               {"timestamp", e.Timestamp},
                               {"ring_stage", e.RingStage},
                               {"attacker_hash", attacker},
                               {"attacker_name", nameOf(attacker)},
                               {"victim_hash", e.VictimHash},
                               {"victim_name", nameOf(e.VictimHash)},
                               {"weapon", e.Weapon},
                               {"weapon_name", e.Weapon},
                               {"damage", e.Damage},
                               {"team_id", team}});
  }
  return out;
}

// Adds up each weapon over all players, then ranks by damage and after that by kills. With 300 and
// 200 from two players a weapon totals 500 and stands above one with 400.
base::List realtimeWeaponRows(const matchstate::Snapshot& s) {
  std::map<std::string, matchstate::WeaponStats> totals;
  for (const auto& [hash, p] : s.Players)
    for (const auto& [name, w] : p.Weapons) {
      auto& t = totals[name];
      matchstate::addSaturating(t.Damage, w.Damage);
      matchstate::addSaturating(t.Kills, w.Kills);
      matchstate::addSaturating(t.Knockdowns, w.Knockdowns);
      matchstate::addSaturating(t.ShotsFired, w.ShotsFired);
    }
  std::vector<std::pair<std::string, matchstate::WeaponStats>> sorted(totals.begin(), totals.end());
  // The sort has to be stable, or weapons equal in both damage and kills could lose their name
  // order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second.Damage != b.second.Damage) return a.second.Damage > b.second.Damage;
    return a.second.Kills > b.second.Kills;  // names stay in byte order from the map
  });
  base::List out;
  out.reserve(sorted.size());
  for (const auto& [name, w] : sorted)
    out.emplace_back(base::Map{{"weapon", name},
                               {"damage", w.Damage},
                               {"kills", w.Kills},
                               {"knockdowns", w.Knockdowns},
                               {"shots_fired", w.ShotsFired}});
  return out;
}

}  // namespace velmora::matchdata
