// The client of the maker's update service.
#include <chrono>

#include "appconfig/version.h"
#include "base/json.h"
#include "externalapi/baseurl.h"
#include "externalapi/http_client.h"
#include "updater/updater.h"

namespace velmora::updater {

namespace {
constexpr auto kCheckTimeout = std::chrono::seconds(30);
// 4 × 1,048,576 = 4,194,304 bytes. A longer reply comes back marked truncated and is refused
// below, so a cut-off body never reaches the JSON parser.
constexpr size_t kMaxReply = 4u << 20;
}  // namespace

base::Result<base::Map> ServiceClient::CheckForUpdate(const base::Context& ctx) {
  // Settings are read on each call and nothing is kept here, so an address changed in the
  // environment applies to the next check.
  auto base = externalapi::NormalizeBaseURL(CurrentSettings().ServiceURL);
  if (!base) return base::Fail(base.error());
  // Stops before a request is built from a path alone, with no host.
  if (base->empty()) return base::Fail(base::Error("更新サービスのアドレスが設定されていません。"));
  base::Map body{{"app_name", "Velmora"}, {"current_version", appconfig::Current()}};
  externalapi::HttpRequest req{"POST",
                               *base + "/api/client-updates/latest",
                               {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                               base::WriteJSON(base::Value(std::move(body)))};
  auto reply = externalapi::HttpClient(kCheckTimeout).Do(ctx, req, kMaxReply);
  if (!reply) return base::Fail(reply.error());
  if (reply->read_error) return base::Fail(*reply->read_error);
  if (reply->truncated) return base::Fail(base::Error("更新サービスの応答が大きすぎます。"));
  // A 302 that Do hands back fails here just like a 404 or 500.
  if (reply->status < 200 || reply->status > 299)
    return base::Fail(base::Errorf("更新サービスが HTTP {} を返しました。", reply->status));
  // Numbers keep their own characters, so the reply reaches the page as it came.
  auto parsed = base::ParseJSON(reply->body, base::NumberMode::AsWritten);
  // JSON such as [] parses but is not an object, so it gets the same error as malformed text.
  if (!parsed || !parsed->IsMap()) return base::Fail(base::Error("更新サービスの応答を読み取れません。"));
  return parsed->AsMap();
}

Headers ServiceClient::UpdateHeaders() { return {}; }

}  // namespace velmora::updater
