// HttpServer: the acceptor, the I/O threads and the worker pool, and the registry
// of connections through which shutdown reaches them.
#include "web/server.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/heap.h"
#include "web/transport.h"

namespace velmora::web {

using base::Error;
using base::Status;

namespace {

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1 << 16;
  return std::max(CPU_COUNT(&set), 1);
}

// Runs the I/O loop until it stops. Started as a restarting task: an exception that
// one of its handlers lets escape ends only that handler's work (its connection is
// then closed by its time limit or at shutdown): it is logged and the loop goes on.
void RunLoop(asio::io_context& ioc) {
  // Files are sent with sendfile, which cannot be told not to raise SIGPIPE when the
  // client has gone: on the I/O threads the signal stays blocked (the call then just
  // fails with EPIPE), whatever the rest of the process does with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  ioc.run();
}

}  // namespace

HttpServer::Impl::Impl(HandlerFunc h, ServerOptions o, base::LoggerPtr l)
    : handler(std::move(h)),
      opts(std::move(o)),
      logger(l ? l : base::Logger::Discard()),
      pool(opts.max_workers, [log = logger](std::string_view what) {
        log->Error("http: worker caught an exception", {{"error", std::string(what)}});
      }) {
  // The heap's settings, for a program that did not set them first thing.
  base::SetUpHeap();
  auto [c, h2] = base::Context::WithCancel(opts.base_context);
  ctx = c;
  cancel = h2;
  work.emplace(ioc->get_executor());
  // More I/O threads than CPUs the process may run on only take turns with each
  // other, and a connection whose thread waits for its turn waits a time slice.
  int n = std::min(opts.io_threads > 0 ? opts.io_threads : 1, UsableCpus());
  single_io_thread = n == 1;
  for (int i = 0; i < n; ++i) io_threads.GoRestarting("HTTP I/O", [ioc = ioc] { RunLoop(*ioc); });
}

void HttpServer::Impl::DoAccept() {
  std::lock_guard lk(mu);
  if (!acceptor || shutting_down || closed) return;
  // With one I/O thread every handler already runs one at a time: a connection needs no
  // strand of its own, and its completions no extra turn through one.
  asio::any_io_executor exec = single_io_thread ? asio::any_io_executor(ioc->get_executor())
                                                : asio::any_io_executor(asio::make_strand(*ioc));
  acceptor->async_accept(exec, [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (self->Stopping()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      // Out of descriptors and the like: try again shortly instead of spinning.
      self->logger->Warn("http: accept failed", {{"error", ec.message()}});
      auto t = std::make_shared<asio::steady_timer>(*self->ioc, std::chrono::milliseconds(50));
      t->async_wait([self, t](beast::error_code) { self->DoAccept(); });
      return;
    }
    StartSession(self, std::move(sock));
    self->DoAccept();
  });
}


std::vector<std::shared_ptr<Connection>> HttpServer::Impl::Sessions() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lk(mu);
  for (auto& [k, w] : sessions)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

void HttpServer::Impl::CloseAll() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(mu);
    for (auto* registry : {&sessions, &sockets})
      for (auto& [k, w] : *registry)
        if (auto c = w.lock()) conns.push_back(c);
  }
  for (auto& c : conns) c->Abort();
}

HttpServer::HttpServer(HandlerFunc handler, ServerOptions opts, base::LoggerPtr logger)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts), std::move(logger))) {}

HttpServer::~HttpServer() {
  Close();
  impl_->pool.Stop();
  impl_->work.reset();
  // Every socket is closed by now, so the pending operations finish at once; give
  // them a moment to run their handlers before the loop is stopped.
  for (int i = 0; i < 200 && !impl_->ioc->stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  impl_->ioc->stop();
  impl_->io_threads.JoinAll();
}

Status HttpServer::Serve(Listener listener) {
  int fd = listener.Release();
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->serving || impl_->shutting_down || impl_->closed) {
      if (fd >= 0) ::close(fd);
      return base::Fail(Error(ErrServerClosed));
    }
    impl_->serving = true;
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
  impl_->DoAccept();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->shutting_down || impl_->closed; });
  return base::Fail(Error(ErrServerClosed));
}


void HttpServer::StopAccepting() {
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
  for (auto& s : impl_->Sessions()) s->CloseIfIdle();
}

Status HttpServer::Shutdown(const base::Context& ctx) {
  StopAccepting();
  for (;;) {
    auto ss = impl_->Sessions();
    if (ss.empty()) return {};
    for (auto& s : ss) s->CloseIfIdle();
    ss.clear();
    if (ctx.Wait(std::chrono::milliseconds(10))) return base::Fail(*ctx.Err());
  }
}

void HttpServer::Close() {
  {
    std::lock_guard lk(impl_->mu);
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
  impl_->cancel.Cancel();
  impl_->CloseAll();
}

}  // namespace velmora::web
