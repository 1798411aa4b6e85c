#include "httpapi/security.h"

#include <array>
#include <cctype>

#include "base/loopback.h"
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

bool IsOverlaySocketPath(std::string_view path) {
  return path == "/overlay/ws" || path == "/overlay/observer/ws" || path == "/overlay/hud/ws";
}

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
  // Compared in constant time, so the time of a refusal does not tell how much of a
  // guess was right.
  return base::ConstantTimeEqual(values.front(), token_);
}

bool LocalSecurity::HostAllowed(std::string_view host) const {
  // A page opened at "localhost." sends the name with its final dot: one is removed,
  // as from any name the browser was given.
  return base::IsLoopbackName(host, {.port = port_, .absoluteName = true});
}

std::optional<OriginParts> parseOrigin(std::string_view origin) {
  // An origin is a scheme, "://", a host and an optional ":port", nothing more, as
  // browsers send it. Anything else (a path, even "/", a query, a fragment, user
  // information, more after the host) is refused, however a URL parser would read it.
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = base::ToLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = origin.substr(sep + 3);
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
  }
  if (host.empty() || host == "[]" || (has_port && (port.empty() || port.size() > 5))) return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (has_port && std::stoi(std::string(port)) > 65535) return std::nullopt;
  return OriginParts{std::string(authority), base::ToLower(host), std::string(port)};
}

bool LocalSecurity::OriginAllowed(std::string_view origin) const {
  auto parts = parseOrigin(origin);
  return parts && HostAllowed(parts->authority);
}

bool LocalSecurity::SocketOriginAllowed(std::string_view origin, std::string_view requestHost) const {
  auto parts = parseOrigin(origin);
  if (!parts) return false;
  if (base::EqualFold(parts->authority, requestHost)) return true;
  // Any port, but the names exactly: the sockets serve other programs' pages too.
  return base::IsLoopbackName(parts->authority);
}

HandlerFunc LocalSecurity::Middleware(HandlerFunc next) const {
  return [this, next = std::move(next)](Request& req, Reply& reply) {
    // A request names one host and comes from one origin: a second "Host" or
    // "Origin" field is refused whatever the first one says.
    if (req.header.Count("Host") > 1 || !HostAllowed(req.host))
      return Refuse(reply, "Host ヘッダが許可されていません。");
    if (req.header.Count("Origin") > 1) return Refuse(reply, "Origin ヘッダが許可されていません。");
    // The overlay sockets take pages from any loopback port (a streamer's own overlay
    // server, say); their handler checks the Origin itself.
    std::string origin = req.header.Get("Origin");
    bool ownOriginCheck = req.method == "GET" && IsOverlaySocketPath(req.path);
    if (!origin.empty() && !ownOriginCheck && !OriginAllowed(origin))
      return Refuse(reply, "Origin ヘッダが許可されていません。");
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
