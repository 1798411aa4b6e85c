// dashboardResponds: asks the HTTP port whether a Velmora answers there.
//
// A plain HTTP/1.1 exchange on a loopback socket, bounded by one 2-second deadline
// for connecting, sending and reading; nothing more is needed for one local GET.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "app/app.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::app {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kBodyLimit = 1 << 20;
// Headers beyond this are not a health check of ours.
constexpr size_t kHeaderLimit = 64 << 10;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for events on fd until the deadline; false on timeout or error.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// Decodes a chunked body; nullopt when malformed or over the limit.
std::optional<std::string> Dechunk(std::string_view in) {
  std::string out;
  while (true) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view sizeText = in.substr(0, eol);
    if (size_t semi = sizeText.find(';'); semi != std::string_view::npos)
      sizeText = sizeText.substr(0, semi);
    size_t size = 0;
    if (sizeText.empty()) return std::nullopt;
    for (char c : sizeText) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                         : -1;
      if (d < 0 || size > kBodyLimit) return std::nullopt;
      size = size * 16 + static_cast<size_t>(d);
    }
    in.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (in.size() < size + 2 || out.size() + size > kBodyLimit) return std::nullopt;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

bool dashboardResponds(int port) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  Socket sock;
  if (sock.fd() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!WaitFor(sock.fd(), POLLOUT, deadline)) return false;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) return false;
  }
  std::string request = fmt::format(
      "GET /health-check HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: Velmora\r\n"
      "Accept: application/json\r\nConnection: close\r\n\r\n",
      port);
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(sock.fd(), POLLOUT, deadline)) return false;
    ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }

  // Read until the reply is complete, the peer closes, or the limits are reached.
  std::string in;
  size_t headerEnd = std::string::npos;
  std::optional<size_t> contentLength;
  bool chunked = false;
  int status = 0;
  char buf[16384];
  while (true) {
    if (headerEnd != std::string::npos && contentLength &&
        in.size() - headerEnd >= std::min(*contentLength, kBodyLimit + 1))
      break;
    if (headerEnd != std::string::npos && in.size() - headerEnd > kBodyLimit + 64 * 1024) break;
    if (!WaitFor(sock.fd(), POLLIN, deadline)) return false;
    ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (in.size() > kHeaderLimit) return false;
        continue;
      }
      headerEnd = end + 4;
      std::string_view head(in.data(), end);
      size_t lineEnd = head.find("\r\n");
      std::string_view statusLine = head.substr(0, lineEnd);
      // "HTTP/1.1 200 OK"
      if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/") return false;
      size_t sp = statusLine.find(' ');
      if (sp == std::string_view::npos) return false;
      auto code = base::ParseInt64(statusLine.substr(sp + 1, 3));
      if (!code) return false;
      status = static_cast<int>(*code);
      if (status != 200) return false;
      std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
      for (const std::string& line : base::Split(rest, "\r\n")) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = base::ToLower(line.substr(0, colon));
        std::string value = base::TrimSpace(line.substr(colon + 1));
        if (name == "content-length") {
          auto v = base::ParseInt64(value);
          if (!v || *v < 0) return false;
          contentLength = static_cast<size_t>(*v);
        } else if (name == "transfer-encoding" && base::ToLower(value).find("chunked") != std::string::npos) {
          chunked = true;
        }
      }
      if (chunked) contentLength.reset();
    }
  }
  if (headerEnd == std::string::npos || status != 200) return false;
  std::string body = in.substr(headerEnd);
  if (chunked) {
    auto decoded = Dechunk(body);
    if (!decoded) return false;
    body = std::move(*decoded);
  } else if (contentLength) {
    if (body.size() < std::min(*contentLength, kBodyLimit + 1)) return false;  // cut short
    body.resize(std::min(*contentLength, body.size()));
  }
  // The body counts only within the limit: a longer one does not decode.
  if (body.size() > kBodyLimit) return false;
  auto doc = base::ParseJSON(body, base::NumberMode::Double);
  if (!doc || !doc->IsMap()) return false;
  const base::Value* name = doc->Find("app_name");
  return name != nullptr && name->IsText() && name->AsText() == "Velmora";
}

}  // namespace velmora::app
