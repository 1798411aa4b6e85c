/*
 * Tests the HTTP client against fake servers started inside the test process, over plain TCP and
 * TLS. Each test scripts the server's reply, makes a call through Do or Stream and compares the
 * result, and often also the requests the server recorded. The TLS tests create their own
 * certificates and point SSL_CERT_FILE at them before the client's first HTTPS call, because the
 * client reads the trust store only once. Further tests cover body limits, cancellation, the exact
 * request bytes, broken replies and path escaping.
 */
#include "externalapi/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "externalapi/fake_server_testing.h"
#include "tests/support/testsupport.h"

namespace velmora::externalapi {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

// Follows one POST in both directions. The server puts the length of the body it received into its
// reply, so the 7 characters of {"a":1} must come back as {"got":7}.
TEST(HttpClient, SendsRequestAndPassesStatusThrough) {
  FakeHttpServer server([](const FakeHttpServer::Request& r) {
    FakeHttpServer::Reply out;
    out.status = r.target == "/missing" ? 404 : 201;
    out.headers = {{"X-Reply", "yes"}};
    out.body = "{\"got\":" + std::to_string(r.body.size()) + "}";
    return out;
  });
  HttpClient client;
  HttpRequest req{"POST", server.URL() + "/api/things?x=1", {{"X-API-Key", "k1"}, {"Content-Type", "application/json"}},
                  std::string("{\"a\":1}")};
  auto got = client.Do(base::Context::Background(), req, 1024);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "{\"got\":7}");
  // Asked for in lower case although the server sends "X-Reply", so the lookup must ignore case.
  EXPECT_EQ(got->HeaderValue("x-reply"), "yes");
  EXPECT_FALSE(got->truncated);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/things?x=1");
  EXPECT_EQ(seen[0].Header("x-api-key"), "k1");
  // The port is not the default one for http, so it must appear in the Host header.
  EXPECT_EQ(seen[0].Header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].body, "{\"a\":1}");

  auto missing = client.Do(base::Context::Background(), {"GET", server.URL() + "/missing", {}, {}}, 1024);
  // An error status is still a reply: the Result holds a value and the caller reads the 404 from
  // it.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, RedirectIsTheReply) {
  FakeHttpServer server([](const FakeHttpServer::Request& r) {
    FakeHttpServer::Reply out;
    if (r.target == "/start") {
      out.status = 302;
      out.headers = {{"Location", "/elsewhere"}};
      out.body = "moved";
    }
    return out;
  });
  auto got = HttpClient().Do(base::Context::Background(), {"GET", server.URL() + "/start", {}, {}}, 1024);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "moved");
  // A client that followed the Location header would have left a second request here.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, BodyLimit) {
  std::string big(200000, 'x');
  FakeHttpServer server([&](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{200, {}, big}; });
  // The limits lie far below the body size, one byte below it, exactly on it and above it. Only
  // the first two may set truncated; a body that just fits is whole.
  for (size_t limit : {size_t{10}, size_t{199999}, size_t{200000}, size_t{300000}}) {
    SCOPED_TRACE(limit);
    auto got = HttpClient().Do(base::Context::Background(), {"GET", server.URL(), {}, {}}, limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body.size(), std::min(limit, big.size()));
    EXPECT_EQ(got->truncated, limit < big.size());
  }
}

TEST(HttpClient, ChunkedReply) {
  FakeHttpServer server([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Reply{200, {{"Transfer-Encoding", "chunked"}}, "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"};
  });
  auto whole = HttpClient().Do(base::Context::Background(), {"GET", server.URL(), {}, {}}, 100);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->body, "Wikipedia");
  // The limit counts decoded body bytes, not the chunk sizes and line ends around them. The chunks
  // hold 4 and 5 bytes, so a limit of 6 takes all of "Wiki" and two letters of "pedia".
  auto cut = HttpClient().Do(base::Context::Background(), {"GET", server.URL(), {}, {}}, 6);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(cut->body, "Wikipe");
  EXPECT_TRUE(cut->truncated);
}

TEST(HttpClient, TimeLimitAndCancellation) {
  FakeHttpServer server([](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply r;
    r.hang = true;
    return r;
  });
  // The server does not answer, so only the 200 ms limit can end this call. As no reply head
  // arrived, the result is an error and not a reply with read_error.
  auto timed = HttpClient(200ms).Do(base::Context::Background(), {"GET", server.URL(), {}, {}}, 1024);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(base::ErrDeadlineExceeded)) << timed.error().Text();
}

TEST(HttpClient, CancelledByContext) {
  FakeHttpServer server([](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply r;
    r.hang = true;
    return r;
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels from a second thread while Do blocks this one. The thread is declared after the server
  // and the context, so it is joined before either of them is destroyed.
  std::jthread canceller([&] {
    // Cancel once the request has reached the server.
    velmora::testing::Eventually([&] { return !server.Requests().empty(); });
    cancel.Cancel();
  });
  auto got = HttpClient().Do(ctx, {"GET", server.URL(), {}, {}}, 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Text();

  // An already ended context sends nothing.
  size_t before = server.Requests().size();
  auto again = HttpClient().Do(ctx, {"GET", server.URL(), {}, {}}, 1024);
  ASSERT_FALSE(again);
  EXPECT_EQ(server.Requests().size(), before);
}

TEST(HttpClient, RefusedAndBadURLs) {
  int port;
  {
    // The server lives only in this block. Its port is kept so that the call below goes to an
    // address where it no longer listens.
    FakeHttpServer gone([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{}; });
    port = gone.port();
  }
  auto refused = HttpClient().Do(base::Context::Background(),
                                 {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}}, 10);
  EXPECT_FALSE(refused);
  // Each URL fails at a different check before any connection is made: an unsupported scheme, text
  // that does not parse, and an empty host.
  for (const char* url : {"ftp://127.0.0.1/", "not a url", "http:///x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(HttpClient().Do(base::Context::Background(), {"GET", url, {}, {}}, 10));
  }
}

TEST(HttpClient, TLSVerifiesThePeer) {
  velmora::testing::TempDir dir;
  testing::TestPKI pki(dir.path());
  // Must be set before the first HTTPS call of the client below, which builds its TLS context at
  // that moment and keeps it.
  velmora::testing::ScopedEnv trust("SSL_CERT_FILE", pki.ca_file().string());
  auto ok = [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{200, {}, "secure"}; };
  FakeHttpServer good(ok, pki.server_ctx());
  FakeHttpServer untrusted(ok, pki.untrusted_ctx());
  // One client serves all calls in this test, so the accepted and the refused servers are judged
  // by the same loaded trust store.
  HttpClient client;
  for (const std::string& url : {good.URL(), good.NamedURL()}) {
    SCOPED_TRACE(url);
    auto got = client.Do(base::Context::Background(), {"GET", url + "/x", {}, {}}, 100);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "secure");
  }
  auto refused = client.Do(base::Context::Background(), {"GET", untrusted.URL(), {}, {}}, 100);
  ASSERT_FALSE(refused);
  // The text must come from the certificate check; a general handshake or connection error would
  // not show why the peer was refused.
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos) << refused.error().Text();
  // A certificate of the trusted authority that names another host: refused too.
  FakeHttpServer misnamed(ok, pki.misnamed_ctx());
  for (const std::string& url : {misnamed.URL(), misnamed.NamedURL()}) {
    SCOPED_TRACE(url);
    auto got = client.Do(base::Context::Background(), {"GET", url, {}, {}}, 100);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("certificate"), std::string::npos) << got.error().Text();
  }
  // The names are checked during the handshake, before any request byte is written, so the server
  // must not have seen a request.
  EXPECT_TRUE(misnamed.Requests().empty());
}

// Compares the whole request byte for byte, which fixes the header order, the spelling of names
// and when Content-Length is sent.
TEST(HttpClient, RequestGoesOutAsFormed) {
  FakeHttpServer server([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{}; });
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    HttpRequest req;
    std::string wire;  // after "Host: <host>\r\n"
  };
  // The cases without a body send no Content-Length. The PUT has an empty body and must send a
  // length of 0.
  const Case cases[] = {
      {{"GET", "/a/b?c=d&e", {}, {}}, "GET /a/b?c=d&e HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Velmora\r\n\r\n"},
      {{"POST", "/p", {{"X-One", "1"}, {"Content-Type", "text/plain"}}, std::string("body!")},
       "POST /p HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Velmora\r\nX-One: 1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nbody!"},
      // A header given twice keeps its last value; a given User-Agent replaces ours.
      {{"PUT", "/", {{"x-two", "a"}, {"User-Agent", "mine"}, {"X-Two", "b"}}, std::string()},
       "PUT / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: mine\r\nX-Two: b\r\nContent-Length: 0\r\n\r\n"},
      {{"DELETE", "/x", {}, {}}, "DELETE /x HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Velmora\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    HttpRequest req = c.req;
    // The table holds only the path and query; the server's address is put in front here.
    req.url = server.URL() + req.url;
    auto got = HttpClient().Do(base::Context::Background(), req, 100);
    ASSERT_TRUE(got) << got.error().Text();
    auto seen = server.Requests();
    ASSERT_FALSE(seen.empty());
    // The server keeps the requests of all cases, so the latest one belongs to this case.
    EXPECT_EQ(seen.back().wire, c.wire);
  }
}

// Sends raw reply bytes in the given pieces to test the reading code where replies are split, cut
// short, too long or not HTTP at all.
TEST(HttpClient, RepliesAsTheyArrive) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> raw;
    size_t limit;
    bool fails;  // no reply head
    int status;
    std::string body;
    // In the table these three come last, in this order. At most one of them is true in a case, as
    // each stands for a different way for a body to end badly.
    bool truncated, excess, read_error;
  };
  // The header value alone has 1100000 bytes, more than the client's head limit of 1048576.
  std::string big_head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1100000, 'h') + "\r\n\r\n";
  // The same early close gives different results. Without a declared length it ends the body
  // normally; with a Content-Length of 10 and 5 bytes sent, or with the final chunk missing, the
  // reply is kept but read_error is set. A close inside the head leaves no reply at all.
  const Case cases[] = {
      {"length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 100, false, 200, "hello", false, false, false},
      {"slow pieces", "GET", {"HTTP/1.1 2", "01 Created\r\nContent-Le", "ngth: 5\r\n\r", "\nhe", "llo"}, 100, false, 201,
       "hello", false, false, false},
      {"ends at close", "GET", {"HTTP/1.1 200 OK\r\n\r\nuntil ", "the end"}, 100, false, 200, "until the end", false, false,
       false},
      {"ends at close, over the limit", "GET", {"HTTP/1.1 200 OK\r\n\r\nuntil the end"}, 5, false, 200, "until", true,
       false, false},
      {"cut short", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, 100, false, 200, "hello", false, false,
       true},
      {"chunked cut short", "GET", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}, 100, false,
       200, "hello", false, false, true},
      {"bytes after the end", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"}, 100, false, 200, "ok", false,
       true, false},
      {"head", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, 100, false, 200, "", false, false, false},
      {"no content", "GET", {"HTTP/1.1 204 No Content\r\n\r\n"}, 100, false, 204, "", false, false, false},
      {"closed at once", "GET", {""}, 100, true, 0, "", false, false, false},
      {"not http", "GET", {"SSH-2.0-OpenSSH\r\n\r\n"}, 100, true, 0, "", false, false, false},
      {"head cut short", "GET", {"HTTP/1.1 200 OK\r\nContent-Le"}, 100, true, 0, "", false, false, false},
      {"head over the limit", "GET", {big_head}, 100, true, 0, "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const FakeHttpServer::Request&) {
      FakeHttpServer::Reply r;
      r.raw = c.raw;
      return r;
    });
    auto got = HttpClient().Do(base::Context::Background(), {c.method, server.URL(), {}, {}}, c.limit);
    if (c.fails) {
      EXPECT_FALSE(got);
      // Without a reply head there is no response to compare.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->truncated, c.truncated);
    EXPECT_EQ(got->excess, c.excess);
    EXPECT_EQ(got->read_error.has_value(), c.read_error);
  }
}

// Sends 3 MiB and receives 1 MiB on each transport, so the client has to continue after partial
// writes and hand the body on in many pieces.
TEST(HttpClient, LargeBodiesBothWaysOverTCPAndTLS) {
  velmora::testing::TempDir dir;
  testing::TestPKI pki(dir.path());
  velmora::testing::ScopedEnv trust("SSL_CERT_FILE", pki.ca_file().string());
  std::string up(3 << 20, 'u');
  // Puts a changing letter at every 997th byte, for example "j" at 997, so that a lost, repeated
  // or misplaced block shows up in the comparison. The reply body is marked in the same way.
  for (size_t i = 0; i < up.size(); i += 997) up[i] = static_cast<char>('a' + i % 26);
  std::string down(1 << 20, 'd');
  for (size_t i = 0; i < down.size(); i += 991) down[i] = static_cast<char>('A' + i % 26);
  auto echo = [&](const FakeHttpServer::Request& r) {
    // The status reports whether the upload arrived unchanged: 200 if it did, 400 if not.
    return FakeHttpServer::Reply{r.body == up ? 200 : 400, {}, down};
  };
  FakeHttpServer plain(echo);
  FakeHttpServer tls(echo, pki.server_ctx());
  for (const std::string& url : {plain.URL(), tls.URL()}) {
    SCOPED_TRACE(url);
    std::string got_body;
    size_t pieces = 0, largest = 0;
    int head_status = 0;
    BodySink sink{[&](const HttpResponse& h) -> base::Status {
                    head_status = h.status;
                    return {};
                  },
                  [&](std::string_view piece) -> base::Status {
                    ++pieces;
                    largest = std::max(largest, piece.size());
                    got_body.append(piece);
                    return {};
                  }};
    // The limit equals the size of the reply, so the body must arrive whole without being marked
    // as truncated.
    auto got = HttpClient().Stream(base::Context::Background(), {"POST", url + "/up", {}, up}, sink, down.size());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(got->status, 200);
    // Stream hands the body to the sink only, so the returned response must not hold it as well.
    EXPECT_TRUE(got->body.empty());
    EXPECT_FALSE(got->truncated);
    EXPECT_FALSE(got->read_error);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 1 MiB strings on a failure.
    EXPECT_TRUE(got_body == down);
    // At 64 KiB a piece the body takes 16 pieces. More than one shows that it was not collected
    // first, and the largest may not exceed the piece buffer.
    EXPECT_GT(pieces, 1u);
    EXPECT_LE(largest, size_t{64 * 1024});
  }
}

TEST(PathEscape, Segment) {
  EXPECT_EQ(PathEscape("abc-_.~123"), "abc-_.~123");
  // The slash and question mark must be escaped, or the text would end the segment or start a
  // query.
  EXPECT_EQ(PathEscape("a b/c?d;e,f"), "a%20b%2Fc%3Fd%3Be%2Cf");
  EXPECT_EQ(PathEscape("$&+:=@"), "$&+:=@");
  // Escaping works on UTF-8 bytes, so each of the two characters becomes three escapes.
  EXPECT_EQ(PathEscape("大会"), "%E5%A4%A7%E4%BC%9A");
}

}  // namespace
}  // namespace velmora::externalapi
