// Start-up with odd files in the data folder: a FIFO or a link to a device in place of
// a file the program reads never holds the start up. The program either answers its
// health check within seconds (the file counts as unreadable) or ends at once with a
// start-up error, as the file's own rules say; the odd file itself is left where it
// was; and a shutdown signal ends the program at any point of the start.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/program_test.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool IsFifo(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::fifo;
}

// One clean run, after which the program's files are in place.
void RunOnce(VelmoraProcess& app) {
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitHealthy(15s)) << app.Output();
  app.Signal(SIGTERM);
  ASSERT_EQ(app.Wait(30s), 0) << app.Output();
}

// A start that ends at once with a start-up error.
void ExpectStartStops(VelmoraProcess& app) {
  ASSERT_TRUE(app.Start());
  auto status = app.Wait(15s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << app.Output();
  EXPECT_EQ(*status, 1) << app.Output();
}

TEST(StartupFiles, AFifoOrADeviceInPlaceOfAFileNeverHoldsTheStartUp) {
  // Each file with whether the program still starts with it unusable.
  struct Case {
    std::string file;  // below the data folder
    bool starts;
  };
  const std::vector<Case> cases = {
      {"config/point_settings.json", false},  // an unreadable point settings file stops the start
      {"recovery/pending_match.json", true},  // the recovery fails and is logged
      {"config/item_filter_settings.json", false},
      {"config/overlay_settings.json", true},
      {"config/auto_camera_settings.json", true},
      {"config/audio_trigger_settings.json", true},
      {"config/collaboration_settings.json", true},
      {"config/custom_management_settings.json", true},
      {"config/discord_settings.json", true},
      {"config/match_report_settings.json", true},
      {"config/custom_public_results_state.json", true},
      {"logs/velmora.log", false},
      {"match_data.db", false},
      {"match_data.db-wal", false},
  };
  for (const bool device : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file + (device ? " (link to a device)" : " (FIFO)"));
      TempDir dir;
      VelmoraProcess app(dir.path());
      fs::path target = app.paths().data / c.file;
      fs::create_directories(target.parent_path());
      if (device) fs::create_symlink("/dev/zero", target);
      else ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      ASSERT_TRUE(app.Start());
      if (c.starts) {
        ASSERT_TRUE(app.WaitHealthy(15s)) << app.Output();
        app.Signal(SIGTERM);
        auto status = app.Wait(15s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << app.Output();
      } else {
        auto status = app.Wait(15s);
        ASSERT_TRUE(status.has_value()) << "neither healthy nor ended\n" << app.Output();
        EXPECT_EQ(*status, 1) << app.Output();
      }
      // Left in place where its rules keep an unreadable file (the settings files that
      // are rewritten in normalised form may be replaced, never written through).
      if (!c.starts || c.file == "recovery/pending_match.json") {
        EXPECT_TRUE(device ? fs::is_symlink(target) : IsFifo(target));
      }
    }
  }
}

// Settings files and a connection profile of the configuration folder given as links
// to files outside the data folder are never read through: each counts as an
// unreadable file under its own rules, and nothing is written through the link. The
// same contents as regular files show in the routes, so every row can tell.
class LinkedFiles : public ProgramTest {};

TEST_F(LinkedFiles, SettingsFilesAndProfilesAreNotReadThroughLinks) {
  const std::string profile = "config/collaboration_profiles/" + std::string(64, 'b') + ".json";
  struct Case {
    std::string file;     // below the data folder
    std::string content;  // of the file outside
    std::string route;    // a GET route that shows it
    std::string shown;    // what the route shows of the content
    int linkedStatus = 200;  // the route's answer with the file unreadable
  };
  const std::vector<Case> cases = {
      {"config/match_report_settings.json", R"({"league_id": "linked-report"})", "/api/match-report/settings",
       "linked-report"},
      {"config/custom_management_settings.json", R"({"last_selected_custom": "linked-custom"})",
       "/api/custom-management/settings", "linked-custom"},
      {"config/audio_trigger_settings.json", R"({"match_start_trigger": {"filename": "linked-audio.mp3"}})",
       "/api/audio-trigger/settings", "linked-audio.mp3"},
      {"config/discord_settings.json", R"({"channels": {"lobby_code": "linked-discord"}})", "/api/discord/settings",
       "linked-discord"},
      {"config/collaboration_settings.json", R"({"custom_name": "linked-collaboration"})", "/api/collaboration",
       "linked-collaboration"},
      {"config/overlay_settings.json", R"({"observer_name": "linked-observer"})", "/api/overlay/settings",
       "linked-observer"},
      {"config/setup_guide_state.json", R"({"seen_at": "linked-seen"})", "/setup-guide/status", "linked-seen"},
      {"config/playlist_modes.json", R"([{"mode_name": "linked-mode", "maps": []}])", "/get_playlist_modes",
       "linked-mode"},
      {"config/auto_camera_settings.json", R"({"cooldown_seconds": 17})", "/api/auto-camera",
       R"("cooldown_seconds":17)"},
      {"config/match_bounty_settings.json", R"({"kill_points": 4322})", "/api/match-bounty/settings", "4322", 500},
      {"config/custom_public_results_state.json", R"({"last_error": "linked-public"})",
       "/api/custom-management/public-results/status", "linked-public"},
      {profile, R"({"api_base_url": "http://127.0.0.1:9", "custom_name": "linked-profile", "api_key": "vmcolab_x"})",
       "/api/collaboration/profiles", "linked-profile"},
  };
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "links" : "regular files");
    TempDir run;
    TempDir outside;
    app_ = std::make_unique<VelmoraProcess>(run.path());
    for (size_t i = 0; i < cases.size(); ++i) {
      fs::path source = outside / std::to_string(i);
      WriteFileOrDie(source, cases[i].content);
      fs::path target = app_->paths().data / cases[i].file;
      fs::create_directories(target.parent_path());
      if (linked) fs::create_symlink(source, target);
      else fs::copy_file(source, target);
    }
    StartProgram({}, /*connectGame=*/false);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      auto r = Call("GET", c.route);
      EXPECT_EQ(r.status, linked ? c.linkedStatus : 200) << r.body;
      EXPECT_EQ(r.body.find(c.shown) != std::string::npos, !linked) << r.body;
    }
    // A linked profile is not switched to either.
    auto switched = Call("POST", "/api/collaboration/profiles", R"({"id": ")" + std::string(64, 'b') + R"("})");
    EXPECT_EQ(switched.status, 400) << switched.body;
    EXPECT_NE(switched.body.find(linked ? "接続プロファイルを読めません" : "接続プロファイルの情報が一致しません"),
              std::string::npos)
        << switched.body;
    app_->Signal(SIGTERM);
    EXPECT_EQ(app_->Wait(30s), 0) << app_->Output();
    if (linked)
      for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ReadFileOrEmpty(outside / std::to_string(i)), cases[i].content) << cases[i].file;
    app_.reset();
  }
}

// The settings files whose unreadable form stops the start stop it as links too: the
// files the first run wrote, moved out of the data folder and linked back, are not
// read through.
TEST(StartupFiles, LinkedSettingsFilesThatMustBeReadStopTheStart) {
  TempDir dir;
  TempDir outside;
  VelmoraProcess app(dir.path());
  ASSERT_NO_FATAL_FAILURE(RunOnce(app));
  for (const std::string file : {"point_settings.json", "item_filter_settings.json",
                                 "openai_match_analysis_settings.json"}) {
    SCOPED_TRACE(file);
    fs::path target = app.paths().data / "config" / file;
    std::string content = ReadFileOrEmpty(target);
    ASSERT_FALSE(content.empty());
    fs::rename(target, outside / file);
    fs::create_symlink(outside / file, target);
    ASSERT_NO_FATAL_FAILURE(ExpectStartStops(app));
    EXPECT_NE(app.Output().find("a link, not a regular file"), std::string::npos) << app.Output();
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(ReadFileOrEmpty(outside / file), content);
    fs::remove(target);
    fs::rename(outside / file, target);
  }
  // Back in place, they are read again.
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitHealthy(15s)) << app.Output();
}

// The application log, the database and the files beside it are never opened through
// a link, whether it leads to a file or nowhere: the start stops with the message it
// gives for that file unreadable, nothing is made or written where the link leads, and
// the link stays. Nor is the start-up failure log written through a link: the failure
// is then reported without it.
TEST(StartupFiles, LinksInPlaceOfTheLogAndTheDatabaseStopTheStart) {
  TempDir dir;
  TempDir outside;
  VelmoraProcess app(dir.path());
  ASSERT_NO_FATAL_FAILURE(RunOnce(app));

  const fs::path startupLog = dir / "localappdata" / "Velmora" / "startup_error.log";
  fs::create_directories(startupLog.parent_path());
  WriteFileOrDie(outside / "startup", "earlier\n");
  fs::create_symlink(outside / "startup", startupLog);

  const fs::path log = app.paths().data / "logs" / "velmora.log";
  const fs::path db = fs::canonical(app.paths().data) / "match_data.db";
  struct Case {
    fs::path file;
    std::string message;  // the start-up error
  };
  const std::vector<Case> cases = {
      {log, "open application log: open " + log.string() + ": a link, not a regular file"},
      {db, "open database file: open " + db.string() + ": a link, not a regular file"},
      {db.string() + "-wal", "open database file: " + db.string() + "-wal: a link, not a regular file"},
      {db.string() + "-shm", "open database file: " + db.string() + "-shm: a link, not a regular file"},
  };
  for (const auto& c : cases) {
    for (const bool leadsToAFile : {true, false}) {
      SCOPED_TRACE(c.file.filename().string() + (leadsToAFile ? " to a file" : " to nowhere"));
      const fs::path target = outside / c.file.filename();
      // The log and the database are moved out (and linked back when the link leads to
      // a file); the files beside the database (gone after a clean end) lead to a file
      // of their own.
      fs::path kept;
      if (fs::exists(c.file)) kept = leadsToAFile ? target : outside / "kept";
      if (!kept.empty()) fs::rename(c.file, kept);
      else if (leadsToAFile) WriteFileOrDie(target, "outside");
      const std::string before = ReadFileOrEmpty(target);
      fs::create_symlink(target, c.file);
      ASSERT_NO_FATAL_FAILURE(ExpectStartStops(app));
      EXPECT_NE(app.Output().find(c.message + "\n"), std::string::npos) << app.Output();
      EXPECT_EQ(app.Output().find("診断ログ"), std::string::npos) << app.Output();
      EXPECT_TRUE(fs::is_symlink(c.file));
      EXPECT_EQ(fs::exists(target), leadsToAFile);
      EXPECT_EQ(ReadFileOrEmpty(target), before);
      fs::remove(c.file);
      if (!kept.empty()) fs::rename(kept, c.file);
      else fs::remove(target);
    }
  }
  EXPECT_EQ(ReadFileOrEmpty(outside / "startup"), "earlier\n");
  // With every file back in place the program starts again.
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitHealthy(15s)) << app.Output();
}

// Another account can make names in a shared temporary folder first: links at the
// Codex work folder's names (the shared name of earlier versions and this user's
// name) never stop the start, and nothing is made through them.
TEST(StartupFiles, NamesTakenInTheTemporaryFolderNeverStopTheStart) {
  TempDir dir;
  TempDir tmp;
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), tmp.path() / "Velmora");
  fs::create_directory_symlink(elsewhere.path(), tmp.path() / ("Velmora-" + std::to_string(::geteuid())));
  VelmoraProcess app(dir.path());
  ASSERT_TRUE(app.Start({{"TMPDIR", tmp.path().string()}}));
  ASSERT_TRUE(app.WaitHealthy(15s)) << app.Output();
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(30s), 0) << app.Output();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// This user's own folder of the Codex tool left writable by every account is made
// private at the start, and so is the work folder in it.
TEST(StartupFiles, TheUsersOwnCodexFolderIsMadePrivateAtTheStart) {
  TempDir dir;
  TempDir tmp;
  const fs::path own = tmp.path() / ("Velmora-" + std::to_string(::geteuid()));
  fs::create_directories(own / "codex-analysis-workspace");
  fs::permissions(own, fs::perms::all);
  fs::permissions(own / "codex-analysis-workspace", fs::perms::all);
  VelmoraProcess app(dir.path());
  ASSERT_TRUE(app.Start({{"TMPDIR", tmp.path().string()}}));
  ASSERT_TRUE(app.WaitHealthy(15s)) << app.Output();
  for (const auto& folder : {own, own / "codex-analysis-workspace"})
    EXPECT_EQ(fs::symlink_status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(30s), 0) << app.Output();
}

TEST(StartupFiles, AShutdownSignalEndsTheStartWhileTheDatabaseIsBusy) {
  TempDir dir;
  VelmoraProcess app(dir.path());
  // A first run makes the database; then another program holds its write lock, so the
  // next start waits in its database step.
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitHealthy()) << app.Output();
  app.Signal(SIGTERM);
  ASSERT_EQ(app.Wait(30s), 0) << app.Output();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(app.paths().db().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);

  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(Eventually([&] { return app.Output().find("application starting") != std::string::npos; }, 15s))
      << app.Output();
  auto begun = std::chrono::steady_clock::now();
  app.Signal(SIGTERM);
  auto status = app.Wait(15s);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << app.Output();
  // Stopped, not failed: no start-up error (the database step gives up its wait for
  // the lock after at most 5 s).
  EXPECT_EQ(*status, 0) << app.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(app.Output().find("database is locked"), std::string::npos) << app.Output();
  EXPECT_NE(app.Output().find("msg=\"shutdown requested\" signal=terminated"), std::string::npos) << app.Output();
}

}  // namespace
}  // namespace velmora::testing
