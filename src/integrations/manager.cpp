/*
 * Makes the JSON calls to the outside services and runs the background tasks that play and prepare
 * audio. Calls go through one sender, and each calling method then applies its own rule for what
 * counts as success before it fills an ExternalReply. Audio work comes from finished matches or
 * from a one-second loop and runs as tasks of one group, which is closed before the background
 * context is cancelled. The public-results state is one map under a mutex, merged by patches and
 * saved whole.
 */
#include "integrations/manager.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>

#include "base/convert.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "externalapi/baseurl.h"
#include "integrations/collaboration_settings.h"

namespace velmora::integrations {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;
using base::List;
using base::Map;
using base::Value;
using base::member;
using base::textOrEmpty;

namespace {

constexpr size_t kUpstreamLimit = 16 * 1024 * 1024;
constexpr size_t kDiscordLimit = 8 * 1024 * 1024;
// Replies of the collaboration service are small documents; anything longer is not
// one of them.
constexpr size_t kCollaborationReplyLimit = 150000;


// The status is chosen here, not taken from the service: 400 for settings or addresses that fail
// the checks, 502 for a reply that cannot be used.
ExternalReply Refuse(int status, std::string text) { return {std::nullopt, status, Error(std::move(text))}; }

// The default text form of a decoded JSON value, for the "HTTP %d: %v" error texts.
std::string ErrorValueText(const Value* v) {
  // A missing key and a JSON null read the same, so status 500 with the body {} ends as "HTTP 500:
  // <nil>".
  if (!v || v->IsNull()) return "<nil>";
  if (v->IsText()) return v->AsText();
  if (v->IsBool()) return v->AsBool() ? "true" : "false";
  if (v->IsDouble()) return base::FormatG(v->AsDouble());
  return textOrEmpty(*v);
}

// The one way an integration call goes out: the method and address, the body as JSON
// when there is one, the credential header when its value is not empty and
// "Content-Type: application/json"; the reply is read up to limit bytes.
base::Result<externalapi::HttpResponse> sendJSON(const base::Context& ctx, const externalapi::HttpClient& client,
                                                 std::string_view method, std::string url,
                                                 std::string_view credentialHeader, std::string credential,
                                                 const std::optional<Value>& body, size_t limit) {
  externalapi::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  // No body and a body holding null differ: the second is still written as JSON.
  if (body) req.body = base::WriteJSON(*body);
  if (!credential.empty()) req.headers.emplace_back(std::string(credentialHeader), std::move(credential));
  req.headers.emplace_back("Content-Type", "application/json");
  return client.Do(ctx, req, limit);
}

// A call that failed before a whole reply was read, as its reply: status 0 when
// nothing came back, else the status with the read error, or (unless a cut body is
// acceptable) with "upstream response is too large". nullopt when the body is whole.
std::optional<ExternalReply> transportFault(const base::Result<externalapi::HttpResponse>& resp,
                                            bool cutBodyAccepted = false) {
  // The order matters: the later checks read the response, so a missing one must leave first. A
  // read error is tested before the cut, so accepting a cut body does not hide a failed read.
  if (!resp) return ExternalReply{std::nullopt, 0, resp.error()};
  if (resp->read_error) return ExternalReply{std::nullopt, resp->status, *resp->read_error};
  if (resp->truncated && !cutBodyAccepted)
    return ExternalReply{std::nullopt, resp->status, Error("upstream response is too large")};
  return std::nullopt;
}

}  // namespace

// ---- Request contexts ---------------------------------------------------------

RequestContext::RequestContext(base::Context ctx, base::Context::CancelHandle cancel, base::Context background,
                               uint64_t callback_id)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), background_(std::move(background)), callback_id_(callback_id) {}

// The contexts and the cancel handle are copied, so both objects refer to the same child. Clearing
// the source's flag leaves one of them responsible; otherwise the source's destructor would cancel
// the child while the new object is in use.
RequestContext::RequestContext(RequestContext&& o) noexcept
    : ctx_(o.ctx_), cancel_(o.cancel_), background_(o.background_), callback_id_(o.callback_id_), active_(o.active_) {
  o.active_ = false;
}

// The flag lets an explicit cancel be followed by the destructor. Removing the callback keeps
// finished calls from leaving entries behind on the long-lived background context.
void RequestContext::cancel() {
  if (!active_) return;
  active_ = false;
  background_.RemoveCallback(callback_id_);
  cancel_.Cancel();
}

// ---- Manager ------------------------------------------------------------------

Map publicStatusDefaults() {
  // The base on which the file's keys are laid, so a file that lacks some of these keys still
  // gives a complete state. A null tournament id goes with nothing pending.
  return Map{{"pending_tournament_id", Value()}, {"pending", false},        {"pending_custom_name", ""},
             {"last_error", ""},                 {"last_published_at", ""}, {"last_custom_name", ""},
             {"last_via", ""}};
}

// Members are set up in the order the class declares them, not the order written here: the folder
// and the logger must stay declared ahead of the counter, the status path and the task group,
// which use them. A null logger is replaced by a discarding one, so later code logs without a
// check.
IntegrationManager::IntegrationManager(fs::path config_dir, base::LoggerPtr logger)
    : config_dir_(std::move(config_dir)),
      logger_(logger ? std::move(logger) : base::Logger::Discard()),
      audio_counter_(config_dir_ / "audio_match_counter.json", logger_),
      public_status_path_(config_dir_ / "custom_public_results_state.json"),
      public_status_(publicStatusDefaults()) {
  custom_ = newIntegrationSettings(logger_, config_dir_ / "custom_management_settings.json",
                                   customManagementDefaults(), true, {"api_key"});
  audio_ = newIntegrationSettings(logger_, config_dir_ / "audio_trigger_settings.json", audioTriggerDefaults(), true,
                                  {"api_key"});
  report_ = newIntegrationSettings(logger_, config_dir_ / "match_report_settings.json", matchReportDefaults(), true,
                                   {"api_key"});
  discord_ = newIntegrationSettings(logger_, config_dir_ / "discord_settings.json", discordDefaults(), false,
                                    {"bot_token"});
  client_ = externalapi::HttpClient(externalapi::HttpClient::kDefaultTimeout);

  // getenv gives null for an unset variable, which is read as empty text. Trailing slashes go
  // because the call paths bring their own, and a value made up of slashes ends empty and takes
  // the default.
  const char* env = std::getenv(kDiscordAPIBaseEnv);
  discord_base_ = base::TrimSpace(env ? env : "");
  while (!discord_base_.empty() && discord_base_.back() == '/') discord_base_.pop_back();
  if (discord_base_.empty()) discord_base_ = std::string(kDiscordAPIBaseDefault);

  loadPublicStatus();
  audio_counter_.load(base::Now());
  sanitizeAudioSettings();
}

bool IntegrationManager::startScheduledAudio() {
  return tasks_.Go("scheduled audio", [this] { audioScheduleLoop(); });
}

// The stop has to come first, because the schedule loop runs until the background context ends and
// the join would wait for it forever. Joining here, before the members are destroyed, matters
// because the tasks hold this pointer.
IntegrationManager::~IntegrationManager() {
  stopBackground();
  tasks_.JoinAll();
}

void IntegrationManager::loadPublicStatus() {
  std::error_code ec;
  // A file that is plainly absent is normal and leaves the defaults without a log line. When the
  // test itself fails, the read is still tried, so that the problem gets logged.
  if (!fs::exists(public_status_path_, ec) && !ec) return;
  auto text = base::ReadFile(public_status_path_);
  if (!text) {
    logger_->Warn("could not load public results state", {{"error", text.error()}});
    return;
  }
  // Numbers stay as written, so keys of others go back to the file unchanged.
  auto parsed = base::ParseJSON(*text, base::NumberMode::AsWritten);
  // A broken file or a JSON value other than an object leaves the defaults in place; startup goes
  // on.
  if (!parsed || !parsed->IsMap()) {
    logger_->Warn("could not decode public results state",
                  {{"error", parsed ? std::string("the file does not hold a JSON object") : parsed.error().Text()}});
    return;
  }
  std::lock_guard lk(mu_);
  // Keys from the file replace defaults of the same name, and unknown keys are kept too.
  for (auto& [k, v] : parsed->AsMap()) public_status_.insert_or_assign(k, std::move(v));
}

Map IntegrationManager::publicStatus() const {
  std::lock_guard lk(mu_);
  return public_status_;
}

// The flag is worked out at each call and put into the copy, so this method adds nothing to the
// state that gets saved. The settings are read with mu_ held, and the mutex is not recursive: code
// reached from here must not ask for the public status again.
Map IntegrationManager::publicStatusSnapshot() const {
  std::lock_guard lk(mu_);
  Map out = public_status_;
  out["api_configured"] = !custom_->fieldText("api_base_url").empty() && !custom_->fieldText("api_key").empty();
  return out;
}

// Keys the patch does not name keep their values. Saving under the same lock as the merge keeps
// two updates from writing their files in the wrong order, which would leave the older state on
// disk.
void IntegrationManager::updatePublicStatus(const Map& patch) {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : patch) public_status_.insert_or_assign(k, v);
  if (auto st = base::SaveJSONAtomic(public_status_path_, Value(public_status_)); !st)
    logger_->Warn("could not save public results state", {{"error", st.error()}});
}

void IntegrationManager::markPublicSuccess(std::string_view target) {
  updatePublicStatus(Map{{"pending", false},
                         {"pending_tournament_id", Value()},
                         {"pending_custom_name", ""},
                         {"last_error", ""},
                         {"last_published_at", base::FormatTime(base::Now(), "%Y-%m-%dT%H:%M:%S")},
                         {"last_custom_name", std::string(target)},
                         {"last_via", "api"}});
}

// The last_published_at, last_custom_name and last_via keys are left out on purpose of the patch,
// so they go on describing the latest success while this failure is pending.
void IntegrationManager::markPublicFailure(std::string_view name, int64_t tournamentID, std::string_view error) {
  updatePublicStatus(Map{{"pending", true},
                         {"pending_tournament_id", tournamentID},
                         {"pending_custom_name", std::string(name)},
                         {"last_error", std::string(error)}});
}

// Lends the manager's request, wait and settings check to the player as callbacks. The player
// lives for this one call, so the captured pointer does not outlast it.
ExternalReply IntegrationManager::executeAudioTrigger(const Map& trigger, base::Duration delay,
                                                     int64_t matchNumber) {
  AudioPlayer player{
      [this](const base::Context& ctx, std::string_view method, std::string_view path,
             const std::optional<Value>& body) { return audioRequest(ctx, method, path, body); },
      [this](base::Duration d) { return waitForBackground(d); },
      [this] { return !audio_->fieldText("api_base_url").empty() && !audio_->fieldText("api_key").empty(); },
      logger_};
  // The namespace must be spelled out: the bare name would find this member function, which hides
  // the free one.
  return integrations::executeAudioTrigger(player, trigger, delay, matchNumber);
}

void IntegrationManager::audioMatchEnd(bool hasWinner) {
  Map settings = audio_->snapshot(false);
  const Value& enabled = member(settings, "enabled");
  // A missing or non-boolean "enabled" counts as off. Leaving here also skips the counter, so
  // matches finished while the triggers are off are not counted.
  if (!enabled.IsBool() || !enabled.AsBool()) return;
  if (!hasWinner) {
    // A failed rematch sound is not worth a log line: the operator hears it.
    if (auto play = rematchPlay(settings))
      spawn([this, p = std::move(*play)] { executeAudioTrigger(p.trigger, p.delay, p.matchNumber); }, "audio trigger");
    return;
  }
  // The counter moves once for a match with a winner, before the plays are chosen, so the choice
  // is made for the new number. A match without a winner has already returned and leaves the count
  // alone.
  int64_t n = audio_counter_.advance(base::Now());
  for (auto& play : matchEndPlays(settings, n)) {
    // Each play gets its own task and its own copy of the data, so one play's delay does not hold
    // back the next.
    spawn(
        [this, p = std::move(play)] {
          ExternalReply r = executeAudioTrigger(p.trigger, p.delay, p.matchNumber);
          if (!r.ok())
            logger_->Error("audio match trigger failed",
                           {{"match_number", static_cast<long long>(p.matchNumber)}, {"error", *r.error}});
        },
        "audio trigger");
  }
}

// Works without holding a lock across the clean-up: take a snapshot with its revision, clean it,
// and replace the stored document if the revision still matches. If another writer saved in
// between, the replacement is refused and the next round starts from the newer document, for five
// rounds at most.
void IntegrationManager::sanitizeAudioSettings() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto [settings, revision] = audio_->snapshotWithRevision(false);
    // Logged in the first round, so retries do not repeat it.
    if (attempt == 0)
      if (std::string warning = customEndAudioWarning(settings); !warning.empty()) logger_->Warn(warning);
    if (!sanitizeAudioValues(settings)) return;
    auto saved = audio_->replaceIfUnchanged(revision, settings);
    // ErrSettingsChanged is the one error worth another round; success and other errors both end
    // here.
    if (saved || !saved.error().Is(ErrSettingsChanged)) return;
  }
}

// The ticks follow the steady clock, so setting the system time does not shift their spacing,
// while each check is given the wall-clock time. A wait that returns true means background work
// has stopped and ends the loop.
void IntegrationManager::audioScheduleLoop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + std::chrono::seconds(1);
  while (!background_.first.Wait(next - Clock::now())) {
    checkScheduledAudio(base::Now());
    // Ticks that passed while the check ran are dropped, not caught up.
    auto now = Clock::now();
    // With a tick due at second 10 and a check that ends at 12.4, next moves to 11, then 12, then
    // 13, and the loop waits 0.6 seconds.
    next += std::chrono::seconds(1);
    while (next <= now) next += std::chrono::seconds(1);
  }
}

// Asks the scheduler what is due at t and turns its two lists into tasks. The hooks supply what
// the scheduler needs from the audio side: whether a play has a target, and the request body for
// preparing its speech.
void IntegrationManager::checkScheduledAudio(base::TimePoint t) {
  PlayHooks hooks{
      [](const Map& play) { return audioTriggerHasTarget(play); },
      [](const Map& play) {
        // A scheduled play belongs to no match, so -1 goes where the match number would. The
        // preparation body is the play's payload without "use_intro".
        Map body = ttsPlayPayload(play, -1);
        body.erase("use_intro");
        return body;
      }};
  CheckOutcome due = scheduled_plays_.check(Value(audio_->snapshot(false)), t, hooks);
  for (auto& job : due.prepare) {
    // The key is copied first because the job is moved into the task before spawn can refuse it. A
    // refused job would never reach finishPrepare, so its entry is dropped here.
    std::string key = job.key;
    if (!spawn([this, job = std::move(job)] { prepareScheduledTTS(job); }, "scheduled speech preparation"))
      scheduled_plays_.dropPrepare(key);
  }
  for (auto& play : due.fire) {
    // The firing stays recorded even when shutdown refuses the task.
    (void)spawn(
        [this, play = std::move(play)] {
          // The play is already due, so it starts with no delay.
          ExternalReply r = executeAudioTrigger(play, base::Duration::zero(), -1);
          if (!r.ok())
            logger_->Error("scheduled audio play failed", {{"id", textOrEmpty(member(play, "id"))}, {"error", *r.error}});
        },
        "scheduled audio play");
  }
}

void IntegrationManager::prepareScheduledTTS(const PrepareJob& job) {
  // A limit of its own: the preparation is not tied to the background stop.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  // audioRequest uses the context it is given as it stands, so stopping background work does not
  // cut this call short. Waiting for the tasks at shutdown can therefore last until the 120
  // seconds run out.
  ExternalReply r = audioRequest(ctx, "POST", "/audio/tts/prepare", Value(job.body));
  cancel.Cancel();
  // No value means success. An empty string is still a failure, one without a text, and the log
  // line puts kPrepareFailedText in its place.
  std::optional<std::string> failure;
  bool cached = false;
  if (!r.ok()) {
    failure = r.error->Text();
  } else {
    Map reply = r.body();
    const Value& ok = member(reply, "ok");
    // A good HTTP status is not enough: "ok": false fails the preparation. A reply without a
    // boolean "ok" passes.
    if (ok.IsBool() && !ok.AsBool()) failure = textOrEmpty(member(reply, "error"));
    const Value& c = member(reply, "cached");
    cached = c.IsBool() && c.AsBool();
  }
  base::TimePoint now = base::Now();
  // The same instant is recorded here and used for the lead time below, so the state and the log
  // line agree.
  scheduled_plays_.finishPrepare(job.key, failure, cached, now);
  std::string at = base::FormatRFC3339(job.moment);
  if (failure) {
    logger_->Warn("scheduled TTS prepare failed; will retry",
                  {{"id", job.id}, {"scheduled_at", at},
                   {"error", failure->empty() ? std::string(kPrepareFailedText) : *failure}});
  } else if (job.moment - now >= kPrepareDeadline) {
    // A lead of exactly kPrepareDeadline is still in time; anything shorter takes the warning,
    // though the preparation itself succeeded.
    logger_->Info("scheduled TTS prepared", {{"id", job.id}, {"scheduled_at", at}});
  } else {
    logger_->Warn("scheduled TTS was prepared later than the target lead time", {{"id", job.id}, {"scheduled_at", at}});
  }
}

bool IntegrationManager::spawn(std::function<void()> task, std::string name) {
  return tasks_.Go(std::move(name), std::move(task));
}

RequestContext IntegrationManager::requestContext(const base::Context& ctx) const {
  auto [child, cancel] = base::Context::WithCancel(ctx);
  // The callback holds its own copy of the cancel handle, not a pointer to the RequestContext, so
  // it stays valid when that object is moved to the caller.
  uint64_t id = background_.first.OnDone([cancel] { cancel.Cancel(); });
  return RequestContext(child, cancel, background_.first, id);
}

void IntegrationManager::stopBackground() {
  if (tasks_.Closed()) return;
  // Closing comes before cancelling, so that no new task can slip in after the running ones have
  // been told to stop.
  tasks_.Close();
  background_.second.Cancel();
}

bool IntegrationManager::closing() const { return tasks_.Closed(); }

base::Status IntegrationManager::close(const base::Context& ctx) {
  stopBackground();
  // An error means that ctx ended first and tasks may still be running; the destructor waits for
  // those without a limit.
  return tasks_.Join(ctx);
}

bool IntegrationManager::waitForBackground(base::Duration span) const {
  if (span <= base::Duration::zero()) return true;
  // Wait reports true when the context ended, the opposite of this method's result.
  return !background_.first.Wait(span);
}

// ---- Outside calls ------------------------------------------------------------

ExternalReply IntegrationManager::externalCallWithKeyPolicy(const base::Context& ctx, const Map& settings,
                                                            std::string_view method, std::string_view path,
                                                            bool key_required, const std::optional<Value>& body) {
  // Must live until the reply has been read: its destructor cancels the context the call runs on.
  RequestContext call = requestContext(ctx);
  std::string base_url = textOrEmpty(member(settings, "api_base_url"));
  std::string key = textOrEmpty(member(settings, "api_key"));
  // Status 0 tells the caller that no reply exists, as it does for a failed connection. An empty
  // key passes when the policy allows it, and the sender then leaves the header out.
  if (base_url.empty() || (key_required && key.empty()))
    return {std::nullopt, 0, Error("API URLまたはAPIキーが未設定です。")};

  // Creating a custom makes the service set up channels and roles, which takes minutes.
  bool creating = method == "POST" && path == "/customs";
  // The longer limit belongs to this local client; the shared one keeps its own.
  const externalapi::HttpClient client = creating ? client_.WithTimeout(420s) : client_;
  auto resp = sendJSON(call.ctx(), client, method, base_url + std::string(path), "X-API-Key", key, body,
                       kUpstreamLimit);
  if (auto fault = transportFault(resp)) return std::move(*fault);
  int status = resp->status;

  Map obj;
  if (!resp->body.empty()) {
    auto parsed = base::ParseJSON(resp->body, base::NumberMode::Double);
    // An empty body or a JSON null counts as an empty object. A list, a plain value or broken JSON
    // is an error even with a good status.
    if (!parsed || !(parsed->IsMap() || parsed->IsNull())) {
      return {Map{{"error", "API応答がJSONではありません"}}, status,
              base::Errorf("HTTP {}: API応答がJSONではありません", status)};
    }
    if (parsed->IsMap()) obj = std::move(parsed->AsMap());
  }
  if (status > 299) {
    auto it = obj.find("error");
    // The text is made before obj is moved into the reply, because the pointer leads into obj.
    std::string text = ErrorValueText(it == obj.end() ? nullptr : &it->second);
    return {std::move(obj), status, base::Errorf("HTTP {}: {}", status, text)};
  }
  // A service can report failure under a good status. A boolean false counts as such; a missing
  // flag or one of another type does not. Status 200 with {"success": false, "message": "no",
  // "errors": ["a"]} gives "HTTP 200: no: " followed by the list as JSON.
  for (const char* flag : {"ok", "success"}) {
    auto it = obj.find(flag);
    if (it == obj.end() || !it->second.IsBool() || it->second.AsBool()) continue;
    std::string msg = textOrEmpty(member(obj, "error"));
    if (msg.empty()) msg = textOrEmpty(member(obj, "message"));
    if (msg.empty()) msg = "連携先で処理に失敗しました";
    if (const auto* errs = member(obj, "errors").IfList(); errs && !errs->empty())
      msg += ": " + base::WriteJSON(Value(*errs));
    return {std::move(obj), status, base::Errorf("HTTP {}: {}", status, msg)};
  }
  return {std::move(obj), status, std::nullopt};
}

ExternalReply IntegrationManager::audioRequest(const base::Context& ctx, std::string_view method,
                                               std::string_view path, const std::optional<Value>& body) {
  // The settings are read anew for each call, so a changed address or key applies from the next
  // request on.
  Map settings = audio_->snapshot(false);
  std::string base_url = textOrEmpty(member(settings, "api_base_url"));
  std::string key = textOrEmpty(member(settings, "api_key"));
  if (base_url.empty() || key.empty()) return {std::nullopt, 0, Error("音声APIの接続先またはAPIキーが未設定です")};

  // Speech is synthesised while the request waits.
  bool speech = path == "/audio/play/tts" || path == "/audio/tts/prepare";
  const externalapi::HttpClient client = speech ? client_.WithTimeout(120s) : client_;
  auto resp = sendJSON(ctx, client, method, base_url + std::string(path), "X-API-Key", key, body, kUpstreamLimit);
  if (auto fault = transportFault(resp)) return std::move(*fault);
  int status = resp->status;

  Map obj;
  if (!resp->body.empty()) {
    auto parsed = base::ParseJSON(resp->body, base::NumberMode::Double);
    if (parsed && parsed->IsMap()) {
      obj = std::move(parsed->AsMap());
    } else {
      // A body that is not a JSON object becomes a failed reply with its first 200 bytes as the
      // error. The cut can split a character, so the clean-up follows it. Under a status below 300
      // the reply still carries no error, and a caller has to look at "ok".
      obj = Map{{"ok", false}, {"error", base::SanitizeUTF8(std::string_view(resp->body).substr(0, 200))}};
    }
  }
  if (status >= 300) {
    std::string text = textOrEmpty(member(obj, "error"));
    return {std::move(obj), status, base::Errorf("HTTP {}: {}", status, text)};
  }
  return {std::move(obj), status, std::nullopt};
}

ExternalReply IntegrationManager::discordCall(const base::Context& ctx, std::string_view token,
                                              std::string_view method, std::string_view path,
                                              const std::optional<Value>& body) {
  RequestContext call = requestContext(ctx);
  auto resp = sendJSON(call.ctx(), client_, method, discord_base_ + std::string(path), "Authorization",
                       "Bot " + std::string(token), body, kDiscordLimit);
  if (auto fault = transportFault(resp, /*cutBodyAccepted=*/true)) return std::move(*fault);
  int status = resp->status;

  // Discord's replies are only ever read for their data; a reply that does not
  // decode is treated as empty (a longer body was cut at the limit).
  Map obj;
  const std::string& text = resp->body;
  if (!text.empty() && text[0] == '[') {
    auto parsed = base::ParseJSON(text, base::NumberMode::Double);
    // A list is wrapped under "items" so that the reply's body stays a map. A list that was cut or
    // is broken gives an empty one.
    obj["items"] = parsed && parsed->IsList() ? std::move(*parsed) : Value(List{});
  } else if (!text.empty()) {
    auto parsed = base::ParseJSON(text, base::NumberMode::Double);
    if (parsed && parsed->IsMap()) obj = std::move(parsed->AsMap());
  }
  // The error text holds just the status; the decoded body travels along for callers that need the
  // details.
  if (status >= 300) return {std::move(obj), status, base::Errorf("Discord HTTP {}", status)};
  return {std::move(obj), status, std::nullopt};
}

// ---- Helpers without a receiver ---------------------------------------------

ExternalReply IntegrationManager::collaborationRequest(const base::Context& ctx, const Map& settings,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<Value>& body) {
  RequestContext call = requestContext(ctx);

  std::string base_url = textOrEmpty(member(settings, "api_base_url"));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  {
    // The key travels in a header, hence the demand for HTTPS. The rest of the address is appended
    // to this text, so a query or fragment in it would swallow the path. An empty address has no
    // scheme and fails here too.
    auto u = boost::urls::parse_uri(base_url);
    bool ok = u && base::ToLower(std::string_view(u->scheme())) == "https" && u->has_authority() &&
              !u->encoded_host().empty() && !u->has_userinfo() && !u->has_query() && !u->has_fragment() &&
              (u->encoded_path().empty() || u->encoded_path().starts_with("/"));
    if (!ok) return Refuse(400, "共同運営の接続先はHTTPSのAPI URLを指定してください");
  }
  std::string custom = base::textMember(settings, "custom_name");
  std::string key = base::textMember(settings, "api_key");
  // A key without the prefix is refused before anything is sent, so a key meant for another
  // service does not leave through this call.
  if (custom.empty() || !key.starts_with(kCollaborationKeyPrefix))
    return Refuse(400, "カスタム名と専用接続キーを指定してください");

  std::string url = base_url + "/customs/" + externalapi::PathEscape(custom) + "/collaboration/" + std::string(path);
  // The name is escaped above but the path is added as given, so the finished address is parsed
  // once more.
  if (!boost::urls::parse_uri(url) || method.empty()) return Refuse(400, "接続先が不正です");
  auto resp = sendJSON(call.ctx(), client_.WithTimeout(15s), method, std::move(url), "X-Collaboration-Key", key, body,
                       kCollaborationReplyLimit);
  if (!resp) return Refuse(502, "共同運営サーバーへ接続できませんでした");
  if (resp->read_error || resp->truncated) return Refuse(502, "共同運営サーバーの応答を取得できませんでした");

  auto parsed = base::ParseJSON(resp->body, base::NumberMode::Double);
  if (!parsed || !(parsed->IsMap() || parsed->IsNull())) return Refuse(502, "共同運営サーバーの応答が不正です");
  Map obj = parsed->IsMap() ? std::move(parsed->AsMap()) : Map{};

  const Value& ok = member(obj, "ok");
  // Stricter than the other calls: "ok" must be present and true. Any status below 300 is reported
  // as 200.
  if (resp->status < 300 && ok.IsBool() && ok.AsBool()) return {std::move(obj), 200, std::nullopt};
  // Service errors keep their status, such as 404. Status 200 without a true "ok", or a redirect
  // such as 302, becomes 502, so a failure does not look like a success.
  int status = resp->status >= 400 ? resp->status : 502;
  std::string text = textOrEmpty(member(obj, "error"));
  return {std::move(obj), status, base::Errorf("共同運営API: {}", text)};
}

// The callbacks hold a plain pointer, so the manager must outlive the sender. Settings are fetched
// at each use, and the key is optional for this service.
ReportSender reportSender(IntegrationManager& manager, std::shared_ptr<database::DB> db, base::LoggerPtr logger) {
  IntegrationManager* m = &manager;
  ReportSender s;
  s.db = std::move(db);
  s.settings = [m] { return m->report().snapshot(false); };
  s.post = [m](const base::Context& ctx, const Map& settings, std::string_view path, const Value& doc) {
    return m->externalCallWithKeyPolicy(ctx, settings, "POST", path, false, doc);
  };
  s.wait = [m](base::Duration d) { return m->waitForBackground(d); };
  s.logger = std::move(logger);
  return s;
}

// Tries the forms from the most to the least exact: mention, bare id, then cached name. An empty
// result covers both an unknown name and an ambiguous one.
std::string resolveDiscordChannel(std::string_view reference, const Map& discord_settings) {
  std::string ref = base::TrimSpace(reference);
  auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (ref.size() > 3 && ref.starts_with("<#") && ref.back() == '>') {
    // For "<#5>" the size is 4, so one character from position 2 is taken: "5". Content with other
    // characters falls through to the name search.
    std::string_view inner = std::string_view(ref).substr(2, ref.size() - 3);
    if (all_digits(inner)) return std::string(inner);
  }
  // Shorter numbers such as "2024" are looked up as channel names.
  if (ref.size() >= 10 && all_digits(ref)) return ref;
  std::string name = base::ToLowerUnicode(ref);
  if (name.starts_with("#")) name.erase(0, 1);
  if (name.empty()) return {};
  const auto* cache = member(discord_settings, "channels_cache").IfList();
  if (!cache) return {};
  std::string found;
  bool any = false;
  for (const auto& entry : *cache) {
    const auto* m = entry.IfMap();
    if (!m) continue;
    if (base::ToLowerUnicode(textOrEmpty(member(*m, "name"))) != name) continue;
    std::string id = textOrEmpty(member(*m, "id"));
    // The same id listed twice is harmless. The separate flag is needed because a cached id may be
    // empty, and an empty found would otherwise look like no match yet.
    if (any && id != found) return {};  // one name, several channels: ambiguous
    found = id;
    any = true;
  }
  return found;
}

}  // namespace velmora::integrations
