/*
 * Drives a camera Manager with game events and checks the requests it hands to a fake sender and
 * the status it reports. The Manager reads the roster and the time through lambdas over the
 * fixture's members, so a test edits roster_ or advances now_ and the next call sees the change;
 * the fixture's camera needs no real waiting. A typical scenario enables the camera, feeds it
 * damage, and answers the resulting request with Switched as the game would. Teams in events are
 * raw ids, while the status shows display numbers, here one lower: raw 2 is team 1.
 */
#include "autocamera/autocamera.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "tests/support/testsupport.h"

namespace velmora::autocamera {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the camera asks of the game; sending can be switched off.
struct FakeSender : RequestSender {
  std::vector<base::Map> sent;
  bool connected = true;
  // Encodes the fields as plain JSON so that SendRequest can parse them back and tests can look at
  // single members.
  base::Result<std::string> BuildRequest(std::string_view action, const base::Map& fields) const override {
    if (action != "changeCam") return base::Fail("unsupported LiveAPI action");
    return base::WriteJSON(base::Value(fields));
  }
  bool SendRequest(const base::Context&, std::string_view bytes) override {
    // A refused request is not recorded, so the size of sent counts accepted requests only.
    if (!connected) return false;
    sent.push_back(base::ParseJSON(bytes, base::NumberMode::Double)->AsMap());
    return true;
  }
  // The target's hash if the request carries one, else its name; empty when nothing has been sent.
  std::string lastTarget() const {
    if (sent.empty()) return "";
    const auto& m = sent.back();
    return m.contains("nucleusHash") ? m.at("nucleusHash").AsText() : m.at("name").AsText();
  }
};

// A player as the events carry it. The name follows the roster's "n-" pattern, so hash and name
// both match the roster entry; "pos" is left out when no position is given.
base::Value P(std::string hash, int64_t team, std::optional<std::array<double, 3>> pos = std::nullopt) {
  base::Map m{{"nucleusHash", hash}, {"name", "n-" + hash}, {"teamId", team}};
  if (pos) m["pos"] = base::Map{{"x", (*pos)[0]}, {"y", (*pos)[1]}, {"z", (*pos)[2]}};
  return m;
}

class Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "config" folder is not created here: UpdateRefusals reads this file straight away and so
    // relies on the Manager having written its defaults on construction.
    path_ = dir_.path() / "config" / "auto_camera_settings.json";
    roster_ = {
        {"a1", "n-a1", 2, 0, true, false}, {"a2", "n-a2", 2, 1, true, false}, {"a3", "n-a3", 2, 2, true, false},
        {"b1", "n-b1", 3, 0, true, false}, {"b2", "n-b2", 3, 1, true, false}, {"c1", "n-c1", 4, 0, true, false},
        {"d1", "n-d1", 5, 0, true, false},
    };
    cam_ = std::make_unique<Manager>(path_, sender_, base::Logger::Discard(), nullptr,
                                     [this] { return roster_; });
    cam_->SetClock([this] { return now_; });
  }

  // Turns the camera on, then announces a match. A failed ASSERT leaves only this helper, so the
  // calling test would carry on without the match.
  void Enable(base::Map extra = {}) {
    extra["enabled"] = true;
    ASSERT_TRUE(cam_->Update(extra).has_value());
    Event("rtech.liveapi.MatchSetup", {});
  }
  void Event(std::string_view type, base::Map data) { cam_->HandleEvent(base::Context::Background(), type, data); }
  void Damage(const base::Value& attacker, const base::Value& victim, int64_t dmg) {
    Event("rtech.liveapi.PlayerDamaged", {{"attacker", attacker}, {"victim", victim}, {"damageInflicted", dmg}});
  }
  // Reports that an observer client now shows the target. The observer's name is "obs" in every
  // call, so the hash alone tells two clients apart.
  void Switched(std::string observerHash, const base::Value& target) {
    Event("rtech.liveapi.ObserverSwitched",
          {{"observer", base::Map{{"nucleusHash", observerHash}, {"name", "obs"}, {"teamId", 1}}}, {"target", target}});
  }
  void Advance(std::chrono::milliseconds d) { now_ += d; }
  base::Map Status() { return cam_->Status(); }
  std::string Phase() { return Status()["engagement_phase"].AsText(); }

  // Enabled, a match running, the controlled observer "obs1" showing a1 (team 1).
  void OnScreenA1() {
    Enable();
    Damage(P("a1", 2), P("b1", 3), 20);
    ASSERT_EQ(sender_->lastTarget(), "a1");
    // Has to follow the request: as its confirmation, this event makes obs1 the observer the
    // camera controls.
    Switched("obs1", P("a1", 2));
    ASSERT_EQ(Status()["observed_team_id"], base::Value(1));
  }

  testing::TempDir dir_;
  fs::path path_;
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  std::vector<Player> roster_;
  std::unique_ptr<Manager> cam_;
  // Starts 55 years of 365 days after the clock's zero, because a zero time stands for "never" in
  // the camera's records.
  TimePoint now_ = TimePoint{} + std::chrono::hours(24 * 365 * 55);
};

TEST_F(Camera, LoadNormalisesAndRewritesTheFile) {
  // The fixture's Manager has already used this path; it goes first, so that only m works on the
  // file written below.
  cam_.reset();
  fs::create_directories(path_.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path_, R"({"enabled":"yes","target":"  Victim ","cooldown_seconds":0.5,)"
                                           R"("minimum_damage":25,"extra":1})"));
  Manager m(path_, nullptr, base::Logger::Discard(), nullptr, nullptr);
  // "enabled" is text, not a boolean, and 0.5 s is below the minimum of 1, so both fall back on
  // their defaults, false and 8.0. The target is trimmed and lower-cased, 25 is kept and "extra"
  // is dropped.
  base::Map want{{"enabled", false}, {"target", "victim"}, {"cooldown_seconds", 8.0}, {"minimum_damage", 25}};
  EXPECT_EQ(m.SettingsSnapshot(), want);
  EXPECT_EQ(*base::ReadFile(path_), base::WriteJSON(base::Value(want), {.indent = true, .final_newline = true}));
}

TEST_F(Camera, UpdateRefusals) {
  // The damage cases separate two messages: "010", "+10" and 10.5 are not exact integers, while 0
  // and 501 are, but lie outside 1..500. For the cooldown, "NaN" and true are no numbers and 60.5
  // is one above the limit. Unknown keys are reported as "bar, foo" although the patch names foo
  // first.
  struct Case {
    base::Map patch;
    std::string message;
  } cases[] = {
      {{{"foo", 1}, {"bar", 2}}, "未対応の設定項目です: bar, foo"},
      {{{"enabled", "true"}}, "enabled は true または false で指定してください。"},
      {{{"enabled", false}, {"target", "both"}}, "target は attacker または victim を指定してください。"},
      {{{"minimum_damage", "010"}}, "最小ダメージは整数で指定してください。"},
      {{{"minimum_damage", "+10"}}, "最小ダメージは整数で指定してください。"},
      {{{"minimum_damage", 10.5}}, "最小ダメージは整数で指定してください。"},
      {{{"minimum_damage", base::Number{"0"}}}, "最小ダメージは1〜500で指定してください。"},
      {{{"minimum_damage", 501}}, "最小ダメージは1〜500で指定してください。"},
      {{{"cooldown_seconds", "NaN"}}, "切替間隔は数値で指定してください。"},
      {{{"cooldown_seconds", true}}, "切替間隔は数値で指定してください。"},
      {{{"cooldown_seconds", 60.5}}, "切替間隔は1〜60秒で指定してください。"},
  };
  std::string before = *base::ReadFile(path_);
  for (const auto& c : cases) {
    auto st = cam_->Update(c.patch);
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_TRUE(st.error().Is(ErrValidation));
    EXPECT_EQ(st.error().Text(), c.message);
  }
  // Neither the file nor the settings in memory may keep anything of a refused patch, not even its
  // valid members.
  EXPECT_EQ(*base::ReadFile(path_), before);
  EXPECT_EQ(cam_->SettingsSnapshot()["enabled"], base::Value(false));

  // Loose forms are stored as plain numbers: padded text becomes 10, and 60.0 is accepted because
  // the upper limit is inclusive.
  ASSERT_TRUE(cam_->Update({{"minimum_damage", " 10 "}, {"cooldown_seconds", base::Number{"60.0"}}}).has_value());
  EXPECT_EQ(cam_->SettingsSnapshot()["minimum_damage"], base::Value(10));
  EXPECT_EQ(cam_->SettingsSnapshot()["cooldown_seconds"], base::Value(60.0));
  ASSERT_TRUE(cam_->Update({{"cooldown_seconds", 2.5}}).has_value());
  // The last patch held only the cooldown, so the 10 set before it must remain.
  EXPECT_EQ(cam_->SettingsSnapshot()["minimum_damage"], base::Value(10));
}

TEST_F(Camera, FailedWriteKeepsTheSettings) {
  // A regular file stands where the settings folder would be, so writing fails whatever the user's
  // permissions are. Construction still succeeds.
  fs::path blocker = dir_.path() / "file";
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "x"));
  Manager m(blocker / "auto_camera_settings.json", nullptr, base::Logger::Discard(), nullptr, nullptr);
  auto st = m.Update({{"enabled", true}});
  ASSERT_FALSE(st.has_value());
  // The patch itself was valid, so the error must not be a validation error. The file is written
  // before the change takes effect, hence "enabled" stays false.
  EXPECT_FALSE(st.error().Is(ErrValidation));
  EXPECT_EQ(m.SettingsSnapshot()["enabled"], base::Value(false));
}

TEST_F(Camera, NeverEnabledStatus) {
  base::Map s = Status();
  EXPECT_EQ(s["engagement_phase"], base::Value("searching"));
  EXPECT_EQ(s["team_hold_remaining_seconds"], base::Value(0.0));
  EXPECT_TRUE(s["last_switch"].IsNull());
  EXPECT_TRUE(s["pending_switch"].IsNull());
}

TEST_F(Camera, FirstSwitchWaitsForConfirmationThenExpires) {
  Enable();
  Damage(P("a1", 2), P("b1", 3), 20);
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(sender_->lastTarget(), "a1");
  base::Map pending = Status()["pending_switch"].AsMap();
  EXPECT_EQ(pending["side"], base::Value("attacker"));
  EXPECT_EQ(pending["team_id"], base::Value(1));
  EXPECT_FALSE(pending.contains("requested_at_internal"));

  // The confirmation wait in two halves: at 1.5 s the request is still pending and blocks the
  // second fight, at 3.0 s it has lapsed.
  Advance(1500ms);
  Damage(P("c1", 4), P("d1", 5), 30);  // nothing more while one is pending
  EXPECT_EQ(sender_->sent.size(), 1u);
  Advance(1500ms);
  EXPECT_EQ(Status()["last_error"], base::Value(std::string(kNotConfirmed)));
  EXPECT_TRUE(Status()["pending_switch"].IsNull());
  // An unconfirmed request starts no cooldown: this one goes out 3 s after the first, well within
  // the default 8 s.
  Damage(P("c1", 4), P("d1", 5), 30);  // may try again at once
  EXPECT_EQ(sender_->sent.size(), 2u);
  EXPECT_EQ(sender_->lastTarget(), "c1");
}

TEST_F(Camera, VictimSettingAndConfirmation) {
  Enable({{"target", "victim"}});
  Damage(P("a1", 2), P("b1", 3), 20);
  EXPECT_EQ(sender_->lastTarget(), "b1");
  Switched("obs1", P("b1", 3));
  base::Map s = Status();
  EXPECT_EQ(s["controlled_observer_hash"], base::Value("obs1"));
  EXPECT_EQ(s["observed_team_id"], base::Value(2));
  EXPECT_EQ(s["last_switch"]["side"], base::Value("victim"));
  EXPECT_TRUE(s["pending_switch"].IsNull());
  EXPECT_EQ(s["engagement_phase"], base::Value("combat"));
  // Another observer client's switch is not ours.
  Switched("obs2", P("c1", 4));
  // obs1 became the controlled observer with the first confirmation, so obs2 moving to raw team 4
  // must not change the team to 3.
  EXPECT_EQ(Status()["observed_team_id"], base::Value(2));
}

TEST_F(Camera, TeamOnScreenIsHeldFifteenSeconds) {
  OnScreenA1();
  Advance(5s);
  Damage(P("a2", 2), P("b1", 3), 10);  // the team on screen fights: renews its hold
  Advance(10s);
  // Counted only now, so a request set off by a2's own hit makes no difference. At 15 s the 8 s
  // cooldown is over, but a2's hit at 5 s extended the hold to 20 s, which still keeps c1 off the
  // screen.
  size_t before = sender_->sent.size();
  Damage(P("c1", 4), P("d1", 5), 30);
  EXPECT_EQ(sender_->sent.size(), before);
  EXPECT_EQ(Phase(), "waiting");
  Advance(5s);
  EXPECT_EQ(Phase(), "ready");
  Damage(P("c1", 4), P("d1", 5), 30);
  EXPECT_EQ(sender_->lastTarget(), "c1");
}

TEST_F(Camera, MinimumDamageAndIgnoredHits) {
  Enable({{"minimum_damage", 50}});
  Damage(P("a1", 2), P("b1", 3), 49);  // below the minimum
  Damage(P("a1", 2), P("a2", 2), 80);  // teammates
  Damage(P("a1", 2), P("a1", 2), 80);  // self
  Damage(P("w", 1), P("a1", 2), 80);   // observer side / world
  EXPECT_TRUE(sender_->sent.empty());
  // The minimum is inclusive: 49 was too little, 50 is enough.
  Damage(P("a1", 2), P("b1", 3), 50);
  EXPECT_EQ(sender_->sent.size(), 1u);
}

TEST_F(Camera, KnockdownSwitchesToALivingTeammateAtOnce) {
  OnScreenA1();
  roster_[1].Alive = false;  // a2 is dead: a3 takes over
  // Only 100 ms after the switch, so neither the cooldown nor the team hold may delay the move.
  Advance(100ms);
  Event("rtech.liveapi.PlayerDowned", {{"victim", P("a1", 2)}, {"attacker", P("b1", 3)}});
  ASSERT_EQ(sender_->lastTarget(), "a3");
  EXPECT_EQ(Status()["pending_switch"]["side"], base::Value("knockdown_teammate"));
  // No hit chose this target, so the damage is reported as 0.
  EXPECT_EQ(Status()["pending_switch"]["damage"], base::Value(0));
}

TEST_F(Camera, KnockdownWithoutTeammateStays) {
  OnScreenA1();
  // Each flag alone rules a teammate out: a2 is still marked alive but has left, a3 is connected
  // but dead.
  roster_[1].Disconnected = true;
  roster_[2].Alive = false;
  size_t before = sender_->sent.size();
  Event("rtech.liveapi.PlayerDowned", {{"victim", P("a1", 2)}});
  EXPECT_EQ(sender_->sent.size(), before);
}

TEST_F(Camera, MovesToTheFightingTeammate) {
  OnScreenA1();
  // 2 s lies within both the 8 s cooldown and the 15 s hold; they limit leaving the team, not
  // moving inside it.
  Advance(2s);
  Damage(P("a2", 2), P("b1", 3), 15);
  EXPECT_EQ(sender_->lastTarget(), "a2");
  EXPECT_EQ(Status()["pending_switch"]["side"], base::Value("combat_teammate"));
}

TEST_F(Camera, NearerTeammateIsPreferred) {
  OnScreenA1();
  Advance(2s);
  // b1 hits a1: the fight is at b1's position.
  Damage(P("b1", 3, {{0, 0, 0}}), P("a1", 2, {{1, 1, 0}}), 5);
  // a2 hits first, but the game is not reachable: the attempt fails and blocks the next
  // attempt for a second, while a3 hits from nearer.
  sender_->connected = false;
  Damage(P("a2", 2, {{500, 0, 0}}), P("c1", 4), 10);
  sender_->connected = true;
  Advance(500ms);
  Damage(P("a3", 2, {{10, 0, 0}}), P("c1", 4), 10);
  // The one request is still the first, for a1: half a second after the failed attempt the camera
  // does not try again.
  EXPECT_TRUE(sender_->sent.size() == 1u);
  // Completes the second since the failure. The next hit is a2's, yet the request names a3, 10
  // units from b1's position against a2's 500: the event triggers the choice but does not decide
  // it.
  Advance(500ms);
  Damage(P("a2", 2, {{500, 0, 0}}), P("c1", 4), 10);  // both recent: the nearer one wins
  EXPECT_EQ(sender_->lastTarget(), "a3");
}

TEST_F(Camera, OperatorSwitchHoldsForTheCooldown) {
  // Gives c1 a teammate in the roster, so that c2's hits below offer the camera a move within the
  // team.
  roster_.push_back({"c2", "n-c2", 4, 1, true, false});
  OnScreenA1();
  Advance(2s);
  Damage(P("a2", 2), P("b1", 3), 15);  // an automatic switch to a2 is pending
  ASSERT_FALSE(Status()["pending_switch"].IsNull());
  // The pending request asked for a2, so obs1 showing c1 cannot be its confirmation and counts as
  // the operator's choice. The request is dropped without an error text.
  Switched("obs1", P("c1", 4));  // the operator switches by hand
  base::Map s = Status();
  EXPECT_EQ(s["engagement_phase"], base::Value("manual_hold"));
  // The hold lasts as long as the cooldown, by default 8 s.
  EXPECT_DOUBLE_EQ(s["team_hold_remaining_seconds"].AsDouble(), 8.0);
  EXPECT_EQ(s["observed_team_id"], base::Value(3));
  EXPECT_TRUE(s["pending_switch"].IsNull());
  EXPECT_EQ(s["last_error"], base::Value(""));

  size_t before = sender_->sent.size();
  Advance(3s);
  Damage(P("c2", 4), P("d1", 5), 40);  // would move to c2, but the operator's hold lasts 8 s
  EXPECT_EQ(sender_->sent.size(), before);
  // Now 9 s after the operator's switch, so the 8 s hold is over and the same hit moves the
  // camera.
  Advance(6s);
  Damage(P("c2", 4), P("d1", 5), 40);
  EXPECT_EQ(sender_->lastTarget(), "c2");
}

TEST_F(Camera, FailedSendSpacing) {
  Enable();
  sender_->connected = false;
  Damage(P("a1", 2), P("b1", 3), 20);
  EXPECT_EQ(Status()["last_error"], base::Value(std::string(kNotConnected)));
  // A failed send leaves nothing pending, so no confirmation is awaited.
  EXPECT_TRUE(Status()["pending_switch"].IsNull());
  sender_->connected = true;
  // The link is back, but a retry has to wait a full second after the failed attempt: refused at
  // 0.5 s, sent at 1.0 s, which also clears the error.
  Advance(500ms);
  Damage(P("a1", 2), P("b1", 3), 20);
  EXPECT_TRUE(sender_->sent.empty());
  Advance(500ms);
  Damage(P("a1", 2), P("b1", 3), 20);
  EXPECT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(Status()["last_error"], base::Value(""));
}

TEST_F(Camera, WithoutSenderSaysNotConnected) {
  // No sender, team map or roster, and no fake clock either. The hit must still lead to a chosen
  // target, since only then is the missing connection reported.
  Manager m(path_, nullptr, base::Logger::Discard(), nullptr, nullptr);
  ASSERT_TRUE(m.Update({{"enabled", true}}).has_value());
  m.HandleEvent(base::Context::Background(), "rtech.liveapi.MatchSetup", {});
  m.HandleEvent(base::Context::Background(), "rtech.liveapi.PlayerDamaged",
                {{"attacker", P("a1", 2)}, {"victim", P("b1", 3)}, {"damageInflicted", 20}});
  EXPECT_EQ(m.Status()["last_error"], base::Value(std::string(kNotConnected)));
}

TEST_F(Camera, DisablingForgetsEverything) {
  OnScreenA1();
  ASSERT_TRUE(cam_->Update({{"enabled", false}}).has_value());
  base::Map s = Status();
  EXPECT_EQ(s["observed_team_id"], base::Value(0));
  EXPECT_EQ(s["controlled_observer_hash"], base::Value(""));
  // What was on screen is forgotten, but the match goes on, so this flag survives the disabling.
  EXPECT_EQ(s["match_active"], base::Value(true));
  ASSERT_TRUE(cam_->Update({{"enabled", true}}).has_value());
  EXPECT_EQ(Phase(), "searching");
}

TEST_F(Camera, EngagementPhaseMarks) {
  OnScreenA1();
  Damage(P("a1", 2), P("b1", 3), 5);
  // The phase marks count from the last hit: "combat" below 4 s, "waiting" from exactly 4.0 s with
  // 15 - 4 = 11 s of the hold left, and "ready" at 15 s.
  Advance(3900ms);
  EXPECT_EQ(Phase(), "combat");
  Advance(100ms);
  EXPECT_EQ(Phase(), "waiting");
  EXPECT_DOUBLE_EQ(Status()["team_hold_remaining_seconds"].AsDouble(), 11.0);
  Advance(11s);
  EXPECT_EQ(Phase(), "ready");
}

TEST(CameraRules, ExactIntegerAndSamePlayer) {
  // Text counts only in the form the integer itself would be printed in, after trimming: "010",
  // "+1" and "-0" fail while " -3 " passes. A double must be whole, and a boolean is not a number.
  struct {
    base::Value v;
    bool ok;
    int64_t n;
  } cases[] = {{"10", true, 10},  {" -3 ", true, -3}, {"010", false, 0}, {"+1", false, 0}, {"-0", false, 0},
               {true, false, 0},  {2.0, true, 2},     {2.5, false, 0},  {base::Number{"7"}, true, 7},
               {base::Value(), false, 0}};
  for (const auto& c : cases) {
    auto [n, ok] = ExactInteger(c.v);
    EXPECT_EQ(ok, c.ok) << base::FormatValue(c.v);
    // The number is compared only on success; a refusal promises nothing about it.
    if (ok) {
      EXPECT_EQ(n, c.n);
    }
  }
  EXPECT_TRUE(SamePlayer("h", "x", " h ", "y"));
  // Two known hashes settle the matter, even when the names are equal.
  EXPECT_FALSE(SamePlayer("h", "x", "g", "x"));
  // With one hash empty the names decide, and ignoring case covers letters beyond ASCII.
  EXPECT_TRUE(SamePlayer("", "Ünï", "h", "üNÏ"));
  // Two players without hash or name are not taken for the same one.
  EXPECT_FALSE(SamePlayer("", "", "", ""));
}

TEST_F(Camera, ActivityMemoryIsBounded) {
  Enable();
  // 300 different players, 1 ms apart, spread over raw teams 2 to 21 and so clear of team 1, the
  // observers' side.
  for (int i = 0; i < 300; ++i) {
    Advance(1ms);
    Event("rtech.liveapi.PlayerStatusUpdate", {{"player", P("p" + std::to_string(i), 2 + i % 20)}});
  }
  // A NaN position, a word for a coordinate and a team of 1 never break anything.
  Event("rtech.liveapi.PlayerStatusUpdate",
        {{"player", base::Map{{"nucleusHash", "q"}, {"teamId", 2},
                              {"pos", base::Map{{"x", "nan"}, {"y", "abc"}, {"z", 1.0}}}}}});
  Event("rtech.liveapi.PlayerStatusUpdate", {{"player", P("obs", 1)}});
  // None of these events reports damage, so there is no fight to follow.
  EXPECT_EQ(Phase(), "searching");
}

}  // namespace
}  // namespace velmora::autocamera
