/*
 * Produces an AI report for a match in the background, keeps it in one database row per match, and
 * passes it on to Discord and speech playback. A begin call registers a job and starts a task,
 * which asks the backend, writes the row, reads it back into the job and then sends and speaks it
 * if the settings say so. Status is answered from the job when there is one, otherwise from the
 * database. The job table and the changing job fields share mu_, which is released before database
 * work. Speech scripts live inside the stored report and have a lock per match, and they are saved
 * only if the row still holds the text that was read.
 */
#include "matchanalysis/analyses.h"

#include <fmt/core.h>

#include "base/convert.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "externalapi/http_client.h"
#include "matchanalysis/prompt.h"
#include "matchanalysis/text.h"

namespace velmora::matchanalysis {

using base::Map;
using base::Value;

namespace {

// Used when the settings name no model: this one for the anthropic_api backend, the next for all
// others.
constexpr std::string_view kDefaultAnthropicModel = "claude-opus-4-8";
constexpr std::string_view kDefaultModel = "gpt-5.5";

// A stored text column; null reads as "".
std::string columnText(const Value& v) {
  if (v.IsText()) return v.AsText();
  return v.IsNull() ? std::string() : base::FormatValue(v);
}

// The stored document; a text that is not a JSON object is the report itself.
Map documentOf(const std::string& text) {
  if (auto doc = decodeJSONObject(text)) return std::move(*doc);
  return analysisDocument(text);
}

}  // namespace

// Local time to the second, without an offset.
std::string jobTime(base::TimePoint t) { return base::FormatTime(t, "%Y-%m-%dT%H:%M:%S", base::Zone::Local); }

// The first two fields are set before the job enters the table and do not change afterwards, so
// the task reads them without the lock.
struct Analyses::Job {
  int64_t matchID = 0;
  std::string startedAt;
  // Guarded by the service's lock.
  std::string status;
  std::string updatedAt;
  std::string error;
  // The saved record, set on completion. It stays empty while the job runs, after a failure, and
  // when reading the row back failed.
  std::optional<Map> analysis;
};

// The database and the backend may be null: the methods that start work with them check first and
// return an error. A null logger is replaced, so logging needs no check.
Analyses::Analyses(std::shared_ptr<database::DB> db, std::shared_ptr<AIBackend> ai, Outlets outlets,
                   base::LoggerPtr logger)
    : db_(std::move(db)),
      ai_(std::move(ai)),
      outlets_(std::move(outlets)),
      logger_(logger ? std::move(logger) : base::Logger::Discard()) {}

// Tasks use this object, so they must be finished before its members go. Cancelling first ends the
// waits inside them, and closing the group keeps new ones out during the join.
Analyses::~Analyses() {
  root_.second.Cancel();
  tasks_.Close();
  tasks_.JoinAll();
}

// The same steps as the destructor, but the wait ends with ctx, so tasks may still be running when
// this returns an error.
base::Status Analyses::close(const base::Context& ctx) {
  root_.second.Cancel();
  tasks_.Close();
  return tasks_.Join(ctx);
}

// A child of the root context: a job ends at its own limit or when the service closes, whichever
// comes first.
std::pair<base::Context, base::Context::CancelHandle> Analyses::jobContext(base::Duration limit) const {
  return base::Context::WithTimeout(root_.first, limit);
}

// ---- Jobs --------------------------------------------------------------------

Map Analyses::jobDocument(const Job& job) const {
  // The caller must hold mu_, at least shared, because status, update time and error change under
  // it.
  return Map{{"match_id", job.matchID},
             {"status", job.status},
             {"started_at", job.startedAt},
             {"updated_at", job.updatedAt},
             {"error", job.error}};
}

// Returns without waiting for the analysis. While a job for the match is starting or in progress,
// its state is returned and the new document is dropped; a completed or failed job is replaced.
// The exclusive lock spans lookup and insertion, so two calls at once cannot both start a job.
Map Analyses::begin(int64_t matchID, Map document) {
  std::unique_lock lock(mu_);
  if (auto it = jobs_.find(matchID); it != jobs_.end()) {
    const Job& running = *it->second;
    if (running.status == kStarting || running.status == kInProgress)
      return Map{{"background", true}, {"job", jobDocument(running)}};
  }
  auto job = std::make_shared<Job>();
  job->matchID = matchID;
  job->startedAt = jobTime(base::Now());
  job->updatedAt = job->startedAt;
  job->status = std::string(kStarting);
  jobs_[matchID] = job;
  // The job works on this copy, so settings changed later do not affect it halfway.
  AISettings copy = settings();
  Map reply{{"background", true}, {"job", jobDocument(*job)}};
  // Released before the task starts, since the first thing run does is take the same lock through
  // updateJob.
  lock.unlock();
  bool started = tasks_.Go("match analysis", [this, job, document = std::move(document),
                                              copy = std::move(copy)]() mutable {
    run(job, std::move(document), std::move(copy));
  });
  // Without this the job would stay in the starting state and every later begin for the match
  // would return it.
  if (!started) {
    // The service is closing: the job ends before it began.
    updateJob(*job, kFailed, "context canceled", std::nullopt);
    std::shared_lock again(mu_);
    reply["job"] = jobDocument(*job);
  }
  return reply;
}

// Replaces all changing fields under one lock, so a reader does not see a new status with an old
// error. Passing no analysis clears the one that was there.
void Analyses::updateJob(Job& job, std::string_view status, std::string error, std::optional<Map> analysis) {
  std::unique_lock lock(mu_);
  job.status = std::string(status);
  job.error = std::move(error);
  job.analysis = std::move(analysis);
  job.updatedAt = jobTime(base::Now());
}

// Each early return before the row is saved goes through fail, so the job does not stay in
// progress. Once the job is completed, trouble with Discord or speech is just logged.
void Analyses::run(std::shared_ptr<Job> job, Map document, AISettings settings) {
  updateJob(*job, kInProgress, "", std::nullopt);
  auto [ctx, cancel] = jobContext(kJobLimit);
  const int64_t matchID = job->matchID;
  auto fail = [&](const base::Error& err) { updateJob(*job, kFailed, err.Text(), std::nullopt); };
  if (!ai_) return fail(base::Error("AI service unavailable"));

  std::string model = settings.model;
  if (model.empty()) model = std::string(settings.backend == "anthropic_api" ? kDefaultAnthropicModel : kDefaultModel);
  // Worked out after the model is settled, because it depends on both backend and model.
  std::string effort = ai_->effectiveEffort(settings.backend, model, settings.reasoningEffort);
  const std::string instructions = analysisInstructions(document);
  const std::string input = analysisPrompt(document);

  const auto began = base::Now();
  auto answer = ai_->analyze(ctx, settings, model, effort, instructions, input);
  if (!answer) {
    logger_->Error("match analysis failed",
                   {{"match_id", static_cast<long long>(matchID)}, {"backend", settings.backend},
                    {"error", answer.error()}});
    return fail(answer.error());
  }
  std::string report = base::TrimSpace(tableToListMarkdown(answer->text));
  if (report.empty()) return fail(base::Error(std::string(kEmptyReport)));

  SummaryFacts facts;
  facts.matchID = matchID;
  facts.reasoningEffort = effort;
  facts.backgroundMode = settings.backgroundMode.empty() ? "auto" : settings.backgroundMode;
  facts.backend = settings.backend;
  facts.startedAt = job->startedAt;
  // Whole seconds, cut off and not rounded: 59.9 becomes 59.
  facts.durationSeconds = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - began).count();
  facts.completedAt = jobTime(base::Now());
  // A backend that does not name its model must not leave the column empty, so the requested one
  // is recorded.
  if (answer->model.empty()) answer->model = model;

  // The row is written whatever is left of the job's limit; only closing stops it.
  if (auto st = writeRow(root_.first, matchID, *answer, effort, analysisDocument(std::move(report)),
                         inputSummary(document, facts));
      !st)
    return fail(st.error());
  // Reading the row back gives the job the same record that status would load from the database.
  // If that fails the job still completes, and status tries the read again.
  auto stored = saved(root_.first, matchID);
  updateJob(*job, kCompleted, "", stored && *stored ? std::optional<Map>(**stored) : std::nullopt);

  if (!settings.discordAutoSend) return;
  auto sent = sendToDiscord(root_.first, matchID);
  if (!sent) {
    logger_->Warn("auto-send of AI analysis to Discord failed",
                  {{"match_id", static_cast<long long>(matchID)}, {"error", sent.error()}});
    return;
  }
  speakAfterDiscordSend(matchID);
}

// Keeps one row per match: a new analysis overwrites every column. A speech script is part of
// analysis_json, so the old script goes with the old report.
base::Status Analyses::writeRow(const base::Context& ctx, int64_t matchID, const BackendAnswer& answer,
                                std::string_view effort, const Map& doc, const Map& summary) {
  if (!db_) return base::Fail(std::string(kDatabaseUnavailable));
  auto r = db_->Exec(ctx,
                     "INSERT INTO match_ai_analyses (match_id, model, reasoning_effort, response_id, analysis_json, "
                     "input_summary_json, generated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                     "ON CONFLICT(match_id) DO UPDATE SET model = excluded.model, "
                     "reasoning_effort = excluded.reasoning_effort, response_id = excluded.response_id, "
                     "analysis_json = excluded.analysis_json, input_summary_json = excluded.input_summary_json, "
                     "generated_at = CURRENT_TIMESTAMP",
                     matchID, answer.model, std::string(effort), answer.responseID, compactJSON(doc),
                     compactJSON(summary));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<Map> Analyses::status(const base::Context& ctx, int64_t matchID) {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(matchID);
  // With no job in memory the database decides, and a read error is returned to the caller.
  if (it == jobs_.end()) {
    lock.unlock();
    auto stored = saved(ctx, matchID);
    if (!stored) return base::Fail(stored.error());
    return Map{{"job", nullptr}, {"running", false}, {"analysis", *stored ? Value(**stored) : Value()}};
  }
  // This reference is good only under the lock, so everything the reply needs is copied before the
  // unlock.
  const Job& job = *it->second;
  Map doc = jobDocument(job);
  bool running = job.status == kStarting || job.status == kInProgress;
  bool completed = job.status == kCompleted;
  std::optional<Map> analysis = job.analysis;
  lock.unlock();
  // Makes up for a read that failed when the job completed. An error here is passed over and the
  // reply carries a null analysis.
  if (completed && !analysis) {
    if (auto stored = saved(ctx, matchID); stored && *stored) analysis = **stored;
  }
  return Map{{"job", std::move(doc)}, {"running", running}, {"analysis", analysis ? Value(*analysis) : Value()}};
}

// Has three outcomes: an error, an empty optional when the match has no row, or the record.
base::Result<std::optional<Map>> Analyses::saved(const base::Context& ctx, int64_t matchID) {
  if (!db_) return base::Fail(std::string(kDatabaseUnavailable));
  auto rows = db_->Query(ctx,
                         "SELECT match_id, model, reasoning_effort, response_id, analysis_json, input_summary_json, "
                         "generated_at FROM match_ai_analyses WHERE match_id = ?",
                         matchID);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<Map>{};
  // Indexes follow the SELECT list: 4 and 5 are the JSON columns, decoded below, and 6 is
  // generated_at.
  const database::Row& row = (*rows)[0];
  Map record{{"match_id", row[0]},  {"model", row[1]},        {"reasoning_effort", row[2]},
             {"response_id", row[3]}, {"generated_at", row[6]}};
  record["analysis"] = documentOf(columnText(row[4]));
  // A summary that is missing or unreadable becomes an empty map and does not hide the report.
  std::optional<Map> summary = row[5].IsText() ? decodeJSONObject(row[5].AsText()) : std::nullopt;
  record["input_summary"] = summary.value_or(Map{});
  return std::optional<Map>(std::move(record));
}

// ---- Discord -------------------------------------------------------------------

base::Result<Map> Analyses::sendToDiscord(const base::Context& ctx, int64_t matchID) {
  // Report text, token and channel are all checked before the first post, so a missing setting
  // sends nothing.
  auto stored = saved(ctx, matchID);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return base::Fail(std::string(kNoSavedAnalysis));
  const Map& record = **stored;
  std::string markdown = base::TrimSpace(base::textOrEmpty(base::member(record, "analysis")["markdown"]));
  if (markdown.empty()) return base::Fail("送信できる分析本文がありません");
  Map settings = outlets_.discordSettings ? outlets_.discordSettings() : Map{};
  std::string token = base::textOrEmpty(base::member(settings, "bot_token"));
  if (token.empty() || !outlets_.discordCall) return base::Fail("Discord設定でBotトークンを設定してください。");
  std::string channel;
  // Without a channels map or a resolver the channel stays empty and is reported as not selected.
  if (const Map* channels = base::member(settings, "channels").IfMap(); channels && outlets_.resolveChannel)
    channel = outlets_.resolveChannel(base::textOrEmpty(base::member(*channels, "ai_analysis")), settings);
  if (channel.empty()) return base::Fail("AI分析の送信先チャンネルが選択されていません。");

  std::string message = fmt::format("# Hollowfall 試合分析 #{}\n生成日時: {}\n\n{}", matchID,
                                    base::FormatValue(base::member(record, "generated_at")), markdown);
  std::vector<std::string> pieces = splitDiscordText(message, kDiscordPieceLimit);
  const std::string path = "/channels/" + externalapi::PathEscape(channel) + "/messages";
  // Pieces go out one after another to keep the text in order. A failure stops the rest but leaves
  // the earlier pieces posted, and a new call begins again with the first.
  for (const std::string& piece : pieces) {
    if (auto st = outlets_.discordCall(ctx, token, "POST", path, Value(Map{{"content", piece}})); !st)
      return base::Fail(st.error());
  }
  return Map{{"sent", true}, {"chunk_count", static_cast<int64_t>(pieces.size())}};
}

// ---- Spoken script -------------------------------------------------------------

std::shared_ptr<std::mutex> Analyses::speechLock(int64_t matchID) {
  // This lock covers just the lookup, so slow work on one match does not hold up another. The
  // shared pointer keeps the mutex alive for its holder.
  std::lock_guard lock(speechLocksMu_);
  auto& entry = speechLocks_[matchID];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

// Returns the raw column text beside the decoded document, because storeSpeechScript compares
// against it. Unlike in saved, a missing row is an error.
base::Result<Analyses::StoredRow> Analyses::savedAnalysisRow(const base::Context& ctx, int64_t matchID) {
  if (!db_) return base::Fail(std::string(kDatabaseUnavailable));
  auto rows = db_->Query(ctx, "SELECT analysis_json FROM match_ai_analyses WHERE match_id = ?", matchID);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(std::string(kNoSavedAnalysis));
  StoredRow row;
  const Value& v = (*rows)[0][0];
  row.text = columnText(v);
  row.doc = documentOf(row.text);
  return row;
}

base::Result<Analyses::Script> Analyses::speechScript(const base::Context& ctx, int64_t matchID, bool regenerate) {
  auto lockPtr = speechLock(matchID);
  // Held through the AI call: a second request for the same match waits, then finds the stored
  // script and does not generate another unless asked to.
  std::lock_guard speech(*lockPtr);
  auto row = savedAnalysisRow(ctx, matchID);
  if (!row) return base::Fail(row.error());
  std::string existing = base::TrimSpace(base::textOrEmpty(base::member(row->doc, "speech_script")));
  // The flag in Script tells whether the text was newly made; here it was not.
  if (!existing.empty() && !regenerate) return Script{existing, false};
  std::string markdown = base::TrimSpace(base::textOrEmpty(base::member(row->doc, "markdown")));
  if (markdown.empty()) return base::Fail("読み上げに使える分析本文がありません");
  if (!ai_) return base::Fail("AI service unavailable");
  const int64_t n = settings().speechMaxChars;
  auto answer = ai_->generateText(ctx, speechInstructions(n), "試合分析レポート:\n" + markdown, "low");
  if (!answer) return base::Fail(base::Error::Wrap("読み上げ原稿の作成に失敗しました", answer.error()));
  // The limit given in the instructions is applied again to the answer, as a model may not keep to
  // it.
  std::string script = cleanSpeechScript(*answer, n);
  if (script.empty()) return base::Fail("AIの読み上げ原稿が空でした");
  if (auto st = storeSpeechScript(ctx, matchID, *row, script, "ai"); !st) return base::Fail(st.error());
  return Script{script, true};
}

// Both callers hold the match's speech lock and have loaded the row, which also proves that db_ is
// set. The document is copied, so its other keys survive.
base::Status Analyses::storeSpeechScript(const base::Context& ctx, int64_t matchID, const StoredRow& row,
                                         std::string_view script, std::string_view source) {
  Map doc = row.doc;
  doc["speech_script"] = std::string(script);
  doc["speech_script_source"] = std::string(source);
  doc["speech_updated_at"] = jobTime(base::Now());
  // The comparison with the text read earlier guards against a new analysis written in the
  // meantime, which does not take the speech lock. In that case, or if the row is gone, no row
  // matches and the script is not attached to a report it was not made from.
  auto r = db_->Exec(ctx, "UPDATE match_ai_analyses SET analysis_json = ? WHERE match_id = ? AND analysis_json = ?",
                     compactJSON(doc), matchID, row.text);
  if (!r) return base::Fail(r.error());
  if (r->rows_affected == 0)
    return base::Fail("試合分析が更新されたため、読み上げ原稿を保存できませんでした。もう一度実行してください");
  refreshJobAnalysis(ctx, matchID);
  return {};
}

// Brings the copy held by the job into line with the row. A failed read is ignored because the
// script is already stored.
void Analyses::refreshJobAnalysis(const base::Context& ctx, int64_t matchID) {
  auto stored = saved(ctx, matchID);
  if (!stored || !*stored) return;
  std::unique_lock lock(mu_);
  auto it = jobs_.find(matchID);
  // A running job is left alone; it gets its own analysis when it completes.
  if (it != jobs_.end() && it->second->status == kCompleted) it->second->analysis = **stored;
}

base::Result<std::string> Analyses::saveEditedSpeechScript(const base::Context& ctx, int64_t matchID,
                                                           std::string_view script) {
  // Line endings are unified before the count, so a line break counts as one character.
  std::string text = base::TrimSpace(base::ReplaceAll(script, "\r\n", "\n"));
  if (text.empty()) return base::Fail("読み上げ原稿が空です");
  // Counts characters, not bytes: 4000 Japanese characters of three UTF-8 bytes each make 12000
  // bytes and still pass.
  if (base::RuneCount(text) > static_cast<size_t>(kMaxEditedScript))
    return base::Fail("読み上げ原稿は4000文字以内にしてください");
  auto lockPtr = speechLock(matchID);
  std::lock_guard speech(*lockPtr);
  auto row = savedAnalysisRow(ctx, matchID);
  if (!row) return base::Fail(row.error());
  // Unchanged text is not written again, so a script made by the AI keeps "ai" as its source.
  if (base::TrimSpace(base::textOrEmpty(base::member(row->doc, "speech_script"))) == text) return text;
  if (auto st = storeSpeechScript(ctx, matchID, *row, text, "edited"); !st) return base::Fail(st.error());
  return text;
}

base::Result<Map> Analyses::playAnalysisSpeech(const base::Context& ctx, int64_t matchID, std::string_view script,
                                               bool useIntro) {
  // Playback and its settings are checked first, so no script is generated or saved that could not
  // be played.
  if (!outlets_.playTrigger || !outlets_.audioSettings) return base::Fail("Lobbykeeper連携を利用できません");
  Map audio = outlets_.audioSettings();
  if (base::TrimSpace(base::textOrEmpty(base::member(audio, "api_base_url"))).empty() ||
      base::TrimSpace(base::textOrEmpty(base::member(audio, "api_key"))).empty())
    return base::Fail("Lobbykeeper連携（APIの接続先とキー）が未設定です");
  std::string text;
  // A script given by the caller is saved before it is played; a blank one means the stored
  // script, or a new one if there is none.
  if (!base::TrimSpace(script).empty()) {
    auto saved = saveEditedSpeechScript(ctx, matchID, script);
    if (!saved) return base::Fail(saved.error());
    text = std::move(*saved);
  } else {
    auto made = speechScript(ctx, matchID, false);
    if (!made) return base::Fail(made.error());
    text = std::move(made->text);
  }
  const AISettings s = settings();
  Map trigger{{"play_type", "tts"},    {"tts_text", text},      {"tts_voice", s.ttsVoice},
              {"tts_style", s.ttsStyle}, {"use_intro", useIntro}, {"stop_before_play", true}};
  // The script is stored by now, so a failed playback can be repeated without another AI call.
  auto reply = outlets_.playTrigger(trigger);
  if (!reply) return base::Fail(reply.error());
  return Map{{"script", text}, {"response", std::move(*reply)}};
}

void Analyses::speakAfterDiscordSend(int64_t matchID) {
  if (!settings().ttsAfterDiscord) return;
  // Speech gets a time limit of its own, separate from the one the analysis ran under.
  auto [ctx, cancel] = jobContext(kJobLimit);
  auto played = playAnalysisSpeech(ctx, matchID, "", true);
  if (!played)
    logger_->Warn("AI analysis speech after Discord send failed",
                  {{"match_id", static_cast<long long>(matchID)}, {"error", played.error()}});
}

}  // namespace velmora::matchanalysis
