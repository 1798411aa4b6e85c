// FakeHttpServer: a tiny HTTP/1.1 server on the loopback address for tests of code
// that calls outside services. Header-only, for test binaries only.
//
// Connections are served one at a time on one thread: read one request, call the
// handler, write its reply, close. With an OpenSSL server context the same happens
// over TLS. The destructor stops the server and releases a handler that hangs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::externalapi::testing {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& lower_name) const {
      auto it = headers.find(lower_name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hang = false;  // never answer (until the server stops)
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeHttpServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    if (tls_) SSL_CTX_up_ref(tls_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeHttpServer() {
    char c = 1;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    if (tls_) SSL_CTX_free(tls_);
  }

  int port() const { return port_; }
  std::string URL() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Waits for fd to be readable; false when the server is stopping.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (true) {
      int n = ::poll(p, 2, -1);
      if (n < 0) continue;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    long Read(char* buf, size_t n) { return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::read(fd, buf, n); }
    bool Write(const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        long w = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                     : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
      }
      return true;
    }
  };

  void Serve() {
    while (WaitReadable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Conn conn{c};
      if (tls_) {
        conn.ssl = SSL_new(tls_);
        SSL_set_fd(conn.ssl, c);
        if (SSL_accept(conn.ssl) != 1) {
          SSL_free(conn.ssl);
          ::close(c);
          continue;
        }
      }
      if (!Handle(conn)) {
        if (conn.ssl) SSL_free(conn.ssl);
        ::close(c);
        return;
      }
      if (conn.ssl) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
      }
      ::close(c);
    }
  }

  // False when the server is stopping.
  bool Handle(Conn& conn) {
    std::string data;
    char buf[16384];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!conn.ssl || SSL_pending(conn.ssl) == 0)
        if (!WaitReadable(conn.fd)) return false;
      long n = conn.Read(buf, sizeof buf);
      if (n <= 0) return true;
      data.append(buf, static_cast<size_t>(n));
    }
    Request req;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = data.substr(head_end + 4);
    while (req.body.size() < want) {
      if (!conn.ssl || SSL_pending(conn.ssl) == 0)
        if (!WaitReadable(conn.fd)) return false;
      long n = conn.Read(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    Reply r = handler_(req);
    if (r.hang) {
      pollfd p{stop_[0], POLLIN, 0};
      while (::poll(&p, 1, -1) < 0) {
      }
      return false;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
    bool has_length = false;
    for (const auto& [k, v] : r.headers) {
      out += k + ": " + v + "\r\n";
      if (k == "Content-Length" || k == "Transfer-Encoding") has_length = true;
    }
    if (!has_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += r.body;
    conn.Write(out);
    return true;
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace velmora::externalapi::testing
