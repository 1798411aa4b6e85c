#include "externalapi/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "externalapi/fake_server_testing.h"
#include "tests/support/testsupport.h"

namespace velmora::externalapi {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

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
  EXPECT_EQ(got->HeaderValue("x-reply"), "yes");
  EXPECT_FALSE(got->truncated);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/things?x=1");
  EXPECT_EQ(seen[0].Header("x-api-key"), "k1");
  EXPECT_EQ(seen[0].Header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].body, "{\"a\":1}");

  auto missing = client.Do(base::Context::Background(), {"GET", server.URL() + "/missing", {}, {}}, 1024);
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
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, BodyLimit) {
  std::string big(200000, 'x');
  FakeHttpServer server([&](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{200, {}, big}; });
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
    FakeHttpServer gone([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{}; });
    port = gone.port();
  }
  auto refused = HttpClient().Do(base::Context::Background(),
                                 {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}}, 10);
  EXPECT_FALSE(refused);
  for (const char* url : {"ftp://127.0.0.1/", "not a url", "http:///x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(HttpClient().Do(base::Context::Background(), {"GET", url, {}, {}}, 10));
  }
}

TEST(HttpClient, TLSVerifiesThePeer) {
  velmora::testing::TempDir dir;
  testing::TestPKI pki(dir.path());
  velmora::testing::ScopedEnv trust("SSL_CERT_FILE", pki.ca_file().string());
  auto ok = [](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{200, {}, "secure"}; };
  FakeHttpServer good(ok, pki.server_ctx());
  FakeHttpServer untrusted(ok, pki.untrusted_ctx());
  HttpClient client;
  for (const std::string& url : {good.URL(), good.NamedURL()}) {
    SCOPED_TRACE(url);
    auto got = client.Do(base::Context::Background(), {"GET", url + "/x", {}, {}}, 100);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "secure");
  }
  auto refused = client.Do(base::Context::Background(), {"GET", untrusted.URL(), {}, {}}, 100);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos) << refused.error().Text();
  // A certificate of the trusted authority that names another host: refused too.
  FakeHttpServer misnamed(ok, pki.misnamed_ctx());
  for (const std::string& url : {misnamed.URL(), misnamed.NamedURL()}) {
    SCOPED_TRACE(url);
    auto got = client.Do(base::Context::Background(), {"GET", url, {}, {}}, 100);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("certificate"), std::string::npos) << got.error().Text();
  }
  EXPECT_TRUE(misnamed.Requests().empty());
}

TEST(PathEscape, Segment) {
  EXPECT_EQ(PathEscape("abc-_.~123"), "abc-_.~123");
  EXPECT_EQ(PathEscape("a b/c?d;e,f"), "a%20b%2Fc%3Fd%3Be%2Cf");
  EXPECT_EQ(PathEscape("$&+:=@"), "$&+:=@");
  EXPECT_EQ(PathEscape("大会"), "%E5%A4%A7%E4%BC%9A");
}

}  // namespace
}  // namespace velmora::externalapi
