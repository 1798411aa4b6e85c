// Analyses: the background analyses of recorded matches and everything that reads or
// changes a stored analysis afterwards (its Discord posting and its spoken script).
//
// One job per match lives in memory: "starting" when created, "in_progress" while its
// task asks the AI backend (at most 900 s), then "completed" once the report is
// stored as the match's row of match_ai_analyses, or "failed" with the reason. A
// second start while a job runs returns that job. The stored row outlives the process;
// the job table starts empty at every start.
//
// What the service needs of the AI settings and backends, of Discord and of the audio
// service comes in through AIBackend and Outlets, so the service never knows which
// client makes a call.
//
// Threading: every method may be called from any thread. The job table is guarded by
// one lock; each match has a speech lock that serialises writing its script and is
// always taken before the table's lock. close() cancels the running jobs and waits for
// their tasks, so nothing here runs on after the program has closed its database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "base/value.h"

namespace velmora::database {
class DB;
}

namespace velmora::matchanalysis {

// One copy of the AI settings, read as the analyses read them.
struct AISettings {
  base::Map raw;                 // the whole document, secrets in plain text
  std::string backend = "codex";          // "codex", "openai_api" or "anthropic_api"
  std::string model = "gpt-5.5";          // the backend's model setting (anthropic_model for Anthropic), as stored
  std::string reasoningEffort = "high";   // normalised, "high" when unknown; "" leaves it to the backend
  std::string backgroundMode = "auto";    // "auto", "always" or "off"
  bool usesBackground = true;             // whether the analysis call runs in the background form
  bool openAIKeySet = false;     // api_key not blank
  bool anthropicKeySet = false;  // anthropic_api_key not blank
  int64_t maxCombatEvents = 180;
  int64_t speechMaxChars = 400;
  bool discordAutoSend = false;
  bool ttsAfterDiscord = false;
  std::string ttsVoice, ttsStyle;
};

// The answer of one backend call.
struct BackendAnswer {
  std::string responseID;  // the provider's response id, or the Codex turn id
  std::string model;       // the model the backend reports; "" when none
  std::string text;
};

// The AI service as the analyses use it.
class AIBackend {
 public:
  virtual ~AIBackend() = default;
  // A copy of the settings.
  virtual AISettings settings() const = 0;
  // The effort actually sent for the backend and model.
  virtual std::string effectiveEffort(std::string_view backend, std::string_view model,
                                      std::string_view effort) const = 0;
  // One analysis by the settings' backend with the instructions as the system text.
  virtual base::Result<BackendAnswer> analyze(const base::Context& ctx, const AISettings& settings,
                                              std::string_view model, std::string_view effort,
                                              std::string_view instructions, std::string_view input) = 0;
  // One answer of the configured backend; effortOverride replaces the configured effort
  // when it is a known one. A blank answer is an error.
  virtual base::Result<std::string> generateText(const base::Context& ctx, std::string_view system,
                                                 std::string_view user, std::string_view effortOverride) = 0;
};

// Discord and the audio service as the analyses use them. An empty function means the
// service is not available.
struct Outlets {
  // The Discord settings, secrets in plain text.
  std::function<base::Map()> discordSettings;
  // The channel id a channel reference names ("" when none).
  std::function<std::string(std::string_view reference, const base::Map& discordSettings)> resolveChannel;
  // One Discord call with the bot token; the call's error.
  std::function<base::Status(const base::Context& ctx, std::string_view token, std::string_view method,
                             std::string_view path, const base::Value& body)>
      discordCall;
  // The audio trigger settings, secrets in plain text.
  std::function<base::Map()> audioSettings;
  // Plays one trigger at once: the audio service's reply object, or the error.
  std::function<base::Result<base::Map>(const base::Map& trigger)> playTrigger;
};

// Job states.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kInProgress = "in_progress";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";

// The longest an analysis, a spoken script or a reading may take.
inline constexpr base::Duration kJobLimit = std::chrono::seconds(900);
// The longest script the operator may save.
inline constexpr int64_t kMaxEditedScript = 4000;

// The texts of the failures the routes pass on.
inline constexpr std::string_view kEmptyReport = "AIの分析テキストが空でした";
inline constexpr std::string_view kNoSavedAnalysis = "保存済みの試合分析がありません";
inline constexpr std::string_view kDatabaseUnavailable = "database unavailable";

// The local time text of jobs and scripts: "2026-03-01T19:05:09".
std::string jobTime(base::TimePoint t);

class Analyses {
 public:
  Analyses(std::shared_ptr<database::DB> db, std::shared_ptr<AIBackend> ai, Outlets outlets,
           base::LoggerPtr logger);
  // Cancels what still runs and waits for it.
  ~Analyses();
  Analyses(const Analyses&) = delete;
  Analyses& operator=(const Analyses&) = delete;

  // A copy of the AI settings (the defaults without an AI service).
  AISettings settings() const { return ai_ ? ai_->settings() : AISettings{}; }

  // ---- Jobs ----
  // Starts the job of the match with the analysis input document, or returns the one
  // that runs: {"background": true, "job": <job document>}.
  base::Map begin(int64_t matchID, base::Map document);
  // {"running", "job", "analysis"}; fails only without a job, when reading the stored
  // analysis fails.
  base::Result<base::Map> status(const base::Context& ctx, int64_t matchID);
  // The stored analysis record, nullopt when the match has none.
  base::Result<std::optional<base::Map>> saved(const base::Context& ctx, int64_t matchID);
  // Cancels the running jobs and waits for their tasks until ctx ends.
  base::Status close(const base::Context& ctx);

  // ---- Discord ----
  // Posts the stored analysis in pieces: {"sent": true, "chunk_count": n}.
  base::Result<base::Map> sendToDiscord(const base::Context& ctx, int64_t matchID);

  // ---- Spoken script ----
  struct Script {
    std::string text;
    bool generated = false;
  };
  // The stored script, or a new one written by the AI (also when regenerate).
  base::Result<Script> speechScript(const base::Context& ctx, int64_t matchID, bool regenerate);
  // Stores the operator's script (source "edited") unless it is the stored one.
  base::Result<std::string> saveEditedSpeechScript(const base::Context& ctx, int64_t matchID, std::string_view script);
  // Reads the script aloud (a blank one: the stored or a new one):
  // {"script", "response"}.
  base::Result<base::Map> playAnalysisSpeech(const base::Context& ctx, int64_t matchID, std::string_view script,
                                             bool useIntro);
  // After an automatic Discord posting: reads the analysis aloud when the settings ask
  // for it; failures are only logged.
  void speakAfterDiscordSend(int64_t matchID);

 private:
  struct Job;
  struct StoredRow {
    std::string text;  // analysis_json as read
    base::Map doc;
  };

  void run(std::shared_ptr<Job> job, base::Map document, AISettings settings);
  void updateJob(Job& job, std::string_view status, std::string error, std::optional<base::Map> analysis);
  base::Map jobDocument(const Job& job) const;
  base::Status writeRow(const base::Context& ctx, int64_t matchID, const BackendAnswer& answer,
                        std::string_view effort, const base::Map& doc, const base::Map& summary);
  base::Result<StoredRow> savedAnalysisRow(const base::Context& ctx, int64_t matchID);
  base::Status storeSpeechScript(const base::Context& ctx, int64_t matchID, const StoredRow& row,
                                 std::string_view script, std::string_view source);
  void refreshJobAnalysis(const base::Context& ctx, int64_t matchID);
  std::shared_ptr<std::mutex> speechLock(int64_t matchID);
  // The job's context: ends with close() or after the limit.
  std::pair<base::Context, base::Context::CancelHandle> jobContext(base::Duration limit) const;

  const std::shared_ptr<database::DB> db_;
  const std::shared_ptr<AIBackend> ai_;
  const Outlets outlets_;
  const base::LoggerPtr logger_;

  mutable std::shared_mutex mu_;  // guards jobs_ and every job's changing fields
  std::map<int64_t, std::shared_ptr<Job>> jobs_;

  std::mutex speechLocksMu_;
  std::map<int64_t, std::shared_ptr<std::mutex>> speechLocks_;

  // Cancelled by close(): ends the jobs' backend calls and their later steps.
  std::pair<base::Context, base::Context::CancelHandle> root_ = base::Context::WithCancel(base::Context::Background());
  base::TaskGroup tasks_{logger_};
};

}  // namespace velmora::matchanalysis
