#include "liveapi/server.h"

#include <google/protobuf/message.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "store/store.h"

namespace velmora::liveapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using base::Context;
using base::Error;
using base::Errorf;
using base::Fail;

namespace {

constexpr size_t kMaxMessage = 4 * 1024 * 1024;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr std::string_view kLocalOnly = "LiveAPI WebSocket is local-only";

// The io_context of one Serve call, shared by everything that may still post to it.
// Work is posted only while it runs; after Stop, Post refuses.
struct Io {
  asio::io_context ioc{1};
  std::mutex mu;
  bool stopped = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ioc.get_executor()};

  template <typename F>
  bool Post(F&& f) {
    std::lock_guard lk(mu);
    if (stopped) return false;
    asio::post(ioc, std::forward<F>(f));
    return true;
  }
  // Waits run by callers that wait for them; see Drain.
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  int waiting = 0;

  // Ends the io thread's run: refuses new work, waits until no caller waits for an
  // operation any more (every socket is closed by then, so their operations end at
  // once), then stops the loop. Timers that the WebSocket layer may still hold for a
  // closed connection are dropped with the loop instead of being waited out.
  void Stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
      guard.reset();
    }
    std::unique_lock lk(wait_mu);
    wait_cv.wait(lk, [&] { return waiting == 0; });
    ioc.stop();
  }
};

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();  // 127.0.0.0/8
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();  // ::1
}

}  // namespace

// One accepted TCP connection: first an HTTP request, then (maybe) the game's
// WebSocket. Socket operations run on the io thread; the connection's own thread
// drives it and runs the event road.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(const std::shared_ptr<Io>& io, tcp::socket socket) : io_(io), ws(std::move(socket)) {}

  // Weak: the io_context's queue may hold work that holds this connection, and the
  // loop ends with Serve while callers such as SendRequest may still hold one.
  std::weak_ptr<Io> io_;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::string remote;
  std::atomic<bool> done{false};

  // Runs an asynchronous socket operation on the io thread and waits for it. init gets
  // the completion callback. An operation that cannot be posted fails as aborted.
  template <typename Init>
  beast::error_code Run(Init init) {
    auto io = io_.lock();
    if (!io) return asio::error::operation_aborted;
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    {
      std::lock_guard lk(io->wait_mu);
      ++io->waiting;
    }
    beast::error_code ec = asio::error::operation_aborted;
    if (io->Post([p, init = std::move(init)]() mutable { init([p](beast::error_code ec) { p->set_value(ec); }); }))
      ec = f.get();
    {
      std::lock_guard lk(io->wait_mu);
      if (--io->waiting == 0) io->wait_cv.notify_all();
    }
    return ec;
  }
  // Like Run, but ends the connection at once when ctx ends first.
  template <typename Init>
  beast::error_code RunBounded(const Context& ctx, Init init) {
    std::weak_ptr<Conn> weak = shared_from_this();
    auto id = ctx.OnDone([weak] {
      if (auto c = weak.lock()) c->Abort();
    });
    auto ec = Run(std::move(init));
    ctx.RemoveCallback(id);
    return ec;
  }
  // Cuts the TCP connection without a closing handshake.
  void Abort() {
    StopDelivering();
    auto io = io_.lock();
    if (!io) return;
    io->Post([self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).socket().close(ec);
    });
  }
  // Read-ahead: the io thread keeps reading the game's messages into a queue while this
  // connection's threads decode and handle earlier ones, so that a message costs no
  // round trip between the threads and a handler that is slow for a while (a busy
  // database) does not hold up the game. Reading pauses only while the queue is full.
  struct Incoming {
    std::string bytes;
    bool binary = false;
  };
  std::mutex q_mu;
  std::condition_variable q_cv;
  std::deque<Incoming> queue;
  size_t queued_bytes = 0;
  bool ended = false;      // the last read failed (closed, lost, too large or cut)
  bool reading = false;    // io thread only: a read is pending
  bool started = false;    // connection thread only: read-ahead was asked for
  bool cut = false;        // we cut the connection

  static constexpr size_t kAheadMessages = 16384;
  static constexpr size_t kAheadBytes = 4 << 20;

  bool QueueFullLocked() const { return queue.size() >= kAheadMessages || queued_bytes >= kAheadBytes; }

  // io thread: starts the next read unless one is pending, the queue is full or the
  // connection has ended.
  void ReadAhead() {
    if (reading) return;
    {
      std::lock_guard lk(q_mu);
      if (ended || QueueFullLocked()) return;
    }
    reading = true;
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reading = false;
      if (ec) {
        std::lock_guard lk(self->q_mu);
        self->ended = true;
        self->q_cv.notify_all();
        return;
      }
      Incoming in{beast::buffers_to_string(self->buffer.data()), self->ws.got_binary()};
      self->buffer.consume(self->buffer.size());
      {
        std::lock_guard lk(self->q_mu);
        self->queued_bytes += in.bytes.size();
        self->queue.push_back(std::move(in));
        // The decoder waits only on an empty queue: wake it only then.
        if (self->queue.size() == 1) self->q_cv.notify_all();
      }
      self->ReadAhead();
    });
  }
  // Hand-off to the event road: the connection's thread decodes every message and
  // queues the event here; the connection's road thread hands the events to the
  // handler, one at a time in arrival order. Decoding waits only while the queue is
  // full, so a handler that is slow for a while does not hold up reading.
  struct Delivery {
    std::string bytes;  // the frame, which the event's Raw views
    Event event;
    EventHandler handler;
  };
  std::condition_variable d_cv;  // under q_mu, like cut
  std::deque<std::unique_ptr<Delivery>> deliveries;
  std::vector<std::unique_ptr<Delivery>> delivered;  // handled, for the decoder to free
  size_t delivery_bytes = 0;
  bool decoding_done = false;

  // Decoded events take far more memory than their frames, so only a few wait here;
  // the frames wait in the read-ahead queue above.
  static constexpr size_t kDeliveryEvents = 512;
  static constexpr size_t kDeliveryBytes = 1 << 20;

  // Connection thread: queues one decoded event; false once the connection was cut.
  bool Hand(std::unique_ptr<Delivery> d) {
    std::vector<std::unique_ptr<Delivery>> done;
    {
      std::unique_lock lk(q_mu);
      d_cv.wait(lk, [&] { return cut || (deliveries.size() < kDeliveryEvents && delivery_bytes < kDeliveryBytes); });
      if (cut) return false;
      delivery_bytes += d->bytes.size();
      deliveries.push_back(std::move(d));
      // The road thread waits only on an empty queue: wake it only then.
      if (deliveries.size() == 1) d_cv.notify_all();
      done.swap(delivered);
    }
    // Events are freed by the thread that made them: freeing memory that another
    // thread allocated costs both threads the allocator's lock.
    return true;
  }
  // Connection thread: nothing more will be queued.
  void DecodingDone() {
    std::lock_guard lk(q_mu);
    decoding_done = true;
    d_cv.notify_all();
  }
  // Road thread: the next event to deliver; null once decoding is done and every
  // queued event was taken, or at once when the connection was cut.
  std::unique_ptr<Delivery> NextDelivery(std::unique_ptr<Delivery> finished) {
    std::unique_lock lk(q_mu);
    if (finished) delivered.push_back(std::move(finished));
    d_cv.wait(lk, [&] { return cut || !deliveries.empty() || decoding_done; });
    if (cut || deliveries.empty()) return nullptr;
    bool wasFull = deliveries.size() >= kDeliveryEvents || delivery_bytes >= kDeliveryBytes;
    auto d = std::move(deliveries.front());
    deliveries.pop_front();
    delivery_bytes -= d->bytes.size();
    // The decoder waits only on a full queue: wake it only when there is room again.
    if (wasFull) d_cv.notify_all();
    return d;
  }

  // Once we cut the connection, messages read ahead are not handled any more, like the
  // messages still unread. (An orderly close lets the handler finish what was read.)
  void StopDelivering() {
    std::lock_guard lk(q_mu);
    cut = true;
    q_cv.notify_all();
    d_cv.notify_all();
  }
  // Connection thread: asks the io thread to go on reading. False when it cannot.
  bool WantMore() {
    auto io = io_.lock();
    return io && io->Post([self = shared_from_this()] { self->ReadAhead(); });
  }
  // Connection thread: the next message from the game; false once the connection has
  // ended and every message read before was taken.
  bool Next(Incoming& out) {
    if (!started) {
      started = true;
      if (!WantMore()) return false;
    }
    bool resume;
    {
      std::unique_lock lk(q_mu);
      q_cv.wait(lk, [&] { return !queue.empty() || ended || cut; });
      if (queue.empty() || cut) return false;
      bool was_full = QueueFullLocked();
      out = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= out.bytes.size();
      resume = was_full && !QueueFullLocked() && !ended;
    }
    if (resume && !WantMore()) {
      std::lock_guard lk(q_mu);
      ended = true;
    }
    return true;
  }

  beast::error_code CloseWith(const Context& ctx, websocket::close_reason reason) {
    return RunBounded(ctx, [self = shared_from_this(), reason](auto cb) {
      self->ws.async_close(reason, [cb](beast::error_code ec) { cb(ec); });
    });
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Schema s) : schema(std::move(s)) {}
  Schema schema;
  std::shared_ptr<store::Store> store;
  base::LoggerPtr logger;

  mutable std::shared_mutex mu;  // filter, handler, active, serving
  EventFilter filter;
  EventHandler handler;
  std::shared_ptr<Conn> active;
  struct Serving {
    std::shared_ptr<Io> io;
    std::shared_ptr<tcp::acceptor> acceptor;
  };
  std::optional<Serving> serving;

  std::mutex write_mu;  // one whole message at a time to the game

  // The write queue: messages that QueueRequest handed over, written in order by the
  // queue's own thread (started with the first message, joined by ~Server).
  struct Queued {
    std::string bytes;
    base::Duration limit;
  };
  static constexpr size_t kMaxQueued = 64;
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<Queued> queued;
  bool queue_stop = false;
  std::thread writer;

  // Wakes Serve when Close ran.
  std::mutex close_mu;
  std::condition_variable close_cv;
  bool close_requested = false;

  void Accept(std::weak_ptr<Io> io, std::shared_ptr<tcp::acceptor> acceptor, const Context& ctx,
              std::shared_ptr<std::list<std::shared_ptr<Conn>>> conns, std::shared_ptr<std::mutex> conns_mu,
              std::shared_ptr<base::TaskGroup> conn_tasks);
  void RunConnection(const std::shared_ptr<Conn>& c, const Context& serve_ctx);
  void ReadLoop(const std::shared_ptr<Conn>& c, const Context& ctx);
  void RoadLoop(const std::shared_ptr<Conn>& c, const Context& ctx);
  void Store(const Event& ev);
  void Deliver(const Context& ctx, const EventHandler& h, const Event& ev);
  void Refuse(const std::shared_ptr<Conn>& c, http::status status, std::string_view text, unsigned version);
};

Server::Server(Schema schema, std::shared_ptr<store::Store> store, base::LoggerPtr logger)
    : impl_(std::make_shared<Impl>(std::move(schema))) {
  impl_->store = std::move(store);
  impl_->logger = logger ? std::move(logger) : base::Logger::Discard();
}

Server::~Server() {
  {
    std::lock_guard lk(impl_->queue_mu);
    impl_->queue_stop = true;
  }
  impl_->queue_cv.notify_all();
  if (impl_->writer.joinable()) impl_->writer.join();
}

void Server::SetEventHandler(EventHandler handler) {
  std::unique_lock lk(impl_->mu);
  impl_->handler = std::move(handler);
}

void Server::SetEventFilter(EventFilter filter) {
  std::unique_lock lk(impl_->mu);
  impl_->filter = std::move(filter);
}

base::Result<std::string> Server::BuildRequest(std::string_view action, const base::Map& fields) const {
  return impl_->schema.BuildRequest(action, fields);
}

bool Server::CameraCoordinatesSupported() const { return impl_->schema.CameraCoordinatesSupported(); }

int Server::ConnectedCount() const {
  std::shared_lock lk(impl_->mu);
  return impl_->active ? 1 : 0;
}

// ---------------------------------------------------------------------------------
// Serving

namespace {

base::Result<tcp::endpoint> ResolveListen(asio::io_context& ioc, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("listen tcp {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  if (host.empty()) host = "0.0.0.0";
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Fail(Errorf("listen tcp {}: {}", address, ec ? ec.message() : "no address"));
  return results.begin()->endpoint();
}

}  // namespace

base::Status Server::Serve(const Context& ctx, const std::string& address) {
  auto io = std::make_shared<Io>();
  auto ep = ResolveListen(io->ioc, address);
  if (!ep) return Fail(ep.error());
  auto acceptor = std::make_shared<tcp::acceptor>(io->ioc);
  beast::error_code ec;
  acceptor->open(ep->protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (ec) return Fail(Errorf("listen tcp {}: bind: {}", address, ec.message()));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp {}: {}", address, ec.message()));

  {
    std::lock_guard lk(impl_->close_mu);
    impl_->close_requested = false;
  }
  {
    std::unique_lock lk(impl_->mu);
    impl_->serving = Impl::Serving{io, acceptor};
  }
  // Connections get a context of their own that ends with Serve's.
  auto [conn_ctx, conn_cancel] = Context::WithCancel(ctx);
  auto conns = std::make_shared<std::list<std::shared_ptr<Conn>>>();
  auto conns_mu = std::make_shared<std::mutex>();
  // The connections' threads; the io thread has a group of its own, joined last.
  auto conn_tasks = std::make_shared<base::TaskGroup>(impl_->logger);
  base::TaskGroup io_task(impl_->logger);
  impl_->Accept(io, acceptor, conn_ctx, conns, conns_mu, conn_tasks);
  io_task.GoRestarting("game link I/O", [io] { io->ioc.run(); });

  // Watch for the end of ctx or a Close.
  auto impl = impl_;
  auto id = ctx.OnDone([impl] {
    std::lock_guard lk(impl->close_mu);
    impl->close_cv.notify_all();
  });
  bool by_ctx = false;
  {
    std::unique_lock lk(impl_->close_mu);
    impl_->close_cv.wait(lk, [&] { return impl_->close_requested || ctx.Done(); });
    by_ctx = !impl_->close_requested;
  }
  ctx.RemoveCallback(id);
  if (by_ctx) {
    auto [close_ctx, cancel] = Context::WithTimeout(Context::Background(), kCloseTimeout);
    (void)Close(close_ctx);
    cancel.Cancel();
  }

  // Tear down: no new connections; every connection still open is cut; each
  // connection's thread ends once its handler returns.
  conn_cancel.Cancel();
  {
    // Closed on the io thread and waited for: an accept that completed earlier has
    // registered its connection by then, and later ones see the closed acceptor.
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    if (io->Post([acceptor, closed] {
          beast::error_code ignored;
          acceptor->close(ignored);
          closed->set_value();
        }))
      fut.wait();
  }
  std::list<std::shared_ptr<Conn>> remaining;
  {
    std::lock_guard lk(*conns_mu);
    remaining.swap(*conns);
  }
  for (auto& c : remaining) c->Abort();
  conn_tasks->Close();
  conn_tasks->JoinAll();
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->serving && impl_->serving->io == io) impl_->serving.reset();
  }
  io->Stop();
  io_task.JoinAll();
  // Completions that were ready when the loop stopped (aborted accepts and reads) run
  // now, so that nothing they hold outlives the server.
  io->ioc.restart();
  io->ioc.poll();
  return {};
}

void Server::Impl::Accept(std::weak_ptr<Io> weak_io, std::shared_ptr<tcp::acceptor> acceptor, const Context& ctx,
                          std::shared_ptr<std::list<std::shared_ptr<Conn>>> conns,
                          std::shared_ptr<std::mutex> conns_mu, std::shared_ptr<base::TaskGroup> conn_tasks) {
  auto self = shared_from_this();
  // The handlers hold the io state weakly: they wait in its queue, which must not keep
  // it alive.
  acceptor->async_accept([self, weak_io, acceptor, ctx, conns, conns_mu, conn_tasks](beast::error_code ec,
                                                                                    tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    auto io = weak_io.lock();
    if (!io) return;
    if (!ec) {
      auto c = std::make_shared<Conn>(io, std::move(socket));
      std::lock_guard lk(*conns_mu);
      // Finished connections leave the list here, so it stays small.
      std::erase_if(*conns, [](const std::shared_ptr<Conn>& old) { return old->done.load(); });
      conns->push_back(c);
      conn_tasks->Go("game link connection", [self, c, ctx] {
        // Marked done even when the connection's handling fails.
        struct Done {
          Conn& c;
          ~Done() { c.done = true; }
        } done{*c};
        self->RunConnection(c, ctx);
      });
    }
    if (!ec) {
      self->Accept(weak_io, acceptor, ctx, conns, conns_mu, conn_tasks);
      return;
    }
    // A failed accept (such as too many open files) is retried after a pause.
    auto timer = std::make_shared<asio::steady_timer>(io->ioc, std::chrono::milliseconds(50));
    timer->async_wait([self, weak_io, acceptor, ctx, conns, conns_mu, conn_tasks, timer](beast::error_code) {
      if (acceptor->is_open()) self->Accept(weak_io, acceptor, ctx, conns, conns_mu, conn_tasks);
    });
  });
}

void Server::Impl::Refuse(const std::shared_ptr<Conn>& c, http::status status, std::string_view text,
                          unsigned version) {
  auto res = std::make_shared<http::response<http::string_body>>(status, version);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set("X-Content-Type-Options", "nosniff");
  res->keep_alive(false);
  res->body() = std::string(text) + "\n";
  res->prepare_payload();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kHeaderTimeout);
  c->RunBounded(ctx, [c, res](auto cb) {
    http::async_write(c->ws.next_layer(), *res, [cb, res](beast::error_code ec, size_t) { cb(ec); });
  });
  cancel.Cancel();
  c->Abort();
}

void Server::Impl::RunConnection(const std::shared_ptr<Conn>& c, const Context& serve_ctx) {
  beast::error_code ec;
  auto remote_ep = beast::get_lowest_layer(c->ws).socket().remote_endpoint(ec);
  if (ec) {
    c->Abort();
    return;
  }
  c->remote = EndpointText(remote_ep);

  http::request<http::string_body> req;
  ec = c->Run([c, &req](auto cb) {
    beast::get_lowest_layer(c->ws).expires_after(kHeaderTimeout);
    http::async_read(c->ws.next_layer(), c->buffer, req, [cb](beast::error_code ec, size_t) { cb(ec); });
  });
  if (ec) {
    c->Abort();
    return;
  }
  c->Run([c](auto cb) {
    beast::get_lowest_layer(c->ws).expires_never();
    cb({});
  });

  // Only the game on this machine may connect, and never a web page.
  auto origin = req.find(http::field::origin);
  if (!IsLoopback(remote_ep.address()) || (origin != req.end() && !origin->value().empty())) {
    Refuse(c, http::status::forbidden, kLocalOnly, req.version());
    return;
  }

  // The handshake's key must be the Base64 form of 16 bytes.
  if (websocket::is_upgrade(req)) {
    auto key = base::DecodeBase64Std(base::TrimSpace(std::string_view(req[http::field::sec_websocket_key])));
    if (!key || key->size() != 16) {
      Refuse(c, http::status::bad_request, "Bad Request: invalid Sec-WebSocket-Key", req.version());
      return;
    }
  }

  bool was_connected;
  {
    std::shared_lock lk(mu);
    was_connected = active != nullptr;
  }

  ec = c->Run([c, &req](auto cb) {
    c->ws.read_message_max(kMaxMessage);
    c->ws.binary(true);
    c->ws.auto_fragment(false);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    c->ws.set_option(t);
    c->ws.async_accept(req, [cb](beast::error_code ec) { cb(ec); });
  });
  if (ec) {  // Beast has answered a request that is no valid handshake
    c->Abort();
    return;
  }

  bool accepted = false;
  {
    std::unique_lock lk(mu);
    if (!was_connected && !active) {
      active = c;
      accepted = true;
    }
  }
  if (!accepted) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCloseTimeout);
    c->CloseWith(ctx, websocket::close_reason(websocket::close_code::policy_error,
                                              "A LiveAPI client is already connected"));
    cancel.Cancel();
    c->Abort();
    return;
  }
  logger->Info("LiveAPI client connected", {{"remote", c->remote}});

  auto [ctx, cancel] = Context::WithCancel(serve_ctx);
  std::thread road([this, c, ctx] { RoadLoop(c, ctx); });
  ReadLoop(c, ctx);
  c->DecodingDone();
  road.join();
  cancel.Cancel();

  {
    std::unique_lock lk(mu);
    if (active == c) active.reset();
  }
  c->Abort();
  logger->Info("LiveAPI client disconnected");
}

void Server::Impl::ReadLoop(const std::shared_ptr<Conn>& c, const Context& ctx) {
  for (;;) {
    Conn::Incoming in;
    // Ends when the connection is closed, lost, over the size limit (Beast closed it
    // with 1009) or cut by us.
    if (!c->Next(in)) return;
    if (!in.binary) continue;
    const std::string& bytes = in.bytes;

    EventFilter f;
    EventHandler h;
    {
      std::shared_lock lk(mu);
      f = filter;
      h = handler;
    }
    auto ev = schema.DecodeEvent(bytes);
    if (!ev) {
      logger->Error("invalid LiveAPI event", {{"error", ev.error()}});
      continue;
    }
    if (f && !f(ctx, *ev)) continue;
    if (ev->kind() == EventType::Response && ev->Message) {
      // The reply's result is stored under its own type before the reply itself.
      auto res = schema.DecodeResponseResult(*ev->Message);
      if (res.Err)
        logger->Error("invalid LiveAPI response result", {{"error", *res.Err}});
      else if (res.Present && !res.Result.Data.empty() && store)
        store->Update(res.Result.Type, base::Value(res.Result.Data));
    }
    Store(*ev);
    if (!h) continue;
    auto d = std::make_unique<Conn::Delivery>();
    d->bytes = std::move(in.bytes);
    d->event = std::move(*ev);
    d->event.Raw = d->bytes;
    d->handler = std::move(h);
    if (!c->Hand(std::move(d))) return;
  }
}

void Server::Impl::RoadLoop(const std::shared_ptr<Conn>& c, const Context& ctx) {
  std::unique_ptr<Conn::Delivery> d;
  while ((d = c->NextDelivery(std::move(d)))) Deliver(ctx, d->handler, d->event);
}

void Server::Impl::Store(const Event& ev) {
  // The store keeps the event's own data, shared, not a copy.
  if (!ev.Data.empty() && store) store->Update(ev.Type, ev.Data.shared());
}

void Server::Impl::Deliver(const Context& ctx, const EventHandler& h, const Event& ev) {
  base::Status st;
  try {
    st = h(ctx, ev);
  } catch (const std::exception& e) {
    st = Fail(Errorf("unexpected exception: {}", e.what()));
  }
  if (!st) logger->Error("LiveAPI event handler failed", {{"type", ev.Type}, {"error", st.error()}});
}

// ---------------------------------------------------------------------------------
// Sending and closing

bool Server::SendRequest(const Context& ctx, std::string_view bytes) {
  // The loop is held for as long as the connection (declared first, released last): a
  // socket must never outlive the loop it belongs to, and Serve may end meanwhile.
  std::shared_ptr<Io> io;
  std::shared_ptr<Conn> c;
  {
    std::shared_lock lk(impl_->mu);
    c = impl_->active;
    if (c) io = c->io_.lock();
  }
  if (!c) return false;
  std::lock_guard wl(impl_->write_mu);
  auto data = std::make_shared<std::string>(bytes);
  auto ec = c->RunBounded(ctx, [c, data](auto cb) {
    c->ws.binary(true);
    c->ws.async_write(asio::buffer(*data), [cb, data](beast::error_code ec, size_t) { cb(ec); });
  });
  if (!ec && ctx.Done()) ec = asio::error::timed_out;  // the context ended as the write finished
  if (!ec) return true;
  impl_->logger->Warn("LiveAPI request write failed", {{"error", ec.message()}});
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->active == c) impl_->active.reset();
  }
  c->Abort();
  return false;
}

bool Server::QueueRequest(std::string_view bytes, base::Duration limit) {
  {
    std::shared_lock lk(impl_->mu);
    if (!impl_->active) return false;
  }
  std::lock_guard lk(impl_->queue_mu);
  if (impl_->queue_stop || impl_->queued.size() >= Impl::kMaxQueued) return false;
  impl_->queued.push_back(Impl::Queued{std::string(bytes), limit});
  if (!impl_->writer.joinable()) {
    impl_->writer = std::thread([this] {
      std::unique_lock lk(impl_->queue_mu);
      while (true) {
        impl_->queue_cv.wait(lk, [&] { return impl_->queue_stop || !impl_->queued.empty(); });
        if (impl_->queued.empty()) return;  // stopping, nothing left
        Impl::Queued q = std::move(impl_->queued.front());
        impl_->queued.pop_front();
        lk.unlock();
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), q.limit);
        (void)SendRequest(ctx, q.bytes);
        cancel.Cancel();
        lk.lock();
      }
    });
  }
  impl_->queue_cv.notify_all();
  return true;
}

base::Status Server::Close(const Context& ctx) {
  // As in SendRequest: the loop outlives the connection taken here.
  std::shared_ptr<Io> io;
  std::shared_ptr<Conn> c;
  std::optional<Impl::Serving> serving;
  {
    std::unique_lock lk(impl_->mu);
    c = std::move(impl_->active);
    if (c) io = c->io_.lock();
    impl_->active.reset();
    serving = impl_->serving;
  }
  if (c) {
    std::lock_guard wl(impl_->write_mu);
    c->CloseWith(ctx, websocket::close_reason(websocket::close_code::normal, "application shutdown"));
  }
  if (serving) {
    serving->io->Post([acceptor = serving->acceptor] {
      beast::error_code ignored;
      acceptor->close(ignored);
    });
  }
  {
    std::lock_guard lk(impl_->close_mu);
    impl_->close_requested = true;
    impl_->close_cv.notify_all();
  }
  return {};
}

}  // namespace velmora::liveapi
