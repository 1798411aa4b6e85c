// Inside the transport: the state HttpServer shares with its connections.
//
// Only the transport's own .cpp files include this header; it is the one that
// brings in Boost.Asio and Beast. Every socket belongs to one HTTP session
// (session.cpp) or, once taken over, one WebSocket (websocket_conn.cpp) and is
// touched only on that object's strand (or the one I/O thread, when there is only
// one). The server (server.cpp) keeps a weak registry of both, so that shutdown can
// reach them.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "web/server.h"
#include "web/upgrade.h"
#include "web/websocket.h"
#include "web/worker_pool.h"

namespace velmora::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// A connection the server keeps track of, so that shutdown can end it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Any thread: ends the connection if it is between requests.
  virtual void CloseIfIdle() = 0;
  // Any thread: ends the connection now.
  virtual void Abort() = 0;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HandlerFunc handler;
  ServerOptions opts;
  base::LoggerPtr logger;
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  base::TaskGroup io_threads{logger};
  WorkerPool pool;
  bool single_io_thread = false;  // set once, before any connection
  base::Context ctx = base::Context::Background();
  base::Context::CancelHandle cancel;

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::map<void*, std::weak_ptr<Connection>> sessions;  // HTTP sessions
  std::map<void*, std::weak_ptr<Connection>> sockets;   // taken-over WebSockets
  bool serving = false;
  // Written under mu; read without it on every request.
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  Impl(HandlerFunc h, ServerOptions o, base::LoggerPtr l);

  bool Stopping() const {
    return shutting_down.load(std::memory_order_relaxed) || closed.load(std::memory_order_relaxed);
  }
  void DoAccept();
  // The HTTP sessions still open.
  std::vector<std::shared_ptr<Connection>> Sessions();
  // Aborts every session and WebSocket.
  void CloseAll();
};

// Serves an accepted connection until it ends (session.cpp).
void StartSession(const std::shared_ptr<HttpServer::Impl>& srv, tcp::socket sock);

// Takes over an HTTP session's socket as a WebSocket: registers it with the server
// (aborted at once when the server is closed), answers the opening handshake of req
// as opts say and then calls done with the connection or the failure. Runs on the socket's
// strand (websocket_conn.cpp).
void StartWebSocket(const std::shared_ptr<HttpServer::Impl>& srv, tcp::socket sock, std::string remote,
                    bhttp::request<bhttp::string_body> req, const WebSocketOptions& opts,
                    std::function<void(base::Result<std::shared_ptr<WebSocketConn>>)> done);

}  // namespace velmora::web
