/*
 * Decides, for a given moment, which scheduled plays are due and which spoken ones should be
 * prepared ahead of time. A check walks the plays in the settings, may emit a prepare job for
 * each, and emits a play to fire at most once per id and day. The caller carries out the jobs and
 * reports back under the job's key, either finishing or dropping it; the snapshot lists these
 * states. The fired marks and the prepare states are shared between calls and guarded by one
 * mutex.
 */
#include "integrations/scheduled_plays.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "integrations/audio.h"
#include "schedule/datetime.h"

namespace velmora::integrations {

using base::List;
using base::Map;
using base::Value;

namespace {

// The play's clock time in the form the date reader takes ("HH:MM:SS"); "" when the
// play's time is not a valid clock time.
std::string clockOf(const Map& play) {
  auto c = parseAudioTime(base::textOrEmpty(base::member(play, "time")));
  return c ? fmt::format("{:02}:{:02}:{:02}", c->hours, c->minutes, c->seconds) : std::string();
}
bool validClock(const std::string& clock) { return !clock.empty(); }

// The moment of the clock on the local day of t.
std::optional<base::TimePoint> onDay(base::TimePoint t, const std::string& clock) {
  return schedule::scheduleTimePoint(schedule::TodayText(t), clock);
}

std::string localStamp(base::TimePoint t) { return base::FormatTime(t, "%Y-%m-%dT%H:%M:%S"); }

}  // namespace

// A dated play yields its moment even when that is past, so callers compare it with now
// themselves. An undated play with a custom source has no moment. Other plays get their next daily
// occurrence: at 10:00, a time of 10:30 means today, while 09:30 or exactly 10:00 means tomorrow.
std::optional<base::TimePoint> scheduledAudioTime(const Map& play, base::TimePoint now) {
  std::string clock = clockOf(play);
  if (!validClock(clock)) return std::nullopt;
  std::string date = base::textOrEmpty(base::member(play, "scheduled_date"));
  if (!date.empty()) return schedule::scheduleTimePoint(date, clock);
  if (!base::textOrEmpty(base::member(play, "source_custom")).empty()) return std::nullopt;
  auto today = onDay(now, clock);
  if (!today) return std::nullopt;
  if (*today > now) return today;
  // The clock is set anew on the next day's date instead of adding 24 hours to today's moment,
  // which keeps the time of day when the clocks change.
  return onDay(now + std::chrono::hours(24), clock);
}

// Joins id, moment and body, so a changed text or time gives a new key and with it a new
// preparation, while an unchanged play keeps finding its existing state.
std::string ttsPrepareKey(std::string_view id, base::TimePoint moment, const Map& body) {
  return std::string(id) + "|" + base::FormatRFC3339(moment, base::Zone::Local) + "|" + base::WriteJSON(Value(body));
}

CheckOutcome ScheduledPlays::check(const Value& settings, base::TimePoint t, const PlayHooks& hooks) {
  CheckOutcome out;
  const Value* enabled = settings.Find("enabled");
  if (!enabled || !enabled->IsBool() || !enabled->AsBool()) return out;
  const std::string today = schedule::TodayText(t);
  const Value* plays = settings.Find("scheduled_plays");
  if (!plays || !plays->IsList()) return out;
  for (const Value& entry : plays->AsList()) {
    const Map* play = entry.IfMap();
    if (!play) continue;
    // Stricter than the global switch above in one direction: just an explicit false turns a play
    // off, and a missing or non-boolean value leaves it on.
    if (const Value* e = base::findMember(*play, "enabled"); e && e->IsBool() && !e->AsBool()) continue;
    if (!hooks.hasTarget || !hooks.hasTarget(*play)) continue;
    // Preparation comes before the date test, so plays of later dates are prepared too.
    if (auto job = maybePrepare(*play, t, hooks)) out.prepare.push_back(std::move(*job));

    std::string date = base::textOrEmpty(base::member(*play, "scheduled_date"));
    if (!date.empty() && date != today) continue;
    if (date.empty() && !base::textOrEmpty(base::member(*play, "source_custom")).empty()) continue;
    std::string clock = clockOf(*play);
    if (!validClock(clock)) continue;
    auto target = onDay(t, clock);
    if (!target) continue;
    auto late = t - *target;
    // Plays are not fired early, and a play later than the window is skipped, not caught up.
    // Checks therefore have to come more often than the window is long.
    if (late < std::chrono::seconds(0) || late > kFireWindow) continue;
    std::string id = base::textOrEmpty(base::member(*play, "id"));
    {
      // Testing and marking happen under one lock, so two overlapping checks cannot both fire the
      // play. The mark holds the day and not the time, so moving a play to a later time after it
      // has fired does not fire it again that day.
      std::lock_guard lock(mu_);
      auto it = fired_.find(id);
      if (it != fired_.end() && it->second == today) continue;
      fired_[id] = today;
    }
    Map copy = *play;
    // The fired copy does not loop whatever the play says; the settings themselves stay unchanged.
    copy["loop"] = false;
    out.fire.push_back(std::move(copy));
  }
  return out;
}

std::optional<PrepareJob> ScheduledPlays::maybePrepare(const Map& play, base::TimePoint now, const PlayHooks& hooks) {
  if (base::ToLower(base::textOrEmpty(base::member(play, "play_type"))) != "tts") return std::nullopt;
  auto moment = scheduledAudioTime(play, now);
  // The moment must lie strictly ahead and within the lead time, so a play that is already due is
  // not prepared.
  if (!moment || *moment <= now || *moment - now > kPrepareLead) return std::nullopt;
  if (!hooks.prepareBody) return std::nullopt;
  // The hook runs before the lock is taken, so a slow hook does not hold up other users of the
  // state.
  Map body = hooks.prepareBody(play);
  if (base::textOrEmpty(base::member(body, "text")).empty()) return std::nullopt;
  std::string id = base::textOrEmpty(base::member(play, "id"));
  std::string key = ttsPrepareKey(id, *moment, body);
  std::lock_guard lock(mu_);
  if (auto it = prepared_.find(key); it != prepared_.end()) {
    // A state that is preparing or ready blocks a second job. A failed one blocks it until its
    // retry time has come.
    if (it->second.status != "failed" || now < it->second.nextRetry) return std::nullopt;
  }
  // Old states are swept when a new job is about to start, so entries up to an hour past their
  // moment remain visible in the snapshot.
  std::erase_if(prepared_, [&](const auto& kv) { return kv.second.scheduledAt < now - std::chrono::hours(1); });
  PrepareState& st = prepared_[key];
  // A retry reuses the entry, so it is reset to clear the earlier error and retry time.
  st = PrepareState{};
  st.id = id;
  st.label = base::textOrEmpty(base::member(play, "label"));
  st.scheduledAt = *moment;
  st.status = "preparing";
  st.updatedAt = now;
  return PrepareJob{key, id, *moment, std::move(body)};
}

void ScheduledPlays::finishPrepare(const std::string& key, std::optional<std::string> error, bool cached,
                                   base::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = prepared_.find(key);
  // The entry may have been dropped or swept while the job ran; its result is then ignored.
  if (it == prepared_.end()) return;
  PrepareState& st = it->second;
  st.updatedAt = now;
  if (error) {
    st.status = "failed";
    // An empty error text is replaced by a fixed one, so a failed state still has something to
    // show.
    st.error = error->empty() ? std::string(kPrepareFailedText) : *error;
    st.nextRetry = now + kPrepareRetry;
    st.cached = false;
  } else {
    st.status = "ready";
    st.error.clear();
    st.cached = cached;
  }
}

// Forgets the state without marking a failure, so the next check within the lead time can start
// the job again without the retry delay.
void ScheduledPlays::dropPrepare(const std::string& key) {
  std::lock_guard lock(mu_);
  prepared_.erase(key);
}

// Copies the states under the lock and does the sorting and formatting after releasing it. States
// with equal moments keep the order in which the container yields them.
List ScheduledPlays::snapshot() const {
  std::vector<PrepareState> states;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, st] : prepared_) states.push_back(st);
  }
  std::stable_sort(states.begin(), states.end(),
                   [](const PrepareState& a, const PrepareState& b) { return a.scheduledAt < b.scheduledAt; });
  List out;
  for (const auto& st : states) {
    out.emplace_back(Map{{"id", st.id},
                         {"label", st.label},
                         {"status", st.status},
                         {"error", st.error},
                         {"cached", st.cached},
                         {"scheduled_at", localStamp(st.scheduledAt)},
                         {"updated_at", localStamp(st.updatedAt)}});
  }
  return out;
}

}  // namespace velmora::integrations
