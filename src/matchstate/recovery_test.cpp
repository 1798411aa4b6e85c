/*
 * Runs RecoveryStore against real files in temporary folders. A test puts a file in place, through
 * Save or by writing its text directly, calls the store, and then checks both what came back and
 * what is left in the folder. sample builds the valid snapshot that the tests alter or compare
 * with, and quarantined lists the files that were moved aside. Where one function covers several
 * cases, each case gets a new folder, so no leftover can affect the next.
 */
#include "matchstate/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "base/json.h"
#include "tests/support/testsupport.h"

namespace velmora::matchstate {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::TempDir;
using velmora::testing::WriteFileOrDie;

// Two samples with different uuids still share MatchID 7. A refusal to touch "another match"
// therefore has to rest on the uuid.
Snapshot sample(std::string uuid = "11111111-2222-4333-8444-555555555555") {
  Snapshot s;
  s.MatchID = 7;
  s.MatchUUID = uuid;
  s.Map = "m";
  s.GameState = "setup";
  s.updatePlayer(base::Map{{"nucleusHash", "a"}, {"teamId", 2}}, 5);
  // Gives the player a nested map entry, so that comparing Players after a load covers the weapons
  // too.
  s.Players["a"].Weapons["W"].Kills = 2;
  return s;
}

// extension() yields just the part from the last dot, so "x.corrupt.quarantine" counts. Folder
// order is unspecified, which is why the tests check for a single entry before they look at it.
std::vector<std::string> quarantined(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".quarantine") out.push_back(e.path().filename().string());
  return out;
}

TEST(Recovery, DisabledStoreDoesNothing) {
  // A default-constructed store has an empty path, which is what switches it off.
  RecoveryStore off;
  Snapshot s = sample();
  EXPECT_TRUE(off.Save(&s));
  auto l = off.Load();
  ASSERT_TRUE(l);
  EXPECT_FALSE(*l);
  EXPECT_TRUE(off.Clear("x"));
  EXPECT_EQ(off.QuarantineMatch("x", "corrupt").value(), "");
}

TEST(Recovery, SaveLoadClear) {
  TempDir dir;
  // The "recovery" folder does not exist yet, so the first real Save has to create it. The calls
  // before that must succeed without creating anything.
  RecoveryStore store(dir / "recovery" / "pending_match.json");
  auto none = store.Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(store.Clear(""));
  EXPECT_TRUE(store.Save(nullptr));
  EXPECT_FALSE(fs::exists(store.path()));

  Snapshot s = sample();
  ASSERT_TRUE(store.Save(&s));
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, for the file here
  // and for the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "recovery").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto text = ReadFileOrEmpty(store.path());
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(text.rfind("{\"version\":1,\"saved_at\":\"", 0), 0u);
  auto env = base::ParseJSON(text, base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["saved_at"].AsText().back(), 'Z');

  auto back = store.Load();
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->Players, s.Players);

  // The two calls with a foreign uuid come first and must leave the file alone, since the matching
  // Clear after them needs something to remove.
  EXPECT_EQ(store.Clear("another").error().Text(), "refusing to clear a different recovery snapshot");
  EXPECT_TRUE(fs::exists(store.path()));
  EXPECT_EQ(store.QuarantineMatch("another", "finalize_failed").value(), "");
  EXPECT_TRUE(store.Clear(s.MatchUUID));
  EXPECT_FALSE(fs::exists(store.path()));
  // Only the file itself is in the folder: no temporary files left behind.
  EXPECT_TRUE(fs::is_empty(dir / "recovery"));
}

// Clearing after one's own save: the file still holding those bytes is removed; a
// file changed since (another match's, a damaged one) goes the way of a plain Clear.
TEST(Recovery, ClearAfterOwnSave) {
  // cleared means that Clear reported success, not that it deleted something: in the "removed"
  // case the file is gone already and the call still succeeds.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // what happens to the file after the save
    bool cleared;
    bool quarantined;
  };
  std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, true, false},
      {"another match",
       [](const fs::path& p) {
         // Both uuids are 36 characters long, so the new file can have the same size as the first.
         // The hash, and after it the decoded uuid, has to tell them apart.
         Snapshot other = sample("99999999-2222-4333-8444-555555555555");
         ASSERT_TRUE(RecoveryStore(p).Save(&other));
       },
       false, false},
      {"damaged", [](const fs::path& p) { WriteFileOrDie(p, "{not json"); }, false, true},
      {"removed", [](const fs::path& p) { fs::remove(p); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir / "pending_match.json";
    RecoveryStore store(path);
    Snapshot s = sample();
    RecoveryStore::Written written;
    ASSERT_TRUE(store.Save(&s, &written));
    EXPECT_EQ(written.size, ReadFileOrEmpty(path).size());
    c.change(path);
    auto st = store.Clear(s.MatchUUID, written);
    EXPECT_EQ(bool(st), c.cleared) << (st ? "" : st.error().Text());
    // The file stays only where Clear refused and moved nothing, which is "another match". In the
    // "damaged" case Clear fails as well, but the file has been renamed.
    EXPECT_EQ(fs::exists(path), !c.cleared && !c.quarantined);
    EXPECT_EQ(quarantined(dir.path()).size(), c.quarantined ? 1u : 0u);
    if (c.name == "another match") EXPECT_EQ(st.error().Text(), "refusing to clear a different recovery snapshot");
  }
}

TEST(Recovery, CorruptFilesAreQuarantined) {
  struct Case {
    const char* name;
    std::string content;
    std::string errorSuffix;  // text after the quarantine message, when any
  };
  // A valid identity for the cases that need one, so that they fail on the entry they are named
  // after and not on a missing uuid.
  const std::string ok = R"("match_uuid":"u","match_id":3)";
  // An empty suffix means that the error is the bare quarantine message. The last case, a text
  // ring_stage, gets past the null checks and fails in the decoder, so it has no detail either.
  const Case cases[] = {
      {"not json", "{", ""},
      {"version 2", R"({"version":2,"snapshot":{)" + ok + "}}", ""},
      {"no snapshot", R"({"version":1,"snapshot":null})", ""},
      {"match id 0", R"({"version":1,"snapshot":{"match_uuid":"u","match_id":0}})", ""},
      {"empty uuid", R"({"version":1,"snapshot":{"match_uuid":"","match_id":4}})", ""},
      {"null player", R"({"version":1,"snapshot":{)" + ok + R"(,"players":{"abc":null}}})",
       ": player \"abc\" is null"},
      {"null weapon",
       R"({"version":1,"snapshot":{)" + ok + R"(,"players":{"a":{"weapons":{"R-99":null}}}}})",
       ": player \"a\" weapon \"R-99\" is null"},
      {"null ring",
       R"({"version":1,"snapshot":{)" + ok + R"(,"players":{"a":{"rings":{"2":null}}}}})",
       ": player \"a\" ring stage 2 is null"},
      {"wrong type", R"({"version":1,"snapshot":{)" + ok + R"(,"ring_stage":"x"}})", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RecoveryStore store(dir / "pending_match.json");
    WriteFileOrDie(store.path(), c.content);
    auto l = store.Load();
    ASSERT_FALSE(l) << c.name;
    EXPECT_FALSE(fs::exists(store.path())) << c.name;
    // The name holds a time stamp that the test cannot predict. It is read from the folder and
    // then compared with the name given in the error.
    auto q = quarantined(dir.path());
    ASSERT_EQ(q.size(), 1u) << c.name;
    EXPECT_TRUE(q[0].starts_with("pending_match.json.")) << q[0];
    EXPECT_TRUE(q[0].ends_with(".corrupt.quarantine")) << q[0];
    EXPECT_EQ(l.error().Text(), "recovery snapshot quarantined as " + q[0] + c.errorSuffix)
        << c.name;
  }
}

TEST(Recovery, OversizedFileIsQuarantined) {
  TempDir dir;
  RecoveryStore store(dir / "pending_match.json");
  // One byte over the limit. The spaces are not valid JSON either, so the "oversized" ending
  // asserted below shows that the size is checked before the parsing.
  WriteFileOrDie(store.path(), std::string(kRecoveryMaxBytes + 1, ' '));
  auto l = store.Load();
  ASSERT_FALSE(l);
  auto q = quarantined(dir.path());
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].ends_with(".oversized.quarantine"));
}

TEST(Recovery, MissingMapsLoadEmpty) {
  TempDir dir;
  RecoveryStore store(dir / "pending_match.json");
  // Leaves out inventories and weapons and adds two members the store does not know. The absent
  // maps must come back empty and the extra members must do no harm.
  WriteFileOrDie(store.path(),
                 R"({"version":1,"saved_at":"x","extra":1,"snapshot":{"match_uuid":"u","match_id":3,)"
                 R"("players":{"a":{"nucleus_hash":"a","kills":2}},"unknown":true}})");
  auto l = store.Load();
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_TRUE(*l);
  EXPECT_TRUE((*l)->Inventories.empty());
  EXPECT_TRUE((*l)->Players["a"].Weapons.empty());
  EXPECT_EQ((*l)->Players["a"].Kills, 2);
}

TEST(Recovery, QuarantineMatchReasonFiltering) {
  // The literal with the invalid bytes is split because "\x80a" would be read as one hex escape.
  // Each invalid byte becomes one "_", and so does each whole character such as "é" or "レ".
  const std::pair<std::string, std::string> reasons[] = {
      {"finalize_failed", "finalize_failed"},
      {"match_missing", "match_missing"},
      {"a b/c", "a_b_c"},
      {"é-x", "_-x"},
      {"\x80" "a\xff", "_a_"},
      {"レ", "_"},
  };
  for (const auto& [reason, want] : reasons) {
    TempDir dir;
    RecoveryStore store(dir / "pending_match.json");
    Snapshot s = sample("u1");
    ASSERT_TRUE(store.Save(&s));
    auto p = store.QuarantineMatch("u1", reason);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_TRUE(p->ends_with("." + want + ".quarantine")) << *p;
    // pending_match.json.YYYYMMDDTHHMMSS.nnnnnnnnn.<reason>.quarantine
    std::string name = fs::path(*p).filename().string();
    // 26 is the stamp with the dot after it: 15 characters of date, T and time, a dot, 9 digits of
    // fraction, a dot. 11 is the length of ".quarantine".
    EXPECT_EQ(name.size(), std::string("pending_match.json.").size() + 26 + want.size() + 11);
    EXPECT_EQ(name[std::string("pending_match.json.").size() + 8], 'T');
    EXPECT_FALSE(fs::exists(store.path()));
  }
}

TEST(Recovery, FailedWriteKeepsOldFile) {
  TempDir dir;
  RecoveryStore store(dir / "pending_match.json");
  Snapshot s = sample();
  ASSERT_TRUE(store.Save(&s));
  std::string before = ReadFileOrEmpty(store.path());
  // A folder in the way of the target makes the final rename fail.
  RecoveryStore blocked(dir / "blocked");
  fs::create_directories(dir / "blocked" / "inner");
  EXPECT_FALSE(blocked.Save(&s));
  EXPECT_EQ(ReadFileOrEmpty(store.path()), before);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
}  // namespace velmora::matchstate
