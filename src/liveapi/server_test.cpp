/*
 * Runs a real Server on a local port and plays the game against it, checking what reaches the
 * event handler, the store, the log and the client's close code. The fixture gives every test a
 * fresh store, memory log and server; Serve runs in its own thread, and the default handler passes
 * events through a channel to the test body. A test calls Start first, since that picks the port,
 * then connects and sends. Because events are handled in order, a marker event shows that all
 * earlier frames are done, which is what makes a check that something did not happen meaningful.
 * Results of Serve are read after its thread is joined.
 */
#include "liveapi/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/assets.h"
#include "base/channel.h"
#include "base/json.h"
#include "store/store.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"

namespace velmora::liveapi {
namespace {

using base::Map;
using base::Value;
using testing::FakeGame;
using namespace std::chrono_literals;

using testing::Eventually;

std::string J(const Map& m) { return base::WriteJSON(Value(m)); }

class GameLink : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but TearDown still runs, so Stop must not touch
  // server_, which may be null.
  void SetUp() override {
    auto schema = loadSchema(*base::Asset("proto/events.pb"));
    ASSERT_TRUE(schema);
    store_ = std::make_shared<store::Store>();
    log_ = base::Logger::Memory();
    server_ = std::make_unique<Server>(*schema, store_, log_);
    // Runs on the server's side, not in the test body's thread, so events cross over through the
    // channel.
    server_->SetEventHandler([this](const base::Context&, const Event& ev) -> base::Status {
      events_.TrySend(ev);
      return {};
    });
  }
  void TearDown() override { Stop(); }

  // Returns as soon as the thread exists, possibly before the server listens. A second call needs
  // the earlier thread joined first, because assigning to a joinable std::thread ends the process.
  void Start(std::string host = "127.0.0.1") {
    port_ = testing::FreePort();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context and host are captured by value because both locals are gone while Serve still
    // runs.
    serve_ = std::thread([this, ctx, host] { result_ = server_->Serve(ctx, host + ":" + std::to_string(port_)); });
  }
  // Cancelling comes first, as the join would otherwise wait for a Serve that has no reason to
  // return. The joinable check lets TearDown call this again after a test has already joined the
  // thread.
  void Stop() {
    cancel_.Cancel();
    if (serve_.joinable()) serve_.join();
  }

  // Success means the client finished its handshake, not that the server has counted it yet. When
  // the handshake is turned down, refusal receives the HTTP status and body.
  base::Result<std::unique_ptr<FakeGame>> Connect(std::string path = "/", std::string origin = "",
                                                  FakeGame::Refusal* refusal = nullptr) {
    FakeGame::Options o;
    o.port = port_;
    o.path = std::move(path);
    o.origin = std::move(origin);
    return FakeGame::Connect(o, refusal);
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function; a failed connect therefore
  // comes back as null. It waits for the count because the client can be through the handshake
  // before the server has registered it.
  std::unique_ptr<FakeGame> MustConnect() {
    auto g = Connect();
    EXPECT_TRUE(g) << (g ? "" : g.error().Text());
    EXPECT_TRUE(Eventually([&] { return server_->ConnectedCount() == 1; }));
    return g ? std::move(*g) : nullptr;
  }
  std::optional<Event> NextEvent() { return events_.Receive(base::Context::Background(), 10s); }
  // Looks at the lines logged so far and does not wait, so the event that causes the line must
  // already have been handled.
  bool LogHas(std::string_view text) {
    for (const auto& l : log_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Proves that everything sent before has been handled: a marker event arrives.
  void Sync(FakeGame& g) {
    // Events read before the marker are thrown away, so a test must take the ones it wants before
    // calling this. A failed ASSERT leaves this function but not the calling test.
    ASSERT_TRUE(g.SendEvent("GameStateChanged", Map{{"state", "marker"}}));
    for (;;) {
      auto ev = NextEvent();
      ASSERT_TRUE(ev);
      if (ev->Type == "rtech.liveapi.GameStateChanged" && ev->Data["state"] == Value("marker")) return;
    }
  }

  std::shared_ptr<store::Store> store_;
  base::LoggerPtr log_;
  std::unique_ptr<Server> server_;
  // Larger than the biggest burst in these tests, 2000 events, so TrySend has room for all of
  // them.
  base::Channel<Event> events_{10000};
  int port_ = 0;
  base::Context::CancelHandle cancel_;
  std::thread serve_;
  // Written by the serve_ thread; the join in Stop or in the test makes it readable.
  base::Status result_;
};

TEST_F(GameLink, AcceptsTheGameOnAnyPathAndRunsTheEventRoad) {
  Start();
  // The second round can connect only because the first one waits for the count to fall back to 0;
  // the server takes one client at a time.
  for (std::string path : {"/", "/liveapi/any/path?x=1"}) {
    SCOPED_TRACE(path);
    auto g = Connect(path);
    ASSERT_TRUE(g) << g.error().Text();
    ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 1; }));
    ASSERT_TRUE((*g)->SendEvent("PlayerKilled", Map{{"timestamp", 12}, {"weapon", "Kraber"}, {"victim", Map{{"name", "B"}}}}));
    auto ev = NextEvent();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, "rtech.liveapi.PlayerKilled");
    // No waiting is needed: the event is stored before the handler gets it.
    auto stored = store_->Get("rtech.liveapi.PlayerKilled");
    ASSERT_TRUE(stored.exists && stored.value);
    EXPECT_TRUE(*stored.value == Value(ev->Data));
    // Only the victim's name was sent, yet its four health and shield numbers appear as 0.
    EXPECT_EQ(base::WriteJSON(*stored.value),
              R"({"timestamp":12,"victim":{"currentHealth":0,"maxHealth":0,"name":"B","shieldHealth":0,"shieldMaxHealth":0},"weapon":"Kraber"})");
    (*g)->Close();
    ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 0; }));
  }
  // The text stops at the colon because the client's port differs from run to run.
  EXPECT_TRUE(LogHas("msg=\"LiveAPI client connected\" remote=127.0.0.1:"));
  EXPECT_TRUE(LogHas("msg=\"LiveAPI client disconnected\""));
}

// More events than the server reads ahead, sent at once and followed by the close:
// every one is handled, in order, before the disconnect.
TEST_F(GameLink, ABurstBeforeTheCloseIsHandledWholeAndInOrder) {
  Start();
  auto g = MustConnect();
  ASSERT_TRUE(g);
  constexpr int kCount = 700;
  // Timestamps run from 1 to 700, so a lost, repeated or swapped event shows up as a mismatch at
  // its index.
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(g->SendEvent("PlayerKilled", Map{{"timestamp", i + 1}, {"weapon", "Kraber"}}));
  g->Close();
  for (int i = 0; i < kCount; ++i) {
    auto ev = NextEvent();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->Data["timestamp"], Value(int64_t{i + 1}));
  }
  ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 0; }));
  // The store holds the latest event of a type, here the one with timestamp 700.
  EXPECT_EQ(store_->Get("rtech.liveapi.PlayerKilled").value->AsMap().at("timestamp"), Value(int64_t{kCount}));
}

// A handler that is held up does not hold up decoding: hundreds of the frames sent
// meanwhile are decoded and stored while the handler still waits on the first, and
// the handler then gets every event in order.
TEST_F(GameLink, ReadingGoesOnWhileTheHandlerIsHeldUp) {
  Start();
  // Shared with the handler, which may outlive this body when a check fails.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // The flag changes under the lock so that a handler which has just found it false cannot miss
    // the wake-up. It stays true, so later events pass without waiting and a second call changes
    // nothing.
    void Open() {
      {
        std::lock_guard lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->Open(); }
  } opener{gate};  // a failing check must not leave the handler waiting
  // Replaces the SetUp handler before the game connects. Holding gate by value keeps the mutex and
  // condition alive for as long as the handler exists.
  server_->SetEventHandler([this, gate](const base::Context&, const Event& ev) -> base::Status {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    events_.TrySend(ev);
    return {};
  });
  auto g = MustConnect();
  ASSERT_TRUE(g);
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(g->SendEvent("PlayerKilled", Map{{"timestamp", i + 1}, {"weapon", "Kraber"}}));
  // The store is filled ahead of the handler, so its timestamp shows how far decoding has come.
  // Reaching 300 of 2000 is enough: a reader tied to the handler would be stuck near the first
  // event.
  ASSERT_TRUE(Eventually([&] {
    auto got = store_->Get("rtech.liveapi.PlayerKilled");
    return got.value && got.value->AsMap().at("timestamp").AsInt() >= 300;
  }));
  EXPECT_EQ(events_.Size(), 0u);  // the handler is still held up
  gate->Open();
  for (int i = 0; i < kCount; ++i) {
    auto ev = NextEvent();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->Data["timestamp"], Value(int64_t{i + 1}));
  }
}

TEST_F(GameLink, RefusesWebPagesAndOtherMachines) {
  // Listening on all interfaces lets a connection to a non-loopback address reach the server, so
  // the second refusal comes from its own check and not from a failed connect.
  Start("0.0.0.0");
  FakeGame::Refusal refusal;
  auto g = Connect("/", "http://evil.example", &refusal);
  ASSERT_FALSE(g);
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.body, "LiveAPI WebSocket is local-only\n");
  EXPECT_EQ(server_->ConnectedCount(), 0);

  // A client on another address of this machine is not local.
  std::string other;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (auto* i = ifs; i; i = i->ifa_next) {
      // An interface can be listed without an address, and the cast below holds for IPv4 entries
      // alone.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      // Searching backwards from position 0 tests the prefix: a loopback address gives 0 and is
      // passed over, any other gives npos and is taken.
      if (std::string(buf).rfind("127.", 0) != 0) {
        other = buf;
        break;
      }
    }
    freeifaddrs(ifs);
  }
  // On a machine with nothing but loopback this half is left out and the test still passes.
  if (!other.empty()) {
    FakeGame::Options o;
    o.host = other;
    o.port = port_;
    FakeGame::Refusal r2;
    auto g2 = FakeGame::Connect(o, &r2);
    ASSERT_FALSE(g2);
    EXPECT_EQ(r2.status, 403);
    EXPECT_EQ(r2.body, "LiveAPI WebSocket is local-only\n");
  }
  // The refusals cost nothing: the game connects at once.
  auto ok = MustConnect();
  ASSERT_TRUE(ok);
}

// Every request on the game port is an attempt to connect: one that is no valid
// handshake, or comes from a web page, gets its refusal, and every refusal ends its
// connection.
TEST_F(GameLink, RequestsThatAreNoHandshakeAreRefusedAndTheirConnectionEnds) {
  Start();
  // Start may return before the port is open, and the cases below use plain connections instead of
  // FakeGame.
  ASSERT_TRUE(testing::WaitForPort(port_));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // After the plain request, each case departs from a valid handshake in one point, so its status
  // can be traced to that point. A valid key is base64 of 16 bytes, hence the 400 for three. The
  // last case is complete but carries an Origin header; even a loopback origin gets 403.
  const std::vector<Case> cases = {
      {"a plain request", "GET /liveapi HTTP/1.1\r\n" + host + "\r\n", 400},
      {"no WebSocket version", "GET / HTTP/1.1\r\n" + host + upgrade + key + "\r\n", 400},
      {"another WebSocket version", "GET / HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 8\r\n\r\n", 426},
      {"not a GET", "POST / HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n", 400},
      {"a key of three bytes", "GET / HTTP/1.1\r\n" + host + upgrade + "Sec-WebSocket-Key: AAAA\r\nSec-WebSocket-Version: 13\r\n\r\n", 400},
      {"a web page", "GET / HTTP/1.1\r\n" + host + upgrade + key + "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpConn conn(port_, 10s);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.SendRaw(c.request));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // An HTTP/1.1 connection would stay open by default, so the close has to be checked apart from
    // the status.
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  EXPECT_EQ(server_->ConnectedCount(), 0);
  // Six refusals in a row must leave the single client slot free and the event path working.
  auto g = MustConnect();
  ASSERT_TRUE(g);
  Sync(*g);
}

TEST_F(GameLink, OneClientAtATime) {
  Start();
  auto first = MustConnect();
  // Connect is used without looking at the count, which is already 1 because of the first client.
  // The second is turned away by a close frame after the handshake, so only WaitClosed can show
  // it.
  auto second = Connect();
  ASSERT_TRUE(second) << "the second client completes the handshake before it is closed";
  auto closed = (*second)->WaitClosed(10s);
  ASSERT_TRUE(closed);
  // WebSocket code 1008 stands for a policy violation.
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "A LiveAPI client is already connected");
  // The first keeps streaming.
  EXPECT_TRUE(first->Connected());
  EXPECT_EQ(server_->ConnectedCount(), 1);
  Sync(*first);
}

TEST_F(GameLink, ReconnectsAfterADropOrAVanishedClient) {
  Start();
  auto first = MustConnect();
  first->Drop();
  // Until the server has noticed the loss, a new client would be closed with 1008 as a second one.
  ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 0; }));
  auto second = MustConnect();
  Sync(*second);
  second->Close();
  ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 0; }));

  // A client that vanishes in the middle of a frame.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The handshake is written by hand because the test needs the bare socket to send half a frame.
  std::string hs =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::write(fd, hs.data(), hs.size()), static_cast<ssize_t>(hs.size()));
  std::string reply;
  char buf[512];
  // One read may bring just part of the reply, so it goes on to the blank line that ends the
  // headers. A read of 0 means the server hung up and fails the test.
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 1; }));
  // A masked binary frame announcing 100 bytes, of which 10 arrive.
  std::string frame = "\x82\xe4" "abcd" "0123456789";
  // 0x82 is a final binary frame and 0xe4 is the mask bit 0x80 plus the length 0x64, which is 100;
  // "abcd" is the mask. With 16 bytes written, 90 payload bytes are still owed when the socket
  // closes. The literal is split because the hex escape would otherwise take in the letters after
  // it.
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 0; }));
  auto third = MustConnect();
  Sync(*third);
}

TEST_F(GameLink, MessageSizeLimit) {
  Start();
  auto g = MustConnect();
  // Exactly 4 MiB is read (it is no valid event, so it is logged and skipped).
  ASSERT_TRUE(g->SendBinary(std::string(4 * 1024 * 1024, '\xff')));
  // The marker comes back only after the 4194304-byte message was read, so the log can be checked
  // at once.
  Sync(*g);
  EXPECT_TRUE(LogHas("msg=\"invalid LiveAPI event\""));
  EXPECT_EQ(server_->ConnectedCount(), 1);
  // One byte more ends the connection with 1009.
  (void)g->SendBinary(std::string(4 * 1024 * 1024 + 1, '\xff'));
  // The result of the oversized send is ignored because the server may close while the client is
  // still writing; code 1009, message too big, is what counts.
  auto closed = g->WaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1009);
  ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 0; }));
  MustConnect();
}

TEST_F(GameLink, BadInputIsLoggedOrAcceptedAndTheConnectionStays) {
  Start();
  auto g = MustConnect();
  // A text message is ignored without a log record.
  ASSERT_TRUE(g->SendText("{\"hello\":1}"));
  Sync(*g);
  // Must come before the broken messages below, which do put "invalid" into the log.
  EXPECT_FALSE(LogHas("invalid"));

  // Truncated protobuf: logged, skipped.
  auto good = testing::EncodeEvent("PlayerDamaged", Map{{"weapon", "R-99"}, {"damageInflicted", 12}});
  ASSERT_TRUE(good);
  ASSERT_TRUE(g->SendBinary(good->substr(0, good->size() - 2)));
  Sync(*g);
  EXPECT_TRUE(LogHas("level=ERROR msg=\"invalid LiveAPI event\" error=\"decode LiveAPIEvent:"));
  // Decoding fails before anything is stored, so not even a partial event appears.
  EXPECT_FALSE(store_->Get("rtech.liveapi.PlayerDamaged").exists);

  // An Any of a type the protocol does not know: stored and handed on.
  ASSERT_TRUE(g->SendBinary(testing::EncodeEventRaw("type.googleapis.com/rtech.liveapi.NewThing", "\x0a\x01")));
  auto unk = NextEvent();
  ASSERT_TRUE(unk);
  // The type is the part of the URL after the slash.
  EXPECT_EQ(unk->Type, "rtech.liveapi.NewThing");
  auto stored = store_->Get("rtech.liveapi.NewThing");
  ASSERT_TRUE(stored.value);
  // The payload is kept as hex: the bytes 0x0a and 0x01 become "0a01".
  EXPECT_EQ(base::WriteJSON(*stored.value), R"({"raw_data":"0a01","type":"rtech.liveapi.NewThing"})");

  // An Any with an empty type URL is an event of the empty type.
  ASSERT_TRUE(g->SendBinary(testing::EncodeEventRaw("", "")));
  auto empty = NextEvent();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Type, "");
  EXPECT_EQ(J(empty->Data), R"({"raw_data":"","type":""})");

  // An envelope without a game message.
  ASSERT_TRUE(g->SendBinary(std::string("\x0d\x01\x00\x00\x00", 5)));
  // The length 5 is given for the envelope above because its bytes include zeros, at the first of
  // which a string built from the bare literal would end.
  Sync(*g);
  EXPECT_TRUE(LogHas("error=\"LiveAPIEvent has no gameMessage\""));
  EXPECT_EQ(server_->ConnectedCount(), 1);
  EXPECT_TRUE(g->Connected());
}

TEST_F(GameLink, RepliesStoreTheirResultFirst) {
  Start();
  auto g = MustConnect();
  auto bytes = testing::EncodeResponse(true, "CustomMatch_LobbyPlayers",
                                       Map{{"playerToken", "tok"}, {"players", base::List{Map{{"name", "A"}}}}});
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(g->SendBinary(*bytes));
  auto ev = NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "rtech.liveapi.Response");  // the handler sees the reply, not its result
  // The counters of two keys can be compared because versions rise across the whole store: the
  // lower one was written first.
  uint64_t result_version = store_->Counter("rtech.liveapi.CustomMatch_LobbyPlayers");
  uint64_t reply_version = store_->Counter("rtech.liveapi.Response");
  EXPECT_GT(result_version, 0u);
  EXPECT_LT(result_version, reply_version);
  EXPECT_EQ(base::WriteJSON(*store_->Get("rtech.liveapi.CustomMatch_LobbyPlayers").value),
            R"({"playerToken":"tok","players":[{"name":"A"}]})");
  Sync(*g);
  EXPECT_EQ(events_.Size(), 0u);
}

TEST_F(GameLink, HandlerErrorsAndFilters) {
  Start();
  int calls = 0;
  server_->SetEventHandler([&](const base::Context&, const Event& ev) -> base::Status {
    // Counted before the event goes into the channel, so once the test has received an event the
    // count includes it.
    ++calls;
    events_.TrySend(ev);
    if (ev.Type == "rtech.liveapi.PlayerKilled") return base::Fail(base::Error("recorder is busy"));
    return {};
  });
  auto g = MustConnect();
  ASSERT_TRUE(g->SendEvent("PlayerKilled", Map{{"weapon", "x"}}));
  // The failure is logged after the handler returns, when the event is already in the channel;
  // waiting for the marker makes sure the line is there.
  Sync(*g);
  EXPECT_TRUE(LogHas("level=ERROR msg=\"LiveAPI event handler failed\" type=rtech.liveapi.PlayerKilled error=\"recorder is busy\""));
  EXPECT_TRUE(store_->Get("rtech.liveapi.PlayerKilled").exists);  // the event stays in the store

  // A false result keeps the event from both the store and the handler. The Sync above has drained
  // earlier events, so the filter meets none of them.
  server_->SetEventFilter([](const base::Context&, const Event& ev) { return ev.Type != "rtech.liveapi.InventoryUse"; });
  ASSERT_TRUE(g->SendEvent("InventoryUse", Map{{"item", "x"}}));
  Sync(*g);
  EXPECT_FALSE(store_->Get("rtech.liveapi.InventoryUse").exists);
  EXPECT_EQ(calls, 3);  // PlayerKilled and two markers
}

TEST_F(GameLink, SendsRequestsToTheGame) {
  Start();
  auto req = server_->BuildRequest("customMatch_SendChat", Map{{"text", "gl hf"}});
  ASSERT_TRUE(req);
  EXPECT_FALSE(server_->SendRequest(base::Context::Background(), *req));  // no game yet
  EXPECT_FALSE(server_->CameraCoordinatesSupported());

  auto g = MustConnect();
  ASSERT_TRUE(server_->SendRequest(base::Context::Background(), *req));
  auto got = g->NextRequest(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Action, "customMatch_SendChat");
  // The test did not ask for an acknowledgement; BuildRequest or SendRequest sets it.
  EXPECT_TRUE(got->WithAck);
  EXPECT_EQ(J(got->Fields), R"({"text":"gl hf"})");

  // Scripted replies come back on the event road into the store.
  g->Reply("customMatch_GetLobbyPlayers", "CustomMatch_LobbyPlayers",
           Map{{"players", base::List{Map{{"name", "A"}, {"teamId", 2}}}}});
  // Read before the request goes out: if the reply arrived before the wait began, a counter read
  // later would already include it and the wait would run to its limit.
  uint64_t before = store_->Counter("rtech.liveapi.CustomMatch_LobbyPlayers");
  auto [wctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  ASSERT_TRUE(server_->SendRequest(wctx, *server_->BuildRequest("customMatch_GetLobbyPlayers", {})));
  ASSERT_TRUE(store_->WaitForUpdate(wctx, "rtech.liveapi.CustomMatch_LobbyPlayers", before));
  EXPECT_EQ(base::WriteJSON(*store_->Get("rtech.liveapi.CustomMatch_LobbyPlayers").value),
            R"({"players":[{"name":"A","teamId":2}]})");

  // Many writers at once: every request arrives whole.
  std::vector<std::thread> writers;
  // Each writer sends its own letter at its own length, for example writer 3 sends 1003 times 'd',
  // so bytes mixed from two requests would show.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      auto r = server_->BuildRequest("customMatch_SendChat", Map{{"text", std::string(1000 + i, 'a' + i)}});
      EXPECT_TRUE(server_->SendRequest(base::Context::Background(), *r));
    });
  for (auto& w : writers) w.join();
  int chats = 0;
  while (auto r = g->NextRequest(10s)) {
    // The lobby request sent earlier has not been taken from the queue and turns up here first.
    if (r->Action != "customMatch_SendChat") continue;
    ++chats;
    const std::string& text = r->Fields["text"].AsText();
    EXPECT_EQ(text, std::string(text.size(), text[0]));
    // Leaving at the eighth avoids a further NextRequest, which would wait its full 10 seconds.
    if (chats == 8) break;
  }
  EXPECT_EQ(chats, 8);
}

TEST_F(GameLink, AWriteThatCannotFinishDropsTheGame) {
  Start();
  auto g = MustConnect();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel.Cancel();  // the caller's time is already up
  EXPECT_FALSE(server_->SendRequest(ctx, *server_->BuildRequest("customMatch_CreateLobby", {})));
  // Checked without waiting: the game is already dropped when SendRequest returns.
  EXPECT_EQ(server_->ConnectedCount(), 0);
  EXPECT_TRUE(g->WaitClosed(10s));
  EXPECT_TRUE(LogHas("level=WARN msg=\"LiveAPI request write failed\""));
  auto again = MustConnect();
  ASSERT_TRUE(server_->SendRequest(base::Context::Background(), *server_->BuildRequest("customMatch_CreateLobby", {})));
  auto got = again->NextRequest(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Action, "customMatch_CreateLobby");
}

TEST_F(GameLink, AcceptsTheIPv6Loopback) {
  port_ = testing::FreePort();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel_ = cancel;
  serve_ = std::thread([this, ctx] { result_ = server_->Serve(ctx, "[::1]:" + std::to_string(port_)); });
  FakeGame::Options o;
  o.host = "::1";
  o.port = port_;
  // A short wait lets a machine without IPv6 loopback reach the skip quickly.
  o.wait = 2s;
  auto g = FakeGame::Connect(o);
  if (!g) {
    // Joins the server thread so that result_ can be read for the skip message.
    Stop();
    GTEST_SKIP() << "no IPv6 loopback here: " << g.error().Text() << " / "
                 << (result_ ? "" : result_.error().Text());
  }
  ASSERT_TRUE(Eventually([&] { return server_->ConnectedCount() == 1; }));
  Sync(**g);
  EXPECT_TRUE(LogHas("remote=\"[::1]:") || LogHas("remote=[::1]:"));
}

TEST_F(GameLink, CloseDisconnectsTheGame) {
  Start();
  auto g = MustConnect();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(server_->Close(ctx));
  auto closed = g->WaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "application shutdown");
  EXPECT_EQ(server_->ConnectedCount(), 0);
  EXPECT_FALSE(server_->SendRequest(base::Context::Background(), *server_->BuildRequest("customMatch_CreateLobby", {})));
  // Joins without cancelling the context, which shows that Close alone makes Serve return.
  serve_.join();  // Serve returns after Close
  EXPECT_TRUE(result_);
  EXPECT_TRUE(server_->Close(ctx));  // a second Close finds nothing to do
}

TEST_F(GameLink, ServeEndsWithItsContext) {
  Start();
  auto g = MustConnect();
  Stop();
  // An ended context counts as a normal stop, not as an error.
  EXPECT_TRUE(result_);
  auto closed = g->WaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
}

// Shutdown ends Serve's context and closes the link at the same moment; whichever
// finishes last must not outlive the other's connection loop.
TEST_F(GameLink, ContextEndAndCloseAtOnce) {
  // The outcome depends on timing, hence 25 rounds. All of them use the same server, so Serve must
  // also work again after a Close.
  for (int i = 0; i < 25; ++i) {
    Start();
    auto g = MustConnect();
    ASSERT_TRUE(g);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    cancel_.Cancel();
    EXPECT_TRUE(server_->Close(ctx));
    // Has to be joined before the next round's Start assigns a new thread.
    serve_.join();
    EXPECT_TRUE(result_);
  }
}

TEST_F(GameLink, ListenFailureIsReturned) {
  Start();
  auto g = MustConnect();  // the first server listens
  auto other = std::make_unique<Server>(*loadSchema(*base::Asset("proto/events.pb")), store_, log_);
  // Runs in the test's own thread with a context that does not end, so a Serve that managed to
  // listen would block here.
  auto st = other->Serve(base::Context::Background(), "127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("listen tcp 127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << st.error().Text();
}

}  // namespace
}  // namespace velmora::liveapi
