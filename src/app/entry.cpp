// The process entry: run, then report a failure on standard error, in the start-up
// failure log and in the error dialog.
#include <execinfo.h>

#include <cstdio>
#include <exception>
#include <string>
#include <typeinfo>

#include "app/app.h"
#include "base/heap.h"
#include "base/strings.h"
#include "desktop/message.h"

namespace velmora::app {

namespace {

// Turns one run of the program into an exit status, 0 for success and 1 for a failure.
// processEntry passes the arguments to runSafely, which makes an escaped exception an ordinary
// error, so both ways of failing share one reporting path. The error's kind, not its text, then
// decides what is logged and which dialog text appears.
constexpr size_t kDialogErrorRunes = 1800;

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // The names come in one allocated block, so a single free releases them; if that allocation
  // failed, each frame is written as "?".
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace

// Keeps the joined text unchanged and adds the kind by which errorDialogText picks its shutdown
// message.
base::Error applicationShutdownError(const base::Error& joined) {
  return base::Error::WrapText(joined.Text(), joined).WithKind(ErrApplicationShutdown);
}

bool isSmokeTest(const Args& args) {
  for (const auto& a : args)
    if (a == "--build-smoke-test") return true;
  return false;
}

base::Status runSafely(const Args& args) {
  try {
    return run(args);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("unexpected panic: {}\n{}", e.what(), StackTrace()));
  } catch (...) {
    return base::Fail(base::Errorf("unexpected panic: unknown exception\n{}", StackTrace()));
  }
}

std::string errorDialogText(const base::Error& err, const std::optional<std::string>& logPath) {
  std::string text = err.Is(ErrApplicationShutdown)
                         ? "Velmora の終了処理を完了できませんでした。診断ログを確認してください。"
                         : "Velmora の処理を完了できませんでした。";
  if (logPath) text += "\n\n診断ログ:\n" + *logPath;
  text += "\n\nエラー:\n";
  const std::string& detail = err.Text();
  // Counts runes, not bytes, so the cut cannot split a Japanese character: 1800 runes are shown
  // whole, 1801 become the first 1800 and an ellipsis.
  if (base::RuneCount(detail) > kDialogErrorRunes) {
    text += base::CutRunes(detail, kDialogErrorRunes);
    text += "…";
  } else {
    text += detail;
  }
  return text;
}

int processEntry(int argc, char** argv) {
  base::SetUpHeap();
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  base::Status st = runSafely(args);
  if (st) return 0;
  const base::Error& err = st.error();
  const bool alreadyRunning = err.Is(ErrAlreadyRunning);
  std::optional<std::string> logPath;
  // A refused second start writes no failure log, but still prints its line and exits with 1.
  if (!alreadyRunning) logPath = writeStartupError(err);
  std::string line = err.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!isSmokeTest(args)) {
    std::string text = alreadyRunning
                           ? "Velmora は既に起動しています。開いている操作画面を使用してください。"
                           : errorDialogText(err, logPath);
    // A dialog that cannot be shown changes nothing about the exit.
    (void)desktop::showMessage("Velmora - エラー", text,
                               desktop::MB_OK | desktop::MB_ICONERROR);
  }
  return 1;
}

}  // namespace velmora::app
