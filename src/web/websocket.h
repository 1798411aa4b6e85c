// WebSocketConn: one accepted WebSocket of the local HTTP server.
//
// A handler takes a connection over with Reply::AcceptWebSocket and then usually
// loops on Read on its own worker thread until the peer goes away. Writes may come
// from any thread (a broadcast hub); they are sent in order. Pings from the peer are
// answered automatically. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::web {

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// How a connection is taken over (Reply::AcceptWebSocket); the defaults suit the
// pages' sockets.
struct WebSocketOptions {
  // The largest message the peer may send; a bigger one ends the connection (1009).
  uint64_t read_limit = 64ull << 20;
  // Messages are read ahead of Read until this many, or this many bytes, wait; reading
  // then pauses until half of them were taken.
  size_t read_ahead_messages = 64;
  size_t read_ahead_bytes = std::numeric_limits<size_t>::max();
  // Time limit of the opening and of the closing handshake.
  std::chrono::milliseconds handshake_timeout{10000};
  // Whether long messages are sent in several frames.
  bool fragment = true;
  // Hands every request to the opening handshake, which answers one that is no
  // WebSocket upgrade with its own refusal; otherwise such a request is refused
  // without a reply, for the handler to answer.
  bool answer_any_request = false;
};

// Error kind of every read or write on a connection that has ended.
inline const base::ErrorKind ErrWebSocketClosed{"websocket: connection closed"};

// What WebSocketConn::Send did with a message.
enum class SendResult { Queued, Full, Closed };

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
  // The same, bounded by ctx instead: when ctx ends first, the connection is cut and
  // the write fails (also when ctx ended just as the write finished).
  virtual base::Status Write(const base::Context& ctx, std::string data, bool binary) = 0;
  // Queues one text message, shared and not copied, to be sent after those queued
  // before it, and returns at once: Full when max_waiting messages queued this way are
  // not written yet, Closed once the connection has ended. A queued message whose
  // writing makes no progress within write_limit ends the connection (the peer
  // stopped reading).
  virtual SendResult SendText(std::shared_ptr<const std::string> text, size_t max_waiting,
                              std::chrono::milliseconds write_limit) = 0;
  // Sends a close frame with the code and reason and ends the connection. A second
  // call does nothing.
  virtual void Close(int code = 1000, std::string reason = "") = 0;
  // The same, and waits until the closing handshake is over; when ctx ends first, the
  // connection is cut.
  virtual void Close(const base::Context& ctx, int code, std::string reason) = 0;
  // Ends the connection at once, without a closing handshake.
  virtual void Abort() = 0;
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
