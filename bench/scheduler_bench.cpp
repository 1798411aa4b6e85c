// The time limits of one HTTP request on a kept-alive connection, armed as the transport
// arms them — the header limit, cleared while the handler runs, the write limit, then
// the idle limit — per request (ns per request), with
//
//   BM_RequestDeadlines/0   a timer of the program's scheduler (what a connection uses);
//   BM_RequestDeadlines/1   an Asio steady timer on the thread's own io_context, which the
//                           thread polls after each request (the reference, measured
//                           side by side in the same run).
//
// Each benchmark thread is one connection with a timer of its own; the runs with 8
// threads show what the connections cost one another.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "base/scheduler.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void BM_RequestDeadlines(benchmark::State& state) {
  if (state.range(0) == 0) {
    auto timer = velmora::base::Scheduler::Default().NewTimer("bench", [] {});
    for (auto _ : state) {
      auto now = Clock::now();
      timer.Arm(now + 5s);
      timer.Cancel();
      timer.Arm(now + 30s);
      timer.Arm(now + 90s);
    }
    return;
  }
  // The thread is the connection's I/O thread: it also runs the cancelled waits'
  // handlers, as the transport's I/O threads do.
  boost::asio::io_context io;
  boost::asio::steady_timer timer(io);
  // Another connection's earlier limit, so that this one's never becomes the earliest
  // (which would reprogram the reactor's timer with each change).
  boost::asio::steady_timer neighbour(io, 4s);
  neighbour.async_wait([](const boost::system::error_code&) {});
  auto wait = [&timer](Clock::time_point t) {
    timer.expires_at(t);
    timer.async_wait([](const boost::system::error_code&) {});
  };
  for (auto _ : state) {
    auto now = Clock::now();
    wait(now + 5s);
    timer.cancel();
    wait(now + 30s);
    wait(now + 90s);
    io.poll();
  }
  timer.cancel();
  neighbour.cancel();
  io.poll();
}
BENCHMARK(BM_RequestDeadlines)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
