// Client: the locally installed Codex command-line tool ("@openai/codex"), driven as a
// long-lived "app-server" child process over its standard streams, one JSON object per
// line.
//
// The AI service holds one Client for the whole run. The child is started by the
// first operation that needs it, with the three arguments "app-server", "--listen",
// "stdio://", in the work folder, with an allow-list of the program's environment
// (never an API key or a HOLLOWFALL_* variable), and kept between operations. Every
// operation first makes sure the child runs and its handshake ("initialize", then
// "initialized") is complete; an operation that arrives while another caller's start
// is under way waits for that start. Replies are matched to requests by id and turn
// results to analyses by turn id, so operations run side by side on one child.
//
// When the child ends, or writes a standard-output line longer than 4 MiB (it is then
// ended), every waiting call fails at once and the next call starts a fresh child.
// Close ends the child (terminate, then kill after a grace period) and the client
// stays usable; Shutdown also waits until every child has been reaped.
//
// Every operation is bounded by its caller's Context. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "base/value.h"

namespace velmora::codexapp {

class Child;

struct ReasoningEffort {
  std::string reasoningEffort;
  std::string description;
};

// One model of the tool's catalogue.
struct Model {
  std::string id;
  std::string model;  // the name sent back to the tool as "model"
  std::string displayName;
  bool hidden = false;
  std::string defaultReasoningEffort;
  std::vector<ReasoningEffort> supportedReasoningEfforts;
  std::vector<std::string> inputModalities;
  bool supportsPersonality = false;
  bool isDefault = false;

  // {"id", "model", "display_name", "hidden", "default_reasoning_effort",
  //  "supported_reasoning_efforts": [{"reasoning_effort", "description"}],
  //  "input_modalities", "supports_personality", "is_default"}
  base::Value ToValue() const;
};

// Reads one model object of "model/list".
Model parseModel(const base::Map& m);

// Limits of the line protocol.
inline constexpr size_t kMaxStdoutLine = 4u << 20;
inline constexpr size_t kMaxStderrLine = 1u << 20;
inline constexpr size_t kMaxAnswerBytes = 100000;

// The folder "codex-analysis-workspace" in this user's own folder: "Velmora" in the
// user's runtime folder ($XDG_RUNTIME_DIR) when set, else "Velmora-<user id>" in the
// system's temporary folder ($TMPDIR, else /tmp). When another account holds that name
// in the temporary folder, the client works in a new folder "Velmora-<user id>-XXXXXX"
// made there for it.
std::filesystem::path DefaultWorkDir();

// The configured command made usable: trimmed, $NAME and ${NAME} expanded; a path (a
// text with a "/") must name an existing file that is not a folder and is made
// absolute; a bare name is looked up on PATH (the first regular file with its run bit).
base::Result<std::string> resolveExecutable(std::string_view configured);

// The entries of env ("NAME=value") that the child may see: PATH, HOME, USER,
// LOGNAME, SHELL, LANG, LANGUAGE, LC_*, TMPDIR, TMP, TEMP, CODEX_HOME and the XDG
// base folders, in the order given; everything else (API keys, OPENAI_*,
// ANTHROPIC_*, HOLLOWFALL_*) is left out.
std::vector<std::string> childEnvironment(const char* const* env);

// The first version ("1.2.3", "1.2.3-beta.1") in a text, or "".
std::string FindVersion(std::string_view text);
// Negative when version a is older than b, zero when equal, positive when newer.
int64_t CompareVersions(std::string_view a, std::string_view b);

// The error text of a failed reply's "error" member.
std::string errorMessage(const base::Value& v);

class Client {
 public:
  // An empty working_dir stands for DefaultWorkDir(). The folder is made absolute and
  // created (mode 0700); it must be a folder of this user, not a link, and is set to
  // mode 0700 when it has any other; so must the default folder's parent. No process
  // is started. Every operation (each start of the tool, each request to it, the
  // version) checks the folder again the same way and fails without running the tool
  // when it no longer passes.
  static base::Result<std::shared_ptr<Client>> New(std::string executable, std::filesystem::path working_dir,
                                                   base::LoggerPtr logger);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes sure a child runs and has completed the handshake (at most 30 s).
  base::Status Start(const base::Context& ctx);
  // {"available": true, "logged_in", "requires_openai_auth", "account" (object or null)}
  base::Result<base::Map> Account(const base::Context& ctx);
  // {"auth_url", "login_id", "type"}
  base::Result<base::Map> StartLogin(const base::Context& ctx);
  // A non-empty list, each model name once, in the order of first appearance.
  base::Result<std::vector<Model>> Models(const base::Context& ctx);
  // One read-only thread with one turn: {"text", "thread_id", "turn_id", "model"}.
  base::Result<base::Map> Analyze(const base::Context& ctx, const std::string& input,
                                  const std::string& instructions, const std::string& model,
                                  const std::string& effort);
  // The installed tool's version ("--version" in a short-lived process, at most 15 s).
  base::Result<std::string> Version(const base::Context& ctx);
  // Drops the child when no request or analysis waits (true, also when none runs).
  bool RestartIfIdle();
  // Fails everything in progress and ends the child; the next operation starts anew.
  void Close();
  // Close, then waits until every child has been reaped and the client's tasks have
  // ended, at most until ctx ends (children still there are then killed).
  base::Status Shutdown(const base::Context& ctx);

  const std::filesystem::path& workingDir() const { return workingDir_; }

 private:
  struct Response {
    std::optional<base::Value> result;
    std::optional<base::Error> err;
  };
  struct TurnResult {
    std::string text;
    std::optional<base::Error> err;
  };
  using ResponseBox = std::shared_ptr<base::Channel<Response>>;
  using TurnBox = std::shared_ptr<base::Channel<TurnResult>>;

  Client(std::string executable, std::filesystem::path working_dir, bool own_parent, base::LoggerPtr logger);

  // The work folder checked (and made again when missing) as New does.
  base::Status checkWorkDir() const;

  base::Result<base::Value> request(const base::Context& ctx, std::string_view method, const base::Map& params);
  base::Status notify(const std::string& line);
  void readStdout(const std::shared_ptr<Child>& child);
  void readStderr(const std::shared_ptr<Child>& child);
  void handleLine(std::string_view line);
  void handleNotification(const std::string& method, const base::Map& params);
  void rejectServerRequest(const base::Value& id, const std::string& method);
  void processEnded(const std::shared_ptr<Child>& child, const std::optional<base::Error>& waitError);
  // Forgets the child when it is still the current one and fails everything.
  void dropChild(const std::shared_ptr<Child>& child, const base::Error& err);
  void failAllLocked(const base::Error& err);
  void discardTurnLocked(const std::string& turnID);
  // SIGTERM now, SIGKILL after a grace period unless it has ended.
  void terminate(const std::shared_ptr<Child>& child);
  base::Result<std::shared_ptr<Child>> launch(const std::vector<std::string>& args, bool interactive);

  const std::string executable_;
  const std::filesystem::path workingDir_;
  const bool ownParent_;  // the folder's parent is ours too (the default folder)
  const base::LoggerPtr logger_;

  std::timed_mutex startMu_;
  std::mutex mu_;
  std::shared_ptr<Child> command_;
  bool ready_ = false;  // the handshake of command_ is complete
  int64_t nextID_ = 1;
  std::map<int64_t, ResponseBox> pending_;
  std::map<std::string, TurnBox> turnWaiters_;
  std::map<std::string, TurnResult> turnResults_;
  std::map<std::string, std::vector<base::Map>> turnMessages_;
  std::map<std::string, base::TimePoint> discardedTurns_;
  std::vector<std::shared_ptr<Child>> live_;  // started and not yet reaped

  base::TaskGroup tasks_;
};

}  // namespace velmora::codexapp
