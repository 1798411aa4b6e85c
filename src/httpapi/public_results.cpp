/*
 * Runs a publication inside the request: an optional JSON body names the tournament, publishNow
 * does the work, and its result map is both the reply and the source of the status.
 */
#include "httpapi/public_results.h"

#include "base/strings.h"
#include "httpapi/helpers.h"
#include "integrations/publication.h"

namespace velmora::httpapi {

using base::Map;
using base::Value;

namespace {

// Whether the request declares a body: a length other than 0, or one not known
// in advance.
bool declaresBody(const Request& req) {
  if (req.header.Has("Transfer-Encoding")) return true;
  std::string length = base::TrimSpace(req.header.Get("Content-Length"));
  return !length.empty() && length != "0";
}

}  // namespace

HandlerFunc publishPublicResultsHandler(std::shared_ptr<integrations::PublicResults> p) {
  return [p = std::move(p)](Request& req, Reply& reply) {
    Map body;
    if (declaresBody(req)) {
      auto read = readJSONObject(req);
      if (!read) return badJSON(reply, read.error());
      body = std::move(*read);
    }
    auto [id, ok] = parseInteger(member(body, "tournament_id"));
    // A missing or non-integer id becomes 0, the value that names no tournament, and is not
    // refused.
    if (!ok) id = 0;
    allowSlowResponse(reply, std::chrono::seconds(120));
    Map result = p->publishNow(req.ctx, id);
    // Only a boolean true gives 200; a missing "success" or one of another type gives 502.
    const Value& success = member(result, "success");
    writeJSON(reply, success.IsBool() && success.AsBool() ? 200 : 502, result);
  };
}

}  // namespace velmora::httpapi
