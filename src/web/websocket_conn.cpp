// WsConnImpl: a WebSocket taken over from an HTTP session.
//
// Reads run on the connection's strand ahead of the handler into an inbox as large
// as the options say (reading pauses while it is full); writes from any thread are
// queued to the strand and sent in order, each waited for with its own time limit or
// context. Sends are not waited for: they gather under the lock, and the strand is
// woken once for all that arrive before it runs; it writes them one message after
// the other, and a write that makes no progress within its limit ends the connection.
#include <boost/beast/websocket.hpp>
#include <deque>

#include "web/transport.h"

namespace velmora::web {

namespace bws = beast::websocket;
using base::Error;
using base::Result;
using base::Status;

namespace {

class WsConnImpl : public WebSocketConn, public Connection, public std::enable_shared_from_this<WsConnImpl> {
 public:
  WsConnImpl(std::shared_ptr<asio::io_context> ioc, std::weak_ptr<HttpServer::Impl> srv, tcp::socket sock,
             std::string remote, const WebSocketOptions& opts)
      : ioc_(std::move(ioc)),
        srv_(std::move(srv)),
        ws_(std::move(sock)),
        remote_(std::move(remote)),
        inbox_max_(std::max<size_t>(opts.read_ahead_messages, 1)),
        inbox_max_bytes_(std::max<size_t>(opts.read_ahead_bytes, 1)) {
    bws::stream_base::timeout t{};
    t.handshake_timeout = opts.handshake_timeout;
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(opts.read_limit);
    ws_.auto_fragment(opts.fragment);
  }

  ~WsConnImpl() override = default;

  // Runs on the strand.
  void Accept(bhttp::request<bhttp::string_body> req, std::function<void(beast::error_code)> done) {
    req_ = std::move(req);
    ws_.async_accept(req_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
      if (!ec) self->DoRead();
      else self->Shut(Error(ErrWebSocketClosed, "websocket: handshake failed: " + ec.message()));
      done(ec);
    });
  }

  Result<WebSocketMessage> Read(const base::Context& ctx) override {
    std::unique_lock lk(mu_);
    // Only a reader that has to wait listens to ctx: a message that is already here
    // costs no more than the lock.
    std::optional<uint64_t> id;
    if (inbox_.empty() && !closed_) {
      lk.unlock();
      id = ctx.OnDone([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      lk.lock();
      cv_.wait(lk, [&] { return !inbox_.empty() || closed_ || ctx.Done(); });
    }
    Result<WebSocketMessage> out = base::Fail(Error(ErrWebSocketClosed));
    if (!inbox_.empty()) {
      inbox_bytes_ -= inbox_.front().data.size();
      out = std::move(inbox_.front());
      inbox_.pop_front();
      if (paused_ && inbox_.size() <= inbox_max_ / 2 && inbox_bytes_ <= inbox_max_bytes_ / 2) {
        paused_ = false;
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
      }
    } else if (closed_) {
      out = base::Fail(err_ ? *err_ : Error(ErrWebSocketClosed));
    } else {
      out = base::Fail(*ctx.Err());
    }
    lk.unlock();
    if (id) ctx.RemoveCallback(*id);
    return out;
  }

  Status Write(std::string data, bool binary, std::chrono::milliseconds timeout) override {
    auto w = Queue(std::move(data), binary);
    if (!w) return base::Fail(w.error());
    return Wait(*w, timeout);
  }

  SendResult SendText(std::shared_ptr<const std::string> text, size_t max_waiting,
                      std::chrono::milliseconds write_limit) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return SendResult::Closed;
      if (sendWaiting_ >= max_waiting) return SendResult::Full;
      ++sendWaiting_;
      sendLimit_ = write_limit;
      sendq_.push_back(std::move(text));
      if (sendScheduled_) return SendResult::Queued;
      sendScheduled_ = true;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->TakeSends(); });
    return SendResult::Queued;
  }

  Status Write(const base::Context& ctx, std::string data, bool binary) override {
    if (ctx.Done()) return Cut(Error(ErrWebSocketClosed, "websocket: write abandoned: " + ctx.Err()->Text()));
    auto w = Queue(std::move(data), binary);
    if (!w) return base::Fail(w.error());
    auto id = ctx.OnDone([w = *w] {
      std::lock_guard lk(w->mu);
      w->cv.notify_all();
    });
    std::unique_lock lk((*w)->mu);
    (*w)->cv.wait(lk, [&] { return (*w)->done || ctx.Done(); });
    Status result = (*w)->done ? (*w)->result : Status{};
    bool finished = (*w)->done;
    lk.unlock();
    ctx.RemoveCallback(id);
    // A write that ctx outlived only just still counts as cut short.
    if (!finished || (result && ctx.Done()))
      return Cut(Error(ErrWebSocketClosed, "websocket: write abandoned: " + ctx.Err()->Text()));
    return result;
  }

  void Close(const base::Context& ctx, int code, std::string reason) override {
    Close(code, std::move(reason));
    auto id = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_ || ctx.Done(); });
    bool ended = ended_;
    lk.unlock();
    ctx.RemoveCallback(id);
    if (!ended) Abort();
  }

  void Close(int code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      if (self->closing_ || self->shut_) return;
      self->closing_ = true;
      {
        std::lock_guard lk(self->mu_);
        self->closed_ = true;
        if (!self->err_) self->err_ = Error(ErrWebSocketClosed);
        self->cv_.notify_all();
      }
      bws::close_reason cr(static_cast<bws::close_code>(code), reason);
      self->ws_.async_close(cr, [self](beast::error_code) { self->Shut(Error(ErrWebSocketClosed)); });
    });
  }

  void SetReadLimit(uint64_t bytes) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
  }

  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  int PeerCloseCode() const override { return peer_code_.load(); }
  std::string RemoteAddr() const override { return remote_; }

  // Ends the connection at once (server close, or its owner). Any thread.
  void Abort() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Shut(Error(ErrWebSocketClosed, "websocket: server closed")); });
  }
  // Graceful shutdown leaves taken-over connections alone; Close ends them.
  void CloseIfIdle() override {}

 private:
  struct Pending {
    std::string data;
    // Instead of data: queued sends, written one after the other; next is the one on
    // the wire or due. Nobody waits for them.
    std::vector<std::shared_ptr<const std::string>> shared;
    size_t next = 0;
    std::chrono::milliseconds limit{0};
    bool binary = false;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
  };

  void Complete(const std::shared_ptr<Pending>& w, Status st) {
    std::lock_guard lk(w->mu);
    if (w->done) return;  // already failed by Shut
    w->done = true;
    w->result = std::move(st);
    w->cv.notify_all();
  }

  // Puts one message on the write queue; fails when the connection has ended.
  Result<std::shared_ptr<Pending>> Queue(std::string data, bool binary) {
    auto w = std::make_shared<Pending>();
    w->data = std::move(data);
    w->binary = binary;
    if (auto st = Queue(w); !st) return base::Fail(st.error());
    return w;
  }

  Status Queue(const std::shared_ptr<Pending>& w) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(err_ ? *err_ : Error(ErrWebSocketClosed));
    }
    asio::post(ws_.get_executor(), [self = shared_from_this(), w] {
      if (self->closing_ || self->shut_) {
        self->Complete(w, base::Fail(Error(ErrWebSocketClosed)));
        return;
      }
      self->outq_.push_back(w);
      if (!self->writing_) self->DoWrite();
    });
    return {};
  }

  // On the strand: the sends gathered so far become one entry of the write queue.
  void TakeSends() {
    auto w = std::make_shared<Pending>();
    {
      std::lock_guard lk(mu_);
      sendScheduled_ = false;
      if (sendq_.empty()) return;
      w->shared = std::move(sendq_);
      sendq_.clear();
      w->limit = sendLimit_;
    }
    if (closing_ || shut_) return;
    outq_.push_back(w);
    if (!writing_) DoWrite();
  }

  // On the strand: a queued send on the wire that made no progress within its limit
  // ends the connection. One timer per connection, re-armed from the last progress.
  void WatchSends(std::chrono::milliseconds limit) {
    if (watching_) return;
    watching_ = true;
    watchTimer_.expires_at(lastProgress_ + limit);
    watchTimer_.async_wait([self = shared_from_this(), limit](beast::error_code ec) {
      self->watching_ = false;
      if (ec || self->shut_ || !self->writing_ || self->outq_.empty() || self->outq_.front()->shared.empty()) return;
      if (std::chrono::steady_clock::now() - self->lastProgress_ >= limit) {
        self->Cut(Error(ErrWebSocketClosed, "websocket: write timed out"));
        return;
      }
      self->WatchSends(limit);
    });
  }

  // Waits for a queued write within timeout; one that does not finish in time ends
  // the connection.
  Status Wait(const std::shared_ptr<Pending>& w, std::chrono::milliseconds timeout) {
    std::unique_lock lk(w->mu);
    if (!w->cv.wait_for(lk, timeout, [&] { return w->done; })) {
      lk.unlock();
      return Cut(Error(ErrWebSocketClosed, "websocket: write timed out"));
    }
    return w->result;
  }

  // A write that could not finish in time ends the connection: at once for its
  // users, on the strand for the socket.
  Status Cut(Error e) {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (!err_) err_ = e;
      cv_.notify_all();
    }
    asio::post(ws_.get_executor(), [self = shared_from_this(), e] { self->Shut(e); });
    return base::Fail(std::move(e));
  }

  void DoRead() {
    if (shut_) return;
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (ec == bws::error::closed) self->peer_code_ = static_cast<int>(self->ws_.reason().code);
        self->Shut(Error(ErrWebSocketClosed, "websocket: " + ec.message()));
        return;
      }
      WebSocketMessage m;
      m.binary = !self->ws_.got_text();
      m.data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      bool pause = false;
      {
        std::lock_guard lk(self->mu_);
        // A reader waits only on an empty inbox: wake it only then.
        if (self->inbox_.empty()) self->cv_.notify_all();
        self->inbox_bytes_ += m.data.size();
        self->inbox_.push_back(std::move(m));
        if (self->inbox_.size() >= self->inbox_max_ || self->inbox_bytes_ >= self->inbox_max_bytes_) {
          self->paused_ = true;
          pause = true;
        }
      }
      if (!pause) self->DoRead();
    });
  }

  void DoWrite() {
    if (outq_.empty() || shut_) {
      writing_ = false;
      return;
    }
    if (!writing_) lastProgress_ = std::chrono::steady_clock::now();
    writing_ = true;
    auto w = outq_.front();
    if (!w->shared.empty()) WatchSends(w->limit);
    ws_.binary(w->binary);
    const std::string& text = w->shared.empty() ? w->data : *w->shared[w->next];
    ws_.async_write(asio::buffer(text), [self = shared_from_this(), w](beast::error_code ec, size_t) {
      if (ec) {
        // A connection cut while this write was on the wire has emptied the queue.
        if (!self->outq_.empty() && self->outq_.front() == w) self->outq_.pop_front();
        self->Complete(w, base::Fail(Error(ErrWebSocketClosed, "websocket: " + ec.message())));
        self->Shut(Error(ErrWebSocketClosed, "websocket: " + ec.message()));
        return;
      }
      self->lastProgress_ = std::chrono::steady_clock::now();
      if (!w->shared.empty()) {
        std::lock_guard lk(self->mu_);
        --self->sendWaiting_;
      }
      if (++w->next < w->shared.size() && !self->shut_) {
        self->DoWrite();
        return;
      }
      if (!self->outq_.empty() && self->outq_.front() == w) self->outq_.pop_front();
      self->Complete(w, {});
      self->DoWrite();
    });
  }

  // On the strand: the connection is over.
  void Shut(Error e) {
    if (shut_) return;
    shut_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ended_ = true;
      if (!err_) err_ = e;
      cv_.notify_all();
    }
    for (auto& w : outq_) Complete(w, base::Fail(e));
    outq_.clear();
    watchTimer_.cancel();
    if (auto s = srv_.lock()) {
      std::lock_guard lk(s->mu);
      s->sockets.erase(this);
    }
  }

  std::shared_ptr<asio::io_context> ioc_;  // outlives the socket below
  std::weak_ptr<HttpServer::Impl> srv_;
  bws::stream<tcp::socket> ws_;
  std::string remote_;
  bhttp::request<bhttp::string_body> req_;
  beast::flat_buffer rbuf_;
  // Strand-only state.
  std::deque<std::shared_ptr<Pending>> outq_;
  bool writing_ = false;
  bool watching_ = false;
  std::chrono::steady_clock::time_point lastProgress_{};
  asio::steady_timer watchTimer_{ws_.get_executor()};
  bool closing_ = false;
  bool shut_ = false;
  // Shared with readers.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const size_t inbox_max_;
  const size_t inbox_max_bytes_;
  std::deque<WebSocketMessage> inbox_;
  size_t inbox_bytes_ = 0;
  bool paused_ = false;
  bool closed_ = false;  // no more reads or writes are taken
  bool ended_ = false;   // the socket is closed
  std::optional<Error> err_;
  // Sends gathered for the strand, and how many sent messages are not written yet.
  std::vector<std::shared_ptr<const std::string>> sendq_;
  bool sendScheduled_ = false;
  size_t sendWaiting_ = 0;
  std::chrono::milliseconds sendLimit_{0};
  std::atomic<int> peer_code_{0};
};

}  // namespace

void StartWebSocket(const std::shared_ptr<HttpServer::Impl>& srv, tcp::socket sock, std::string remote,
                    bhttp::request<bhttp::string_body> req, const WebSocketOptions& opts,
                    std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done) {
  auto ws = std::make_shared<WsConnImpl>(srv->ioc, srv, std::move(sock), std::move(remote), opts);
  {
    std::lock_guard lk(srv->mu);
    srv->sockets[ws.get()] = ws;
    if (srv->closed) ws->Abort();
  }
  ws->Accept(std::move(req), [ws, done = std::move(done)](beast::error_code ec) {
    if (ec) done(base::Fail(Error(ErrWebSocketClosed, "websocket: handshake failed: " + ec.message())));
    else done(std::shared_ptr<WebSocketConn>(ws));
  });
}

}  // namespace velmora::web
