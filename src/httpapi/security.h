// LocalSecurity: the guard in front of every route of the local HTTP server.
//
// A request gets through only when its "Host" (and "Origin", when sent) names this
// program's own loopback server, and, outside the public pages, when it carries the
// operation token in "X-Hollowfall-Token". The token is 32 random bytes made once per
// start. Immutable after construction; safe to use from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpapi/handler.h"

namespace velmora::httpapi {

class LocalSecurity {
 public:
  // A guard for the HTTP port with a fresh operation token (43 characters of
  // unpadded URL-safe Base64).
  static base::Result<std::shared_ptr<LocalSecurity>> NewLocalSecurity(int port);
  // A guard with a given token (tests).
  LocalSecurity(std::string token, int port)
      : token_(std::move(token)), port_(port) {}

  const std::string& Token() const { return token_; }
  int Port() const { return port_; }

  // Whether the first "X-Hollowfall-Token" equals the token (constant time).
  bool Authenticated(const Request& req) const;
  // The host test: "localhost", "127.0.0.1", "::1", "[::1]", or those (bracketed
  // for IPv6) with ":" and the configured port; any letter case, white space around
  // trimmed and one trailing "." of the whole text removed ("localhost." passes,
  // "localhost.:8080" does not), nothing else.
  bool HostAllowed(std::string_view host) const;
  // The origin test: "http://" or "https://" and a host (with its port) that passes
  // the host test, and nothing else: no path, query, fragment or user information.
  bool OriginAllowed(std::string_view origin) const;
  // The overlay sockets' origin test: an origin of the same form whose host is
  // "localhost", "127.0.0.1" or "[::1]" with any port, or that names the request's
  // own host.
  bool SocketOriginAllowed(std::string_view origin, std::string_view requestHost) const;
  // The guard as a wrapper around the next handler.
  HandlerFunc Middleware(HandlerFunc next) const;

 private:
  const std::string token_;
  const int port_;
};

// An Origin header taken apart: "http" or "https", "://", a host name, an IPv4
// address or a bracketed IPv6 address, and an optional port of decimal digits up to
// 65535; nullopt for anything else.
struct OriginParts {
  std::string authority;  // host and port as sent ("LocalHost:8080")
  std::string host;       // lower-cased, brackets kept ("[::1]")
  std::string port;       // empty when none
};
std::optional<OriginParts> parseOrigin(std::string_view origin);

// Paths GET and HEAD may use without the token (besides "/static/" and "/maps/").
bool IsPublicPath(std::string_view path);
// The three overlay WebSocket paths, whose handler applies its own, wider Origin rule
// (any loopback port); the guard leaves their Origin to it.
bool IsOverlaySocketPath(std::string_view path);

}  // namespace velmora::httpapi
