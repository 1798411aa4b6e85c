// Session: one HTTP/1.1 connection of the transport.
//
// Time limits: a new connection has the header limit from its acceptance; a
// kept-alive one waits up to the idle limit for the first byte of its next request,
// then the header limit applies; the whole request must be read within the read
// limit, counted from the start of the request, and the reply written within the
// write limit, counted from the handler's return: a handler still working is never
// cut by it, so every request whose handler returns gets its reply (a reply may set a
// later limit of its own). The handler runs on a worker (or, for
// requests the owner marks quick, right on the strand); the reply is written back
// on the connection's strand.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <limits>
#include <sstream>

#include "base/scheduler.h"
#include "web/date.h"
#include "web/reply_head.h"
#include "web/sniff.h"
#include "web/transport.h"
#include "web/urlcodec.h"

namespace velmora::web {

using base::Error;
using base::Result;

namespace {

bool StatusHasBody(int s) { return !(s < 200 || s == 204 || s == 304); }

// The request parser, with one more refusal: a header or trailer field whose name or
// value is too long for the message to keep (64 KiB) ends the read as a header that
// is too large, where the stock parser would throw from inside the read.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    constexpr size_t kMax = std::numeric_limits<uint16_t>::max() - 2;
    if (name_string.size() > kMax || value.size() > kMax) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// A file body is sent in pieces of at most this size, and a connection sends at most
// kFileTurn bytes before it lets the others on its I/O thread have a turn.
constexpr size_t kFileChunk = 256 * 1024;
// A body of unknown length takes its budget share in steps of this many bytes.
constexpr uint64_t kBodyPiece = 1 << 20;
constexpr size_t kFileTurn = 1024 * 1024;
// What one read between requests takes in; the header reader asks for more as it needs.
constexpr size_t kIdleRead = 1536;

// Frees a handled request's body and then drops its lease: a large lease hands the
// heap's free memory back to the system when dropped (base::MemoryBudget), and the
// body must be part of it.
void DropBody(Request& req) {
  std::string().swap(req.body);
  req.body_lease.reset();
}

class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock)
      : srv_(std::move(srv)), socket_(std::move(sock)), waiter_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                            : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    socket_.set_option(tcp::no_delay(true), ec);
  }

  void Start() {
    // The time limits run on the program's scheduler, which only hands the cut to the
    // connection's strand; arming and clearing on the way of a request take no lock.
    timer_ = base::Scheduler::Default().NewTimer("http connection deadline", [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->socket_.get_executor(), [self] {
        if (self->done_ || SteadyClock::now() < self->deadline_) return;
        // The time limit passed: cut the connection; pending operations fail.
        beast::error_code ig;
        self->socket_.shutdown(tcp::socket::shutdown_both, ig);
        self->socket_.close(ig);
      });
    });
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      {
        std::lock_guard lk(self->srv_->mu);
        if (self->srv_->shutting_down || self->srv_->closed) {
          beast::error_code ec;
          self->socket_.close(ec);
          return;
        }
        self->srv_->sessions[self.get()] = self;
      }
      self->SetDeadline(SteadyClock::now() + self->srv_->opts.read_header_timeout);
      self->ReadHeader(true);
    });
  }

  // Any thread: end the connection if it is between requests.
  void CloseIfIdle() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->done_ || self->busy_) return;
      if (self->idle_ || (self->in_header_ && self->parser_ && !self->parser_->got_some() && self->buffer_.size() == 0))
        self->Finish();
    });
  }
  // Any thread: end the connection now.
  void Abort() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->busy_) {
        self->abort_after_ = true;
        beast::error_code ec;
        self->socket_.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      self->Finish();
    });
  }

 private:
  void SetDeadline(SteadyClock::time_point t) {
    deadline_ = t;
    timer_.Arm(t);
  }
  void ClearDeadline() {
    deadline_ = SteadyClock::time_point::max();
    timer_.Cancel();
  }

  void WaitIdle() {
    if (buffer_.size() > 0) {  // a pipelined request is already here
      // It is taken up on a turn of its own: a long row of them neither deepens the
      // stack nor keeps the other connections of this thread waiting.
      SetDeadline(SteadyClock::now() + srv_->opts.read_header_timeout);
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (!self->done_) self->ReadHeader(true);
      });
      return;
    }
    if (srv_->Stopping()) return Finish();
    idle_ = true;
    SetDeadline(SteadyClock::now() + srv_->opts.idle_timeout);
    // The first bytes of the next request are read straight into the request buffer:
    // a read is tried at once and, when nothing is there yet, waits on the socket's
    // standing registration (a bare wait for readability would register it anew for
    // every request).
    socket_.async_read_some(buffer_.prepare(kIdleRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->idle_ = false;
      if (ec || self->done_) return self->Finish();
      self->buffer_.commit(n);
      self->ReadHeader(false);
    });
  }

  // Reads the next request's header; `timed`: its time limit already runs (else it
  // starts when the header is found incomplete in what was read).
  void ReadHeader(bool timed) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.max_header_bytes));
    if (srv_->opts.body_limit) parser_->body_limit(*srv_->opts.body_limit);
    else parser_->body_limit(boost::none);
    req_start_ = SteadyClock::now();
    // The bytes already read usually hold the whole header: it is parsed right here,
    // and only a header still incomplete waits for the socket.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      while (buffer_.size() > 0 && !parser_->is_header_done()) {
        size_t n = parser_->put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec || n == 0) break;
      }
      if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) return OnHeader(ec);
    }
    if (!timed) SetDeadline(SteadyClock::now() + srv_->opts.read_header_timeout);
    in_header_ = true;
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->in_header_ = false;
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return TooLarge();
    if (ec == bhttp::error::header_limit) {
      return WriteCanned("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || !parser_->got_some())
        return Finish();
      return WriteCanned("400 Bad Request", "400 Bad Request");
    }
    header_done_ = SteadyClock::now();
    if (srv_->opts.body_budget && !parser_->is_done()) {
      SetDeadline(req_start_ + srv_->opts.read_timeout);
      return ReserveBody(std::min(header_done_ + srv_->opts.body_wait, req_start_ + srv_->opts.read_timeout));
    }
    StartBody();
  }

  // The body is over the limit: the handler sees a body error, and the connection
  // ends after the reply.
  void TooLarge() {
    body_error_ = Error("http: request body too large");
    close_after_ = true;
    Dispatch();
  }

  // What a body of `length` bytes takes from the budget; more than the whole budget
  // when it could never fit.
  uint64_t BodyNeed(uint64_t length) const {
    const auto& o = srv_->opts;
    uint64_t cap = o.body_budget->Capacity();
    uint64_t cost = std::max<uint64_t>(o.body_cost, 1);
    if (o.body_slack > cap || length > (cap - o.body_slack) / cost) return cap + 1;
    return length * cost + o.body_slack;
  }

  // Takes the body's share of the budget (for a body of unknown length, the slack;
  // more as it arrives), waiting for room until give_up.
  void ReserveBody(SteadyClock::time_point give_up) {
    auto length = parser_->content_length();
    uint64_t need = BodyNeed(length ? *length : 0);
    if (need > srv_->opts.body_budget->Capacity()) {
      // Never fits: read as a body over the limit, which the handler answers.
      return TooLarge();
    }
    if (auto lease = srv_->opts.body_budget->TryLease(need)) {
      lease_ = std::move(lease);
      return StartBody();
    }
    if (SteadyClock::now() >= give_up || srv_->Stopping()) return Busy();
    waiter_.expires_after(std::chrono::milliseconds(20));
    waiter_.async_wait([self = shared_from_this(), give_up](beast::error_code ec) {
      if (self->done_) return;
      if (ec) return self->Finish();
      self->ReserveBody(give_up);
    });
  }

  // The budget has no room for this body: 503, and the connection ends.
  void Busy() { WriteCanned("503 Service Unavailable", "503 Service Unavailable: too many request bodies at once"); }

  // A body of unknown length grows its lease with every piece read; false when the
  // budget has no room for it.
  bool GrowLease() {
    uint64_t need = BodyNeed(parser_->get().body().size());
    uint64_t have = lease_->Bytes();
    if (need <= have) return true;
    if (need > srv_->opts.body_budget->Capacity()) return false;
    // In steps, so that a long body does not come back for every piece.
    uint64_t step = std::max(need - have, BodyNeed(kBodyPiece) - srv_->opts.body_slack);
    return lease_->TryGrow(step) || lease_->TryGrow(need - have);
  }

  void StartBody() {
    auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Finish();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    SetDeadline(req_start_ + srv_->opts.read_timeout);
    // A body of unknown length is read a piece at a time, its lease growing with it.
    if (lease_ && !parser_->content_length()) return ReadBodyPiece();
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }
  void ReadBodyPiece() {
    bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && !self->GrowLease()) return self->Busy();
      if (!ec && !self->parser_->is_done()) return self->ReadBodyPiece();
      self->OnBody(ec);
    });
  }
  void OnBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return TooLarge();
    if (ec == bhttp::error::header_limit)  // a trailer field too long
      return WriteCanned("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    if (ec) return Finish();
    Dispatch();
  }

  // Fills req from the parsed request; false when the request is refused (the refusal
  // is then on its way).
  bool FillRequest(Request& req) {
    auto& breq = parser_->get();
    req.method.assign(breq.method_string());
    req.target.assign(breq.target());
    req.version = breq.version();
    req.remote_addr = remote_;
    int host_count = 0;
    for (const auto& f : breq) {
      req.header.Add(f.name_string(), f.value());
      if (beast::iequals(f.name_string(), "host")) ++host_count;
    }
    if (host_count > 1) return WriteCanned("400 Bad Request", "400 Bad Request: too many Host headers"), false;
    if (host_count == 0 && req.version >= 11)
      return WriteCanned("400 Bad Request", "400 Bad Request: missing required Host header"), false;
    req.host = req.header.Get("Host");
    std::string_view target = req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      // An absolute target names the host itself, and that host is the request's.
      size_t p = target.find("://") + 3;
      size_t slash = target.find('/', p);
      size_t q = target.find('?', p);
      size_t auth_end = std::min({slash, q, target.size()});
      std::string_view authority = target.substr(p, auth_end - p);
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      req.host = std::string(authority);
      if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) target = "/";
      else target = target.substr(slash);
    }
    size_t q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    if (req.raw_path.empty() || (req.raw_path[0] != '/' && !(req.raw_path == "*" && req.method == "OPTIONS")))
      return WriteCanned("400 Bad Request", "400 Bad Request"), false;
    auto decoded = Unescape(req.raw_path, false);
    if (!decoded) return WriteCanned("400 Bad Request", "400 Bad Request"), false;
    req.path = std::move(*decoded);
    if (body_error_) req.body_error = body_error_;
    else req.body = std::move(breq.body());
    req.body_lease = std::move(lease_);
    return true;
  }

  // Runs the handler; an exception it lets out is answered 500 and ends the connection.
  void RunHandler(Request& req, Reply& reply) {
    try {
      srv_->handler(req, reply);
    } catch (const std::exception& e) {
      srv_->logger->Error("http: handler failed", {{"path", req.path}, {"error", e.what()}});
      reply.ResetForError({});
      abort_after_ = true;
    } catch (...) {
      reply.ResetForError({});
      abort_after_ = true;
    }
  }

  // A request answered on the strand keeps the time limit it was read under until
  // its reply is written or has to wait for the socket; one run by a worker has none
  // while the worker has it. Either reply then has the write limit from the handler's
  // return to be written.
  void Dispatch() {
    if (header_done_ == SteadyClock::time_point{}) header_done_ = SteadyClock::now();
    keep_alive_ = parser_->get().keep_alive() && !close_after_ && srv_->opts.keep_alive;
    // Requests the owner knows to be quick and never blocking are answered right here
    // on the connection's strand, sparing two thread hand-offs; they run in the
    // server's own context, which they do not keep past their return.
    if (srv_->opts.run_inline) {
      Request req;
      if (!FillRequest(req)) return;
      is_head_ = req.method == "HEAD";
      if (!req.IsWebSocketUpgrade() && srv_->opts.run_inline(req)) {
        req.ctx = srv_->ctx;
        Reply reply;
        RunHandler(req, reply);
        DropBody(req);
        return OnHandled(reply, ReplyDeadline(reply));
      }
      return Hand(std::make_shared<Request>(std::move(req)));
    }
    auto req = std::make_shared<Request>();
    if (!FillRequest(*req)) return;
    is_head_ = req->method == "HEAD";
    Hand(std::move(req));
  }

  // When the write of a handled reply must end: the write limit from now, or the
  // reply's own deadline when that is later.
  SteadyClock::time_point ReplyDeadline(const Reply& reply) const {
    auto limit = SteadyClock::now() + srv_->opts.write_timeout;
    return std::max(reply.WriteDeadline().value_or(limit), limit);
  }

  // Runs the request on a worker; the reply comes back to the connection's strand.
  void Hand(std::shared_ptr<Request> req) {
    ClearDeadline();
    auto [rctx, rcancel] = base::Context::WithCancel(srv_->ctx);
    req->ctx = rctx;
    auto hook = std::make_shared<UpgradeHook>();
    std::weak_ptr<Session> weak = shared_from_this();
    hook->accept = [weak](const WebSocketOptions& opts) -> Result<std::shared_ptr<WebSocketConn>> {
      auto self = weak.lock();
      if (!self) return base::Fail(Error(ErrWebSocketClosed));
      return self->AcceptWebSocket(opts);
    };
    req->upgrade = hook;
    busy_ = true;
    req_cancel_ = rcancel;
    WatchPeer();
    srv_->pool.Post([self = shared_from_this(), req = std::move(req), rcancel] {
      auto reply = std::make_shared<Reply>();
      self->RunHandler(*req, *reply);
      DropBody(*req);
      rcancel.Cancel();
      req->upgrade.reset();
      auto wd = self->ReplyDeadline(*reply);
      asio::post(self->socket_.get_executor(), [self, reply, wd] { self->OnHandled(*reply, wd); });
    });
  }

  Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(const WebSocketOptions& opts) {
    auto prom = std::make_shared<std::promise<Result<std::shared_ptr<WebSocketConn>>>>();
    auto fut = prom->get_future();
    asio::post(socket_.get_executor(), [self = shared_from_this(), prom, opts] {
      if (self->hijacked_ || self->done_ || !self->parser_) {
        prom->set_value(base::Fail(Error(ErrWebSocketClosed, "websocket: connection not available")));
        return;
      }
      self->hijacked_ = true;
      self->ClearDeadline();
      beast::error_code ig;
      self->socket_.cancel(ig);  // the peer watch must not outlive the socket's move
      StartWebSocket(self->srv_, std::move(self->socket_), self->remote_, self->parser_->release(), opts,
                     [prom](Result<std::shared_ptr<WebSocketConn>> ws) { prom->set_value(std::move(ws)); });
    });
    return fut.get();
  }

  // While a handler runs, a client that goes away cancels the request's context, so
  // that long waits of the handler end early. Bytes of a next request only end the
  // watch.
  void WatchPeer() {
    if (buffer_.size() > 0) return;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->busy_ || self->hijacked_ || self->done_) return;
      char c;
      ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->req_cancel_.Cancel();
        self->abort_after_ = true;
      } else if (n < 0) {
        self->WatchPeer();
      }
    });
  }

  void OnHandled(Reply& reply, SteadyClock::time_point write_deadline) {
    busy_ = false;
    req_cancel_ = {};
    if (!hijacked_ && !done_ && watching_) {
      beast::error_code ig;
      socket_.cancel(ig);  // ends the peer watch
    }
    watching_ = false;
    if (hijacked_) return Unregister();
    if (abort_after_ || done_) return Finish();

    bool keep = keep_alive_ && !close_after_ && !srv_->Stopping();
    write_deadline_ = write_deadline;
    write_timed_ = false;
    // A header the handler set that cannot be written (a field of 64 KiB or more)
    // fails the reply, not the I/O thread.
    try {
      if (auto file = reply.File(); file && StatusHasBody(reply.Status())) return WriteFileReply(reply, file, keep);
      WriteReply(reply, keep);
    } catch (const std::exception& e) {
      srv_->logger->Error("http: reply cannot be written", {{"error", e.what()}});
      WriteCanned("500 Internal Server Error", "500 Internal Server Error");
    }
  }

  // Writes the reply's status line and header fields into head_: the Date the reply
  // lacks, the connection's fate, and what `head` says of type and length.
  void BuildHead(const Reply& reply, ReplyHead head) {
    head.status = reply.Status();
    head.version = parser_ ? parser_->get().version() : 11;
    head.fields = &reply.SentHeader();
    std::string_view date;
    if (!head.fields->Has("Date")) date = HttpDate();
    head.date = date;
    head_.clear();
    if (AppendReplyHead(head_, head)) return;
    // The general writer, for what the short one leaves to it.
    bhttp::response<bhttp::empty_body> res;
    res.result(static_cast<unsigned>(head.status));
    res.version(head.version);
    for (const auto& [k, v] : head.fields->All()) res.insert(k, v);
    if (!head.fields->Has("Date")) res.set(bhttp::field::date, date);
    res.keep_alive(head.keep_alive);
    if (!head.content_type.empty()) res.set(bhttp::field::content_type, head.content_type);
    if (head.length_mode == ReplyHead::Length::Set) res.content_length(head.length);
    if (head.length_mode == ReplyHead::Length::Drop) res.erase(bhttp::field::content_length);
    std::ostringstream os;
    os << res.base();
    head_ = std::move(os).str();
  }

  void WriteReply(Reply& reply, bool keep) {
    ReplyHead head;
    head.keep_alive = keep;
    const Headers& h = reply.SentHeader();
    body_ = reply.TakeBody();
    std::string sniffed;
    if (StatusHasBody(reply.Status())) {
      if (!h.Has("Content-Type") && !body_.empty()) head.content_type = sniffed = ContentSniff(body_);
      if (!is_head_ || !h.Has("Content-Length")) {
        head.length_mode = ReplyHead::Length::Set;
        head.length = body_.size();
      }
      if (is_head_) body_.clear();
    } else {
      head.length_mode = ReplyHead::Length::Drop;
      body_.clear();
    }
    BuildHead(reply, head);
    SendHeadAndBody(keep);
  }

  // The reply has to wait for the socket: from now on the write limit holds.
  void TimeWrite() {
    if (write_timed_) return;
    write_timed_ = true;
    SetDeadline(write_deadline_);
  }

  // Sends head_ and body_ with one gathered write when the socket takes them at once;
  // what it cannot take yet follows as it drains.
  void SendHeadAndBody(bool keep) {
    size_t total = head_.size() + body_.size();
    size_t sent = 0;
    iovec iov[2] = {{head_.data(), head_.size()}, {body_.data(), body_.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body_.empty() ? 1 : 2;
    ssize_t n;
    do n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Finish();
    if (n > 0) sent = static_cast<size_t>(n);
    if (sent == total) return AfterReply(keep);
    TimeWrite();
    std::array<asio::const_buffer, 2> rest;
    if (sent < head_.size()) {
      rest = {asio::buffer(head_.data() + sent, head_.size() - sent), asio::buffer(body_)};
    } else {
      size_t off = sent - head_.size();
      rest = {asio::const_buffer(), asio::buffer(body_.data() + off, body_.size() - off)};
    }
    asio::async_write(socket_, rest, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      if (ec) return self->Finish();
      self->AfterReply(keep);
    });
  }

  // A reply whose body is a file: the header, then the file's bytes straight from
  // disk to the socket, a piece at a time as the client takes them. The header is
  // handed to the socket at once, marked as having more to follow, so that it leaves
  // in the same segment as the file's first bytes; only what the socket cannot take
  // right away waits for it.
  void WriteFileReply(Reply& reply, const std::shared_ptr<FileBody>& file, bool keep) {
    ReplyHead head;
    head.keep_alive = keep;
    head.length_mode = ReplyHead::Length::Set;
    head.length = static_cast<uint64_t>(file->length);
    BuildHead(reply, head);
    bool headerOnly = is_head_ || file->length == 0;
    size_t sent = 0;
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (headerOnly ? 0 : MSG_MORE);
    ssize_t n;
    do n = ::send(socket_.native_handle(), head_.data(), head_.size(), flags);
    while (n < 0 && errno == EINTR);
    if (n > 0) sent = static_cast<size_t>(n);
    if (sent == head_.size()) {
      if (headerOnly) return AfterReply(keep);
      return SendFile(file, keep);
    }
    TimeWrite();
    asio::async_write(socket_, asio::buffer(head_.data() + sent, head_.size() - sent),
                      [self = shared_from_this(), file, keep, headerOnly](beast::error_code ec, size_t) {
                        if (ec) return self->Finish();
                        if (headerOnly) return self->AfterReply(keep);
                        self->SendFile(file, keep);
                      });
  }

  void SendFile(const std::shared_ptr<FileBody>& file, bool keep) {
    if (done_) return;
    beast::error_code ec;
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
    if (ec) return Finish();
    size_t this_turn = 0;
    while (file->length > 0) {
      if (this_turn >= kFileTurn) {
        TimeWrite();
        asio::post(socket_.get_executor(), [self = shared_from_this(), file, keep] { self->SendFile(file, keep); });
        return;
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(file->length, kFileChunk));
      off_t off = static_cast<off_t>(file->offset);
      ssize_t n = ::sendfile(socket_.native_handle(), file->fd, &off, want);
      if (n > 0) {
        file->offset += n;
        file->length -= n;
        this_turn += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        TimeWrite();
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), file, keep](beast::error_code ec) {
          if (ec) return self->Finish();
          self->SendFile(file, keep);
        });
        return;
      }
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && this_turn == 0) return CopyFile(file, keep);
      // The file ended before the length announced, or the client is gone.
      return Finish();
    }
    AfterReply(keep);
  }

  // Where the file cannot be sent straight to the socket: through one bounded buffer.
  void CopyFile(const std::shared_ptr<FileBody>& file, bool keep) {
    if (done_) return;
    if (!chunk_) chunk_ = std::make_unique<std::array<char, 65536>>();
    size_t want = static_cast<size_t>(std::min<int64_t>(file->length, chunk_->size()));
    ssize_t n;
    do n = ::pread(file->fd, chunk_->data(), want, static_cast<off_t>(file->offset));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return Finish();
    file->offset += n;
    file->length -= n;
    TimeWrite();
    asio::async_write(socket_, asio::buffer(chunk_->data(), static_cast<size_t>(n)),
                      [self = shared_from_this(), file, keep](beast::error_code ec, size_t) {
                        if (ec) return self->Finish();
                        if (file->length == 0) return self->AfterReply(keep);
                        self->CopyFile(file, keep);
                      });
  }

  // The reply is out: the connection waits for the next request or ends.
  void AfterReply(bool keep) {
    if (!keep) return LingerClose();
    parser_.reset();
    header_done_ = {};
    body_error_.reset();
    lease_.reset();
    WaitIdle();
  }

  void WriteCanned(std::string_view status_line, std::string_view body) {
    // What the client still sends is dropped unread; what was read goes before the
    // lease that paid for it (see DropBody).
    if (parser_) std::string().swap(parser_->get().body());
    lease_.reset();
    auto text = std::make_shared<std::string>();
    *text = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n", status_line);
    for (const auto& [k, v] : srv_->opts.fixed_headers) *text += fmt::format("{}: {}\r\n", k, v);
    *text += fmt::format("\r\n{}", body);
    SetDeadline(SteadyClock::now() + srv_->opts.write_timeout);
    asio::async_write(socket_, asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, size_t) {
      if (ec) return self->Finish();
      self->LingerClose();
    });
  }

  // After a reply that ends the connection, read and drop what the client still
  // sends for a moment, so that it sees the reply instead of a reset.
  void LingerClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Finish();
    // A client refused early (a body over the limit is refused from its length alone)
    // may still be sending a large body; it gets the whole read time to finish, so its
    // reply is not lost to a reset when the socket closes under it.
    SetDeadline(SteadyClock::now() + srv_->opts.read_timeout);
    Drain();
  }
  void Drain() {
    if (!drain_) drain_ = std::make_unique<std::array<char, 65536>>();
    socket_.async_read_some(asio::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->done_) return self->Finish();
      self->Drain();
    });
  }

  void Finish() {
    if (done_) return;
    done_ = true;
    ClearDeadline();
    waiter_.cancel();
    lease_.reset();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    Unregister();
  }
  void Unregister() {
    done_ = true;
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
    srv_->cv.notify_all();
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  tcp::socket socket_;
  // The connection's time limit (max: none); the strand's own copy decides, since a
  // cut the scheduler hands on may arrive after the limit moved.
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  base::Scheduler::Timer timer_;
  asio::steady_timer waiter_;  // paces the wait for room in the body budget
  std::shared_ptr<base::MemoryLease> lease_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<std::array<char, 65536>> drain_;
  std::unique_ptr<std::array<char, 65536>> chunk_;
  std::string head_;  // the reply's status line and header fields, while it is written
  std::string body_;  // the reply's body, while it is written
  std::string remote_;
  SteadyClock::time_point req_start_{};
  SteadyClock::time_point header_done_{};
  SteadyClock::time_point write_deadline_{};  // the reply's, while it is written
  bool write_timed_ = false;                  // and whether it is in force
  std::optional<Error> body_error_;
  base::Context::CancelHandle req_cancel_;
  bool watching_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool is_head_ = false;
  bool idle_ = false;
  bool in_header_ = false;
  bool busy_ = false;
  bool hijacked_ = false;
  std::atomic<bool> abort_after_{false};
  bool done_ = false;
};

}  // namespace

void StartSession(const std::shared_ptr<HttpServer::Impl>& srv, tcp::socket sock) {
  std::make_shared<Session>(srv, std::move(sock))->Start();
}

}  // namespace velmora::web
