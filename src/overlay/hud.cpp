/*
 * Turns a match snapshot, scored results and the tournament's earlier games into the JSON members
 * of the HUD document. Data flows one way: hudPriorFor loads and scores the earlier games,
 * hudTeams merges them with the snapshot and the live results into ranked team views, and
 * writeHUDPayload writes those views out. The observer card, the counts of living teams and
 * hudWinner read the same ranked list, so it has to be built before any of them is written. Team
 * ids of 1 and below are left out wherever teams are collected, so they get no rank, no points and
 * no win. The writers emit complete JSON values and rely on the caller having opened the
 * surrounding object or key.
 */
#include "overlay/hud.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/numbers.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "overlay/hub.h"
#include "points/match_points_store.h"
#include "tournament/tournament.h"
#include "points/score_cache.h"

namespace velmora::overlay {

namespace {

// The views point at string literals in slotTable, which live as long as the program, so a Slot
// owns no text.
struct Slot {
  std::string_view id;
  std::vector<std::string_view> keywords;
};

// The inventory slots in output order; the first slot with a keyword found in the
// lower-cased item name takes the item.
const std::array<Slot, 11>& slotTable() {
  // The table order does two jobs: it sets the output order and decides which slot wins when a
  // name contains keywords of two slots. Keywords must be written in lower case, because they are
  // compared with a lower-cased name. A new slot also needs the array sizes here and in
  // hudInventory raised together.
  static const std::array<Slot, 11> table = {{
      {"backpack", {"backpack", "バックパック"}},
      {"knockdownshield", {"knockdown shield", "knockdownshield", "ノックダウンシールド"}},
      {"phoenixkit", {"phoenix", "フェニックス"}},
      {"ultimateaccelerant", {"ultimate accelerant", "アルティメット促進剤"}},
      {"medkit", {"med kit", "medkit", "医療キット"}},
      {"syringe", {"syringe", "注射器"}},
      {"shieldbattery", {"shield battery", "シールドバッテリー"}},
      {"shieldcell", {"shield cell", "シールドセル"}},
      {"thermitgrenade", {"thermite", "テルミット"}},
      {"fraggrenade", {"frag", "フラグ"}},
      {"arcstar", {"arc star", "arcstar", "アークスター"}},
  }};
  return table;
}

// Map names when the map settings have none: the first prefix that begins the
// lower-cased map code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMapNames = {{
    {"mp_rr_canyonlands", "KINGS CANYON"},
    {"mp_rr_desertlands", "WORLD'S EDGE"},
    {"mp_rr_olympus", "OLYMPUS"},
    {"mp_rr_tropic_island", "STORM POINT"},
    {"mp_rr_divided_moon", "BROKEN MOON"},
    {"mp_rr_district", "E-DISTRICT"},
}};

// The level written in a backpack's or shield's name ("Lv.3", "Level 2", "レベル4").
int64_t itemLevel(const std::string& name) {
  // Case is ignored and blanks may stand between the word and the digit, so "LEVEL 2" and "lv 4"
  // both match. Digits outside 1 to 5 do not match: "Backpack Lv.9" ends up at level 1, the same
  // as a name without a level.
  static const RE2 pattern(R"((?i)(?:level|lv\.?|レベル)\s*([1-5]))");
  std::string digit;
  if (RE2::PartialMatch(name, pattern, &digit) && digit.size() == 1) return digit[0] - '0';
  return 1;
}

// Finds or creates the view of a team, so the snapshot, the live results and the earlier games can
// each be the first to mention it. References into a std::map stay valid while other teams are
// added.
HUDTeamView& teamFor(std::map<int64_t, HUDTeamView>& teams, int64_t id) {
  auto [it, added] = teams.try_emplace(id);
  if (added) {
    it->second.TeamID = id;
    // A provisional display number, one below the id. hudTeams replaces it for teams with players
    // in the snapshot; a team known from results or earlier games alone keeps it.
    it->second.DisplayTeamID = id - 1;
  }
  return it->second;
}

// Shared by the team lists and the observer card, so a player has the same shape in both places.
void writePlayer(base::JsonWriter& w, const HUDPlayerView& p) {
  w.BeginObject();
  w.Key("hash").String(p.Hash);
  w.Key("name").String(p.Name);
  w.Key("character").String(p.Character);
  w.Key("status").String(p.Status);
  w.Key("health").Int(p.Health);
  w.Key("max_health").Int(p.MaxHealth);
  w.Key("shield").Int(p.Shield);
  w.Key("shield_max").Int(p.ShieldMax);
  w.Key("kills").Int(p.Kills);
  w.Key("assists").Int(p.Assists);
  w.Key("damage").Int(p.Damage);
  w.EndObject();
}

// Derives the ring phase from the last ring event and the given time, not from a stored state. The
// same snapshot therefore changes from "closing" to "waiting" merely because now has moved past
// the computed end.
void writeRing(base::JsonWriter& w, const matchstate::Snapshot& s, base::TimePoint now) {
  int64_t stage = s.RingStage;
  std::string phase = "none";
  std::optional<std::pair<int64_t, double>> closing;  // ends at (Unix ms), shrink seconds
  // Without a ring event the stage comes from the snapshot and the phase stays "none"; once there
  // is one, the last event's stage replaces it.
  if (!s.Rings.empty()) {
    const matchstate::RingEvent& last = s.Rings.back();
    stage = last.Stage;
    phase = "waiting";
    // A NaN shrink time fails the comparison with zero, so it ends in "waiting" and never reaches
    // the conversion.
    if (last.Type == "start_closing" && last.ShrinkDuration > 0) {
      // The end in Unix nanoseconds, worked out in 128 bits: the game's time stamp and
      // shrink time may be anything.
      const __int128 end = __int128{last.Timestamp} * 1'000'000'000 +
                           base::SecondsToDuration(last.ShrinkDuration).count();
      // The comparison is strict: at the exact end the ring is already "waiting". An event 30 s
      // old with a shrink time of 90 s is closing for 60 s more.
      if (__int128{std::chrono::nanoseconds(now.time_since_epoch()).count()} < end) {
        phase = "closing";
        // Integer division cuts toward zero, which would round a negative end up. An end of
        // -1,500,000 ns divides to -1 with a remainder, and the subtraction makes it -2 ms.
        const __int128 endMillis = end / 1'000'000 - (end % 1'000'000 < 0 ? 1 : 0);  // toward the past
        // Seconds near the int64 limit no longer fit in 64 bits as milliseconds, so the value is
        // clamped before the narrowing cast.
        closing = std::pair{static_cast<int64_t>(std::clamp<__int128>(endMillis, INT64_MIN, INT64_MAX)),
                            last.ShrinkDuration};
      }
    }
  }
  w.BeginObject();
  w.Key("stage").Int(stage);
  w.Key("phase").String(phase);
  // Both clock members appear together and only while closing; in the other phases the keys are
  // absent, not zero.
  if (closing) {
    w.Key("closing_ends_at").Int(closing->first);
    w.Key("shrink_duration").Double(closing->second);
  }
  w.EndObject();
}

// Writes the card of the watched player, joining the observer's view with the team list from
// hudTeams. Exactly one JSON value is written on each path, as the caller has already written the
// key.
void writeObserver(base::JsonWriter& w, const matchstate::Snapshot& s, const std::vector<HUDTeamView>& teams,
                   const std::string& hash) {
  const matchstate::ObserverView* view = nullptr;
  // Searching from the back picks the last matching entry. An empty hash matches at once and so
  // takes the last view of all.
  for (auto it = s.ObserverViews.rbegin(); it != s.ObserverViews.rend(); ++it) {
    if (hash.empty() || it->ObserverHash == hash) {
      view = &*it;
      break;
    }
  }
  if (!view) {
    w.Null();
    return;
  }
  // The team can be missing, for example when the target's team id is 1 or below, since hudTeams
  // drops those. The card is then still written from the view itself, with a null player, no
  // teammates and no team_name.
  const HUDTeamView* team = nullptr;
  for (const auto& t : teams) {
    if (t.TeamID == view->TargetTeamID) {
      team = &t;
      break;
    }
  }
  const HUDPlayerView* target = nullptr;
  std::vector<const HUDPlayerView*> mates;
  if (team) {
    for (const auto& p : team->Players) {
      // The first player with the target's hash becomes the target and the others become
      // teammates. If the target is not in the team, the whole team is listed as teammates.
      if (!target && p.Hash == view->TargetHash) target = &p;
      else mates.push_back(&p);
    }
  }
  w.BeginObject();
  w.Key("player");
  if (target) writePlayer(w, *target);
  else w.Null();
  w.Key("observer_hash").String(view->ObserverHash);
  w.Key("observer_name").String(view->ObserverName);
  w.Key("target_hash").String(view->TargetHash);
  w.Key("target_name").String(view->TargetName);
  w.Key("character").String(view->TargetCharacter);
  w.Key("team_id").Int(view->TargetTeamID);
  if (team) w.Key("team_name").String(team->Name);
  w.Key("teammates").BeginArray();
  for (const auto* p : mates) writePlayer(w, *p);
  w.EndArray();
  w.Key("inventory");
  // Looked up by the target's hash alone, so the inventory does not depend on the team having been
  // found.
  writeInventorySlots(w, s, view->TargetHash);
  w.EndObject();
}

// The earlier games of a tournament other than the held match: finished matches with
// a winner, by start time, then id.
constexpr std::string_view kEarlierGamesSQL =
    "SELECT m.id FROM matches m WHERE m.tournament_id = ? AND m.id <> ? AND m.end_timestamp IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM match_players w WHERE w.match_id = m.id AND w.is_winner = 1) "
    "ORDER BY m.start_timestamp, m.id";

}  // namespace

// Adds one game's results to the running totals. Games must be added from oldest to newest,
// because each team's history is appended in call order. The game is counted even if no result
// belongs to a team above 1.
void HUDPrior::addGame(int64_t matchID, const std::vector<points::Result>& results) {
  ++Games;
  // Collects the results per team first, so a team with several results still gets a single
  // history entry for this game.
  std::map<int64_t, HUDGame> game;
  for (const auto& r : results) {
    if (r.TeamID <= 1) continue;
    HUDPriorTeam& team = Teams[r.TeamID];
    // The last non-empty name wins, so a team renamed between games shows its newer name, and a
    // nameless result does not erase it.
    if (!r.TeamName.empty()) team.Name = r.TeamName;
    team.Points += r.TotalPoints;
    auto [it, added] = game.try_emplace(r.TeamID);
    if (added) it->second.MatchID = matchID;
    it->second.Points += r.TotalPoints;
    it->second.Kills += r.Stats.Kills;
    // Zero means no placement is known, so it must not win as the lowest number. Placements 0, 5
    // and 3 give 3.
    if (r.FinalPlacement > 0 && (it->second.Placement == 0 || r.FinalPlacement < it->second.Placement))
      it->second.Placement = r.FinalPlacement;
  }
  for (auto& [id, g] : game) Teams[id].History.push_back(g);
}

// Merges three sources by team id, then derives totals, flags and ranks. A team may come from any
// one of them, so a team from an earlier game is listed even when it has no player in the
// snapshot.
std::vector<HUDTeamView> hudTeams(const matchstate::Snapshot* snap, const std::vector<points::Result>& results,
                                  const HUDPrior* prior, bool mixtape, int64_t threshold) {
  std::map<int64_t, HUDTeamView> teams;
  if (snap) {
    for (const auto& [_, p] : snap->Players) {
      if (p.TeamID <= 1) continue;
      HUDTeamView& t = teamFor(teams, p.TeamID);
      t.InMatch = true;
      t.DisplayTeamID = matchstate::DisplayTeamID(p.TeamID, snap->PlaylistName, snap->Map);
      // Players without a team name are passed over; if several carry one, the last visited sets
      // it.
      if (!p.TeamName.empty()) t.Name = p.TeamName;
      HUDPlayerView v;
      // A downed player still counts in Alive, and Downed is the part of Alive that is down. One
      // downed and one standing player give Alive 2 and Downed 1. The flag is ignored for a player
      // who is not alive.
      if (p.Alive && p.Downed) {
        v.Status = "down";
        ++t.Downed;
      } else {
        v.Status = p.Alive ? "alive" : "dead";
      }
      if (p.Alive) ++t.Alive;
      t.Kills += p.Kills;
      t.Damage += p.DamageDealt;
      // The team takes the best placement among its players, with 0 standing for none yet.
      if (p.FinalPlacement > 0 && (t.Placement == 0 || p.FinalPlacement < t.Placement)) t.Placement = p.FinalPlacement;
      v.Hash = p.NucleusHash;
      v.Name = p.Name;
      v.Character = p.Character;
      v.Health = p.Health;
      v.MaxHealth = p.MaxHealth;
      v.Shield = p.Shield;
      v.ShieldMax = p.ShieldMax;
      v.Kills = p.Kills;
      v.Assists = p.Assists;
      v.Damage = p.DamageDealt;
      v.Squad = p.SquadIndex;
      t.Players.push_back(std::move(v));
    }
  }
  // Live points are summed over a team's results. A team found only here keeps InMatch false,
  // because that flag follows the snapshot's players.
  for (const auto& r : results) {
    if (r.TeamID <= 1) continue;
    HUDTeamView& t = teamFor(teams, r.TeamID);
    t.MatchPoints += r.TotalPoints;
    t.PlacementPoints += r.Breakdown.PlacementPoints;
  }
  if (prior) {
    for (const auto& [id, pt] : prior->Teams) {
      HUDTeamView& t = teamFor(teams, id);
      t.PriorPoints = pt.Points;
      t.History.insert(t.History.end(), pt.History.begin(), pt.History.end());
      // Earlier names only fill a gap; a name from the held match has priority.
      if (t.Name.empty()) t.Name = pt.Name;
    }
  }
  std::vector<HUDTeamView> out;
  out.reserve(teams.size());
  for (auto& [_, t] : teams) {
    // Must run after all sources had their chance to supply a name. It uses the display number, so
    // team id 3 may appear as "Team 2".
    if (t.Name.empty()) t.Name = fmt::format("Team {}", t.DisplayTeamID);
    std::stable_sort(t.Players.begin(), t.Players.end(), [](const HUDPlayerView& a, const HUDPlayerView& b) {
      if (a.Squad != b.Squad) return a.Squad < b.Squad;
      return a.Name < b.Name;
    });
    // These values need the finished sums. A team outside the match has no living player either,
    // so InMatch keeps it from counting as eliminated. A threshold of 0 or less turns match point
    // off; with a threshold of 40, 10 live and 30 earlier points reach it.
    t.TotalPoints = t.MatchPoints + t.PriorPoints;
    t.Eliminated = t.InMatch && t.Alive == 0 && !mixtape;
    t.MatchPoint = threshold > 0 && t.TotalPoints >= threshold;
    out.push_back(std::move(t));
  }
  // Ranks the teams by earlier points before the final sort. The pointers name positions in out,
  // so the ranks have to be written through them before the elements are moved. Teams without
  // earlier points are ranked too; without a context PriorRank stays 0.
  if (prior) {
    std::vector<HUDTeamView*> byPrior;
    for (auto& t : out) byPrior.push_back(&t);
    std::stable_sort(byPrior.begin(), byPrior.end(), [](const HUDTeamView* a, const HUDTeamView* b) {
      if (a->PriorPoints != b->PriorPoints) return a->PriorPoints > b->PriorPoints;
      return a->TeamID < b->TeamID;
    });
    for (size_t i = 0; i < byPrior.size(); ++i) byPrior[i]->PriorRank = static_cast<int64_t>(i + 1);
  }
  // Equal totals go to the team with more kills in the held match, then to the lower id. Ids are
  // unique here, so the order is fixed and no two teams share a rank.
  std::stable_sort(out.begin(), out.end(), [](const HUDTeamView& a, const HUDTeamView& b) {
    if (a.TotalPoints != b.TotalPoints) return a.TotalPoints > b.TotalPoints;
    if (a.Kills != b.Kills) return a.Kills > b.Kills;
    return a.TeamID < b.TeamID;
  });
  for (size_t i = 0; i < out.size(); ++i) out[i].Rank = static_cast<int64_t>(i + 1);
  return out;
}

// Tries three signs of a win in falling priority: a placement of 1, the winners list, then the
// last team standing. The list must come from hudTeams for the same snapshot, as its Placement,
// Alive and InMatch fields are used.
int64_t hudWinner(const matchstate::Snapshot& snap, const std::vector<HUDTeamView>& ranked, bool mixtape) {
  if (mixtape) return 0;
  for (const auto& t : ranked) {
    if (t.InMatch && t.Placement == 1) return t.TeamID;
  }
  // Winners who are not among the players, or whose team id is 1 or below, are skipped, so the
  // first usable entry decides.
  for (const auto& hash : snap.Winners) {
    auto it = snap.Players.find(hash);
    if (it != snap.Players.end() && it->second.TeamID > 1) return it->second.TeamID;
  }
  int64_t inMatch = 0, alive = 0;
  for (const auto& t : ranked) {
    if (!t.InMatch) continue;
    ++inMatch;
    if (t.Alive > 0) ++alive;
  }
  // A match with a single team would otherwise be won from the start, so at least two teams must
  // have taken part.
  if (alive == 1 && inMatch > 1) {
    for (const auto& t : ranked) {
      if (t.InMatch && t.Alive > 0) return t.TeamID;
    }
  }
  return 0;
}

// Sorts item names into fixed slots and merges names that fall into the same one. Items that match
// no keyword are dropped.
std::vector<HUDItemView> hudInventory(const matchstate::Inventory& inventory) {
  const auto& table = slotTable();
  std::array<std::optional<HUDItemView>, 11> slots;
  for (const auto& [name, count] : inventory) {
    if (count <= 0) continue;
    std::string lower = base::ToLowerUnicode(name);
    size_t at = table.size();
    // The outer condition ends the search at the first slot that matched; the break only leaves
    // the keyword loop.
    for (size_t i = 0; i < table.size() && at == table.size(); ++i) {
      for (auto k : table[i].keywords) {
        if (lower.find(k) != std::string::npos) {
          at = i;
          break;
        }
      }
    }
    if (at == table.size()) continue;
    auto& slot = slots[at];
    if (!slot) slot = HUDItemView{std::string(table[at].id), 0, 0};
    // Wearable items show their best level and a quantity of 1, whatever the count: "LEVEL 2
    // backpack" with "Backpack lv 4" gives level 4. Other items add up and keep level 0, so stacks
    // of 4 and 2 shield cells give 6.
    if (table[at].id == "backpack" || table[at].id == "knockdownshield") {
      slot->Level = std::max(slot->Level, itemLevel(name));
      slot->Quantity = 1;
    } else {
      slot->Quantity += count;
    }
  }
  std::vector<HUDItemView> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

// Writes a whole array in every case, so it can follow a key directly.
void writeInventorySlots(base::JsonWriter& w, const matchstate::Snapshot& snap, const std::string& hash) {
  w.BeginArray();
  if (auto inv = snap.Inventories.find(hash); inv != snap.Inventories.end()) {
    for (const auto& item : hudInventory(inv->second)) {
      w.BeginObject();
      w.Key("id").String(item.ID);
      w.Key("level").Int(item.Level);
      w.Key("quantity").Int(item.Quantity);
      w.EndObject();
    }
  }
  w.EndArray();
}

// A failed query, a missing row and a blank name all fall through to the built-in table, so a
// database problem costs the custom name but not the document.
std::string hudMapName(const base::Context& ctx, database::DB* db, const std::string& mapCode) {
  if (db && !mapCode.empty()) {
    // The database is asked for the code exactly as given, while the table below compares a
    // lower-cased copy. COALESCE turns a NULL name into an empty one, which can be scanned into a
    // string.
    auto row = db->QueryRow(ctx, "SELECT COALESCE(display_map_name,'') FROM map_mappings WHERE game_map_name=?",
                            mapCode);
    std::string name;
    if (row && row->Scan(name)) {
      name = base::TrimSpace(name);
      if (!name.empty()) return name;
    }
  }
  std::string lower = base::ToLowerUnicode(mapCode);
  for (const auto& [prefix, display] : kMapNames) {
    if (lower.starts_with(prefix)) return std::string(display);
  }
  // An unknown code is returned in its original spelling, not lower-cased.
  return mapCode;
}

// Reads the tournament and its list of earlier games on every call, builds a cache key from them,
// and scores the games only on a miss. A null result means there is no tournament context, while
// an error means it could not be worked out.
base::Result<HUDPriorPtr> hudPriorFor(const base::Context& ctx, Hub& hub, database::DB* db,
                                      const itemfilter::CandidateFunc& candidate, const matchstate::Snapshot* snap,
                                      points::ScoreCache* scores) {
  if (!db) return HUDPriorPtr{};
  // A held match without a tournament gets no context, even if some tournament is active.
  if (snap && snap->TournamentID == 0) return HUDPriorPtr{};
  auto row = snap ? db->QueryRow(ctx, "SELECT id,name,point_settings FROM tournaments WHERE id=?", snap->TournamentID)
                  : db->QueryRow(ctx, "SELECT id,name,point_settings FROM tournaments WHERE is_active=1 ORDER BY id LIMIT 1");
  if (!row) {
    // No row is an ordinary answer and gives null; other database errors are passed on.
    if (row.error().Is(database::ErrNoRows)) return HUDPriorPtr{};
    return base::Fail(row.error());
  }
  int64_t id = 0;
  std::optional<std::string> name, settingsText;
  if (auto st = row->Scan(id, name, settingsText); !st) return base::Fail(st.error());

  // The held match is excluded by id, because its points already arrive as live results and would
  // otherwise count twice.
  auto games = db->Query(ctx, kEarlierGamesSQL, id, snap ? snap->MatchID : int64_t{0});
  if (!games) return base::Fail(games.error());
  std::vector<int64_t> ids;
  std::vector<std::string> idTexts;
  for (const auto& g : *games) {
    int64_t matchID = 0;
    if (auto st = g.Scan(matchID); !st) return base::Fail(st.error());
    ids.push_back(matchID);
    idTexts.push_back(std::to_string(matchID));
  }
  std::string trimmedName = base::TrimSpace(name.value_or(""));
  // Tournament 7 named "Cup" with games 1 and 2 and settings {} gives "7|[1 2]|{}|Cup". Anything
  // new that affects the scoring or the stored name must join the key, or an old context would be
  // served.
  std::string key = fmt::format("{}|[{}]|{}|{}", id, base::JoinStrings(idTexts, " "),
                                base::TrimSpace(settingsText.value_or("")), trimmedName);
  // A recalculated match or a changed item classification scores differently under the
  // same key: the cache's stamp keeps the context from outliving them.
  if (scores) key += fmt::format("|{}", scores->Stamp());
  if (auto cached = hub.CachedPrior(key)) return cached;

  base::Map settingsRow;
  if (settingsText) settingsRow["point_settings"] = *settingsText;
  else settingsRow["point_settings"] = base::Value();
  tournament::decodePointSettings(settingsRow);
  auto settings = tournament::tournamentSettings(settingsRow["point_settings"]);
  // Invalid settings return here, before any scoring and before the cache is touched.
  if (!settings) return base::Fail(settings.error());

  auto prior = std::make_shared<HUDPrior>();
  prior->TournamentID = id;
  prior->Name = trimmedName;
  itemfilter::CandidateFunc test = candidate ? candidate : itemfilter::CandidateFunc(itemfilter::DefaultIsCandidate);
  for (int64_t matchID : ids) {
    auto results = points::CalculateStoredMatch(scores, ctx, *db, matchID, test, settings->settings);
    if (!results) {
      // A match without data to score is skipped and not counted in Games, though its id stays in
      // the key. Any other error abandons the whole context, so a partial sum is never stored.
      if (results.error().Is(points::ErrMatchDataNotFound)) continue;
      return base::Fail(results.error());
    }
    prior->addGame(matchID, *results);
  }
  // From here on the context is shared as const; games must be added before this point.
  HUDPriorPtr out = std::move(prior);
  hub.StorePrior(std::move(key), out);
  return out;
}

// Writes one complete team object. Ranks and totals are copied from the view, so it has to come
// from a finished hudTeams call.
void writeHUDTeam(base::JsonWriter& w, const HUDTeamView& t) {
  w.BeginObject();
  w.Key("team_id").Int(t.TeamID);
  w.Key("display_team_id").Int(t.DisplayTeamID);
  w.Key("name").String(t.Name);
  w.Key("players").BeginArray();
  for (const auto& p : t.Players) writePlayer(w, p);
  w.EndArray();
  w.Key("alive").Int(t.Alive);
  w.Key("downed").Int(t.Downed);
  w.Key("kills").Int(t.Kills);
  w.Key("damage").Int(t.Damage);
  w.Key("match_points").Int(t.MatchPoints);
  w.Key("placement_points").Int(t.PlacementPoints);
  w.Key("prior_points").Int(t.PriorPoints);
  w.Key("total_points").Int(t.TotalPoints);
  w.Key("placement").Int(t.Placement);
  w.Key("eliminated").Bool(t.Eliminated);
  w.Key("in_match").Bool(t.InMatch);
  w.Key("rank").Int(t.Rank);
  w.Key("prior_rank").Int(t.PriorRank);
  w.Key("match_point").Bool(t.MatchPoint);
  w.Key("history").BeginArray();
  for (const auto& g : t.History) {
    w.BeginObject();
    w.Key("match_id").Int(g.MatchID);
    w.Key("placement").Int(g.Placement);
    w.Key("kills").Int(g.Kills);
    w.Key("points").Int(g.Points);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Builds the team list first, since the observer card, the counts and the winner depend on it,
// then writes the members in a fixed order. Null inputs fall back to defaults or to null and
// inactive members.
void writeHUDPayload(base::JsonWriter& w, const HUDInput& in) {
  // Static, so the references bound to them stay valid and the defaults are built once.
  static const std::vector<points::Result> kNoResults;
  static const Settings kDefaults = defaultOverlaySettings();
  const Settings& s = in.settings ? *in.settings : kDefaults;
  const matchstate::Snapshot* snap = in.snap;
  bool mixtape = snap && !matchstate::DetectMixtapeMode(snap->PlaylistName, snap->Map).empty();
  std::vector<HUDTeamView> teams =
      hudTeams(snap, in.results ? *in.results : kNoResults, in.prior, mixtape, s.HudMatchPoint);
  int64_t aliveTeams = 0, alivePlayers = 0, totalTeams = 0;
  for (const auto& t : teams) {
    // Teams known only from results or earlier games are listed below but not counted as part of
    // the match. Downed players are included in the living.
    if (!t.InMatch) continue;
    ++totalTeams;
    if (t.Alive > 0) ++aliveTeams;
    alivePlayers += t.Alive;
  }

  w.Key("observer");
  if (snap) writeObserver(w, *snap, teams, in.observerHash);
  else w.Null();
  w.Key("server_time").Int(base::UnixMillis(in.now));
  w.Key("settings").BeginObject();
  w.Key("tracker").Bool(s.HudTracker);
  w.Key("match_bar").Bool(s.HudMatchBar);
  w.Key("player").Bool(s.HudPlayer);
  w.Key("inventory").Bool(s.HudInventory);
  // Toasts need both switches: turning event notifications off also turns them off here.
  w.Key("toasts").Bool(s.HudToasts && s.EventNotifications);
  w.Key("side").String(s.HudSide);
  w.Key("scale").Int(s.HudScale);
  w.Key("accent").String(s.HudAccent);
  w.Key("refresh_seconds").Int(s.RefreshSeconds);
  w.EndObject();
  w.Key("tournament").BeginObject();
  w.Key("active").Bool(in.prior != nullptr);
  w.Key("name").String(in.prior ? in.prior->Name : "");
  // A held match is the game after the earlier ones: two earlier games give 3 during a match and 2
  // between matches.
  w.Key("game").Int(in.prior ? in.prior->Games + (snap ? 1 : 0) : 0);
  w.Key("total_games").Int(s.HudTotalGames);
  w.Key("match_point").Int(s.HudMatchPoint);
  w.EndObject();
  w.Key("teams").BeginArray();
  for (const auto& t : teams) writeHUDTeam(w, t);
  w.EndArray();
  w.Key("match").BeginObject();
  w.Key("active").Bool(snap != nullptr);
  // Without a held match the object contains nothing but "active": false, so readers must check
  // that first.
  if (snap) {
    w.Key("ended").Bool(snap->EndTimestamp != 0);
    w.Key("match_id").Int(snap->MatchID);
    w.Key("map_name").String(snap->Map);
    w.Key("playlist_name").String(snap->PlaylistName);
    w.Key("game_state").String(snap->GameState);
    w.Key("is_mixtape").Bool(mixtape);
    w.Key("ring");
    writeRing(w, *snap, in.now);
    w.Key("alive_teams").Int(aliveTeams);
    w.Key("alive_players").Int(alivePlayers);
    w.Key("total_teams").Int(totalTeams);
    w.Key("winner_team_id").Int(hudWinner(*snap, teams, mixtape));
    if (in.mapDisplay) w.Key("map_display").String(*in.mapDisplay);
  }
  w.EndObject();
}

}  // namespace velmora::overlay
