// The transport: Boost.Beast sessions on a few I/O threads, handlers on workers.
//
// Every socket belongs to one session (or, once taken over, one WebSocket) and is
// touched only on that object's strand. Time limits work as Go's http.Server does:
// a new connection has the header limit from its acceptance; a kept-alive one waits
// up to the idle limit for the first byte of its next request, then the header
// limit applies; the whole request must be read within the read limit and the reply
// written within the write limit, both counted from the start of the request.
#include "httpapi/httpserver.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <array>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "base/strings.h"
#include "base/timeutil.h"
#include "httpapi/websocket.h"

namespace velmora::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using base::Error;
using base::Result;
using base::Status;

// Carries the takeover call from Session to Reply::AcceptWebSocket. Dispatch fills accept with a
// closure that holds the session weakly, and the hook is dropped from the request as soon as the
// handler returns, so a request kept longer can no longer take the connection over.
struct UpgradeHook {
  std::function<Result<std::shared_ptr<WebSocketConn>>()> accept;
};

// ---------------------------------------------------------------------------
// Listener

Listener::~Listener() {
  // A negative descriptor means the object owns nothing, the state that a move or Release leaves
  // behind.
  if (fd_ >= 0) ::close(fd_);
}
Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_), host_(std::move(o.host_)) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this test a self-assignment would close the very descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    host_ = std::move(o.host_);
    o.fd_ = -1;
  }
  return *this;
}
// Ownership passes to the caller, who must close the descriptor from here on; the destructor then
// has nothing to do. Address still works, since host and port stay.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}
std::string Listener::Address() const {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // with port 8080 gives "[::1]:8080".
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}

// Takes numeric addresses and the name "localhost" only, because inet_pton resolves no names; an
// empty host is refused as invalid too. With port 0 the kernel picks a free port, which is read
// back at the end.
Result<Listener> Listener::Listen(std::string_view host, int port) {
  std::string h(host);
  // Built before "localhost" is replaced below, so error texts show the host as the caller gave
  // it.
  std::string addr = h.find(':') != std::string::npos ? fmt::format("[{}]:{}", h, port) : fmt::format("{}:{}", h, port);
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(fmt::format("listen tcp {}: {}: {}", addr, op, base::ToLower(std::strerror(err))));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (h.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) return base::Fail(fmt::format("listen tcp {}: invalid address", addr));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (h == "localhost") h = "127.0.0.1";
    if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return base::Fail(fmt::format("listen tcp {}: invalid address", addr));
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved first because close may overwrite it before the message is built.
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  sockaddr_storage got{};
  socklen_t glen = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &glen);
  Listener l;
  l.fd_ = fd;
  l.host_ = h;
  // The port comes from the bound socket, not from the argument, so that a request for port 0
  // yields the real number.
  l.port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  return l;
}

// ---------------------------------------------------------------------------
// Worker pool. A few warm workers take tasks from one queue; a worker that finishes
// a task takes the next one without sleeping, so a loaded server answers many
// requests per wake-up instead of waking a thread for each. Handlers may block
// (database, outside services, long waits), so when queued tasks see no task finish
// for a moment, every worker is taken to be waiting and new ones are started for
// what is queued, up to the limit. Started workers stay.

namespace {

// Everything that changes after construction is guarded by mu_. Tasks run without the lock, so
// they may post further tasks.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(max > 0 ? max : 1) {
    unsigned hw = std::thread::hardware_concurrency();
    // An unknown CPU count is taken as 4, the result is held between 2 and 8, and the pool's limit
    // has the last word: 16 CPUs with a limit of 3 give 8, then 3.
    warm_ = std::clamp<int>(hw == 0 ? 4 : static_cast<int>(hw), 2, 8);
    warm_ = std::min(warm_, max_);
  }
  ~WorkerPool() { Stop(); }

  // A queued task is picked up in one of three ways: a sleeping worker is woken, a new warm worker
  // is started, or a busy worker takes it when done, with the monitor watching for a stall. After
  // Stop a posted task is dropped without being run.
  void Post(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    if (stopped_) return;
    q_.push_back(std::move(fn));
    // idle_ still counts workers that were notified but have not yet got the lock back.
    // Subtracting the pending wakes keeps two posts from relying on one sleeper: with idle_ 1 and
    // wakes_pending_ 1, the second post goes on to the steps below.
    if (idle_ > wakes_pending_) {
      ++wakes_pending_;
      lk.unlock();
      work_cv_.notify_one();
      return;
    }
    if (static_cast<int>(workers_.size()) < warm_) {
      StartWorkerLocked();
      return;
    }
    // Every worker is taken: make sure someone watches whether they still finish.
    if (!monitor_.joinable()) {
      monitor_ = std::thread([this] { Monitor(); });
    } else if (monitor_sleeping_) {
      // The flag is cleared by the waker because it is the condition the monitor waits on. A
      // monitor already in its timed wait needs no signal; it looks at the queue again by itself.
      monitor_sleeping_ = false;
      lk.unlock();
      monitor_cv_.notify_one();
    }
  }

  // Ends the pool and waits for its threads; a second call returns at once. It must not be called
  // from a pool thread, which would then join itself.
  void Stop() {
    std::vector<std::thread> ws;
    std::thread mon;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      // What is queued still runs: its request is answered (or sees its context
      // cancelled) before the workers end.
      if (q_.size() > 0 && workers_.empty() && max_ > 0) StartWorkerLocked();
      // The threads are moved out so that they can be joined without mu_, which they need in order
      // to drain the queue and leave.
      ws.swap(workers_);
      mon.swap(monitor_);
    }
    work_cv_.notify_all();
    monitor_cv_.notify_all();
    for (auto& t : ws)
      if (t.joinable()) t.join();
    if (mon.joinable()) mon.join();
  }

 private:
  // How long the monitor waits for some task to finish before it takes the workers to be blocked.
  static constexpr auto kStall = std::chrono::milliseconds(3);

  void StartWorkerLocked() { workers_.emplace_back([this] { Run(); }); }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      // The queue is looked at before stopped_, which is what lets tasks queued before Stop still
      // run.
      if (!q_.empty()) {
        auto fn = std::move(q_.front());
        q_.pop_front();
        ++busy_;
        lk.unlock();
        fn();
        fn = nullptr;  // whatever the task holds goes before the lock is taken
        lk.lock();
        --busy_;
        ++finished_;
        continue;
      }
      if (stopped_) return;
      ++idle_;
      // Waits for a wake that was handed out, not for a filled queue. A busy worker may have taken
      // the task in the meantime; the woken one then finds the queue empty and goes back to sleep.
      work_cv_.wait(lk, [&] { return wakes_pending_ > 0 || stopped_; });
      --idle_;
      if (wakes_pending_ > 0) --wakes_pending_;
    }
  }

  // Starts workers while queued tasks wait behind workers that all stopped
  // finishing tasks. Sleeps without a time limit while nothing is queued.
  void Monitor() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      if (q_.empty()) {
        // Set under the lock before waiting, so that a Post which follows sees it and wakes the
        // monitor.
        monitor_sleeping_ = true;
        monitor_cv_.wait(lk, [&] { return !monitor_sleeping_ || stopped_; });
        continue;
      }
      // A snapshot to compare after the pause: if the count has moved, at least one worker is
      // still getting through tasks and no thread is added.
      uint64_t seen = finished_;
      monitor_cv_.wait_for(lk, kStall, [&] { return stopped_; });
      if (stopped_) return;
      // Only workers that are all inside a task and finish none count as stuck;
      // woken ones that have not run yet are merely late.
      if (q_.empty() || finished_ != seen || busy_ < static_cast<int>(workers_.size())) continue;
      // One round at most doubles the pool, so a short stall does not start a thread for each
      // queued task. With 4 workers and 10 tasks queued it adds 4, and the next stalled round can
      // add up to 8, always within max_.
      int want = std::min(static_cast<int>(q_.size()), std::max(static_cast<int>(workers_.size()), 1));
      while (want-- > 0 && static_cast<int>(workers_.size()) < max_) StartWorkerLocked();
    }
  }

  const int max_;
  int warm_ = 2;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable monitor_cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> workers_;
  std::thread monitor_;
  int idle_ = 0;           // workers waiting for work
  int wakes_pending_ = 0;  // of those, how many were told to get up
  int busy_ = 0;           // workers inside a task
  bool monitor_sleeping_ = false;
  uint64_t finished_ = 0;
  bool stopped_ = false;
};

}  // namespace

namespace {

class Session;
class WsConnImpl;

}  // namespace

// State shared by the accept loop, the sessions and the public methods. Sessions hold it strongly
// and WebSockets weakly, so an open session keeps it alive while a connection kept by a handler
// does not. mu guards the acceptor, both maps and serving.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HandlerFunc handler;
  ServerOptions opts;
  base::LoggerPtr logger;
  // Shared because the I/O threads and each WebSocket hold it as well; a socket must not outlive
  // the context it was made on.
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  // Keeps run() from returning while no operation is pending. The destructor drops it to let the
  // I/O threads end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  WorkerPool pool;
  base::Context ctx = base::Context::Background();
  base::Context::CancelHandle cancel;

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Keyed by object address. The entries are weak, so what keeps a session alive is its pending
  // operations, not this registry.
  std::map<void*, std::weak_ptr<Session>> sessions;
  std::map<void*, std::weak_ptr<WsConnImpl>> sockets;
  bool serving = false;
  // Written under mu; read without it on every request.
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  Impl(HandlerFunc h, ServerOptions o, base::LoggerPtr l)
      : handler(std::move(h)), opts(std::move(o)), logger(l ? l : base::Logger::Discard()), pool(opts.max_workers) {
    KeepFreedMemory();
    // The context of each request derives from this one, which is how a single cancel in Close
    // reaches all running handlers.
    auto [c, h2] = base::Context::WithCancel(opts.base_context);
    ctx = c;
    cancel = h2;
    work.emplace(ioc->get_executor());
    // More I/O threads than CPUs the process may run on only take turns with each
    // other, and a connection whose thread waits for its turn waits a time slice.
    int n = std::min(opts.io_threads > 0 ? opts.io_threads : 1, UsableCpus());
    for (int i = 0; i < n; ++i) io_threads.emplace_back([ioc = ioc] { ioc->run(); });
  }

  // A reply body is built on a worker and freed on an I/O thread. With glibc's
  // default trim limit (128 KB) freeing a few file-sized bodies hands the worker
  // arena's top back to the kernel, and the next request faults every page in
  // again: half the CPU of a busy one-core server went to that. A higher limit
  // keeps a few megabytes per arena mapped instead. Process-wide, set once.
  static void KeepFreedMemory() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_TRIM_THRESHOLD, 8 << 20); });
  }

  static int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only CPUs this process may use. If it cannot be read, 65536 is
    // returned, so that the minimum taken by the caller leaves the configured number as it is.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1 << 16;
    return std::max(CPU_COUNT(&set), 1);
  }

  // Read without mu, so a session may just miss a flag that is being set. Shutdown makes up for
  // that by asking idle sessions again every 10 ms.
  bool Stopping() const { return shutting_down.load(std::memory_order_relaxed) || closed.load(std::memory_order_relaxed); }
  void DoAccept();
  void CloseAll();
  void Join();
};

namespace {

const char* kBadRequestHead = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";

std::string ContentSniff(std::string_view body) {
  // The few signatures that matter for our own replies; everything that is valid
  // text is plain text, the rest is opaque bytes.
  std::string_view head = body.substr(0, 512);
  // Leading white space is skipped only for the HTML tags; the binary signatures below must stand
  // at the very first byte.
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  // 16 bytes suffice: the longest tag, "<!doctype html", has 14, and one more is needed for the
  // character after it.
  std::string lower = base::ToLower(head.substr(i, 16));
  for (const char* sig : {"<!doctype html", "<html", "<head", "<script", "<body", "<table", "<div", "<p", "<h1", "<a", "<style", "<title", "<iframe", "<font", "<b", "<br", "<!--"}) {
    std::string_view s(sig);
    // The tag must be followed by a space or ">", so "<p>hi" is HTML while "<pre>" does not match
    // "<p". It also makes the order of the list irrelevant, as with "<b" and "<br".
    if (lower.size() > s.size() && lower.compare(0, s.size(), s) == 0 &&
        (lower[s.size()] == ' ' || lower[s.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  // The length is given because the signature begins with a zero byte. Built from a plain C string
  // the view would be empty, and every body would match.
  if (head.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  // Control bytes other than tab, line feed, carriage return, form feed and escape mean binary.
  // Bytes from 0x80 up pass as text and are not checked to be valid UTF-8.
  for (unsigned char c : head)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) ) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// HTTP allows no body with 1xx, 204 and 304; OnHandled uses this to leave out the body, its type
// and its length.
bool StatusHasBody(int s) { return !(s < 200 || s == 204 || s == 304); }

// The Date header changes once a second; format it once a second per thread.
std::string HttpDate() {
  // One copy per thread needs no lock, and -1 forces the text to be made on the first call.
  thread_local int64_t last = -1;
  thread_local std::string text;
  auto now = base::Now();
  int64_t sec = base::UnixSeconds(now);
  if (sec != last) {
    text = base::FormatTime(now, "%a, %d %b %Y %H:%M:%S GMT", base::Zone::UTC);
    last = sec;
  }
  return text;
}

// ---------------------------------------------------------------------------
// WebSocket connection

class WsConnImpl : public WebSocketConn, public std::enable_shared_from_this<WsConnImpl> {
 public:
  // Read, Write, Close and Abort may be called from other threads; they reach ws_ only by posting
  // to its strand, and mu_ guards what Read shares with it. The object must be owned by a
  // shared_ptr, as each pending operation holds a reference to it.
  WsConnImpl(std::shared_ptr<asio::io_context> ioc, std::weak_ptr<HttpServer::Impl> srv, tcp::socket sock,
             std::string remote)
      : ioc_(std::move(ioc)), srv_(std::move(srv)), ws_(std::move(sock)), remote_(std::move(remote)) {}

  ~WsConnImpl() override = default;

  // Runs on the strand.
  void Accept(bhttp::request<bhttp::string_body> req, std::function<void(beast::error_code)> done) {
    bws::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // After the handshake no time limit applies and no pings are sent, so a silent connection
    // stays open until either side ends it.
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // A message above 64 MiB makes the read fail, which ends the connection through DoRead.
    ws_.read_message_max(64ull << 20);
    req_ = std::move(req);
    ws_.async_accept(req_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
      // Reading starts before success is reported, so messages sent right after the handshake are
      // collected in the inbox. A standing read is also what lets Beast answer pings and notice a
      // close while nobody is in Read.
      if (!ec) self->DoRead();
      else self->Shut(Error(ErrWebSocketClosed, "websocket: handshake failed: " + ec.message()));
      done(ec);
    });
  }

  // Blocks the calling thread until a message is there, the connection is closed or ctx is done,
  // and prefers them in that order: messages that arrived before a close are still handed out.
  Result<WebSocketMessage> Read(const base::Context& ctx) override {
    // The callback takes mu_ before it notifies, so a cancel cannot slip in between the test of
    // the condition and the start of the wait. It is registered before mu_ is taken here because
    // it locks mu_ itself.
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
      // Reading stops at 64 queued messages and resumes once a pop leaves 31, so it does not
      // switch on and off with each message. Clearing paused_ under the lock makes sure that only
      // one caller restarts the read.
      if (paused_ && inbox_.size() < kInboxMax / 2) {
        paused_ = false;
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
      }
    } else if (closed_) {
      out = base::Fail(err_ ? *err_ : Error(ErrWebSocketClosed));
    } else {
      out = base::Fail(*ctx.Err());
    }
    // The lock goes first because the callback needs it; if removal has to wait for a running
    // callback, holding mu_ would block both.
    lk.unlock();
    ctx.RemoveCallback(id);
    return out;
  }

  // Queues the message on the strand and blocks until it is written, has failed or has timed out;
  // the timeout includes waiting behind earlier messages. It must not be called on the
  // connection's strand, which has to be free to do the write.
  Status Write(std::string data, bool binary, std::chrono::milliseconds timeout) override {
    // Shared by the caller and the strand, because the data must stay in place until the socket
    // operation ends, even if the caller has given up by then.
    auto w = std::make_shared<Pending>();
    w->data = std::move(data);
    w->binary = binary;
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(err_ ? *err_ : Error(ErrWebSocketClosed));
    }
    asio::post(ws_.get_executor(), [self = shared_from_this(), w] {
      // Tested again here since the connection may have ended after the check above. A message
      // queued after Shut would leave its writer waiting for the whole timeout.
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
      // A timed-out message may be partly sent, and nothing else can follow half a frame, so the
      // whole connection is ended.
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
        self->Shut(Error(ErrWebSocketClosed, "websocket: write timed out"));
      });
      return base::Fail(Error(ErrWebSocketClosed, "websocket: write timed out"));
    }
    return w->result;
  }

  // Returns at once. Readers and writers see the connection as closed as soon as the posted step
  // runs, while the closing handshake goes on; its end, good or bad, leads to Shut.
  void Close(int code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      if (self->closing_ || self->shut_) return;
      self->closing_ = true;
      {
        std::lock_guard lk(self->mu_);
        self->closed_ = true;
        // The first cause is kept, here and in Shut, so later failures do not hide why the
        // connection ended.
        if (!self->err_) self->err_ = Error(ErrWebSocketClosed);
        self->cv_.notify_all();
      }
      bws::close_reason cr(static_cast<bws::close_code>(code), reason);
      self->ws_.async_close(cr, [self](beast::error_code) { self->Shut(Error(ErrWebSocketClosed)); });
    });
  }

  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Stays 0 unless the peer sent a close frame; a connection that simply breaks leaves no code.
  int PeerCloseCode() const override { return peer_code_.load(); }
  std::string RemoteAddr() const override { return remote_; }

  // Ends the connection at once (server close). Any thread.
  void Abort() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Shut(Error(ErrWebSocketClosed, "websocket: server closed")); });
  }

  auto Executor() { return ws_.get_executor(); }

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

  // Exactly one read is outstanding at a time: each completion starts the next, except when the
  // inbox is full, and then Read posts the restart to this strand.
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
      // One read delivers one whole message. Without this the next message would be appended to
      // the old bytes.
      self->rbuf_.consume(self->rbuf_.size());
      bool pause = false;
      {
        std::lock_guard lk(self->mu_);
        self->inbox_.push_back(std::move(m));
        self->cv_.notify_all();
        // With no read outstanding, TCP flow control holds the sender back, so a slow reader costs
        // at most 64 stored messages.
        if (self->inbox_.size() >= kInboxMax) {
          self->paused_ = true;
          pause = true;
        }
      }
      if (!pause) self->DoRead();
    });
  }

  // Beast allows only one write at a time. The front of outq_ is sent and its completion calls
  // back in here, with writing_ staying true so that Write does not start a second chain.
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
    // May be reached from a failed read, a failed or timed-out write, Close and Abort; only the
    // first call does anything.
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
    // Releases each caller still blocked in Write, instead of leaving them to their timeouts.
    for (auto& w : outq_) Complete(w, base::Fail(e));
    outq_.clear();
    // mu_ has been released by now, so it is never held together with the server's lock. The
    // server itself may already be gone, in which case there is no registry to leave.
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

// ---------------------------------------------------------------------------
// HTTP session

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The timer takes the socket's executor, so its callbacks run on the same strand as reads and
  // writes and the plain flags need no lock. remote_ stays empty if the peer has already gone.
  Session(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock)
      : srv_(std::move(srv)), socket_(std::move(sock)), timer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                            : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    // Sends small replies immediately instead of holding them back to be merged with later data.
    socket_.set_option(tcp::no_delay(true), ec);
  }

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      {
        std::lock_guard lk(self->srv_->mu);
        // The flags are read under the same lock that guards registration. So either the server,
        // on stopping, finds this session in the map, or the session sees the flag here; none
        // slips between.
        if (self->srv_->shutting_down || self->srv_->closed) {
          beast::error_code ec;
          self->socket_.close(ec);
          return;
        }
        self->srv_->sessions[self.get()] = self;
      }
      self->SetDeadline(SteadyClock::now() + self->srv_->opts.read_header_timeout);
      self->ReadHeader();
    });
  }

  // Any thread: end the connection if it is between requests.
  void CloseIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->done_ || self->busy_) return;
      // Also ends a connection that has not sent a byte of its request yet. Once part of a header
      // has arrived, the request is read and answered.
      if (self->idle_ || (self->in_header_ && self->parser_ && !self->parser_->got_some() && self->buffer_.size() == 0))
        self->Finish();
    });
  }
  // Any thread: end the connection now.
  void Abort() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      // While a handler runs, the socket is only shut down and the session kept, because the
      // result still comes back to it. OnHandled then sees abort_after_ and finishes without a
      // reply.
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
    // Re-arming cancels the old wait, but one that has already expired may be queued without an
    // error. Its number is then out of date, say 5 against a current 6, and it is ignored instead
    // of cutting the connection.
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_ || self->done_) return;
      // The time limit passed: cut the connection; pending operations fail.
      beast::error_code ig;
      self->socket_.shutdown(tcp::socket::shutdown_both, ig);
      self->socket_.close(ig);
    });
  }
  void ClearDeadline() {
    ++timer_gen_;
    timer_.cancel();
  }

  void WaitIdle() {
    // Such bytes have already left the kernel, so waiting for the socket to become readable would
    // not notice them.
    if (buffer_.size() > 0) {  // a pipelined request is already here
      SetDeadline(SteadyClock::now() + srv_->opts.read_header_timeout);
      ReadHeader();
      return;
    }
    if (srv_->Stopping()) return Finish();
    idle_ = true;
    SetDeadline(SteadyClock::now() + srv_->opts.idle_timeout);
    // Waits for readability without consuming anything, which is how the idle limit ends at the
    // first byte. A client that closes also wakes it, and the end of stream is then found by
    // ReadHeader.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->idle_ = false;
      if (ec || self->done_) return self->Finish();
      self->SetDeadline(SteadyClock::now() + self->srv_->opts.read_header_timeout);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    // A Beast parser handles a single message, so each request gets a new one; buffer_ stays, as
    // it may hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.max_header_bytes));
    parser_->body_limit(srv_->opts.body_limit);
    // The base for the read limit set in ReadBody. For a first request it is the start of the
    // connection's reading, for a later one the arrival of its first byte.
    req_start_ = SteadyClock::now();
    in_header_ = true;
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->in_header_ = false;
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    // A declared length above the limit is reported before any body is read. The handler still
    // runs, with body_error set, so it can word the reply; the connection must close afterwards
    // because the unread body is still in the stream.
    if (ec == bhttp::error::body_limit) {
      body_error_ = Error("http: request body too large");
      close_after_ = true;
      return Dispatch();
    }
    if (ec == bhttp::error::header_limit) {
      return WriteCanned("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    }
    if (ec) {
      // A client that left, or that sent nothing at all, gets no reply. What remains is malformed
      // input, which is answered with 400.
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || !parser_->got_some())
        return Finish();
      return WriteCanned("400 Bad Request", "400 Bad Request");
    }
    header_done_ = SteadyClock::now();
    auto& req = parser_->get();
    // Such a client holds its body back until it is told to go on, so reading at once would stall.
    // A request without a body is already complete and needs no interim reply.
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      // Static because the asynchronous write refers to the text after this function has returned.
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
    // Counted from the start of the request, so the time used by the header is gone: with a limit
    // of 30 s and a header that took 3 s, the body has 27 s.
    SetDeadline(req_start_ + srv_->opts.read_timeout);
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) {
        self->body_error_ = Error("http: request body too large");
        self->close_after_ = true;
        return self->Dispatch();
      }
      if (ec) return self->Finish();
      self->Dispatch();
    });
  }

  // Turns the parsed message into a Request, answers malformed ones itself, and then runs the
  // handler either right here or on a worker. In both cases the result goes to OnHandled on this
  // strand.
  void Dispatch() {
    ClearDeadline();
    // Still unset when the header was refused for its declared body size, since OnHeader then
    // leaves early. OnHandled clears it again after each reply.
    if (header_done_ == SteadyClock::time_point{}) header_done_ = SteadyClock::now();
    auto& breq = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(breq.method_string());
    req->target = std::string(breq.target());
    req->version = breq.version();
    req->remote_addr = remote_;
    int host_count = 0;
    for (const auto& f : breq) {
      req->header.Add(std::string(f.name_string()), std::string(f.value()));
      if (beast::iequals(f.name_string(), "host")) ++host_count;
    }
    if (host_count > 1) return WriteCanned("400 Bad Request", "400 Bad Request: too many Host headers");
    // Beast writes HTTP/1.1 as 11, so only older requests may come without a Host header.
    if (host_count == 0 && req->version >= 11) return WriteCanned("400 Bad Request", "400 Bad Request: missing required Host header");
    req->host = req->header.Get("Host");
    std::string_view target = req->target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      // An absolute target names the host itself, and that host is the request's.
      size_t p = target.find("://") + 3;
      size_t slash = target.find('/', p);
      size_t q = target.find('?', p);
      size_t auth_end = std::min({slash, q, target.size()});
      std::string_view authority = target.substr(p, auth_end - p);
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      req->host = std::string(authority);
      if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) target = "/";
      else target = target.substr(slash);
    }
    size_t q = target.find('?');
    req->raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
    // Accepts paths and the "*" of OPTIONS. A target such as "host:443", as CONNECT sends it, is
    // answered with 400.
    if (req->raw_path.empty() || (req->raw_path[0] != '/' && !(req->raw_path == "*" && req->method == "OPTIONS")))
      return WriteCanned("400 Bad Request", "400 Bad Request");
    auto decoded = Unescape(req->raw_path, false);
    if (!decoded) return WriteCanned("400 Bad Request", "400 Bad Request");
    req->path = std::move(*decoded);
    if (body_error_) req->body_error = body_error_;
    else req->body = std::move(breq.body());
    keep_alive_ = breq.keep_alive() && !close_after_;
    is_head_ = req->method == "HEAD";
    auto [rctx, rcancel] = base::Context::WithCancel(srv_->ctx);
    req->ctx = rctx;
    auto hook = std::make_shared<UpgradeHook>();
    // Weak, so that a hook held somewhere does not keep the session and its socket alive.
    std::weak_ptr<Session> weak = shared_from_this();
    hook->accept = [weak]() -> Result<std::shared_ptr<WebSocketConn>> {
      auto self = weak.lock();
      if (!self) return base::Fail(Error(ErrWebSocketClosed));
      return self->AcceptWebSocket();
    };
    req->upgrade = hook;
    // From here until OnHandled the session counts as in use: CloseIfIdle leaves it alone and
    // Abort does not close the socket.
    busy_ = true;
    req_cancel_ = rcancel;
    // Runs from the end of the header, so the handler's own time is part of it: with a limit of 60
    // s, a handler that takes 50 s leaves 10 s for sending. A deadline set on the reply takes its
    // place.
    auto deadline = header_done_ + srv_->opts.write_timeout;
    // May run on a worker, so of the session's changing state it touches only abort_after_, which
    // is atomic for this reason.
    auto run = [self = shared_from_this(), req, rcancel, deadline]() -> std::pair<std::shared_ptr<Reply>, SteadyClock::time_point> {
      auto reply = std::make_shared<Reply>();
      try {
        self->srv_->handler(*req, *reply);
      } catch (const std::exception& e) {
        self->srv_->logger->Error("http: handler failed", {{"path", req->path}, {"error", e.what()}});
        reply->ResetForError({});
        // After an exception no reply is sent at all; OnHandled sees the flag and cuts the
        // connection.
        self->abort_after_ = true;
      } catch (...) {
        reply->ResetForError({});
        self->abort_after_ = true;
      }
      // Whatever the handler started under this context and left running is told to end.
      rcancel.Cancel();
      req->upgrade.reset();
      return {reply, reply->WriteDeadline().value_or(deadline)};
    };
    // Requests the owner knows to be quick and never blocking are answered right
    // here on the connection's strand, sparing two thread hand-offs.
    if (srv_->opts.run_inline && !req->IsWebSocketUpgrade() && srv_->opts.run_inline(*req)) {
      auto [reply, wd] = run();
      return OnHandled(reply, wd);
    }
    WatchPeer();
    srv_->pool.Post([self = shared_from_this(), run = std::move(run)] {
      auto [reply, wd] = run();
      // Socket and flags belong to the strand, so the worker only hands the result back.
      asio::post(self->socket_.get_executor(), [self, reply, wd] { self->OnHandled(reply, wd); });
    });
  }

  // Called on the worker that runs the handler, and blocks it until the handshake has ended. The
  // posted part moves the socket into a WsConnImpl, after which this session must not use it.
  Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket() {
    auto prom = std::make_shared<std::promise<Result<std::shared_ptr<WebSocketConn>>>>();
    auto fut = prom->get_future();
    asio::post(socket_.get_executor(), [self = shared_from_this(), prom] {
      if (self->hijacked_ || self->done_ || !self->parser_) {
        prom->set_value(base::Fail(Error(ErrWebSocketClosed, "websocket: connection not available")));
        return;
      }
      // Tells OnHandled that there is no reply to write and no socket left to close.
      self->hijacked_ = true;
      self->ClearDeadline();
      beast::error_code ig;
      self->socket_.cancel(ig);  // the peer watch must not outlive the socket's move
      auto ws = std::make_shared<WsConnImpl>(self->srv_->ioc, self->srv_, std::move(self->socket_), self->remote_);
      {
        // As in Start, registering and testing closed under one lock leaves no gap: CloseAll
        // either finds the socket or it is aborted here. Abort merely posts, so it does not ask
        // for mu again.
        std::lock_guard lk(self->srv_->mu);
        self->srv_->sockets[ws.get()] = ws;
        if (self->srv_->closed) ws->Abort();
      }
      ws->Accept(self->parser_->release(), [ws, prom](beast::error_code ec) {
        if (ec) prom->set_value(base::Fail(Error(ErrWebSocketClosed, "websocket: handshake failed: " + ec.message())));
        else prom->set_value(std::shared_ptr<WebSocketConn>(ws));
      });
    });
    return fut.get();
  }

  // While a handler runs, a client that goes away cancels the request's context, so
  // that long waits of the handler end early. Bytes of a next request only end the
  // watch.
  void WatchPeer() {
    // Bytes of a next request are already here, so readability would say nothing about the client
    // leaving.
    if (buffer_.size() > 0) return;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->busy_ || self->hijacked_ || self->done_) return;
      char c;
      // Peeking leaves the byte for the next parser. A result of 0 is the end of the stream, so a
      // client that shuts down only its sending side counts as gone too; a positive one is a next
      // request and ends the watch; EAGAIN means a false alarm, and the watch starts again.
      ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->req_cancel_.Cancel();
        self->abort_after_ = true;
      } else if (n < 0) {
        self->WatchPeer();
      }
    });
  }

  void OnHandled(const std::shared_ptr<Reply>& reply, SteadyClock::time_point write_deadline) {
    busy_ = false;
    req_cancel_ = {};
    if (!hijacked_ && !done_ && watching_) {
      beast::error_code ig;
      socket_.cancel(ig);  // ends the peer watch
    }
    watching_ = false;
    // Tested before the other cases because the socket has moved to the WebSocket; Finish would
    // act on one that is no longer ours.
    if (hijacked_) return Unregister();
    if (abort_after_ || done_) return Finish();
    // The handler used up the whole write limit, so the connection is cut without a reply.
    if (SteadyClock::now() >= write_deadline) return Finish();

    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    int status = reply->Status();
    res->result(static_cast<unsigned>(status));
    res->version(parser_ ? parser_->get().version() : 11);
    const Headers& h = reply->SentHeader();
    // insert adds fields next to each other where set would replace them, so repeated ones such as
    // Set-Cookie all survive.
    for (const auto& [k, v] : h.All()) res->insert(k, v);
    if (!h.Has("Date")) res->set(bhttp::field::date, HttpDate());
    std::string body = reply->TakeBody();
    if (StatusHasBody(status)) {
      if (!h.Has("Content-Type") && !body.empty()) res->set(bhttp::field::content_type, ContentSniff(body));
      // A HEAD reply carries the length its body would have had but not the body, and a length set
      // by the handler is kept. For other methods the real size replaces it.
      if (is_head_) {
        if (!h.Has("Content-Length")) res->content_length(body.size());
      } else {
        res->content_length(body.size());
        res->body() = std::move(body);
      }
    } else {
      res->erase(bhttp::field::content_length);
    }
    // While the server stops, each finished reply also ends its connection, which is how busy
    // connections drain during Shutdown.
    bool keep = keep_alive_ && !close_after_ && !srv_->Stopping();
    res->keep_alive(keep);
    SetDeadline(write_deadline);
    // The callback holds res because the write reads from it until it completes.
    bhttp::async_write(socket_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec) return self->Finish();
      if (!keep) return self->LingerClose();
      self->ClearDeadline();
      // The state of this request is cleared before WaitIdle, which may start reading a pipelined
      // one at once.
      self->parser_.reset();
      self->header_done_ = {};
      self->body_error_.reset();
      self->WaitIdle();
    });
  }

  // Answers requests that never reach the handler. No Content-Length is sent; the client knows the
  // end of the body by the close of the connection.
  void WriteCanned(std::string_view status_line, std::string_view body) {
    auto text = std::make_shared<std::string>();
    *text = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n", status_line);
    for (const auto& [k, v] : FrameHeaders()) *text += fmt::format("{}: {}\r\n", k, v);
    *text += fmt::format("\r\n{}", body);
    (void)kBadRequestHead;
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
    // One limit for the whole drain: Drain does not renew it, so a client that keeps sending is
    // cut after 5 seconds.
    SetDeadline(SteadyClock::now() + std::chrono::seconds(5));
    Drain();
  }
  void Drain() {
    // Allocated on first use, so only sessions that linger pay for the 64 KB.
    if (!drain_) drain_ = std::make_unique<std::array<char, 65536>>();
    socket_.async_read_some(asio::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->done_) return self->Finish();
      self->Drain();
    });
  }

  // The common end of a session that still has its socket. Several callbacks can arrive here for
  // one failure, and done_ lets only the first act. It takes the server's mu through Unregister,
  // so it must not be called with that lock held.
  void Finish() {
    if (done_) return;
    done_ = true;
    ClearDeadline();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    Unregister();
  }
  void Unregister() {
    // Set here as well for the path after a takeover, which does not pass through Finish.
    done_ = true;
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
    srv_->cv.notify_all();
  }

  static const std::vector<std::pair<std::string, std::string>>& FrameHeaders() {
    static const std::vector<std::pair<std::string, std::string>> h = {
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Content-Security-Policy", "frame-ancestors 'self'"},
        {"X-Content-Type-Options", "nosniff"}};
    return h;
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<std::array<char, 65536>> drain_;
  std::string remote_;
  SteadyClock::time_point req_start_{};
  SteadyClock::time_point header_done_{};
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

// Keeps one accept outstanding; its completion starts the session and calls this again. It takes
// mu itself, so callers must not hold it.
void HttpServer::Impl::DoAccept() {
  std::lock_guard lk(mu);
  if (!acceptor || shutting_down || closed) return;
  // Each accepted socket gets a strand of its own, which serialises one connection while different
  // ones run in parallel on the I/O threads.
  acceptor->async_accept(asio::make_strand(*ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (self->Stopping()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      // Out of descriptors and the like: try again shortly instead of spinning.
      self->logger->Warn("http: accept failed", {{"error", ec.message()}});
      // The callback holds the timer, since destroying it would cancel the wait and retry at once.
      auto t = std::make_shared<asio::steady_timer>(*self->ioc, std::chrono::milliseconds(50));
      t->async_wait([self, t](beast::error_code) { self->DoAccept(); });
      return;
    }
    std::make_shared<Session>(self, std::move(sock))->Start();
    self->DoAccept();
  });
}

// Takes strong references under the lock and aborts after releasing it. Close sets closed first,
// so a connection that registers after this snapshot ends itself.
void HttpServer::Impl::CloseAll() {
  std::vector<std::shared_ptr<Session>> ss;
  std::vector<std::shared_ptr<WsConnImpl>> ws;
  {
    std::lock_guard lk(mu);
    for (auto& [k, w] : sessions)
      if (auto s = w.lock()) ss.push_back(s);
    for (auto& [k, w] : sockets)
      if (auto s = w.lock()) ws.push_back(s);
  }
  for (auto& s : ss) s->Abort();
  for (auto& w : ws) w->Abort();
}

HttpServer::HttpServer(HandlerFunc handler, ServerOptions opts, base::LoggerPtr logger)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts), std::move(logger))) {}

HttpServer::~HttpServer() {
  // The order matters. Close cancels the handlers' contexts so that they return; the workers are
  // joined while the I/O threads still run, because a handler may be waiting for its strand; only
  // then may the loop run dry, with at most 200 waits of 5 ms, about a second, before it is
  // stopped.
  Close();
  impl_->pool.Stop();
  impl_->work.reset();
  // Every socket is closed by now, so the pending operations finish at once; give
  // them a moment to run their handlers before the loop is stopped.
  for (int i = 0; i < 200 && !impl_->ioc->stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  impl_->ioc->stop();
  for (auto& t : impl_->io_threads)
    if (t.joinable()) t.join();
}

// Blocks until Shutdown or Close is called, then returns ErrServerClosed as its normal result. It
// works once per server, since serving is never set back.
Status HttpServer::Serve(Listener listener) {
  // The descriptor is ours from here on, so each failure below closes it.
  int fd = listener.Release();
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->serving || impl_->shutting_down || impl_->closed) {
      if (fd >= 0) ::close(fd);
      return base::Fail(Error(ErrServerClosed));
    }
    impl_->serving = true;
    // The address family is read from the socket because Asio must be told the protocol of a
    // descriptor it adopts.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    impl_->acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*impl_->ioc));
    beast::error_code ec;
    impl_->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      impl_->acceptor.reset();
      return base::Fail("http: serve: " + ec.message());
    }
  }
  // Called after mu is released, because DoAccept locks it.
  impl_->DoAccept();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->shutting_down || impl_->closed; });
  return base::Fail(Error(ErrServerClosed));
}

// Stops accepting and waits until no session is left, or until ctx is done, which is returned as
// an error with the remaining sessions still open. WebSockets whose handler has returned are not
// waited for or closed here; Close does that.
Status HttpServer::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Session>> ss;
  {
    std::lock_guard lk(impl_->mu);
    impl_->shutting_down = true;
    impl_->cv.notify_all();
    if (impl_->acceptor) {
      auto* acc = impl_->acceptor.get();
      asio::post(acc->get_executor(), [acc] {
        beast::error_code ec;
        acc->close(ec);
      });
    }
  }
  for (;;) {
    {
      std::lock_guard lk(impl_->mu);
      ss.clear();
      for (auto& [k, w] : impl_->sessions)
        if (auto s = w.lock()) ss.push_back(s);
    }
    if (ss.empty()) return {};
    // Repeated each round, because a connection that was busy the last time may have become idle
    // since.
    for (auto& s : ss) s->CloseIfIdle();
    // The references are dropped before the pause, so that this list does not keep finished
    // sessions alive.
    ss.clear();
    if (ctx.Wait(std::chrono::milliseconds(10))) return base::Fail(*ctx.Err());
  }
}

void HttpServer::Close() {
  {
    std::lock_guard lk(impl_->mu);
    // Set before CloseAll takes its snapshot, which is what later registrations rely on.
    impl_->closed = true;
    impl_->cv.notify_all();
    if (impl_->acceptor) {
      auto* acc = impl_->acceptor.get();
      asio::post(acc->get_executor(), [acc] {
        beast::error_code ec;
        acc->close(ec);
      });
    }
  }
  // Cancelled first so that handlers in long waits begin to return. Close itself waits for
  // nothing; the destructor does.
  impl_->cancel.Cancel();
  impl_->CloseAll();
}

// ---------------------------------------------------------------------------
// Reply::AcceptWebSocket lives here because it needs the transport.

Result<std::shared_ptr<WebSocketConn>> Reply::AcceptWebSocket(const Request& req) {
  if (hijacked_) return base::Fail(Error(ErrWebSocketClosed, "websocket: connection already taken over"));
  if (!req.IsWebSocketUpgrade())
    return base::Fail("websocket: the client is not using the websocket protocol");
  if (!req.upgrade || !req.upgrade->accept) return base::Fail("websocket: connection cannot be taken over");
  // Set before the attempt, so a second call is refused even when the first handshake failed: the
  // socket has left the HTTP session or was not available.
  hijacked_ = true;
  return req.upgrade->accept();
}

}  // namespace velmora::httpapi
