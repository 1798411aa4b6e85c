#include "httpapi/match_analysis.h"

#include "aiservice/service.h"
#include "base/strings.h"
#include "desktop/browser.h"
#include "httpapi/helpers.h"
#include "web/router.h"

namespace velmora::httpapi {

namespace {

using base::Map;
using base::Value;

constexpr auto kSlowReply = std::chrono::seconds(45);
constexpr auto kCodexCallLimit = std::chrono::seconds(30);

}  // namespace

MatchAnalysisRoutes::MatchAnalysisRoutes(std::shared_ptr<aiservice::AnalysisManager> analysis)
    : analysis_(std::move(analysis)) {}

base::Status MatchAnalysisRoutes::Register(web::Router& mux) {
  if (!analysis_) return {};
  auto bind = [this](void (MatchAnalysisRoutes::*h)(Request&, Reply&)) {
    return [this, h](Request& r, Reply& w) { (this->*h)(r, w); };
  };
  const std::vector<std::pair<const char*, HandlerFunc>> routes = {
      {"GET /api/match-analysis/settings", bind(&MatchAnalysisRoutes::getAnalysisSettings)},
      {"POST /api/match-analysis/settings", bind(&MatchAnalysisRoutes::updateAnalysisSettings)},
      {"PUT /api/match-analysis/settings", bind(&MatchAnalysisRoutes::updateAnalysisSettings)},
      {"GET /api/match-analysis/codex/status", bind(&MatchAnalysisRoutes::getCodexStatus)},
      {"GET /api/match-analysis/codex/models", bind(&MatchAnalysisRoutes::getCodexModels)},
      {"POST /api/match-analysis/codex/login", bind(&MatchAnalysisRoutes::startCodexLogin)},
  };
  for (const auto& [pattern, handler] : routes)
    if (auto st = mux.Handle(pattern, handler); !st) return st;
  return {};
}

void MatchAnalysisRoutes::getAnalysisSettings(Request& req, Reply& reply) {
  writeJSON(reply, 200, Map{{"success", true}, {"settings", analysis_->publicSettings()}});
}

void MatchAnalysisRoutes::updateAnalysisSettings(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  if (auto st = analysis_->updateSettings(*body); !st)
    return writeJSON(reply, 400, Map{{"success", false}, {"error", st.error().Text()}});
  writeJSON(reply, 200, Map{{"success", true}, {"settings", analysis_->publicSettings()}});
}

void MatchAnalysisRoutes::getCodexStatus(Request& req, Reply& reply) {
  allowSlowResponse(reply, kSlowReply);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kCodexCallLimit);
  auto acc = analysis_->codex()->Account(ctx);
  if (!acc)
    return writeJSON(reply, 200, Map{{"success", true}, {"available", false}, {"logged_in", false},
                                     {"account", Value()}, {"error", acc.error().Text()}});
  Value account;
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
  if (forced || (!loading && (empty || analysis_->codexLatestStale()))) {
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
  if (!url.empty())
    if (auto st = desktop::openBrowserURL(url); !st && reply.Logger())
      reply.Logger()->Warn("could not open Codex login URL", {{"error", st.error()}});
  Map out = *login;
  out["success"] = true;
  writeJSON(reply, 200, out);
}

}  // namespace velmora::httpapi
