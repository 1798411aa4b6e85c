// Server: the game link, the endpoint to which the game's LiveAPI client connects.
//
// It accepts one WebSocket client at a time on any path, only from a loopback address
// and without an "Origin" header; decodes every binary message with the Schema; keeps
// the newest data of every message type in the latest-message store; hands every event
// to the event handler; and sends the program's commands back to the game over the same
// connection. The socket work is the web transport's: Serve runs an HttpServer of
// its own on the game's port, whose every request is a game that wants to connect.
//
// Threading: every method may be called from any thread. The connection's reader
// thread decodes every message and updates the store; the connection's road thread
// then hands the events to the handler one at a time, in arrival order, with at most
// 512 decoded events waiting for it. The transport's I/O thread reads up to 65536
// messages (or 16 MiB) ahead of the decoder; only then does a slow handler hold up
// reading from the game. SendRequest calls are serialised by a write lock and run
// beside the reader; QueueRequest hands its message to the write queue's thread,
// which takes the same lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "liveapi/event.h"
#include "liveapi/schema.h"

namespace velmora::store {
class Store;
}

namespace velmora::liveapi {

// Receives every delivered event; its error is only logged.
using EventHandler = std::function<base::Status(const base::Context&, const Event&)>;
// Returns false to drop an event before the store update and the handler.
using EventFilter = std::function<bool(const base::Context&, const Event&)>;

class Server {
 public:
  // The store is shared with the rest of the program; the logger receives connection
  // and failure records.
  Server(Schema schema, std::shared_ptr<store::Store> store, base::LoggerPtr logger);
  ~Server();  // the server must not be serving any more; waits for the write queue
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on address ("host:port") and serves until ctx ends (then it calls Close
  // with 5 seconds) or Close is called. Returns OK after an orderly close, else the
  // listen or serving error.
  base::Status Serve(const base::Context& ctx, const std::string& address);

  // Hooks take effect from the next message.
  void SetEventHandler(EventHandler handler);
  void SetEventFilter(EventFilter filter);

  // Writes one binary message to the connected game, bounded by ctx; true when it was
  // written. A failed write drops the connection.
  bool SendRequest(const base::Context& ctx, std::string_view bytes);
  // Puts one binary message on the game link's write queue and returns at once: true
  // when a game is connected and the message was queued. The queue's own thread
  // writes the messages in order, each like SendRequest bounded by limit (a failed
  // write is logged and drops the connection). For senders on the event road, which
  // must never wait for the game.
  bool QueueRequest(std::string_view bytes, base::Duration limit);
  // The codec's operations of the same names.
  base::Result<std::string> BuildRequest(std::string_view action, const base::Map& fields) const;
  bool CameraCoordinatesSupported() const;

  // 1 while a game client is connected, else 0.
  int ConnectedCount() const;

  // Disconnects the game (status 1000 "application shutdown") and stops listening.
  base::Status Close(const base::Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::liveapi
