// The camera's settings: loading, normalising, the partial update and its messages,
// the reset of the runtime state, and the status object.
#include <cmath>
#include <set>

#include "autocamera/autocamera.h"
#include "base/convert.h"
#include "base/numbers.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::autocamera {

namespace {

// Update accepts exactly these names. A new one also needs a default, a check in NormalizeLoaded
// and a branch in Update; otherwise a patch with it would succeed without effect.
constexpr std::string_view kKeys[] = {"enabled", "target", "cooldown_seconds", "minimum_damage"};

base::Map Defaults() {
  return base::Map{{"enabled", false}, {"target", "attacker"}, {"cooldown_seconds", 8.0}, {"minimum_damage", 1}};
}

std::unexpected<base::Error> Refuse(std::string text) {
  return std::unexpected(base::Error(ErrValidation, std::move(text)));
}

std::string TargetText(const base::Value& v) { return base::ToLower(base::TrimSpace(base::textOrEmpty(v))); }

}  // namespace

// Reads a value as an integer without rounding; the second member tells whether it worked, and the
// number is 0 if not.
std::pair<int64_t, bool> ExactInteger(const base::Value& v) {
  switch (v.type()) {
    case base::Value::Type::Text: {
      std::string t = base::TrimSpace(v.AsText());
      // Printing the number again and comparing exposes other spellings: "007" reads as 7, prints
      // as "7" and is refused. Blanks around the digits were trimmed before and do no harm.
      auto [n, st] = base::ParseDecimal(t);
      // Only the canonical form counts: no plus sign, leading zeros or minus zero.
      if (st != base::DecimalStatus::Ok || std::to_string(n) != t) return {0, false};
      return {n, true};
    }
    case base::Value::Type::Number: {
      auto [n, st] = base::ParseDecimal(v.AsNumber().text);
      if (st != base::DecimalStatus::Ok) return {0, false};
      return {n, true};
    }
    case base::Value::Type::Int: return {v.AsInt(), true};
    case base::Value::Type::Double:
      // Numbers from the settings file arrive here, since the constructor parses them as doubles:
      // 20.0 gives 20, while 2.9 is refused rather than cut to 2.
      if (auto n = base::WholeToInt64(v.AsDouble())) return {*n, true};
      return {0, false};
    default: return {0, false};
  }
}

// Judges each member by itself, so one bad value does not cost the others. A file with
// cooldown_seconds 90 and minimum_damage 20 yields 8.0 and 20. Building on the defaults also drops
// unknown keys. Update is stricter and refuses the whole patch.
base::Map NormalizeLoaded(const base::Value* v) {
  base::Map out = Defaults();
  if (!v || !v->IsMap()) return out;
  const base::Map& m = v->AsMap();
  if (auto it = m.find("enabled"); it != m.end() && it->second.IsBool()) out["enabled"] = it->second.AsBool();
  if (auto it = m.find("target"); it != m.end()) {
    std::string t = TargetText(it->second);
    if (t == "attacker" || t == "victim") out["target"] = t;
  }
  if (auto it = m.find("cooldown_seconds"); it != m.end()) {
    auto [f, ok] = base::exactFloat(it->second);
    // The range test is written so that NaN fails it too, since comparisons with NaN are false.
    if (ok && f >= 1 && f <= 60) out["cooldown_seconds"] = f;
  }
  if (auto it = m.find("minimum_damage"); it != m.end()) {
    auto [n, ok] = ExactInteger(it->second);
    if (ok && n >= 1 && n <= 500) out["minimum_damage"] = n;
  }
  return out;
}

Manager::Manager(std::filesystem::path path, std::shared_ptr<RequestSender> sender, base::LoggerPtr logger, TeamMap teamMap,
                 RosterFunc roster)
    : path_(std::move(path)),
      live_(std::move(sender)),
      logger_(logger ? std::move(logger) : base::Logger::Discard()),
      teamMap_(std::move(teamMap)),
      roster_(std::move(roster)),
      settings_(Defaults()) {
  // Stays empty if the file cannot be read or parsed; both cases lead to the defaults.
  std::optional<base::Value> loaded;
  if (auto text = base::ReadFile(path_); text) {
    if (auto v = base::ParseJSON(*text, base::NumberMode::Double); v) loaded = std::move(*v);
  }
  settings_ = NormalizeLoaded(loaded ? &*loaded : nullptr);
  // Writes the normalised form back, which creates a missing file and replaces refused values. A
  // failure is logged and the manager goes on with the settings in memory.
  if (auto st = base::SaveJSONAtomic(path_, base::Value(settings_)); !st)
    logger_->Error("could not persist normalized auto camera settings", {{"error", st.error()}});
}

base::Map Manager::SettingsSnapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Applies a patch completely or not at all. Changes collect in a copy, and the first invalid
// member returns before anything is saved or adopted. Members missing from the patch keep their
// current values.
base::Status Manager::Update(const base::Map& patch) {
  std::vector<std::string> unknown;
  for (const auto& [k, v] : patch) {
    bool known = false;
    for (auto key : kKeys) known = known || k == key;
    // Collects the unknown names instead of stopping at the first, so the message can list them
    // together.
    if (!known) unknown.push_back(k);
  }
  if (!unknown.empty())  // map keys come in byte order already
    return Refuse("未対応の設定項目です: " + base::JoinStrings(unknown, ", "));

  std::lock_guard lock(mu_);
  base::Map candidate = settings_;
  if (auto it = patch.find("enabled"); it != patch.end()) {
    if (!it->second.IsBool()) return Refuse("enabled は true または false で指定してください。");
    candidate["enabled"] = it->second.AsBool();
  }
  if (auto it = patch.find("target"); it != patch.end()) {
    std::string t = TargetText(it->second);
    if (t != "attacker" && t != "victim")
      return Refuse("target は attacker または victim を指定してください。");
    candidate["target"] = t;
  }
  if (auto it = patch.find("cooldown_seconds"); it != patch.end()) {
    auto [f, ok] = base::exactFloat(it->second);
    // The check for finite values must come before the range check: NaN is neither below 1 nor
    // above 60 and would otherwise be stored.
    if (!ok || !std::isfinite(f)) return Refuse("切替間隔は数値で指定してください。");
    if (f < 1 || f > 60) return Refuse("切替間隔は1〜60秒で指定してください。");
    candidate["cooldown_seconds"] = f;
  }
  if (auto it = patch.find("minimum_damage"); it != patch.end()) {
    auto [n, ok] = ExactInteger(it->second);
    if (!ok) return Refuse("最小ダメージは整数で指定してください。");
    if (n < 1 || n > 500) return Refuse("最小ダメージは1〜500で指定してください。");
    candidate["minimum_damage"] = n;
  }
  // Saved before it is adopted, so a failed save leaves the running settings unchanged and the
  // caller gets the error.
  if (auto st = base::SaveJSONAtomic(path_, base::Value(candidate)); !st) return st;
  settings_ = std::move(candidate);
  // Disabling discards the tracked state but not active_, so enabling the camera again in the same
  // match works without a new MatchSetup event.
  if (!enabledLocked()) clearRuntimeLocked();
  return {};
}

void Manager::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

// An empty clock means the system time. The methods here call it with the lock held, because
// SetClock may replace clock_.
TimePoint Manager::currentTime() const { return clock_ ? clock_() : base::Now(); }

bool Manager::enabledLocked() const {
  const base::Value& e = base::member(settings_, "enabled");
  return e.IsBool() && e.AsBool();
}

// The setting is in seconds and may have a fraction: 1.5 becomes 1500 ms.
std::chrono::nanoseconds Manager::cooldownLocked() const {
  return base::durationValue(base::member(settings_, "cooldown_seconds"));
}

// Returns to "nothing observed, nothing pending". Zero time points read as "never", so no cooldown
// or manual hold survives. Settings, the clock and active_ are kept. New runtime fields belong
// here too, or they would leak into the next match.
void Manager::clearRuntimeLocked() {
  lastRequest_ = lastDispatchAttempt_ = manualHoldUntil_ = teamAcquiredAt_ = lastConfirmedAt_ = fightPositionAt_ =
      TimePoint{};
  controlledObserverHash_.clear();
  controlledObserverName_.clear();
  observedTeamID_ = 0;
  observedTargetHash_.clear();
  observedTargetName_.clear();
  lastSwitch_.reset();
  pendingSwitch_.reset();
  lastError_.clear();
  downedPlayers_.clear();
  teamDamage_.clear();
  playerActivity_.clear();
  fightPosition_ = {};
}

// Not const because asking for the status also expires an overdue request. Polling can therefore
// turn a pending switch into a "not confirmed" error without any game event.
base::Map Manager::Status() {
  std::lock_guard lock(mu_);
  TimePoint t = currentTime();
  expirePendingLocked(t);
  auto [phase, remaining] = engagementStatusLocked(t);
  base::Value pending;
  if (pendingSwitch_) {
    // Works on a copy: the internal time is withheld from the caller, but expirePendingLocked
    // still needs it in the original. With nothing pending, the value stays null.
    base::Map p = *pendingSwitch_;
    p.erase("requested_at_internal");
    pending = std::move(p);
  }
  // Filled one member at a time: g++ 12 misreads the moves of a long initializer list
  // of loose values as reads of uninitialised memory.
  base::Map out;
  out["enabled"] = enabledLocked();
  out["match_active"] = active_;
  out["observed_team_id"] = observedTeamID_;
  out["observed_target_hash"] = observedTargetHash_;
  out["observed_target_name"] = observedTargetName_;
  out["controlled_observer_hash"] = controlledObserverHash_;
  out["controlled_observer_name"] = controlledObserverName_;
  out["last_switch"] = lastSwitch_ ? base::Value(*lastSwitch_) : base::Value();
  out["pending_switch"] = std::move(pending);
  out["last_error"] = lastError_;
  out["engagement_phase"] = phase;
  out["team_hold_remaining_seconds"] = remaining;
  return out;
}

}  // namespace velmora::autocamera
