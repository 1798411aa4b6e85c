// FakeHttpServer: a tiny HTTP/1.1 server on the loopback address for tests of code
// that calls outside services. Header-only, for test binaries only.
//
// Connections are served one at a time on one thread: read one request, call the
// handler, write its reply, close. With an OpenSSL server context the same happens
// over TLS. The destructor stops the server and releases a handler that hangs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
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
    // A client that refuses a reply early closes its end; writing the rest over TLS
    // must then fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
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
  // The same address by name ("localhost"), for host-name checks.
  std::string NamedURL() const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
  }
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

// A scriptable fake service on FakeHttpServer: replies are looked up by "METHOD
// /path" (the target without its query); each key answers its replies in order and
// the last one repeats; an unscripted request gets 404 {"error": "not scripted"}.
// Every request is kept in arrival order.
class ScriptedService {
 public:
  using Reply = FakeHttpServer::Reply;
  explicit ScriptedService(SSL_CTX* tls = nullptr)
      : server_([this](const FakeHttpServer::Request& r) { return Answer(r); }, tls) {}

  // Replaces the script of one key ("POST /customs").
  void On(const std::string& key, std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    script_[key] = {std::move(replies), 0};
  }
  void On(const std::string& key, int status, std::string body) { On(key, {Reply{status, {}, std::move(body)}}); }

  // The requests of one key, or all of them for "".
  std::vector<FakeHttpServer::Request> Requests(const std::string& key = "") const {
    std::vector<FakeHttpServer::Request> out;
    for (auto& r : server_.Requests())
      if (key.empty() || KeyOf(r) == key) out.push_back(r);
    return out;
  }
  std::string URL() const { return server_.URL(); }
  int port() const { return server_.port(); }

  static std::string KeyOf(const FakeHttpServer::Request& r) {
    return r.method + " " + r.target.substr(0, r.target.find('?'));
  }

 private:
  Reply Answer(const FakeHttpServer::Request& r) {
    std::lock_guard lk(mu_);
    auto it = script_.find(KeyOf(r));
    if (it == script_.end() || it->second.first.empty()) return Reply{404, {}, R"({"error": "not scripted"})"};
    auto& [replies, next] = it->second;
    return replies[std::min(next++, replies.size() - 1)];
  }

  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::vector<Reply>, size_t>> script_;
  FakeHttpServer server_;  // last: it serves from the members above
};

// A throw-away certificate authority and one server certificate it signed, for TLS
// tests: point SSL_CERT_FILE at ca_file() before the client's first HTTPS call and
// serve with server_ctx(). The server certificate names 127.0.0.1 and "localhost".
class TestPKI {
 public:
  explicit TestPKI(const std::filesystem::path& dir) : ca_file_(dir / "ca.pem") {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = MakeCert(ca_key, nullptr, ca_key, "Velmora Test CA", true);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = MakeCert(key, ca, ca_key, "127.0.0.1", false);
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // A second authority nobody trusts, for the refusal test.
    EVP_PKEY* other_key = EVP_EC_gen("P-256");
    X509* other = MakeCert(other_key, nullptr, other_key, "127.0.0.1", false);
    untrusted_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(untrusted_, other);
    SSL_CTX_use_PrivateKey(untrusted_, other_key);
    // Signed by the trusted authority, but for another host.
    X509* misnamed = MakeCert(key, ca, ca_key, "elsewhere.example", false, "DNS:elsewhere.example");
    misnamed_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(misnamed_, misnamed);
    SSL_CTX_use_PrivateKey(misnamed_, key);
    for (X509* x : {ca, cert, other, misnamed}) X509_free(x);
    for (EVP_PKEY* k : {ca_key, key, other_key}) EVP_PKEY_free(k);
  }
  ~TestPKI() {
    SSL_CTX_free(ctx_);
    SSL_CTX_free(untrusted_);
    SSL_CTX_free(misnamed_);
  }
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  SSL_CTX* server_ctx() const { return ctx_; }
  // A self-signed certificate for 127.0.0.1 that no trust store holds.
  SSL_CTX* untrusted_ctx() const { return untrusted_; }
  // A certificate of the trusted authority for "elsewhere.example" only.
  SSL_CTX* misnamed_ctx() const { return misnamed_; }

 private:
  static X509* MakeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, bool is_ca,
                        const char* san = "IP:127.0.0.1,DNS:localhost") {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (is_ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_subject_alt_name, san);
      add(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(x, issuer_key, EVP_sha256());
    return x;
  }

  std::filesystem::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  SSL_CTX* untrusted_ = nullptr;
  SSL_CTX* misnamed_ = nullptr;
};

}  // namespace velmora::externalapi::testing
