/*
 * Checks the shared-settings validator and the Japan Standard Time conversions from outside,
 * through their results and exact error texts. A valid document is built afresh and changed in one
 * place per table case, so the message that comes back identifies the rule that was reached.
 * Separate tests pin the encoded size limit to the byte and show that the canonical form validates
 * to itself. The time tests set the local zone first, because the conversions read it from the
 * process.
 */
#include "collaboration/shared_settings.h"

#include <gtest/gtest.h>


#include "base/json.h"
#include "tests/support/testsupport.h"

namespace velmora::collaboration {
namespace {

using base::List;
using base::Map;
using base::Value;

// The parse is checked with EXPECT rather than ASSERT because a function that returns a value
// cannot use ASSERT. On bad JSON it records a failure and returns a default Value.
Value Parse(const std::string& text) {
  auto v = base::ParseJSON(text, base::NumberMode::AsWritten);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A valid document with one of everything, for the cases to break.
Map Valid() {
  // The table cases index straight into the first roster and schedule entries and into the lobby
  // and camera objects, so each of these must stay present here.
  return Parse(R"({
    "point_settings": {},
    "item_candidates": {"Shield Cell": true, "Syringe": false},
    "lobby_settings": {"playlistName": "private_match", "adminChat": true, "teamRename": false,
                       "selfAssign": true, "aimAssist": false, "anonMode": false},
    "camera_settings": {"enabled": true, "target": "attacker", "cooldown_seconds": 8, "minimum_damage": 25},
    "roster": [{"nucleus_hash": "h1", "name": "Ada", "team_id": 2, "team_name": "Red"}],
    "schedule": [{"scheduled_date": "2025-01-02", "scheduled_time": "08:30",
                  "playlist_name": "private_match", "mode_label": "Game 1"}]
  })")
      .AsMap();
}

// Filled member by member (g++ 12 warns falsely about list-initialised maps in loops).
Map Player(std::string hash, int team = 2) {
  // The defaults satisfy the roster rules, so a case that passes a bad hash or team breaks nothing
  // else. Hashes must differ within one roster.
  Map m;
  m["nucleus_hash"] = std::move(hash);
  m["name"] = "n";
  m["team_id"] = team;
  m["team_name"] = "t";
  return m;
}
// An empty mode label is accepted, but an empty playlist is refused, hence the different defaults.
Map Slot(std::string date, std::string time, std::string playlist = "p", std::string mode = "") {
  Map m;
  m["scheduled_date"] = std::move(date);
  m["scheduled_time"] = std::move(time);
  m["playlist_name"] = std::move(playlist);
  m["mode_label"] = std::move(mode);
  return m;
}

TEST(ValidateSharedSettings, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Map&)> change;
    // The text "point_settings" is also matched loosely, since the rest of that message is not
    // fixed here.
    std::string want;  // "" = accepted; a message ending in ": " = that prefix
  };
  // The index at the end keeps the names distinct, so the map really holds n entries: items(1001,
  // 1) gives "a0" to "a1000". These names are far below the 160-byte limit, which leaves the count
  // as the rule under test.
  auto items = [](int n, size_t len) {
    Map m;
    for (int i = 0; i < n; i++) m[std::string(len, 'a') + std::to_string(i)] = true;
    return m;
  };
  // Hashes "h0", "h1" and so on avoid the duplicate-hash rule, so 201 players fail on the count
  // and 200 pass.
  auto roster = [](int n) {
    List l(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) l[static_cast<size_t>(i)] = Player("h" + std::to_string(i));
    return l;
  };
  // The slots are all identical, because the case that uses them is about their number.
  auto slots = [](int n) {
    List l(static_cast<size_t>(n));
    for (auto& slot : l) slot = Slot("2025-01-01", "10:00");
    return l;
  };
  // Limits are tested in pairs where possible, the last accepted value beside the first refused
  // one, such as 160 and 161 bytes for an item name. When a limit changes, both cases of its pair
  // must move.
  const std::vector<Case> cases = {
      {"valid", [](Map&) {}, ""},
      {"unknown top-level key", [](Map& d) { d["extra"] = 1; }, "共有設定の形式が不正です: "},
      {"unknown lobby key", [](Map& d) { d["lobby_settings"].AsMap()["map"] = "x"; }, "共有設定の形式が不正です: "},
      {"unknown camera key", [](Map& d) { d["camera_settings"].AsMap()["zoom"] = 1; }, "共有設定の形式が不正です: "},
      {"unknown roster key", [](Map& d) { d["roster"].AsList()[0].AsMap()["x"] = 1; }, "共有設定の形式が不正です: "},
      {"unknown schedule key", [](Map& d) { d["schedule"].AsList()[0].AsMap()["x"] = 1; },
       "共有設定の形式が不正です: "},
      {"team id as text", [](Map& d) { d["roster"].AsList()[0].AsMap()["team_id"] = "2"; },
       "共有設定の形式が不正です: "},
      {"team id with a fraction", [](Map& d) { d["roster"].AsList()[0].AsMap()["team_id"] = 2.5; },
       "共有設定の形式が不正です: "},
      {"candidate not a boolean", [](Map& d) { d["item_candidates"].AsMap()["Syringe"] = 1; },
       "共有設定の形式が不正です: "},
      {"roster not a list", [](Map& d) { d["roster"] = Map{}; }, "共有設定の形式が不正です: "},
      {"no point settings", [](Map& d) { d.erase("point_settings"); }, "ポイント設定がありません"},
      {"null point settings", [](Map& d) { d["point_settings"] = Value(); }, "ポイント設定がありません"},
      {"bad point settings", [](Map& d) { d["point_settings"] = Map{{"basic_points", Map{{"kill", "x"}}}}; },
       "point_settings"},
      {"1000 candidates", [&](Map& d) { d["item_candidates"] = items(1000, 1); }, ""},
      {"1001 candidates", [&](Map& d) { d["item_candidates"] = items(1001, 1); }, "アイテム対象設定が多すぎます"},
      {"item name of 160 bytes", [](Map& d) { d["item_candidates"] = Map{{std::string(160, 'x'), true}}; }, ""},
      {"item name of 161 bytes", [](Map& d) { d["item_candidates"] = Map{{std::string(161, 'x'), true}}; },
       "アイテム名が不正です"},
      {"empty item name", [](Map& d) { d["item_candidates"] = Map{{"", true}}; }, "アイテム名が不正です"},
      {"empty playlist", [](Map& d) { d["lobby_settings"].AsMap()["playlistName"] = ""; },
       "マップ・モードの値が不正です"},
      {"cool-down 0.5", [](Map& d) { d["camera_settings"].AsMap()["cooldown_seconds"] = 0.5; },
       "カメラ共有設定が範囲外です"},
      {"cool-down 60.5", [](Map& d) { d["camera_settings"].AsMap()["cooldown_seconds"] = 60.5; },
       "カメラ共有設定が範囲外です"},
      {"cool-down 60, damage 500",
       [](Map& d) {
         // Both upper bounds are set at once and accepted, so they are inclusive; 60.5 and 501 are
         // refused in cases of their own.
         d["camera_settings"].AsMap()["cooldown_seconds"] = 60;
         d["camera_settings"].AsMap()["minimum_damage"] = 500;
       },
       ""},
      {"damage 0", [](Map& d) { d["camera_settings"].AsMap()["minimum_damage"] = 0; }, "カメラ共有設定が範囲外です"},
      {"damage 501", [](Map& d) { d["camera_settings"].AsMap()["minimum_damage"] = 501; },
       "カメラ共有設定が範囲外です"},
      {"target other", [](Map& d) { d["camera_settings"].AsMap()["target"] = "team"; }, "カメラ共有設定が範囲外です"},
      {"201 players", [&](Map& d) { d["roster"] = roster(201); }, "参加者または予定が多すぎます"},
      {"200 players", [&](Map& d) { d["roster"] = roster(200); }, ""},
      {"101 schedules", [&](Map& d) { d["schedule"] = slots(101); }, "参加者または予定が多すぎます"},
      {"same hash twice", [](Map& d) { d["roster"] = List{Player("h"), Player("h")}; }, "共有参加者情報が不正です"},
      {"team 101", [](Map& d) { d["roster"] = List{Player("h", 101)}; }, "共有参加者情報が不正です"},
      {"team -1", [](Map& d) { d["roster"] = List{Player("h", -1)}; }, "共有参加者情報が不正です"},
      {"hash of 129 bytes", [](Map& d) { d["roster"] = List{Player(std::string(129, 'h'))}; },
       "共有参加者情報が不正です"},
      {"2025-02-30", [](Map& d) { d["schedule"] = List{Slot("2025-02-30", "10:00")}; }, "共有予定の日付が不正です"},
      {"2024-02-29", [](Map& d) { d["schedule"] = List{Slot("2024-02-29", "10:00")}; }, ""},
      {"0001-01-01", [](Map& d) { d["schedule"] = List{Slot("0001-01-01", "00:00")}; }, ""},
      {"9999-12-31", [](Map& d) { d["schedule"] = List{Slot("9999-12-31", "23:59")}; }, ""},
      {"0000-12-31", [](Map& d) { d["schedule"] = List{Slot("0000-12-31", "23:59")}; },
       "共有予定の日付は0001-01-01～9999-12-31の範囲にしてください"},
      {"9:05", [](Map& d) { d["schedule"] = List{Slot("2025-01-01", "9:05")}; }, ""},
      {"24:00", [](Map& d) { d["schedule"] = List{Slot("2025-01-01", "24:00")}; }, "共有予定の時刻が不正です"},
      {"09:5", [](Map& d) { d["schedule"] = List{Slot("2025-01-01", "09:5")}; }, "共有予定の時刻が不正です"},
      {"mode label of 161 bytes",
       [](Map& d) { d["schedule"] = List{Slot("2025-01-01", "10:00", "p", std::string(161, 'm'))}; },
       "共有予定のマップが不正です"},
      {"empty schedule playlist", [](Map& d) { d["schedule"] = List{Slot("2025-01-01", "10:00", "")}; },
       "共有予定のマップが不正です"},
      // An earlier rule wins: an unknown key beside a bad date is a format error.
      {"first rule broken wins",
       [](Map& d) {
         // The date and the team number are both invalid. The roster message is expected, so the
         // roster must be checked before the schedule, whatever order the members are set in.
         d["schedule"] = List{Slot("2025-02-30", "10:00")};
         d["roster"] = List{Player("h", 101)};
       },
       "共有参加者情報が不正です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for each case keeps one case's change from reaching the next.
    Map doc = Valid();
    c.change(doc);
    auto got = validateSharedSettings(Value(doc));
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      // ASSERT leaves the whole test here, because the lines below read the error. Later cases
      // then do not run.
      ASSERT_FALSE(got);
      if (c.want.ends_with(": ") || c.want == "point_settings") {
        // For these cases the wanted text may stand anywhere in the message, which leaves the
        // added detail free to change.
        EXPECT_TRUE(got.error().Text().starts_with(c.want) || got.error().Text().find(c.want) != std::string::npos)
            << got.error().Text();
      } else {
        EXPECT_EQ(got.error().Text(), c.want);
      }
    }
  }
}

TEST(ValidateSharedSettings, SizeLimitCountsTheEncodedBytes) {
  // {"point_settings":{},"item_candidates":{"<name>":true}} padded to the exact size.
  auto sized = [](size_t total) {
    // The frame is the encoding with an empty name, 49 bytes, so a total of 131072 needs a name of
    // 131023 bytes. A total below 49 would wrap the unsigned subtraction.
    const std::string frame = R"({"item_candidates":{"":true},"point_settings":{}})";
    Map doc{{"point_settings", Map{}}, {"item_candidates", Map{{std::string(total - frame.size(), 'x'), true}}}};
    // Confirms that the writer adds no spaces or other bytes the frame does not count.
    EXPECT_EQ(base::WriteJSON(Value(doc)).size(), total);
    return doc;
  };
  // The long name breaks rule 6, so passing rule 1 shows as that message.
  auto at = validateSharedSettings(Value(sized(kMaxSharedSettingsBytes)));
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().Text(), "アイテム名が不正です");
  // One byte more and the size message replaces the name message, although the name is still too
  // long: size is checked first.
  auto over = validateSharedSettings(Value(sized(kMaxSharedSettingsBytes + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "共有設定が大きすぎるか不正です");
}

TEST(ValidateSharedSettings, CanonicalFormIsStable) {
  auto first = validateSharedSettings(Value(Valid()));
  ASSERT_TRUE(first) << first.error().Text();
  // Point settings are filled out to their canonical document; numbers read as doubles.
  EXPECT_TRUE((*first)["point_settings"].AsMap().contains("basic_points"));
  EXPECT_TRUE((*first)["roster"].AsList()[0]["team_id"].IsDouble());
  // Validating the canonical form again gives the same bytes.
  auto second = validateSharedSettings(Value(*first));
  ASSERT_TRUE(second);
  // The second pass reads team_id as the double 2.0, so the whole-number check that refuses 2.5
  // must accept it. Comparing encoded text also covers member order and number format.
  EXPECT_EQ(base::WriteJSON(Value(*first)), base::WriteJSON(Value(*second)));

  // Empty parts and null objects are left out; a present lobby writes all six members.
  Map sparse{{"point_settings", Map{}}, {"item_candidates", Map{}}, {"roster", List{}},
             {"camera_settings", Value()}, {"lobby_settings", Map{{"playlistName", "p"}}}};
  auto got = validateSharedSettings(Value(sparse));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->contains("item_candidates"));
  EXPECT_FALSE(got->contains("roster"));
  // Null counts as absent for the camera, whereas null point settings are an error.
  EXPECT_FALSE(got->contains("camera_settings"));
  EXPECT_EQ((*got)["lobby_settings"].AsMap().size(), 6u);
  // The input gave just playlistName, so this flag was filled in as false.
  EXPECT_EQ((*got)["lobby_settings"]["anonMode"], Value(false));
}

TEST(JapanStandardTime, ConvertsLocalSchedulesBothWays) {
  {
    velmora::testing::ScopedTimeZone utc("UTC0");
    // 23:30 plus nine hours is 32:30, which is 08:30 on the next day.
    auto jst = localToJST("2025-01-01", "23:30");
    ASSERT_TRUE(jst) << jst.error().Text();
    EXPECT_EQ(jst->date, "2025-01-02");
    EXPECT_EQ(jst->time, "08:30");
    // A one-digit hour is accepted as input, and 9:05 plus nine hours stays on the same day.
    auto early = localToJST("2025-03-01", "9:05");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->time, "18:05");
  }
  {
    // One hour east of UTC: the same JST entry lands half past midnight.
    velmora::testing::ScopedTimeZone paris("CET-1");
    // 08:30 in Japan is 23:30 UTC on 1 January, and one hour later is 00:30 on 2 January.
    auto local = jstToLocal("2025-01-02", "08:30");
    ASSERT_TRUE(local) << local.error().Text();
    EXPECT_EQ(local->date, "2025-01-02");
    EXPECT_EQ(local->time, "00:30");
    // Converting back must restore the original entry, including its date.
    auto back = localToJST(local->date, local->time);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->date, "2025-01-02");
    EXPECT_EQ(back->time, "08:30");
  }
  velmora::testing::ScopedTimeZone utc("UTC0");
  // Covers an empty date, a time with seconds, a month and day without leading zeros, and an empty
  // time. All four share one message, so a malformed value reads the same as a missing one.
  for (auto [date, time] : std::vector<std::pair<const char*, const char*>>{
           {"", "10:00"}, {"2025-01-01", "10:00:00"}, {"2025-1-1", "10:00"}, {"2025-01-01", ""}}) {
    auto got = localToJST(date, time);
    ASSERT_FALSE(got) << date << " " << time;
    EXPECT_EQ(got.error().Text(), "共有する予定には日付と時刻が必要です");
  }
}

}  // namespace
}  // namespace velmora::collaboration
