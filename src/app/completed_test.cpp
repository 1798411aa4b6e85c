#include "app/completed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/compose.h"
#include "base/value.h"
#include "database/database.h"
#include "integrations/manager.h"
#include "matchstate/session.h"
#include "tests/support/testsupport.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using namespace std::chrono_literals;

Map player(const std::string& hash, int64_t team) {
  return Map{{"name", "p-" + hash}, {"teamId", team}, {"nucleusHash", hash}, {"hardwareName", "PC"}};
}

// A recorder over a real database that saves a match once the test's clock passes its
// end delay, and plays whole matches into it.
class SavedMatches : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    matchstate::SessionTimings t;
    t.recoveryFilePause = 1ms;
    velmora::testing::UseManualClock(t, clock_);
    session_ = std::make_shared<matchstate::Session>(db_, base::Logger::Discard(), 5s,
                                                     matchstate::RecoveryStore(dir / "recovery" / "pending.json"), t);
  }
  void TearDown() override { (void)session_->Shutdown(ctx); }

  // Records one match from setup to end and waits until it is saved; its id.
  int64_t playMatch(int64_t t0, bool withWinner) {
    EXPECT_TRUE(session_->Handle(ctx, "rtech.liveapi.MatchSetup",
                                 Map{{"timestamp", t0}, {"serverId", "srv"}, {"map", "mp_rr_canyon"},
                                     {"playlistName", "Battle Royale"}}));
    session_->Flush();  // the match row, made by the recorder's worker
    EXPECT_TRUE(session_->Handle(ctx, "rtech.liveapi.PlayerConnected",
                                 Map{{"timestamp", t0 + 1}, {"player", player("a", 2)}}));
    int64_t id = session_->CurrentMatchID();
    Map end{{"timestamp", t0 + 60}, {"state", "WinnerDetermined"}};
    if (withWinner) end["winners"] = List{player("a", 2)};
    EXPECT_TRUE(session_->Handle(ctx, "rtech.liveapi.MatchStateEnd", end));
    clock_->Advance(1s);  // past the end delay
    session_->Flush();
    EXPECT_EQ(session_->Lifecycle(), matchstate::kLifecycleInactive);
    return id;
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<velmora::testing::ManualClock> clock_ = std::make_shared<velmora::testing::ManualClock>();
  velmora::testing::TempDir dir;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<matchstate::Session> session_;
};

// Every subscriber sees every saved match once, in the order the subscribers were
// added, on the recorder's finalising task.
TEST_F(SavedMatches, SubscribersRunInOrderOncePerSavedMatch) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto completed = std::make_shared<CompletedMatches>();
  for (std::string name : {"first", "second", "third"}) {
    completed->Add(name, [&, name](const matchstate::Snapshot& s) {
      std::lock_guard lk(mu);
      seen.push_back(name + " " + std::to_string(s.MatchID));
    });
  }
  EXPECT_EQ(completed->Names(), (std::vector<std::string>{"first", "second", "third"}));
  completed->HandleCompletedMatch(nullptr);  // nothing was saved
  session_->SetFinalizeHook(savedMatchHook(nullptr, completed));

  int64_t one = playMatch(1700000000, true);
  int64_t two = playMatch(1700001000, false);
  ASSERT_GT(one, 0);
  ASSERT_GT(two, one);
  std::lock_guard lk(mu);
  std::vector<std::string> want;
  for (int64_t id : {one, two})
    for (std::string name : {"first", "second", "third"}) want.push_back(name + " " + std::to_string(id));
  EXPECT_EQ(seen, want);
}

// The program's subscribers, in their order: the scored matches forget the match, the
// audio triggers hear of its end (the counter moves for a match with a winner), the
// automatic report starts or is skipped, and the public results are published. Each
// runs once per saved match: the counter and the skip record move by one each time.
TEST_F(SavedMatches, ProgramSubscribersRunOncePerSavedMatch) {
  fs::create_directories(dir / "config");
  // Audio triggers on, with no trigger to play: only the counter moves.
  velmora::testing::WriteFileOrDie(dir / "config" / "audio_trigger_settings.json", R"({"enabled": true})");
  httpapi::Services services;
  services.config.ConfigDir = (dir / "config").string();
  services.config.DataDir = dir.path().string();
  services.db = db_;
  services.matches = session_;
  services.logger = base::Logger::Memory();
  ASSERT_TRUE(composeServices(services));
  auto completed = newCompletedMatches(services);
  EXPECT_EQ(completed->Names(),
            (std::vector<std::string>{"scored matches", "audio triggers", "match report", "public results"}));
  auto skipped = [&](int64_t id) {
    int n = 0;
    for (const auto& l : services.logger->Lines())
      n += l.find("automatic match report skipped for a match without a winner") != std::string::npos &&
           l.find("match_id=" + std::to_string(id)) != std::string::npos;
    return n;
  };
  session_->SetFinalizeHook(savedMatchHook(nullptr, completed));

  int64_t won = playMatch(1700002000, true);
  EXPECT_EQ(services.integrations->audioCounter().value(), 1);
  EXPECT_EQ(skipped(won), 0);
  int64_t open = playMatch(1700003000, false);
  EXPECT_EQ(services.integrations->audioCounter().value(), 1);  // no winner: the counter stays
  EXPECT_EQ(skipped(open), 1);
  int64_t again = playMatch(1700004000, true);
  EXPECT_EQ(services.integrations->audioCounter().value(), 2);
  EXPECT_EQ(skipped(again), 0);

  beginShutdown(services);
  auto [closeCtx, cancel] = base::Context::WithTimeout(ctx, 10s);
  EXPECT_TRUE(closeServices(services, closeCtx));
}

}  // namespace
}  // namespace velmora::app
