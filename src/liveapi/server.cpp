// The game link over the web transport: the transport's listener, HTTP sessions and
// WebSocket connections carry the game's socket; what is ours is who may connect,
// one game at a time, decoding, the store and the event road.
#include "liveapi/server.h"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "store/store.h"
#include "web/http.h"
#include "web/listener.h"
#include "web/server.h"
#include "web/websocket.h"

namespace velmora::liveapi {

using base::Context;
using base::Errorf;
using base::Fail;

namespace {

constexpr uint64_t kMaxMessage = 4 * 1024 * 1024;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr std::string_view kLocalOnly = "LiveAPI WebSocket is local-only";
// A handshake carries no body worth reading; a longer one is cut here.
constexpr uint64_t kMaxHandshakeBody = 1 << 20;

// Read-ahead: the transport keeps reading the game's messages into the connection's
// inbox while the connection's threads decode and handle earlier ones, so that a
// message costs no round trip between the threads and a handler that is slow for a
// while (a busy database) does not hold up the game. Reading pauses only while the
// inbox is full.
constexpr size_t kAheadMessages = 16384;
constexpr size_t kAheadBytes = 4 << 20;

// Whether the remote address ("127.0.0.1:5000", "[::1]:5000") is a loopback address:
// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6. Text that is no IP address is not.
bool IsLoopback(std::string_view remote) {
  std::string host(remote);
  if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    if (host.starts_with('[') && colon > 0 && host[colon - 1] == ']') host = host.substr(1, colon - 2);
    else if (host.find(':') == colon) host = host.substr(0, colon);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// "host:port" ("[::1]:7777"; an empty host listens everywhere) as host and port.
base::Result<std::pair<std::string, int>> SplitAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("listen tcp {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string_view port = std::string_view(address).substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    return Fail(Errorf("listen tcp {}: invalid port", address));
  return std::pair{host, p};
}

}  // namespace

// One game connection: its WebSocket, and the hand-off from its reader (the
// connection's handler thread) to its road thread.
//
// The reader decodes every message and queues the event here; the road thread hands
// the events to the handler, one at a time in arrival order. Decoding waits only
// while the queue is full, so a handler that is slow for a while does not hold up
// reading.
struct Link {
  Link(std::shared_ptr<web::WebSocketConn> ws, std::string remote) : ws(std::move(ws)), remote(std::move(remote)) {}

  const std::shared_ptr<web::WebSocketConn> ws;
  const std::string remote;

  struct Delivery {
    std::string bytes;  // the frame, which the event's Raw views
    Event event;
    EventHandler handler;
  };

  // Decoded events take far more memory than their frames, so only a few wait here;
  // the frames wait in the read-ahead inbox.
  static constexpr size_t kDeliveryEvents = 512;
  static constexpr size_t kDeliveryBytes = 1 << 20;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Delivery>> deliveries;
  std::vector<std::unique_ptr<Delivery>> delivered;  // handled, for the reader to free
  size_t delivery_bytes = 0;
  bool decoding_done = false;
  bool cut = false;  // we cut the connection
  // Close is taking the connection down with a closing handshake, which it waits for.
  std::atomic<bool> closing{false};

  // Reader: queues one decoded event; false once the connection was cut.
  bool Hand(std::unique_ptr<Delivery> d) {
    std::vector<std::unique_ptr<Delivery>> done;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return cut || (deliveries.size() < kDeliveryEvents && delivery_bytes < kDeliveryBytes); });
      if (cut) return false;
      delivery_bytes += d->bytes.size();
      deliveries.push_back(std::move(d));
      // The road thread waits only on an empty queue: wake it only then.
      if (deliveries.size() == 1) cv.notify_all();
      done.swap(delivered);
    }
    // Events are freed by the thread that made them: freeing memory that another
    // thread allocated costs both threads the allocator's lock.
    return true;
  }
  // Reader: nothing more will be queued.
  void DecodingDone() {
    std::lock_guard lk(mu);
    decoding_done = true;
    cv.notify_all();
  }
  // Road thread: the next event to deliver; null once decoding is done and every
  // queued event was taken, or at once when the connection was cut.
  std::unique_ptr<Delivery> NextDelivery(std::unique_ptr<Delivery> finished) {
    std::unique_lock lk(mu);
    if (finished) delivered.push_back(std::move(finished));
    cv.wait(lk, [&] { return cut || !deliveries.empty() || decoding_done; });
    if (cut || deliveries.empty()) return nullptr;
    bool wasFull = deliveries.size() >= kDeliveryEvents || delivery_bytes >= kDeliveryBytes;
    auto d = std::move(deliveries.front());
    deliveries.pop_front();
    delivery_bytes -= d->bytes.size();
    // The reader waits only on a full queue: wake it only when there is room again.
    if (wasFull) cv.notify_all();
    return d;
  }
  bool Cut() {
    std::lock_guard lk(mu);
    return cut;
  }
  // Cuts the connection without a closing handshake. Once we cut it, messages read
  // ahead are not handled any more, like the messages still unread. (An orderly
  // close lets the handler finish what was read.)
  void Abort() {
    {
      std::lock_guard lk(mu);
      cut = true;
      cv.notify_all();
    }
    ws->Abort();
  }
};

// The endpoint of one Serve call. The transport owns the loop that every connection
// of the endpoint runs on; Serve holds it until no handler of the endpoint runs any
// more, and whoever takes the connected game also takes the loop (Held), so that a
// connection never outlives its loop, and the loop never ends on one of its own
// handler threads.
struct Endpoint {
  std::weak_ptr<web::HttpServer> http;
  std::mutex mu;
  std::condition_variable cv;
  int handlers = 0;
  bool closing = false;
  std::list<std::weak_ptr<Link>> links;
};

// The connected game with the loop it runs on (declared first, released last).
struct Held {
  std::shared_ptr<web::HttpServer> loop;
  std::shared_ptr<Link> link;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Schema s) : schema(std::move(s)) {}
  Schema schema;
  std::shared_ptr<store::Store> store;
  base::LoggerPtr logger;

  mutable std::shared_mutex mu;
  EventFilter filter;
  EventHandler handler;
  Held active;

  std::mutex write_mu;

  // Close asks the running Serve to end.
  std::mutex close_mu;
  std::condition_variable close_cv;
  bool close_requested = false;

  // The write queue (QueueRequest).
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

  void HandleConnection(const std::shared_ptr<Endpoint>& ep, web::Request& req, web::Reply& reply);
  void ReadLoop(Link& link, const Context& ctx);
  void RoadLoop(Link& link, const Context& ctx);
  void Store(const Event& ev);
  void Deliver(const Context& ctx, const EventHandler& h, const Event& ev);
  // Takes the connected game out if it is still link; the caller drops it outside mu.
  Held Release(const std::shared_ptr<Link>& link) {
    std::unique_lock lk(mu);
    if (active.link != link) return {};
    return std::exchange(active, Held{});
  }
};

Server::Server(Schema schema, std::shared_ptr<store::Store> store, base::LoggerPtr logger)
    : impl_(std::make_shared<Impl>(std::move(schema))) {
  impl_->store = std::move(store);
  impl_->logger = logger ? logger : base::Logger::Discard();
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
  return impl_->active.link ? 1 : 0;
}

// ---------------------------------------------------------------------------------
// Serving

base::Status Server::Serve(const Context& ctx, const std::string& address) {
  auto where = SplitAddress(address);
  if (!where) return Fail(where.error());
  auto listener = web::Listener::Listen(where->first, where->second);
  if (!listener) return Fail(listener.error());

  {
    std::lock_guard lk(impl_->close_mu);
    impl_->close_requested = false;
  }
  // Every request is a game that wants to connect. Only the header has a time limit;
  // every reply ends its connection.
  web::ServerOptions opts;
  opts.read_header_timeout = kHeaderTimeout;
  opts.read_timeout = kHeaderTimeout;
  opts.write_timeout = kHeaderTimeout;
  opts.keep_alive = false;
  opts.body_limit = kMaxHandshakeBody;
  opts.io_threads = 1;
  opts.base_context = ctx;
  auto ep = std::make_shared<Endpoint>();
  auto http = std::make_shared<web::HttpServer>(
      [impl = impl_, ep](web::Request& req, web::Reply& reply) { impl->HandleConnection(ep, req, reply); },
      std::move(opts), impl_->logger);
  ep->http = http;

  std::optional<base::Error> failed;
  std::thread serving([&, l = std::move(*listener)]() mutable {
    auto st = http->Serve(std::move(l));
    if (st || st.error().Is(web::ErrServerClosed)) return;
    std::lock_guard lk(impl_->close_mu);
    failed = st.error();
    impl_->close_cv.notify_all();
  });

  // Watch for the end of ctx, a Close or a failure of the transport.
  auto impl = impl_;
  auto id = ctx.OnDone([impl] {
    std::lock_guard lk(impl->close_mu);
    impl->close_cv.notify_all();
  });
  bool by_ctx = false;
  {
    std::unique_lock lk(impl_->close_mu);
    impl_->close_cv.wait(lk, [&] { return impl_->close_requested || failed || ctx.Done(); });
    by_ctx = !impl_->close_requested;
  }
  ctx.RemoveCallback(id);
  if (by_ctx) {
    auto [close_ctx, cancel] = Context::WithTimeout(Context::Background(), kCloseTimeout);
    (void)Close(close_ctx);
    cancel.Cancel();
  }

  // Tear down: no new connections; every connection still open is cut; each
  // connection's handler ends once its event handler returns.
  std::list<std::weak_ptr<Link>> links;
  {
    std::lock_guard lk(ep->mu);
    ep->closing = true;
    links.swap(ep->links);
  }
  for (auto& w : links)
    if (auto link = w.lock()) link->Abort();
  http->Close();
  {
    std::unique_lock lk(ep->mu);
    ep->cv.wait(lk, [&] { return ep->handlers == 0; });
  }
  serving.join();
  // The loop and its threads end here, unless a sender still holds the game, which
  // then ends them.
  http.reset();
  if (failed) return Fail(*failed);
  return {};
}

void Server::Impl::HandleConnection(const std::shared_ptr<Endpoint>& ep, web::Request& req, web::Reply& reply) {
  {
    std::lock_guard lk(ep->mu);
    if (ep->closing) return;
    ++ep->handlers;
  }
  // Last: everything this handler held is gone by then.
  struct Count {
    Endpoint& ep;
    ~Count() {
      std::lock_guard lk(ep.mu);
      --ep.handlers;
      ep.cv.notify_all();
    }
  } count{*ep};

  // Only the game on this machine may connect, and never a web page.
  if (!IsLoopback(req.remote_addr) || !req.header.Get("Origin").empty()) {
    web::WriteError(reply, kLocalOnly, 403);
    return;
  }

  bool was_connected;
  {
    std::shared_lock lk(mu);
    was_connected = active.link != nullptr;
  }

  // A request that is no valid handshake is answered by the transport.
  auto ws = reply.AcceptWebSocket(req, web::WebSocketOptions{.read_limit = kMaxMessage,
                                                             .read_ahead_messages = kAheadMessages,
                                                             .read_ahead_bytes = kAheadBytes,
                                                             .handshake_timeout = kCloseTimeout,
                                                             .fragment = false,
                                                             .answer_any_request = true});
  if (!ws) return;
  auto link = std::make_shared<Link>(*ws, req.remote_addr);
  {
    std::lock_guard lk(ep->mu);
    std::erase_if(ep->links, [](const std::weak_ptr<Link>& w) { return w.expired(); });
    ep->links.push_back(link);
  }

  bool accepted = false;
  {
    std::unique_lock lk(mu);
    if (!was_connected && !active.link) {
      active = Held{ep->http.lock(), link};
      accepted = true;
    }
  }
  if (!accepted) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCloseTimeout);
    link->ws->Close(ctx, 1008, "A LiveAPI client is already connected");
    cancel.Cancel();
    link->Abort();
    return;
  }
  logger->Info("LiveAPI client connected", {{"remote", link->remote}});

  const Context& ctx = req.ctx;
  std::thread road([this, link, ctx] { RoadLoop(*link, ctx); });
  ReadLoop(*link, ctx);
  link->DecodingDone();
  road.join();

  (void)Release(link);
  // Reading ends as soon as Close begins its closing handshake; Close waits for it
  // and cuts the connection itself if it takes too long.
  if (!link->closing) link->Abort();
  logger->Info("LiveAPI client disconnected");
}

void Server::Impl::ReadLoop(Link& link, const Context& ctx) {
  for (;;) {
    // Ends when the connection is closed, lost, over the size limit (the transport
    // closed it with 1009) or cut by us.
    auto in = link.ws->Read(Context::Background());
    if (!in || link.Cut()) return;
    if (!in->binary) continue;
    const std::string& bytes = in->data;

    EventFilter f;
    EventHandler h;
    {
      std::shared_lock lk(mu);
      f = filter;
      h = handler;
    }
    // Only a reply's message is read after decoding (for its result, below).
    auto ev = schema.DecodeEvent(bytes, KeptMessages::Replies);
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
    auto d = std::make_unique<Link::Delivery>();
    d->bytes = std::move(in->data);
    d->event = std::move(*ev);
    d->event.Raw = d->bytes;
    d->handler = std::move(h);
    if (!link.Hand(std::move(d))) return;
  }
}

void Server::Impl::RoadLoop(Link& link, const Context& ctx) {
  std::unique_ptr<Link::Delivery> d;
  while ((d = link.NextDelivery(std::move(d)))) Deliver(ctx, d->handler, d->event);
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
  Held held;
  {
    std::shared_lock lk(impl_->mu);
    held = impl_->active;
  }
  if (!held.link) return false;
  std::lock_guard wl(impl_->write_mu);
  auto st = held.link->ws->Write(ctx, std::string(bytes), true);
  if (st) return true;
  impl_->logger->Warn("LiveAPI request write failed", {{"error", st.error()}});
  (void)impl_->Release(held.link);
  held.link->Abort();
  return false;
}

bool Server::QueueRequest(std::string_view bytes, base::Duration limit) {
  {
    std::shared_lock lk(impl_->mu);
    if (!impl_->active.link) return false;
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
  Held held;
  {
    std::unique_lock lk(impl_->mu);
    held = std::exchange(impl_->active, Held{});
  }
  if (held.link) {
    std::lock_guard wl(impl_->write_mu);
    held.link->closing = true;
    held.link->ws->Close(ctx, 1000, "application shutdown");
  }
  {
    std::lock_guard lk(impl_->close_mu);
    impl_->close_requested = true;
    impl_->close_cv.notify_all();
  }
  return {};
}

}  // namespace velmora::liveapi
