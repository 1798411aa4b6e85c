// WsConnImpl: a WebSocket taken over from an HTTP session.
//
// Reads run on the connection's strand ahead of the handler into a small inbox
// (reading pauses while it is full); writes from any thread are queued to the
// strand and sent in order, each waited for with its own time limit.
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
             std::string remote)
      : ioc_(std::move(ioc)), srv_(std::move(srv)), ws_(std::move(sock)), remote_(std::move(remote)) {}

  ~WsConnImpl() override = default;

  // Runs on the strand.
  void Accept(bhttp::request<bhttp::string_body> req, std::function<void(beast::error_code)> done) {
    bws::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(64ull << 20);
    req_ = std::move(req);
    ws_.async_accept(req_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
      if (!ec) self->DoRead();
      else self->Shut(Error(ErrWebSocketClosed, "websocket: handshake failed: " + ec.message()));
      done(ec);
    });
  }

  Result<WebSocketMessage> Read(const base::Context& ctx) override {
    auto id = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !inbox_.empty() || closed_ || ctx.Done(); });
    Result<WebSocketMessage> out = base::Fail(Error(ErrWebSocketClosed));
    if (!inbox_.empty()) {
      out = std::move(inbox_.front());
      inbox_.pop_front();
      if (paused_ && inbox_.size() < kInboxMax / 2) {
        paused_ = false;
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
      }
    } else if (closed_) {
      out = base::Fail(err_ ? *err_ : Error(ErrWebSocketClosed));
    } else {
      out = base::Fail(*ctx.Err());
    }
    lk.unlock();
    ctx.RemoveCallback(id);
    return out;
  }

  Status Write(std::string data, bool binary, std::chrono::milliseconds timeout) override {
    auto w = std::make_shared<Pending>();
    w->data = std::move(data);
    w->binary = binary;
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
    std::unique_lock lk(w->mu);
    if (!w->cv.wait_for(lk, timeout, [&] { return w->done; })) {
      lk.unlock();
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
        self->Shut(Error(ErrWebSocketClosed, "websocket: write timed out"));
      });
      return base::Fail(Error(ErrWebSocketClosed, "websocket: write timed out"));
    }
    return w->result;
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

  // Ends the connection at once (server close). Any thread.
  void Abort() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Shut(Error(ErrWebSocketClosed, "websocket: server closed")); });
  }
  // Graceful shutdown leaves taken-over connections alone; Close ends them.
  void CloseIfIdle() override {}

 private:
  static constexpr size_t kInboxMax = 64;
  struct Pending {
    std::string data;
    bool binary = false;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
  };

  void Complete(const std::shared_ptr<Pending>& w, Status st) {
    std::lock_guard lk(w->mu);
    w->done = true;
    w->result = std::move(st);
    w->cv.notify_all();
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
        self->inbox_.push_back(std::move(m));
        self->cv_.notify_all();
        if (self->inbox_.size() >= kInboxMax) {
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
    writing_ = true;
    auto w = outq_.front();
    ws_.binary(w->binary);
    ws_.async_write(asio::buffer(w->data), [self = shared_from_this(), w](beast::error_code ec, size_t) {
      self->outq_.pop_front();
      if (ec) {
        self->Complete(w, base::Fail(Error(ErrWebSocketClosed, "websocket: " + ec.message())));
        self->Shut(Error(ErrWebSocketClosed, "websocket: " + ec.message()));
        return;
      }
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
      if (!err_) err_ = e;
      cv_.notify_all();
    }
    for (auto& w : outq_) Complete(w, base::Fail(e));
    outq_.clear();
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
  bool closing_ = false;
  bool shut_ = false;
  // Shared with readers.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WebSocketMessage> inbox_;
  bool paused_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
  std::atomic<int> peer_code_{0};
};

}  // namespace

void StartWebSocket(const std::shared_ptr<HttpServer::Impl>& srv, tcp::socket sock, std::string remote,
                    bhttp::request<bhttp::string_body> req,
                    std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done) {
  auto ws = std::make_shared<WsConnImpl>(srv->ioc, srv, std::move(sock), std::move(remote));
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
