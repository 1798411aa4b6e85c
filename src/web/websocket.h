// WebSocketConn: one accepted WebSocket of the local HTTP server.
//
// A handler takes a connection over with Reply::AcceptWebSocket and then usually
// loops on Read on its own worker thread until the peer goes away. Writes may come
// from any thread (a broadcast hub); they are sent in order. Pings from the peer are
// answered automatically. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::web {

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// Error kind of every read or write on a connection that has ended.
inline const base::ErrorKind ErrWebSocketClosed{"websocket: connection closed"};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  // Waits for the next message. Fails (ErrWebSocketClosed in the chain) once the
  // connection has ended, or with the context's error when ctx ends first.
  virtual base::Result<WebSocketMessage> Read(const base::Context& ctx) = 0;
  // Sends one message and waits until it was written or the timeout passed; a
  // timed-out write ends the connection.
  virtual base::Status Write(std::string data, bool binary = false,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  // Sends a close frame with the code and reason and ends the connection. A second
  // call does nothing.
  virtual void Close(int code = 1000, std::string reason = "") = 0;
  // The largest message the peer may send from now on; a bigger one ends the
  // connection (status 1009).
  virtual void SetReadLimit(uint64_t bytes) = 0;
  // True once the connection has ended.
  virtual bool Closed() const = 0;
  // The close code the peer sent (0 when none).
  virtual int PeerCloseCode() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace velmora::web
