// HttpServer: the HTTP/1.1 transport.
//
// A few I/O threads own every socket and never block; each request, once its header
// and body are read, is handed to a worker thread that runs the handler, and the
// reply is written back by the connection's own strand. Keep-alive, the four time
// limits, the body limit, WebSocket take-over and graceful shutdown live here; what
// a request means, and which headers and limits a program wants, is the owner's
// business (ServerOptions).
//
// Threading: Serve blocks the calling thread until the server stops. Shutdown and
// Close may be called from any thread, once each or more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "web/http.h"
#include "web/listener.h"

namespace velmora::web {

// Returned by Serve after Shutdown or Close.
inline const base::ErrorKind ErrServerClosed{"http: Server closed"};

struct ServerOptions {
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds read_header_timeout{5000};
  // A reply's write, counted from its handler's return (a handler is never cut by it;
  // a reply may set a later deadline of its own).
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{90000};
  // Whether a connection may carry more than one request (false: every reply ends
  // its connection).
  bool keep_alive = true;
  // Request line plus header fields; larger requests get 431 (1 MiB and
  // 4 KiB for the request line).
  size_t max_header_bytes = (1u << 20) + 4096;
  // Bodies are cut here (none: never); the handler sees Request::body_error.
  std::optional<uint64_t> body_limit;
  // Request bodies, and what their handlers build from them, share this budget
  // (none: no budget). Before a body is read its request takes body_cost times the
  // body's length plus body_slack from it (a body sent in chunks takes more as it
  // arrives) and holds that lease (Request::body_lease) until the request is gone. A
  // request that finds no room waits up to body_wait for it and then gets 503.
  std::shared_ptr<base::MemoryBudget> body_budget;
  uint64_t body_cost = 1;
  uint64_t body_slack = 0;
  std::chrono::milliseconds body_wait{10000};
  // Header fields of the replies the transport writes itself (400, 431, 503), which no
  // handler sees.
  std::vector<std::pair<std::string, std::string>> fixed_headers;
  int io_threads = 2;
  // Handlers run on a few warm worker threads; more are started, up to this many, when
  // queued requests wait behind workers that all block. Started workers stay.
  int max_workers = 512;
  // Requests for which this answers true run on the I/O thread itself instead of a
  // worker: only for handlers that never block (WebSocket openings never qualify).
  // Their context is the server's own, which they must not keep past their return.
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
  // Stops taking requests without waiting: no connection is accepted any more, idle
  // connections are closed, and a connection ends once its request in flight is
  // answered. The requests in flight go on with their contexts untouched.
  void StopAccepting();
  // StopAccepting, then waits until the requests in flight are answered or ctx ends
  // (then the context's error). Taken-over WebSockets are not waited for; Close ends
  // them.
  base::Status Shutdown(const base::Context& ctx);
  // Closes the listener and every connection at once, WebSockets included.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::web
