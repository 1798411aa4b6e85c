/*
 * Connects the tournament routes to the AI builder by collecting what each request needs and
 * writing the builder's answer. The three handlers share one constant set of components, which
 * lives as long as any of them. Settings and playlists are gathered anew for each request, so
 * changes show up without a restart.
 */
#include "httpapi/tournament_ai_builder.h"

#include <chrono>

#include "aiservice/service.h"
#include "aitournament/builder.h"
#include "appconfig/playlist_modes.h"
#include "base/convert.h"
#include "base/strings.h"
#include "httpapi/helpers.h"
#include "points/calculator.h"

namespace velmora::httpapi {

namespace ai = velmora::aitournament;

namespace {

struct Components {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<points::Calculator> points;
  std::filesystem::path configDir;
  std::shared_ptr<aiservice::AnalysisManager> analysis;

  // The catalogue is read without the playlist lock: the file is only ever replaced
  // whole, and a failed read gives an empty catalogue for this request.
  ai::BuilderInputs inputs() const {
    ai::BuilderInputs in;
    in.base = ai::aiTournamentPointSettings(points.get());
    auto modes = appconfig::loadPlaylistModes(configDir);
    in.catalogue = ai::flattenAITournamentPlaylists(modes);
    // Writing the modes as JSON and parsing them back turns them into a generic value, with
    // numbers kept as written. If the parse fails, an empty list takes its place.
    base::JsonWriter w;
    appconfig::writePlaylistModes(w, modes);
    auto v = base::ParseJSON(w.Finish(), base::NumberMode::AsWritten);
    in.catalogueModes = v ? std::move(*v) : base::Value(base::List{});
    in.now = base::Now();
    return in;
  }

  ai::AIState aiState() const {
    ai::AIState st;
    if (!analysis) return st;
    base::Map s = analysis->settingsSnapshot();
    st.available = true;
    st.backend = aiservice::normalizeAnalysisBackend(base::member(s, "backend"));
    st.model = base::textOrEmpty(base::member(s, st.backend == "anthropic_api" ? "anthropic_model" : "model"));
    st.reasoningEffort = aiservice::normalizeAnalysisEffort(base::member(s, "reasoning_effort"), "high");
    // The codex backend counts as configured without a key. For the others the key must hold more
    // than blanks, so a key of two spaces leaves configured unset.
    if (st.backend == "codex") {
      st.configured = true;
    } else {
      std::string key = st.backend == "anthropic_api" ? "anthropic_api_key" : "api_key";
      st.configured = !base::TrimSpace(base::textOrEmpty(base::member(s, key))).empty();
    }
    return st;
  }

  ai::GenerateFunc generator() const {
    if (!analysis) return nullptr;
    // The lambda holds its own reference to the service, so it stays valid even if it outlives
    // this object.
    return [analysis = analysis](const base::Context& ctx, std::string_view system,
                                 std::string_view user) -> base::Result<ai::GeneratedText> {
      auto r = analysis->generateText(ctx, std::string(system), std::string(user));
      if (!r) return std::unexpected(r.error());
      ai::GeneratedText out;
      out.text = std::move(r->first);
      out.provider = std::move(r->second);
      return out;
    };
  }
};

}  // namespace

void bindAITournamentBuilderRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<points::Calculator> points,
                                   std::filesystem::path configDir,
                                   std::shared_ptr<aiservice::AnalysisManager> analysis, TournamentExtraHandlers& h) {
  auto c = std::make_shared<const Components>(
      Components{std::move(db), std::move(points), std::move(configDir), std::move(analysis)});
  h.getAITournamentBuilderContext = [c](Request&, Reply& w) {
    writeAnswer(w, ai::builderContext(c->inputs(), c->aiState()));
  };
  h.generateAITournamentDraft = [c](Request& r, Reply& w) {
    // Without the service the body is not even read: draftTurn gets an empty request and no
    // generator, and forms the answer itself.
    if (!c->analysis) return writeAnswer(w, ai::draftTurn(r.ctx, {}, c->inputs(), nullptr));
    auto body = readJSONObject(r);
    if (!body) return badJSON(w, body.error());
    // The AI call may take up to 900 s; the reply may wait a little longer.
    allowSlowResponse(w, std::chrono::seconds(905));
    writeAnswer(w, ai::draftTurn(r.ctx, *body, c->inputs(), c->generator()));
  };
  h.createAITournamentDraft = [c](Request& r, Reply& w) {
    if (!c->db) return internalError(w, base::Error("database is not initialized"));
    auto body = readJSONObject(r);
    if (!body) return badJSON(w, body.error());
    // The inputs are gathered again here, so the draft is created against the current settings and
    // catalogue, not those of the turn that produced it.
    writeAnswer(w, ai::createFromDraft(r.ctx, c->db.get(), *body, c->inputs()));
  };
}

}  // namespace velmora::httpapi
