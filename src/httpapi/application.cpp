/*
 * Serves five HTTP routes with which the page keeps the application alive, restarts or exits it,
 * and checks for or installs an update. Register binds each pattern to a member function, and
 * every handler answers through its Reply. The window route holds its WebSocket open inside the
 * handler, while restart, exit and update end in scheduleAction, which hands a delayed action to
 * the poster given at construction. The match session's lifecycle decides whether these three are
 * first refused with 409; a request body with force set to true gets past that.
 */
#include "httpapi/application.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <filesystem>

#include "base/convert.h"
#include "base/random.h"
#include "base/strings.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "matchstate/session.h"
#include "updater/updater.h"
#include "web/router.h"
#include "web/websocket.h"

namespace velmora::httpapi {

namespace {

using namespace std::chrono_literals;

// The page sends nothing; anything bigger than this ends the connection.
constexpr uint64_t kWindowMessageLimit = 64;
constexpr int kPolicyViolation = 1008;

// "force" counts only as the JSON boolean true; no body or an unreadable one is no force.
bool forced(const Request& req) {
  auto body = readJSONObject(req);
  return body && member(*body, "force") == base::Value(true);
}

// Whether the page's origin is the page's own host (or the request names none).
bool sameHostOrigin(const Request& req) {
  std::string origin = req.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = boost::urls::parse_uri(origin);
  return u && base::EqualFold(u->encoded_host_and_port(), req.host);
}

// Also answers a release that RequireNewer rejects, so the page sees manual_update_required both
// for a bad signature and for a version that is not newer.
void signatureFailure(Reply& reply, const base::Error& err) {
  writeJSON(reply, 503, base::Map{{"success", false}, {"manual_update_required", true}, {"message", err.Text()}});
}

}  // namespace

// The config, the window and the integration manager are held by reference and must outlive this
// object. The match session may be null; the handlers then act as if no match were running.
ApplicationRoutes::ApplicationRoutes(const appconfig::Config& config, base::LoggerPtr logger,
                                     std::shared_ptr<matchstate::Session> matches, ActionPoster post,
                                     desktop::WindowLifetime& window, integrations::IntegrationManager& integrations)
    : config_(config),
      logger_(std::move(logger)),
      matches_(std::move(matches)),
      post_(std::move(post)),
      window_(window),
      integrations_(integrations) {}

// Stops at the first pattern the router rejects and returns that error; the patterns before it
// stay registered. The handlers capture this, so the object must live as long as the router can
// call them.
base::Status ApplicationRoutes::Register(web::Router& mux) {
  struct Route {
    const char* pattern;
    void (ApplicationRoutes::*handler)(Request&, Reply&);
  } routes[] = {
      {"GET /api/app/window", &ApplicationRoutes::window},
      {"POST /api/app/restart", &ApplicationRoutes::restart},
      {"POST /api/app/exit", &ApplicationRoutes::exit},
      {"GET /api/app/update-check", &ApplicationRoutes::updateCheck},
      {"POST /api/app/update-install", &ApplicationRoutes::updateInstall},
  };
  for (const auto& r : routes) {
    // Copied into the lambda by value, because the routes array is gone once Register returns.
    auto handler = r.handler;
    if (auto st = mux.Handle(r.pattern, [this, handler](Request& req, Reply& reply) { (this->*handler)(req, reply); });
        !st)
      return st;
  }
  return {};
}

// Returns nothing, so a handler cannot tell whether the action was later dropped because another
// one was waiting; its reply says success either way.
void ApplicationRoutes::scheduleAction(std::string kind, std::string path, base::Map release,
                                       std::chrono::milliseconds delay) {
  post_(ApplicationAction{std::move(kind), std::move(path), std::move(release)}, delay);
}

bool ApplicationRoutes::matchExitBlocked() const {
  if (!matches_) return false;
  // Read once, so that all four comparisons judge the same state even if the lifecycle moves on
  // meanwhile.
  std::string lifecycle = matches_->Lifecycle();
  return lifecycle == matchstate::kLifecycleActive || lifecycle == matchstate::kLifecycleEnding ||
         lifecycle == matchstate::kLifecycleFinalizing || lifecycle == matchstate::kLifecycleFinalizeFailed;
}

// Every check comes before the upgrade, so a refusal is still a plain HTTP reply: 403 for the
// token, 400 for a request that is no upgrade, 403 for the origin. After that the handler runs for
// as long as the connection lasts.
void ApplicationRoutes::window(Request& req, Reply& reply) {
  std::string token = req.QueryValue("token");
  if (!base::ConstantTimeEqual(token, window_.token())) return web::WriteError(reply, "Invalid window token", 403);
  if (!req.IsWebSocketUpgrade()) return web::WriteError(reply, "Bad Request", 400);
  if (!sameHostOrigin(req)) return web::WriteError(reply, "Forbidden", 403);
  auto conn = reply.AcceptWebSocket(req);
  if (!conn) return;
  std::shared_ptr<web::WebSocketConn> ws = *conn;
  // A refused enter must not be paired with leave, hence the early return. This happens to a
  // connection that comes after the window's end was reported.
  if (!window_.enter()) {
    ws->Close();
    return;
  }
  ws->SetReadLimit(kWindowMessageLimit);
  // Watched for its end only, until then or until background work stops.
  integrations::RequestContext watch = integrations_.requestContext(req.ctx);
  // The body runs once at most: a failed read (the page left, the message was over the limit, or
  // the watch context ended) and a received message both break out. Both paths reach the single
  // leave below, which keeps it paired with enter. A five-byte "hello" is within the limit of 64
  // and is answered with close code 1008.
  while (true) {
    auto msg = ws->Read(watch.ctx());
    if (!msg) break;
    ws->Close(kPolicyViolation);
    break;
  }
  window_.leave();
  ws->Close();
}

void ApplicationRoutes::restart(Request& req, Reply& reply) {
  // The body is read only when a match blocks the restart.
  if (matchExitBlocked() && !forced(req))
    return writeJSON(reply, 409,
                     base::Map{{"success", false},
                               {"match_active", true},
                               {"message", "カスタムマッチ進行中のため再起動できません。試合データ保護のため、試合終了後に再度実行してください。"}});
  scheduleAction("restart", "", {}, 800ms);
  writeJSON(reply, 200, base::Map{{"success", true}, {"message", "アプリを再起動します。"}});
}

void ApplicationRoutes::exit(Request& req, Reply& reply) {
  // Only a match still being recorded blocks the exit; one that is ending is saved by
  // the shutdown.
  bool recording = matches_ && matches_->Lifecycle() == matchstate::kLifecycleActive;
  // Narrower than matchExitBlocked: in the "ending" state a restart needs force, but an exit goes
  // through.
  if (recording && !forced(req))
    return writeJSON(reply, 409,
                     base::Map{{"success", false},
                               {"match_active", true},
                               {"message", "カスタムマッチの記録中です。終了すると、この試合の残りは記録されません。"}});
  // The shorter delay lets an exit overtake a restart: a restart asked for at 0 ms is posted at
  // 800 ms, an exit asked for at 400 ms already at 700 ms.
  scheduleAction("exit", "", {}, 300ms);
  writeJSON(reply, 200, base::Map{{"success", true}, {"message", "アプリを終了します。"}});
}

void ApplicationRoutes::updateCheck(Request& req, Reply& reply) {
  auto result = updater::ServiceClient::CheckForUpdate(req.ctx);
  if (!result) {
    logger_->Warn("update check failed", {{"error", result.error()}});
    return writeJSON(reply, 502,
                     base::Map{{"success", false},
                               {"update_available", false},
                               {"message", "更新確認に失敗しました: " + result.error().Text()}});
  }
  // Passed on unchanged with status 200, even when the service itself says success is false; only
  // a check that yields no result becomes a 502.
  writeJSON(reply, 200, *result);
}

void ApplicationRoutes::updateInstall(Request& req, Reply& reply) {
  if (matchExitBlocked() && !forced(req))
    return writeJSON(reply, 409,
                     base::Map{{"success", false},
                               {"match_active", true},
                               {"message", "カスタムマッチ進行中のため更新できません。試合データ保護のため、試合終了後に再度実行してください。"}});
  // The release to install comes from this fresh check, not from the request, whose body is
  // consulted only for force.
  auto result = updater::ServiceClient::CheckForUpdate(req.ctx);
  if (!result)
    return writeJSON(reply, 502,
                     base::Map{{"success", false},
                               {"update_available", false},
                               {"message", "更新確認に失敗しました: " + result.error().Text()}});
  const base::Map& info = *result;
  // Only an explicit false counts as the service's refusal; a reply without "success" goes on to
  // the next checks.
  if (member(info, "success") == base::Value(false)) return writeJSON(reply, 502, info);
  if (member(info, "update_available") != base::Value(true))
    return writeJSON(reply, 200,
                     base::Map{{"success", true}, {"update_available", false}, {"message", "利用可能な更新はありません。"}});
  const base::Map* latest = member(info, "latest").IfMap();
  if (latest == nullptr)
    return writeJSON(reply, 400,
                     base::Map{{"success", false}, {"update_available", true}, {"message", "更新情報が不正です。"}});
  const base::Map& release = *latest;
  // Checked before the download, so a release that is not newer costs no transfer.
  if (auto st = updater::RequireNewer(release); !st) return signatureFailure(reply, st.error());
  // Either an id or a download URL is enough; values made only of blanks count as missing.
  if (base::TrimSpace(textOrEmpty(member(release, "id"))).empty() &&
      base::TrimSpace(textOrEmpty(member(release, "download_url"))).empty())
    return writeJSON(reply, 400,
                     base::Map{{"success", false},
                               {"update_available", true},
                               {"message", "更新情報にダウンロード可能な exe がありません。"},
                               {"latest", release}});
  // Must precede the download, since the reply is held back until the whole installer has arrived.
  allowSlowResponse(reply, 360s);
  auto downloaded = updater::Download(req.ctx, release, std::filesystem::path(config_.DataDir) / "updates",
                                      updater::ServiceClient::UpdateHeaders());
  if (!downloaded) {
    // A signature error gets the 503 that points to a manual update; other download errors are
    // logged and become a 500.
    if (downloaded.error().Is(updater::ErrSignature)) return signatureFailure(reply, downloaded.error());
    logger_->Error("update install failed", {{"error", downloaded.error()}});
    return writeJSON(reply, 500,
                     base::Map{{"success", false},
                               {"message", "更新のダウンロードまたは起動に失敗しました: " + downloaded.error().Text()}});
  }
  std::string path = textOrEmpty(member(*downloaded, "path"));
  // Checks the file at the very path that is handed to the action, against the same release,
  // before anything is queued.
  if (auto verified = updater::VerifyFile(path, release); !verified) return signatureFailure(reply, verified.error());
  scheduleAction("update", path, release, 1500ms);
  writeJSON(reply, 200,
            base::Map{{"success", true},
                      {"message", "更新版を検証しました。安全な終了後にインストーラーを起動します。"},
                      {"latest", release},
                      {"downloaded", *downloaded}});
}

}  // namespace velmora::httpapi
