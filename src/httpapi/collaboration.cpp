#include "httpapi/collaboration.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "externalapi/http_client.h"
#include "httpapi/helpers.h"

namespace velmora::httpapi {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;
using base::Map;
using base::Value;

namespace {

// Replies of the service are small documents; anything longer is not one of them.
constexpr size_t kCollaborationReplyLimit = 150000;

std::string RawText(const Map& m, std::string_view key) {
  const Value& v = member(m, key);
  return v.IsText() ? v.AsText() : std::string();
}

ExternalReply Refuse(int status, std::string text) { return {std::nullopt, status, Error(std::move(text))}; }

}  // namespace

Map collaborationDefaults() {
  return Map{{"device_id", base::NewUUID()},
             {"api_base_url", ""},
             {"api_key", ""},
             {"custom_name", ""},
             {"revision", 0}};
}

std::unique_ptr<IntegrationSettings> newCollaborationSettings(base::LoggerPtr logger, const fs::path& config_dir) {
  return newIntegrationSettings(std::move(logger), config_dir / "collaboration_settings.json", collaborationDefaults(),
                                true, {"api_key"});
}

std::optional<Map> scopedCustomConfig(const IntegrationSettings* collaboration, std::string_view custom_name) {
  if (!collaboration) return std::nullopt;
  Map settings = collaboration->snapshot(false);
  if (textOrEmpty(member(settings, "api_key")).empty()) return std::nullopt;
  if (!custom_name.empty() && RawText(settings, "custom_name") != custom_name) return std::nullopt;
  return settings;
}

ExternalReply IntegrationManager::collaborationRequest(const base::Context& ctx, const Map& settings,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<Value>& body) {
  RequestContext call = requestContext(ctx);

  std::string base_url = textOrEmpty(member(settings, "api_base_url"));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  {
    auto u = boost::urls::parse_uri(base_url);
    bool ok = u && base::ToLower(std::string_view(u->scheme())) == "https" && u->has_authority() &&
              !u->encoded_host().empty() && !u->has_userinfo() && !u->has_query() && !u->has_fragment() &&
              (u->encoded_path().empty() || u->encoded_path().starts_with("/"));
    if (!ok) return Refuse(400, "共同運営の接続先はHTTPSのAPI URLを指定してください");
  }
  std::string custom = RawText(settings, "custom_name");
  std::string key = RawText(settings, "api_key");
  if (custom.empty() || !key.starts_with(kCollaborationKeyPrefix))
    return Refuse(400, "カスタム名と専用接続キーを指定してください");

  externalapi::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url + "/customs/" + externalapi::PathEscape(custom) + "/collaboration/" + std::string(path);
  if (!boost::urls::parse_uri(req.url) || req.method.empty()) return Refuse(400, "接続先が不正です");
  if (body) req.body = base::WriteJSON(*body);
  req.headers.emplace_back("X-Collaboration-Key", key);
  req.headers.emplace_back("Content-Type", "application/json");

  auto resp = client_.WithTimeout(15s).Do(call.ctx(), req, kCollaborationReplyLimit);
  if (!resp) return Refuse(502, "共同運営サーバーへ接続できませんでした");
  if (resp->read_error || resp->truncated) return Refuse(502, "共同運営サーバーの応答を取得できませんでした");

  auto parsed = base::ParseJSON(resp->body, base::NumberMode::Double);
  if (!parsed || !(parsed->IsMap() || parsed->IsNull())) return Refuse(502, "共同運営サーバーの応答が不正です");
  Map obj = parsed->IsMap() ? std::move(parsed->AsMap()) : Map{};

  const Value& ok = member(obj, "ok");
  if (resp->status < 300 && ok.IsBool() && ok.AsBool()) return {std::move(obj), 200, std::nullopt};
  int status = resp->status >= 400 ? resp->status : 502;
  std::string text = textOrEmpty(member(obj, "error"));
  return {std::move(obj), status, base::Errorf("共同運営API: {}", text)};
}

}  // namespace velmora::httpapi
