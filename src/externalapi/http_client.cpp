#include "externalapi/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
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
      ctx = std::move(c);
      return ctx;
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("tls setup: {}", e.what()));
    }
  }
};

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint32_t kHeaderLimit = 1 << 20;

// One call's shared state. The I/O runs on the calling thread; the only other thread
// that touches it is the Context's cancel callback, and that only posts into ioc.
struct CallState {
  asio::io_context ioc{1};
  tcp::resolver* resolver = nullptr;
  beast::tcp_stream* stream = nullptr;
  std::optional<Error> abort_reason;  // why the call was cut short
  bool done = false;                  // the exchange has ended; nothing to cut short

  void Abort(Error why) {
    if (done || abort_reason) return;
    abort_reason = std::move(why);
    if (resolver) resolver->cancel();
    if (stream) stream->close();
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
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

struct Outcome {
  std::optional<Error> error;   // no reply head
  HttpResponse response;
};

template <typename Stream>
asio::awaitable<void> Transfer(Stream& stream, CallState& st, bhttp::request<bhttp::string_body>& req,
                               size_t max_body, bool head, const BodySink& sink, Outcome& out,
                               const std::string& op) {
  boost::system::error_code ec;
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = Errorf("{}: write request: {}", op, ec.message());
    co_return;
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  if (head) parser.skip(true);
  co_await bhttp::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = Errorf("{}: read reply: {}", op, ec.message());
    co_return;
  }
  HttpResponse& r = out.response;
  r.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get())
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (auto refused = sink.head(r); !refused) {
    out.error = refused.error();
    co_return;
  }

  std::vector<char> chunk(kChunk);
  size_t taken = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = chunk.size() - parser.get().body().size;
    size_t room = max_body - taken;
    bool over = n > room;
    if (over) n = room;
    taken += n;
    if (n > 0) {
      if (auto st = sink.body(std::string_view(chunk.data(), n)); !st) {
        out.error = st.error();
        co_return;
      }
    }
    if (over) {
      r.truncated = true;
      co_return;
    }
    if (ec) {
      r.read_error = Errorf("{}: read reply body: {}", op, ec.message());
      co_return;
    }
  }
  // Anything already received beyond the declared end belongs to no reply of ours.
  r.excess = !head && buf.size() > 0;
}

asio::awaitable<void> Exchange(CallState& st, const Target& t, ssl::context* tls,
                               bhttp::request<bhttp::string_body>& req, size_t max_body, bool head,
                               const BodySink& sink, Outcome& out, std::string op) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  st.resolver = &resolver;
  auto endpoints =
      co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  st.resolver = nullptr;
  if (st.abort_reason) co_return;
  if (ec) {
    out.error = Errorf("{}: lookup {}: {}", op, t.host, ec.message());
    co_return;
  }
  if (!tls) {
    beast::tcp_stream stream(ex);
    st.stream = &stream;
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !st.abort_reason) co_await Transfer(stream, st, req, max_body, head, sink, out, op);
    else if (ec && !st.abort_reason) out.error = Errorf("{}: dial tcp {}:{}: {}", op, t.host, t.port, ec.message());
    st.stream = nullptr;
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(ex, *tls);
  st.stream = &beast::get_lowest_layer(stream);
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool name_ok = t.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1
                              : (SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 &&
                                 X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0) == 1);
  if (!name_ok) {
    out.error = Errorf("{}: tls: cannot check the server name {}", op, t.host);
    st.stream = nullptr;
    co_return;
  }
  co_await beast::get_lowest_layer(stream).async_connect(endpoints,
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (!st.abort_reason) out.error = Errorf("{}: dial tcp {}:{}: {}", op, t.host, t.port, ec.message());
    st.stream = nullptr;
    co_return;
  }
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (!st.abort_reason) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        out.error = Errorf("{}: tls: failed to verify certificate: {}", op,
                           X509_verify_cert_error_string(verify));
      else
        out.error = Errorf("{}: tls handshake: {}", op, ec.message());
    }
    st.stream = nullptr;
    co_return;
  }
  if (!st.abort_reason) co_await Transfer(stream, st, req, max_body, head, sink, out, op);
  st.stream = nullptr;
}

}  // namespace

std::string HttpResponse::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

HttpClient::HttpClient(base::Duration timeout) : timeout_(timeout), tls_(std::make_shared<Tls>()) {}
HttpClient::HttpClient(base::Duration timeout, std::shared_ptr<Tls> tls)
    : timeout_(timeout), tls_(std::move(tls)) {}

HttpClient HttpClient::WithTimeout(base::Duration timeout) const { return HttpClient(timeout, tls_); }

Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& in, size_t max_body) const {
  std::string body;
  BodySink sink{[](const HttpResponse&) -> base::Status { return {}; },
                [&body](std::string_view piece) -> base::Status {
                  body.append(piece);
                  return {};
                }};
  auto r = Stream(ctx, in, sink, max_body);
  if (r) r->body = std::move(body);
  return r;
}

Result<HttpResponse> HttpClient::Stream(const base::Context& ctx, const HttpRequest& in, const BodySink& sink,
                                        size_t max_body) const {
  std::string op = fmt::format("{} {}", OpName(in.method), base::Quote(in.url));
  if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(op, *err));
  auto target = ParseTarget(in.url);
  if (!target) return base::Fail(target.error());
  if (in.method.empty() || in.method.find_first_of(" \t\r\n") != std::string::npos)
    return base::Fail(base::Errorf("invalid method {}", base::Quote(in.method)));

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
    if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return base::Fail(base::Errorf("invalid header field {}", base::Quote(k)));
    req.set(k, v);
  }
  if (in.body) req.body() = *in.body;
  req.prepare_payload();

  auto st = std::make_shared<CallState>();
  Outcome out;
  bool head = base::EqualFold(in.method, "HEAD");

  // The whole exchange runs under one time limit, and the caller's context can end it
  // at any moment.
  CallState* raw = st.get();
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
    asio::post(alive->ioc, [weak, ctx, op] {
      auto s = weak.lock();
      if (!s) return;
      auto err = ctx.Err().value_or(Error(base::ErrCanceled));
      s->Abort(Error::Wrap(op, err));
    });
  });

  std::exception_ptr failure;
  try {
    asio::co_spawn(st->ioc, Exchange(*st, *target, tls.get(), req, max_body, head, sink, out, op),
                   [&timer, &failure, raw](std::exception_ptr e) {
                     raw->done = true;
                     failure = e;
                     timer.cancel();
                   });
    st->ioc.run();
  } catch (const std::exception& e) {
    ctx.RemoveCallback(cb);
    return base::Fail(base::Errorf("{}: {}", op, e.what()));
  }
  ctx.RemoveCallback(cb);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("{}: {}", op, e.what()));
    } catch (...) {
      return base::Fail(base::Errorf("{}: unexpected failure", op));
    }
  }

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
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ':' || c == '=' || c == '@';
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::pair<int, base::Map> externalFailure(int status, const base::Error& err) {
  if (status == 0) return {400, base::Map{{"success", false}, {"config_error", true}, {"error", err.Text()}}};
  int code = status >= 400 && status <= 499 ? status : 502;
  return {code, base::Map{{"success", false}, {"upstream_status", status}, {"error", err.Text()}}};
}

}  // namespace velmora::externalapi
