// Listener: a bound, listening TCP socket.
//
// Opened before the server exists, so that start-up can tell "port taken" apart
// from later failures; HttpServer::Serve takes it over.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::web {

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

}  // namespace velmora::web
