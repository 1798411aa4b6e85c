/*
 * Joins the camera, the collaboration services and the match analyses to the parts that do their
 * work, so that each sees just a narrow interface. The small classes in the unnamed namespace
 * forward calls and convert settings and answers; the functions after them build these objects or
 * fill in callbacks. State is read at the time of a call and not copied at start, so later changes
 * are seen. Objects passed as shared pointers are kept alive by the adapters, but the game link
 * and the integration manager are held by reference and must outlive what is built here.
 */
#include "app/adapters.h"

#include "aiservice/service.h"
#include "autocamera/autocamera.h"
#include "base/convert.h"
#include "collaboration/collaboration.h"
#include "integrations/manager.h"
#include "integrations/settings.h"
#include "liveapi/server.h"
#include "matchanalysis/analyses.h"
#include "matchanalysis/payload.h"
#include "matchstate/session.h"
#include "matchstate/snapshot.h"
#include "store/store.h"
#include "tournament/bounty.h"
#include "tournament/tournament.h"

namespace velmora::app {

using base::Map;
using base::Value;
using matchanalysis::AISettings;

namespace {

// The time limit of one camera request to the game.
constexpr auto kCameraRequestLimit = std::chrono::seconds(2);

// The game link as the camera sees it. The camera runs on the event road, so its
// requests go on the game link's write queue: the road never waits for the game to
// take them, and the camera's lock is never held across a write.
class LinkSender : public autocamera::RequestSender {
 public:
  // Keeps a plain reference, so the link must outlive this sender and the camera that shares it.
  explicit LinkSender(liveapi::Server& link) : link_(link) {}
  base::Result<std::string> BuildRequest(std::string_view action, const Map& fields) const override {
    return link_.BuildRequest(action, fields);
  }
  // The context is not used: cancelling it does not withdraw the request, and the time limit above
  // is what bounds it. The result is passed on from the queueing call.
  bool SendRequest(const base::Context&, std::string_view bytes) override {
    return link_.QueueRequest(bytes, kCameraRequestLimit);
  }

 private:
  liveapi::Server& link_;
};

// Shares ownership of the settings, so they live as long as the collaboration services use them.
// Results and errors pass through unchanged.
class SettingsAdapter : public collaboration::SettingsStore {
 public:
  explicit SettingsAdapter(std::shared_ptr<integrations::IntegrationSettings> s) : s_(std::move(s)) {}
  base::Map snapshot(bool mask) const override { return s_->snapshot(mask); }
  base::Status update(const base::Map& patch) override { return s_->update(patch); }
  base::Status replace(const base::Map& values) override { return s_->replace(values); }

 private:
  std::shared_ptr<integrations::IntegrationSettings> s_;
};

// The AI service behind the analyses' narrow interface.
class ServiceBackend : public matchanalysis::AIBackend {
 public:
  explicit ServiceBackend(std::shared_ptr<aiservice::AnalysisManager> m) : m_(std::move(m)) {}

  // Takes one snapshot and derives every field from it, so the fields agree with each other even
  // if the settings change meanwhile. The snapshot stays in raw, because analyze() hands it on to
  // the provider calls.
  AISettings settings() const override {
    AISettings s;
    s.raw = m_->settingsSnapshot();
    const Map& raw = s.raw;
    // Must come first: the choice of the model member and the background rule below both depend on
    // the normalised name.
    s.backend = aiservice::normalizeAnalysisBackend(base::member(raw, "backend"));
    s.model = base::textOrEmpty(base::member(raw, s.backend == "anthropic_api" ? "anthropic_model" : "model"));
    s.reasoningEffort = aiservice::normalizeAnalysisEffort(base::member(raw, "reasoning_effort"), "high");
    s.backgroundMode = aiservice::normalizeBackgroundMode(base::member(raw, "background_mode"), "auto");
    // Needs the mode and model set above. Backends other than openai_api count as background
    // without asking; for openai_api the mode and the model decide.
    s.usesBackground = s.backend != "openai_api" || aiservice::openAIUsesBackground(s.backgroundMode, s.model);
    // Tells only that a key text is present, not that the provider accepts it.
    s.openAIKeySet = !base::textOrEmpty(base::member(raw, "api_key")).empty();
    s.anthropicKeySet = !base::textOrEmpty(base::member(raw, "anthropic_api_key")).empty();
    s.maxCombatEvents = base::boundedAnyInt(base::member(raw, "max_combat_events"), matchanalysis::kDefaultMaxCombatEvents,
                                            matchanalysis::kMinCombatEvents, matchanalysis::kMaxCombatEvents);
    // The default is 400 and the range 100 to 1000, in the same argument order as for the combat
    // events.
    s.speechMaxChars = base::boundedAnyInt(base::member(raw, "speech_max_chars"), 400, 100, 1000);
    // Only a boolean true switches these on; a missing member or the text "true" leaves them off.
    s.discordAutoSend = base::member(raw, "discord_auto_send") == Value(true);
    s.ttsAfterDiscord = base::member(raw, "tts_after_discord") == Value(true);
    s.ttsVoice = base::textOrEmpty(base::member(raw, "tts_voice"));
    s.ttsStyle = base::textOrEmpty(base::member(raw, "tts_style"));
    return s;
  }

  std::string effectiveEffort(std::string_view backend, std::string_view model, std::string_view effort) const override {
    return m_->effectiveAnalysisEffort(backend, model, effort);
  }

  // Picks the service by the backend in s, but takes model and effort from the arguments, so a
  // caller can use others than the configured ones. The three services' answers are brought into
  // one form, and their errors are passed on.
  base::Result<matchanalysis::BackendAnswer> analyze(const base::Context& ctx, const AISettings& s,
                                                     std::string_view model, std::string_view effort,
                                                     std::string_view instructions, std::string_view input) override {
    const std::string m(model), e(effort), sys(instructions), user(input);
    if (s.backend == "codex") {
      // The client can be absent, so it is tested before use and the operator gets a readable
      // error.
      if (!m_->codex()) return base::Fail("Codexクライアントを利用できません");
      // The user text comes before the instructions here, while the provider calls below take them
      // the other way round. All are strings, so the compiler would not notice a swap.
      auto r = m_->codex()->Analyze(ctx, user, sys, m, e);
      if (!r) return base::Fail(r.error());
      // The turn id takes the place that the response id has for the other two backends.
      return matchanalysis::BackendAnswer{base::textMember(*r, "turn_id"), base::textMember(*r, "model"),
                                          base::textMember(*r, "text")};
    }
    // Any backend name other than codex and anthropic_api ends up at OpenAI.
    auto r = s.backend == "anthropic_api" ? m_->providers().callAnthropic(ctx, s.raw, m, e, sys, user)
                                          : m_->providers().callOpenAI(ctx, s.raw, m, e, sys, user);
    if (!r) return base::Fail(r.error());
    return matchanalysis::BackendAnswer{r->responseID, r->model, r->text};
  }

  base::Result<std::string> generateText(const base::Context& ctx, std::string_view system, std::string_view user,
                                         std::string_view effortOverride) override {
    auto r = m_->generateText(ctx, std::string(system), std::string(user), effortOverride);
    if (!r) return base::Fail(r.error());
    // Only the text is of use here; the second part of the result is dropped.
    return std::move(r->first);
  }

 private:
  std::shared_ptr<aiservice::AnalysisManager> m_;
};

}  // namespace

// Both the link and the session may be null. The callbacks hold their own share of the session,
// while the link is only borrowed and must outlive the camera.
std::unique_ptr<autocamera::Manager> newAutoCamera(const std::filesystem::path& settingsPath, liveapi::Server* liveAPI,
                                                   std::shared_ptr<matchstate::Session> matches,
                                                   base::LoggerPtr logger) {
  std::shared_ptr<autocamera::RequestSender> sender;
  // Without a link the camera is given a null sender.
  if (liveAPI) sender = std::make_shared<LinkSender>(*liveAPI);
  // Asks for the playlist and map on every call, because they change from match to match. If none
  // are held, the team number is converted with both texts empty.
  autocamera::TeamMap teamMap = [matches](int64_t raw) {
    std::string playlist, map;
    if (matches) {
      // The binding is a copy of its own, so moving the texts out of it leaves the session
      // untouched.
      auto [p, m, held] = matches->Identity();
      if (held) {
        playlist = std::move(p);
        map = std::move(m);
      }
    }
    return matchstate::DisplayTeamID(raw, playlist, map);
  };
  autocamera::RosterFunc roster = [matches]() {
    std::vector<autocamera::Player> out;
    if (!matches) return out;
    // The fields are filled by position, so their order has to follow that of the camera's player
    // record.
    for (auto& p : matches->Roster())
      out.push_back({p.NucleusHash, p.Name, p.TeamID, p.SquadIndex, p.Alive, p.Disconnected});
    return out;
  };
  return std::make_unique<autocamera::Manager>(settingsPath, sender, std::move(logger), std::move(teamMap),
                                               std::move(roster));
}

// The callbacks refer to the integration manager without owning it, so they must not be called
// after it is gone.
void bindCollaborationServices(collaboration::Services& s, std::shared_ptr<integrations::IntegrationSettings> settings,
                               integrations::IntegrationManager& integrations) {
  s.settings = std::make_shared<SettingsAdapter>(std::move(settings));
  // The settings parameter hides the outer pointer, which has already been moved away; each
  // request uses the map its caller passes.
  s.call = [&integrations](const base::Context& ctx, const base::Map& settings, std::string_view method,
                           std::string_view path, const std::optional<base::Value>& body) {
    return integrations.collaborationRequest(ctx, settings, method, path, body);
  };
  // Key management goes to the custom-management service with its own settings.
  s.customCall = [&integrations](const base::Context& ctx, std::string_view method, std::string_view path,
                                 const std::optional<base::Value>& body) {
    // The snapshot is taken for each request, so changed settings apply from the next call without
    // binding again.
    return integrations.externalCallWithKeyPolicy(ctx, integrations.custom().snapshot(false), method, path, true,
                                                  body);
  };
}

// A missing manager gives a null backend, because the adapter uses its manager without testing it.
std::shared_ptr<matchanalysis::AIBackend> analysisBackend(std::shared_ptr<aiservice::AnalysisManager> analysis) {
  if (!analysis) return nullptr;
  return std::make_shared<ServiceBackend>(std::move(analysis));
}

// The store must not be null; the returned function keeps it alive.
std::function<tournament::StoredLobby()> storedLobby(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)] {
    // The age is read before the value. If a new message arrives in between, it is paired with the
    // older age, so old players are not taken for fresh ones.
    base::Duration age = store->Age(tournament::kLobbyPlayersMessage);
    return tournament::StoredLobby{store->Get(tournament::kLobbyPlayersMessage).value, age};
  };
}

}  // namespace velmora::app
