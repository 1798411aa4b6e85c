// Hostile requests to the running program's HTTP port, as any local process or web
// page could send them: each must get its refusal (or a closed connection) while the
// program goes on serving, and files under /maps/ are served safely and streamed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t k64K = 64 * 1024;

class HostileHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    maps_ = dir_.path() / "resources" / "maps";
    fs::create_directories(maps_);
    fs::create_directories(dir_.path() / "resources" / "maps3d");
    app_ = std::make_unique<VelmoraProcess>(dir_.path() / "run");
    ASSERT_TRUE(app_->Start({{"HOLLOWFALL_RESOURCE_DIR", (dir_.path() / "resources").string()}}));
    ASSERT_TRUE(app_->WaitHealthy()) << app_->Output();
  }
  void TearDown() override {
    if (app_) app_->Kill();
  }

  int port() const { return app_->httpPort(); }

  void ExpectStillServing() {
    ASSERT_TRUE(app_->Running()) << app_->Output();
    auto h = HttpGet(port(), "/health-check");
    ASSERT_TRUE(h) << app_->Output();
    EXPECT_EQ(h->status, 200);
  }

  std::string WriteMap(const std::string& name, size_t size) {
    std::string data(size, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    if (size >= 8) data.replace(0, 8, "\x89PNG\r\n\x1a\n");
    WriteFileOrDie(maps_ / name, data);
    return data;
  }

  TempDir dir_;
  fs::path maps_;
  std::unique_ptr<VelmoraProcess> app_;
};

TEST_F(HostileHttp, OversizedFieldsGetARefusalOrACloseAndTheServerGoesOn) {
  WriteMap("a.png", 1000);
  fs::create_directory(maps_ / "sub");
  const std::string big(k64K, 'a');
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"header value of 64 KiB", "GET /health-check HTTP/1.1\r\n" + host + "X-Big: " + big + "\r\n\r\n", 431},
      {"header value just under 64 KiB",
       "GET /health-check HTTP/1.1\r\n" + host + "X-Big: " + big.substr(16) + "\r\n\r\n", 200},
      {"header name of 64 KiB", "GET /health-check HTTP/1.1\r\n" + host + big + ": v\r\n\r\n", 431},
      {"long Range", "GET /maps/a.png HTTP/1.1\r\n" + host + "Range: bytes=0-1," + big + "\r\n\r\n", 431},
      {"chunked trailer of 64 KiB",
       "POST /api/anything HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       431},
      {"chunked trailer name of 64 KiB",
       "POST /api/anything HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + big +
           ": v\r\n\r\n",
       431},
      // The redirect to the folder would carry the query in a 64 KiB Location header,
      // which cannot be sent.
      {"redirect with a 64 KiB query", "GET /maps/sub?" + big + " HTTP/1.1\r\n" + host + "\r\n", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(port(), 10s);
    ASSERT_TRUE(conn.Connected());
    conn.SendRaw(c.request);
    auto r = conn.ReadReply();
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, c.status);
    ExpectStillServing();
  }
}

TEST_F(HostileHttp, ANulInAMapsPathIsRefused) {
  WriteMap("note.png", 100);
  auto ok = HttpGet(port(), "/maps/note.png");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->Header("Content-Type"), "image/png");
  for (const char* target : {"/maps/note.png%00.html", "/maps/note.png%00", "/maps/%00/note.png"}) {
    SCOPED_TRACE(target);
    auto r = HttpGet(port(), target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "invalid URL path\n");
    EXPECT_NE(r->Header("Content-Type"), "text/html; charset=utf-8");
  }
  ExpectStillServing();
}

TEST_F(HostileHttp, OnlyRegularFilesAreServedFromMaps) {
  ASSERT_EQ(::mkfifo((maps_ / "pipe.png").c_str(), 0600), 0);
  fs::create_directory(maps_ / "folder");
  WriteMap("folder/inner.png", 10);
  // Every request for the pipe is answered at once; none ties up a worker.
  std::vector<std::future<std::optional<HttpReply>>> replies;
  for (int i = 0; i < 40; ++i)
    replies.push_back(std::async(std::launch::async, [&] {
      HttpConn c(port(), 10s);
      HttpRequest req;
      req.target = "/maps/pipe.png";
      return c.Do(req);
    }));
  for (auto& f : replies) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  auto link = maps_ / "link.png";
  fs::create_symlink(maps_ / "pipe.png", link);
  auto l = HttpGet(port(), "/maps/link.png");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 404);
  auto inner = HttpGet(port(), "/maps/folder/inner.png");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->status, 200);
  ExpectStillServing();
}

// Map geometry comes from the resource folder's "maps3d" folder under "/static/maps3d/",
// confined to that folder like the map images; the other embedded files are unchanged.
TEST_F(HostileHttp, MapGeometryFromTheResourceFolderStaysInItsFolder) {
  const fs::path geometry = dir_.path() / "resources" / "maps3d";
  const std::string gz("\x1f\x8b\x08\x00geometry", 12);
  WriteFileOrDie(geometry / "mp_rr_thunderdome.json.gz", gz);
  WriteFileOrDie(dir_.path() / "resources" / "secret.json", "{}");
  fs::create_symlink(dir_.path() / "resources" / "secret.json", geometry / "mp_lobby.json");
  auto served = HttpGet(port(), "/static/maps3d/mp_rr_thunderdome.json.gz");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, gz);
  EXPECT_EQ(served->Header("Content-Encoding"), "");
  for (const char* target : {"/static/maps3d/mp_rr_olympus_mu3.json.gz", "/static/maps3d/mp_lobby.json"}) {
    auto r = HttpGet(port(), target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << target;
  }
  auto escape = HttpGet(port(), "/static/maps3d/%2e%2e/secret.json");
  ASSERT_TRUE(escape);
  EXPECT_NE(escape->status, 200);
  auto embedded = HttpGet(port(), "/static/js/map3d-catalog.js");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->status, 200);
  ExpectStillServing();
}

TEST_F(HostileHttp, MapFilesAreStreamedWholeInRangesAndToHead) {
  const std::string data = WriteMap("big.png", 3 * 1024 * 1024 + 123);
  auto whole = HttpGet(port(), "/maps/big.png");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->Header("Content-Type"), "image/png");
  EXPECT_EQ(whole->Header("Content-Length"), std::to_string(data.size()));
  EXPECT_TRUE(whole->body == data);

  auto part = HttpGet(port(), "/maps/big.png", {{"Range", "bytes=1000000-1000099"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->Header("Content-Range"), "bytes 1000000-1000099/" + std::to_string(data.size()));
  EXPECT_TRUE(part->body == data.substr(1000000, 100));

  HttpConn conn(port());
  conn.SendRaw("HEAD /maps/big.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n");
  auto h = conn.ReadReply(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->Header("Content-Length"), std::to_string(data.size()));
  // The connection goes on after a streamed reply.
  HttpRequest again;
  again.target = "/maps/big.png";
  again.headers = {{"Range", "bytes=-10"}};
  auto tail = conn.Do(again);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_TRUE(tail->body == data.substr(data.size() - 10));
}

// A client that asks for a file and then reads only the first bytes of the reply.
int SlowClient(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char first[16];
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
      ::recv(fd, first, sizeof first, 0) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HostileHttp, SlowClientsOfALargeFileHoldLittleMemory) {
  WriteMap("large.png", 4 * 1024 * 1024);
  // Warm up: the first reply brings the code paths and buffers in.
  auto warm = HttpGet(port(), "/maps/large.png");
  ASSERT_TRUE(warm && warm->status == 200);
  int64_t before = app_->ResidentKiB();
  ASSERT_GT(before, 0);
  constexpr int kClients = 40;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = SlowClient(port(), "/maps/large.png");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Every reply has begun; none is read further. Whole files held for them would
  // come to 160 MiB.
  int64_t grown = app_->ResidentKiB() - before;
  for (int fd : fds) ::close(fd);
  EXPECT_LT(grown, 32 * 1024) << "resident memory grew by " << grown << " KiB for " << kClients << " slow clients";
  ExpectStillServing();
}


// A body of about `size` bytes of JSON in one of the shapes that cost most to hold as
// a tree: many tiny numbers, many small objects, one long text.
std::string LargeBody(const std::string& shape, size_t size) {
  std::string out = R"({"type":"x","data":)";
  if (shape == "numbers") {
    out += '[';
    while (out.size() < size) out += "1,";
    out += "1]";
  } else if (shape == "objects") {
    out += '[';
    for (size_t i = 0; out.size() < size; ++i) out += "{\"k" + std::to_string(i % 100) + "\":1},";
    out += "{}]";
  } else {
    out += '"' + std::string(size, 'a') + '"';
  }
  out += '}';
  return out;
}

TEST_F(HostileHttp, LargeBodiesCostABoundedMultipleOfTheirSize) {
  const std::string token = PageToken(port());
  ASSERT_FALSE(token.empty());
  // A route that answers an unreadable body with 400.
  const std::string route = "/api/overlay/settings";
  auto warm = Post(port(), token, route, "[]");
  ASSERT_TRUE(warm && warm->status == 400) << (warm ? warm->body : "no reply");
  constexpr size_t kBody = 60u << 20;
  // The body itself, what may be built from it (four times its size) and room for the
  // allocator; parsed whole into a tree, such bodies took 20 to 30 times their size.
  constexpr int64_t kBoundKiB = 6 * (kBody >> 10);
  for (const std::string shape : {"numbers", "objects", "text"}) {
    SCOPED_TRACE(shape);
    int64_t before = app_->PeakResidentKiB();
    ASSERT_GT(before, 0);
    {
      std::string body = LargeBody(shape, kBody);
      auto r = Post(port(), token, route, body);
      ASSERT_TRUE(r) << "no reply";
      // A tree too large for what a request may build is refused for that, with 413;
      // the long text fits, and the route reads it as usual.
      if (shape != "text") {
        EXPECT_EQ(r->status, 413);
        EXPECT_NE(r->body.find("needs more memory than allowed"), std::string::npos) << r->body.substr(0, 200);
      }
    }
    int64_t grown = app_->PeakResidentKiB() - before;
    EXPECT_LT(grown, kBoundKiB) << "peak resident memory grew by " << grown << " KiB for a " << (kBody >> 20)
                                << " MiB body";
    ExpectStillServing();
  }

  // Bodies read and parsed at the same time share one budget: each is refused for its
  // memory (or told to come back with 503), and together they never take more than the
  // budget.
  int64_t before = app_->PeakResidentKiB();
  const std::string body = LargeBody("numbers", kBody);
  std::vector<std::future<std::optional<HttpReply>>> replies;
  for (int i = 0; i < 3; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return Post(port(), token, route, body); }));
  for (auto& f : replies) {
    auto r = f.get();
    ASSERT_TRUE(r) << "no reply";
    EXPECT_TRUE(r->status == 413 || r->status == 503) << r->status << " " << r->body.substr(0, 200);
  }
  int64_t grown = app_->PeakResidentKiB() - before;
  // The budget is 640 MiB; three such bodies at once used to take over 5 GiB.
  EXPECT_LT(grown, 768 * 1024) << "peak resident memory grew by " << grown << " KiB for three bodies";
  ExpectStillServing();
}

TEST_F(HostileHttp, ASecondOriginOrHostHeaderIsRefused) {
  const std::string token = PageToken(port());
  ASSERT_FALSE(token.empty());
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  const std::string host = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string refusal;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"own origin", {{"Origin", own}}, ""},
      {"own origin, then a foreign one", {{"Origin", own}, {"Origin", "http://evil.example"}}, "Origin"},
      {"own origin twice", {{"Origin", own}, {"Origin", own}}, "Origin"},
      {"an empty origin, then a foreign one", {{"Origin", ""}, {"Origin", "http://evil.example"}}, "Origin"},
      {"two host lines", {{"Host", host}, {"Host", host}}, "Host"},
      {"own host, then a foreign one", {{"Host", host}, {"Host", "evil.example"}}, "Host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.target = "/api/features";
    r.headers = c.headers;
    r.headers.push_back({"X-Hollowfall-Token", token});
    auto reply = HttpDo(port(), r);
    ASSERT_TRUE(reply) << "no reply";
    if (c.refusal.empty()) {
      EXPECT_EQ(reply->status, 200) << reply->body;
    } else if (c.refusal == "Origin") {
      EXPECT_EQ(reply->status, 403);
      EXPECT_NE(reply->body.find("Origin ヘッダが許可されていません。"), std::string::npos) << reply->body;
    } else {
      // The transport refuses a second Host line before any route sees the request.
      EXPECT_TRUE(reply->status == 400 || reply->status == 403) << reply->status << " " << reply->body;
    }
  }
  ExpectStillServing();
}

TEST_F(HostileHttp, OverlaySocketsTakePagesFromLoopbackOriginsOnly) {
  const std::string p = std::to_string(port());
  const std::vector<std::string> accepted = {
      "http://127.0.0.1:9",   "https://localhost:5000", "http://[::1]:3000", "http://LOCALHOST:9",
      "http://127.0.0.1",     "http://127.0.0.1:" + p,
  };
  const std::vector<std::string> refused = {
      "http://127.0.0.1:9@evil.example",
      "file://127.0.0.1:9",
      "http://127.0.0.1:abc",
      "http://127.0.0.1:",
      "http://127.0.0.1:9/",
      "http://127.0.0.1:9/overlay",
      "http://127.0.0.1:9?x=1",
      "http://127.0.0.1:9#top",
      "http://user@127.0.0.1:9",
      "http://127.0.0.1.evil.example:9",
      "http://localhost.:9",
      "http://localhost.",
      "http://127.0.0.1.:9",
      "http://localhost:9:9",
      "http://[::1:9",
      "null",
      "ws://127.0.0.1:9",
      "http://127.0.0.1:99999",
      "http://127.0.0.1:+9",
      "http://127.0.0.2:9",
      "http://evil.example",
      "http://127.0.0.1:9 http://evil.example",
  };
  for (const char* path : {"/overlay/ws", "/overlay/observer/ws", "/overlay/hud/ws"}) {
    auto options = [&](const std::string& origin) {
      FakeGame::Options o;
      o.port = port();
      o.path = path;
      o.origin = origin;
      return o;
    };
    for (const auto& origin : accepted) {
      SCOPED_TRACE(std::string(path) + " " + origin);
      auto connected = FakeGame::Connect(options(origin));
      EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().Text());
    }
    for (const auto& origin : refused) {
      SCOPED_TRACE(std::string(path) + " " + origin);
      FakeGame::Refusal refusal;
      EXPECT_FALSE(FakeGame::Connect(options(origin), &refusal).has_value());
      EXPECT_EQ(refusal.status, 403) << refusal.body;
    }
  }
  ExpectStillServing();
}

TEST_F(HostileHttp, AHandshakeKeyThatIsNotSixteenBytesIsRefusedOnBothPorts) {
  // Each key with whether it is the Base64 form of 16 bytes.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAA", false},                                          // three bytes
      {"dGhlIHNhbXBsZSBub25jZQ", false},                        // no padding
      {"dGhlIHNhbXBsZSBub25jZQ==dGhl", false},                  // more after the padding
      {"!!!!!!!!!!!!!!!!!!!!!!==", false},                      // not Base64
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // 32 bytes
      {"", false},
  };
  struct Target {
    int port;
    std::string path;
  };
  // The health check answers once the HTTP port serves; the game link listens on a
  // task of its own that may come up a moment later.
  ASSERT_TRUE(WaitForPort(app_->livePort(), 15s));
  for (const Target& t : {Target{port(), "/overlay/ws"}, Target{app_->livePort(), "/"}}) {
    for (const auto& [key, valid] : keys) {
      SCOPED_TRACE(std::to_string(t.port) + t.path + " key \"" + key + "\"");
      HttpConn conn(t.port, 10s);
      ASSERT_TRUE(conn.Connected());
      conn.SendRaw("GET " + t.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: " + key + "\r\n\r\n");
      auto r = conn.ReadReply(true);
      ASSERT_TRUE(r) << "no reply";
      EXPECT_EQ(r->status, valid ? 101 : 400);
    }
  }
  ExpectStillServing();
}

}  // namespace
}  // namespace velmora::testing
