// Core routes: the dashboard page, the embedded static files, the operator's map
// images, the icon, the health check and the feature status.
#include <cmath>

#include "base/assets.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "httpapi/collaboration.h"
#include "httpapi/fileserver.h"
#include "httpapi/helpers.h"
#include "httpapi/integrations.h"
#include "httpapi/server.h"
#include "liveapi/server.h"
#include "store/store.h"

namespace velmora::httpapi {

using base::Map;
using base::Value;

namespace {

constexpr auto kFresh = std::chrono::seconds(30);
constexpr std::string_view kLobbyPlayers = "rtech.liveapi.CustomMatch_LobbyPlayers";

}  // namespace

Map Server::featureFlags() const {
  Map flags{{"match_data", true}, {"points", true},    {"tournaments", true},
            {"overlays", true},   {"discord", true},   {"match_analysis", true}};
  bool audio = false, custom = false, report = false;
  // Asked on every health check and page: read the few fields, copy nothing.
  auto set = [](const IntegrationSettings& s, std::string_view key) { return !s.fieldText(key).empty(); };
  if (integrations_) {
    const auto& a = integrations_->audio();
    audio = set(a, "api_base_url") && set(a, "api_key");
    const auto& c = integrations_->custom();
    custom = set(c, "api_base_url") && set(c, "api_key");
    report = set(integrations_->report(), "api_base_url");
  }
  // A collaboration with a key stands in for the own custom-match settings.
  if (!custom && collaboration_ && set(*collaboration_, "api_key")) custom = true;
  flags["audio_triggers"] = audio;
  flags["custom_management"] = custom;
  flags["match_report"] = report;
  return flags;
}

Value Server::streamStatistics() const {
  Map out{{"errors", 0}, {"mode", "local"}};
  uint64_t counter = store_ ? store_->Counter("") : 0;
  base::Duration age = store_ ? store_->Age("") : base::Duration::max();
  out["total_messages"] = Value(static_cast<unsigned long long>(counter));
  if (counter == 0 || age == base::Duration::max()) {
    out["streaming"] = false;
    out["last_publish"] = Value();
    out["seconds_since_last"] = Value();
    return out;
  }
  out["streaming"] = age < kFresh;
  auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  out["last_publish"] = base::FormatRFC3339(base::Now() - since, base::Zone::Local);
  out["seconds_since_last"] = Value(static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  return out;
}

base::Status Server::registerCoreRoutes() {
  auto statics = FileServer::Embedded("static/");
  if (auto st = mux_->Handle("GET /static/", [statics](Request& req, Reply& reply) {
        statics->ServeHTTP("/static/", req, reply);
      }); !st)
    return st;

  // The map folder is looked at once: one created later is seen after a restart.
  std::filesystem::path maps = std::filesystem::path(config_.ResourceDir) / "maps";
  std::error_code ec;
  std::shared_ptr<FileServer> mapFiles;
  if (!config_.ResourceDir.empty() && std::filesystem::is_directory(maps, ec)) mapFiles = FileServer::Folder(maps);
  if (auto st = mux_->Handle("GET /maps/", [mapFiles](Request& req, Reply& reply) {
        if (!mapFiles) return NotFound(reply);
        mapFiles->ServeHTTP("/maps/", req, reply);
      }); !st)
    return st;

  for (auto [pattern, fn] : {std::pair{"GET /favicon.ico", &Server::favicon}, std::pair{"GET /", &Server::dashboard},
                             std::pair{"GET /health-check", &Server::healthCheck},
                             std::pair{"GET /api/features", &Server::features}}) {
    if (auto st = mux_->Handle(pattern, [this, fn](Request& req, Reply& reply) { (this->*fn)(req, reply); }); !st)
      return st;
  }
  return {};
}

void Server::dashboard(Request& req, Reply& reply) {
  std::string flags = base::WriteJSON(Value(featureFlags()));
  std::string token = base::JSONString(security_->Token());
  renderTemplate(reply, "index.html",
                 {{"{{ security_token_json | safe }}", token}, {"{{ feature_status_json | safe }}", flags}});
}

void Server::favicon(Request& req, Reply& reply) {
  auto icon = base::Asset("static/icon.ico");
  if (!icon) return NotFound(reply);
  reply.Header().Set("Content-Type", "image/x-icon");
  reply.WriteHeader(200);
  reply.Write(*icon);
}

void Server::healthCheck(Request& req, Reply& reply) {
  int count = liveAPI_ ? liveAPI_->ConnectedCount() : 0;
  bool connected = count > 0;
  bool responsive = connected && store_ && store_->Age("") <= base::Duration(kFresh);
  bool available = store_ && !store_->Empty();
  std::string freshness = "unknown";
  if (store_) {
    auto lobby = store_->Get(kLobbyPlayers);
    if (lobby.exists && lobby.value)
      freshness = store_->Age(kLobbyPlayers) <= base::Duration(kFresh) ? "recent" : "stale";
  }
  std::string status = !connected      ? "disconnected"
                       : !responsive   ? "issues"
                       : !available    ? "degraded"
                                       : "healthy";
  Map out{
      {"app_name", "Velmora"},
      {"websocket_count", count},
      {"websocket_connected", connected},
      {"websocket", Map{{"connected", connected}, {"responsive", responsive}, {"connections", count}}},
      {"game_data_available", available},
      {"data_freshness", freshness},
      {"game_data", Map{{"available", available}, {"freshness", freshness}}},
      {"data_store_available", true},
      {"data_store", Map{{"type", "in-memory"}, {"available", true}}},
      {"status", status},
      {"timestamp", base::FormatRFC3339(base::Now(), base::Zone::Local)},
      {"pubsub", streamStatistics()},
      {"features", featureFlags()},
  };
  writeJSON(reply, 200, out);
}

void Server::features(Request& req, Reply& reply) {
  Map flags = featureFlags();
  Map warnings;
  std::string validate = base::ToLower(base::TrimSpace(req.QueryValue("validate")));
  if ((validate == "1" || validate == "true") && integrations_) {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(5));
    if (member(flags, "custom_management") == Value(true)) {
      ExternalReply r;
      if (auto collab = scopedCustomConfig(collaboration_.get(), "")) {
        r = integrations_->collaborationRequest(ctx, *collab, "GET", "custom", std::nullopt);
      } else {
        r = integrations_->externalCallWithKeyPolicy(ctx, integrations_->custom().snapshot(false), "GET", "/customs",
                                                     true, std::nullopt);
      }
      if (!r.ok()) {
        flags["custom_management"] = false;
        warnings["custom_management"] = r.error->Text();
      }
    }
    if (member(flags, "audio_triggers") == Value(true)) {
      auto r = integrations_->audioRequest(ctx, "GET", "/audio/status", std::nullopt);
      if (!r.ok()) {
        flags["audio_triggers"] = false;
        warnings["audio_triggers"] = r.error->Text();
      }
    }
    cancel.Cancel();
  }
  bool coords = liveAPI_ && liveAPI_->CameraCoordinatesSupported();
  writeJSON(reply, 200,
            Map{{"success", true},
                {"features", flags},
                {"capabilities", Map{{"camera_coordinates", coords},
                                     {"camera_position", coords},
                                     {"camera_modes", base::List{"poi", "player_name", "nucleus_hash"}}}},
                {"warnings", warnings}});
}

}  // namespace velmora::httpapi
