#include "httpapi/security.h"

#include <array>
#include <boost/url/parse.hpp>

#include "base/random.h"
#include "base/strings.h"
#include "httpapi/helpers.h"

namespace velmora::httpapi {

namespace {

constexpr std::array<std::string_view, 14> kPublicPaths = {
    "/",          "/health-check",   "/favicon.ico",     "/api/app/window", "/overlay",
    "/overlay/live", "/overlay/latest", "/overlay/observer", "/overlay/results", "/overlay/champion",
    "/overlay/hud", "/overlay/ws",     "/overlay/observer/ws", "/overlay/hud/ws"};

void Refuse(Reply& reply, std::string_view message) {
  writeJSON(reply, 403, base::Map{{"success", false}, {"message", std::string(message)}});
}

}  // namespace

bool IsPublicPath(std::string_view path) {
  for (auto p : kPublicPaths)
    if (p == path) return true;
  return path.starts_with("/static/") || path.starts_with("/maps/");
}

base::Result<std::shared_ptr<LocalSecurity>> LocalSecurity::NewLocalSecurity(int port) {
  std::string raw = base::RandomBytes(32);
  if (raw.size() != 32) return base::Fail("random source failed");
  return std::make_shared<LocalSecurity>(base::Base64URL(raw), port);
}

bool LocalSecurity::Authenticated(const Request& req) const {
  auto values = req.header.Values("X-Hollowfall-Token");
  if (values.empty()) return false;
  const std::string& got = values.front();
  if (got.size() != token_.size()) return false;
  // Every byte is compared and the differences accumulated, so the time of a
  // refusal does not tell how much of a guess was right.
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i)
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(token_[i]);
  return diff == 0;
}

bool LocalSecurity::HostAllowed(std::string_view host) const {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  if (h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]") return true;
  std::string port = std::to_string(port_);
  return h == "localhost:" + port || h == "127.0.0.1:" + port || h == "[::1]:" + port;
}

bool LocalSecurity::OriginAllowed(std::string_view origin) const {
  auto parsed = boost::urls::parse_uri_reference(origin);
  if (!parsed) return false;
  std::string scheme = base::ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!parsed->has_authority()) return false;
  std::string host(parsed->encoded_host_and_port());
  if (parsed->encoded_host().empty()) return false;
  return HostAllowed(host);
}

HandlerFunc LocalSecurity::Middleware(HandlerFunc next) const {
  return [this, next = std::move(next)](Request& req, Reply& reply) {
    if (!HostAllowed(req.host)) return Refuse(reply, "Host ヘッダが許可されていません。");
    std::string origin = req.header.Get("Origin");
    if (!origin.empty() && !OriginAllowed(origin)) return Refuse(reply, "Origin ヘッダが許可されていません。");
    if (req.method == "OPTIONS") {
      reply.WriteHeader(204);
      return;
    }
    if ((req.method == "GET" || req.method == "HEAD") && IsPublicPath(req.path)) return next(req, reply);
    if (!Authenticated(req)) return Refuse(reply, "操作トークンが不正です。");
    next(req, reply);
  };
}

}  // namespace velmora::httpapi
