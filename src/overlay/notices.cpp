/*
 * Turns game events into notice maps and broadcasts them to the overlay pages. handleLiveEvent
 * drives the rest: it signals the HUD, clears the notice state at match setup, sends the notice
 * from eventNotice, then those from hudNotices, and leaves match points to a points run that ends
 * in matchPointNotices. What has already been announced is kept in the hub's HUDMatchNotices,
 * which is read and changed inside WithHUDMatch and starts over when the MatchID changes. The live
 * copy, the points and the tournament context come through Feeds and are fetched before that state
 * is entered.
 */
#include "overlay/notices.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/convert.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "matchstate/session.h"
#include "overlay/hub.h"

namespace velmora::overlay {

namespace {

// mapOf returns references and describeSquadElimination keeps a pointer, so the empty fallback has
// to outlive every call.
const base::Map kEmpty;

// A missing key and a value that is not a map both give kEmpty, so callers can look up names
// without checks. Otherwise the reference points into data and is valid only as long as data is.
const base::Map& mapOf(const base::Map& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end()) return kEmpty;
  if (const auto* m = it->second.IfMap()) return *m;
  return kEmpty;
}

// A name from the event in its default text form; missing gives "不明".
std::string nameText(const base::Map& obj, std::string_view key) {
  auto it = obj.find(key);
  // Null counts as missing, but a name that is present and blank does not get the fallback.
  if (it == obj.end() || it->second.IsNull()) return "不明";
  return base::FormatValue(it->second);
}

// Callers add their keys on top and may replace these; the champion notice does so with its
// duration.
base::Map baseNotice(int64_t nowMillis) {
  return base::Map{{"timestamp", nowMillis}, {"duration", kNoticeDuration}};
}

}  // namespace

// This is an allow list: an event type added later causes no HUD refresh until it is named here.
bool hudTrigger(liveapi::EventType type) {
  using liveapi::EventType;
  switch (type) {
    case EventType::MatchSetup:
    case EventType::GameStateChanged:
    case EventType::MatchStateEnd:
    case EventType::CharacterSelected:
    case EventType::PlayerConnected:
    case EventType::PlayerDisconnected:
    case EventType::PlayerDamaged:
    case EventType::PlayerKilled:
    case EventType::PlayerDowned:
    case EventType::PlayerAssist:
    case EventType::PlayerRevive:
    case EventType::PlayerRespawnTeam:
    case EventType::SquadEliminated:
    case EventType::RingStartClosing:
    case EventType::RingFinishedClosing:
    case EventType::InventoryPickUp:
    case EventType::InventoryDrop:
    case EventType::InventoryUse:
    case EventType::ObserverSwitched: return true;
    default: return false;
  }
}

std::string hudTeamLabel(const std::string& teamName, int64_t teamID, const matchstate::Snapshot* live) {
  // Trimming only decides whether the name is blank; the name itself is returned with its spaces.
  if (!base::TrimSpace(teamName).empty()) return teamName;
  // Without a live copy, raw id 5 gives "チーム 4".
  int64_t display = live ? matchstate::DisplayTeamID(teamID, live->PlaylistName, live->Map) : teamID - 1;
  return fmt::format("チーム {}", display);
}

void describeSquadElimination(const liveapi::Event& event, base::Map& notice, const SnapshotFn& live) {
  auto it = event.Data.find("players");
  if (it == event.Data.end()) return;
  const auto* players = it->second.IfList();
  // Each early return leaves the notice as it came, so the caller must fill in a general title and
  // message first.
  if (!players || players->empty()) return;
  const base::Map* first = players->front().IfMap();
  if (!first) first = &kEmpty;
  int64_t team = base::anyInt(base::member(*first, "teamId"));
  std::optional<matchstate::Snapshot> copy = live ? live() : std::nullopt;
  // snap points into copy, which therefore has to stay in scope until the end of the function.
  const matchstate::Snapshot* snap = copy ? &*copy : nullptr;
  std::string label = hudTeamLabel(base::textOrEmpty(base::member(*first, "teamName")), team, snap);
  int64_t placement = base::anyInt(base::member(event.Data, "placement"));
  // The event's own placement wins. Only when it is below 1 does the first player of that team
  // with a positive FinalPlacement supply it.
  if (placement < 1 && snap) {
    for (const auto& [_, p] : snap->Players) {
      if (p.TeamID == team && p.FinalPlacement > 0) {
        placement = p.FinalPlacement;
        break;
      }
    }
  }
  notice["title"] = label + " 全滅";
  notice["team_name"] = label;
  notice["message"] = label + " が全滅";
  // With an unknown placement the notice has no "placement" key and keeps the plain message. With
  // placement 3, "チーム 4" gives "チーム 4 が全滅（3位）".
  if (placement >= 1) {
    notice["placement"] = placement;
    notice["message"] = fmt::format("{} が全滅（{}位）", label, placement);
  }
}

std::optional<base::Map> eventNotice(const liveapi::Event& event, const SnapshotFn& live, int64_t nowMillis) {
  base::Map n = baseNotice(nowMillis);
  const liveapi::EventType kind = event.kind();
  if (kind == liveapi::EventType::PlayerKilled) {
    const base::Map* credited = &mapOf(event.Data, "awardedTo");
    // The kill goes to "awardedTo", and to "attacker" only when that map is missing or empty. If
    // both are, the name and team texts become "不明".
    if (credited->empty()) credited = &mapOf(event.Data, "attacker");
    const base::Map& victim = mapOf(event.Data, "victim");
    std::string who = nameText(*credited, "name");
    n["type"] = "kill";
    n["title"] = "キル";
    n["message"] = fmt::format("{} が {} を撃破", who, nameText(victim, "name"));
    n["player_name"] = who;
    n["team_name"] = nameText(*credited, "teamName");
    n["accent"] = "gold";
  } else if (kind == liveapi::EventType::SquadEliminated) {
    n["type"] = "squad_eliminated";
    n["title"] = "チーム全滅";
    n["message"] = "チームが全滅";
    n["accent"] = "red";
    // Has to follow the general texts above, because it overwrites them when the event names a
    // player and leaves them alone otherwise.
    describeSquadElimination(event, n, live);
  } else if (kind == liveapi::EventType::PlayerRespawnTeam) {
    n["type"] = "respawn";
    n["title"] = "リスポーン";
    n["message"] = fmt::format("{} がチームメイトをリスポーン", nameText(mapOf(event.Data, "player"), "name"));
    n["accent"] = "cyan";
  } else {
    return std::nullopt;
  }
  return n;
}

base::Map testNotice(const std::string& requested, int64_t nowMillis) {
  std::string type = requested.empty() ? "squad_eliminated" : requested;
  base::Map n = baseNotice(nowMillis);
  // The requested type is passed through unchecked: one with no branch below keeps its own type
  // but shows the squad elimination texts.
  n["type"] = type;
  n["title"] = "チーム 1 全滅";
  n["message"] = "チーム 1 が全滅";
  n["team_name"] = "チーム 1";
  n["accent"] = "red";
  if (type == "respawn") {
    n["title"] = "リスポーン";
    n["message"] = "Test_Player が Test_Mate をリスポーン";
    n["accent"] = "cyan";
  } else if (type == "kill_leader") {
    n["title"] = "キルリーダー";
    n["message"] = "Test_Player がキルリーダー / 7キル";
    n["kills"] = 7;
    n["accent"] = "gold";
  } else if (type == "kill_milestone") {
    n["title"] = "5キル";
    n["message"] = "Test_Player が5キル到達";
    n["kills"] = 5;
    n["accent"] = "gold";
  }
  return n;
}

namespace {

// A team that reached the threshold in the held match.
struct MatchPointCandidate {
  // The raw TeamID, not the display number; it is the key under which the team is marked as
  // announced.
  int64_t team;
  std::string name;
  int64_t total;
};

// The teams of the live copy that reach the threshold in this match. The tournament
// first, since a match of no tournament needs no live points at all; a failure of
// either skips the match point.
std::vector<MatchPointCandidate> matchPointCandidates(const matchstate::Snapshot& copy, bool mixtape,
                                                      int64_t threshold, const Feeds& feeds) {
  std::vector<MatchPointCandidate> out;
  // A threshold below 1 turns match points off.
  if (threshold < 1 || !feeds.points || !feeds.prior) return out;
  auto prior = feeds.prior(base::Context::Background(), &copy);
  // Without a tournament an empty result stands in, so feeds.points is not called; the null prior
  // then ends the function on the next line.
  auto live = prior && *prior ? feeds.points() : base::Result<matchstate::LivePoints>(matchstate::LivePoints{});
  if (!live || !prior || !*prior) return out;
  for (const auto& t : hudTeams(&copy, live->Results, prior->get(), mixtape, threshold)) {
    // A team that reached the threshold in earlier games is left out. At a threshold of 50, a
    // flagged team with 45 prior points is taken, while one that came in with 50 is not.
    if (t.InMatch && t.MatchPoint && t.PriorPoints < threshold) out.push_back({t.TeamID, t.Name, t.TotalPoints});
  }
  return out;
}

// The notice state belongs to the copy's match.
void followMatch(HUDMatchNotices& st, const matchstate::Snapshot& copy) {
  // Has to run before any other use of the state: a different MatchID discards the leader, the
  // announced teams and the champion flag together, so nothing from the last match silences a
  // notice in this one.
  if (st.matchID == copy.MatchID) return;
  st = HUDMatchNotices{};
  st.matchID = copy.MatchID;
}

// The match point notices of the candidates not announced yet in this match.
void announceMatchPoints(HUDMatchNotices& st, const std::vector<MatchPointCandidate>& candidates,
                         int64_t threshold, int64_t nowMillis, std::vector<base::Map>& out) {
  for (const auto& c : candidates) {
    // emplace fails for a team already in the map, which limits each team to one notice per match,
    // whichever of the two callers found it.
    if (!st.matchPoint.emplace(c.team, true).second) continue;
    base::Map n = baseNotice(nowMillis);
    n["type"] = "match_point";
    n["title"] = c.name + " マッチポイント到達";
    n["message"] = fmt::format("総合 {}pt（マッチポイント {}pt）", c.total, threshold);
    n["team_name"] = c.name;
    n["points"] = c.total;
    n["accent"] = "gold";
    out.push_back(std::move(n));
  }
}

}  // namespace

std::vector<base::Map> hudNotices(Hub& hub, const liveapi::Event& event, const Settings& settings,
                                  const Feeds& feeds, int64_t nowMillis, MatchPoints matchPoints) {
  std::vector<base::Map> out;
  const liveapi::EventType kind = event.kind();
  if (kind == liveapi::EventType::RingStartClosing) {
    int64_t stage = base::anyInt(base::member(event.Data, "stage"));
    int64_t s = 0;
    if (auto it = event.Data.find("shrinkDuration"); it != event.Data.end()) {
      // A fractional duration is cut, not rounded: 89.9 becomes 89 and is shown as "1:29". A
      // missing one stays 0 and selects the general message.
      s = it->second.IsDouble() ? base::TruncateToInt64(it->second.AsDouble()) : base::anyInt(it->second);
    }
    base::Map n = baseNotice(nowMillis);
    n["type"] = "ring";
    n["title"] = fmt::format("リング {} 縮小開始", stage);
    n["message"] = s > 0 ? fmt::format("{}:{:02} で縮小完了", s / 60, s % 60) : std::string("リングの縮小が始まりました");
    n["ring_stage"] = stage;
    n["duration_seconds"] = s;
    n["accent"] = "cyan";
    out.push_back(std::move(n));
    return out;
  }
  const bool kill = kind == liveapi::EventType::PlayerKilled;
  const bool elimination = kind == liveapi::EventType::SquadEliminated;
  const bool end = kind == liveapi::EventType::MatchStateEnd;
  if (!kill && !elimination && !end) return out;
  std::optional<matchstate::Snapshot> copy = feeds.live ? feeds.live() : std::nullopt;
  // Without a live copy nothing is announced and the notice state stays untouched.
  if (!copy) return out;
  const bool mixtape = !matchstate::DetectMixtapeMode(copy->PlaylistName, copy->Map).empty();

  // Worked out before the lock, since the points and the earlier games take their time.
  const int64_t threshold = settings.HudMatchPoint;
  std::vector<MatchPointCandidate> candidates;
  // With OnTask the list stays empty, so announceMatchPoints below adds nothing. The end of a
  // match looks for no new match points either.
  if (matchPoints == MatchPoints::WithEvent && !end) candidates = matchPointCandidates(*copy, mixtape, threshold, feeds);

  // The lambda works on locals by reference and fills out, so it must have finished when
  // WithHUDMatch returns. Checking and marking happen in one visit to the state.
  hub.WithHUDMatch([&](HUDMatchNotices& st) {
    followMatch(st, *copy);
    if (kill) {
      const matchstate::Player* best = nullptr;
      for (const auto& [_, p] : copy->Players) {
        // Ids up to 1 cannot lead; they would come out as team 0 or lower under the raw id minus 1
        // rule.
        if (p.TeamID <= 1) continue;
        // On equal kills the present leader is preferred, whatever the map order. If A leads with
        // 5 and B also reaches 5, A remains best; B takes over at 6.
        if (!best || p.Kills > best->Kills ||
            (p.Kills == best->Kills && p.NucleusHash == st.leaderHash && best->NucleusHash != st.leaderHash)) {
          best = &p;
        }
      }
      if (best && best->NucleusHash == st.leaderHash) {
        // The leader's further kills raise the mark a rival must beat, without a new notice.
        st.leaderKills = best->Kills;
      } else if (best && best->Kills >= 3 && best->Kills > st.leaderKills) {
        // A new leader needs at least 3 kills and strictly more than the stored count, which also
        // holds when the old leader is no longer in the copy.
        st.leaderHash = best->NucleusHash;
        st.leaderKills = best->Kills;
        base::Map n = baseNotice(nowMillis);
        n["type"] = "kill_leader";
        n["title"] = "キルリーダー";
        n["message"] = fmt::format("{} がキルリーダー / {}キル", best->Name, best->Kills);
        n["kills"] = best->Kills;
        n["player_name"] = best->Name;
        n["team_name"] = hudTeamLabel(best->TeamName, best->TeamID, &*copy);
        n["character"] = best->Character;
        n["accent"] = "gold";
        out.push_back(std::move(n));
      }
    }
    announceMatchPoints(st, candidates, threshold, nowMillis, out);
    // The champion is announced at most once per match and not in mixtape modes.
    if (mixtape || st.champion || !(elimination || end)) return;
    // Empty results, no prior and threshold 0 are enough here: only presence, living players,
    // names and kills are read from the views.
    std::vector<HUDTeamView> views = hudTeams(&*copy, {}, nullptr, mixtape, 0);
    int64_t inMatch = 0, alive = 0;
    for (const auto& t : views) {
      if (!t.InMatch) continue;
      ++inMatch;
      if (t.Alive > 0) ++alive;
    }
    int64_t winner = hudWinner(*copy, views, mixtape);
    // An elimination crowns a known winner only once at most one team has living players; the end
    // of the match does so whatever that count is.
    if (winner == 0 || !(alive <= 1 || end)) return;
    for (const auto& t : views) {
      if (t.TeamID != winner) continue;
      // Set only when the winner is found among the views, so a later event can try again if it
      // was not.
      st.champion = true;
      base::Map n = baseNotice(nowMillis);
      n["type"] = "champion";
      n["title"] = t.Name + " チャンピオン";
      n["message"] = fmt::format("{} がチャンピオン / {}キル", t.Name, t.Kills);
      n["team_name"] = t.Name;
      n["kills"] = t.Kills;
      // Replaces the usual 5200, so this notice carries a longer duration than the others.
      n["duration"] = int64_t{7000};
      n["accent"] = "gold";
      out.push_back(std::move(n));
      break;
    }
  });
  return out;
}

std::vector<base::Map> matchPointNotices(Hub& hub, const Settings& settings, const Feeds& feeds, int64_t nowMillis) {
  std::vector<base::Map> out;
  const int64_t threshold = settings.HudMatchPoint;
  if (threshold < 1 || !feeds.live) return out;
  // Takes a fresh copy, so a run that serves several events sees the match as it stands when the
  // run executes.
  std::optional<matchstate::Snapshot> copy = feeds.live();
  if (!copy) return out;
  const bool mixtape = !matchstate::DetectMixtapeMode(copy->PlaylistName, copy->Map).empty();
  auto candidates = matchPointCandidates(*copy, mixtape, threshold, feeds);
  // Returning here leaves the notice state alone, even if the match has changed.
  if (candidates.empty()) return out;
  hub.WithHUDMatch([&](HUDMatchNotices& st) {
    followMatch(st, *copy);
    announceMatchPoints(st, candidates, threshold, nowMillis, out);
  });
  return out;
}

Feeds programFeeds(std::shared_ptr<Hub> hub, const matchstate::PointSources& sources) {
  Feeds f;
  f.db = sources.db;
  // Without a recorder live stays empty, and of the HUD notices only the ring notice can still be
  // made.
  if (sources.recorder) {
    f.live = [recorder = sources.recorder] { return recorder->LivePlayers(); };
  }
  // The sources are captured by value, so the feed does not depend on the caller's object.
  f.points = [sources] { return matchstate::RealtimePointResults(sources); };
  // The hub keeps the feeds of a points run it was asked for: they hold it weakly.
  f.prior = [weak = std::weak_ptr<Hub>(hub), db = sources.db, candidate = sources.candidate,
             scores = sources.scores](const base::Context& ctx,
                                      const matchstate::Snapshot* snap) -> base::Result<HUDPriorPtr> {
    auto hub = weak.lock();
    // A hub that is gone gives a successful null, which matchPointCandidates treats as having no
    // tournament.
    if (!hub) return HUDPriorPtr{};
    return hudPriorFor(ctx, *hub, db.get(), candidate, snap, scores.get());
  };
  return f;
}

void handleLiveEvent(Hub& hub, const liveapi::Event& event, const Feeds& feeds) {
  std::shared_ptr<const Settings> settings = hub.CurrentSettings();
  const liveapi::EventType kind = event.kind();
  if (kind == liveapi::EventType::ObserverSwitched) hub.Broadcast(base::Map{{"type", "observer_update"}}, 1);
  // The signals and the reset come before the EventNotifications check: the HUD refreshes with
  // notices off, and a match set up meanwhile still starts with clean state.
  if (hudTrigger(kind)) hub.SignalHUD();
  if (kind == liveapi::EventType::MatchSetup) {
    hub.DropHUDPoints();
    hub.ResetHUDNotices();
  }
  if (!settings->EventNotifications) return;
  int64_t now = base::UnixMillis(base::Now());
  // The event's own notice changes no state: it is built only for pages that listen.
  if (hub.ClientCount(0) > 0)
    if (auto n = eventNotice(event, feeds.live, now)) hub.Broadcast(*n, 0);
  // Runs even when no page listens, because it also keeps the leader and champion state up to
  // date.
  std::vector<base::Map> notices = hudNotices(hub, event, *settings, feeds, now, MatchPoints::OnTask);

  // The match points of kills and eliminations are worked out by the HUD's debounced
  // points run, after this event's own notices: with the event when no run started
  // within the gap, else once at its end for every event inside it. A champion and
  // the end of the match wait for the runs asked for before them (and for this
  // event's), so that their order stays: match point, then champion.
  const bool points = (kind == liveapi::EventType::PlayerKilled || kind == liveapi::EventType::SquadEliminated) &&
                      settings->HudMatchPoint >= 1 && feeds.live && feeds.points && feeds.prior;
  auto request = [&] {
    // A pending run reads the live copy when it executes, so it covers this event too.
    if (hub.HUDPointsPending()) return;
    // The feeds are copied because the run can outlast this call; hub is held by reference and
    // must outlive the run.
    hub.RequestHUDPoints([&hub, feeds = std::make_shared<const Feeds>(feeds)] {
      // Settings are read again, since notices or the threshold may have changed since the
      // request.
      std::shared_ptr<const Settings> current = hub.CurrentSettings();
      if (!current->EventNotifications) return;
      for (const auto& n : matchPointNotices(hub, *current, *feeds, base::UnixMillis(base::Now()))) hub.Broadcast(n, 0);
    });
  };
  // at() needs the key to exist, so every notice built by hudNotices must set "type".
  const bool crowned = std::any_of(notices.begin(), notices.end(),
                                   [](const base::Map& n) { return n.at("type") == base::Value("champion"); });
  if (crowned || kind == liveapi::EventType::MatchStateEnd) {
    // The request has to precede the flush. If an elimination both brings a team to match point
    // and decides the match, the flush sends the match point first and the champion follows. At
    // MatchStateEnd points is false, so only earlier requests are flushed.
    if (points) request();
    hub.FlushHUDPoints();
    for (const auto& n : notices) hub.Broadcast(n, 0);
    return;
  }
  for (const auto& n : notices) hub.Broadcast(n, 0);
  if (points) request();
}

}  // namespace velmora::overlay
