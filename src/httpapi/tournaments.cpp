#include "httpapi/tournaments.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpapi/helpers.h"
#include "tournament/bounty.h"
#include "tournament/standings.h"
#include "web/router.h"

namespace velmora::httpapi {

namespace tn = velmora::tournament;
using ServicesPtr = std::shared_ptr<const tn::Services>;

int answerStatus(const tn::Answer& answer) {
  switch (answer.outcome) {
    case tn::Outcome::Done: return 200;
    case tn::Outcome::Invalid: return 400;
    case tn::Outcome::NotFound: return 404;
    case tn::Outcome::Conflict: return 409;
    case tn::Outcome::Unavailable: return 503;
    case tn::Outcome::UpstreamFailed: return 502;
    case tn::Outcome::UpstreamRefused: return answer.upstreamStatus;
  }
  return 500;
}

void writeAnswer(Reply& reply, const tn::Answer& answer) {
  if (answer.failure) return internalError(reply, *answer.failure);
  if (answer.encoded.empty() || !answer.body.IsMap() || !base::AllFinite(answer.body))
    return writeJSON(reply, answerStatus(answer), answer.body);
  base::JsonWriter j;
  j.BeginObject();
  for (const auto& [key, value] : answer.body.AsMap()) {
    j.Key(key);
    auto given = std::find_if(answer.encoded.begin(), answer.encoded.end(),
                              [&key](const auto& member) { return member.first == key; });
    if (given != answer.encoded.end()) j.Raw(given->second);
    else j.Write(value);
  }
  j.EndObject();
  writeJSONText(reply, answerStatus(answer), j.Finish());
}

namespace {

// A route handler given the request's ids read from the path (every one a positive
// integer, else 400 "Invalid match ID").
template <typename F>
HandlerFunc withIDs(std::vector<std::string> names, F f) {
  return [names = std::move(names), f = std::move(f)](Request& r, Reply& w) {
    std::vector<int64_t> ids;
    for (const auto& n : names) {
      auto id = pathInt64(r, n);
      if (!id) return badJSON(w, tn::kInvalidID);
      ids.push_back(*id);
    }
    f(r, w, ids);
  };
}

// The same with the body read as one JSON object.
template <typename F>
HandlerFunc withBody(std::vector<std::string> names, F f) {
  return withIDs(std::move(names), [f = std::move(f)](Request& r, Reply& w, const std::vector<int64_t>& ids) {
    auto body = readJSONObject(r);
    if (!body) return badJSON(w, body.error());
    f(r, w, ids, base::Value(std::move(*body)));
  });
}

// The handler, holding the services alive; without a database the internal error.
HandlerFunc withServices(const ServicesPtr& services, HandlerFunc h) {
  return [services, h = std::move(h)](Request& r, Reply& w) {
    if (!services->db) return internalError(w, base::Error("database is not initialized"));
    h(r, w);
  };
}

// The standings reply: its JSON text as built (or kept), else the answer.
void writeStandings(Reply& w, const tn::SharedStandings& standings) {
  if (!standings.reply) return writeAnswer(w, standings.answer);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(standings.reply->json);
}

void exportStandings(const tn::Services& s, Request& r, Reply& w, int64_t id) {
  auto file = tn::exportTournament(r.ctx, s, id, r.QueryValue("format"));
  if (!file.disposition.empty()) w.Header().Set("Content-Disposition", file.disposition);
  if (!file.csv) return writeStandings(w, file.standings);
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.WriteHeader(200);
  w.Write(file.standings.reply->csv);
}

}  // namespace

base::Status TournamentRoutes::Register(web::Router& mux) {
  const ServicesPtr& services = services_;
  const TournamentExtraHandlers& extra = extra_;
  const tn::Services* s = services.get();
  auto keep = [&services](HandlerFunc h) { return withServices(services, std::move(h)); };
  using IDs = const std::vector<int64_t>&;
  using Body = const base::Value&;
  const std::vector<std::pair<const char*, HandlerFunc>> routes = {
      {"GET /api/tournaments",
       [s](Request& r, Reply& w) { writeAnswer(w, tn::listTournaments(r.ctx, *s, r.QueryValue("status"))); }},
      {"POST /api/tournaments",
       withBody({}, [s](Request& r, Reply& w, IDs, Body b) { writeAnswer(w, tn::createTournament(r.ctx, *s, b)); })},
      {"GET /api/tournaments/ai-builder/context", standIn(extra.getAITournamentBuilderContext)},
      {"POST /api/tournaments/ai-builder/draft", standIn(extra.generateAITournamentDraft)},
      {"POST /api/tournaments/ai-builder/create", standIn(extra.createAITournamentDraft)},
      {"GET /api/tournaments/active", [s](Request& r, Reply& w) { writeAnswer(w, tn::activeTournament(r.ctx, *s)); }},
      {"POST /api/tournaments/import", standIn(extra.importTournament)},
      {"GET /api/tournaments/{tournament_id}",
       withIDs({"tournament_id"}, [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::getTournament(r.ctx, *s, id[0])); })},
      {"PUT /api/tournaments/{tournament_id}",
       withBody({"tournament_id"},
                [s](Request& r, Reply& w, IDs id, Body b) { writeAnswer(w, tn::updateTournament(r.ctx, *s, id[0], b)); })},
      {"DELETE /api/tournaments/{tournament_id}",
       withIDs({"tournament_id"}, [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::deleteTournament(r.ctx, *s, id[0])); })},
      {"POST /api/tournaments/{tournament_id}/activate",
       withIDs({"tournament_id"},
               [s](Request& r, Reply& w, IDs id) {
                 // The body is read leniently: an unreadable one only means "not forced". It
                 // is read within the body budget, and only its "force" goes on.
                 auto body = readJSONObjectOrEmpty(r, w);
                 if (!body) return;
                 std::string force = base::WriteJSON(base::Map{{"force", member(*body, "force")}});
                 writeAnswer(w, tn::activateTournament(r.ctx, *s, id[0], force));
               })},
      {"POST /api/tournaments/{tournament_id}/deactivate",
       withIDs({"tournament_id"},
               [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::deactivateTournament(r.ctx, *s, id[0])); })},
      {"POST /api/tournaments/{tournament_id}/complete",
       withIDs({"tournament_id"},
               [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::completeTournament(r.ctx, *s, id[0])); })},
      {"GET /api/tournaments/{tournament_id}/matches",
       withIDs({"tournament_id"},
               [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::tournamentMatches(r.ctx, *s, id[0])); })},
      {"POST /api/tournaments/{tournament_id}/matches/{match_id}",
       withIDs({"tournament_id", "match_id"},
               [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::addTournamentMatch(r.ctx, *s, id[0], id[1])); })},
      {"DELETE /api/tournaments/{tournament_id}/matches/{match_id}",
       withIDs({"tournament_id", "match_id"},
               [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::removeTournamentMatch(r.ctx, *s, id[0], id[1])); })},
      {"GET /api/tournaments/{tournament_id}/bounty",
       withIDs({"tournament_id"},
               [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::getTournamentBounty(r.ctx, *s, id[0])); })},
      {"PUT /api/tournaments/{tournament_id}/bounty",
       withBody({"tournament_id"},
                [s](Request& r, Reply& w, IDs id, Body b) { writeAnswer(w, tn::updateTournamentBounty(r.ctx, *s, id[0], b)); })},
      {"POST /api/tournaments/{tournament_id}/bounty",
       withBody({"tournament_id"},
                [s](Request& r, Reply& w, IDs id, Body b) { writeAnswer(w, tn::updateTournamentBounty(r.ctx, *s, id[0], b)); })},
      {"GET /api/tournaments/{tournament_id}/standings",
       withIDs({"tournament_id"},
               [s](Request& r, Reply& w, IDs id) { writeStandings(w, tn::standingsReply(r.ctx, *s, id[0])); })},
      {"GET /api/tournaments/{tournament_id}/weapon-item-stats",
       withIDs({"tournament_id"},
               [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::weaponItems(r.ctx, *s, id[0], "")); })},
      {"GET /api/tournaments/{tournament_id}/players/{nucleus_hash}/weapon-item-stats",
       withIDs({"tournament_id"},
               [s](Request& r, Reply& w, IDs id) {
                 writeAnswer(w, tn::weaponItems(r.ctx, *s, id[0], r.PathValue("nucleus_hash")));
               })},
      {"GET /api/tournaments/{tournament_id}/export",
       withIDs({"tournament_id"}, [s](Request& r, Reply& w, IDs id) { exportStandings(*s, r, w, id[0]); })},
      {"GET /api/tournaments/{tournament_id}/export-full", standIn(extra.exportTournamentFull, "tournament_id")},
      {"POST /api/tournaments/{tournament_id}/export-full/save", standIn(extra.saveTournamentFull, "tournament_id")},
      {"GET /api/point-templates", [s](Request& r, Reply& w) { writeAnswer(w, tn::listPointTemplates(r.ctx, *s)); }},
      {"POST /api/point-templates",
       withBody({}, [s](Request& r, Reply& w, IDs, Body b) { writeAnswer(w, tn::createPointTemplate(r.ctx, *s, b)); })},
      {"GET /api/point-templates/{template_id}",
       withIDs({"template_id"}, [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::getPointTemplate(r.ctx, *s, id[0])); })},
      {"PUT /api/point-templates/{template_id}",
       withBody({"template_id"},
                [s](Request& r, Reply& w, IDs id, Body b) { writeAnswer(w, tn::updatePointTemplate(r.ctx, *s, id[0], b)); })},
      {"DELETE /api/point-templates/{template_id}",
       withIDs({"template_id"},
               [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::deletePointTemplate(r.ctx, *s, id[0])); })},
  };
  for (const auto& [pattern, handler] : routes)
    if (auto st = mux.Handle(pattern, keep(handler)); !st) return st;
  return {};
}

void bindMatchBountyRoutes(ServicesPtr services, MatchDataRoutes::Delegates& h) {
  using IDs = const std::vector<int64_t>&;
  using Body = const base::Value&;
  auto keep = [&services](HandlerFunc h) { return withServices(services, std::move(h)); };
  const tn::Services* s = services.get();
  h.getBountySettings = keep([s](Request& r, Reply& w) { writeAnswer(w, tn::getBountySettings(r.ctx, *s)); });
  h.updateBountySettings = keep(
      withBody({}, [s](Request& r, Reply& w, IDs, Body b) { writeAnswer(w, tn::updateBountySettings(r.ctx, *s, b)); }));
  h.getMatchBounty = keep(withIDs(
      {"match_id"}, [s](Request& r, Reply& w, IDs id) { writeAnswer(w, tn::getMatchBounty(r.ctx, *s, id[0])); }));
  h.updateMatchBounty = keep(withBody({"match_id"}, [s](Request& r, Reply& w, IDs id, Body b) {
    writeAnswer(w, tn::updateMatchBounty(r.ctx, *s, id[0], b));
  }));
}

}  // namespace velmora::httpapi
