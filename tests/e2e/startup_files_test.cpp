// Start-up with odd files in the data folder: a FIFO or a link to a device in place of
// a file the program reads never holds the start up. The program either answers its
// health check within seconds (the file counts as unreadable) or ends at once with a
// start-up error, as the file's own rules say; the odd file itself is left where it
// was; and a shutdown signal ends the program at any point of the start.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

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
