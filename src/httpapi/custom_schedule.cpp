/*
 * Builds a schedule for one custom from the request body, the custom's details at the outside
 * service and the saved audio settings. Planning comes first and can refuse with its own status;
 * only then are the database and the audio settings written, through two callbacks. The revision
 * read with the settings guards the replacement, and the revision it returns guards the undo.
 */
#include "httpapi/custom_schedule.h"

#include "base/convert.h"
#include "base/timeutil.h"
#include "externalapi/http_client.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "integrations/audio.h"
#include "timetable/custom_build.h"

namespace velmora::httpapi {

using base::Map;
using base::Value;

CustomSchedule::CustomSchedule(integrations::IntegrationManager& manager, std::shared_ptr<database::DB> db)
    : manager_(manager), db_(std::move(db)) {}

void CustomSchedule::customSchedule(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  std::string name = req.PathValue("custom_name");
  integrations::ExternalReply detail = manager_.externalCallWithKeyPolicy(
      req.ctx, manager_.custom().snapshot(false), "GET", "/customs/detail/" + externalapi::PathEscape(name), true,
      std::nullopt);
  if (!detail.ok()) return externalError(reply, detail.status, *detail.error);
  Map answer = detail.body();
  const Value& custom = member(answer, "custom");
  if (!custom.IsMap()) {
    writeJSON(reply, 404, Map{{"success", false}, {"error", "カスタムが見つかりません"}});
    return;
  }

  // The settings as read now, with the revision they belong to.
  auto [saved, revision] = manager_.audio().snapshotWithRevision(false);
  // Planning gets the audio rules as functions, so it applies the same normalizing and target
  // check as the custom actions do.
  timetable::TriggerHooks hooks{[](const Value* t) { return integrations::normalizeAudioTrigger(t); },
                                [](const Map& t) { return integrations::audioTriggerHasTarget(t); }};
  auto plan = timetable::planCustomSchedule(*body, name, custom.AsMap(), saved, base::UnixMillis(base::Now()), hooks);
  if (!plan) {
    writeJSON(reply, plan.error().status, Map{{"success", false}, {"error", plan.error().error}});
    return;
  }
  // Checked only after planning, so a bad request gets its own error even when there is no
  // database.
  if (!db_) return internalError(reply, base::Error("database is not initialized"));

  // Holds the revision our replacement produced. If settings read at 7 were stored as 8, the undo
  // works only while 8 is current. The callbacks use this and other locals by reference, so they
  // must not run after this handler returns.
  uint64_t written = 0;
  auto created = timetable::writeCustomSchedule(
      req.ctx, *db_, *plan,
      [&]() -> base::Status {
        auto r = manager_.audio().replaceIfUnchanged(revision, plan->audio);
        if (!r) return base::Fail(r.error());
        written = *r;
        return {};
      },
      [&] {
        // Only our own document is put back: a change saved after it stays.
        auto r = manager_.audio().replaceIfUnchanged(written, saved);
        if (!r) manager_.logger()->Error("could not restore audio settings after schedule failure", {{"error", r.error()}});
      });
  if (!created) {
    // The settings callback passes its error through unchanged, which lets a lost race be told
    // from a database failure: 409 here, 500 otherwise.
    if (created.error().Is(integrations::ErrSettingsChanged)) {
      writeJSON(reply, 409, Map{{"success", false}, {"error", std::string(kAudioSettingsChanged)}});
      return;
    }
    return internalError(reply, created.error());
  }
  writeJSON(reply, 200, timetable::customScheduleReply(*plan, std::move(*created)));
}

}  // namespace velmora::httpapi
