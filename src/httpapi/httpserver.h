// HttpServer: the HTTP/1.1 transport of the local server.
//
// A few I/O threads own every socket and never block; each request, once its header
// and body are read, is handed to a worker thread that runs the handler, and the
// reply is written back by the connection's own strand. Keep-alive, the four time
// limits, the body limit, WebSocket take-over and graceful shutdown live here; what
// a request means is the handler's business.
//
// Threading: Serve blocks the calling thread until the server stops. Shutdown and
// Close may be called from any thread, once each or more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "httpapi/http.h"

namespace velmora::httpapi {

// Returned by Serve after Shutdown or Close, as Go's http.ErrServerClosed.
inline const base::ErrorKind ErrServerClosed{"http: Server closed"};

// A bound, listening TCP socket. Opened before the server exists, so that start-up
// can tell "port taken" apart from later failures.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on "host:port" (port 0 picks a free one).
  static base::Result<Listener> Listen(std::string_view host, int port);
  int Port() const { return port_; }
  std::string Address() const;
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor away.
  int Release();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string host_;
};

struct ServerOptions {
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{90000};
  // Request line plus header fields; larger requests get 431 (Go's default size).
  size_t max_header_bytes = (1u << 20) + 4096;
  // Bodies are cut here; the handler sees Request::body_error.
  uint64_t body_limit = 64ull << 20;
  int io_threads = 2;
  // Handlers run on a few warm worker threads; more are started, up to this many, when
  // queued requests wait behind workers that all block. Started workers stay.
  int max_workers = 512;
  // Requests for which this answers true run on the I/O thread itself instead of a
  // worker: only for handlers that never block (WebSocket openings never qualify).
  std::function<bool(const Request&)> run_inline;
  // Every request context derives from it; cancelling it cancels requests in flight.
  base::Context base_context = base::Context::Background();
};

class HttpServer {
 public:
  HttpServer(HandlerFunc handler, ServerOptions opts, base::LoggerPtr logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves connections from the listener until Shutdown or Close; then returns
  // ErrServerClosed. Only one Serve per server.
  base::Status Serve(Listener listener);
  // Stops accepting, closes idle connections and waits until the requests in flight
  // are answered or ctx ends (then the context's error). Taken-over WebSockets are
  // not waited for; Close ends them.
  base::Status Shutdown(const base::Context& ctx);
  // Closes the listener and every connection at once, WebSockets included.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::httpapi
