/*
 * Connects the management of a custom to the collaboration service and decides whether a connected
 * custom may start. Scoping and service calls are handed on to the integration settings and
 * manager; startGuard holds the logic of its own. It reads the scoped settings, compares them with
 * the service, the local tournament and the game lobby, and registers this device last, so a
 * failed check leaves nothing registered. An empty result lets the start go ahead. A refusal
 * carries either a body built here or the service's own failed reply.
 */
#include "collaboration/custom_seam.h"

#include "base/convert.h"
#include "database/database.h"
#include "integrations/collaboration_settings.h"
#include "integrations/manager.h"
#include "tournament/tournament.h"

namespace velmora::collaboration {

using base::Map;
using base::Value;
using base::int64Value;
using base::member;
using base::textOrEmpty;

namespace {

// Sets success to false over whatever the body held under that key, and leaves the reply half
// empty because the refusal was decided on this PC.
integrations::StartRefusal conflict(Map body) {
  body.insert_or_assign("success", false);
  return integrations::StartRefusal{std::move(body), std::nullopt};
}

}  // namespace

CustomSeam::CustomSeam(integrations::IntegrationManager& manager, const integrations::IntegrationSettings* settings,
                       std::shared_ptr<database::DB> db, LobbyRequest askLobby)
    : manager_(manager), settings_(settings), db_(std::move(db)), askLobby_(std::move(askLobby)) {}

std::optional<Map> CustomSeam::scoped(std::string_view custom) const {
  return integrations::scopedCustomConfig(settings_, custom);
}

integrations::ExternalReply CustomSeam::request(const base::Context& ctx, const Map& config, std::string_view method,
                                                std::string_view path, const std::optional<Value>& body) {
  return manager_.collaborationRequest(ctx, config, method, path, body);
}

std::optional<integrations::StartRefusal> CustomSeam::startGuard(const base::Context& ctx, std::string_view custom) {
  auto local = scoped(custom);
  // No scoped settings, or an empty custom name, means there is nothing to guard, so the start is
  // let through rather than refused.
  if (!local || custom.empty()) return std::nullopt;
  std::string observer = textOrEmpty(member(*local, "observer_hash"));
  if (observer.empty())
    return conflict(Map{{"observer_required", true},
                        {"error", "共同運営の担当オブザーバーを選択・保存してから開始してください"}});
  integrations::ExternalReply shared = request(ctx, *local, "GET", "settings", std::nullopt);
  // A failed call fills the reply half, which keeps the service's own status and error for the
  // caller.
  if (!shared.ok()) return integrations::StartRefusal{std::nullopt, std::move(shared)};
  // The revisions must be equal, not merely close: with 7 applied here and 8 at the service, the
  // start is refused until 8 is applied.
  if (int64Value(member(shared.body(), "revision")) != int64Value(member(*local, "revision")))
    return conflict(Map{{"error", "共有設定が更新されています。最新の版を取得・反映してから開始してください"}});

  int64_t tournamentID = int64Value(member(*local, "tournament_id"));
  // Stays empty when there is no database, no matching row, a failed read or a tournament that is
  // not active; the one refusal below covers them all.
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
  // The stored text goes through storedSettings first, so the comparison with applied_points is
  // made on its canonical text rather than on the raw column.
  auto canonical = tournament::storedSettings(*points);
  if (!canonical || canonical->text != textOrEmpty(member(*local, "applied_points")))
    return conflict(Map{{"error", "ポイント設定が共有版から変更されています。共有または再反映してください"}});

  // Stays false when there is no lobby link, when the lobby is unavailable or when the chosen hash
  // is not in it, so doubt ends in a refusal.
  bool seen = false;
  if (askLobby_) {
    LobbyReply lobby = askLobby_(ctx);
    if (!lobby.unavailable) {
      for (const auto& entry : collaborationObserverList(lobby.data))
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
  integrations::ExternalReply registered = request(ctx, *local, "POST", "devices", Value(std::move(device)));
  if (!registered.ok()) return integrations::StartRefusal{std::nullopt, std::move(registered)};
  return std::nullopt;
}

}  // namespace velmora::collaboration
