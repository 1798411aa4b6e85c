/*
 * Turns a host and port into a listening TCP socket and keeps its descriptor under one owner.
 * Listen checks the address, runs socket, bind and listen in that order, then reads the bound port
 * back. Moves and Release pass the descriptor on and leave -1 behind, which the destructor takes
 * as nothing to close.
 */
#include "web/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace velmora::web {

using base::Result;

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}
Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_), host_(std::move(o.host_)) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // The socket held so far is closed first, or its descriptor would leak; the self check above
    // keeps an object from closing the one it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    host_ = std::move(o.host_);
    o.fd_ = -1;
  }
  return *this;
}
// The caller must close the descriptor from here on; Port and Address still answer.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}
std::string Listener::Address() const {
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}

Result<Listener> Listener::Listen(std::string_view host, int port) {
  std::string h(host);
  // Built before "localhost" is replaced below, so errors name the host as the caller gave it.
  std::string addr = h.find(':') != std::string::npos ? fmt::format("[{}]:{}", h, port) : fmt::format("{}:{}", h, port);
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(fmt::format("listen tcp {}: {}: {}", addr, op, base::ToLower(std::strerror(err))));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon means IPv6. No name lookup takes place: a name other than "localhost" fails as an
  // invalid address.
  if (h.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) return base::Fail(fmt::format("listen tcp {}: invalid address", addr));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (h == "localhost") h = "127.0.0.1";
    if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return base::Fail(fmt::format("listen tcp {}: invalid address", addr));
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  // For port 0 the kernel chose the port, so the real one is read back.
  sockaddr_storage got{};
  socklen_t glen = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &glen);
  Listener l;
  l.fd_ = fd;
  l.host_ = h;
  l.port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  return l;
}

}  // namespace velmora::web
