/*
 * Exercises the run's helpers against real files, child processes, loopback sockets and captured
 * standard error, comparing exact texts where a user or maintainer will read them. The cases steer
 * the code through environment variables and, for the restart, the working folder; both belong to
 * the whole process, so these tests must not run side by side in one process. Child processes
 * report back through a file that the parent waits for, since the launched process is detached.
 * The HTTP cases give each reply to a peer of their own and then also check the request it
 * received.
 */
#include "app/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/fake_peer_test.h"
#include "appconfig/folders.h"
#include "base/assets.h"
#include "base/strings.h"
#include "points/calculator.h"
#include "tests/support/testsupport.h"
#include "updater/signing_testing.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Writes in blocks of 64 KiB, so a 10 MiB file needs only one small buffer. For 10485759 bytes
// that is 159 full blocks and a last one of 65535; an existing file is emptied first.
void WriteSized(const fs::path& p, size_t size, char fill) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 16, fill);
  while (size > 0) {
    size_t n = std::min(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

TEST(RotateLargeLogTest, RotatesAtTheLimitExactly) {
  constexpr int64_t kLimit = 10485760;
  TempDir tmp;
  fs::path log = tmp / "velmora.log";
  fs::path older = tmp / "velmora.log.1";

  EXPECT_TRUE(rotateLargeLog(log.string(), kLimit));  // missing: nothing to do
  EXPECT_FALSE(fs::exists(older));

  // One byte below the limit the log must stay under its own name; the same file at exactly the
  // limit is rotated further down.
  WriteSized(log, kLimit - 1, 'a');
  ASSERT_TRUE(rotateLargeLog(log.string(), kLimit));
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(kLimit - 1));
  EXPECT_FALSE(fs::exists(older));

  // The older file exists beforehand so that the rename has something to replace; its 19 bytes
  // cannot be mistaken for the rotated log when the size is compared.
  velmora::testing::WriteFileOrDie(older, "previous generation");
  WriteSized(log, kLimit, 'b');
  ASSERT_TRUE(rotateLargeLog(log.string(), kLimit));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(older), static_cast<uintmax_t>(kLimit));  // the older one replaced

  // A link in the log's place, however large the file it leads to, is left for the
  // opening of the log to refuse.
  fs::rename(older, tmp / "elsewhere");
  // The link leads to the log rotated just before, which is exactly at the limit, so a size check
  // that followed links would rotate it. That file was moved away from the ".1" name first, so a
  // wrong rotation would show there.
  fs::create_symlink(tmp / "elsewhere", log);
  ASSERT_TRUE(rotateLargeLog(log.string(), kLimit));
  EXPECT_TRUE(fs::is_symlink(log));
  EXPECT_FALSE(fs::exists(older));
}

TEST(RotateLargeLogTest, RenameFailureIsReturned) {
  TempDir tmp;
  fs::path log = tmp / "velmora.log";
  WriteSized(log, 10, 'x');
  fs::create_directories(tmp / "velmora.log.1" / "occupied");  // a non-empty folder cannot be replaced
  // The limit equals the 10 bytes written, so the call gets as far as the rename.
  auto st = rotateLargeLog(log.string(), 10);
  ASSERT_FALSE(st);
  // Only the start of the text is compared, because the cause after the colon comes from the
  // system.
  EXPECT_EQ(st.error().Text().rfind("rename " + log.string() + " " + log.string() + ".1: ", 0), 0u)
      << st.error().Text();
}

TEST(EnvironmentFlagTest, Values) {
  // Unset and empty are separate cases and both count as off. The accepted words may have spaces,
  // tabs or line breaks around them and any letter case, but must match as a whole: "y" and
  // "enabled" are not enough.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},      {"on", true},  {" YES ", true}, {"True", true}, {"\ttrue\n", true},
      {std::nullopt, false}, {"", false}, {"0", false}, {"2", false},  {"enabled", false},
      {"y", false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("HOLLOWFALL_NO_BROWSER", value);
    EXPECT_EQ(environmentFlag("HOLLOWFALL_NO_BROWSER"), want);
  }
}

TEST(StartupErrorTest, BlockFormat) {
  ScopedEnv version("HOLLOWFALL_APP_VERSION", "9.9.9");
  // The joined errors put a line break into the error text, so the last field of the block runs
  // over two lines.
  base::Error err = base::Error::Join({base::Error("first"), base::Error("second")});
  std::string block = startupErrorBlock(err);
  // The line breaks inside the raw string are part of the pattern, and the whole block has to
  // match, including the empty line that separates it from the next block. The dot does not match
  // a line break, so the working folder must stay on its own line.
  std::regex want(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] Velmora 9\.9\.9 startup failure
executable=/\S+
working_directory=/.*
platform=linux/[a-z0-9]+
error=first
second

)");
  EXPECT_TRUE(std::regex_match(block, want)) << block;
}

TEST(StartupErrorTest, AppendsToLocalAppData) {
  TempDir tmp;
  // The spaces around the folder must be trimmed, or the path compared below would differ.
  ScopedEnv local("LOCALAPPDATA", "  " + (tmp / "local").string() + " ");
  auto path = writeStartupError(base::Error("one"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (tmp / "local/Velmora/startup_error.log").string());
  ASSERT_TRUE(writeStartupError(base::Error("two")));
  std::string text = velmora::testing::ReadFileOrEmpty(*path);
  // The second block has to begin directly after the empty line that ends the first, which shows
  // that the file was appended to and not replaced.
  EXPECT_NE(text.find("error=one\n\n["), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 11), "error=two\n\n");
  // The whole permission set is compared: 0600 for the file and 0700 for its folder, so neither
  // the group nor others may have access.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp / "local/Velmora").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(StartupErrorTest, FallsBackToCacheFolderOrWritesNothing) {
  TempDir tmp;
  // An empty LOCALAPPDATA counts as missing, which sends the log to the cache folder.
  ScopedEnv local("LOCALAPPDATA", "");
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
  auto path = writeStartupError(base::Error("x"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (tmp / "cache/Velmora/startup_error.log").string());

  // HOME has to go as well as XDG_CACHE_HOME, since the per-user cache folder can also be derived
  // from the home folder.
  ScopedEnv noCache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(writeStartupError(base::Error("x")));

  // A folder that cannot be made: nothing written, nothing given.
  velmora::testing::WriteFileOrDie(tmp / "file", "");
  // The variable names a regular file, so no "Velmora" folder can be created below it.
  ScopedEnv blocked("LOCALAPPDATA", (tmp / "file").string());
  EXPECT_FALSE(writeStartupError(base::Error("x")));
}

TEST(ErrorDialogTest, Texts) {
  base::Error plain("start HTTP server on 127.0.0.1:8080: boom");
  EXPECT_EQ(errorDialogText(plain, "/l/startup_error.log"),
            "Velmora の処理を完了できませんでした。\n\n診断ログ:\n/l/startup_error.log\n\n"
            "エラー:\nstart HTTP server on 127.0.0.1:8080: boom");
  // The wrapper adds its kind without adding text: the message stays the two joined lines, while
  // the kind selects the other opening sentence of the dialog.
  base::Error shutdown = applicationShutdownError(
      base::Error::Join({base::Error("a"), base::Wrapf(base::Error("b"), "stop HTTP server")}));
  EXPECT_EQ(shutdown.Text(), "a\nstop HTTP server: b");
  EXPECT_TRUE(shutdown.Is(ErrApplicationShutdown));
  EXPECT_EQ(errorDialogText(shutdown, std::nullopt),
            "Velmora の終了処理を完了できませんでした。診断ログを確認してください。\n\n"
            "エラー:\na\nstop HTTP server: b");
  // Wrapped, the shutdown error still picks its lead.
  EXPECT_EQ(errorDialogText(base::Wrapf(shutdown, "outer"), std::nullopt).rfind("Velmora の終了処理", 0), 0u);
}

TEST(ErrorDialogTest, LongTextsAreCutByCodePoints) {
  std::string longText;
  // Letters of one and two bytes alternate, so the 2000 code points take 3000 bytes and a cut
  // counted in bytes would give a different result.
  for (int i = 0; i < 2000; ++i) longText += (i % 2 ? "é" : "x");
  std::string text = errorDialogText(base::Error(longText), std::nullopt);
  std::string tail = text.substr(text.find("エラー:\n") + std::string("エラー:\n").size());
  // 1800 code points are kept and the ellipsis is one more. The ellipsis takes three bytes in
  // UTF-8, hence the 3 in the substrings that follow.
  EXPECT_EQ(base::RuneCount(tail), 1801u);
  EXPECT_EQ(tail.substr(tail.size() - 3), "…");
  EXPECT_EQ(tail.substr(0, tail.size() - 3), std::string(base::CutRunes(longText, 1800)));

  // A text of exactly 1800 code points is still within the limit and gets no ellipsis.
  std::string exact(1800, 'y');
  text = errorDialogText(base::Error(exact), std::nullopt);
  EXPECT_EQ(text.substr(text.size() - 1800), exact);
}

TEST(SmokeTest, SchemaMustLoad) {
  EXPECT_TRUE(smokeTest(base::Asset("proto/events.pb")));
  // Descriptors that are absent and descriptors that cannot be parsed must both fail under the
  // same prefix.
  for (std::optional<std::string_view> bad : {std::optional<std::string_view>(),
                                              std::optional<std::string_view>("not a descriptor set")}) {
    auto st = smokeTest(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("LiveAPI schema smoke test: ", 0), 0u) << st.error().Text();
  }
}

// Run only as the child of the restart test: writes where it runs and what it was given.
TEST(RestartChild, DISABLED_WriteWhereIRun) {
  const char* probe = std::getenv("VELMORA_RESTART_PROBE");
  // Without the variable there is no restart test waiting, so running the disabled tests by hand
  // does nothing here.
  if (probe == nullptr) GTEST_SKIP();
  std::string text = fs::current_path().string() + "\n";
  for (const auto& a : ::testing::internal::GetArgvs()) text += a + "\n";
  // The text is written under another name and then renamed, so the waiting parent never reads a
  // half-written file.
  velmora::testing::WriteFileOrDie(std::string(probe) + ".tmp", text);
  fs::rename(std::string(probe) + ".tmp", probe);
}

TEST(ApplicationActionTest, RestartRunsTheProgramAgainInItsFolderWithTheSameArguments) {
  TempDir tmp;
  fs::path probe = tmp / "probe";
  // The child inherits the environment, and this is how it learns where to report without an extra
  // argument that would spoil the comparison.
  ScopedEnv env("VELMORA_RESTART_PROBE", probe.string());
  fs::path old = fs::current_path();
  fs::current_path(tmp.path());  // a working folder other than the program's
  Args args = {"--gtest_filter=RestartChild.DISABLED_WriteWhereIRun", "--gtest_also_run_disabled_tests",
               "two words", ""};
  auto st = launchApplicationAction("restart", "", base::Value(), args);
  // The folder is restored before the assertion, because a failed ASSERT leaves the test at once
  // and the temporary folder must not remain the working folder.
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().Text();
  velmora::testing::Eventually([&] { return fs::exists(probe); });
  std::vector<std::string> lines = base::Split(velmora::testing::ReadFileOrEmpty(probe), "\n");
  // The first line is the folder, the second the program's own path, and the next four are the
  // arguments, among them one with a space and an empty one.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], fs::path(appconfig::ExecutablePath().value()).parent_path().string());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 6), args);
}

TEST(ApplicationActionTest, KindsWithoutProcesses) {
  EXPECT_TRUE(launchApplicationAction("exit", "", base::Value(), {}));
  auto st = launchApplicationAction("reboot", "", base::Value(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown application action \"reboot\"");
  // An empty release cannot pass verification, so the refusal comes before any attempt to start
  // the installer.
  st = launchApplicationAction("update", "/nonexistent/setup.exe", base::Value(base::Map{}), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("verify update immediately before launch: ", 0), 0u);
}

TEST(ApplicationActionTest, UpdateStartsOnlyAVerifiedInstallerInItsFolderWithoutArguments) {
  TempDir tmp;
  updater::testing::SigningKey key;
  ScopedEnv version("HOLLOWFALL_APP_VERSION", "2.0.19");
  // The updater is given the public half of the test's own key, so a release made with that key
  // can be accepted.
  ScopedEnv signer("HOLLOWFALL_UPDATE_SIGNING_KEY", key.PublicBase64());
  fs::path marker = tmp / "marker";
  // The stand-alone script serves as installer and records its working folder and its argument
  // count. It too moves the finished marker into place, so the wait below cannot see a partial
  // one.
  std::string installer = "#!/bin/sh\n{ pwd; echo \"$#\"; } > " + marker.string() + ".tmp && mv " +
                          marker.string() + ".tmp " + marker.string() + "\n";
  fs::create_directories(tmp / "updates");
  fs::path path = tmp / "updates" / "2.1.0_VelmoraSetup.exe";
  velmora::testing::WriteFileOrDie(path, installer + "# tampered\n");
  // The release describes the script without the added line, so the file now on disk fails the
  // hash check.
  base::Value release(updater::testing::Release(key, installer));

  auto refused = launchApplicationAction("update", path.string(), release, {"--keep"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "verify update immediately before launch: 更新ファイルのハッシュ検証に失敗しました。");
  // A refused installer must not have been made executable on the way.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);

  velmora::testing::WriteFileOrDie(path, installer);
  auto st = launchApplicationAction("update", path.string(), release, {"--keep"});
  ASSERT_TRUE(st) << st.error().Text();
  velmora::testing::Eventually([&] { return fs::exists(marker); });
  // The count is 0 although "--keep" was passed: the program's arguments are handed on by a
  // restart, not to an installer.
  EXPECT_EQ(velmora::testing::ReadFileOrEmpty(marker), (tmp / "updates").string() + "\n0\n");
}

std::string Reply(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     status, body.size(), body);
}

TEST(DashboardRespondsTest, Answers) {
  struct Case {
    std::string name;
    std::string reply;
    bool want;
  };
  // The padding alone fills 1 MiB, so the body is over the limit while its JSON and its name are
  // right; only the size can cause the refusal.
  std::string big = "{\"app_name\":\"Velmora\",\"pad\":\"" + std::string(1 << 20, 'p') + "\"}";
  // The three ways to mark the end of a body are covered: a length, chunks, and the closing of the
  // connection. The chunks split the object between name and value, and "b" and "0b" both mean 11
  // bytes. In "short body" 100 bytes are announced but 22 arrive, so the complete object in them
  // must not be accepted.
  const std::vector<Case> cases = {
      {"velmora", Reply("200 OK", "{\"status\":\"ok\",\"app_name\":\"Velmora\"}\n"), true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "b\r\n{\"app_name\"\r\n0b\r\n:\"Velmora\"}\r\n0\r\n\r\n",
       true},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n{\"app_name\":\"Velmora\"}", true},
      {"other app", Reply("200 OK", "{\"app_name\":\"Other\"}"), false},
      {"name not text", Reply("200 OK", "{\"app_name\":1}"), false},
      {"nested name", Reply("200 OK", "{\"x\":{\"app_name\":\"Velmora\"}}"), false},
      {"not json", Reply("200 OK", "Velmora"), false},
      {"array", Reply("200 OK", "[\"Velmora\"]"), false},
      {"status 503", Reply("503 Service Unavailable", "{\"app_name\":\"Velmora\"}"), false},
      {"over 1 MiB", Reply("200 OK", big), false},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"app_name\":\"Velmora\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.reply);
    EXPECT_EQ(dashboardResponds(peer.port()), c.want);
    // The request is checked for the refused replies too, so a false result cannot come from
    // having asked for something else.
    EXPECT_EQ(peer.request().rfind("GET /health-check HTTP/1.1\r\n", 0), 0u) << peer.request();
  }
}

TEST(DashboardRespondsTest, SilentOrAbsentPeer) {
  FakePeer silent("", /*silent=*/true);
  EXPECT_FALSE(dashboardResponds(silent.port()));  // gives up after its time limit
  EXPECT_FALSE(dashboardResponds(velmora::testing::FreePort()));
}

}  // namespace
}  // namespace velmora::app

namespace velmora::app {
namespace {

TEST(PointSettingsRecoveryTest, Reports) {
  points::SettingsRecovery removed;
  removed.RemovedFields = {"a.b", "c"};
  removed.OriginalPath = "/cfg/point_settings.json.bak";
  auto log = base::Logger::Memory();
  reportPointSettingsRecovery(removed, log);
  ASSERT_EQ(log->Lines().size(), 1u);
  // The list is quoted because it contains a space; the path has none and stands bare.
  EXPECT_NE(log->Lines()[0].find("level=WARN msg=\"unsupported point setting fields were ignored\" "
                                 "fields=\"[a.b c]\" original_kept_at=/cfg/point_settings.json.bak"),
            std::string::npos)
      << log->Lines()[0];

  points::SettingsRecovery reset;
  reset.ResetToDefaults = true;
  reset.Reason = "bad json";
  reset.OriginalPath = "/cfg/orig";
  for (bool noWindow : {false, true}) {
    SCOPED_TRACE(noWindow);
    ScopedEnv a("HOLLOWFALL_NO_BROWSER", noWindow ? std::optional<std::string>("1") : std::nullopt);
    // This variable stays unset in both rounds, so the only difference between them is
    // HOLLOWFALL_NO_BROWSER.
    ScopedEnv b("HOLLOWFALL_GUI_NO_WINDOW", std::nullopt);
    log = base::Logger::Memory();
    ::testing::internal::CaptureStderr();
    reportPointSettingsRecovery(reset, log);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_GE(log->Lines().size(), 1u);
    EXPECT_NE(log->Lines()[0].find("level=ERROR msg=\"point settings could not be read; defaults are used\" "
                                   "reason=\"bad json\" original_kept_at=/cfg/orig"),
              std::string::npos)
        << log->Lines()[0];
    if (noWindow) {
      // Switching the window off silences the dialog only; the ERROR line above is required in
      // both rounds.
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("[warning] Velmora - ポイント設定\n保存済みのポイント設定を読み込めなかったため"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("\n\n元のファイル:\n/cfg/orig\n"), std::string::npos) << err;
    }
  }
  log = base::Logger::Memory();
  // A recovery that repaired nothing must leave the log empty.
  reportPointSettingsRecovery(points::SettingsRecovery{}, log);
  EXPECT_TRUE(log->Lines().empty());
}

}  // namespace
}  // namespace velmora::app
