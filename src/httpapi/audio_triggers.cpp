/*
 * Answers the HTTP requests for audio settings, the match counter, scheduled plays and test
 * playback. Settings and counter are read and changed through the integration manager, while
 * files, templates, speech options and playback are forwarded to the audio service with
 * audioRequest. Handlers that take a body parse it first and answer an unreadable one with
 * badJSON. After a general update or a reload the settings are sanitized before they are shown;
 * the scheduled plays are checked here instead, before they are stored.
 */
#include "httpapi/audio_triggers.h"

#include <chrono>
#include <set>

#include "base/timeutil.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "integrations/audio.h"
#include "matchstate/session.h"

namespace velmora::httpapi {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using integrations::ExternalReply;

namespace {

// The settings as the routes show them, with the operator's warning.
Map shownSettings(integrations::IntegrationManager& m) { return m.audio().snapshot(true); }

}  // namespace

// The manager is held by reference and must outlive this object. The recorder may be null, which
// counts as no match in progress.
AudioTriggers::AudioTriggers(integrations::IntegrationManager& manager, std::shared_ptr<matchstate::Session> recorder)
    : manager_(manager), recorder_(std::move(recorder)) {}

void AudioTriggers::getAudioSettings(Request&, Reply& reply) {
  // The warning is worked out from the other form of the snapshot, not from the settings that are
  // shown.
  std::string warning = integrations::customEndAudioWarning(manager_.audio().snapshot(false));
  writeJSON(reply, 200, Map{{"success", true}, {"settings", shownSettings(manager_)}, {"warning", warning}});
}

void AudioTriggers::updateAudioSettings(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  // A failure here is blamed on the request, whereas a failed reload is reported as an internal
  // error.
  if (auto st = manager_.audio().update(*body); !st) return badJSON(reply, st.error());
  // Must run before the reply is built, so that the page sees the settings as they are after
  // cleaning and not as it sent them.
  manager_.sanitizeAudioSettings();
  writeJSON(reply, 200,
            Map{{"success", true}, {"message", "Audio trigger settings updated"}, {"settings", shownSettings(manager_)}});
}

void AudioTriggers::reloadAudioSettings(Request&, Reply& reply) {
  if (auto st = manager_.audio().reload(); !st) return internalError(reply, st.error());
  manager_.sanitizeAudioSettings();
  writeJSON(reply, 200, Map{{"success", true}, {"settings", shownSettings(manager_)}});
}

void AudioTriggers::getAudioCounter(Request&, Reply& reply) {
  writeJSON(reply, 200, Map{{"success", true}, {"match_counter", manager_.audioCounter().value()}});
}

void AudioTriggers::resetAudioCounter(Request&, Reply& reply) {
  // An ID of 0 means that no match is running; with any other the counter is left alone and the
  // reply is 409.
  if (recorder_ && recorder_->CurrentMatchID() != 0) {
    writeJSON(reply, 409, Map{{"success", false}, {"error", "マッチ進行中は音声カウンターをリセットできません。"}});
    return;
  }
  manager_.audioCounter().reset(base::Now());
  writeJSON(reply, 200, Map{{"success", true}, {"message", "Match counter reset to 0"}, {"match_counter", 0}});
}

// A service that fails, or that answers without the key, still gives a 200 with an empty list, so
// the page can always read the key. The other forwarding handlers pass such an error on.
void AudioTriggers::serviceList(Request& req, Reply& reply, std::string_view path, std::string_view key) {
  ExternalReply r = manager_.audioRequest(req.ctx, "GET", path, std::nullopt);
  Value list = List{};
  if (r.ok()) {
    Map reply = r.body();
    const Value& got = member(reply, key);
    // Copied out here because got points into the inner reply map, which ends with this block and
    // hides the HTTP reply of the same name.
    if (!got.IsNull()) list = got;
  }
  writeJSON(reply, 200, Map{{"success", true}, {std::string(key), list}});
}

void AudioTriggers::getAudioFiles(Request& req, Reply& reply) { serviceList(req, reply, "/audio/files", "files"); }

void AudioTriggers::getAudioTemplates(Request& req, Reply& reply) {
  serviceList(req, reply, "/audio/templates", "templates");
}

void AudioTriggers::getAudioTTSOptions(Request& req, Reply& reply) {
  ExternalReply r = manager_.audioRequest(req.ctx, "GET", "/audio/tts/options", std::nullopt);
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  writeJSON(reply, 200, Map{{"success", true}, {"options", r.body()}});
}

// Stops whatever is playing, builds the payload for the play type and forwards it. A type other
// than "template" or "tts", including a missing one, is taken as a file name to play.
void AudioTriggers::testAudioPlay(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  (void)manager_.audioRequest(req.ctx, "POST", "/audio/stop", std::nullopt);
  // The result of the stop request above is ignored, so a failed stop does not prevent the test
  // playback.
  std::string type = textOrEmpty(member(*body, "play_type"));
  std::string path;
  Map play;
  if (type == "template") {
    play = Map{{"template_id", member(*body, "template_id")}, {"loop", member(*body, "loop")}, {"use_intro", true}};
    path = "/audio/play/template";
  } else if (type == "tts") {
    play = integrations::ttsPlayPayload(*body, 0);
    const Value& loop = member(*body, "loop");
    // Only a JSON true loops the speech; a missing value or the string "true" becomes false. The
    // other two types forward the value as it was given.
    play["loop"] = loop.IsBool() && loop.AsBool();
    // Tests the text in the finished payload, which is what would be sent, and not the one in the
    // request.
    if (textOrEmpty(member(play, "text")).empty()) {
      writeJSON(reply, 400, Map{{"success", false}, {"error", "読み上げるテキストを入力してください"}});
      return;
    }
    // Only speech gets the longer time limit, set before the request because the handler waits for
    // the service's answer.
    allowSlowResponse(reply, 130s);
    path = "/audio/play/tts";
  } else {
    play = Map{{"filename", member(*body, "filename")}, {"loop", member(*body, "loop")}, {"use_intro", true}};
    path = "/audio/play";
  }
  ExternalReply r = manager_.audioRequest(req.ctx, "POST", path, Value(std::move(play)));
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  writeJSON(reply, 200, Map{{"success", true}, {"message", "テスト再生を実行しました"}, {"response", r.body()}});
}

void AudioTriggers::stopAudio(Request& req, Reply& reply) {
  ExternalReply r = manager_.audioRequest(req.ctx, "POST", "/audio/stop", std::nullopt);
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  writeJSON(reply, 200, Map{{"success", true}, {"result", r.body()}});
}

void AudioTriggers::getScheduledPlays(Request&, Reply& reply) {
  // Kept in a local because plays refers into it until the reply is written.
  Map settings = manager_.audio().snapshot(false);
  const Value& plays = member(settings, "scheduled_plays");
  writeJSON(reply, 200, Map{{"success", true}, {"scheduled_plays", plays.IsNull() ? Value(List{}) : plays}});
}

// The whole list is checked before anything is stored, so one bad entry leaves the current
// schedule as it was. An empty list passes, but a missing one is refused.
void AudioTriggers::updateScheduledPlays(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  constexpr std::string_view kNotAList = "'scheduled_plays' must be a list of objects";
  const Value& given = member(*body, "scheduled_plays");
  if (!given.IsList()) return badJSON(reply, kNotAList);
  // The same checks by which the cleaning of the settings drops plays, so an accepted
  // list survives it unchanged.
  List plays;
  std::set<std::string, std::less<>> ids;
  for (const Value& entry : given.AsList()) {
    const Map* play = entry.IfMap();
    if (!play) return badJSON(reply, kNotAList);
    std::string id = textOrEmpty(member(*play, "id"));
    // insert reports false for an id already seen: with the ids "a", "b", "a" the third entry is
    // refused. The time must parse and the play must name a target; all four checks share one
    // reply.
    if (id.empty() || !ids.insert(id).second || !integrations::parseAudioTime(textOrEmpty(member(*play, "time"))) ||
        !integrations::audioTriggerHasTarget(*play))
      return badJSON(reply, "各スケジュールに一意の id が必要です");
    Map copy = *play;
    // Scheduled plays do not loop, whatever the request says. The change is made on a copy since
    // the parsed body is const here.
    copy["loop"] = false;
    plays.emplace_back(std::move(copy));
  }
  // The list is copied into the update because the reply below still needs it. A failure is
  // internal, as the input has already passed the checks.
  if (auto st = manager_.audio().update(Map{{"scheduled_plays", plays}}); !st) return internalError(reply, st.error());
  writeJSON(reply, 200, Map{{"success", true}, {"message", "Scheduled plays updated"}, {"scheduled_plays", std::move(plays)}});
}

void AudioTriggers::getAudioTTSPrepared(Request&, Reply& reply) {
  // The two durations are sent as plain integers, taken from the constants of the integrations
  // code, so the page needs no figures of its own.
  writeJSON(reply, 200,
            Map{{"success", true},
                {"prepared", manager_.ttsPreparedSnapshot()},
                {"lead_seconds", static_cast<int64_t>(integrations::kPrepareLead.count())},
                {"deadline_seconds", static_cast<int64_t>(integrations::kPrepareDeadline.count())}});
}

}  // namespace velmora::httpapi
