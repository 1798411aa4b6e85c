/*
 * Handles the settings, listing, creation and actions of customs by passing requests on to an
 * outside service. Listing and actions first ask the collaboration object for a scoped setup and
 * use the direct service when there is none, while creation goes straight to the direct service.
 * Direct calls take their address and key from a fresh snapshot(false) of the settings, and
 * replies to the client show snapshot(true). A failed service call ends the handler through
 * externalError with the status it carried.
 */
#include "httpapi/custom_management.h"

#include <chrono>

#include "base/strings.h"
#include "externalapi/http_client.h"
#include "httpapi/helpers.h"
#include "integrations/audio.h"
#include "integrations/manager.h"

namespace velmora::httpapi {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using integrations::ExternalReply;

CustomManagement::CustomManagement(integrations::IntegrationManager& manager,
                                   std::shared_ptr<integrations::CustomCollaboration> collaboration,
                                   base::LoggerPtr logger)
    : manager_(manager), collaboration_(std::move(collaboration)), logger_(std::move(logger)) {}

void CustomManagement::getCustomSettings(Request&, Reply& reply) {
  writeJSON(reply, 200, Map{{"success", true}, {"settings", manager_.custom().snapshot(true)}});
}

void CustomManagement::updateCustomSettings(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  // A refused save ends here, so the audio and report settings are touched only after the main
  // ones were accepted.
  if (auto st = manager_.custom().update(*body); !st) {
    writeJSON(reply, 400, Map{{"success", false}, {"config_error", true}, {"error", st.error().Text()}});
    return;
  }
  // The audio service and the match-report service live at the same address; their
  // stores follow every save. Their own refusals are only logged.
  Map plain = manager_.custom().snapshot(false);
  std::string url = textOrEmpty(member(plain, "api_base_url"));
  std::string key = textOrEmpty(member(plain, "api_key"));
  if (auto st = manager_.audio().update(Map{{"api_base_url", url}, {"api_key", key}}); !st)
    logger_->Warn("could not copy the custom-management address into the audio settings", {{"error", st.error()}});
  // The report store gets the address without its ending: "host/api/v1" loses its last 7
  // characters and becomes "host". The audio store above gets it unchanged.
  std::string reportURL = url.ends_with("/api/v1") ? url.substr(0, url.size() - 7) : url;
  if (auto st = manager_.report().update(Map{{"api_base_url", reportURL}, {"api_key", key}}); !st)
    logger_->Warn("could not copy the custom-management address into the match report settings",
                  {{"error", st.error()}});
  writeJSON(reply, 200, Map{{"success", true}, {"settings", manager_.custom().snapshot(true)}});
}

void CustomManagement::getCustoms(Request& req, Reply& reply) {
  // Both a missing collaboration object and one without a scoped setup lead on to the direct call
  // below.
  if (auto scoped = collaboration_ ? collaboration_->scoped("") : std::nullopt) {
    ExternalReply r = collaboration_->request(req.ctx, *scoped, "GET", "custom", std::nullopt);
    if (!r.ok()) return externalError(reply, r.status, *r.error);
    // The scoped service answers with a single custom, so it is wrapped in a list of one and
    // clients read "customs" in both cases.
    writeJSON(reply, 200,
              Map{{"success", true}, {"customs", List{member(r.body(), "custom")}}, {"source", "scoped_api"}});
    return;
  }
  ExternalReply r =
      manager_.externalCallWithKeyPolicy(req.ctx, manager_.custom().snapshot(false), "GET", "/customs", true, std::nullopt);
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  // The service's own fields are kept; success and source are set afterwards and so replace fields
  // of those names.
  Map out = r.body();
  out["success"] = true;
  out["source"] = "api";
  writeJSON(reply, 200, out);
}

// The 480 s allowance leaves 60 s beyond the longest service call for reading the body and sending
// the reply.
void CustomManagement::createManagementCustom(Request& req, Reply& reply) {
  // The service sets up channels and roles while we wait (its call may take 420 s).
  allowSlowResponse(reply, 480s);
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  ExternalReply r = manager_.externalCallWithKeyPolicy(req.ctx, manager_.custom().snapshot(false), "POST", "/customs",
                                                       true, Value(*body));
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  Map out = r.body();
  // The pointer leads into out, so out must stay alive and unchanged until the reply is written.
  const Map* custom = member(out, "custom").IfMap();
  // A good status alone is not taken as proof: without a named custom in the answer the reply is
  // 502. The custom may exist all the same, so the message sends the user to the list before
  // another try.
  if (!custom || textOrEmpty(member(*custom, "name")).empty()) {
    writeJSON(reply, 502,
              Map{{"success", false},
                  {"error", "作成結果を確認できませんでした。カスタム一覧を取得して確認してください"}});
    return;
  }
  writeJSON(reply, 201, Map{{"success", true}, {"custom", *custom}});
}

// Each check that can refuse comes before the service call, and the sound comes after it. A
// refused request thus leaves the custom as it was, and no sound is played for an action that
// failed.
void CustomManagement::customAction(Request& req, Reply& reply) {
  auto parsed = readJSONObjectOrEmpty(req, reply);
  // The reader was given the reply and has already answered, so nothing more may be written here.
  if (!parsed) return;
  Map body = std::move(*parsed);
  std::string_view path = req.path;
  // The three routes share this handler and the last path segment tells them apart:
  // ".../customs/abc/start" gives "start".
  std::string action(path.substr(path.rfind('/') + 1));
  std::string name = req.PathValue("custom_name");

  if (action == "start" && collaboration_) {
    if (auto refusal = collaboration_->startGuard(req.ctx, name)) {
      // A guard that could not get its answer passes on the failed call's error; a real conflict
      // gives 409.
      if (refusal->failedCall) return externalError(reply, refusal->failedCall->status, *refusal->failedCall->error);
      writeJSON(reply, 409, Value(refusal->conflict.value_or(Map{{"success", false}})));
      return;
    }
  }
  std::optional<Map> audio;
  if (booleanDefault(member(body, "play_audio"), false)) {
    const Value& given = member(body, "audio");
    // An audio value that is not an object is handed over as null, and the target check below then
    // decides.
    audio = integrations::normalizeAudioTrigger(given.IsMap() ? &given : nullptr);
    if (!integrations::audioTriggerHasTarget(*audio)) return badJSON(reply, "音声再生の対象が未指定です");
  }
  Value serviceBody(integrations::customServiceBody(action, body));
  ExternalReply r;
  // The scoped setup is looked up by name, so its path holds only the action, while the direct
  // path must carry the escaped name as well.
  if (auto scoped = collaboration_ ? collaboration_->scoped(name) : std::nullopt) {
    r = collaboration_->request(req.ctx, *scoped, "POST", "actions/" + action, serviceBody);
  } else {
    r = manager_.externalCallWithKeyPolicy(req.ctx, manager_.custom().snapshot(false), "POST",
                                           "/customs/" + externalapi::PathEscape(name) + "/" + action, true,
                                           serviceBody);
  }
  if (!r.ok()) return externalError(reply, r.status, *r.error);

  Map response = r.body();
  Map out{{"success", true},
          {"action", action},
          {"result", Map{{"success", true}, {"source", "api"}, {"response", response}, {"custom", member(response, "custom")}}},
          {"audio", Value()}};
  // The action has already succeeded, so a failed sound leaves success true and audio null and
  // only adds audio_error.
  if (audio) {
    base::Duration delay = integrations::audioDelay(*audio, base::Duration::zero());
    // The reply waits for the sound, so its time limit grows with the delay: 30 s of delay allows
    // 210 s.
    allowSlowResponse(reply, std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay) + 180s);
    ExternalReply played = manager_.executeAudioTrigger(*audio, delay, 0);
    if (played.ok()) {
      out["audio"] = played.body();
    } else {
      logger_->Warn("custom action succeeded but its audio could not be played",
                    {{"action", action}, {"error", *played.error}});
      out["audio_error"] = played.error->Text();
    }
  }
  writeJSON(reply, 200, out);
}

}  // namespace velmora::httpapi
