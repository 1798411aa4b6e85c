// HttpClient: the one client for calls to outside services (Discord, the
// custom-management, audio, match-report and collaboration services).
//
// Each call opens its own connection, sends one request and reads one reply under a
// time limit for the whole exchange; a Context given by the caller cancels it at any
// point. Redirects are never followed: a 3xx reply is handed back as the reply.
// Reply bodies are read up to a caller-given size. HTTPS always verifies the peer
// against the system trust store (which honours SSL_CERT_FILE), sends SNI and checks
// the host name; there is no switch that accepts any certificate. Plain HTTP is
// allowed only where the caller's own URL rules allow it.
//
// A client is immutable after construction; copies are cheap and share the TLS
// settings. All methods may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::externalapi {

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method;                 // "GET", "POST", …
  std::string url;                    // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::optional<std::string> body;    // none: no body is sent
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;                   // at most the caller's limit
  bool truncated = false;             // the body went on beyond the limit
  // Set when the reply head arrived but reading the body failed; `body` then holds
  // what was read.
  std::optional<base::Error> read_error;

  // Set when bytes followed the end of the body that the head declared.
  bool excess = false;

  // The first header of that name (case-insensitive), or "".
  std::string HeaderValue(std::string_view name) const;
};

// A reply body handed on piece by piece instead of being kept (Stream).
struct BodySink {
  // Called once with the reply head (body empty); an error refuses the reply, ends
  // the call at once and is Stream's error.
  std::function<base::Status(const HttpResponse& head)> head;
  // Called with each piece of the body, in order; an error ends the call and is
  // Stream's error.
  std::function<base::Status(std::string_view piece)> body;
};

class HttpClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{15};

  explicit HttpClient(base::Duration timeout = kDefaultTimeout);

  // A copy with another time limit (same TLS settings).
  HttpClient WithTimeout(base::Duration timeout) const;
  base::Duration Timeout() const { return timeout_; }

  // Sends the request and reads the reply head and at most max_body bytes of the
  // body. An error means no reply head was received (bad URL, refused, TLS failure,
  // time limit, cancelled). Errors of cancellation carry base::ErrCanceled or
  // base::ErrDeadlineExceeded.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req,
                                size_t max_body) const;
  // Like Do, but the body goes to sink as it arrives (at most max_body bytes; more
  // sets `truncated`), so nothing of it is held here. The result's body is empty.
  base::Result<HttpResponse> Stream(const base::Context& ctx, const HttpRequest& req, const BodySink& sink,
                                    size_t max_body) const;

 private:
  struct Tls;
  HttpClient(base::Duration timeout, std::shared_ptr<Tls> tls);
  base::Duration timeout_;
  std::shared_ptr<Tls> tls_;
};

// The result of one call to an integration's service: the reply object (none when
// nothing usable came back), the HTTP status (0 when no reply was received) and the
// error.
struct ExternalReply {
  std::optional<base::Map> object;
  int status = 0;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
  // The reply object, or an empty map.
  base::Map body() const { return object.value_or(base::Map{}); }
};

// The answer to a failed call: status 0 (no reply) answers 400 {"success": false,
// "config_error": true, "error"}; any other status answers {"success": false,
// "upstream_status", "error"} with that status when it lies from 400 to 499, else 502.
std::pair<int, base::Map> externalFailure(int status, const base::Error& err);

// Percent-encodes a text as one URL path segment ("/", "?" and the like escaped).
std::string PathEscape(std::string_view segment);

}  // namespace velmora::externalapi
