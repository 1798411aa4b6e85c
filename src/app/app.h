// The program's spine: the process entry, the run (start-up, main loop, shutdown),
// the application log set-up and the reporting of a failed run.
//
// run builds every long-lived component in a fixed order, waits in the main loop for
// the reason to stop and stops the components in a fixed order, each step with its
// own time limit. Everything here runs on the process's main thread, except the
// server tasks and the signal watcher that run builds itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"

namespace velmora::liveapi {
struct Event;
}
namespace velmora::httpapi {
class Server;
}
namespace velmora::matchstate {
class Session;
}
namespace velmora::points {
struct SettingsRecovery;
}

namespace velmora::app {

// The refusal of a second instance. run returns it (possibly wrapped) when another
// Velmora already serves the HTTP port; such a run writes no start-up failure log.
inline const base::ErrorKind ErrAlreadyRunning{"Velmora is already running"};
// The kind of the error of a run whose shutdown (or main loop) ended with errors.
inline const base::ErrorKind ErrApplicationShutdown{"application shutdown error"};

// Wraps the joined errors of a run that did not end cleanly; the text is the joined
// errors' text and each of them stays reachable for kind checks.
base::Error applicationShutdownError(const base::Error& joined);

// The arguments after the program name, as given.
using Args = std::vector<std::string>;

// "--build-smoke-test" at any position, compared exactly.
bool isSmokeTest(const Args& args);

// The smoke test of a build: the game protocol schema loads from the descriptor set
// the program carries (given here), else "LiveAPI schema smoke test: <cause>".
base::Status smokeTest(std::optional<std::string_view> descriptors);

// The whole run: start-up, main loop and shutdown. args are the arguments after the
// program name; a restart passes them on unchanged.
base::Status run(const Args& args);
// run, with an unexpected fault (an escaping exception) turned into the error
// "unexpected panic: <what>\n<stack>".
base::Status runSafely(const Args& args);
// main: runSafely, then on an error the start-up failure log, standard error and the
// error dialog; gives the exit status (0 or 1).
int processEntry(int argc, char** argv);

// Tells the operator what the point settings holder repaired at start: removed
// fields at WARN, a reset to the defaults at ERROR and, unless the window is switched
// off, in a warning dialog.
void reportPointSettingsRecovery(const points::SettingsRecovery& recovery, const base::LoggerPtr& log);

// True when the variable, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool environmentFlag(std::string_view name);

// Renames path to path + ".1" (replacing an older one) when it is a regular file at
// least limit bytes long; a link or anything else in its place is left as it is. A
// missing file is no error.
base::Status rotateLargeLog(const std::string& path, int64_t limit);

// Whether a Velmora answers GET /health-check on 127.0.0.1:port within 2 seconds:
// status 200 and a JSON object (within 1 MiB) whose "app_name" is "Velmora".
bool dashboardResponds(int port);

// The platform field of the start-up failure log: the real system and architecture
// ("linux/amd64").
std::string platformName();
// One block of the start-up failure log for the error, at the current time.
std::string startupErrorBlock(const base::Error& err);
// Appends one block to "startup_error.log" in "Velmora" under LOCALAPPDATA (or the
// per-user cache folder); gives the file's path once it was opened, else nothing. A
// link in the file's place is not followed: nothing is written then.
std::optional<std::string> writeStartupError(const base::Error& err);

// The text of the error dialog for a failed run; logPath is the start-up failure log
// when one was written.
std::string errorDialogText(const base::Error& err, const std::optional<std::string>& logPath);

// Carries out an action after a clean shutdown: "exit" does nothing more, "restart"
// starts this program again with args, "update" verifies the installer once more and
// starts it. The started process is detached and not waited for.
base::Status launchApplicationAction(std::string_view kind, const std::string& path,
                                     const base::Value& release, const Args& args);

}  // namespace velmora::app
