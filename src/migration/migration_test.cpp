/*
 * Takes matches through a full transfer: a document is exported whole or streamed, read back by
 * Extract or CheckText, and inserted into a temporary database by the import functions. The two
 * writers are held to the same bytes and the two readers to the same first fault, by comparing
 * their results directly. Refusals are listed as cases with their exact error text, so a reworded
 * message or a changed path fails here. Rollback is shown by making a step fail and counting the
 * rows that remain. The last test covers saving JSON under a name that must not exist yet.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "migration/transfer.h"
#include "tests/support/match_fixture.h"
#include "tests/support/testsupport.h"

namespace velmora::migration {
namespace {

using base::List;
using base::Map;
using base::Value;
using testing::MatchFixtureIDs;

base::Context Ctx() { return base::Context::Background(); }

// Numbers keep their written form, which the version and integer rules depend on: 1.0 is not
// accepted where 1 is. A text that is no object records a failure and gives an empty map, so the
// caller can go on.
Map Parse(const std::string& text) {
  auto v = base::ParseJSON(text, base::NumberMode::AsWritten);
  EXPECT_TRUE(v && v->IsMap()) << text.substr(0, 200);
  return v && v->IsMap() ? v->AsMap() : Map{};
}

// Returns null after recording a failure, because gtest's fatal assertions cannot be used in a
// function that returns a value. Tests insert straight after this call, with no schema step of
// their own.
std::shared_ptr<database::DB> OpenEmpty(const std::filesystem::path& file) {
  auto db = database::Open(Ctx(), file.string());
  EXPECT_TRUE(db) << (db ? "" : db.error().Text());
  return db ? *db : nullptr;
}

class TransferTest : public testing::MatchFixtureTest {};

TEST_F(TransferTest, RoundTripIntoFreshDatabaseAndSecondImportSkips) {
  // The fixture's inventory row without a player cannot travel: a document refuses it.
  ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM player_inventory_snapshots WHERE match_player_id IS NULL OR "
                              "match_player_id NOT IN (SELECT id FROM match_players)"));
  // The repeated id is exported once and the order asked for is kept, so these three ids give two
  // matches, uuid-3 before uuid-1.
  auto doc = Export(ctx_, *db_, {MatchFixtureIDs::kTDM, MatchFixtureIDs::kOrdinary, MatchFixtureIDs::kTDM},
                    [](int64_t) { return false; });
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->Matches.size(), 2u);
  EXPECT_EQ(doc->Matches[0].Match["match_uuid"], Value("uuid-3"));
  EXPECT_EQ(doc->Matches[1].Match["match_uuid"], Value("uuid-1"));
  // Row ids and tournament links mean something only in the source database, so the document
  // leaves them out and the import assigns its own.
  EXPECT_EQ(doc->Matches[0].Match.count("id"), 0u);
  EXPECT_EQ(doc->Matches[0].Match.count("tournament_id"), 0u);
  // 13 tables always, the recording context only where the match has one.
  EXPECT_EQ(doc->Matches[0].Tables.size(), 13u);
  EXPECT_EQ(doc->Matches[1].Tables.size(), 14u);
  // Just the start of the text is compared, up to the opening quote of exported_at, because this
  // test leaves the clock running.
  std::string text = DocumentJSON(*doc, false, true);
  EXPECT_TRUE(text.starts_with("{\"format\":\"velmora_matches\",\"version\":1,\"exported_at\":\"")) << text.substr(0, 80);

  auto entries = Extract(Parse(text));
  ASSERT_TRUE(entries) << entries.error().Text();
  testing::TempDir other;
  auto target = OpenEmpty(other / "other.db");
  auto first = Import(ctx_, *target, *entries);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->imported, 2);
  EXPECT_TRUE(first->skipped.empty());
  // The two parent tables are put in front by hand so that the comparison covers them along with
  // the child tables.
  std::vector<std::string> tables = MatchTables();
  tables.insert(tables.begin(), {"matches", "match_players"});
  // Rows are fetched by uuid because the match ids of the two databases need not agree.
  for (const char* uuid : {"uuid-1", "uuid-3"}) {
    for (const auto& table : tables) {
      EXPECT_EQ(testing::TransferableRows(*target, table, {uuid}), testing::TransferableRows(*db_, table, {uuid}))
          << table << " " << uuid;
    }
  }
  // Player rows of the player tables point at the new players of the same match.
  auto orphans = database::QueryMaps(ctx_, *target,
                                     "SELECT COUNT(*) AS n FROM item_usage u JOIN match_players p ON "
                                     "p.id=u.match_player_id WHERE p.match_id<>u.match_id");
  EXPECT_EQ(orphans.rows[0]["n"], Value(0));

  auto second = Import(ctx_, *target, *entries);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->imported, 0);
  // Skips are listed in document order, uuid-3 first. The writer sorts the keys, so "map" comes
  // before "match_uuid" although the entry is built the other way round.
  EXPECT_EQ(base::WriteJSON(second->skipped),
            R"([{"map":"mp_rr_arena_phase_runner","match_uuid":"uuid-3","reason":"既に存在するマッチです"},)"
            R"({"map":"mp_rr_canyonlands_hu","match_uuid":"uuid-1","reason":"既に存在するマッチです"}])")
      << base::WriteJSON(second->skipped);
}

// Runs each refusal through both Export and WriteDocument, which must give the same message. Where
// good and bad ids are mixed, the message names just the bad ones: ids 1 and 3 with 3 protected
// end in [3].
TEST_F(TransferTest, ExportRefusals) {
  auto none = [](int64_t) { return false; };
  // The ids run from 1 to 251, one more than the limit of 250. They are positive and distinct, so
  // neither the sign rule nor the removal of repeats can explain the refusal.
  std::vector<int64_t> many(251);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i + 1);
  struct Case {
    std::vector<int64_t> ids;
    ProtectsFunc protects;
    std::string error;
  } cases[] = {
      {{}, none, "match_ids を指定してください"},
      {many, none, "一度にエクスポートできるのは250件までです"},
      {{1, 0}, none, "match_ids は正の整数で指定してください"},
      {{1, 3}, [](int64_t id) { return id == 3; }, "進行中または保存処理中のマッチはエクスポートできません: [3]"},
      {{1, MatchFixtureIDs::kNoEnd}, none, "未終了のマッチはエクスポートできません: [4]"},
      {{998, 999}, none, "マッチが見つかりません"},
  };
  for (const auto& c : cases) {
    auto doc = Export(ctx_, *db_, c.ids, c.protects);
    ASSERT_FALSE(doc) << c.error;
    EXPECT_EQ(doc.error().Text(), c.error);
    // A new writer for each case keeps output from one refusal out of the next.
    base::JsonWriter w;
    auto streamed = WriteDocument(ctx_, *db_, c.ids, c.protects, w);
    ASSERT_FALSE(streamed) << c.error;
    EXPECT_EQ(streamed.error().Text(), c.error);
  }
  // Unknown ids are passed over as long as one match is found: 999 with 1 exports one match,
  // whereas 998 with 999 is refused above.
  auto partial = Export(ctx_, *db_, {999, 1}, none);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Matches.size(), 1u);
}

// The streamed document, written while the rows are read.
std::string Streamed(database::DB& db, const std::vector<int64_t>& ids, base::WriteOptions opts = {}) {
  // The protects function answers false for each id, so no match is held back as still in
  // progress.
  base::JsonWriter w(opts);
  auto n = WriteDocument(Ctx(), db, ids, [](int64_t) { return false; }, w);
  EXPECT_TRUE(n) << (n ? "" : n.error().Text());
  return n ? w.Release() : std::string();
}

// Reads the first column of the first row. A failed query gives -1, which no expected count
// equals, so the comparison in the test fails as well.
int64_t Count(database::DB& db, const std::string& sql) {
  auto r = db.QueryRow(Ctx(), sql);
  EXPECT_TRUE(r);
  return r ? (*r)[0].AsInt() : -1;
}

// Fixture for the streamed form. It fixes the clock and removes the rows that cannot be exported,
// so that a whole and a streamed export of the same ids can be compared byte for byte.
class StreamedTransferTest : public testing::MatchFixtureTest {
 protected:
  void SetUp() override {
    MatchFixtureTest::SetUp();
    // Both exports write the current time into exported_at. Without a fixed clock, a second
    // passing between them would make the bytes differ.
    base::SetNowForTesting([] { return base::FromUnixSeconds(1780000000); });
    // The fixture's inventory row without a player cannot travel: a document refuses it.
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM player_inventory_snapshots WHERE match_player_id IS NULL OR "
                                "match_player_id NOT IN (SELECT id FROM match_players)"));
  }
  // The replaced clock is process-wide state, so it is taken away again before other tests run.
  void TearDown() override { base::SetNowForTesting(nullptr); }
};

// The id list holds an unknown id and a repeated one, so both writers must drop the same entries
// as well as format the rest alike. Export is given no protects function here, which it accepts as
// protecting nothing.
TEST_F(StreamedTransferTest, ExportWritesTheBytesOfTheWholeDocument) {
  const std::vector<int64_t> ids = {MatchFixtureIDs::kTDM, 998, MatchFixtureIDs::kOrdinary, MatchFixtureIDs::kTDM};
  auto doc = Export(ctx_, *db_, ids, nullptr);
  ASSERT_TRUE(doc) << doc.error().Text();
  // Both escape settings are compared, since each writer receives the choice by its own route: a
  // write option for one, an argument for the other.
  for (bool escape : {true, false}) {
    EXPECT_EQ(Streamed(*db_, ids, {.final_newline = true, .escape_html = escape}), DocumentJSON(*doc, escape, true))
        << escape;
  }
}

TEST_F(StreamedTransferTest, ImportRoundTripTableByTableAndSecondImportSkips) {
  std::string text = Streamed(*db_, {MatchFixtureIDs::kTDM, MatchFixtureIDs::kOrdinary});
  auto checked = CheckText(text);
  ASSERT_TRUE(checked) << checked.error().Text();
  // gtest evaluates the streamed message only when the expectation fails, so Fault is not read
  // while it is empty.
  EXPECT_FALSE(checked->Fault) << checked->Fault->Text();
  EXPECT_EQ(checked->Entries, 2u);
  // The reader counts the entries and keeps them packed elsewhere, so the "matches" member stays
  // behind as an empty array while small members such as "format" keep their values.
  EXPECT_EQ(base::WriteJSON(checked->Members["matches"]), "[]");
  EXPECT_EQ(checked->Members["format"], Value("velmora_matches"));
  // What is built at a time is one entry: a limit below one entry's tree refuses the
  // text, the usual request limit passes it.
  EXPECT_FALSE(CheckText(text, 2048));
  // The limit here is four times the text plus 1048576 bytes; a text of 100000 bytes would get
  // 1448576.
  EXPECT_TRUE(CheckText(text, 4 * text.size() + (1u << 20)));

  testing::TempDir other;
  auto target = OpenEmpty(other / "other.db");
  auto first = ImportText(ctx_, *target, *checked);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->imported, 2);
  std::vector<std::string> tables = MatchTables();
  tables.insert(tables.begin(), {"matches", "match_players"});
  for (const auto& table : tables) {
    std::vector<std::string> uuids = {"uuid-1", "uuid-3"};
    EXPECT_EQ(testing::TransferableRows(*target, table, uuids), testing::TransferableRows(*db_, table, uuids)) << table;
  }
  // The same checked text can be used again because ImportText takes it as const and reads the
  // packed entries in place.
  auto second = ImportText(ctx_, *target, *checked);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->imported, 0);
  EXPECT_EQ(second->skipped.size(), 2u);
}

TEST_F(StreamedTransferTest, CutDocumentOrBadLastEntryWritesNothing) {
  std::string text = Streamed(*db_, {MatchFixtureIDs::kTDM, MatchFixtureIDs::kOrdinary});
  testing::TempDir other;
  auto target = OpenEmpty(other / "other.db");

  // Cut in the middle, or just after the first entry: not a document at all.
  std::string cut = text.substr(0, text.size() / 2);
  EXPECT_FALSE(CheckText(cut));
  // The inner search finds the first entry and the outer one starts one character later, so it
  // lands on the second. If there were no entry, npos + 1 wraps to 0, the outer search finds
  // nothing either, and the assertion below stops the test.
  size_t second = text.find("{\"match\":", text.find("{\"match\":") + 1);
  ASSERT_NE(second, std::string::npos);
  // Forty characters into the second entry, the first one is complete, but the array and the
  // object around it are still open.
  EXPECT_FALSE(CheckText(text.substr(0, second + 40)));

  // A failure while inserting the second entry takes the first one with the rollback.
  auto checkedWhole = CheckText(text);
  ASSERT_TRUE(checkedWhole && !checkedWhole->Fault);
  ASSERT_TRUE(target->Exec(ctx_, "CREATE TRIGGER refuse_second BEFORE INSERT ON matches WHEN NEW.match_uuid = 'uuid-3' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(ImportText(ctx_, *target, *checkedWhole));
  EXPECT_EQ(Count(*target, "SELECT COUNT(*) FROM matches"), 0);
  EXPECT_EQ(Count(*target, "SELECT COUNT(*) FROM match_players"), 0);
  EXPECT_EQ(Count(*target, "SELECT COUNT(*) FROM player_combat_stats"), 0);
  // With the trigger gone, the zero count at the end of the test can come only from the refusal of
  // the faulty text.
  ASSERT_TRUE(target->Exec(ctx_, "DROP TRIGGER refuse_second"));

  // A bad value in the last row of the last entry's last table is found, with its path.
  Map doc = Parse(text);
  // These are references into doc, so the edit below changes the document that is then written out
  // and checked by both readers. Index 1 is the last of the two exported entries.
  Map& tables = doc["matches"].AsList()[1].AsMap()["tables"].AsMap();
  List& rows = tables["weapon_stats"].AsList();
  ASSERT_FALSE(rows.empty());
  // The number is well-formed JSON, so the text still parses; it breaks the rule that a statistic
  // lies between 0 and 1000000000000000000.
  rows.back().AsMap()["kills"] = base::Number{"-1"};
  auto checked = CheckText(base::WriteJSON(doc));
  // The call succeeds although the content is bad. CheckText fails outright for a text it cannot
  // take as a document, such as the cut ones above, and reports a broken content rule through
  // Fault.
  ASSERT_TRUE(checked);
  ASSERT_TRUE(checked->Fault);
  // The same first fault as the whole document's check finds.
  auto whole = Extract(doc);
  ASSERT_FALSE(whole);
  EXPECT_EQ(checked->Fault->Text(), whole.error().Text());
  EXPECT_TRUE(checked->Fault->Text().starts_with(
      fmt::format("インポートデータが不正です (matches[1].tables.weapon_stats[{}].kills): ", rows.size() - 1)))
      << checked->Fault->Text();
  // Nothing of it is kept for an insert, and an insert asked anyway writes nothing.
  EXPECT_FALSE(checked->Packed);
  // The import repeats the fault found by the check instead of a general message, so a caller that
  // skips looking at Fault still gets the path.
  auto refused = ImportText(ctx_, *target, *checked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), checked->Fault->Text());
  EXPECT_EQ(Count(*target, "SELECT COUNT(*) FROM matches"), 0);

  // A document naming its entries twice is refused: its first entries would be gone.
  std::string twice = "{\"matches\":[]," + text.substr(1);
  // Replacing the opening brace with a brace and an empty "matches" member gives one well-formed
  // object that has the member twice. The refusal is therefore for the repeat and not for the
  // syntax.
  EXPECT_FALSE(CheckText(twice));
}

// A valid one-match document with one player and one row in two tables.
Map ValidDoc() {
  // The tests change this document by position: the first match, its player with id 7, and the
  // first row of each table. Unchanged it must pass Extract, otherwise a case could be refused for
  // something other than its own change.
  return Parse(R"({"format":"velmora_matches","version":1,"exported_at":"2026-01-01T00:00:00","matches":[
    {"match":{"match_uuid":"u-1","map":"m","start_timestamp":10,"end_timestamp":20},
     "match_players":[{"id":7,"nucleus_hash":"h","name":"n","team_id":2}],
     "tables":{"item_usage":[{"match_player_id":7,"item":"x","quantity":1,"timestamp":12,"event_type":"use"}],
               "combat_events":[{"event_type":"kill","timestamp":11}]}}]})");
}

// Breaks one rule per case in an otherwise valid document and expects the exact message with the
// path to the value. Where a rule has a limit, the value is often one step past it; the next test
// takes several of those limits from the accepted side.
TEST(Extract, RefusesEachRuleWithItsPath) {
  // One character over the 512 allowed for a uuid; the next test accepts exactly 512.
  const std::string big(513, 'a');
  struct Case {
    std::string name;
    std::function<void(Map&)> change;
    std::string error;
  } cases[] = {
      {"format", [](Map& d) { d["format"] = "x"; }, "マッチエクスポートファイルではありません"},
      {"version text", [](Map& d) { d["version"] = "1"; }, "未対応のエクスポート形式バージョンです: 1"},
      {"version 1.0", [](Map& d) { d["version"] = base::Number{"1.0"}; }, "未対応のエクスポート形式バージョンです: 1.0"},
      {"version missing", [](Map& d) { d.erase("version"); }, "未対応のエクスポート形式バージョンです: <nil>"},
      {"matches missing", [](Map& d) { d.erase("matches"); }, "エクスポートデータにマッチがありません"},
      {"matches empty", [](Map& d) { d["matches"] = List{}; },
       "インポートデータが不正です (matches): 1件以上の配列である必要があります"},
      {"too many matches", [](Map& d) { d["matches"] = List(251, d["matches"].AsList()[0]); },
       "インポートデータが不正です (matches): 一度に取り込めるのは 250 件までです"},
      {"entry key", [](Map& d) { d["matches"].AsList()[0].AsMap()["x"] = 1; },
       "インポートデータが不正です (matches[0]): 未対応の項目があります: x"},
      {"uuid blank", [](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["match_uuid"] = "  "; },
       "インポートデータが不正です (matches[0].match.match_uuid): 空でない文字列が必要です"},
      {"uuid duplicate", [](Map& d) {
         // The spaces around the copied uuid show that duplicates are compared after trimming: "
         // u-1 " counts as u-1. The fault is placed on the second occurrence, matches[1].
         auto e = d["matches"].AsList()[0];
         e.AsMap()["match"].AsMap()["match_uuid"] = " u-1 ";
         d["matches"].AsList().push_back(e);
       }, "インポートデータが不正です (matches[1].match.match_uuid): 同じ match_uuid が重複しています"},
      {"uuid too long", [&](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["match_uuid"] = big; },
       "インポートデータが不正です (matches[0].match.match_uuid): 文字列が長すぎます（最大 512 文字）"},
      {"map null", [](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["map"] = nullptr; },
       "インポートデータが不正です (matches[0].match.map): 文字列が必要です"},
      {"end before start", [](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["end_timestamp"] = base::Number{"5"}; },
       "インポートデータが不正です (matches[0].match.end_timestamp): 開始時刻より前の終了時刻は指定できません"},
      {"negative time", [](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["start_timestamp"] = base::Number{"-1"}; },
       "インポートデータが不正です (matches[0].match.start_timestamp): 時刻は0以上である必要があります"},
      {"column name", [&](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()[std::string(129, 'c')] = 1; },
       "インポートデータが不正です (matches[0].match): 列名が不正です"},
      {"player id", [](Map& d) { d["matches"].AsList()[0].AsMap()["match_players"].AsList()[0].AsMap().erase("id"); },
       "インポートデータが不正です (matches[0].match_players[0].id): 子データ再対応付け用の整数IDが必要です"},
      {"player id repeated", [](Map& d) {
         // The second player gets another hash, so the id 7 is what repeats, and the path names
         // the later player.
         auto& ps = d["matches"].AsList()[0].AsMap()["match_players"].AsList();
         auto p = ps[0];
         p.AsMap()["nucleus_hash"] = "h2";
         ps.push_back(p);
       }, "インポートデータが不正です (matches[0].match_players[1].id): プレイヤーIDが重複しています"},
      {"team id", [](Map& d) { d["matches"].AsList()[0].AsMap()["match_players"].AsList()[0].AsMap()["team_id"] = base::Number{"1.0"}; },
       "インポートデータが不正です (matches[0].match_players[0].team_id): 整数である必要があります"},
      {"table name", [](Map& d) { d["matches"].AsList()[0].AsMap()["tables"].AsMap()["sqlite_master"] = List{}; },
       "インポートデータが不正です (matches[0].tables): 未対応のテーブルがあります: sqlite_master"},
      {"table null", [](Map& d) { d["matches"].AsList()[0].AsMap()["tables"].AsMap()["ring_events"] = nullptr; },
       "インポートデータが不正です (matches[0].tables.ring_events): 配列である必要があります"},
      {"player link", [](Map& d) {
         // The only player in the document has id 7, so 8 points at nobody.
         d["matches"].AsList()[0].AsMap()["tables"].AsMap()["item_usage"].AsList()[0].AsMap()["match_player_id"] = base::Number{"8"};
       }, "インポートデータが不正です (matches[0].tables.item_usage[0].match_player_id): 対応する match_players.id がありません"},
      {"statistic", [](Map& d) {
         d["matches"].AsList()[0].AsMap()["tables"].AsMap()["item_usage"].AsList()[0].AsMap()["quantity"] = base::Number{"-1"};
       }, "インポートデータが不正です (matches[0].tables.item_usage[0].quantity): 統計値は0以上1000000000000000000以下である必要があります"},
      {"boolean", [](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["aim_assist_on"] = base::Number{"2"}; },
       "インポートデータが不正です (matches[0].match.aim_assist_on): 真偽値である必要があります"},
      {"real", [](Map& d) {
         // 1e19 is an ordinary finite double, so it is the range that refuses it.
         d["matches"].AsList()[0].AsMap()["tables"].AsMap()["combat_events"].AsList()[0].AsMap()["pos_x"] = base::Number{"1e19"};
       }, "インポートデータが不正です (matches[0].tables.combat_events[0].pos_x): 有限の範囲内の数値である必要があります"},
      {"nul", [](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["map"] = std::string("a\0b", 3); },
       "インポートデータが不正です (matches[0].match.map): NUL 文字は使用できません"},
      {"other not scalar", [](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["extra"] = List{}; },
       "インポートデータが不正です (matches[0].match.extra): DB列の値はスカラーである必要があります"},
      {"other too large", [](Map& d) { d["matches"].AsList()[0].AsMap()["match"].AsMap()["extra"] = base::Number{"2e18"}; },
       "インポートデータが不正です (matches[0].match.extra): 数値が許容範囲を超えています"},
      {"context rows", [](Map& d) {
         // The row is acceptable by itself; having two of them is the fault, and the path
         // therefore stops at the table.
         Value row = Map{{"context_json", "{}"}, {"point_settings", "{}"}};
         d["matches"].AsList()[0].AsMap()["tables"].AsMap()["match_recording_context"] = List{row, row};
       }, "インポートデータが不正です (matches[0].tables.match_recording_context): 記録時の採点情報は1件までです"},
      {"context not object", [](Map& d) {
         // The text is valid JSON but its value is null, and the column must hold an object.
         d["matches"].AsList()[0].AsMap()["tables"].AsMap()["match_recording_context"] =
             List{Map{{"context_json", "null"}, {"point_settings", "{}"}}};
       }, "インポートデータが不正です (matches[0].tables.match_recording_context[0].context_json): 有効なJSONオブジェクトが必要です"},
      {"context candidates", [](Map& d) {
         // The path goes on into the JSON held by the column, ending in
         // context_json.item_candidates. The 1 is refused because a candidate must be true or
         // false, with no conversion from numbers.
         d["matches"].AsList()[0].AsMap()["tables"].AsMap()["match_recording_context"] =
             List{Map{{"context_json", R"({"item_candidates":{"x":1}})"}, {"point_settings", "{}"}}};
       }, "インポートデータが不正です (matches[0].tables.match_recording_context[0].context_json.item_candidates): 対象判定はtrueまたはfalseである必要があります"},
  };
  for (const auto& c : cases) {
    // A new document for each case, so that one case's damage cannot cause the next one's error.
    Map doc = ValidDoc();
    c.change(doc);
    auto got = Extract(doc);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    // The streaming reader finds the same first fault in the document's text.
    auto streamed = CheckText(base::WriteJSON(doc));
    // To get here a case has to survive being written as JSON and read back: the version written
    // 1.0 must not turn into 1, and the NUL inside a text must arrive intact.
    ASSERT_TRUE(streamed) << c.name;
    ASSERT_TRUE(streamed->Fault) << c.name;
    EXPECT_EQ(streamed->Fault->Text(), c.error) << c.name;
  }
}

// Takes the limits from the accepted side, so that tightening a rule by one step is noticed as
// well as loosening it.
TEST(Extract, AcceptsLimitsAndTournamentWithoutMatches) {
  Map doc = ValidDoc();
  auto& m = doc["matches"].AsList()[0].AsMap();
  // Exactly the longest uuid allowed.
  m["match"].AsMap()["match_uuid"] = std::string(512, 'u');
  m["tables"].AsMap()["item_usage"].AsList()[0].AsMap()["quantity"] = base::Number{"1000000000"};
  // Counters past the scoring range, as a match the game sent them in is recorded and
  // exported with them.
  m["tables"].AsMap()["combat_events"].AsList()[0].AsMap()["damage_amount"] = base::Number{"4294967295"};
  // This quantity is the highest statistic accepted; the limit itself is included.
  m["tables"].AsMap()["item_usage"].AsList().push_back(
      Map{{"match_player_id", base::Number{"7"}}, {"quantity", base::Number{"1000000000000000000"}}});
  // A null item_candidates passes, whereas a candidate inside it that is not a boolean is refused
  // above.
  m["tables"].AsMap()["match_recording_context"] =
      List{Map{{"context_json", R"({"item_candidates":null})"}, {"point_settings", "{}"}}};
  auto got = Extract(doc);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);

  // An empty "matches" array is refused in the matches format but passes in the tournament format,
  // where a tournament may have none yet.
  Map t{{"format", "velmora_tournament"}, {"version", base::Number{"1"}}, {"matches", List{}}};
  auto empty = Extract(t);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // 250,000 child rows in all pass, one more is refused with the path "matches".
  Map full = ValidDoc();
  auto& first = full["matches"].AsList()[0].AsMap()["tables"].AsMap();
  // The item_usage row has to go for the sum to be exact: 100000 + 100000 + 50000 is 250000. The
  // single combat_events row is replaced by the assignment below.
  first.erase("item_usage");
  Value row = Map{{"timestamp", base::Number{"1"}}};
  first["combat_events"] = List(100000, row);
  first["ring_events"] = List(100000, row);
  first["observer_view_history"] = List(50000, row);
  EXPECT_TRUE(Extract(full));
  // This makes 250001 rows. No single table is over 100000, so it is the total that is refused.
  first["observer_view_history"].AsList().push_back(row);
  auto over = Extract(full);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "インポートデータが不正です (matches): 子データの合計は 250000 行までです");
}

TEST(Import, StoresTrimmedUuidIgnoresUnknownKeysAndRollsBackWhole) {
  testing::TempDir dir;
  auto db = OpenEmpty(dir / "db.sqlite");
  Map doc = ValidDoc();
  auto& m = doc["matches"].AsList()[0].AsMap();
  // The uuid is stored trimmed. The id and tournament_id given here must have no effect, as they
  // belong to some other database.
  m["match"].AsMap()["match_uuid"] = "  u-1 ";
  m["match"].AsMap()["id"] = base::Number{"77"};
  m["match"].AsMap()["tournament_id"] = base::Number{"5"};
  // Extract accepts an unknown key whose value is a scalar. The insert then leaves it out, since
  // it is no column; a key copied into the statement text would end the column list here.
  m["match"].AsMap()["x\"); DROP TABLE matches; --"] = "ignored";
  auto entries = Extract(doc);
  ASSERT_TRUE(entries) << entries.error().Text();
  auto first = Import(Ctx(), *db, *entries);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->imported, 1);
  auto rows = database::QueryMaps(Ctx(), *db, "SELECT id, match_uuid, tournament_id FROM matches");
  // The row has id 1 and not 77, and no tournament in place of 5.
  EXPECT_EQ(base::WriteJSON(rows.rows), R"([{"id":1,"match_uuid":"u-1","tournament_id":null}])");
  // The lookup must use the trimmed uuid as well, or the padded one would miss the stored row and
  // the match would be inserted again.
  auto second = Import(Ctx(), *db, *entries);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->imported, 0);
  EXPECT_EQ(second->skipped.size(), 1u);

  // A second match whose two players share a hash breaks a unique rule at insert: the
  // whole import, the first new match included, is rolled back.
  Map bad = ValidDoc();
  auto& bm = bad["matches"].AsList()[0].AsMap();
  bm["match"].AsMap()["match_uuid"] = "u-2";
  Value dup = bm["match"];
  dup.AsMap()["match_uuid"] = "u-3";
  // The second player keeps the hash "h" but takes id 8. Extract compares ids and not hashes, so
  // the document passes the check and the fault first shows in the database.
  auto p2 = bm["match_players"].AsList()[0];
  p2.AsMap()["id"] = base::Number{"8"};
  List entriesList{bm, Map{{"match", dup}, {"match_players", List{bm["match_players"].AsList()[0], p2}}}};
  bad["matches"] = entriesList;
  auto badEntries = Extract(bad);
  ASSERT_TRUE(badEntries) << badEntries.error().Text();
  EXPECT_FALSE(Import(Ctx(), *db, *badEntries));
  auto count = database::QueryMaps(Ctx(), *db, "SELECT COUNT(*) AS n FROM matches");
  // The one match left is u-1 from the earlier import; u-2 was inserted before the failure and is
  // gone again.
  EXPECT_EQ(count.rows[0]["n"], Value(1));
}

// What the database stores for each kind of document value, read once from the text:
// booleans as 1 and 0, integers and other numbers by their written form, texts and
// nulls as they are; rows of one table with different keys each keep their own; a
// player table row gets its new player's id.
TEST(Import, StoresEachValueKindFromTheText) {
  testing::TempDir dir;
  auto db = OpenEmpty(dir / "db.sqlite");
  // The player ids 41 and -3 serve just to link rows within the document. position_history names
  // them in the opposite order to the player list, so linking by position instead of by id would
  // swap the names read below.
  std::string text = R"({"format":"velmora_matches","version":1,"matches":[
    {"match":{"match_uuid":"kinds","map":"m \"quoted\"","start_timestamp":10,"end_timestamp":null,
              "aim_assist_on":true,"anonymous_mode":0,"playlist_desc":"","extra":1e3},
     "match_players":[{"id":41,"nucleus_hash":"a","name":"Ａ","team_id":2,"is_winner":false},
                      {"id":-3,"nucleus_hash":"b","name":"b","team_id":3,"is_winner":1,"character":null}],
     "tables":{"position_history":[{"match_player_id":-3,"timestamp":1,"pos_x":1.5e3,"pos_y":-0.25,"pos_z":7},
                                   {"match_player_id":41,"timestamp":2,"pos_x":0,"pos_y":3,"pos_z":4,"current_health":90}],
               "ring_events":[{"stage":1,"timestamp":5,"center_x":-12.5,"event_type":"closing"}]}}]})";
  auto checked = CheckText(text);
  ASSERT_TRUE(checked) << checked.error().Text();
  ASSERT_FALSE(checked->Fault) << checked->Fault->Text();
  auto result = ImportText(Ctx(), *db, *checked);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->imported, 1);
  // Turns a result into JSON text, so a whole result is compared at once, nulls and number forms
  // included.
  auto rows = [&](const std::string& sql) { return base::WriteJSON(database::QueryMaps(Ctx(), *db, sql).rows); };
  // typeof tells a stored integer 1 from a text "1". The key "extra" is no column and has no
  // effect on the insert.
  EXPECT_EQ(rows("SELECT map, end_timestamp, aim_assist_on, anonymous_mode, typeof(aim_assist_on) AS t, playlist_desc "
                 "FROM matches"),
            R"([{"aim_assist_on":1,"anonymous_mode":0,"end_timestamp":null,"map":"m \"quoted\"","playlist_desc":"","t":"integer"}])");
  // Sorting by the new id shows that players are inserted in document order, "a" before "b"
  // although 41 is greater than -3. A false is_winner becomes 0.
  EXPECT_EQ(rows("SELECT nucleus_hash, name, team_id, is_winner, character FROM match_players ORDER BY id"),
            R"([{"character":null,"is_winner":0,"name":"Ａ","nucleus_hash":"a","team_id":2},)"
            R"({"character":null,"is_winner":1,"name":"b","nucleus_hash":"b","team_id":3}])");
  // The first row has no current_health and must read null, while the second has 90, so rows with
  // different keys must not share one column list's values. pos_x is stored as real even where the
  // document writes 0.
  EXPECT_EQ(rows("SELECT p.nucleus_hash AS who, h.timestamp, h.pos_x, typeof(h.pos_x) AS tx, h.pos_y, h.pos_z, "
                 "h.current_health AS hp FROM position_history h JOIN match_players p ON p.id = h.match_player_id "
                 "ORDER BY h.timestamp"),
            R"([{"hp":null,"pos_x":1500,"pos_y":-0.25,"pos_z":7,"timestamp":1,"tx":"real","who":"b"},)"
            R"({"hp":90,"pos_x":0,"pos_y":3,"pos_z":4,"timestamp":2,"tx":"real","who":"a"}])");
  // The document gives no match_id; the insert supplies the id of the new match.
  EXPECT_EQ(rows("SELECT stage, center_x, event_type, match_id FROM ring_events"),
            R"([{"center_x":-12.5,"event_type":"closing","match_id":1,"stage":1}])");
}

TEST(ImportTournament, AttachesSkipsAndRollsBackTheTournament) {
  testing::TempDir dir;
  auto db = OpenEmpty(dir / "db.sqlite");
  auto entries = Extract(ValidDoc());
  ASSERT_TRUE(entries);
  // Stores the match outside any tournament first, which gives the first tournament import
  // something to attach.
  ASSERT_TRUE(Import(Ctx(), *db, *entries));
  // Works on the transaction it is handed, so the tournament row is committed or undone together
  // with the matches.
  auto create = [](database::Tx& tx) -> base::Result<int64_t> {
    auto r = tx.Exec("INSERT INTO tournaments(name, point_settings, status, is_active) VALUES('t', '{}', 'draft', 0)");
    if (!r) return base::Fail(r.error());
    return r->last_insert_id;
  };
  auto first = ImportTournament(Ctx(), *db, *entries, create);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->attached, 1);
  EXPECT_EQ(first->imported, 0);
  // This call creates a second tournament, but the match already belongs to the first and stays
  // there. The skip is no error, so the new tournament is kept without matches.
  auto second = ImportTournament(Ctx(), *db, *entries, create);
  ASSERT_TRUE(second);
  EXPECT_EQ(base::WriteJSON(second->skipped), R"([{"map":"m","match_uuid":"u-1","reason":"既存の大会に所属済み"}])");
  // The row is inserted before the error is returned, so there is something to undo; failing at
  // once would prove nothing about the rollback.
  auto failing = ImportTournament(Ctx(), *db, *entries, [&](database::Tx& tx) -> base::Result<int64_t> {
    auto id = create(tx);
    if (!id) return id;
    return base::Fail("boom");
  });
  EXPECT_FALSE(failing);
  auto count = database::QueryMaps(Ctx(), *db, "SELECT COUNT(*) AS n FROM tournaments");
  // Two tournaments remain, from the first and second calls. A third would mean that the failed
  // call had been committed.
  EXPECT_EQ(count.rows[0]["n"], Value(2));
}

// Saves under several spellings of a name, then tries names that are taken or unusable. At the end
// the folder's contents show that nothing was replaced or added by the refusals.
TEST(WriteJSONNew, NeverReplacesAnything) {
  testing::TempDir dir;
  auto path = WriteJSONNew((dir / "report").string(), "{}\n");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, (dir / "report.json").string());
  EXPECT_EQ(testing::ReadFileOrEmpty(*path), "{}\n");
  // Spaces around the path are dropped, and an extension in capitals is kept without a second one
  // being added.
  auto upper = WriteJSONNew("  " + (dir / "UP.JSON").string() + " ", "{}\n");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, (dir / "UP.JSON").string());
  // Another extension is kept and ".json" added after it, so a.txt becomes a.txt.json.
  auto txt = WriteJSONNew((dir / "a.txt").string(), "{}\n");
  ASSERT_TRUE(txt);
  EXPECT_EQ(*txt, (dir / "a.txt.json").string());

  // A trailing separator, or a path ending in "..", names the element before it.
  std::filesystem::create_directory(dir / "out");
  auto slash = WriteJSONNew((dir / "out").string() + "/", "{}\n");
  ASSERT_TRUE(slash) << slash.error().Text();
  EXPECT_EQ(*slash, (dir / "out.json").string());
  std::filesystem::create_directories(dir / "up" / "inner");
  // The path "up/inner/.." cleans to "up/", whose last element is "up", so the file lands beside
  // that folder.
  auto up = WriteJSONNew((dir / "up" / "inner" / "..").string(), "{}\n");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, (dir / "up.json").string());
  // The trailing slash did not place the file inside the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));

  std::filesystem::create_directory(dir / "folder.json");
  // The link's target does not exist. A check that follows links would report the name as free, so
  // the link itself has to be looked at.
  std::filesystem::create_symlink(dir / "nowhere", dir / "broken.json");
  struct Case {
    std::string path, error;
  } cases[] = {
      {"  ", "保存先パスが指定されていません"},
      {(dir / "report.json").string(), "同名のファイルが既に存在します。別の名前を指定してください"},
      {(dir / "folder").string(), "同名のファイルが既に存在します。別の名前を指定してください"},
      {(dir / "broken").string(), "同名のファイルが既に存在します。別の名前を指定してください"},
      {(dir / "missing" / "x.json").string(), "保存先フォルダが存在しません: " + (dir / "missing").string()},
  };
  for (const auto& c : cases) {
    // The content differs from what was saved before, so an overwrite would show in the read of
    // report.json below.
    auto got = WriteJSONNew(c.path, "changed");
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(dir / "report.json"), "{}\n");
  // Writing through the broken link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    ++files;
  }
  // The nine are report.json, UP.JSON, a.txt.json, out, out.json, up, up.json, folder.json and
  // broken.json. The iterator does not go into subfolders, so "inner" is not counted, and the
  // refused saves add nothing.
  EXPECT_EQ(files, 9);
}

}  // namespace
}  // namespace velmora::migration
