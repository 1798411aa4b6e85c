/*
 * Speaks HTTP/1.1 over a blocking loopback TCP socket, leaving tests in control of the bytes sent.
 * Do turns a request into text, passes it to SendRaw and then has ReadReply parse the answer out
 * of buf_, which Fill tops up from the socket. Bytes received beyond one reply stay in buf_ for
 * the next ReadReply, so on a shared connection replies must be read in the order they arrive.
 * HttpDo and HttpGet avoid that by opening a connection per call.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/testsupport.h"

namespace velmora::testing {

namespace {
bool IEq(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
// Returns a connected descriptor that the caller must close, or -1.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, small writes may be held back and merged, which would delay a request sent in
  // pieces through SendRaw.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return v;
  return {};
}
bool HttpReply::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return true;
  return false;
}

// The timeout limits each single recv or send, not a whole reply: 1500 ms becomes 1 s plus 500000
// us. On a failed connect fd_ stays -1, which Connected reports.
HttpConn::HttpConn(int port, std::chrono::milliseconds timeout) : port_(port) {
  fd_ = Connect(port);
  if (fd_ >= 0) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

HttpConn::~HttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConn::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool HttpConn::Fill() {
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // End of stream, an error and a timeout all look the same to callers.
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<HttpReply> HttpConn::ReadReply(bool head) {
  if (fd_ < 0) return std::nullopt;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return std::nullopt;
  std::string head_text = buf_.substr(0, end);
  // Drops the blank line too, leaving the first body bytes at the front of buf_.
  buf_.erase(0, end + 4);
  HttpReply r;
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters: the code sits at offset 9 and the reason starts at offset 13.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(status_line.substr(9, 3).c_str());
  if (status_line.size() > 13) r.reason = status_line.substr(13);
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  // 100 is an interim reply, so the final one is read from the same buffer.
  if (r.status == 100) return ReadReply(head);
  // These replies have no body even when they carry a Content-Length; waiting for one would block
  // until the timeout.
  bool no_body = head || r.status == 204 || r.status == 304 || r.status < 200;
  if (no_body) return r;
  if (r.HasHeader("Content-Length")) {
    size_t len = std::stoull(r.Header("Content-Length"));
    // If the connection ends early, the reply is still returned with the shorter body.
    while (buf_.size() < len)
      if (!Fill()) break;
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
  } else if (IEq(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!Fill()) return r;
      size_t n = std::stoull(buf_.substr(0, le), nullptr, 16);
      buf_.erase(0, le + 2);
      // Waits for the data and its closing CRLF: for "5\r\nhello\r\n" n is 5, so 7 bytes are
      // needed, 5 are kept and 7 erased. The chunk of size 0 ends the body.
      while (buf_.size() < n + 2)
        if (!Fill()) return r;
      r.body += buf_.substr(0, n);
      buf_.erase(0, n + 2);
      if (n == 0) break;
    }
  } else {
    // With no length given, the body runs until the server closes.
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

std::optional<HttpReply> HttpConn::Do(const HttpRequest& req) {
  std::string text = req.method + " " + req.target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : req.headers)
    if (IEq(k, "Host")) has_host = true;
  if (!has_host && req.default_host) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  bool has_len = false;
  for (const auto& [k, v] : req.headers) {
    text += k + ": " + v + "\r\n";
    if (IEq(k, "Content-Length") || IEq(k, "Transfer-Encoding")) has_len = true;
  }
  // An empty POST or PUT still sends "Content-Length: 0". A length or transfer coding set by the
  // test goes out unchanged, even if it disagrees with the body.
  if (!has_len && (!req.body.empty() || req.method == "POST" || req.method == "PUT"))
    text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  text += "\r\n";
  text += req.body;
  SendRaw(text);  // the server may answer before it has read everything
  return ReadReply(req.method == "HEAD");
}

// Polls in slices of at most 100 ms to recheck the deadline. Bytes still arriving are read and
// thrown away, so read any wanted reply first. A reset counts as closed.
bool HttpConn::ClosedByPeer(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    if (rc > 0) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
  }
  return false;
}

std::optional<HttpReply> HttpDo(int port, const HttpRequest& req) {
  HttpConn c(port);
  if (!c.Connected()) return std::nullopt;
  return c.Do(req);
}

std::optional<HttpReply> HttpGet(int port, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.target = target;
  r.headers = std::move(headers);
  return HttpDo(port, r);
}

bool WaitForPort(int port, std::chrono::milliseconds wait) {
  return Eventually(
      [&] {
        // Each try is a real connection, so the server sees one that opens and closes without a
        // request.
        int fd = Connect(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      wait);
}

}  // namespace velmora::testing
