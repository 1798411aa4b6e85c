/*
 * Checks how any JSON value becomes a tournament draft, from flattening the playlist catalogue to
 * the warnings or the error that come out. Most tests build a JSON text with match() and doc() and
 * hand it to check(), which runs the normaliser with the fixture's clock, catalogue and base
 * settings. The same document is often run twice, because lenient mode should repair and warn
 * where strict mode stops at the first finding. Expected texts are compared literally, so a change
 * of wording in the normaliser has to be made here too. Dates are read as Tokyo local time, which
 * the fixture sets up before each test.
 */
#include "aitournament/draft.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "tests/support/testsupport.h"

namespace velmora::aitournament {
namespace {

using base::Value;
using velmora::testing::J;

// Minimal records for the flattening template, which asks only for members of these names and not
// for a certain type.
struct Map_ {
  std::string MapName, PlaylistName;
};
struct Mode_ {
  std::string ModeName;
  std::vector<Map_> Maps;
};

// Five maps go in and four entries come out, since the one with a playlist name of two spaces is
// dropped. " Trios " carries spaces to show the trimming, and the modes are listed in the wrong
// order to show the sorting.
std::vector<PlaylistOption> Catalogue() {
  std::vector<Mode_> modes = {
      {" Trios ", {{"Olympus", "des_trios_olympus"}, {"Storm Point", "des_trios_sp"}, {"Blank", "  "}}},
      {"Duos", {{"Olympus", "des_duos_olympus"}, {"E-District", "des_duos_ed"}}},
  };
  return flattenAITournamentPlaylists(modes);
}

// Every test gets a fresh fixture object, so a test may change the catalogue or the base settings
// without touching the others.
class DraftTest : public ::testing::Test {
 protected:
  // 2026-05-01 12:00:00 in Tokyo.
  base::TimePoint now = base::FromUnixSeconds(1777604400);
  points::Settings base = points::DefaultSettings();
  std::vector<PlaylistOption> catalogue = Catalogue();
  // Must be in force before a start time is turned into a time point: the past checks compare
  // local texts such as 11:59 with now, which is noon only in this zone.
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Tokyo"};

  void SetUp() override {
    // The C library keeps its own copy of the zone, so it has to read TZ again after the member
    // above has changed it.
    tzset();
    // Places 1 and 2 have known values here, so the merge test can tell an overridden place from
    // an inherited one.
    base.PlacementPoints.PointsByPlacement = {{"1", Value(12.0)}, {"2", Value(9.0)}, {"3", Value(7.0)}};
  }

  // A valid match on 2026-05-02 at the given time.
  static std::string match(std::string_view time, std::string_view extra = "") {
    // Doubled braces come out as single ones. The extra text lands right before the closing brace,
    // so it must start with a comma. The time is inserted as it stands, which lets tests pass
    // malformed ones such as 10:00:00.
    return fmt::format(R"({{"scheduled_date":"2026-05-02","scheduled_time":"{}","playlist_name":"des_trios_olympus"{}}})",
                       time, extra);
  }
  static std::string doc(std::string_view matches, std::string_view extra = "") {
    // A valid name is built in so that it adds no finding of its own. Several matches are passed
    // as one text joined by commas, and extra again needs its leading comma.
    return fmt::format(R"({{"name":"春の大会","matches":[{}]{}}})", matches, extra);
  }
  base::Result<CheckedDraft> check(std::string_view json, bool strict) {
    // Members are read at the time of the call, so a test that alters the catalogue must do so
    // before calling this.
    return normalizeAITournamentDraft(J(json), catalogue, strict, now, base);
  }
};

TEST_F(DraftTest, CatalogueIsFlattenedTrimmedAndSorted) {
  // Sorted by mode and then map, the order is Duos/E-District, Duos/Olympus, Trios/Olympus,
  // Trios/Storm Point.
  ASSERT_EQ(catalogue.size(), 4u);
  EXPECT_EQ(catalogue[0].ModeName, "Duos");
  EXPECT_EQ(catalogue[0].MapName, "E-District");
  EXPECT_EQ(catalogue[1].MapName, "Olympus");
  EXPECT_EQ(catalogue[2].ModeName, "Trios");
  EXPECT_EQ(catalogue[3].PlaylistName, "des_trios_sp");
}

TEST_F(DraftTest, ResolvesPlaylistByNameThenModeAndMapThenUniqueMap) {
  struct Case {
    // A null want means that no entry may be found. The row with the playlist "unknown" shows that
    // a failed name falls through to mode and map, and the "Solo" row that a failed mode falls
    // through to the map alone, which is ambiguous for Olympus.
    const char *mode, *map, *playlist, *want;
  } cases[] = {
      {"", "", "DES_TRIOS_SP", "des_trios_sp"},
      {"trios", "olympus", "", "des_trios_olympus"},
      {"trios", "olympus", "unknown", "des_trios_olympus"},
      {"", "storm point", "", "des_trios_sp"},
      {"", "Olympus", "", nullptr},  // two modes have Olympus
      {"Solo", "Olympus", "", nullptr},
      {"", "", "", nullptr},
  };
  for (const auto& c : cases) {
    auto got = resolveAITournamentPlaylist(catalogue, c.mode, c.map, c.playlist);
    if (!c.want) {
      EXPECT_FALSE(got) << c.mode << "/" << c.map << "/" << c.playlist;
    } else {
      ASSERT_TRUE(got) << c.mode << "/" << c.map << "/" << c.playlist;
      EXPECT_EQ(got->PlaylistName, c.want);
    }
  }
}

TEST_F(DraftTest, UniqueWarningsTrimsAndDropsRepeats) {
  // " a " and "a" are equal only after trimming, so trimming has to come before the comparison.
  EXPECT_EQ(uniqueAIWarnings({" a ", "", "b", "a", "  "}), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DraftTest, DefaultsAndCatalogueSpelling) {
  // Strict mode accepts the padded date, the one-digit hour and the playlist in another letter
  // case. The first chat gives both a send time and 15 minutes; the send time wins and the minutes
  // become 0. The second gives neither and gets the default of 5.
  auto r = check(doc(R"({"scheduled_date":" 2026-05-02 ","scheduled_time":"9:05","playlist_name":"Des_Duos_ED",
                         "chats":[{"send_time":"21:30","minutes_before":15,"message":" hi "},{"message":"x"}]})"),
                 true);
  ASSERT_TRUE(r) << r.error().Text();
  const Match& m = r->draft.Matches.at(0);
  EXPECT_EQ(m.ScheduledDate, "2026-05-02");
  EXPECT_EQ(m.ModeName, "Duos");
  EXPECT_EQ(m.MapName, "E-District");
  EXPECT_EQ(m.PlaylistName, "des_duos_ed");
  EXPECT_EQ(m.PreApplyMinutes, 2);
  EXPECT_TRUE(m.SelfAssign && m.AimAssist && m.Enabled);
  EXPECT_FALSE(m.AdminChat || m.TeamRename || m.AnonMode);
  ASSERT_EQ(m.Chats.size(), 2u);
  EXPECT_EQ(m.Chats[0].SendTime, "21:30");
  EXPECT_EQ(m.Chats[0].MinutesBefore, 0);
  EXPECT_EQ(m.Chats[0].Message, "hi");
  EXPECT_EQ(m.Chats[1].MinutesBefore, 5);
  EXPECT_FALSE(r->draft.Activate);
}

TEST_F(DraftTest, WrongJSONTypesMakeTheDocumentUnreadableInBothModes) {
  // One wrong type per document. 1e1 equals ten but is still refused, because a whole number has
  // to be written without an exponent.
  const char* bad[] = {
      R"({"name":5})",
      R"({"activate":"true"})",
      R"({"matches":{}})",
      R"({"matches":[{"pre_apply_minutes":"5"}]})",
      R"({"matches":[{"pre_apply_minutes":2.5}]})",
      R"({"matches":[{"pre_apply_minutes":1e1}]})",
      R"({"matches":[{"self_assign":1}]})",
      R"({"matches":[{"chats":[{"minutes_before":"5"}]}]})",
      R"({"matches":[{"chats":{}}]})",
      R"({"matches":[5]})",
      R"([1])",
  };
  for (const char* json : bad) {
    // The lenient call is the telling one: in strict mode several of these documents would fail
    // anyway, for instance for a missing name.
    EXPECT_FALSE(check(json, false)) << json;
    EXPECT_FALSE(check(json, true)) << json;
  }
  // The counterpart: a proper whole number passes, and null counts as an absent member and not as
  // a wrong type.
  EXPECT_TRUE(check(doc(match("10:00", R"(,"pre_apply_minutes":5,"admin_chat":null)")), true));
}

// Each finding: the document, its lenient warning and its strict error.
TEST_F(DraftTest, FindingsAsWarningsAndErrors) {
  // One character over the limit of 120, but 363 bytes in UTF-8.
  const std::string name121 = [] {
    std::string s;
    for (int i = 0; i < 121; ++i) s += "大";
    return s;
  }();
  // One chat over the limit of 20, each valid by itself.
  std::string chats21;
  for (int i = 0; i < 21; ++i) chats21 += (i ? "," : "") + std::string(R"({"message":"m"})");
  // Every document holds exactly one fault, so that one warning and one error can be expected. For
  // a repeated start the warning names just the later match, while the error names both.
  struct Case {
    std::string json, warning, error;
  } cases[] = {
      {R"({"matches":[)" + match("10:00") + "]}", "大会名が未入力です。", "大会名を入力してください"},
      {R"({"name":")" + name121 + R"(","matches":[)" + match("10:00") + "]}", "大会名を120文字に短縮しました。",
       "大会名は120文字以内にしてください"},
      {doc(match("10:00"), R"(,"description":")" + std::string(2001, 'd') + "\""), "説明を2000文字に短縮しました。",
       "説明は2000文字以内にしてください"},
      {doc(match("10:00"), R"(,"point_settings":{"basic_points":{"kill":"many"}})"),
       "ポイント設定を読み取れなかったため、現在の設定を使用しました。", "ポイント設定が不正です: "},
      {R"({"name":"n"})", "試合内容が未入力です。", "試合を1件以上追加してください"},
      {R"({"name":"n","matches":[]})", "試合を1件以上追加してください。", "試合を1件以上追加してください"},
      {doc(match("10:00", R"(,"pre_apply_minutes":-3)")), "第1試合の設定事前適用を0～120分の範囲に調整しました。",
       "第1試合の設定事前適用は0～120分にしてください"},
      {doc(R"({"scheduled_time":"10:00","playlist_name":"des_trios_sp"})"), "第1試合の開催日が未入力です。",
       "第1試合の開催日を入力してください"},
      {doc(R"({"scheduled_date":"2026-02-30","scheduled_time":"10:00","playlist_name":"des_trios_sp"})"),
       "第1試合の開催日を確認してください。", "第1試合の開催日はYYYY-MM-DD形式にしてください"},
      {doc(R"({"scheduled_date":"2026-05-02","playlist_name":"des_trios_sp"})"), "第1試合の開始時刻が未入力です。",
       "第1試合の開始時刻を入力してください"},
      {doc(match("10:00:00")), "第1試合の開始時刻を確認してください。", "第1試合の開始時刻はHH:MM形式にしてください"},
      {doc(match("10:00") + "," + match("10:00")), "第2試合の開始日時が別の試合と重複しています。",
       "第1試合と第2試合の開始日時が重複しています"},
      {doc(R"({"scheduled_date":"2026-05-02","scheduled_time":"10:00","map_name":"Olympus"})"),
       "第1試合のモード・マップが未選択、または登録済みカタログと一致しません。",
       "第1試合のモード・マップを登録済みカタログから選択してください"},
      {doc(match("10:00", R"(,"chats":[)" + chats21 + "]")), "第1試合のチャットを最大20件に絞りました。",
       "第1試合のチャットは20件以内にしてください"},
      {doc(match("10:00", R"(,"chats":[{"message":"  "}])")), "第1試合のチャット1の本文が未入力です。",
       "第1試合のチャット1の本文を入力してください"},
      {doc(match("10:00", R"(,"chats":[{"message":")" + std::string(501, 'x') + "\"}]")),
       "第1試合のチャット1を500文字に短縮しました。", "第1試合のチャット1は500文字以内にしてください"},
      {doc(match("10:00", R"(,"chats":[{"message":"m","send_time":"25:00"}])")),
       "第1試合のチャット1の送信時刻を確認してください。", "第1試合のチャット1の送信時刻はHH:MM形式にしてください"},
      {doc(match("10:00", R"(,"chats":[{"message":"m","minutes_before":1441}])")),
       "第1試合のチャット1の事前送信を0～1440分の範囲に調整しました。", "第1試合のチャット1の事前送信は0～1440分にしてください"},
  };
  for (const auto& c : cases) {
    auto lenient = check(c.json, false);
    ASSERT_TRUE(lenient) << c.json << ": " << lenient.error().Text();
    // The whole list is compared, so a second warning from the same fault would fail the test.
    EXPECT_EQ(lenient->warnings, std::vector<std::string>{c.warning}) << c.json;
    auto strict = check(c.json, true);
    ASSERT_FALSE(strict) << c.json;
    // Only the beginning is compared, because the point settings error goes on with the detail of
    // the broken rule.
    EXPECT_TRUE(strict.error().Text().starts_with(c.error)) << strict.error().Text();
  }
}

TEST_F(DraftTest, LenientRepairs) {
  // Three values out of range at once: 500 minutes become 120, the 600 characters become 500, and
  // -4 minutes become 0.
  auto r = check(doc(match("10:00", R"(,"pre_apply_minutes":500,"chats":[{"message":")" + std::string(600, 'x') +
                                        R"(","minutes_before":-4}])")),
                 false);
  ASSERT_TRUE(r);
  const Match& m = r->draft.Matches.at(0);
  EXPECT_EQ(m.PreApplyMinutes, 120);
  EXPECT_EQ(m.Chats.at(0).Message.size(), 500u);
  EXPECT_EQ(m.Chats.at(0).MinutesBefore, 0);

  // A null list counts as missing and is replaced by one default match. That match has no date,
  // yet it brings no warnings of its own.
  auto none = check(R"({"name":"n","matches":null})", false);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->draft.Matches.size(), 1u);
  EXPECT_EQ(none->draft.Matches[0].ScheduledDate, "");
  EXPECT_EQ(none->warnings, std::vector<std::string>{"試合内容が未入力です。"});

  // Japanese names are cut by characters, not bytes.
  std::string longName;
  // Each character takes three bytes, so a cut by bytes would leave far fewer than 120 characters.
  for (int i = 0; i < 121; ++i) longName += "杯";
  auto cut = check(R"({"name":")" + longName + R"(","matches":[)" + match("10:00") + "]}", false);
  ASSERT_TRUE(cut);
  EXPECT_EQ(base::RuneCount(cut->draft.Name), 120u);
}

TEST_F(DraftTest, TooManyMatchesAreCutToThirty) {
  std::string list;
  // The starts run from 10:00 to 10:30, all different, so that no duplicate start is reported
  // besides the excess match.
  for (int i = 0; i < 31; ++i) list += (i ? "," : "") + match(fmt::format("{:02}:{:02}", 10 + i / 60, i % 60));
  auto lenient = check(doc(list), false);
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ(lenient->draft.Matches.size(), 30u);
  EXPECT_EQ(lenient->warnings, std::vector<std::string>{"試合を最大30件に絞りました。"});
  auto strict = check(doc(list), true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), "試合は30件以内にしてください");
}

TEST_F(DraftTest, StartTimesInThePastAndDuplicates) {
  // Unlike match(), this also takes the date, which the tests around the present moment need.
  auto at = [](std::string_view date, std::string_view time) {
    return fmt::format(R"({{"scheduled_date":"{}","scheduled_time":"{}","playlist_name":"des_trios_sp"}})", date, time);
  };
  // now is 12:00:00; 11:59 is 60 s ago (accepted), 11:57 is 3 minutes ago (refused).
  EXPECT_TRUE(check(doc(at("2026-05-01", "11:59")), true));
  auto past = check(doc(at("2026-05-01", "11:57")), true);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "第1試合の開始日時は現在より後にしてください");
  // Lenient mode lets a past start through without even a warning; only strict mode refuses it.
  auto lenient = check(doc(at("2026-05-01", "11:57")), false);
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->warnings.empty());
  // 9:00 and 09:00 are different texts and so not taken for the same start.
  EXPECT_TRUE(check(doc(at("2026-05-02", "9:00") + "," + at("2026-05-02", "09:00")), true));
  // The repeated start is not next to its twin, so comparing neighbours alone would miss it. The
  // error counts from 1 and names matches 1 and 3.
  auto dup = check(doc(at("2026-05-02", "09:00") + "," + at("2026-05-02", "10:00") + "," + at("2026-05-02", "09:00")),
                   true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "第1試合と第3試合の開始日時が重複しています");
}

TEST_F(DraftTest, EmptyCatalogueHasItsOwnStrictError) {
  // With no entries at all the operator is told to register playlists, instead of being asked to
  // choose from an empty list.
  catalogue.clear();
  auto r = check(doc(match("10:00")), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "モード・マップのカタログが未登録です。スケジュール設定でPlaylistを登録してください");
}

TEST_F(DraftTest, PointSettingsMergeOverTheBaseWithoutChangingIt) {
  // Only the kill points, the placement switch and place 1 are given. Assist points and place 2
  // must therefore come from the base.
  auto r = check(doc(match("10:00"), R"(,"point_settings":{"basic_points":{"kill":7},
                  "placement_points":{"enabled":true,"points_by_placement":{"1":15}}})"),
                 true);
  ASSERT_TRUE(r) << r.error().Text();
  const points::Settings& s = r->draft.PointSettings;
  EXPECT_EQ(s.Basic.Kill, 7);
  EXPECT_EQ(s.Basic.Assist, base.Basic.Assist);
  EXPECT_TRUE(s.PlacementPoints.Enabled);
  // Numbers are compared as formatted text, so it makes no difference whether a value is held as
  // 15 or 15.0.
  EXPECT_EQ(base::FormatValue(s.PlacementPoints.PointsByPlacement.at("1")), "15");
  EXPECT_EQ(base::FormatValue(s.PlacementPoints.PointsByPlacement.at("2")), "9");
  // The base itself is unchanged for the next check.
  EXPECT_EQ(base::FormatValue(base.PlacementPoints.PointsByPlacement.at("1")), "12");
  EXPECT_FALSE(base.PlacementPoints.Enabled);

  // Without point settings the base comes back. Comparing the encoded forms checks the settings
  // together instead of field by field.
  auto absent = check(doc(match("10:00")), true);
  ASSERT_TRUE(absent);
  EXPECT_EQ(points::EncodeSettings(absent->draft.PointSettings), points::EncodeSettings(base));
}

TEST_F(DraftTest, DraftJSONHasEveryMemberInOrder) {
  Draft d = NewDraft(base);
  base::JsonWriter w;
  WriteDraftJSON(w, d);
  std::string text = w.Finish();
  EXPECT_TRUE(text.starts_with(R"({"name":"","description":"","activate":false,"point_settings":{)")) << text;
  // The adjacent literals join into one search text. Its closing brackets also show that chats
  // ends the match and matches ends the draft.
  EXPECT_NE(text.find(R"("matches":[{"scheduled_date":"","scheduled_time":"","mode_name":"","map_name":"",)"
                      R"("playlist_name":"","pre_apply_minutes":2,"admin_chat":false,"team_rename":false,)"
                      R"("self_assign":true,"aim_assist":true,"anon_mode":false,"enabled":true,"chats":[]}]})"),
            std::string::npos)
      << text;
  // The written draft reads back as the same draft.
  auto again = normalizeAITournamentDraft(DraftValue(d), catalogue, false, now, base);
  // Read back in lenient mode because a new draft has no name and no start, which strict mode
  // refuses.
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->draft.Matches.size(), 1u);
}

}  // namespace
}  // namespace velmora::aitournament
