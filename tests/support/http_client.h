// A small blocking HTTP/1.1 client for tests: one TCP connection to a loopback
// server, requests written as given (so tests can send malformed ones), replies read
// whole (Content-Length, chunked, or until the server closes).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (name compared without letter case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  // Sent in this order; a "Host" entry replaces the default host line, and an entry
  // with the value nullopt-like "" is still sent (an empty header).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool default_host = true;  // send "Host: 127.0.0.1:<port>" unless headers name one
};

class HttpConn {
 public:
  explicit HttpConn(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends raw bytes; false when the connection refused them.
  bool SendRaw(const std::string& bytes);
  // Reads one reply; nullopt when the connection ended first. A reply to HEAD has no
  // body: pass head=true.
  std::optional<HttpReply> ReadReply(bool head = false);
  // Sends a request and reads its reply.
  std::optional<HttpReply> Do(const HttpRequest& req);
  // True when the server has closed the connection (reads EOF within the wait).
  bool ClosedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  bool Fill();
  int fd_ = -1;
  int port_;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<HttpReply> HttpDo(int port, const HttpRequest& req);
// GET with the given extra headers.
std::optional<HttpReply> HttpGet(int port, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers = {});

// Waits until something accepts connections on the port (false after the wait).
bool WaitForPort(int port, std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace velmora::testing
