#include "httpapi/custom_management.h"

#include <chrono>

#include "base/strings.h"
#include "collaboration/collaboration.h"
#include "database/database.h"
#include "externalapi/http_client.h"
#include "httpapi/game_request.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "integrations/collaboration_settings.h"
#include "integrations/audio.h"
#include "store/store.h"
#include "tournament/tournament.h"

namespace velmora::httpapi {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using integrations::ExternalReply;
using integrations::StartRefusal;

namespace {

StartRefusal conflict(Map body) {
  body.insert_or_assign("success", false);
  return StartRefusal{std::move(body), std::nullopt};
}

}  // namespace

// ---- The collaboration seam -----------------------------------------------------

StoreCustomCollaboration::StoreCustomCollaboration(integrations::IntegrationManager& manager,
                                                   const integrations::IntegrationSettings* collaboration,
                                                   std::shared_ptr<database::DB> db, liveapi::Server* liveAPI,
                                                   std::shared_ptr<store::Store> store)
    : manager_(manager),
      collaboration_(collaboration),
      db_(std::move(db)),
      liveAPI_(liveAPI),
      store_(std::move(store)) {}

std::optional<Map> StoreCustomCollaboration::scoped(std::string_view custom) const {
  return integrations::scopedCustomConfig(collaboration_, custom);
}

ExternalReply StoreCustomCollaboration::request(const base::Context& ctx, const Map& config, std::string_view method,
                                                std::string_view path, const std::optional<Value>& body) {
  return manager_.collaborationRequest(ctx, config, method, path, body);
}

std::optional<StartRefusal> StoreCustomCollaboration::startGuard(const base::Context& ctx, std::string_view custom) {
  auto local = scoped(custom);
  if (!local || custom.empty()) return std::nullopt;
  std::string observer = textOrEmpty(member(*local, "observer_hash"));
  if (observer.empty())
    return conflict(Map{{"observer_required", true},
                        {"error", "共同運営の担当オブザーバーを選択・保存してから開始してください"}});
  ExternalReply shared = request(ctx, *local, "GET", "settings", std::nullopt);
  if (!shared.ok()) return StartRefusal{std::nullopt, std::move(shared)};
  if (int64Value(member(shared.body(), "revision")) != int64Value(member(*local, "revision")))
    return conflict(Map{{"error", "共有設定が更新されています。最新の版を取得・反映してから開始してください"}});

  int64_t tournamentID = int64Value(member(*local, "tournament_id"));
  std::optional<std::string> points;
  if (db_) {
    auto row = db_->QueryRow(ctx, "SELECT is_active, point_settings FROM tournaments WHERE id = ?", tournamentID);
    int64_t active = 0;
    std::string text;
    if (row && row->Scan(active, text) && active == 1) points = text;
  }
  if (!points)
    return conflict(Map{{"tournament_required", true},
                        {"tournament_id", tournamentID},
                        {"error", "先にこの端末で対象大会の記録を開始してください。他の大会へ誤記録しないため開始を保留しました"}});
  auto canonical = tournament::storedSettings(*points);
  if (!canonical || canonical->text != textOrEmpty(member(*local, "applied_points")))
    return conflict(Map{{"error", "ポイント設定が共有版から変更されています。共有または再反映してください"}});

  bool seen = false;
  if (liveAPI_ && store_) {
    FreshReply lobby = requestFresh(liveAPI_, *store_, ctx, "customMatch_GetLobbyPlayers",
                                    collaboration::kLobbyPlayersMessage, 5s);
    if (!lobby.unavailable) {
      for (const auto& entry : collaboration::collaborationObserverList(lobby.data))
        if (entry["hash"] == Value(observer)) seen = true;
    }
  }
  if (!seen)
    return conflict(Map{{"observer_required", true},
                        {"error", "担当オブザーバーを現在のロビーで確認できません。選択し直してください"}});
  Map device{{"device_id", member(*local, "device_id")},
             {"revision", member(*local, "revision")},
             {"observer_hash", member(*local, "observer_hash")},
             {"observer_name", member(*local, "observer_name")}};
  ExternalReply registered = request(ctx, *local, "POST", "devices", Value(std::move(device)));
  if (!registered.ok()) return StartRefusal{std::nullopt, std::move(registered)};
  return std::nullopt;
}

// ---- Routes -----------------------------------------------------------------------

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
  std::string reportURL = url.ends_with("/api/v1") ? url.substr(0, url.size() - 7) : url;
  if (auto st = manager_.report().update(Map{{"api_base_url", reportURL}, {"api_key", key}}); !st)
    logger_->Warn("could not copy the custom-management address into the match report settings",
                  {{"error", st.error()}});
  writeJSON(reply, 200, Map{{"success", true}, {"settings", manager_.custom().snapshot(true)}});
}

void CustomManagement::getCustoms(Request& req, Reply& reply) {
  if (auto scoped = collaboration_ ? collaboration_->scoped("") : std::nullopt) {
    ExternalReply r = collaboration_->request(req.ctx, *scoped, "GET", "custom", std::nullopt);
    if (!r.ok()) return externalError(reply, r.status, *r.error);
    writeJSON(reply, 200,
              Map{{"success", true}, {"customs", List{member(r.body(), "custom")}}, {"source", "scoped_api"}});
    return;
  }
  ExternalReply r =
      manager_.externalCallWithKeyPolicy(req.ctx, manager_.custom().snapshot(false), "GET", "/customs", true, std::nullopt);
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  Map out = r.body();
  out["success"] = true;
  out["source"] = "api";
  writeJSON(reply, 200, out);
}

void CustomManagement::createManagementCustom(Request& req, Reply& reply) {
  // The service sets up channels and roles while we wait (its call may take 420 s).
  allowSlowResponse(reply, 480s);
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  ExternalReply r = manager_.externalCallWithKeyPolicy(req.ctx, manager_.custom().snapshot(false), "POST", "/customs",
                                                       true, Value(*body));
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  Map out = r.body();
  const Map* custom = member(out, "custom").IfMap();
  if (!custom || textOrEmpty(member(*custom, "name")).empty()) {
    writeJSON(reply, 502,
              Map{{"success", false},
                  {"error", "作成結果を確認できませんでした。カスタム一覧を取得して確認してください"}});
    return;
  }
  writeJSON(reply, 201, Map{{"success", true}, {"custom", *custom}});
}

void CustomManagement::customAction(Request& req, Reply& reply) {
  auto parsed = readJSONObject(req);
  Map body = parsed ? std::move(*parsed) : Map{};
  std::string_view path = req.path;
  std::string action(path.substr(path.rfind('/') + 1));
  std::string name = req.PathValue("custom_name");

  if (action == "start" && collaboration_) {
    if (auto refusal = collaboration_->startGuard(req.ctx, name)) {
      if (refusal->failedCall) return externalError(reply, refusal->failedCall->status, *refusal->failedCall->error);
      writeJSON(reply, 409, Value(refusal->conflict.value_or(Map{{"success", false}})));
      return;
    }
  }
  std::optional<Map> audio;
  if (booleanDefault(member(body, "play_audio"), false)) {
    const Value& given = member(body, "audio");
    audio = integrations::normalizeAudioTrigger(given.IsMap() ? &given : nullptr);
    if (!integrations::audioTriggerHasTarget(*audio)) return badJSON(reply, "音声再生の対象が未指定です");
  }
  Value serviceBody(integrations::customServiceBody(action, body));
  ExternalReply r;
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
  if (audio) {
    base::Duration delay = integrations::audioDelay(*audio, base::Duration::zero());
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
