// WsConnImpl: a WebSocket taken over from an HTTP session.
//
// Reads run on the connection's strand ahead of the handler into an inbox as large
// as the options say (reading pauses while it is full); writes from any thread are
// queued to the strand and sent in order, each waited for with its own time limit or
// context.
//
// Every byte that goes out passes one ordered queue, the wire's: what the WebSocket
// stream writes (its messages, pongs, close frame) and the text frames of sends. A
// send is not waited for: its frame is built here (unmasked, one frame per message)
// and, while the socket is idle, written at once by the sending thread without
// waking the strand; sends that follow a written one within kSendGap wait for the
// gap's end and go out together in one write, on the program's scheduler. Only what
// the socket does not take at once is left to the strand, which writes the queue
// gathered, as many frames per write as wait. A
// send's frame never goes between the frames of a message the stream is writing,
// nor after its close frame. A queued frame whose writing makes no progress within
// its limit ends the connection.
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <deque>

#include "base/scheduler.h"
#include "web/transport.h"

namespace velmora::web {

namespace bws = beast::websocket;
using base::Error;
using base::Result;
using base::Status;

namespace {

using WriteHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

// A burst of sends costs the socket (and its reader) one write per gap instead of one
// per message; a send waits at most this long.
constexpr auto kSendGap = std::chrono::milliseconds(5);

// What the wire hands to its connection, on the strand.
class WireOwner {
 public:
  // One write of the WebSocket stream, to be written after what is queued.
  virtual void StreamWrite(std::vector<asio::const_buffer> buffers, WriteHandler done) = 0;
  // The stream ends the socket (closing handshake over, failure, time-out): nothing
  // is written directly any more.
  virtual void StreamEnding() = 0;

 protected:
  ~WireOwner() = default;
};

// The TCP socket under the WebSocket stream: reads go straight to the socket, writes
// to the connection's ordered queue.
class Wire {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit Wire(tcp::socket sock) : sock_(std::move(sock)) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& socket() { return sock_; }
  WireOwner& owner() { return *owner_; }
  void setOwner(WireOwner* owner) { owner_ = owner; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return sock_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::vector<asio::const_buffer> v;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it)
            v.emplace_back(*it);
          owner_->StreamWrite(std::move(v), WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  tcp::socket sock_;
  WireOwner* owner_ = nullptr;
};

// How the stream closes and tears down the wire.
void beast_close_socket(Wire& w) {
  w.owner().StreamEnding();
  beast::error_code ec;
  w.socket().close(ec);
}
[[maybe_unused]] void teardown(beast::role_type role, Wire& w, beast::error_code& ec) {
  w.owner().StreamEnding();
  bws::teardown(role, w.socket(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, Wire& w, Handler&& handler) {
  w.owner().StreamEnding();
  bws::async_teardown(role, w.socket(), std::forward<Handler>(handler));
}

class WsConnImpl : public WebSocketConn,
                   public Connection,
                   public WireOwner,
                   public std::enable_shared_from_this<WsConnImpl> {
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
    ws_.next_layer().setOwner(this);
  }

  ~WsConnImpl() override = default;

  // Runs on the strand.
  void Accept(bhttp::request<bhttp::string_body> req, std::function<void(beast::error_code)> done) {
    req_ = std::move(req);
    flushTimer_ = base::Scheduler::Default().NewTimer("websocket sends", [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->FlushSends();
    });
    ws_.async_accept(req_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
      self->opened_ = true;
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
    }
    {
      std::lock_guard lk(wmu_);
      if (wended_ || !framesOpen_) return SendResult::Closed;
      if (sendWaiting_ >= max_waiting) return SendResult::Full;
      ++sendWaiting_;
      sendLimit_ = write_limit;
      Out frame = TextFrame(std::move(text));
      if (streamMessageOpen_) {
        held_.push_back(std::move(frame));
        return SendResult::Queued;
      }
      wq_.push_back(std::move(frame));
      if (wbusy_ || flushArmed_) return SendResult::Queued;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastSend_ < kSendGap) {
        flushArmed_ = true;
        flushTimer_.Arm(lastSend_ + kSendGap);
        return SendResult::Queued;
      }
      lastSend_ = now;
      if (WriteNow()) return SendResult::Queued;
      wbusy_ = true;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->WireAsync(); });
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

  // One entry of the wire's queue: a send's text frame (its header and the shared
  // text) or one write of the stream (its buffers, which the stream keeps alive, and
  // the handler to call once they are written).
  struct Out {
    std::array<char, 10> head{};
    size_t headLen = 0;
    std::shared_ptr<const std::string> text;
    std::vector<asio::const_buffer> buffers;
    std::optional<WriteHandler> done;
    size_t size = 0;
  };

  // An unmasked, unfragmented text frame.
  static Out TextFrame(std::shared_ptr<const std::string> text) {
    Out o;
    const uint64_t n = text->size();
    o.head[0] = static_cast<char>(0x81);  // FIN, text
    if (n < 126) {
      o.head[1] = static_cast<char>(n);
      o.headLen = 2;
    } else if (n <= 0xFFFF) {
      o.head[1] = 126;
      o.head[2] = static_cast<char>(n >> 8);
      o.head[3] = static_cast<char>(n);
      o.headLen = 4;
    } else {
      o.head[1] = 127;
      for (int i = 0; i < 8; ++i) o.head[2 + i] = static_cast<char>(n >> (56 - 8 * i));
      o.headLen = 10;
    }
    o.size = o.headLen + n;
    o.text = std::move(text);
    return o;
  }

  // Under wmu_: calls put(data, size) for the unwritten pieces of the queue in order,
  // at most max of them.
  template <class Put>
  void Gather(size_t max, Put&& put) {
    size_t skip = wqHead_, count = 0;
    auto piece = [&](const void* data, size_t size) {
      if (skip >= size) {
        skip -= size;
        return;
      }
      if (count++ < max) put(static_cast<const char*>(data) + skip, size - skip);
      skip = 0;
    };
    for (const auto& o : wq_) {
      if (count >= max) return;
      if (o.text) {
        piece(o.head.data(), o.headLen);
        piece(o.text->data(), o.text->size());
      } else {
        for (const auto& b : o.buffers) piece(b.data(), b.size());
      }
    }
  }

  // Under wmu_: n more bytes of the queue are written; the stream's writes among them
  // are reported done.
  void Consume(size_t n) {
    lastProgress_ = std::chrono::steady_clock::now();
    while (!wq_.empty() && wqHead_ + n >= wq_.front().size) {
      n -= wq_.front().size - wqHead_;
      wqHead_ = 0;
      Out& o = wq_.front();
      if (o.done) {
        asio::post(ws_.get_executor(), [h = std::move(*o.done), size = o.size]() mutable {
          std::move(h)(beast::error_code{}, size);
        });
      } else {
        --sendWaiting_;
      }
      wq_.pop_front();
    }
    wqHead_ += n;
  }

  // Under wmu_, the socket idle (no write of the strand under way): writes the queue
  // without waiting. True when all of it was written; false when the socket took
  // not all of it (or failed), the rest then being the strand's.
  bool WriteNow() {
    if (wended_) return false;
    lastProgress_ = std::chrono::steady_clock::now();
    const int fd = ws_.next_layer().socket().native_handle();
    while (!wq_.empty()) {
      std::array<iovec, 64> iov;
      size_t n = 0;
      Gather(iov.size(), [&](const char* data, size_t size) { iov[n++] = iovec{const_cast<char*>(data), size}; });
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = n;
      ssize_t r = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      Consume(static_cast<size_t>(r));
    }
    return true;
  }

  // On the strand: writes what the queue holds, gathered, until it is empty; a
  // failure ends the connection.
  void WireAsync() {
    std::vector<asio::const_buffer> buffers;
    std::chrono::milliseconds limit{0};
    {
      std::lock_guard lk(wmu_);
      if (!wbusy_) return;
      if (wq_.empty() || wended_) {
        wbusy_ = false;
        return;
      }
      Gather(64, [&](const char* data, size_t size) { buffers.emplace_back(data, size); });
      if (sendWaiting_ > 0) limit = sendLimit_;
    }
    if (limit.count() > 0) WatchSends(limit);
    ws_.next_layer().socket().async_write_some(buffers, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->Shut(Error(ErrWebSocketClosed, "websocket: " + ec.message()));
        return;
      }
      {
        std::lock_guard lk(self->wmu_);
        self->Consume(n);
      }
      self->WireAsync();
    });
  }

  // On the strand: one write of the stream joins the queue. Its frame header says
  // whether it ends the stream's frames (close) or opens a message whose further
  // frames follow (no send's frame may go between).
  void StreamWrite(std::vector<asio::const_buffer> buffers, WriteHandler done) override {
    Out o;
    for (const auto& b : buffers) o.size += b.size();
    o.buffers = std::move(buffers);
    o.done.emplace(std::move(done));
    bool start = false;
    {
      std::lock_guard lk(wmu_);
      if (wended_) {
        asio::post(ws_.get_executor(), [h = std::move(*o.done)]() mutable {
          std::move(h)(beast::error_code(asio::error::shut_down), 0);
        });
        return;
      }
      if (o.size == 0) {
        asio::post(ws_.get_executor(), [h = std::move(*o.done)]() mutable { std::move(h)(beast::error_code{}, 0); });
        return;
      }
      bool releaseHeld = false;
      if (opened_) {
        const asio::const_buffer* first = nullptr;
        for (const auto& b : o.buffers)
          if (b.size() > 0) {
            first = &b;
            break;
          }
        const auto b0 = static_cast<unsigned char>(*static_cast<const char*>(first->data()));
        const unsigned opcode = b0 & 0x0F;
        if (opcode == 0x8) framesOpen_ = false;
        if (opcode <= 0x2) {
          streamMessageOpen_ = (b0 & 0x80) == 0;
          releaseHeld = !streamMessageOpen_;
        }
      }
      wq_.push_back(std::move(o));
      if (releaseHeld) {
        for (auto& h : held_) wq_.push_back(std::move(h));
        held_.clear();
      }
      if (!wbusy_ && !WriteNow()) {
        wbusy_ = true;
        start = true;
      }
    }
    if (start) WireAsync();
  }

  // On the scheduler: the sends that waited for the end of the gap go out together.
  void FlushSends() {
    {
      std::lock_guard lk(wmu_);
      flushArmed_ = false;
      if (wbusy_ || wended_ || wq_.empty()) return;
      lastSend_ = std::chrono::steady_clock::now();
      if (WriteNow()) return;
      wbusy_ = true;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->WireAsync(); });
  }

  void StreamEnding() override {
    std::lock_guard lk(wmu_);
    wended_ = true;
  }

  // On the strand, once the socket is closed (no write of it can still be reading
  // the queue's bytes): the stream's writes still queued fail, the rest is dropped.
  void DropWire() {
    std::lock_guard lk(wmu_);
    wended_ = true;
    for (auto& o : wq_) {
      if (!o.done) continue;
      asio::post(ws_.get_executor(), [h = std::move(*o.done)]() mutable {
        std::move(h)(beast::error_code(asio::error::shut_down), 0);
      });
    }
    wq_.clear();
    wqHead_ = 0;
    held_.clear();
  }

  // On the strand: a queued frame that made no progress within its limit ends the
  // connection. One timer per connection, re-armed from the last progress.
  void WatchSends(std::chrono::milliseconds limit) {
    if (watching_) return;
    watching_ = true;
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lk(wmu_);
      last = lastProgress_;
    }
    watchTimer_.expires_at(last + limit);
    watchTimer_.async_wait([self = shared_from_this(), limit](beast::error_code ec) {
      self->watching_ = false;
      if (ec || self->shut_) return;
      bool stalled = false, waiting = false;
      {
        std::lock_guard lk(self->wmu_);
        waiting = self->wbusy_ && self->sendWaiting_ > 0;
        stalled = waiting && std::chrono::steady_clock::now() - self->lastProgress_ >= limit;
      }
      if (stalled) {
        (void)self->Cut(Error(ErrWebSocketClosed, "websocket: write timed out"));
        return;
      }
      if (waiting) self->WatchSends(limit);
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
    writing_ = true;
    auto w = outq_.front();
    ws_.binary(w->binary);
    ws_.async_write(asio::buffer(w->data), [self = shared_from_this(), w](beast::error_code ec, size_t) {
      if (ec) {
        // A connection cut while this write was on the wire has emptied the queue.
        if (!self->outq_.empty() && self->outq_.front() == w) self->outq_.pop_front();
        self->Complete(w, base::Fail(Error(ErrWebSocketClosed, "websocket: " + ec.message())));
        self->Shut(Error(ErrWebSocketClosed, "websocket: " + ec.message()));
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
    StreamEnding();  // before the descriptor may go to another socket
    beast::error_code ec;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().socket().close(ec);
    DropWire();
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
  bws::stream<Wire> ws_;
  std::string remote_;
  bhttp::request<bhttp::string_body> req_;
  beast::flat_buffer rbuf_;
  // Strand-only state.
  std::deque<std::shared_ptr<Pending>> outq_;
  bool writing_ = false;
  bool watching_ = false;
  asio::steady_timer watchTimer_{ws_.get_executor()};
  bool closing_ = false;
  bool shut_ = false;
  bool opened_ = false;  // the opening handshake is over: the stream writes frames
  // The wire's queue and its state, any thread.
  std::mutex wmu_;
  std::deque<Out> wq_;
  size_t wqHead_ = 0;       // bytes of wq_.front() already written
  std::vector<Out> held_;   // sends' frames waiting for the stream's open message to end
  bool wbusy_ = false;      // the strand's write owns the socket (then wq_ may hold more)
  bool wended_ = false;     // the socket is ending: nothing is written any more
  bool framesOpen_ = true;  // false once the stream queued its close frame
  bool streamMessageOpen_ = false;
  size_t sendWaiting_ = 0;  // sends' frames not fully written
  std::chrono::milliseconds sendLimit_{0};
  std::chrono::steady_clock::time_point lastProgress_{};
  std::chrono::steady_clock::time_point lastSend_{};  // a send's last write at once
  bool flushArmed_ = false;                           // sends wait for flushTimer_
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
  std::atomic<int> peer_code_{0};
  base::Scheduler::Timer flushTimer_;  // FlushSends; last: stopped first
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
