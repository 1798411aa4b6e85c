// A local HTTP peer for tests: answers every connection on a free loopback port with
// a fixed reply, or reads and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

namespace velmora::app {

// The constructor opens the socket and starts one thread, which takes connections one after
// another. For each it reads up to the blank line that ends the headers, stores what came for
// request(), then replies and closes, or in silent mode keeps reading until the client closes. The
// mutex guards the stored request, which the test and the thread share.
class FakePeer {
 public:
  explicit FakePeer(std::string reply, bool silent = false)
      : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so bind let the system choose one; it is read back here for port().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          // Stored before the reply goes out, so a test that has received the reply finds its own
          // request here.
          std::lock_guard lk(mu_);
          request_ = req;
        }
        if (silent_) {
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
        } else {
          ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~FakePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes the waiting accept fail, which ends the loop.
    thread_.join();
  }
  int port() const { return port_; }
  std::string request() const {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  std::string reply_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string request_;
};

}  // namespace velmora::app
