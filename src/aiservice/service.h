// AnalysisManager: the AI service. It owns the AI settings (backend, models, effort,
// limits and the two API keys, kept in a protected settings file), the client of the
// locally installed Codex tool, the HTTP calls to the OpenAI Responses API and the
// Anthropic Messages API, and an in-memory catalogue of the Codex tool's models with
// the tool's installed and newest versions.
//
// generateText produces one answer through whichever backend the settings choose.
// Keys never leave the service: publicSettings shows them as "***", the log never
// names them and the file holds them sealed.
//
// Threading: every method may be called from any thread. The settings and the
// catalogue have a lock each, held only while copying or storing, never across a call
// to a provider or to the Codex tool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aiservice/providers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "base/value.h"
#include "codexapp/client.h"

namespace velmora::aiservice {

inline constexpr std::string_view kSettingsFileName = "openai_match_analysis_settings.json";
inline constexpr std::string_view kDefaultOpenAIModel = "gpt-5.5";
inline constexpr std::string_view kDefaultAnthropicModel = "claude-opus-4-8";
inline constexpr std::string_view kDefaultNpmRegistry = "https://registry.npmjs.org";
inline constexpr std::string_view kNpmRegistryEnv = "HOLLOWFALL_NPM_REGISTRY_URL";
inline constexpr std::string_view kCodexUpdateCommand = "npm install -g @openai/codex@latest";

// The 14 keys of the settings document, in their accepted order.
extern const std::vector<std::string> kSettingsKeys;

// Where the service's outside endpoints and the Codex tool are.
struct Options {
  ProviderOptions providers;
  std::string npmRegistry{kDefaultNpmRegistry};  // base of "/@openai/codex/latest"
  std::string codexExecutable;                    // "" means "codex"
  std::filesystem::path codexWorkDir;             // "" means the default work folder
};
// The options of the running program: CODEX_CLI_PATH, HOLLOWFALL_ANTHROPIC_BASE_URL
// and HOLLOWFALL_NPM_REGISTRY_URL (an unusable address is logged and the public one
// used).
Options OptionsFromEnvironment(const base::LoggerPtr& logger);

// The environment variable, trimmed, or def when that is empty.
std::string envDefault(std::string_view name, std::string_view def);

// The rules the settings are kept in.
std::string normalizeAnalysisBackend(const base::Value& v);
std::string normalizeAnalysisEffort(const base::Value& v, std::string_view fallback);
std::string normalizeBackgroundMode(const base::Value& v, std::string_view fallback);

class AnalysisManager {
 public:
  // Loads (or creates) the settings file in config_dir and makes the Codex client; no
  // process is started. Errors: "load match analysis settings: …", a failed save, a
  // work folder that cannot be made.
  static base::Result<std::shared_ptr<AnalysisManager>> New(const std::filesystem::path& config_dir,
                                                            base::LoggerPtr logger, Options options);
  ~AnalysisManager();
  AnalysisManager(const AnalysisManager&) = delete;
  AnalysisManager& operator=(const AnalysisManager&) = delete;

  // The settings for clients: keys as "***" (or "") with "api_key_set" and
  // "anthropic_api_key_set".
  base::Map publicSettings() const;
  // A deep copy with the keys in plain text, for the service's own calls only.
  base::Map settingsSnapshot() const;
  // Applies an update from a request; the error's text is for the operator.
  base::Status updateSettings(const base::Map& request);

  // The catalogue document: "models", "loading", "error", "updated_at" and the
  // version keys.
  base::Map codexModelState() const;
  // Starts a refresh of the catalogue (and the tool versions) unless one runs.
  bool refreshCodexModelsAsync(bool forced, bool checkLatest);
  // Whether the newest version was never looked up or more than 6 hours ago.
  bool codexLatestStale() const;
  // The effort actually sent for a backend and model.
  std::string effectiveAnalysisEffort(std::string_view backend, std::string_view model, std::string_view effort) const;

  // One answer from the configured backend: the text and {"backend", "model",
  // "reasoning_effort", "response_id"}. Bounded only by ctx.
  base::Result<std::pair<std::string, base::Map>> generateText(const base::Context& ctx, const std::string& system,
                                                               const std::string& user,
                                                               std::string_view effortOverride = "");

  codexapp::Client* codex() const { return codex_.get(); }
  const Providers& providers() const { return *providers_; }

  // Ends the Codex tool and waits for the refresh task, at most until ctx ends.
  base::Status close(const base::Context& ctx);

  // Replaces the installed-version query (tests).
  void setCodexVersionFunc(std::function<base::Result<std::string>(const base::Context&)> fn);

 private:
  AnalysisManager() = default;
  void refreshCodexCLIInfo(const base::Context& ctx, bool force, bool checkLatest);
  base::Result<std::string> fetchLatestCodexVersion(const base::Context& ctx) const;
  base::Map codexCLIStateLocked() const;
  // The backend of the settings ("codex", "openai_api" or "anthropic_api").
  std::string chosenBackend() const;

  std::filesystem::path path_;
  base::LoggerPtr logger_;
  std::string npmRegistry_;

  mutable std::shared_mutex mu_;
  base::Map settings_;

  std::shared_ptr<codexapp::Client> codex_;
  std::unique_ptr<Providers> providers_;

  mutable std::shared_mutex codexModelsMu_;
  std::vector<codexapp::Model> codexModels_;
  bool codexModelsLoading_ = false;
  std::string codexModelsError_;
  std::string codexLoggedError_;  // the last discovery failure logged; empty after a success
  base::TimePoint codexModelsUpdatedAt_{};
  std::string codexCLIVersion_;
  std::string codexCLIVersionError_;
  std::string codexLatestVersion_;
  std::string codexLatestError_;
  base::TimePoint codexLatestCheckedAt_{};
  std::function<base::Result<std::string>(const base::Context&)> codexVersionFunc_;

  base::Context::CancelHandle stop_;
  base::Context background_ = base::Context::Background();
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace velmora::aiservice
