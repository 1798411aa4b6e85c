/*
 * Runs JSON conversations with the child process and turns its asynchronous output into blocking
 * calls. A caller passes through Start, then request registers a one-slot channel under a fresh
 * id, writes a line and sleeps, while the stdout task parses incoming lines and drops the matching
 * answer into that channel. Analyze adds a second wait, because the answer to a turn comes later
 * as notifications that handleNotification gathers by turn id. The maps, command_, ready_ and
 * live_ are shared between callers and tasks and are guarded by mu_; startMu_ serialises starts
 * and, where both are needed, is taken before mu_. Signals and pipe writes happen with mu_
 * released, so the reader can go on delivering replies.
 */
#include "codexapp/client.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/convert.h"
#include "base/numbers.h"
#include "base/json.h"
#include "base/strings.h"
#include "codexapp/child.h"

// POSIX has programs declare this variable themselves; launch filters it through childEnvironment
// before a child sees it.
extern char** environ;

namespace velmora::codexapp {

base::Result<std::filesystem::path> prepareWorkDir(std::filesystem::path dir, bool is_default);
base::Result<std::filesystem::path> makeWorkDir(std::filesystem::path dir, bool check_parent);

namespace {

using base::List;
using base::Map;
using base::Value;

// Runs inside the caller's own context, so whichever limit is shorter ends the handshake.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr auto kInterruptLimit = std::chrono::seconds(5);
constexpr auto kKillGrace = std::chrono::seconds(3);
// How long the id of an abandoned turn is remembered, so that its late events are dropped instead
// of being stored for nobody.
constexpr auto kDiscardKeep = std::chrono::minutes(10);
constexpr size_t kMaxDiscarded = 256;
// Bounds the paging loop in Models: at a requested 100 entries a page, 20 pages ask for at most
// 2000 models.
constexpr int kMaxModelPages = 20;
// Texts of the tool that reach errors and logs are kept to this size.
constexpr size_t kMaxToolText = 8192;

// Analyze puts this text directly in front of the caller's instructions, with no separator between
// them. It tells the model to use no tools and to answer from the input alone; the read-only
// permission is set separately in the request.
constexpr std::string_view kDeveloperInstructions =
    "このスレッドは試合データの文章分析専用です。シェル、ファイル、Web、MCP、その他のツールを使用せず、"
    "ユーザー入力に含まれるデータだけで最終回答を作成してください。";

// A missing member and one of another type both count as false.
bool boolMember(const Map& m, std::string_view key) {
  const Value* v = base::findMember(m, key);
  return v && v->IsBool() && v->AsBool();
}

// The integer part of a JSON number, or none.
std::optional<int64_t> numberID(const Value& v) {
  // Ids sent as text give none, so handleLine ignores such replies. Lines are parsed with numbers
  // as doubles, which is why the id has to be turned back into an integer before the lookup in
  // pending_.
  if (!v.IsDouble()) return std::nullopt;
  return base::WholeToInt64(std::trunc(v.AsDouble()));
}

// The closing newline is part of the message: it is what separates one JSON object from the next
// on the child's input.
std::string requestLine(std::string_view method, int64_t id, const Map& params) {
  base::JsonWriter w;
  w.BeginObject().Key("method").String(method).Key("id").Int(id).Key("params").Write(Value(params)).EndObject();
  return w.Finish() + "\n";
}

// Carries no id, which in this protocol means that no reply is expected and nothing is entered in
// pending_.
std::string notificationLine(std::string_view method, const Map& params) {
  base::JsonWriter w;
  w.BeginObject().Key("method").String(method).Key("params").Write(Value(params)).EndObject();
  return w.Finish() + "\n";
}

base::Error connectionEnded(const std::optional<base::Error>& cause) {
  std::string text = "Codex app-serverとの接続が終了しました";
  if (cause) text += ": " + cause->Text();
  return base::Error(text);
}

}  // namespace

// Accepts whatever shape the error has. A value that is not an object is formatted as it is; an
// object without a message text is shown as its whole JSON, so the reader still gets something to
// go on. The text is cut to kMaxToolText before the code is put in front.
std::string errorMessage(const Value& v) {
  const Map* m = v.IfMap();
  if (!m) return base::CleanCut(base::FormatValue(v), kMaxToolText);
  std::string message = base::textMember(*m, "message");
  if (message.empty()) message = base::WriteJSON(v);
  message = base::CleanCut(message, kMaxToolText);
  const Value& code = base::member(*m, "code");
  if (!code.IsNull()) return fmt::format("Codex app-serverエラー ({}): {}", base::FormatValue(code), message);
  return message;
}

Value Model::ToValue() const {
  List efforts;
  for (const auto& e : supportedReasoningEfforts)
    efforts.push_back(Map{{"reasoning_effort", e.reasoningEffort}, {"description", e.description}});
  List modalities(inputModalities.begin(), inputModalities.end());
  return Map{{"id", id},
             {"model", model},
             {"display_name", displayName},
             {"hidden", hidden},
             {"default_reasoning_effort", defaultReasoningEffort},
             {"supported_reasoning_efforts", std::move(efforts)},
             {"input_modalities", std::move(modalities)},
             {"supports_personality", supportsPersonality},
             {"is_default", isDefault}};
}

// The order of the fallbacks matters: model is settled first, since id and displayName then borrow
// from it. For example, {"id": "x"} gives "x" for all three. With neither model nor id the model
// name stays empty, and Models skips such an entry.
Model parseModel(const Map& m) {
  Model out;
  out.model = base::textMember(m, "model");
  if (out.model.empty()) out.model = base::textMember(m, "id");
  out.id = base::textMember(m, "id");
  if (out.id.empty()) out.id = out.model;
  out.displayName = base::textMember(m, "displayName");
  if (out.displayName.empty()) out.displayName = out.model;
  out.hidden = boolMember(m, "hidden");
  out.supportsPersonality = boolMember(m, "supportsPersonality");
  out.isDefault = boolMember(m, "isDefault");
  out.defaultReasoningEffort = base::textMember(m, "defaultReasoningEffort");
  if (const List* l = base::member(m, "inputModalities").IfList())
    for (const auto& v : *l)
      if (v.IsText() && !v.AsText().empty()) out.inputModalities.push_back(v.AsText());
  // A list that is missing, empty or holds no usable text is taken to mean that text and images
  // are both accepted.
  if (out.inputModalities.empty()) out.inputModalities = {"text", "image"};
  if (const List* l = base::member(m, "supportedReasoningEfforts").IfList())
    for (const auto& v : *l)
      if (const Map* e = v.IfMap()) {
        // An entry without an effort name is left out, as there would be nothing to send back as
        // "effort"; a missing description is kept as empty text.
        std::string effort = base::textMember(*e, "reasoningEffort");
        if (!effort.empty()) out.supportedReasoningEfforts.push_back({effort, base::textMember(*e, "description")});
      }
  return out;
}

// A null logger is replaced by a discarding one, so the other methods can log without testing for
// null.
Client::Client(std::string executable, std::filesystem::path working_dir, bool own_parent, base::LoggerPtr logger)
    : executable_(std::move(executable)),
      workingDir_(std::move(working_dir)),
      ownParent_(own_parent),
      logger_(logger ? std::move(logger) : base::Logger::Discard()),
      tasks_(logger_) {}

base::Result<std::shared_ptr<Client>> Client::New(std::string executable, std::filesystem::path working_dir,
                                                  base::LoggerPtr logger) {
  if (base::TrimSpace(executable).empty()) executable = "codex";
  // Remembered before the default is filled in, because it also decides whether the parent folder
  // belongs to the client and must pass the same checks.
  bool is_default = working_dir.empty();
  if (is_default) working_dir = DefaultWorkDir();
  auto dir = prepareWorkDir(working_dir, is_default);
  if (!dir) return base::Fail(dir.error());
  return std::shared_ptr<Client>(new Client(std::move(executable), *dir, is_default, std::move(logger)));
}

// Only success or failure of makeWorkDir counts here; the path stays the one fixed at
// construction.
base::Status Client::checkWorkDir() const {
  if (auto made = makeWorkDir(workingDir_, ownParent_); !made)
    return base::Fail("Codexの作業フォルダを使用できません: " + made.error().Text());
  return {};
}

Client::~Client() {
  // The order matters. Shutdown first ends the children, which lets the reader and waiter tasks
  // finish; Close then refuses new tasks, and JoinAll waits for the rest. Those tasks hold a plain
  // this pointer, so none may outlive the object.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  (void)Shutdown(ctx);
  tasks_.Close();
  tasks_.JoinAll();
}

// The command is resolved anew for each launch, so a tool installed or moved later is found at the
// next start. An interactive child gets pipes for standard input and standard error, which notify
// and readStderr rely on.
base::Result<std::shared_ptr<Child>> Client::launch(const std::vector<std::string>& args, bool interactive) {
  auto exe = resolveExecutable(executable_);
  if (!exe) return base::Fail(exe.error());
  SpawnSpec spec;
  spec.program = *exe;
  spec.args = args;
  spec.env = childEnvironment(environ);
  spec.dir = workingDir_.string();
  spec.pipeStdin = interactive;
  spec.pipeStderr = interactive;
  auto spawned = Child::Spawn(spec);
  // Spawn gives back either an error or a child; the error names the step that failed, and each
  // step has its own message.
  if (auto* err = std::get_if<SpawnError>(&spawned)) {
    switch (err->step) {
      case SpawnStep::Stdin: return base::Fail("Codex app-serverの標準入力を開けませんでした: " + err->cause);
      case SpawnStep::Stdout: return base::Fail("Codex app-serverの標準出力を開けませんでした: " + err->cause);
      case SpawnStep::Stderr: return base::Fail("Codex app-serverの標準エラー出力を開けませんでした: " + err->cause);
      case SpawnStep::Start: return base::Fail("Codex app-serverを起動できませんでした: " + err->cause);
    }
  }
  auto child = std::get<std::shared_ptr<Child>>(spawned);
  std::lock_guard lk(mu_);
  // Listed from the moment it exists, so Shutdown can find the child even after command_ has let
  // go of it.
  live_.push_back(child);
  return child;
}

base::Status Client::Start(const base::Context& ctx) {
  // Every operation passes here: the folder is looked at again each time, since the
  // tool is told to work in it by its name.
  if (auto st = checkWorkDir(); !st) return st;
  {
    std::lock_guard lk(mu_);
    if (command_ && ready_) return {};
  }
  // Wait for a start under way (or an idle restart), as long as the caller may.
  std::unique_lock start(startMu_, std::defer_lock);
  // Waits in slices of 50 ms because the mutex knows nothing of contexts: between two tries a
  // cancelled or expired caller gets its chance to leave.
  while (!start.try_lock_for(std::chrono::milliseconds(50)))
    if (auto err = ctx.Err()) return base::Fail(*err);
  {
    std::lock_guard lk(mu_);
    // Looked at again because the caller that held startMu_ may just have finished the start this
    // one was waiting for; without it a second child would be launched.
    if (command_ && ready_) return {};
  }
  auto launched = launch({"app-server", "--listen", "stdio://"}, true);
  if (!launched) return base::Fail(launched.error());
  std::shared_ptr<Child> child = *launched;
  {
    std::lock_guard lk(mu_);
    // Must be set before the tasks start. If the child died at once and the waiter ran first,
    // processEnded would not recognise it as current, and the dead child would then be installed.
    // ready_ stays false so that other callers queue on startMu_ until the handshake is over.
    command_ = child;
    ready_ = false;
  }
  tasks_.Go("codex stdout", [this, child] { readStdout(child); });
  tasks_.Go("codex stderr", [this, child] { readStderr(child); });
  tasks_.Go("codex waiter", [this, child] {
    auto err = child->Wait();
    processEnded(child, err);
  });

  auto [hs, cancel] = base::Context::WithTimeout(ctx, kHandshakeLimit);
  Map params{{"clientInfo", Map{{"name", "velmora"}, {"title", "Velmora"}, {"version", "1.0"}}},
             {"capabilities", Map{{"experimentalApi", true}}}};
  // request needs only command_, not ready_, which is what lets the handshake itself use it. On
  // failure Close drops the half-started child, so the next operation begins with a new one.
  if (auto r = request(hs, "initialize", params); !r) {
    Close();
    return base::Fail(r.error());
  }
  if (auto st = notify(notificationLine("initialized", Map{})); !st) {
    Close();
    return st;
  }
  std::lock_guard lk(mu_);
  // The child may have ended, or Close may have been called, since the last write. command_ then
  // no longer points to this child, and marking it ready would be wrong.
  if (command_ != child) return base::Fail(connectionEnded(child->ExitError()));
  ready_ = true;
  return {};
}

base::Result<Value> Client::request(const base::Context& ctx, std::string_view method, const Map& params) {
  int64_t id;
  // One slot is enough for the one expected reply and lets the reader deliver without blocking,
  // even before Receive is reached.
  ResponseBox box = std::make_shared<base::Channel<Response>>(1);
  {
    std::lock_guard lk(mu_);
    if (!command_) return base::Fail("Codex app-serverが起動していません");
    id = nextID_++;
    // Registered before the line is written; a fast reply would otherwise find no entry and be
    // dropped.
    pending_[id] = box;
  }
  if (auto st = notify(requestLine(method, id, params)); !st) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return base::Fail(st.error());
  }
  auto got = box->Receive(ctx);
  {
    std::lock_guard lk(mu_);
    // Removed on success and on timeout alike. A reply that comes after a timeout finds no entry
    // in handleLine and is ignored.
    pending_.erase(id);
  }
  if (!got) return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
  if (got->err) return base::Fail(*got->err);
  // A reply whose result is null or absent succeeds with a null value, so callers must check the
  // shape themselves.
  return got->result.value_or(Value());
}

base::Status Client::notify(const std::string& line) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lk(mu_);
    // The pointer is copied so that the write happens without mu_. A full pipe can then hold up
    // this writer but not the reader task, which needs mu_ to deliver replies.
    child = command_;
  }
  if (!child) return base::Fail("Codex app-serverへの接続がありません");
  if (auto st = child->WriteStdin(line); !st)
    return base::Fail("Codex app-serverへの送信に失敗しました: " + st.error().Text());
  return {};
}

void Client::readStdout(const std::shared_ptr<Child>& child) {
  // Reading is tied to this one child, not to command_, so an old child's reader never moves over
  // to a newer child.
  LineEnd end = ReadLines(child->stdoutFd(), child->reapedFd(), 64 * 1024, kMaxStdoutLine,
                          [this](std::string_view line) { handleLine(line); });
  // A child whose output can no longer be read is of no use: its callers would wait
  // for replies that never come.
  if (end.too_long)
    dropChild(child, connectionEnded(base::Error("標準出力の1行が4 MiBを超えました")));
  else if (end.read_error)
    dropChild(child, connectionEnded(base::Error("標準出力を読み取れませんでした: " + *end.read_error)));
}

void Client::readStderr(const std::shared_ptr<Child>& child) {
  (void)ReadLines(child->stderrFd(), child->reapedFd(), 16 * 1024, kMaxStderrLine, [this](std::string_view line) {
    logger_->Debug("Codex app-server", {{"message", base::CleanCut(line, kMaxToolText)}});
  });
}

// Sorts a message by two members: method and id together are a request from the tool, method alone
// is a notification, and anything else is treated as a reply. A line that is not a JSON object is
// logged and skipped, and the connection goes on.
void Client::handleLine(std::string_view line) {
  auto parsed = base::ParseJSON(line, base::NumberMode::Double);
  if (!parsed || !parsed->IsMap()) {
    logger_->Warn("invalid JSON from Codex app-server");
    return;
  }
  const Map& msg = parsed->AsMap();
  std::string method = base::textMember(msg, "method");
  const Value& id = base::member(msg, "id");
  if (!method.empty() && !id.IsNull()) {
    rejectServerRequest(id, method);
    return;
  }
  if (!method.empty()) {
    const Map* params = base::mapMember(msg, "params");
    handleNotification(method, params ? *params : Map{});
    return;
  }
  auto num = numberID(id);
  if (!num) return;
  ResponseBox box;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(*num);
    if (it == pending_.end()) return;
    // Copying the shared pointer keeps the channel alive if the caller times out and erases its
    // entry before the send below.
    box = it->second;
  }
  Response r;
  const Value& err = base::member(msg, "error");
  // An error wins over a result when both are present. With neither, the reply is still delivered
  // empty so that the caller wakes.
  if (!err.IsNull())
    r.err = base::Error(errorMessage(err));
  else if (const Value* result = base::findMember(msg, "result"); result && !result->IsNull())
    r.result = *result;
  // The send fails when the slot is already filled, that is, when a second reply with the same id
  // arrives before the first was taken; the first one stands.
  if (!box->TrySend(std::move(r))) logger_->Warn("duplicate response from Codex app-server", {{"id", *num}});
}

void Client::rejectServerRequest(const Value& id, const std::string& method) {
  std::string shown = base::CleanCut(method, 256);
  logger_->Warn("unsupported request from Codex app-server", {{"method", shown}});
  base::JsonWriter w;
  // The id goes back exactly as received, number or text, so the tool can match it. -32601 is the
  // JSON-RPC code for an unknown method.
  w.BeginObject().Key("id").Write(id).Key("error").BeginObject().Key("code").Int(-32601);
  w.Key("message").String("Velmora does not support " + shown).EndObject().EndObject();
  std::string line = w.Finish() + "\n";
  // Written from a task of its own: if the reader blocked on a full input pipe while the child
  // blocked on its full output pipe, neither would move again.
  tasks_.Go("codex refusal", [this, line, shown] {
    if (auto st = notify(line); !st)
      logger_->Warn("could not reject Codex app-server request", {{"method", shown}, {"error", st.error()}});
  });
}

void Client::handleNotification(const std::string& method, const Map& params) {
  if (method == "item/completed") {
    const Map* item = base::mapMember(params, "item");
    if (!item || base::textMember(*item, "type") != "agentMessage" || base::textMember(*item, "text").empty()) return;
    std::string turn = base::textMember(params, "turnId");
    std::lock_guard lk(mu_);
    // Messages are kept by turn id even when Analyze has not yet learned that id, since these
    // events can overtake its handling of the "turn/start" reply.
    if (!discardedTurns_.contains(turn)) turnMessages_[turn].push_back(*item);
    return;
  }
  if (method != "turn/completed") return;
  const Map* turn = base::mapMember(params, "turn");
  static const Map kEmpty;
  if (!turn) turn = &kEmpty;
  std::string id = base::textMember(*turn, "id");
  std::string status = base::textMember(*turn, "status");
  // A missing status counts as a failure, so an incomplete event cannot pass for an answer.
  if (status.empty()) status = "failed";
  std::lock_guard lk(mu_);
  // This is the last event awaited for an abandoned turn, so its id can be forgotten here ahead of
  // its expiry.
  if (discardedTurns_.erase(id)) {
    turnMessages_.erase(id);
    return;
  }
  std::vector<Map> messages;
  if (auto it = turnMessages_.find(id); it != turnMessages_.end()) {
    messages = std::move(it->second);
    turnMessages_.erase(it);
  }
  // Items carried by the event itself come after those gathered earlier, so they count as later
  // when the last text is chosen.
  if (const List* items = base::member(*turn, "items").IfList())
    for (const auto& v : *items)
      if (const Map* m = v.IfMap()) messages.push_back(*m);
  TurnResult result;
  if (status == "completed") {
    // A text marked "final_answer" beats a later unmarked one: with "A" marked and then "B"
    // unmarked, the answer is "A". Without any mark the last non-blank text is used, and among
    // several marked texts the last one.
    std::optional<std::string> latest, final;
    for (const auto& m : messages) {
      if (base::textMember(m, "type") != "agentMessage") continue;
      std::string text = base::textMember(m, "text");
      if (base::TrimSpace(text).empty()) continue;
      latest = text;
      if (base::textMember(m, "phase") == "final_answer") final = text;
    }
    if (final)
      result.text = *final;
    else if (latest)
      result.text = *latest;
    else
      result.err = base::Error("Codexの完了イベントに最終回答がありません");
  } else {
    std::string message;
    if (const Map* err = base::mapMember(*turn, "error")) message = base::CleanCut(base::textMember(*err, "message"), kMaxToolText);
    result.err = base::Error(!message.empty() ? message : "Codex分析が失敗しました（status: " + base::CleanCut(status, 256) + "）");
  }
  // With no waiter yet, the result is parked for Analyze to pick up. Both sides decide under mu_,
  // so a result cannot slip between the check and the registration.
  if (auto it = turnWaiters_.find(id); it != turnWaiters_.end())
    it->second->TrySend(std::move(result));
  else
    turnResults_[id] = std::move(result);
}

// Needs mu_ held. Waiting callers own their channels jointly, so clearing the maps does not take
// them away; a channel already holding a reply keeps it, as the extra send simply fails. Turn data
// goes too, since it belongs to the child that is being given up.
void Client::failAllLocked(const base::Error& err) {
  for (auto& [id, box] : pending_) box->TrySend(Response{std::nullopt, err});
  for (auto& [id, box] : turnWaiters_) box->TrySend(TurnResult{"", err});
  pending_.clear();
  turnWaiters_.clear();
  turnResults_.clear();
  turnMessages_.clear();
  discardedTurns_.clear();
}

// Needs mu_ held. Expired ids are swept out first; if 256 are still left, the one expiring soonest
// makes room. As all get the same lifetime, that is the one discarded longest ago.
void Client::discardTurnLocked(const std::string& turnID) {
  turnWaiters_.erase(turnID);
  turnResults_.erase(turnID);
  turnMessages_.erase(turnID);
  auto now = base::Now();
  std::erase_if(discardedTurns_, [&](const auto& e) { return e.second <= now; });
  if (discardedTurns_.size() >= kMaxDiscarded) {
    auto oldest = std::min_element(discardedTurns_.begin(), discardedTurns_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    discardedTurns_.erase(oldest);
  }
  discardedTurns_[turnID] = now + kDiscardKeep;
}

void Client::terminate(const std::shared_ptr<Child>& child) {
  if (!child) return;
  child->Signal(SIGTERM);
  // The grace period is waited out in a task, so the caller is not held up. The task keeps the
  // child alive through its own pointer.
  bool started = tasks_.Go("codex stop", [child] {
    if (!child->WaitReaped(kKillGrace)) child->Signal(SIGKILL);
  });
  // A closed task group takes no new work, so nobody would be there to follow up; the child is
  // killed straight away.
  if (!started) child->Signal(SIGKILL);
}

void Client::processEnded(const std::shared_ptr<Child>& child, const std::optional<base::Error>& waitError) {
  std::lock_guard lk(mu_);
  std::erase(live_, child);
  // True when Close, dropChild or RestartIfIdle let go of this child earlier. The maps may by then
  // hold the calls of a newer child, which must not be failed.
  if (command_ != child) return;
  command_.reset();
  ready_ = false;
  failAllLocked(connectionEnded(waitError));
}

void Client::dropChild(const std::shared_ptr<Child>& child, const base::Error& err) {
  {
    std::lock_guard lk(mu_);
    if (command_ != child) return;
    // Let go before the child is actually dead, so the next Start need not wait for it. Its waiter
    // later calls processEnded, which then just takes it off live_.
    command_.reset();
    ready_ = false;
    failAllLocked(err);
  }
  terminate(child);
}

void Client::Close() {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lk(mu_);
    child = std::move(command_);
    command_.reset();
    ready_ = false;
    failAllLocked(base::Error("Codex app-serverが終了しました"));
  }
  // Does nothing when no child was running, so Close can be called repeatedly.
  terminate(child);
}

base::Status Client::Shutdown(const base::Context& ctx) {
  Close();
  while (true) {
    std::vector<std::shared_ptr<Child>> live;
    {
      std::lock_guard lk(mu_);
      // Taken afresh in each round, so a child launched by a concurrent Start is caught as well.
      live = live_;
    }
    std::erase_if(live, [](const auto& c) { return c->Reaped(); });
    if (live.empty()) break;
    if (ctx.Done()) {
      for (auto& c : live) c->Signal(SIGKILL);
      // Killed children still have to be reaped; the wait is limited to two seconds for each, on
      // top of the caller's time.
      for (auto& c : live) c->WaitReaped(std::chrono::seconds(2));
      break;
    }
    for (auto& c : live) c->Signal(SIGTERM);
    // Waiting on one child merely paces the loop: it wakes early if that child ends, and otherwise
    // after 50 ms checks and signals them all again.
    live.front()->WaitReaped(std::chrono::milliseconds(50));
  }
  return tasks_.Join(ctx);
}

bool Client::RestartIfIdle() {
  // Blocks while a start is under way, so a handshake is not cut off halfway, and keeps new starts
  // out until the child has been let go.
  std::lock_guard start(startMu_);
  std::shared_ptr<Child> child;
  {
    std::lock_guard lk(mu_);
    if (!pending_.empty() || !turnWaiters_.empty()) return false;
    child = std::move(command_);
    command_.reset();
    ready_ = false;
  }
  terminate(child);
  return true;
}

base::Result<Map> Client::Account(const base::Context& ctx) {
  if (auto st = Start(ctx); !st) return base::Fail(st.error());
  auto r = request(ctx, "account/read", Map{{"refreshToken", false}});
  if (!r) return base::Fail(r.error());
  static const Map kEmpty;
  // A reply that is not an object is read as an empty one, giving logged_in false, account null
  // and requires_openai_auth true.
  const Map& reply = r->IsMap() ? r->AsMap() : kEmpty;
  const Value& account = base::member(reply, "account");
  const Value& needsAuth = base::member(reply, "requiresOpenaiAuth");
  return Map{{"available", true},
             {"logged_in", account.IsMap()},
             {"requires_openai_auth", needsAuth.IsBool() ? needsAuth.AsBool() : true},
             {"account", account.IsMap() ? account : Value()}};
}

base::Result<Map> Client::StartLogin(const base::Context& ctx) {
  if (auto st = Start(ctx); !st) return base::Fail(st.error());
  auto r = request(ctx, "account/login/start", Map{{"type", "chatgpt"}});
  if (!r) return base::Fail(r.error());
  static const Map kEmpty;
  const Map& reply = r->IsMap() ? r->AsMap() : kEmpty;
  std::string url = base::textMember(reply, "authUrl");
  // The address is the one member a login cannot do without; a missing loginId is passed on as
  // empty text.
  if (url.empty()) return base::Fail("ChatGPTログインURLを取得できませんでした");
  std::string type = base::textMember(reply, "type");
  return Map{{"auth_url", url}, {"login_id", base::textMember(reply, "loginId")}, {"type", type.empty() ? "chatgpt" : type}};
}

base::Result<std::vector<Model>> Client::Models(const base::Context& ctx) {
  if (auto st = Start(ctx); !st) return base::Fail(st.error());
  std::vector<Model> models;
  std::vector<std::string> seenNames;
  std::vector<std::string> cursors;
  std::string cursor;
  for (int page = 0; page < kMaxModelPages; ++page) {
    Map params{{"limit", 100}, {"includeHidden", false}};
    if (!cursor.empty()) params["cursor"] = cursor;
    auto r = request(ctx, "model/list", params);
    if (!r) return base::Fail(r.error());
    if (!r->IsMap()) return base::Fail("Codexモデル一覧の応答形式が不正です");
    const List* data = base::member(r->AsMap(), "data").IfList();
    if (!data) return base::Fail("Codexモデル一覧にdataがありません");
    for (const auto& v : *data) {
      Model m = parseModel(v.IsMap() ? v.AsMap() : Map{});
      // Entries that are not objects were parsed from an empty map and so drop out here too, along
      // with names seen on earlier pages.
      if (m.model.empty() || std::ranges::find(seenNames, m.model) != seenNames.end()) continue;
      seenNames.push_back(m.model);
      models.push_back(std::move(m));
    }
    std::string next = base::textMember(r->AsMap(), "nextCursor");
    if (next.empty()) break;
    // A cursor seen before would fetch the same pages again, so the listing fails at once instead
    // of using up the page limit.
    if (std::ranges::find(cursors, next) != cursors.end()) return base::Fail("Codexモデル一覧のページングが循環しました");
    cursors.push_back(next);
    // If the page limit is reached while a cursor is still left, the models gathered so far are
    // returned without an error.
    cursor = next;
  }
  if (models.empty()) return base::Fail("Codex app-serverから利用可能なモデルが返されませんでした");
  return models;
}

base::Result<Map> Client::Analyze(const base::Context& ctx, const std::string& input, const std::string& instructions,
                                  const std::string& model, const std::string& effort) {
  if (auto st = Start(ctx); !st) return base::Fail(st.error());
  std::string cwd = workingDir_.string();
  Map threadParams{{"model", model},
                   {"cwd", cwd},
                   {"approvalPolicy", "never"},
                   {"permissions", ":read-only"},
                   {"runtimeWorkspaceRoots", List{cwd}},
                   {"ephemeral", true},
                   {"personality", "pragmatic"},
                   {"developerInstructions", std::string(kDeveloperInstructions) + instructions}};
  // Two requests are needed, thread first, because the turn must name its thread. Replies are
  // checked only for the ids that the later steps depend on.
  auto thread = request(ctx, "thread/start", threadParams);
  if (!thread) return base::Fail(thread.error());
  static const Map kEmpty;
  const Map& threadReply = thread->IsMap() ? thread->AsMap() : kEmpty;
  const Map* threadObj = base::mapMember(threadReply, "thread");
  std::string threadID = threadObj ? base::textMember(*threadObj, "id") : "";
  if (threadID.empty()) return base::Fail("CodexスレッドIDを取得できませんでした");

  Map turnParams{{"threadId", threadID},
                 {"input", List{Map{{"type", "text"}, {"text", input}}}},
                 {"model", model},
                 {"cwd", cwd},
                 {"approvalPolicy", "never"},
                 {"permissions", ":read-only"},
                 {"runtimeWorkspaceRoots", List{cwd}}};
  if (!effort.empty()) turnParams["effort"] = effort;
  auto turn = request(ctx, "turn/start", turnParams);
  if (!turn) return base::Fail(turn.error());
  const Map* turnObj = turn->IsMap() ? base::mapMember(turn->AsMap(), "turn") : nullptr;
  std::string turnID = turnObj ? base::textMember(*turnObj, "id") : "";
  if (turnID.empty()) return base::Fail("CodexターンIDを取得できませんでした");

  std::optional<TurnResult> result;
  TurnBox box;
  {
    std::lock_guard lk(mu_);
    // The turn may have finished before its id was known here. Checking for a parked result and
    // registering a waiter under one lock leaves no gap in which the completion could be lost.
    if (auto it = turnResults_.find(turnID); it != turnResults_.end()) {
      result = std::move(it->second);
      turnResults_.erase(it);
    } else {
      box = std::make_shared<base::Channel<TurnResult>>(1);
      turnWaiters_[turnID] = box;
    }
  }
  if (!result) {
    result = box->Receive(ctx);
    std::lock_guard lk(mu_);
    if (result) {
      turnWaiters_.erase(turnID);
    } else {
      // Nobody will collect this turn any more. Noting its id makes handleNotification throw away
      // its remaining messages and its result.
      discardTurnLocked(turnID);
    }
  }
  if (!result) {
    // The caller's context has typically run out by now, so the interrupt gets one of its own. It
    // is a best effort whose outcome is ignored, and it can delay the return by up to five
    // seconds.
    auto [ictx, cancel] = base::Context::WithTimeout(base::Context::Background(), kInterruptLimit);
    (void)request(ictx, "turn/interrupt", Map{{"threadId", threadID}, {"turnId", turnID}});
    return base::Fail("Codex分析が制限時間内に完了しませんでした");
  }
  if (result->err) return base::Fail(*result->err);
  std::string text = base::TrimSpace(result->text);
  if (text.empty()) return base::Fail("Codexの最終回答が空でした");
  // Counted in bytes after trimming, not in characters: 100000 bytes pass and 100001 fail, and
  // Japanese text in UTF-8 mostly takes three bytes a character.
  if (text.size() > kMaxAnswerBytes) return base::Fail("Codexの最終回答が許容サイズを超えました");
  // The tool may report a different model from the one asked for; its own statement is preferred,
  // and the requested name fills in when it gives none.
  std::string usedModel = base::textMember(threadReply, "model");
  return Map{{"text", text}, {"thread_id", threadID}, {"turn_id", turnID}, {"model", usedModel.empty() ? model : usedModel}};
}

}  // namespace velmora::codexapp
