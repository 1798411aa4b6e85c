/*
 * Serves the base routes: embedded static files, map images and geometry from the resource folder,
 * the icon, the dashboard page, the health check and the feature status. Register looks up the
 * folders and ties each pattern to a closure, and requests then run through those closures. The
 * dashboard, the health check and the feature status build their flags from the same integration
 * objects. The health check also reads the live connection and the message store, and keeps its
 * last reply text under a lock for an equal reading.
 */
#include "httpapi/core.h"

#include "base/assets.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "integrations/collaboration_settings.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "httpapi/security.h"
#include "httpapi/status.h"
#include "liveapi/server.h"
#include "store/store.h"
#include "web/fileserver.h"
#include "web/router.h"

namespace velmora::httpapi {

using base::Map;
using base::Value;

namespace {

// Store key whose presence and age decide the health check's data_freshness; the count of
// connections plays no part in it.
constexpr std::string_view kLobbyPlayers = "rtech.liveapi.CustomMatch_LobbyPlayers";

}  // namespace

// Keeps references and plain pointers and owns none of them, so the objects passed in must outlive
// this one.
CoreRoutes::CoreRoutes(const appconfig::Config& config, const LocalSecurity& security, const store::Store& store,
                       liveapi::Server* liveAPI, integrations::IntegrationManager* integrations,
                       const integrations::IntegrationSettings* collaboration)
    : config_(config),
      security_(security),
      store_(store),
      liveAPI_(liveAPI),
      integrations_(integrations),
      collaboration_(collaboration) {}

// Stops at the first pattern the router refuses and returns that status; the patterns added before
// it are not taken back here.
base::Status CoreRoutes::Register(web::Router& mux) {
  auto statics = web::FileServer::Embedded("static/");
  if (auto st = mux.Handle("GET /static/", [statics](Request& req, Reply& reply) {
        statics->ServeHTTP("/static/", req, reply);
      }); !st)
    return st;

  // The map folder is looked at once: one created later is seen after a restart.
  std::filesystem::path maps = std::filesystem::path(config_.ResourceDir) / "maps";
  // With an error code the directory checks below do not throw: a missing or unreadable folder
  // just counts as no folder.
  std::error_code ec;

  // Map geometry files: an embedded one when the program carries it, else the file of
  // that name in the resource folder's "maps3d" folder (the game's geometry is not ours
  // to ship, so the operator puts it there).
  std::filesystem::path geometry = std::filesystem::path(config_.ResourceDir) / "maps3d";
  std::shared_ptr<web::FileServer> geometryFiles;
  // An empty ResourceDir would leave the relative path "maps3d", looked up in the working
  // directory, so it is ruled out first.
  if (!config_.ResourceDir.empty() && std::filesystem::is_directory(geometry, ec))
    geometryFiles = web::FileServer::Folder(geometry);
  if (auto st = mux.Handle("GET /static/maps3d/", [statics, geometryFiles](Request& req, Reply& reply) {
        constexpr std::string_view kPrefix = "/static/maps3d/";
        std::string_view path = req.path;
        // For "/static/maps3d/a.bin" the name is "a.bin"; a path without the prefix gives an empty
        // name instead of a wrong cut.
        std::string_view name = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : std::string_view();
        // The embedded file wins over one of the same name in the folder. Without a folder the
        // embedded server answers too, so it also decides the reply for unknown names.
        if (!geometryFiles || base::Asset("static/maps3d/" + std::string(name)))
          return statics->ServeHTTP("/static/", req, reply);
        geometryFiles->ServeHTTP(kPrefix, req, reply);
      }); !st)
    return st;
  std::shared_ptr<web::FileServer> mapFiles;
  if (!config_.ResourceDir.empty() && std::filesystem::is_directory(maps, ec)) mapFiles = web::FileServer::Folder(maps);
  if (auto st = mux.Handle("GET /maps/", [mapFiles](Request& req, Reply& reply) {
        if (!mapFiles) return web::NotFound(reply);
        mapFiles->ServeHTTP("/maps/", req, reply);
      }); !st)
    return st;

  // These four handlers are members with one signature, so a single closure form serves them
  // through a member pointer.
  for (auto [pattern, fn] : {std::pair{"GET /favicon.ico", &CoreRoutes::favicon}, std::pair{"GET /", &CoreRoutes::dashboard},
                             std::pair{"GET /health-check", &CoreRoutes::healthCheck},
                             std::pair{"GET /api/features", &CoreRoutes::features}}) {
    // The closure holds this, so the object must live as long as the router can still call it.
    if (auto st = mux.Handle(pattern, [this, fn](Request& req, Reply& reply) { (this->*fn)(req, reply); }); !st)
      return st;
  }
  return {};
}

void CoreRoutes::dashboard(Request& req, Reply& reply) {
  std::string flags = base::WriteJSON(Value(featureFlags(integrations_, collaboration_)));
  // The token is written as a JSON string, so it reaches the page as a quoted literal and not as
  // bare text.
  std::string token = base::JSONString(security_.Token());
  renderTemplate(reply, "index.html",
                 {{"{{ security_token_json | safe }}", token}, {"{{ feature_status_json | safe }}", flags}});
}

void CoreRoutes::favicon(Request& req, Reply& reply) {
  auto icon = base::Asset("static/icon.ico");
  if (!icon) return web::NotFound(reply);
  reply.Header().Set("Content-Type", "image/x-icon");
  reply.WriteHeader(200);
  reply.Write(*icon);
}

// Leaves out now and compares second instead. With the full time two readings would hardly ever
// match and the stored text would go unused.
bool CoreRoutes::HealthReading::operator==(const HealthReading& o) const {
  return count == o.count && responsive == o.responsive && available == o.available && freshness == o.freshness &&
         second == o.second && flags == o.flags && stream.Same(o.stream);
}

void CoreRoutes::healthCheck(Request& req, Reply& reply) {
  // Monitors ask often: the reading is taken each time, and its reply text is built
  // again only when the reading differs from the last one (its times count in seconds).
  HealthReading r;
  r.count = liveAPI_ ? liveAPI_->ConnectedCount() : 0;
  bool connected = r.count > 0;
  // Without a connection this is false at once, whatever the age of the stored messages.
  r.responsive = connected && store_.Age("") <= base::Duration(kFreshMessages);
  r.available = !store_.Empty();
  r.freshness = "unknown";
  // A missing entry or a null value stays "unknown". Otherwise an age of exactly kFreshMessages
  // still counts as "recent".
  if (auto lobby = store_.Get(kLobbyPlayers); lobby.exists && lobby.value)
    r.freshness = store_.Age(kLobbyPlayers) <= base::Duration(kFreshMessages) ? "recent" : "stale";
  // The clock is read once for both fields, so the timestamp in the text belongs to the second
  // that is compared.
  r.now = base::Now();
  r.second = base::UnixSeconds(r.now);
  r.stream = readStream(&store_);
  r.flags = integrationFlags(integrations_, collaboration_);
  std::string body;
  {
    // The text is copied under the lock and built outside it. Two threads may therefore build at
    // the same time; each sends its own text and the later one is kept.
    std::lock_guard lk(healthMu_);
    if (lastHealth_ && *lastHealth_ == r) body = lastHealthText_;
  }
  if (body.empty()) {
    // The first failing check names the status: with 2 connections, old messages and an empty
    // store it is "issues", not "degraded".
    std::string status = !connected       ? "disconnected"
                         : !r.responsive  ? "issues"
                         : !r.available   ? "degraded"
                                          : "healthy";
    std::string freshness(r.freshness);
    Map out{
        {"app_name", "Velmora"},
        {"websocket_count", r.count},
        {"websocket_connected", connected},
        {"websocket", Map{{"connected", connected}, {"responsive", r.responsive}, {"connections", r.count}}},
        {"game_data_available", r.available},
        {"data_freshness", freshness},
        {"game_data", Map{{"available", r.available}, {"freshness", freshness}}},
        {"data_store_available", true},
        {"data_store", Map{{"type", "in-memory"}, {"available", true}}},
        {"status", status},
        {"timestamp", base::FormatRFC3339(r.now, base::Zone::Local)},
        {"pubsub", streamStatistics(r.stream)},
        {"features", featureFlags(r.flags)},
    };
    body = base::ReplyJSON(Value(std::move(out)));
    std::lock_guard lk(healthMu_);
    // Reading and text change under one lock, so a match above can't return the text of another
    // reading. The stored freshness view stays valid because it points to a string literal.
    lastHealth_ = r;
    lastHealthText_ = body;
  }
  reply.Header().Set("Content-Type", "application/json; charset=utf-8");
  reply.WriteHeader(200);
  reply.Write(std::move(body));
}

void CoreRoutes::features(Request& req, Reply& reply) {
  Map flags = featureFlags(integrations_, collaboration_);
  Map warnings;
  std::string validate = base::ToLower(base::TrimSpace(req.QueryValue("validate")));
  // Without validate, or without a manager, the flags go out as they are and no service is asked.
  if ((validate == "1" || validate == "true") && integrations_) {
    // Both probes share one limit: if the first takes 4 of the 5 seconds, the second has 1 left.
    // The context comes from the request's own.
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, std::chrono::seconds(5));
    // Only a flag that is already true is probed, so a probe can turn a feature off but not on.
    if (member(flags, "custom_management") == Value(true)) {
      integrations::ExternalReply r;
      // A scoped collaboration setup is preferred to the direct service, the same choice
      // getCustoms makes.
      if (auto collab = integrations::scopedCustomConfig(collaboration_, "")) {
        r = integrations_->collaborationRequest(ctx, *collab, "GET", "custom", std::nullopt);
      } else {
        r = integrations_->externalCallWithKeyPolicy(ctx, integrations_->custom().snapshot(false), "GET", "/customs",
                                                     true, std::nullopt);
      }
      // A failed probe still gives a 200 reply: the flag becomes false and the error text goes
      // under the same key in warnings.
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
