/*
 * Binds the collaboration routes to one shared Collaboration object. Routes that need a body parse
 * it first and answer bad JSON themselves, so the object is called only with a parsed map.
 * Whatever it answers is written out by writeAnswer.
 */
#include "httpapi/collaboration.h"

#include "base/context.h"
#include "collaboration/collaboration.h"
#include "httpapi/helpers.h"
#include "httpapi/tournaments.h"
#include "web/router.h"

namespace velmora::httpapi {

namespace cb = velmora::collaboration;

namespace {

using Op = cb::Answer (cb::Collaboration::*)(const base::Context&, const base::Map&);

// The header is set before the body is read, so a refusal for bad JSON carries it too. The handler
// keeps its own shared pointer to the object.
HandlerFunc withBody(std::shared_ptr<cb::Collaboration> c, Op op, bool noStore = false) {
  return [c = std::move(c), op, noStore](Request& r, Reply& w) {
    if (noStore) w.Header().Set("Cache-Control", "no-store");
    auto body = readJSONObject(r);
    if (!body) return badJSON(w, body.error());
    writeAnswer(w, ((*c).*op)(r.ctx, *body));
  };
}

}  // namespace

CollaborationRoutes::CollaborationRoutes(std::shared_ptr<cb::Collaboration> collaboration)
    : collaboration_(std::move(collaboration)) {}

base::Status CollaborationRoutes::Register(web::Router& mux) {
  // Each handler that captures c shares ownership, so the object lives as long as the router keeps
  // them.
  auto c = collaboration_;
  const std::vector<std::pair<std::string, HandlerFunc>> routes = {
      {"GET /api/collaboration", [c](Request& r, Reply& w) { writeAnswer(w, c->state(r.ctx)); }},
      {"POST /api/collaboration/connect", withBody(c, &cb::Collaboration::connect)},
      {"POST /api/collaboration/invite", withBody(c, &cb::Collaboration::invite, true)},
      {"POST /api/collaboration/publish", withBody(c, &cb::Collaboration::publish)},
      {"POST /api/collaboration/apply", withBody(c, &cb::Collaboration::apply)},
      {"GET /api/collaboration/observers", [c](Request& r, Reply& w) { writeAnswer(w, c->observers(r.ctx)); }},
      {"POST /api/collaboration/join", withBody(c, &cb::Collaboration::join)},
      {"GET /api/collaboration/profiles", [c](Request&, Reply& w) { writeAnswer(w, c->profiles()); }},
      {"POST /api/collaboration/profiles", withBody(c, &cb::Collaboration::switchProfile)},
      {"POST /api/collaboration/preferences",
       [c](Request& r, Reply& w) {
         // preferences takes no context, so it does not fit Op and reads its body here.
         auto body = readJSONObject(r);
         if (!body) return badJSON(w, body.error());
         writeAnswer(w, c->preferences(*body));
       }},
      {"POST /api/collaboration/manage", withBody(c, &cb::Collaboration::manage, true)},
      {"POST /api/collaboration/import-schedule",
       [c](Request& r, Reply& w) { writeAnswer(w, c->importSchedule(r.ctx)); }},
  };
  // Registration follows the list's order and stops at the first failure, leaving the routes
  // before it registered.
  for (const auto& [pattern, handler] : routes) {
    if (auto st = mux.Handle(pattern, handler); !st) return st;
  }
  return {};
}

}  // namespace velmora::httpapi
