/*
 * Answers the AI analysis requests by reading the path and body, calling the AI service or the
 * analyses object, and shaping the outcome as JSON. Registration binds member functions to route
 * patterns, the settings and Codex ones just when an AI service was given. The per-match handlers
 * parse the id first, and the shared helpers write the error reply themselves, so an empty result
 * means the caller must return without writing again. Prompt preview and analysis start build
 * their input through the same function, so both work from the same document. Handlers that wait
 * on slow outside work extend the reply deadline before they block and bound the work with a
 * context derived from the request's.
 */
#include "httpapi/match_analysis.h"

#include <fmt/core.h>

#include "aiservice/service.h"
#include "base/convert.h"
#include "base/strings.h"
#include "database/database.h"
#include "desktop/browser.h"
#include "httpapi/helpers.h"
#include "matchanalysis/analyses.h"
#include "matchanalysis/payload.h"
#include "matchanalysis/prompt.h"
#include "web/router.h"

namespace velmora::httpapi {

using base::Map;
using base::Value;
using matchanalysis::AISettings;

namespace {

// The reply deadline is 15 seconds longer than the Codex call limit, so a call that runs into its
// 30 seconds still leaves time to send the error reply.
constexpr auto kSlowReply = std::chrono::seconds(45);
constexpr auto kCodexCallLimit = std::chrono::seconds(30);

// The two long speech routes may take the whole AI call and a little more to answer.
constexpr auto kSpeechWriteDeadline = std::chrono::seconds(905);

// An empty result means the 400 is already written. The tests show 0, -1 and x refused alike.
std::optional<int64_t> matchID(Request& req, Reply& reply) {
  auto id = pathInt64(req, "match_id");
  if (!id) badJSON(reply, "Invalid match ID");
  return id;
}

// The match id and the body of a speech route, or nothing when the reply is written.
std::optional<std::pair<int64_t, Map>> speechRequest(Request& req, Reply& reply) {
  // The id is checked before the body is read, so a request with both wrong is told about the id.
  auto id = matchID(req, reply);
  if (!id) return std::nullopt;
  auto body = readJSONObject(req);
  if (!body) {
    badJSON(reply, body.error());
    return std::nullopt;
  }
  return std::pair{*id, std::move(*body)};
}

// The record, or null.
Value orNull(std::optional<Map> record) {
  // A Value starts as null, so a missing record reaches the client as JSON null under its key, not
  // as an absent key.
  Value v;
  if (record) v = std::move(*record);
  return v;
}

// The caller chooses the status: 502 where posting, script writing or playback failed, 400 where
// an edited script was refused. The error text goes to the client unchanged.
void failed(Reply& reply, int status, const base::Error& err) {
  writeJSON(reply, status, Map{{"success", false}, {"error", err.Text()}});
}


}  // namespace

// The per-match handlers use analyses_ without a check, so it must not be null. A null db_ is
// tolerated and reported by buildDocument, and an empty audioTriggersOn_ counts as off.
MatchAnalysisRoutes::MatchAnalysisRoutes(std::shared_ptr<aiservice::AnalysisManager> analysis,
                                         std::shared_ptr<database::DB> db, std::filesystem::path configDir,
                                         std::shared_ptr<matchanalysis::Analyses> analyses,
                                         std::function<bool()> audioTriggersOn)
    : analysis_(std::move(analysis)),
      db_(std::move(db)),
      configDir_(std::move(configDir)),
      analyses_(std::move(analyses)),
      audioTriggersOn_(std::move(audioTriggersOn)) {}

base::Status MatchAnalysisRoutes::Register(web::Router& mux) {
  // The wrapped handlers capture this, so the route group must live as long as the router can call
  // them.
  auto bind = [this](void (MatchAnalysisRoutes::*h)(Request&, Reply&)) -> HandlerFunc {
    return [this, h](Request& r, Reply& w) { (this->*h)(r, w); };
  };
  std::vector<std::pair<const char*, HandlerFunc>> routes;
  // The settings and Codex handlers dereference analysis_ unchecked; leaving their routes out is
  // what keeps them from running without it.
  if (analysis_) {
    routes = {
        {"GET /api/match-analysis/settings", bind(&MatchAnalysisRoutes::getAnalysisSettings)},
        {"POST /api/match-analysis/settings", bind(&MatchAnalysisRoutes::updateAnalysisSettings)},
        {"PUT /api/match-analysis/settings", bind(&MatchAnalysisRoutes::updateAnalysisSettings)},
        {"GET /api/match-analysis/codex/status", bind(&MatchAnalysisRoutes::getCodexStatus)},
        {"GET /api/match-analysis/codex/models", bind(&MatchAnalysisRoutes::getCodexModels)},
        {"POST /api/match-analysis/codex/login", bind(&MatchAnalysisRoutes::startCodexLogin)},
    };
  }
  const std::pair<const char*, HandlerFunc> perMatch[] = {
      {"GET /api/matches/{match_id}/analysis", bind(&MatchAnalysisRoutes::getMatchAnalysis)},
      {"GET /api/matches/{match_id}/analysis/status", bind(&MatchAnalysisRoutes::getMatchAnalysisStatus)},
      {"GET /api/matches/{match_id}/analysis/prompt", bind(&MatchAnalysisRoutes::getMatchAnalysisPrompt)},
      {"POST /api/matches/{match_id}/analysis", bind(&MatchAnalysisRoutes::generateMatchAnalysis)},
      {"POST /api/matches/{match_id}/analysis/discord", bind(&MatchAnalysisRoutes::sendMatchAnalysisDiscord)},
      {"POST /api/matches/{match_id}/analysis/speech", bind(&MatchAnalysisRoutes::createMatchAnalysisSpeech)},
      {"PUT /api/matches/{match_id}/analysis/speech", bind(&MatchAnalysisRoutes::updateMatchAnalysisSpeech)},
      {"POST /api/matches/{match_id}/analysis/speech/play", bind(&MatchAnalysisRoutes::playMatchAnalysisSpeech)},
  };
  routes.insert(routes.end(), std::begin(perMatch), std::end(perMatch));
  // Stops at the first pattern the router refuses and returns that error; routes bound before it
  // stay bound.
  for (const auto& [pattern, handler] : routes)
    if (auto st = mux.Handle(pattern, handler); !st) return st;
  return {};
}

// ---- The AI settings view --------------------------------------------------------

void MatchAnalysisRoutes::getAnalysisSettings(Request& req, Reply& reply) {
  writeJSON(reply, 200, Map{{"success", true}, {"settings", analysis_->publicSettings()}});
}

void MatchAnalysisRoutes::updateAnalysisSettings(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  if (auto st = analysis_->updateSettings(*body); !st)
    return writeJSON(reply, 400, Map{{"success", false}, {"error", st.error().Text()}});
  // The settings are read back from the service after the update, so the reply shows what is now
  // in force and not an echo of the request.
  writeJSON(reply, 200, Map{{"success", true}, {"settings", analysis_->publicSettings()}});
}

void MatchAnalysisRoutes::getCodexStatus(Request& req, Reply& reply) {
  // Must come before the blocking call, since the deadline has to be extended while the reply can
  // still be sent.
  allowSlowResponse(reply, kSlowReply);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kCodexCallLimit);
  // A failed call is still a 200, with available false and the error text, so the page can show
  // the tool's state instead of handling a failed request.
  auto acc = analysis_->codex()->Account(ctx);
  if (!acc)
    return writeJSON(reply, 200, Map{{"success", true}, {"available", false}, {"logged_in", false},
                                     {"account", Value()}, {"error", acc.error().Text()}});
  Value account;
  // Without an account object the reply carries null. Otherwise just three members are copied,
  // with planType renamed to plan_type.
  if (const Map* a = base::member(*acc, "account").IfMap())
    account = Map{{"type", base::member(*a, "type")},
                  {"email", base::member(*a, "email")},
                  {"plan_type", base::member(*a, "planType")}};
  writeJSON(reply, 200, Map{{"success", true}, {"available", true}, {"logged_in", base::member(*acc, "logged_in")},
                            {"account", account}, {"error", ""}});
}

void MatchAnalysisRoutes::getCodexModels(Request& req, Reply& reply) {
  std::string refresh = req.QueryValue("refresh");
  bool forced = refresh == "1" || base::EqualFold(refresh, "true");
  Map state = analysis_->codexModelState();
  bool loading = base::member(state, "loading") == Value(true);
  bool empty = !base::member(state, "models").IsList();
  // A forced refresh is asked for even while a load is running. Otherwise one is asked for when
  // nothing is loading and the models are missing or stale; an empty list still counts as present.
  // For example, loading true without refresh=1 just returns the current state.
  if (forced || (!loading && (empty || analysis_->codexLatestStale()))) {
    // The state is read again once a refresh was accepted, because the copy taken above predates
    // it.
    if (analysis_->refreshCodexModelsAsync(forced, true)) state = analysis_->codexModelState();
  }
  state["success"] = true;
  writeJSON(reply, 200, state);
}

void MatchAnalysisRoutes::startCodexLogin(Request& req, Reply& reply) {
  allowSlowResponse(reply, kSlowReply);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kCodexCallLimit);
  auto login = analysis_->codex()->StartLogin(ctx);
  if (!login) return writeJSON(reply, 500, Map{{"success", false}, {"error", login.error().Text()}});
  std::string url = base::textMember(*login, "auth_url");
  // The browser opens on the machine running this program. Failing to open it is just logged,
  // since the reply still carries the login data with the address.
  if (!url.empty())
    if (auto st = desktop::openBrowserURL(url); !st && reply.Logger())
      reply.Logger()->Warn("could not open Codex login URL", {{"error", st.error()}});
  Map out = *login;
  out["success"] = true;
  writeJSON(reply, 200, out);
}

// ---- Per match -------------------------------------------------------------------

std::optional<Map> MatchAnalysisRoutes::buildDocument(Request& req, Reply& reply, int64_t id,
                                                      int64_t maxCombatEvents) {
  // With no database, this answers an internal error before anything dereferences db_.
  if (!db_) {
    internalError(reply, base::Error(std::string(matchanalysis::kDatabaseUnavailable)));
    return std::nullopt;
  }
  auto doc = matchanalysis::buildAnalysisPayload(req.ctx, *db_, {configDir_, maxCombatEvents}, id);
  if (doc) return std::move(*doc);
  // Just the no-rows error means the match does not exist and becomes a 404; other errors stay
  // internal errors.
  if (doc.error().Is(database::ErrNoRows)) {
    writeJSON(reply, 404, Map{{"success", false}, {"error", fmt::format("マッチ #{} が見つかりません", id)}});
  } else {
    internalError(reply, doc.error());
  }
  return std::nullopt;
}

void MatchAnalysisRoutes::getMatchAnalysis(Request& req, Reply& reply) {
  auto id = matchID(req, reply);
  if (!id) return;
  // A match without a stored analysis is no error: the reply is 200 with a null analysis.
  auto stored = analyses_->saved(req.ctx, *id);
  if (!stored) return internalError(reply, stored.error());
  writeJSON(reply, 200, Map{{"success", true}, {"analysis", orNull(std::move(*stored))}});
}

void MatchAnalysisRoutes::getMatchAnalysisStatus(Request& req, Reply& reply) {
  auto id = matchID(req, reply);
  if (!id) return;
  auto status = analyses_->status(req.ctx, *id);
  if (!status) return internalError(reply, status.error());
  Map out = std::move(*status);
  // Added to the status map itself, so the job members sit beside success at the top level of the
  // reply.
  out["success"] = true;
  writeJSON(reply, 200, out);
}

void MatchAnalysisRoutes::getMatchAnalysisPrompt(Request& req, Reply& reply) {
  auto id = matchID(req, reply);
  if (!id) return;
  // One copy of the settings serves both the document's event limit and the fields shown, so a
  // change during the request cannot mix two configurations in one preview.
  AISettings s = analyses_->settings();
  auto doc = buildDocument(req, reply, *id, s.maxCombatEvents);
  if (!doc) return;
  Map prompt{{"backend", s.backend},
             {"model", s.model},
             {"reasoning_effort", s.reasoningEffort},
             {"background_mode", s.backgroundMode},
             {"uses_background", s.usesBackground},
             {"instructions", matchanalysis::analysisInstructions(*doc)},
             {"input", matchanalysis::analysisPrompt(*doc)},
             {"payload", *doc}};
  writeJSON(reply, 200, Map{{"success", true}, {"prompt", std::move(prompt)}});
}

void MatchAnalysisRoutes::generateMatchAnalysis(Request& req, Reply& reply) {
  auto id = matchID(req, reply);
  if (!id) return;
  AISettings s = analyses_->settings();
  // Keys are checked before the document is built, so a missing key is reported even for a match
  // that does not exist. The codex backend passes both checks.
  if (s.backend == "openai_api" && !s.openAIKeySet) return badJSON(reply, "OpenAI APIキーが設定されていません");
  if (s.backend == "anthropic_api" && !s.anthropicKeySet)
    return badJSON(reply, "Anthropic APIキーが設定されていません");
  auto doc = buildDocument(req, reply, *id, s.maxCombatEvents);
  if (!doc) return;
  // Returns without waiting for the AI to answer; the client follows the job through the status
  // route. A second start during a run gets the running job back.
  Map out = analyses_->begin(*id, std::move(*doc));
  out["success"] = true;
  writeJSON(reply, 200, out);
}

void MatchAnalysisRoutes::sendMatchAnalysisDiscord(Request& req, Reply& reply) {
  auto id = matchID(req, reply);
  if (!id) return;
  auto sent = analyses_->sendToDiscord(req.ctx, *id);
  if (!sent) return failed(reply, 502, sent.error());
  Map out = std::move(*sent);
  out["success"] = true;
  // True just when the setting is on, a callback was given and it reports the audio service as
  // configured. The page uses it to decide on reading aloud.
  out["speak_after_send"] = analyses_->settings().ttsAfterDiscord && audioTriggersOn_ && audioTriggersOn_();
  writeJSON(reply, 200, out);
}

void MatchAnalysisRoutes::createMatchAnalysisSpeech(Request& req, Reply& reply) {
  auto call = speechRequest(req, reply);
  if (!call) return;
  const auto& [id, body] = *call;
  allowSlowResponse(reply, kSpeechWriteDeadline);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, matchanalysis::kJobLimit);
  // Just the JSON boolean true forces a new script; the text "true" yields no bool pointer and
  // counts as false.
  const bool* regenerate = base::member(body, "regenerate").IfBool();
  auto script = analyses_->speechScript(ctx, id, regenerate && *regenerate);
  if (!script) return failed(reply, 502, script.error());
  writeJSON(reply, 200, Map{{"success", true}, {"script", script->text}, {"generated", script->generated}});
}

void MatchAnalysisRoutes::updateMatchAnalysisSpeech(Request& req, Reply& reply) {
  auto call = speechRequest(req, reply);
  if (!call) return;
  const auto& [id, body] = *call;
  // The reply returns the script as stored, which can differ from the one sent, as surrounding
  // blanks are trimmed. A refused script, such as one over the length limit, is a 400.
  auto saved = analyses_->saveEditedSpeechScript(req.ctx, id, textOrEmpty(base::member(body, "script")));
  if (!saved) return failed(reply, 400, saved.error());
  writeJSON(reply, 200, Map{{"success", true}, {"script", *saved}});
}

void MatchAnalysisRoutes::playMatchAnalysisSpeech(Request& req, Reply& reply) {
  auto call = speechRequest(req, reply);
  if (!call) return;
  const auto& [id, body] = *call;
  // Playing a blank script first has the AI write one, so this route needs the long deadline too.
  allowSlowResponse(reply, kSpeechWriteDeadline);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, matchanalysis::kJobLimit);
  const bool* intro = base::member(body, "use_intro").IfBool();
  // The introduction is on unless the boolean false is sent, the opposite default to regenerate:
  // an absent member or the text "false" keeps it.
  auto played = analyses_->playAnalysisSpeech(ctx, id, textOrEmpty(base::member(body, "script")), intro ? *intro : true);
  if (!played) return failed(reply, 502, played.error());
  Map out = std::move(*played);
  out["success"] = true;
  writeJSON(reply, 200, out);
}

}  // namespace velmora::httpapi
