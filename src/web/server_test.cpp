#include "web/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/beast/http.hpp>
#include <filesystem>
#include <sstream>

#include "web/fileserver.h"
#include "web/sniff.h"
#include "web/websocket.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"

namespace velmora::web {
namespace {

using testing::HttpConn;
using testing::HttpRequest;

// A transport with a handler of the test's choice, serving on a free port.
class Served {
 public:
  explicit Served(HandlerFunc h, ServerOptions opts = {}) {
    auto l = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    port = l->Port();
    server = std::make_unique<HttpServer>(std::move(h), opts, base::Logger::Discard());
    thread = std::thread([this, l = std::move(*l)]() mutable { served = server->Serve(std::move(l)); });
    EXPECT_TRUE(testing::WaitForPort(port));
  }
  ~Served() {
    server->Close();
    thread.join();
    server.reset();
  }
  int port = 0;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  base::Status served;
};

void Echo(Request& req, Reply& reply) {
  if (req.path == "/throw") throw std::runtime_error("boom");
  if (req.body_error) {
    reply.WriteHeader(413);
    reply.Write(req.body_error->Text());
    return;
  }
  reply.Header().Set("Content-Type", "text/plain");
  reply.Write(req.method + " " + req.path + " q=" + req.QueryValue("q") + " body=" + std::to_string(req.body.size()));
}

TEST(HttpServer, KeepAliveHeadAndQuery) {
  Served s(Echo);
  HttpConn c(s.port);
  for (int i = 0; i < 3; ++i) {
    HttpRequest r;
    r.target = "/a%20b?q=x+y";
    auto got = c.Do(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "GET /a b q=x y body=0");
    EXPECT_FALSE(got->Header("Date").empty());
  }
  HttpRequest head;
  head.method = "HEAD";
  head.target = "/h";
  auto h = c.Do(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), "17");  // "HEAD /h q= body=0"
  EXPECT_EQ(h->body, "");
  HttpRequest post;
  post.method = "POST";
  post.target = "/p";
  post.body = std::string(100000, 'x');
  auto p = c.Do(post);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "POST /p q= body=100000");
}

TEST(HttpServer, BadInputIsRefusedAndServingGoesOn) {
  ServerOptions opts;
  opts.body_limit = 1000;  // the real limit is exercised by the server test
  // The owner's fixed headers go onto the transport's own refusals.
  opts.fixed_headers = {{"X-Frame-Options", "SAMEORIGIN"}};
  Served s(Echo, opts);
  struct Case {
    std::string raw;
    int status;
    std::string body_prefix;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413,
       "http: request body too large"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    HttpConn conn(s.port);
    conn.SendRaw(c.raw);
    auto got = conn.ReadReply();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body.substr(0, c.body_prefix.size()), c.body_prefix);
    EXPECT_EQ(got->Header("X-Frame-Options"), c.status == 413 ? "" : "SAMEORIGIN");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  // A handler that throws loses its connection, not the server.
  {
    HttpConn conn(s.port);
    HttpRequest r;
    r.target = "/throw";
    EXPECT_FALSE(conn.Do(r).has_value());
  }
  auto ok = testing::HttpGet(s.port, "/still");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpServer, RequestBodiesShareOneBudget) {
  // Room for one 1000-byte body at a time (twice its size plus 100 bytes each).
  auto budget = std::make_shared<base::MemoryBudget>(2200);
  ServerOptions opts;
  opts.body_budget = budget;
  opts.body_cost = 2;
  opts.body_slack = 100;
  opts.body_wait = std::chrono::milliseconds(300);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  std::atomic<uint64_t> leased{0};
  auto handler = [&](Request& req, Reply& reply) {
    if (req.body_lease) leased = req.body_lease->Bytes();
    if (req.path == "/hold") {
      ++holding;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    Echo(req, reply);
  };
  Served s(handler, opts);
  auto post = [](const std::string& target, size_t size) {
    HttpRequest r;
    r.method = "POST";
    r.target = target;
    r.body = std::string(size, 'x');
    return r;
  };
  // A body takes its share before it is read and gives it back when its request is gone.
  auto one = testing::HttpDo(s.port, post("/p", 1000));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, "POST /p q= body=1000");
  EXPECT_EQ(leased.load(), 2100u);
  ASSERT_TRUE(testing::Eventually([&] { return budget->InUse() == 0; }));

  // While one body's request holds its share, a second waits and then gets 503; a
  // request without a body needs no share.
  auto held = std::async(std::launch::async, [&] { return testing::HttpDo(s.port, post("/hold", 1000)); });
  ASSERT_TRUE(testing::Eventually([&] { return holding.load() == 1; }));
  HttpConn busy(s.port);
  busy.SendRaw("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'y'));
  auto refused = busy.ReadReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(busy.ClosedByPeer());
  auto bodiless = testing::HttpGet(s.port, "/g");
  ASSERT_TRUE(bodiless);
  EXPECT_EQ(bodiless->status, 200);

  // One that comes while the share is held gets it once it is given back: sent to a
  // server of the same budget whose bodies may wait longer than any machine takes.
  ServerOptions patient = opts;
  patient.body_wait = std::chrono::seconds(30);
  Served s2(handler, patient);
  HttpConn waiting(s2.port);
  waiting.SendRaw("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'w'));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto first = held.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = waiting.ReadReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /p q= body=500");

  // A body sent in chunks takes more as it arrives; one that outgrows the budget gets
  // 503, and one that could never fit is answered as a body over the limit.
  HttpConn small(s.port);
  small.SendRaw("POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'z') +
                "\r\n0\r\n\r\n");
  auto fits = small.ReadReply();
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "POST /p q= body=100");
  HttpConn chunked(s.port);
  chunked.SendRaw("POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string piece = std::string(1200, 'z');
  chunked.SendRaw("4b0\r\n" + piece + "\r\n0\r\n\r\n");
  auto grown = chunked.ReadReply();
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, 503);
  HttpConn huge(s.port);
  huge.SendRaw("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n");
  auto never = huge.ReadReply();
  ASSERT_TRUE(never);
  EXPECT_EQ(never->status, 413);
  EXPECT_EQ(never->body, "http: request body too large");
  ASSERT_TRUE(testing::Eventually([&] { return budget->InUse() == 0; }));
}

TEST(HttpServer, HeaderTimeLimitClosesSlowClients) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(200);
  opts.idle_timeout = std::chrono::milliseconds(300);
  Served s(Echo, opts);
  HttpConn slow(s.port);
  slow.SendRaw("GET / HTTP/1.1\r\nHost: a\r\n");  // never finishes its header
  EXPECT_TRUE(slow.ClosedByPeer());
  // The idle limit on a server whose header limit no slow moment of the test reaches.
  opts.read_header_timeout = std::chrono::seconds(30);
  Served s2(Echo, opts);
  HttpConn idle(s2.port);
  HttpRequest r;
  ASSERT_TRUE(idle.Do(r));
  EXPECT_TRUE(idle.ClosedByPeer());  // kept alive, then closed after the idle limit
}

// The limits move with each phase of a kept-alive connection: a busy one outlives
// the header limit counted from its opening, and a header started after a request
// still gets only the header limit, not the idle one.
TEST(HttpServer, TimeLimitsFollowEachRequestOnAKeptAliveConnection) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(200);
  opts.idle_timeout = std::chrono::seconds(1);
  Served s(Echo, opts);
  HttpConn busy(s.port);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(busy.Do(HttpRequest{})) << "request " << i;
    // The pause is the point: together the requests outlast the idle limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  opts.idle_timeout = std::chrono::seconds(30);
  Served s2(Echo, opts);
  HttpConn slow(s2.port);
  ASSERT_TRUE(slow.Do(HttpRequest{}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the first header limit
  slow.SendRaw("GET / HTTP/1.1\r\nHost: a\r\n");           // never finishes its header
  EXPECT_TRUE(slow.ClosedByPeer(std::chrono::seconds(10)));
}

TEST(HttpServer, QuickRequestsAreAnsweredInlineOnOneConnection) {
  ServerOptions opts;
  opts.run_inline = [](const Request& r) { return r.path == "/quick"; };
  Served s([&](Request& req, Reply& reply) {
    reply.Write(req.method + " " + req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query));
  }, opts);
  HttpConn c(s.port);
  for (std::string p : {"/quick", "/slow", "/quick"}) {
    HttpRequest r;
    r.target = p;
    auto got = c.Do(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "GET " + p);
  }
  HttpRequest head;
  head.method = "HEAD";
  head.target = "/quick";
  auto h = c.Do(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), "11");

  // A long row of pipelined requests in one piece comes back whole and in order.
  constexpr int kRow = 2000;
  std::string row;
  for (int i = 0; i < kRow; ++i) row += "GET /quick?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  std::thread sender([&] { c.SendRaw(row); });
  for (int i = 0; i < kRow; ++i) {
    auto got = c.ReadReply();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->body, "GET /quick?n=" + std::to_string(i));
  }
  sender.join();
}

TEST(HttpServer, ShutdownWaitsForRequestsInFlight) {
  std::atomic<bool> entered{false};
  Served s([&](Request& req, Reply& reply) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow request still in flight
    reply.Write("done");
  });
  std::optional<testing::HttpReply> got;
  std::thread client([&] { got = testing::HttpGet(s.port, "/slow"); });
  EXPECT_TRUE(testing::Eventually([&] { return entered.load(); }));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(s.server->Shutdown(ctx));
  client.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "done");
  EXPECT_EQ(got->Header("Connection"), "close");
  s.thread.join();
  s.thread = std::thread([] {});
  ASSERT_FALSE(s.served);
  EXPECT_TRUE(s.served.error().Is(ErrServerClosed));
  EXPECT_FALSE(testing::HttpGet(s.port, "/after").has_value());
}

// Taking no more requests comes first and waits for nothing: a new connection gets
// no answer, an idle kept-alive one is closed, while the request in flight goes on
// with its context untouched and is answered.
TEST(HttpServer, StopAcceptingLeavesTheRequestInFlightAlone) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Served s([&](Request& req, Reply& reply) {
    if (req.path == "/quick") return reply.Write("quick");
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    reply.Write(req.ctx.Done() ? "cancelled" : "done");
  });
  HttpConn idle(s.port);
  auto first = idle.Do(HttpRequest{.method = "GET", .target = "/quick"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "quick");

  std::optional<testing::HttpReply> got;
  std::thread client([&] { got = testing::HttpGet(s.port, "/slow"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered; }));
  }
  s.server->StopAccepting();
  EXPECT_FALSE(testing::HttpGet(s.port, "/after").has_value());
  EXPECT_TRUE(idle.ClosedByPeer());  // closed without another request
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  client.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "done");
  EXPECT_EQ(got->Header("Connection"), "close");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(s.server->Shutdown(ctx));
}

// Handlers may block on each other: every request here waits until all of them are
// being handled, which only ends if the pool grows past its warm workers.
TEST(HttpServer, BlockingHandlersDoNotQueueBehindEachOther) {
  constexpr int kRequests = 40;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Served s([&](Request& req, Reply& reply) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    bool all = cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside >= kRequests; });
    reply.Write(all ? "all" : "alone");
  });
  std::vector<std::optional<testing::HttpReply>> got(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) clients.emplace_back([&, i] { got[i] = testing::HttpGet(s.port, "/wait"); });
  for (auto& t : clients) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->body, "all");
  }
}

TEST(HttpServer, ClientGoingAwayCancelsTheRequest) {
  std::atomic<int> state{0};  // 1 waiting, 2 cancelled, 3 not cancelled
  Served s([&](Request& req, Reply& reply) {
    state = 1;
    state = req.ctx.Wait(std::chrono::seconds(20)) ? 2 : 3;
    reply.Write("late");
  });
  {
    HttpConn c(s.port);
    c.SendRaw("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(testing::Eventually([&] { return state != 0; }));
  }  // the client closes its connection
  EXPECT_TRUE(testing::Eventually([&] { return state != 1; }));
  EXPECT_EQ(state.load(), 2);
  // A client that stays gets its reply; pipelined bytes do not cancel the first request.
  std::atomic<int> n{0};
  Served t([&](Request& req, Reply& reply) {
    if (n++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next bytes come meanwhile
    reply.Write(req.ctx.Done() ? "cancelled" : "fine");
  });
  HttpConn c(t.port);
  c.SendRaw("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n");
  auto a = c.ReadReply();
  auto b = c.ReadReply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "fine");
  EXPECT_EQ(b->body, "fine");
}

TEST(HttpServer, WebSocketTakeOver) {
  std::atomic<int> closes{0};
  Served s([&](Request& req, Reply& reply) {
    if (!req.IsWebSocketUpgrade()) {
      reply.WriteHeader(400);
      return;
    }
    auto ws = reply.AcceptWebSocket(req);
    ASSERT_TRUE(ws);
    for (;;) {
      auto m = (*ws)->Read(req.ctx);
      if (!m) break;
      ASSERT_TRUE((*ws)->Write("echo:" + m->data, m->binary));
    }
    ++closes;
  });
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
  ws.handshake("127.0.0.1:" + std::to_string(s.port), "/ws");
  for (std::string msg : {"one", "two"}) {
    ws.write(boost::asio::buffer(msg));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + msg);
  }
  ws.close(beast::websocket::close_code::normal);
  testing::Eventually([&] { return closes != 0; });
  EXPECT_EQ(closes.load(), 1);
  // A plain request to the same handler is answered normally.
  auto plain = testing::HttpGet(s.port, "/ws");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
}

// A write bounded by a context ends with it: a peer that stops reading costs the
// writer no more than its context, and the connection is cut.
TEST(HttpServer, AWebSocketWriteEndsWithItsContext) {
  std::promise<std::pair<base::Status, bool>> result;
  Served s([&](Request& req, Reply& reply) {
    auto ws = reply.AcceptWebSocket(req);
    if (!ws) return;
    const std::string big(1 << 20, 'x');
    base::Status st;
    for (int i = 0; i < 256 && st; ++i) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
      st = (*ws)->Write(ctx, big, true);
    }
    result.set_value({st, (*ws)->Closed()});
  });
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
  ws.handshake("127.0.0.1", "/ws");
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [st, closed] = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrWebSocketClosed)) << st.error().Text();
  EXPECT_TRUE(closed);
  // The peer gets what was sent before and then the end, without a close frame.
  beast::error_code ec;
  for (int i = 0; i < 1024 && !ec; ++i) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
  }
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, beast::websocket::error::closed);
}

// Queued text messages go out without the sender waiting, each a message of its own,
// in order and byte for byte; a peer that stops reading fills the queue (Full), and
// the write that makes no progress within its limit ends the connection (Closed).
TEST(HttpServer, QueuedWebSocketSendsArriveSeparatelyInOrder) {
  std::vector<std::shared_ptr<const std::string>> texts;
  for (int i = 0; i < 300; ++i)
    texts.push_back(std::make_shared<const std::string>("m" + std::to_string(i) + std::string(i % 50 * 7, 'x')));
  texts.push_back(std::make_shared<const std::string>(std::string(200000, 'y')));  // several frames
  std::promise<void> stalled;
  std::promise<std::tuple<std::vector<SendResult>, bool, bool, bool>> result;
  Served s([&](Request& req, Reply& reply) {
    auto ws = reply.AcceptWebSocket(req);
    if (!ws) return;
    std::vector<SendResult> got;
    for (const auto& t : texts) got.push_back((*ws)->SendText(t, texts.size(), std::chrono::seconds(10)));
    stalled.get_future().wait();
    // The peer reads no more: the socket's buffers fill up, then the queue.
    auto big = std::make_shared<const std::string>(1 << 20, 'z');
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) full = (*ws)->SendText(big, 8, std::chrono::milliseconds(300)) == SendResult::Full;
    bool closed = testing::Eventually([&] { return (*ws)->Closed(); }, std::chrono::seconds(30));
    result.set_value({got, full, closed, (*ws)->SendText(big, 8, std::chrono::seconds(1)) == SendResult::Closed});
  });
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
  ws.handshake("127.0.0.1", "/ws");
  for (const auto& t : texts) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    ASSERT_EQ(beast::buffers_to_string(buf.data()), *t);
  }
  stalled.set_value();
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [got, full, closed, closedAfter] = fut.get();
  EXPECT_EQ(got, std::vector<SendResult>(texts.size(), SendResult::Queued));
  EXPECT_TRUE(full);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(closedAfter);
}

// Sends from other threads share the socket with the connection's own writes: a
// send's message never goes between the frames of a long message being written, the
// answers to the peer's pings go out meanwhile, and every message arrives whole, the
// sends in the order they were made.
TEST(HttpServer, QueuedSendsShareTheSocketWithWritesAndPongs) {
  const std::string big(1 << 20, 'b');  // sent in many frames
  constexpr int kBig = 8, kTexts = 400;
  std::vector<std::shared_ptr<const std::string>> texts;
  for (int i = 0; i < kTexts; ++i)
    texts.push_back(std::make_shared<const std::string>("t" + std::to_string(i) + std::string(i * 37 % 70000, 'x')));
  std::promise<std::tuple<int, int>> result;
  Served s([&](Request& req, Reply& reply) {
    auto ws = reply.AcceptWebSocket(req);
    if (!ws) return;
    std::atomic<int> written{0};
    std::thread writer([&] {
      for (int i = 0; i < kBig; ++i)
        if ((*ws)->Write(big, true, std::chrono::seconds(30))) ++written;
    });
    // The sends start while the long messages are on their way.
    testing::Eventually([&] { return written.load() > 0; });
    int queued = 0;
    for (const auto& t : texts) queued += (*ws)->SendText(t, texts.size(), std::chrono::seconds(30)) == SendResult::Queued;
    writer.join();
    result.set_value({written.load(), queued});
    // The pings are answered as they are read: a send after the peer's last message
    // goes out after every pong.
    while (auto m = (*ws)->Read(base::Context::Background()))
      if (m->data == "done") (void)(*ws)->SendText(std::make_shared<const std::string>("end"), 1, std::chrono::seconds(30));
  });
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
  ws.handshake("127.0.0.1", "/ws");
  int pongs = 0;
  ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view payload) {
    if (kind == beast::websocket::frame_type::pong && payload == "p") ++pongs;

  });
  int bigs = 0, next = 0;
  for (int got = 0; got < kBig + kTexts; ++got) {
    if (got % 50 == 0) ws.ping("p");
    beast::flat_buffer buf;
    ws.read(buf);
    std::string m = beast::buffers_to_string(buf.data());
    if (!ws.got_text()) {
      ASSERT_EQ(m, big);
      ++bigs;
      continue;
    }
    ASSERT_LT(next, kTexts);
    ASSERT_EQ(m, *texts[next]) << "send " << next;
    ++next;
  }
  ws.text(true);
  ws.write(boost::asio::buffer(std::string("done")));
  beast::flat_buffer end;
  ws.read(end);
  EXPECT_EQ(beast::buffers_to_string(end.data()), "end");
  ws.close(beast::websocket::close_code::normal);
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::make_tuple(kBig, kTexts));
  EXPECT_EQ(bigs, kBig);
  EXPECT_EQ(next, kTexts);
  EXPECT_EQ(pongs, (kBig + kTexts + 49) / 50);
}

// A close after sends that the peer has not read yet goes out after them: the peer
// reads every message that was queued, then the close; sends after it are refused.
TEST(HttpServer, ACloseFollowsTheQueuedSends) {
  std::vector<std::shared_ptr<const std::string>> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(std::make_shared<const std::string>(std::to_string(i) + std::string(40000, 'q')));
  std::promise<int> queuedBeforeClose;
  std::promise<bool> refusedAfter;
  Served s([&](Request& req, Reply& reply) {
    auto ws = reply.AcceptWebSocket(req);
    if (!ws) return;
    int queued = 0;
    for (const auto& t : texts) {
      if ((*ws)->SendText(t, texts.size(), std::chrono::seconds(30)) != SendResult::Queued) break;
      ++queued;
    }
    (*ws)->Close(1000, "bye");
    // Sends just after the close go before it or not at all; once the close is under
    // way, they are refused.
    auto late = std::make_shared<const std::string>("late");
    int lates = 0;
    bool refused = testing::Eventually([&] {
      SendResult r = (*ws)->SendText(late, texts.size() * 2, std::chrono::seconds(30));
      lates += r == SendResult::Queued;
      return r == SendResult::Closed;
    });
    refusedAfter.set_value(refused);
    queuedBeforeClose.set_value(queued + lates);
    while ((*ws)->Read(base::Context::Background())) {
    }
  });
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
  ws.handshake("127.0.0.1", "/ws");
  // The sends are queued (the socket's buffers cannot hold them all) before the
  // first is read.
  auto queued = queuedBeforeClose.get_future();
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const int n = queued.get();
  ASSERT_GE(n, static_cast<int>(texts.size()));
  while (static_cast<int>(texts.size()) < n) texts.push_back(std::make_shared<const std::string>("late"));
  std::vector<std::string> got;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) break;
    got.push_back(beast::buffers_to_string(buf.data()));
  }
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, beast::websocket::close_code::normal);
  EXPECT_EQ(ws.reason().reason, "bye");
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], *texts[i]) << i;
  auto refused = refusedAfter.get_future();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(refused.get());
}

TEST(HttpServer, CloseEndsTakenOverWebSockets) {
  std::atomic<bool> ended{false};
  auto served = std::make_unique<Served>([&](Request& req, Reply& reply) {
    auto ws = reply.AcceptWebSocket(req);
    if (!ws) return;
    while ((*ws)->Read(base::Context::Background())) {
    }
    ended = true;
  });
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(served->port)});
  ws.handshake("localhost", "/ws");
  served->server->Close();
  testing::Eventually([&] { return ended.load(); });
  EXPECT_TRUE(ended.load());
  served.reset();
}

TEST(HttpServer, FileBodiesAreStreamedAndAClientLeavingHalfwayHarmsNothing) {
  // This test process, unlike the program, leaves SIGPIPE at its default: a file sent
  // to a client that has gone must not end it.
  testing::TempDir dir;
  const std::string data(8 * 1024 * 1024, 'f');
  testing::WriteFileOrDie(dir / "f.bin", data);
  Served s([&](Request& req, Reply& reply) {
    int fd = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    reply.Header().Set("Content-Type", "application/octet-stream");
    if (req.path == "/part") return reply.WriteFile(fd, 10, 20);
    reply.WriteFile(fd, 0, static_cast<int64_t>(data.size()));
  });
  for (int i = 0; i < 20; ++i) {
    HttpConn c(s.port);
    c.SendRaw("GET /all HTTP/1.1\r\nHost: x\r\n\r\n");
    char some[100];
    ASSERT_GT(::recv(c.fd(), some, sizeof some, 0), 0);
    // c closes here with most of the file unsent.
  }
  HttpConn c(s.port);
  HttpRequest all;
  all.target = "/all";
  auto whole = c.Do(all);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Header("Content-Length"), std::to_string(data.size()));
  EXPECT_TRUE(whole->body == data);
  HttpRequest part;
  part.target = "/part";
  auto p = c.Do(part);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, data.substr(10, 20));
}

// The head of every reply is written as the general message writer writes it: the
// status line with its standard reason, the handler's fields in order (a name given
// twice kept together, blanks around values dropped), the Date it lacks, the
// connection's fate for HTTP/1.0 and 1.1, a sniffed type and the length, or none of
// the latter for a status without a body.
TEST(HttpServer, ReplyHeadsMatchTheGeneralWriter) {
  namespace bhttp = boost::beast::http;
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string method = "GET";
    int version = 11;
    bool close = false;  // the client asks to close (1.1) or to keep alive (1.0)
  } cases[] = {
      {"plain", 200, {{"Content-Type", "text/plain"}, {"X-One", "1"}}, "hello"},
      {"sniffed", 200, {{"X-One", "1"}}, "<html><body>x</body></html>"},
      {"empty body", 200, {{"X-One", "1"}}, ""},
      {"unknown status", 299, {{"Content-Type", "text/plain"}}, "odd"},
      {"old reason", 413, {{"Content-Type", "text/plain"}}, "big"},
      {"no body", 304, {{"Last-Modified", "Thu, 17 Dec 2026 14:23:10 GMT"}, {"Content-Length", "10"}}, ""},
      {"no content", 204, {{"X-One", "1"}}, ""},
      {"handler length", 200, {{"Content-Length", "99"}, {"Content-Type", "text/plain"}}, "abc"},
      {"head keeps length", 200, {{"Content-Length", "99"}, {"Content-Type", "text/plain"}}, "abc", "HEAD"},
      {"head", 200, {{"Content-Type", "text/plain"}}, "abc", "HEAD"},
      {"own date", 200, {{"Date", "Thu, 17 Dec 2026 14:23:10 GMT"}, {"Content-Type", "text/plain"}}, "d"},
      {"closing 1.1", 200, {{"Content-Type", "text/plain"}}, "bye", "GET", 11, true},
      {"1.0 closes", 200, {{"Content-Type", "text/plain"}}, "old", "GET", 10},
      {"1.0 kept alive", 200, {{"Content-Type", "text/plain"}}, "old", "GET", 10, true},
      {"name twice", 200, {{"Set-Cookie", "a=1"}, {"X-One", "1"}, {"set-cookie", "b=2"}}, "c"},
      {"blanks", 200, {{"X-Pad", "  padded\t"}, {"Content-Type", "text/plain"}}, "p"},
      {"own connection", 200, {{"Connection", "keep-alive, Upgrade"}, {"Content-Type", "text/plain"}}, "k"},
      {"own transfer coding", 200, {{"Transfer-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, "t"},
  };
  std::map<std::string, const Case*> byPath;
  for (const auto& c : cases) byPath["/" + std::to_string(byPath.size())] = &c;
  Served s([&](Request& req, Reply& reply) {
    const Case& c = *byPath.at(req.path);
    for (const auto& [k, v] : c.fields) reply.Header().Add(k, v);
    reply.WriteHeader(c.status);
    reply.Write(c.body);
  });
  for (const auto& [path, cp] : byPath) {
    const Case& c = *cp;
    SCOPED_TRACE(c.name);
    HttpConn conn(s.port);
    std::string request = c.method + " " + path + " HTTP/" + (c.version == 10 ? "1.0" : "1.1") + "\r\nHost: x\r\n";
    if (c.close) request += c.version == 10 ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    ASSERT_TRUE(conn.SendRaw(request + "\r\n"));
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    std::string head = got.substr(0, got.find("\r\n\r\n") + 4);

    // The same reply through the general writer, with the Date it sent.
    bhttp::response<bhttp::string_body> res;
    res.result(static_cast<unsigned>(c.status));
    res.version(c.version);
    bool has_date = false;
    for (const auto& [k, v] : c.fields) {
      res.insert(k, v);
      if (boost::beast::iequals(k, "Date")) has_date = true;
    }
    if (!has_date) {
      size_t at = head.find("\r\nDate: ");
      ASSERT_NE(at, std::string::npos);
      res.set(bhttp::field::date, head.substr(at + 8, head.find("\r\n", at + 2) - at - 8));
    }
    res.keep_alive(c.version == 10 ? c.close : !c.close);
    bool body_allowed = !(c.status < 200 || c.status == 204 || c.status == 304);
    bool has_length = false;
    for (const auto& [k, v] : c.fields) has_length = has_length || boost::beast::iequals(k, "Content-Length");
    if (body_allowed) {
      if (!res.count(bhttp::field::content_type) && !c.body.empty())
        res.set(bhttp::field::content_type, ContentSniff(c.body));
      if (c.method != "HEAD" || !has_length) res.content_length(c.body.size());
    } else {
      res.erase(bhttp::field::content_length);
    }
    std::ostringstream want;
    want << res.base();
    EXPECT_EQ(head, want.str());
  }
}

// Whether this process holds the file open.
bool HeldOpen(const std::filesystem::path& p) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (std::filesystem::read_symlink(it->path(), e2) == p) return true;
  }
  return false;
}

// A file on disk stays open for the next requests of its path once it has not changed
// for a second, and is sent again only while the path leads to that same unchanged
// file: a file replaced, rewritten, swapped for a link out of the folder or removed is
// answered as it now is. Ranges and conditional requests are answered from the kept
// file alike, and a client that stops reading a kept file holds up no other reply.
TEST(HttpServer, FilesKeptOpenAreSentOnlyWhileTheirPathLeadsToThemUnchanged) {
  testing::TempDir dir;
  auto root = std::filesystem::canonical(dir.path()) / "root";
  std::filesystem::create_directories(root);
  auto file = root / "a.png";
  testing::WriteFileOrDie(file, "first version");
  std::string big(4 * 1024 * 1024, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  testing::WriteFileOrDie(root / "big.png", big);
  testing::WriteFileOrDie(root.parent_path() / "outside.png", "outside secret");
  auto files = FileServer::Folder(root);
  ServerOptions opts;
  opts.run_inline = [](const Request&) { return true; };
  Served s([&](Request& req, Reply& reply) { files->ServeHTTP("/", req, reply); }, opts);
  HttpConn c(s.port);
  auto get = [&](std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.target = "/a.png";
    r.headers = std::move(headers);
    return c.Do(r);
  };
  // Whether the file stays open past its reply: the connection's next reply comes
  // after the last one is done with.
  auto kept = [&] {
    HttpRequest next;
    next.target = "/missing.png";
    auto r = c.Do(next);
    return r && r->status == 404 && HeldOpen(file);
  };
  ASSERT_TRUE(testing::Eventually([&] {
    HttpRequest r;
    r.target = "/big.png";
    auto b = c.Do(r);
    return b && b->body == big && HeldOpen(root / "big.png");
  }));
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = get();
    return r && r->body == "first version" && kept();
  }));
  // One open file serves many replies at their own offsets: a client that stops
  // reading it holds up no one, and others get it whole or in part.
  HttpConn slow(s.port);
  int small = 4096;
  ASSERT_EQ(::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(slow.SendRaw("GET /big.png HTTP/1.1\r\nHost: x\r\n\r\n"));
  char first[16];
  ASSERT_GT(::recv(slow.fd(), first, sizeof first, 0), 0);
  HttpRequest whole_big;
  whole_big.target = "/big.png";
  auto again = c.Do(whole_big);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body == big);
  whole_big.headers = {{"Range", "bytes=1000000-1000099"}};
  auto middle = c.Do(whole_big);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->status, 206);
  EXPECT_EQ(middle->body, big.substr(1000000, 100));
  auto whole = get();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Header("Content-Type"), "image/png");
  std::string modified = whole->Header("Last-Modified");
  EXPECT_FALSE(modified.empty());
  auto part = get({{"Range", "bytes=6-12"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "version");
  EXPECT_EQ(part->Header("Content-Range"), "bytes 6-12/13");
  auto same = get({{"If-Modified-Since", modified}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->Header("Last-Modified"), modified);

  // Replaced by another file of the same size.
  testing::WriteFileOrDie(root / "new.png", "other version");
  std::filesystem::rename(root / "new.png", file);
  auto replaced = get();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->body, "other version");
  EXPECT_FALSE(kept()) << "a file changed a moment ago is not kept";
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = get();
    return r && r->body == "other version" && kept();
  }));
  // Rewritten in place.
  testing::WriteFileOrDie(file, "third");
  auto rewritten = get();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->body, "third");
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = get();
    return r && r->body == "third" && kept();
  }));
  // Swapped for a link that leads out of the folder.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(root.parent_path() / "outside.png", file);
  auto link = get();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 404);
  EXPECT_EQ(link->body.find("secret"), std::string::npos);
  // Removed.
  std::filesystem::remove(file);
  auto gone = get();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST(Listener, PortTakenIsAnError) {
  auto a = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(a);
  auto b = Listener::Listen("127.0.0.1", a->Port());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Text().find("address already in use"), std::string::npos) << b.error().Text();
}

}  // namespace
}  // namespace velmora::web
