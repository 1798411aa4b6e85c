// Manager: the automatic camera. It points the organiser's observer client at the
// fighting players by itself, from the game's damage, knock-down, kill, revive,
// respawn and observer events, by sending the game "changeCam" requests.
//
// Policy in short: a new fight takes the camera only after the team on screen has
// been quiet for 15 s and the cooldown since the last switch has passed; within the
// team on screen the camera moves to the teammate who is dealing damage (the one
// nearest the fight first); when the player on screen is knocked down it moves at
// once to a living teammate; an operator's own switch is respected for the cooldown.
// A switch counts only once the game confirms it with an observer event; the first
// confirmation tells which observer client the camera controls.
//
// Settings ("auto_camera_settings.json"): "enabled", "target" ("attacker" or
// "victim"), "cooldown_seconds" (1..60) and "minimum_damage" (1..500).
//
// Threading: one lock guards everything. HandleEvent runs on the game connection's
// reader task and holds the lock for its whole run; the request to the game is only
// handed to the sender (the program's sender queues it on the game link, so no write
// happens under the lock). The roster and team providers are called with the lock held
// (they take the recorder's read lock: camera lock first, never the reverse).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "liveapi/event.h"

namespace velmora::autocamera {

using TimePoint = std::chrono::system_clock::time_point;

// The camera's view of the game link.
class RequestSender {
 public:
  virtual ~RequestSender() = default;
  // The encoded request of the named action with its fields, or an error.
  virtual base::Result<std::string> BuildRequest(std::string_view action, const base::Map& fields) const = 0;
  // Whether the encoded request was handed to the game (the program's sender queues it
  // on the game link and returns at once; ctx bounds a sender that writes itself).
  virtual bool SendRequest(const base::Context& ctx, std::string_view bytes) = 0;
};

// One roster entry of the held match.
struct Player {
  std::string Hash;
  std::string Name;
  int64_t TeamID = 0;  // raw team id
  int64_t SquadIndex = 0;
  bool Alive = false;
  bool Disconnected = false;
};

struct Position {
  double X = 0, Y = 0, Z = 0;
};

// What the camera remembers of one player seen in the events.
struct Activity {
  Player player;
  Position position;
  TimePoint positionAt{};  // zero when no position is known
  TimePoint damageAt{};    // when the player last dealt damage; zero when never
  TimePoint seenAt{};
  int64_t damage = 0;      // that last hit
  int64_t combatTeam = 0;  // display team at that hit
};

struct PlayerIdentity {
  std::string Hash;
  std::string Name;
};

// The team on screen is held this long after its last damage (or after it was taken
// over); until then a fight elsewhere does not take the camera.
inline constexpr std::chrono::seconds kTeamHold{15};

// Display team number of a raw team id.
using TeamMap = std::function<int64_t(int64_t)>;
// The players of the held match.
using RosterFunc = std::function<std::vector<Player>()>;
using Clock = std::function<TimePoint()>;

// A refused settings change; its text names the problem for the operator.
inline const base::ErrorKind ErrValidation{"auto camera settings refused"};

// The settings a loaded file value gives: defaults for every missing or bad member,
// unknown members dropped. v may be null.
base::Map NormalizeLoaded(const base::Value* v);
// A loose value as an exact int64: a trimmed text in canonical decimal form, a number
// as written in base 10, an int64, or a whole double in range; anything else is not.
std::pair<int64_t, bool> ExactInteger(const base::Value& v);
// Player identity: equal hashes when both are non-empty, else equal names ignoring case
// when both are non-empty (all four trimmed).
bool SamePlayer(std::string_view hashA, std::string_view nameA, std::string_view hashB, std::string_view nameB);

class Manager {
 public:
  // Loads the settings file (defaults for whatever is missing or bad) and writes it
  // back normalised; a failed write is logged. Never fails. sender, teamMap and roster
  // may be absent.
  Manager(std::filesystem::path path, std::shared_ptr<RequestSender> sender, base::LoggerPtr logger, TeamMap teamMap,
          RosterFunc roster);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the current settings.
  base::Map SettingsSnapshot() const;
  // Applies some of the four settings: unknown keys, then each present key in turn,
  // are checked (an ErrValidation error names the first problem); the file is written
  // before the change takes effect. Disabling forgets all runtime state.
  base::Status Update(const base::Map& patch);
  // Feeds one game event (its type and data) to the camera.
  void HandleEvent(const base::Context& ctx, liveapi::EventType type, const base::Map& data);
  // The same, for a type given by its full message name.
  void HandleEvent(const base::Context& ctx, std::string_view type, const base::Map& data) {
    HandleEvent(ctx, liveapi::EventTypeOf(type), data);
  }
  // What the camera is doing, for the dashboard.
  base::Map Status();

  // Replaces the time source (tests).
  void SetClock(Clock clock);

 private:
  TimePoint currentTime() const;
  bool enabledLocked() const;
  int64_t combatTeamID(int64_t raw) const;
  std::chrono::nanoseconds cooldownLocked() const;
  void clearRuntimeLocked();

  // Fight tracking.
  void capturePositionsLocked(const base::Map& data, TimePoint t);
  Activity* rememberPlayerLocked(const base::Value& player, TimePoint t);
  Activity* activityForLocked(std::string_view hash, std::string_view name);
  void recordCombatLocked(const base::Value& attacker, const base::Value& victim, int64_t a, int64_t v,
                          int64_t damage, TimePoint t);
  bool eligibleInRosterLocked(std::string_view hash, std::string_view name, const std::vector<Player>& roster);
  bool eligibleLocked(std::string_view hash, std::string_view name);
  std::optional<double> combatDistanceLocked(const Activity* a, TimePoint t) const;
  int preferCombatPlayerLocked(const Player& p, const Player& q, TimePoint t);
  void sortByCameraOrderLocked(std::vector<Player>& players, TimePoint t);
  std::optional<Player> activeTeammateLocked(TimePoint t, int64_t minimum);
  std::pair<std::string, double> engagementStatusLocked(TimePoint t);
  TimePoint lastTeamActivityLocked() const;
  bool isPlayerDownedLocked(std::string_view hash, std::string_view name) const;

  // Target selection.
  void setPlayerDownedLocked(const base::Value* player, bool downed);
  void playerDownedLocked(const base::Context& ctx, const base::Map& data);
  std::optional<Player> replacementPlayerLocked(std::string_view hash, std::string_view name, int64_t team);
  void combatEventLocked(const base::Context& ctx, const base::Map& data, const base::Value& damage);
  void observerSwitchedLocked(const base::Map& data);
  bool dispatchTargetLocked(const base::Context& ctx, const std::string& hash, const std::string& name,
                            int64_t team, int64_t damage, std::string_view side, TimePoint t);
  bool expirePendingLocked(TimePoint t);

  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::shared_ptr<RequestSender> live_;
  base::LoggerPtr logger_;
  TeamMap teamMap_;
  RosterFunc roster_;
  base::Map settings_;
  bool active_ = false;
  TimePoint lastRequest_{};
  TimePoint lastDispatchAttempt_{};
  TimePoint manualHoldUntil_{};
  std::string controlledObserverHash_;
  std::string controlledObserverName_;
  int64_t observedTeamID_ = 0;
  std::string observedTargetHash_;
  std::string observedTargetName_;
  std::optional<base::Map> lastSwitch_;
  std::optional<base::Map> pendingSwitch_;
  std::string lastError_;
  std::vector<PlayerIdentity> downedPlayers_;
  Clock clock_;
  std::map<int64_t, TimePoint> teamDamage_;
  std::vector<Activity> playerActivity_;
  TimePoint teamAcquiredAt_{};
  TimePoint lastConfirmedAt_{};
  Position fightPosition_;
  TimePoint fightPositionAt_{};
};

// The texts of lastError.
inline constexpr std::string_view kNotConnected = "Hollowfall LiveAPIが未接続のため切り替えられませんでした。";
inline constexpr std::string_view kBuildFailed = "LiveAPIへのカメラ切替送信に失敗しました。";
inline constexpr std::string_view kNotConfirmed = "カメラ切替の確認イベントを受信できませんでした。";

}  // namespace velmora::autocamera
