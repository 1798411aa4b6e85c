// The Codex tool's model catalogue and versions, the effective effort and the
// provider-neutral text generation.
#include "aiservice/service.h"
#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::aiservice {

namespace {

using base::List;
using base::Map;
using base::Value;

// This one limit is shared by the version query, the registry lookup and the model list of a
// background refresh. A slow early step leaves less time for the later ones.
constexpr auto kRefreshLimit = std::chrono::seconds(45);
constexpr auto kLatestEvery = std::chrono::hours(6);
constexpr auto kLatestForcedEvery = std::chrono::minutes(10);
constexpr auto kLatestLimit = std::chrono::seconds(10);
constexpr size_t kMaxRegistryReply = 1u << 20;

}  // namespace

// Background tasks capture this, so they must have ended before the members are destroyed.
// Cancelling stop_ comes first, then the group is closed to new tasks and joined, here without a
// time limit, unlike close.
AnalysisManager::~AnalysisManager() {
  stop_.Cancel();
  if (tasks_) {
    tasks_->Close();
    tasks_->JoinAll();
  }
}

// Replaces how the installed version is found; an empty function restores codex_->Version. The
// exclusive lock is needed because a running refresh may be copying the function.
void AnalysisManager::setCodexVersionFunc(std::function<base::Result<std::string>(const base::Context&)> fn) {
  std::unique_lock lk(codexModelsMu_);
  codexVersionFunc_ = std::move(fn);
}

// Tasks are joined even if the client's shutdown fails, and the wait is bounded by ctx. The
// shutdown error takes precedence: a join error is returned only when the shutdown succeeded.
base::Status AnalysisManager::close(const base::Context& ctx) {
  stop_.Cancel();
  base::Status st = codex_ ? codex_->Shutdown(ctx) : base::Status{};
  if (tasks_) {
    tasks_->Close();
    if (auto joined = tasks_->Join(ctx); !joined && st) st = joined;
  }
  return st;
}

// True before the first lookup and again once the last one is more than six hours old. Failed
// lookups also set the time, so a failure does not make the state stale at once.
bool AnalysisManager::codexLatestStale() const {
  std::shared_lock lk(codexModelsMu_);
  return codexLatestCheckedAt_ == base::TimePoint{} || base::Now() - codexLatestCheckedAt_ > kLatestEvery;
}

// The caller must hold codexModelsMu_, shared or exclusive; locking it again here on the same
// thread would be undefined. An update is reported only when both versions are known and the
// installed one compares lower.
Map AnalysisManager::codexCLIStateLocked() const {
  bool update = !codexCLIVersion_.empty() && !codexLatestVersion_.empty() &&
                codexapp::CompareVersions(codexCLIVersion_, codexLatestVersion_) < 0;
  return Map{{"cli_version", codexCLIVersion_},
             {"cli_version_error", codexCLIVersionError_},
             {"cli_latest_version", codexLatestVersion_},
             {"cli_latest_error", codexLatestError_},
             {"cli_update_available", update},
             {"cli_update_command", std::string(kCodexUpdateCommand)}};
}

// One shared lock covers the whole snapshot, so versions, models and error belong to the same
// moment. With no models held, "models" is null rather than an empty list.
Map AnalysisManager::codexModelState() const {
  std::shared_lock lk(codexModelsMu_);
  Map out = codexCLIStateLocked();
  if (codexModels_.empty()) {
    out["models"] = Value();
  } else {
    List models;
    for (const auto& m : codexModels_) models.push_back(m.ToValue());
    out["models"] = std::move(models);
  }
  out["loading"] = codexModelsLoading_;
  out["error"] = codexModelsError_;
  // The time belongs to the last successful model list. After a failed refresh the old models and
  // their time can therefore appear beside a new error.
  out["updated_at"] = codexModelsUpdatedAt_ == base::TimePoint{} ? std::string()
                                                                  : base::FormatRFC3339(codexModelsUpdatedAt_);
  return out;
}

// Allows one refresh at a time: returns false if one is running or the task could not be started.
// The loading flag is set before the task starts, so a second caller arriving in between is turned
// away.
bool AnalysisManager::refreshCodexModelsAsync(bool forced, bool checkLatest) {
  {
    std::unique_lock lk(codexModelsMu_);
    if (codexModelsLoading_) return false;
    codexModelsLoading_ = true;
  }
  bool started = tasks_->Go("codex model refresh", [this, forced, checkLatest] {
    auto [ctx, cancel] = base::Context::WithTimeout(background_, kRefreshLimit);
    // A forced refresh wants a fresh app-server, but a request in progress is not interrupted; the
    // refresh then carries on with the running one.
    if (forced && !codex_->RestartIfIdle())
      logger_->Info("Codex app-server restart skipped because a request is in progress");
    refreshCodexCLIInfo(ctx, forced, checkLatest);
    auto models = codex_->Models(ctx);
    bool codexChosen = chosenBackend() == "codex";
    // The slow calls above ran without the lock, so readers were not held up. From here the result
    // and the loading flag change together.
    std::unique_lock lk(codexModelsMu_);
    codexModelsLoading_ = false;
    if (!models) {
      codexModelsError_ = models.error().Text();
      // The catalogue is read whenever the settings view is open; while another backend
      // is chosen a tool that is missing is worth one line per distinct failure.
      if (codexChosen || codexModelsError_ != codexLoggedError_)
        logger_->Warn("Codex model discovery failed", {{"error", models.error()}});
      codexLoggedError_ = codexModelsError_;
      return;
    }
    // Forgetting the logged failure after a success lets the same error be logged again if it
    // returns later.
    codexLoggedError_.clear();
    codexModels_ = std::move(*models);
    codexModelsError_.clear();
    codexModelsUpdatedAt_ = base::Now();
  });
  // The task never runs in this case, so the flag must be cleared here; otherwise later refreshes
  // would be refused.
  if (!started) {
    std::unique_lock lk(codexModelsMu_);
    codexModelsLoading_ = false;
  }
  return started;
}

// Copies its inputs under a shared lock, makes the calls unlocked, then stores the results under
// an exclusive lock. The caller must not hold codexModelsMu_.
void AnalysisManager::refreshCodexCLIInfo(const base::Context& ctx, bool force, bool checkLatest) {
  std::function<base::Result<std::string>(const base::Context&)> versionFunc;
  base::TimePoint checked;
  {
    std::shared_lock lk(codexModelsMu_);
    versionFunc = codexVersionFunc_;
    checked = codexLatestCheckedAt_;
  }
  auto installed = versionFunc ? versionFunc(ctx) : codex_->Version(ctx);
  auto age = base::Now() - checked;
  // With a lookup three hours old, a normal refresh skips the registry and a forced one asks
  // again; at five minutes old both skip it. checkLatest set to false rules the lookup out even
  // when forced.
  bool lookUp = checkLatest && (checked == base::TimePoint{} || age > kLatestEvery || (force && age > kLatestForcedEvery));
  std::optional<base::Result<std::string>> latest;
  if (lookUp) latest = fetchLatestCodexVersion(ctx);

  std::unique_lock lk(codexModelsMu_);
  codexCLIVersion_ = installed ? *installed : "";
  codexCLIVersionError_ = installed ? "" : installed.error().Text();
  // Without a lookup the last known latest version, its error and its time stay as they are.
  if (!latest) return;
  // The time is set for failures too, so an unreachable registry is not asked again on each
  // refresh. A failure also keeps the previously found version beside the new error.
  codexLatestCheckedAt_ = base::Now();
  if (*latest) {
    codexLatestVersion_ = **latest;
    codexLatestError_.clear();
  } else {
    codexLatestError_ = latest->error().Text();
    logger_->Warn("Codex CLI latest version check failed", {{"error", latest->error()}});
  }
}

base::Result<std::string> AnalysisManager::fetchLatestCodexVersion(const base::Context& ctx) const {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kLatestLimit);
  externalapi::HttpRequest req{"GET", npmRegistry_ + "/@openai/codex/latest", {{"Accept", "application/json"}}, {}};
  auto resp = providers_->client().Do(limited, req, kMaxRegistryReply);
  if (!resp) return base::Fail("最新版を確認できませんでした: " + resp.error().Text());
  if (resp->status != 200) return base::Fail(base::Errorf("最新版を確認できませんでした（HTTP {}）", resp->status));
  // A cut or partly read body is turned into a failure without being parsed, and ends in the same
  // message as invalid JSON.
  auto parsed = resp->truncated || resp->read_error ? base::Result<Value>(base::Fail("cut"))
                                                    : base::ParseJSON(resp->body, base::NumberMode::Double);
  const Value* version = parsed && parsed->IsMap() ? parsed->Find("version") : nullptr;
  // A version of another type, such as a number, is rejected here. A missing or null one passes
  // and becomes empty text for FindVersion below.
  if (!parsed || !parsed->IsMap() || (version && !version->IsText() && !version->IsNull()))
    return base::Fail("最新版の情報を読み取れませんでした");
  std::string found = codexapp::FindVersion(version && version->IsText() ? version->AsText() : "");
  if (found.empty()) return base::Fail("最新版の版数を読み取れませんでした");
  return found;
}

// Outside codex, "max" and "ultra" are lowered to "xhigh". For codex the catalogue decides: with
// "low" and "medium" supported and "medium" as default, "xhigh" becomes "medium". An effort is
// kept unchanged when the model is not in the catalogue or lists no efforts, so this also works
// before the first refresh.
std::string AnalysisManager::effectiveAnalysisEffort(std::string_view backend, std::string_view model,
                                                     std::string_view effort) const {
  if (backend != "codex") return effort == "max" || effort == "ultra" ? "xhigh" : std::string(effort);
  if (effort.empty()) return "";
  std::shared_lock lk(codexModelsMu_);
  for (const auto& m : codexModels_) {
    if (m.model != model) continue;
    if (m.supportedReasoningEfforts.empty()) return std::string(effort);
    for (const auto& e : m.supportedReasoningEfforts)
      if (base::EqualFold(e.reasoningEffort, effort)) return std::string(effort);
    return m.defaultReasoningEffort;
  }
  return std::string(effort);
}

// Resolves backend, model and effort from one settings snapshot, calls the chosen backend and
// returns the text with a description of what produced it.
base::Result<std::pair<std::string, Map>> AnalysisManager::generateText(const base::Context& ctx,
                                                                        const std::string& system,
                                                                        const std::string& user,
                                                                        std::string_view effortOverride) {
  Map s = settingsSnapshot();
  std::string backend = normalizeAnalysisBackend(base::member(s, "backend"));
  // Codex and OpenAI share the "model" setting and its default; Anthropic has its own pair.
  std::string model = base::textOrEmpty(base::member(s, backend == "anthropic_api" ? "anthropic_model" : "model"));
  if (model.empty()) model = backend == "anthropic_api" ? kDefaultAnthropicModel : kDefaultOpenAIModel;
  std::string effort = normalizeAnalysisEffort(base::member(s, "reasoning_effort"), "high");
  // An override outside the effort set keeps the configured effort.
  if (!effortOverride.empty()) effort = normalizeAnalysisEffort(Value(effortOverride), effort);
  // This comes after the override, so an overriding effort is also fitted to the model.
  effort = effectiveAnalysisEffort(backend, model, effort);

  Answer answer;
  if (backend == "codex") {
    if (!codex_) return base::Fail("Codexクライアントを利用できません");
    auto r = codex_->Analyze(ctx, user, system, model, effort);
    if (!r) return base::Fail(r.error());
    // The Codex turn id takes the place of a response id, so the steps below treat all backends
    // alike.
    answer = Answer{base::textOrEmpty(base::member(*r, "turn_id")), base::textOrEmpty(base::member(*r, "model")),
                    base::textOrEmpty(base::member(*r, "text"))};
  } else {
    auto r = backend == "anthropic_api" ? providers_->callAnthropic(ctx, s, model, effort, system, user)
                                        : providers_->callOpenAI(ctx, s, model, effort, system, user);
    if (!r) return base::Fail(r.error());
    answer = std::move(*r);
  }
  if (base::TrimSpace(answer.text).empty()) return base::Fail("AIの回答が空でした");
  // The model named by the backend is preferred; the requested one fills in when the reply names
  // none.
  Map meta{{"backend", backend},
           {"model", answer.model.empty() ? model : answer.model},
           {"reasoning_effort", effort},
           {"response_id", answer.responseID}};
  return std::pair{std::move(answer.text), std::move(meta)};
}

}  // namespace velmora::aiservice
