/*
 * Makes one HTTP call over its own connection while the calling thread waits. Stream checks the
 * URL, method and headers, turns the request into bytes, starts an Exchange and runs its
 * io_context; Do is Stream with a sink that collects the body. The Exchange is a chain of
 * completion handlers, each starting the next step, and its end stops the timer so that run can
 * return. The time limit and the caller's cancellation both go through CallState::Abort, which
 * makes the pending step fail. Stream then chooses between the abort reason, the recorded error
 * and the reply.
 */
#include "externalapi/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/detail/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <mutex>

#include "base/strings.h"

namespace velmora::externalapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::Errorf;
using base::Result;

// Shared by a client and the copies WithTimeout makes. The mutex lets several threads make the
// first HTTPS call at once and still build one context.
struct HttpClient::Tls {
  std::mutex mu;
  std::shared_ptr<ssl::context> ctx;

  // Built on first use, so the trust store (and SSL_CERT_FILE) is read once per client.
  Result<std::shared_ptr<ssl::context>> Get() {
    std::lock_guard lk(mu);
    if (ctx) return ctx;
    try {
      auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
      boost::system::error_code ec;
      c->set_default_verify_paths(ec);
      if (ec) return base::Fail(base::Errorf("load system trust store: {}", ec.message()));
      c->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
      // Stored only after every step has succeeded, so a failed setup leaves ctx null and the next
      // call tries again.
      ctx = std::move(c);
      return ctx;
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("tls setup: {}", e.what()));
    }
  }
};

namespace {

constexpr size_t kChunk = 64 * 1024;
// 1 MiB, or 1048576 bytes. A longer reply head makes the parser fail, and the call then has no
// reply.
constexpr uint32_t kHeaderLimit = 1 << 20;

// One call's shared state. The I/O runs on the calling thread; the only other thread
// that touches it is the Context's cancel callback, and that only posts into ioc.
struct CallState {
  asio::io_context ioc{1};
  // Both pointers are borrowed from the Exchange. resolver is set during the lookup, socket from
  // the creation of the connection until End.
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;
  std::optional<Error> abort_reason;  // why the call was cut short
  bool done = false;                  // the exchange has ended; nothing to cut short

  // The first reason wins, so a time limit that runs out after a cancellation changes nothing.
  // Abort does not end the exchange itself: cancelling the lookup or closing the socket completes
  // the pending operation with an error, and that operation's handler calls End.
  void Abort(Error why) {
    if (done || abort_reason) return;
    abort_reason = std::move(why);
    if (resolver) resolver->cancel();
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
};

struct Target {
  bool tls = false;
  std::string host;       // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string target;     // path and query
  bool host_is_ip = false;
};

// The method as our client errors name it: first letter upper case, the rest lower ("Post", "Get").
std::string OpName(std::string_view method) {
  std::string s = base::ToLower(method);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail(base::Errorf("parse {}: {}", base::Quote(url), u.error().message()));
  // A URI without "//" parses too: "http:foo" has the path "foo" and no host, and such a path
  // cannot stand in a request line.
  if (!u->encoded_path().empty() && !u->encoded_path().starts_with("/"))
    return base::Fail(base::Errorf("parse {}: invalid port or path", base::Quote(url)));
  Target t;
  std::string scheme = base::ToLower(std::string_view(u->scheme()));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return base::Fail(base::Errorf("unsupported protocol scheme {}", base::Quote(scheme)));
  }
  if (u->has_userinfo()) return base::Fail("credentials in the URL are not sent");
  // IP addresses are marked because the TLS setup checks them in another way than names. A missing
  // host and the IPvFuture form go to the default branch.
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u->host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u->host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = u->host();
      break;
    default:
      return base::Fail(base::Errorf("no host in request URL {}", base::Quote(url)));
  }
  if (t.host.empty()) return base::Fail(base::Errorf("no host in request URL {}", base::Quote(url)));
  t.port = std::string(u->port());
  t.host_header = std::string(u->encoded_host_and_port());
  if (t.port.empty()) {
    t.port = t.tls ? "443" : "80";
    // "host:" with an empty port is sent as "host".
    if (!t.host_header.empty() && t.host_header.back() == ':') t.host_header.pop_back();
  }
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  // has_query tells "/p?" from "/p", so an empty query keeps its question mark.
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

struct Outcome {
  std::optional<Error> error;   // no reply head
  HttpResponse response;
};

using ErrorCode = boost::system::error_code;
using IoHandler = std::function<void(const ErrorCode&, size_t)>;

// The connection an exchange talks through: plain TCP, or TLS over it. Both sit behind
// this one interface, so the request and reply code exists once for either.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual tcp::socket& Socket() = 0;
  // Both calls may move fewer bytes than offered, and the memory must stay valid until done runs.
  // The Exchange passes storage from its own members for that reason.
  virtual void ReadSome(asio::mutable_buffer into, IoHandler done) = 0;
  virtual void WriteSome(asio::const_buffer from, IoHandler done) = 0;
};

class PlainConn final : public Conn {
 public:
  explicit PlainConn(asio::io_context& ioc) : socket_(ioc) {}
  tcp::socket& Socket() override { return socket_; }
  void ReadSome(asio::mutable_buffer into, IoHandler done) override {
    socket_.async_read_some(into, std::move(done));
  }
  void WriteSome(asio::const_buffer from, IoHandler done) override {
    socket_.async_write_some(from, std::move(done));
  }

 private:
  tcp::socket socket_;
};

class TlsConn final : public Conn {
 public:
  TlsConn(asio::io_context& ioc, ssl::context& tls) : stream_(ioc, tls) {}
  tcp::socket& Socket() override { return stream_.next_layer(); }
  SSL* Native() { return stream_.native_handle(); }
  void Handshake(std::function<void(const ErrorCode&)> done) {
    stream_.async_handshake(ssl::stream_base::client, std::move(done));
  }
  void ReadSome(asio::mutable_buffer into, IoHandler done) override {
    stream_.async_read_some(into, std::move(done));
  }
  void WriteSome(asio::const_buffer from, IoHandler done) override {
    stream_.async_write_some(from, std::move(done));
  }

 private:
  ssl::stream<tcp::socket> stream_;
};

// The request as it goes on the wire.
std::string RequestBytes(const bhttp::request<bhttp::string_body>& req) {
  std::string wire;
  bhttp::request_serializer<bhttp::string_body> sr(req);
  ErrorCode ec;
  // next offers the bytes still to be written and consume marks them as written. Without the
  // consume the serializer would offer the same bytes again and the loop would not end.
  while (!sr.is_done() && !ec) {
    sr.next(ec, [&](ErrorCode&, const auto& buffers) {
      std::string piece = beast::buffers_to_string(buffers);
      wire += piece;
      sr.consume(piece.size());
    });
  }
  return wire;
}

// One call's exchange: lookup, connect, TLS handshake, request, reply head and body, as a
// chain of completions on the call's io_context. The reply is read the way a stream read
// of an HTTP message goes: bytes already buffered are parsed before more are read, the
// peer closing after some of a reply lets the parser decide whether it is complete, and
// a full body buffer hands the piece on before the next read.
class Exchange {
 public:
  // st, t, sink and out are kept as references and tls as a plain pointer, so all of them must
  // outlive the exchange. The handlers capture this, so the object must also stay in place until
  // the io_context has finished running.
  Exchange(CallState& st, const Target& t, ssl::context* tls, std::string request, size_t max_body, bool head,
           const BodySink& sink, Outcome& out, std::string op, std::function<void()> on_end)
      : st_(st), t_(t), tls_ctx_(tls), request_(std::move(request)), max_body_(max_body), head_(head),
        sink_(sink), out_(out), op_(std::move(op)), on_end_(std::move(on_end)), resolver_(st.ioc) {
    parser_.header_limit(kHeaderLimit);
    // Beast's own body limit would turn a large reply into a parse error. BodyRead applies
    // max_body_ instead and reports the cut as truncated.
    parser_.body_limit(boost::none);
    // A reply to HEAD may declare a Content-Length but carries no body. Without skip the parser
    // would wait for those bytes.
    if (head_) parser_.skip(true);
  }

  void Start() {
    st_.resolver = &resolver_;
    resolver_.async_resolve(t_.host, t_.port,
                            [this](const ErrorCode& ec, tcp::resolver::results_type eps) { Resolved(ec, eps); });
  }

 private:
  enum class Phase { kHead, kBody };

  // The last step of each path through the exchange. No new operation is started after it, so the
  // io_context runs out of work once the timer is cancelled.
  void End() {
    st_.socket = nullptr;
    on_end_();
  }

  void Resolved(const ErrorCode& ec, tcp::resolver::results_type eps) {
    st_.resolver = nullptr;
    // Tested before ec, because a cancelled lookup also reports an error and the abort reason
    // should be the one returned. It also catches an abort that came after the lookup had
    // succeeded but before this handler ran.
    if (st_.abort_reason) return End();
    if (ec) {
      out_.error = Errorf("{}: lookup {}: {}", op_, t_.host, ec.message());
      return End();
    }
    endpoints_ = std::move(eps);
    if (tls_ctx_) {
      auto tls = std::make_unique<TlsConn>(st_.ioc, *tls_ctx_);
      tls_ = tls.get();
      conn_ = std::move(tls);
    } else {
      conn_ = std::make_unique<PlainConn>(st_.ioc);
    }
    // From here on Abort can close the socket, which covers connecting, the handshake, writing and
    // reading.
    st_.socket = &conn_->Socket();
    if (tls_) {
      SSL* ssl = tls_->Native();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // These settings belong to this one connection, not to the shared context, and must be in
      // place before the handshake. An IP address is compared with the addresses in the
      // certificate and sends no SNI, which carries names only; a host name is sent as SNI and
      // compared with the certificate's names.
      bool name_ok = t_.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, t_.host.c_str()) == 1
                                   : (SSL_set_tlsext_host_name(ssl, t_.host.c_str()) == 1 &&
                                      X509_VERIFY_PARAM_set1_host(param, t_.host.c_str(), 0) == 1);
      if (!name_ok) {
        out_.error = Errorf("{}: tls: cannot check the server name {}", op_, t_.host);
        return End();
      }
    }
    // Tries the addresses from the lookup one after another until one accepts.
    asio::async_connect(conn_->Socket(), endpoints_,
                        [this](const ErrorCode& ec, const tcp::endpoint&) { Connected(ec); });
  }

  void Connected(const ErrorCode& ec) {
    if (ec) {
      if (!st_.abort_reason) out_.error = Errorf("{}: dial tcp {}:{}: {}", op_, t_.host, t_.port, ec.message());
      return End();
    }
    if (!tls_) {
      // The abort may have come between the connect and this handler. With TLS the closed socket
      // makes the handshake fail, and HandshakeDone ends the call.
      if (st_.abort_reason) return End();
      return WriteMore();
    }
    tls_->Handshake([this](const ErrorCode& ec) { HandshakeDone(ec); });
  }

  void HandshakeDone(const ErrorCode& ec) {
    if (ec) {
      if (!st_.abort_reason) {
        // A rejected certificate reaches ec as a general handshake failure. The verify result
        // holds the actual cause, such as an unknown issuer or a wrong host name.
        long verify = SSL_get_verify_result(tls_->Native());
        if (verify != X509_V_OK)
          out_.error = Errorf("{}: tls: failed to verify certificate: {}", op_,
                              X509_verify_cert_error_string(verify));
        else
          out_.error = Errorf("{}: tls handshake: {}", op_, ec.message());
      }
      return End();
    }
    if (st_.abort_reason) return End();
    WriteMore();
  }

  void WriteMore() {
    // Offers what is left after written_. With 100 bytes to send and 60 accepted, the next call
    // starts at byte 60 and offers 40.
    conn_->WriteSome(asio::buffer(request_.data() + written_, request_.size() - written_),
                     [this](const ErrorCode& ec, size_t n) { Written(ec, n); });
  }

  void Written(const ErrorCode& ec, size_t n) {
    written_ += n;
    if (ec) {
      // After an abort this error is recorded as well, but Stream looks at abort_reason first.
      out_.error = Errorf("{}: write request: {}", op_, ec.message());
      return End();
    }
    if (written_ < request_.size()) return WriteMore();
    phase_ = Phase::kHead;
    Read();
  }

  // Reads until the phase's part of the reply is parsed or an error ends it.
  void Read() {
    if (buf_.size() == 0) return ReadMore();
    Parse();
  }

  void Parse() {
    ErrorCode ec;
    size_t used = parser_.put(buf_.data(), ec);
    buf_.consume(used);
    // need_more means that the buffered bytes do not complete the next element, for example half a
    // header line. They stay in buf_ and are parsed again together with what the next read brings.
    if (ec == bhttp::error::need_more) return ReadMore();
    ReadStepDone(ec);
  }

  void ReadMore() {
    size_t size = beast::read_size(buf_, 65536);
    if (size == 0) return ReadStepDone(bhttp::error::buffer_overflow);
    ErrorCode ec;
    // Reports a buffer that cannot grow as an error code instead of an exception.
    auto into = beast::detail::dynamic_buffer_prepare(buf_, size, ec, bhttp::error::buffer_overflow);
    if (ec) return ReadStepDone(ec);
    conn_->ReadSome(*into, [this](const ErrorCode& ec, size_t n) { Received(ec, n); });
  }

  void Received(ErrorCode ec, size_t n) {
    // Committed before ec is looked at, so bytes that came along with an error are not lost.
    buf_.commit(n);
    // Over TLS only a proper closing message arrives as eof. A connection dropped without one
    // gives another error and is treated as a failed read.
    if (ec == asio::error::eof) {
      if (parser_.got_some()) {
        // The peer closed after part of a reply: the parser says whether it is whole.
        ec = {};
        // A reply without a declared length is complete at this point. One that declared 10 bytes
        // and brought 5 gets an error.
        parser_.put_eof(ec);
        return ReadStepDone(ec);
      }
      return ReadStepDone(bhttp::error::end_of_stream);
    }
    if (ec) return ReadStepDone(ec);
    Parse();
  }

  void ReadStepDone(ErrorCode ec) {
    // No error and an unfinished part means that the parser made progress, so reading goes on. In
    // the body phase this continues until the piece buffer is full, the body ends or an error
    // occurs.
    bool part_done = phase_ == Phase::kHead ? parser_.is_header_done() : parser_.is_done();
    if (!ec && !part_done) return Read();
    if (phase_ == Phase::kHead) return HeadRead(ec);
    BodyRead(ec);
  }

  void HeadRead(const ErrorCode& ec) {
    if (ec) {
      out_.error = Errorf("{}: read reply: {}", op_, ec.message());
      return End();
    }
    HttpResponse& r = out_.response;
    // A status other than 0 later tells Stream that the head had arrived when the call was cut
    // short.
    r.status = static_cast<int>(parser_.get().result_int());
    for (const auto& f : parser_.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto refused = sink_.head(r); !refused) {
      out_.error = refused.error();
      return End();
    }
    chunk_.resize(kChunk);
    phase_ = Phase::kBody;
    NextBodyPiece();
  }

  void NextBodyPiece() {
    if (parser_.is_done()) {
      // Anything already received beyond the declared end belongs to no reply of ours.
      out_.response.excess = !head_ && buf_.size() > 0;
      return End();
    }
    // The parser moves data forward and lowers size as it fills the piece, so both are reset
    // before each one.
    parser_.get().body().data = chunk_.data();
    parser_.get().body().size = chunk_.size();
    Read();
  }

  void BodyRead(ErrorCode ec) {
    HttpResponse& r = out_.response;
    // need_buffer only says that the piece is full; it is the normal way from one piece to the
    // next.
    if (ec == bhttp::error::need_buffer) ec = {};
    // size now holds the free space: 65536 less 61440 free gives a piece of 4096 bytes.
    size_t n = chunk_.size() - parser_.get().body().size;
    size_t room = max_body_ - taken_;
    // taken_ stays at or below max_body_, so room cannot wrap around. For a 200000 byte body and a
    // limit of 199999, three full pieces take 196608 and leave room for 3391; the last piece has
    // 3392 bytes, so one is dropped and the reply is truncated.
    bool over = n > room;
    if (over) n = room;
    taken_ += n;
    if (n > 0) {
      if (auto st = sink_.body(std::string_view(chunk_.data(), n)); !st) {
        out_.error = st.error();
        return End();
      }
    }
    // Tested before ec, so a body that is both too long and broken counts as truncated. The rest
    // of it is not read.
    if (over) {
      r.truncated = true;
      return End();
    }
    if (ec) {
      // The bytes before the failure have already gone to the sink, so the reply is kept and the
      // failure is noted in it.
      r.read_error = Errorf("{}: read reply body: {}", op_, ec.message());
      return End();
    }
    NextBodyPiece();
  }

  CallState& st_;
  const Target& t_;
  ssl::context* tls_ctx_;
  std::string request_;
  size_t max_body_;
  bool head_;
  const BodySink& sink_;
  Outcome& out_;
  std::string op_;
  std::function<void()> on_end_;

  tcp::resolver resolver_;
  tcp::resolver::results_type endpoints_;
  std::unique_ptr<Conn> conn_;
  TlsConn* tls_ = nullptr;  // conn_ when the call is HTTPS
  size_t written_ = 0;
  Phase phase_ = Phase::kHead;
  beast::flat_buffer buf_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::vector<char> chunk_;
  size_t taken_ = 0;
};

}  // namespace

// A missing header and one with an empty value give the same result.
std::string HttpResponse::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

HttpClient::HttpClient(base::Duration timeout) : timeout_(timeout), tls_(std::make_shared<Tls>()) {}
HttpClient::HttpClient(base::Duration timeout, std::shared_ptr<Tls> tls)
    : timeout_(timeout), tls_(std::move(tls)) {}

// The copy shares the TLS state, so a trust store that has been loaded is not loaded again.
HttpClient HttpClient::WithTimeout(base::Duration timeout) const { return HttpClient(timeout, tls_); }

Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& in, size_t max_body) const {
  std::string body;
  BodySink sink{[](const HttpResponse&) -> base::Status { return {}; },
                [&body](std::string_view piece) -> base::Status {
                  body.append(piece);
                  return {};
                }};
  auto r = Stream(ctx, in, sink, max_body);
  // Also done for a truncated or partly read reply, which counts as success here; the caller must
  // look at truncated and read_error.
  if (r) r->body = std::move(body);
  return r;
}

Result<HttpResponse> HttpClient::Stream(const base::Context& ctx, const HttpRequest& in, const BodySink& sink,
                                        size_t max_body) const {
  std::string op = fmt::format("{} {}", OpName(in.method), base::Quote(in.url));
  // Comes before all other work, so a context that has already ended opens no connection.
  if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(op, *err));
  auto target = ParseTarget(in.url);
  if (!target) return base::Fail(target.error());
  // The method is written straight into the request line, where a space or line break would change
  // how the line is read.
  if (in.method.empty() || in.method.find_first_of(" \t\r\n") != std::string::npos)
    return base::Fail(base::Errorf("invalid method {}", base::Quote(in.method)));

  // Keeps the context alive during the call, as the Exchange gets only a plain pointer. It stays
  // null for plain HTTP, which is how the Exchange tells the two apart.
  std::shared_ptr<ssl::context> tls;
  if (target->tls) {
    auto c = tls_->Get();
    if (!c) return base::Fail(c.error());
    tls = *c;
  }

  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(in.method);
  req.target(target->target);
  req.set(bhttp::field::host, target->host_header);
  req.set(bhttp::field::user_agent, "Velmora");
  for (const auto& [k, v] : in.headers) {
    // A line break in a value, or a colon in a name, would make the peer read different headers
    // from those given.
    if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return base::Fail(base::Errorf("invalid header field {}", base::Quote(k)));
    // set replaces a header of the same name in any letter case, including the Host and User-Agent
    // set above.
    req.set(k, v);
  }
  if (in.body) req.body() = *in.body;
  // Must follow the body, from which it works out Content-Length. An absent body and an empty one
  // come out alike: POST and PUT send a length of 0, GET sends none.
  req.prepare_payload();

  auto st = std::make_shared<CallState>();
  Outcome out;
  bool head = base::EqualFold(in.method, "HEAD");

  // The whole exchange runs under one time limit, and the caller's context can end it
  // at any moment.
  CallState* raw = st.get();
  // Starts before the lookup, so name resolution and connecting count against the limit too.
  asio::steady_timer timer(st->ioc, timeout_);
  timer.async_wait([raw, op](boost::system::error_code ec) {
    if (!ec)
      raw->Abort(Error(base::ErrDeadlineExceeded,
                       op + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  });
  // Weak references: once Do has returned, a late cancellation has nothing to cut.
  std::weak_ptr<CallState> weak = st;
  uint64_t cb = ctx.OnDone([weak, ctx, op] {
    auto alive = weak.lock();
    if (!alive) return;
    // The callback may run on another thread while the handlers use the socket. Posting moves the
    // abort to the thread that runs ioc, so CallState needs no lock; if run has not started yet,
    // the abort waits in the queue.
    asio::post(alive->ioc, [weak, ctx, op] {
      auto s = weak.lock();
      if (!s) return;
      auto err = ctx.Err().value_or(Error(base::ErrCanceled));
      s->Abort(Error::Wrap(op, err));
    });
  });

  // Whatever throws inside the exchange ends the call with that failure as its error.
  try {
    Exchange exchange(*st, *target, tls.get(), RequestBytes(req), max_body, head, sink, out, op, [&timer, raw] {
      // Set before the timer is cancelled: a timer that has already expired may have its handler
      // queued, and cancel cannot take that back. Abort then sees done and leaves the finished
      // call alone.
      raw->done = true;
      timer.cancel();
    });
    exchange.Start();
    // Runs the handlers one at a time on this thread and returns when no operation is left.
    st->ioc.run();
  } catch (const std::exception& e) {
    ctx.RemoveCallback(cb);
    return base::Fail(base::Errorf("{}: {}", op, e.what()));
  } catch (...) {
    ctx.RemoveCallback(cb);
    return base::Fail(base::Errorf("{}: unexpected failure", op));
  }
  ctx.RemoveCallback(cb);

  // Comes before out.error, because an abort also makes the pending step fail, and that error
  // would hide the real cause.
  if (st->abort_reason) {
    // The head had arrived: the body was cut short, which the caller sees as a read error.
    if (!out.error && out.response.status != 0) {
      out.response.read_error = *st->abort_reason;
      return std::move(out.response);
    }
    return base::Fail(*st->abort_reason);
  }
  if (out.error) return base::Fail(*out.error);
  return std::move(out.response);
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "%" is not in the list, so text that is already escaped is escaped again: "%20" becomes
    // "%2520".
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ':' || c == '=' || c == '@';
    // In some locales isalnum accepts bytes above 127. The second test has them escaped all the
    // same.
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits pick the first digit and the low four the second: 0xE5 gives "E", then
      // "5".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::pair<int, base::Map> externalFailure(int status, const base::Error& err) {
  if (status == 0) return {400, base::Map{{"success", false}, {"config_error", true}, {"error", err.Text()}}};
  // 404 is passed on as 404, while 302 and 503 both become 502; upstream_status keeps the original
  // number.
  int code = status >= 400 && status <= 499 ? status : 502;
  return {code, base::Map{{"success", false}, {"upstream_status", status}, {"error", err.Text()}}};
}

}  // namespace velmora::externalapi
