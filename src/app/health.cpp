// dashboardResponds: asks the HTTP port whether a Velmora answers there, through the
// shared HTTP client with one 2-second limit for the whole exchange.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "base/context.h"
#include "base/json.h"
#include "externalapi/http_client.h"

namespace velmora::app {

namespace {

constexpr size_t kBodyLimit = 1 << 20;

}  // namespace

bool dashboardResponds(int port) {
  externalapi::HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("http://127.0.0.1:{}/health-check", port);
  req.headers = {{"User-Agent", "Velmora"}, {"Accept", "application/json"}};
  auto resp = externalapi::HttpClient(std::chrono::seconds(2)).Do(base::Context::Background(), req, kBodyLimit);
  // A reply cut short, longer than the limit or not a 200 is not a health check of ours.
  if (!resp || resp->status != 200 || resp->read_error || resp->truncated) return false;
  auto doc = base::ParseJSON(resp->body, base::NumberMode::Double);
  if (!doc || !doc->IsMap()) return false;
  const base::Value* name = doc->Find("app_name");
  return name != nullptr && name->IsText() && name->AsText() == "Velmora";
}

}  // namespace velmora::app
