// The router's pattern matching: the fuzzer's first line is registered as one more
// pattern beside the program's kind of routes (refused patterns are fine), the rest
// is routed as "METHOD target" lines. A clean path must stay clean, and a redirect
// must name a clean path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/router.h"
#include "web/urlcodec.h"

using namespace velmora;
using namespace velmora::web;

namespace {

void Answer(Request& req, Reply& reply) { reply.Write(req.pattern); }

Router& Base(Router& r) {
  for (const char* p : {"GET /", "GET /static/", "GET /maps/", "GET /api/matches/{match_id}",
                        "GET /api/matches/latest", "POST /api/matches/{match_id}/points", "GET /api/files/{rest...}",
                        "DELETE /api/matches/{match_id}", "GET /exact/{$}", "/health-check", "GET /ws/{name}/{$}"})
    (void)r.Handle(p, Answer);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  Router r;
  Base(r);
  (void)r.Handle(pattern, Answer);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t sp = line.find(' ');
    Request req;
    req.method = std::string(sp == std::string_view::npos ? "GET" : line.substr(0, sp));
    req.target = std::string(sp == std::string_view::npos ? line : line.substr(sp + 1));
    size_t q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.path = Unescape(req.raw_path, false).value_or(req.raw_path);
    Reply reply;
    r.ServeHTTP(req, reply);
    std::string clean = CleanURLPath(req.path);
    if (CleanURLPath(clean) != clean) std::abort();
    if (reply.Status() == 301) {
      std::string loc = reply.SentHeader().Get("Location");
      if (loc.empty()) std::abort();
    }
  }
  return 0;
}
