// IntegrationManager: the owner of what the outside integrations share.
//
// IntegrationManager owns what the outside integrations share: the custom-management,
// audio trigger, match report and Discord settings, one HTTP client, and the
// background-task facility through which work that outlives a request is started
// (spawn, requestContext, waitForBackground) and stopped at shutdown
// (stopBackground, close). It also makes the outside calls that several features
// share (externalCallWithKeyPolicy, audioRequest, discordCall,
// collaborationRequest).
//
// Threading: every method may be called from any thread; the manager's lock is held
// only briefly.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "base/value.h"
#include "externalapi/http_client.h"
#include "integrations/audio.h"
#include "integrations/outside.h"
#include "integrations/report.h"
#include "integrations/scheduled_plays.h"
#include "integrations/settings.h"

namespace velmora::integrations {


// A child of a caller's context that also ends when background work stops. The
// destructor (or cancel()) releases it; callers keep it for the length of a call.
class RequestContext {
 public:
  RequestContext(base::Context ctx, base::Context::CancelHandle cancel, base::Context background,
                 uint64_t callback_id);
  RequestContext(RequestContext&& o) noexcept;
  RequestContext& operator=(RequestContext&&) = delete;
  RequestContext(const RequestContext&) = delete;
  ~RequestContext() { cancel(); }

  const base::Context& ctx() const { return ctx_; }
  // Removes the link to the background context, then cancels the child.
  void cancel();

 private:
  base::Context ctx_;
  base::Context::CancelHandle cancel_;
  base::Context background_;
  uint64_t callback_id_ = 0;
  bool active_ = true;
};

// Environment variable that points the Discord client elsewhere (tests use a local fake).
inline constexpr const char* kDiscordAPIBaseEnv = "HOLLOWFALL_DISCORD_API_BASE";
inline constexpr std::string_view kDiscordAPIBaseDefault = "https://discord.com/api/v10";

// The public-results state before its file is read.
base::Map publicStatusDefaults();

class IntegrationManager {
 public:
  // Loads the four stores from the configuration folder and builds the client (15 s,
  // no redirects); no task runs until startScheduledAudio.
  IntegrationManager(std::filesystem::path config_dir, base::LoggerPtr logger);
  // Stops background work and waits for every task it started.
  ~IntegrationManager();
  IntegrationManager(const IntegrationManager&) = delete;
  IntegrationManager& operator=(const IntegrationManager&) = delete;

  IntegrationSettings& custom() { return *custom_; }
  IntegrationSettings& audio() { return *audio_; }
  IntegrationSettings& report() { return *report_; }
  IntegrationSettings& discord() { return *discord_; }
  const externalapi::HttpClient& client() const { return client_; }
  // Tests only, before any call: the shared client's time limit (15 s).
  void SetClientTimeoutForTesting(base::Duration limit) { client_ = client_.WithTimeout(limit); }
  const base::LoggerPtr& logger() const { return logger_; }
  const std::filesystem::path& configDir() const { return config_dir_; }

  // Starts the scheduled-audio task: one check a second until background work stops.
  // False (and nothing runs) once background work has stopped.
  bool startScheduledAudio();
  // Starts the task on a thread of its own under the name (which a failure is logged
  // with); false (and nothing runs) once background work has stopped.
  bool spawn(std::function<void()> task, std::string name = "integration task");
  // A child of ctx that background stop cancels too.
  RequestContext requestContext(const base::Context& ctx) const;
  // The first call marks the manager closing, wakes waiting loops and cancels the
  // background context; later calls do nothing.
  void stopBackground();
  // stopBackground, then waits for every task until ctx ends (then ctx's error).
  base::Status close(const base::Context& ctx);
  // Waits for the span: true after the full span, false when background work stopped
  // first (at once when it had stopped). A span of zero or less gives true at once.
  bool waitForBackground(base::Duration span) const;
  bool closing() const;
  // Cancelled when background work stops.
  const base::Context& backgroundContext() const { return background_.first; }

  // One JSON call to the service named by the settings' "api_base_url" with
  // "X-API-Key" (the custom-management and match-report services).
  ExternalReply externalCallWithKeyPolicy(const base::Context& ctx, const base::Map& settings,
                                          std::string_view method, std::string_view path, bool key_required,
                                          const std::optional<base::Value>& body);
  // One call to the audio service of the audio trigger settings.
  ExternalReply audioRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<base::Value>& body);
  // One call to Discord's REST API with the bot token.
  ExternalReply discordCall(const base::Context& ctx, std::string_view token, std::string_view method,
                            std::string_view path, const std::optional<base::Value>& body);
  // One call to the collaboration service for the connected custom. Local refusals
  // carry status 400; a success carries status 200.
  ExternalReply collaborationRequest(const base::Context& ctx, const base::Map& settings,
                                     std::string_view method, std::string_view path,
                                     const std::optional<base::Value>& body);

  // ---- Audio triggers ----
  // Waits the delay (unless background work stops first) and plays the trigger.
  ExternalReply executeAudioTrigger(const base::Map& trigger, base::Duration delay, int64_t matchNumber);
  // A finished match: with a winner the counter advances and the matching triggers
  // start; without one the rematch trigger starts. Never waits for the network.
  void audioMatchEnd(bool hasWinner);
  // Cleans the stored audio settings (logs the settings' warning). The cleaned copy
  // is saved only over the document it was made from, so a change saved meanwhile
  // by another writer is never undone.
  void sanitizeAudioSettings();

  // ---- Scheduled plays ----
  // One check of the scheduled plays at tick time t: starts the plays that are due
  // and the speech preparations that are due, each on a task of its own.
  void checkScheduledAudio(base::TimePoint t);
  // The speech preparation states, sorted by the moment of their play.
  base::List ttsPreparedSnapshot() const { return scheduled_plays_.snapshot(); }
  AudioCounter& audioCounter() { return audio_counter_; }

  // Discord's REST base address (HOLLOWFALL_DISCORD_API_BASE, else the real one).
  const std::string& discordAPIBase() const { return discord_base_; }

  // The public-results state: a copy.
  base::Map publicStatus() const;
  // A copy with "api_configured": whether the custom-management settings hold both a
  // base URL and a key (the collaboration connection is not considered).
  base::Map publicStatusSnapshot() const;
  // Merges the patch's keys into the state and rewrites its file while the lock is
  // held; a failed write is logged and the state in memory keeps the change.
  void updatePublicStatus(const base::Map& patch);
  // A successful send to the target custom: nothing pending, the time of success.
  void markPublicSuccess(std::string_view target);
  // A failed publication of the tournament: pending, with the name and the error.
  void markPublicFailure(std::string_view name, int64_t tournamentID, std::string_view error);
  const std::filesystem::path& publicStatusPath() const { return public_status_path_; }
  // Serialises the sends of public results.
  std::mutex& publicSendMu() { return public_send_mu_; }

 private:
  // The scheduled-audio task: one check a second (ticks missed while a check runs
  // are dropped) until background work stops.
  void audioScheduleLoop();
  // One speech preparation on the audio service (its own 120 s limit).
  void prepareScheduledTTS(const PrepareJob& job);
  // Copies the top-level keys of "custom_public_results_state.json" over the state.
  void loadPublicStatus();

  const std::filesystem::path config_dir_;
  base::LoggerPtr logger_;
  std::unique_ptr<IntegrationSettings> custom_, audio_, report_, discord_;
  externalapi::HttpClient client_;
  std::string discord_base_;

  // Its own root: the application's context ending does not stop background work;
  // only stopBackground does.
  std::pair<base::Context, base::Context::CancelHandle> background_ =
      base::Context::WithCancel(base::Context::Background());

  AudioCounter audio_counter_;
  ScheduledPlays scheduled_plays_;

  const std::filesystem::path public_status_path_;
  base::Map public_status_;  // guarded by mu_
  std::mutex public_send_mu_;

  mutable std::mutex mu_;  // guards public_status_

  // Closed by stopBackground.
  base::TaskGroup tasks_{logger_};
};

// What the automatic match report sends with: the manager's report settings, its
// outside call and its background wait (the delays and retries come from the settings).
ReportSender reportSender(IntegrationManager& manager, std::shared_ptr<database::DB> db, base::LoggerPtr logger);

// The channel id a channel reference names in the Discord settings ("" when none):
// a mention "<#digits>", a bare id of ten or more digits, or a cached channel name.
std::string resolveDiscordChannel(std::string_view reference, const base::Map& discord_settings);

}  // namespace velmora::integrations
