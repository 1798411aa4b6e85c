/*
 * Checks the calculator against real files in temporary folders: creation, repair, merging,
 * reloading, failed writes and concurrent use. Most tests plant a file or let creation write one,
 * act through the public methods, then compare three things: the settings in memory, the text on
 * disk and any files moved aside. Comparing memory and disk separately matters because a failed
 * step has to leave both as they were.
 */
#include "points/calculator.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "tests/support/testsupport.h"

namespace velmora::points {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::TempDir;
using velmora::testing::WriteFileOrDie;

using velmora::testing::J;

// Files beside the settings file whose names begin with "point_settings.json.".
std::vector<fs::path> asideFiles(const fs::path& dir) {
  // The trailing dot in the prefix keeps point_settings.json itself out of the list. The result is
  // sorted because directory iteration has no fixed order.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("point_settings.json.", 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CalculatorTest, MissingFileIsCreatedWithDefaults) {
  TempDir dir;
  // The config folder does not exist yet, so this also covers the folder creation in
  // writeSettings.
  fs::path path = dir / "config" / "point_settings.json";
  auto calc = Calculator::NewCalculator(path);
  ASSERT_TRUE(calc) << calc.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(path), EncodeSettings(DefaultSettings(), {.indent = true}));
  EXPECT_NE(ReadFileOrEmpty(path).back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = (*calc)->Recovery();
  EXPECT_TRUE(rec.RemovedFields.empty());
  EXPECT_FALSE(rec.ResetToDefaults);
  EXPECT_EQ(rec.OriginalPath, "");
}

TEST(CalculatorTest, UnsupportedMemberIsStrippedAndSetAside) {
  TempDir dir;
  fs::path path = dir / "point_settings.json";
  const std::string original = R"({"basic_points":{"kill":120},"legacy":true})";
  WriteFileOrDie(path, original);
  auto calc = Calculator::NewCalculator(path);
  ASSERT_TRUE(calc) << calc.error().Text();
  auto rec = (*calc)->Recovery();
  // The removed path is dotted from the document's root name, while the reason below names only
  // the member.
  EXPECT_EQ(rec.RemovedFields, std::vector<std::string>{"point_settings.legacy"});
  EXPECT_FALSE(rec.ResetToDefaults);
  EXPECT_EQ(rec.Reason, "point_settings contains unsupported fields: legacy");
  EXPECT_EQ((*calc)->Settings().Basic.Kill, 120);
  auto aside = asideFiles(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].string(), rec.OriginalPath);
  std::string name = aside[0].filename().string();
  // "point_settings.json.unsupported-YYYYMMDD-HHMMSS"
  ASSERT_EQ(name.size(), std::string("point_settings.json.unsupported-").size() + 15) << name;
  EXPECT_EQ(name.rfind("point_settings.json.unsupported-", 0), 0u);
  EXPECT_EQ(ReadFileOrEmpty(aside[0]), original);
  auto written = decodeSettings(ReadFileOrEmpty(path));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Basic.Kill, 120);
}

TEST(CalculatorTest, UnusableFilesAreSetAsideAsCorruptWithoutOverwritingEarlierOnes) {
  // "not json" and "null" give no map to prune. In the fourth text legacy can be pruned, but
  // "many" still fails the decode, so the repair is dropped and RemovedFields stays empty. The
  // last has no unknown member, so 1.5 leads straight to the defaults.
  const std::vector<std::string> contents = {
      "", "not json", "null", R"({"legacy":1,"basic_points":{"kill":"many"}})", R"({"basic_points":{"kill":1.5}})"};
  TempDir dir;
  fs::path path = dir / "point_settings.json";
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(contents[i]);
    // Each round overwrites the defaults that the previous round's creation wrote, while the files
    // moved aside pile up in the same folder.
    WriteFileOrDie(path, contents[i]);
    auto calc = Calculator::NewCalculator(path);
    ASSERT_TRUE(calc) << calc.error().Text();
    auto rec = (*calc)->Recovery();
    EXPECT_TRUE(rec.ResetToDefaults);
    EXPECT_TRUE(rec.RemovedFields.empty());
    EXPECT_FALSE(rec.Reason.empty());
    EXPECT_NE(rec.OriginalPath.find(".corrupt-"), std::string::npos);
    EXPECT_EQ(ReadFileOrEmpty(rec.OriginalPath), contents[i]);
    EXPECT_EQ((*calc)->Settings(), DefaultSettings());
    EXPECT_EQ(ReadFileOrEmpty(path), EncodeSettings(DefaultSettings(), {.indent = true}));
    // Every earlier aside file is still there (within one second the names collide).
    EXPECT_EQ(asideFiles(dir.path()).size(), i + 1);
  }
  // Every original content survives in some aside file.
  std::vector<std::string> kept;
  for (const auto& p : asideFiles(dir.path())) kept.push_back(ReadFileOrEmpty(p));
  for (const auto& c : contents) EXPECT_NE(std::find(kept.begin(), kept.end(), c), kept.end()) << c;
}

TEST(CalculatorTest, RecoveryReasonForOutOfRange) {
  TempDir dir;
  fs::path path = dir / "point_settings.json";
  WriteFileOrDie(path, R"({"legacy":1,"basic_points":{"kill":2000000000}})");
  auto calc = Calculator::NewCalculator(path);
  ASSERT_TRUE(calc);
  auto rec = (*calc)->Recovery();
  // The reason comes from the first decode, which stops at the unknown member. The kill value of
  // 2000000000 only shows up when the pruned document is decoded again, and that turns the repair
  // into a reset.
  EXPECT_EQ(rec.Reason, "point_settings contains unsupported fields: legacy");
  EXPECT_TRUE(rec.ResetToDefaults);
  EXPECT_NE(rec.OriginalPath.find(".corrupt-"), std::string::npos);
}

TEST(CalculatorTest, PositivePenaltyIsNegatedInMemoryButFileKeptUntilWritten) {
  TempDir dir;
  fs::path path = dir / "point_settings.json";
  const std::string text = R"({"penalty_points":{"death":50}})";
  WriteFileOrDie(path, text);
  auto calc = Calculator::NewCalculator(path);
  ASSERT_TRUE(calc);
  // The sign changes while decoding, from 50 to -50, and creation does not write back a file that
  // decodes. Hence the text on disk still says 50.
  EXPECT_EQ((*calc)->Settings().Penalties.Death, -50);
  EXPECT_EQ(ReadFileOrEmpty(path), text);
  // The patch names only kill, yet the whole merged document is written, which brings the -50 to
  // disk as well. The text "120" is accepted as the number 120.
  ASSERT_TRUE((*calc)->Update(J(R"({"basic_points":{"kill":"120"}})")));
  auto onDisk = decodeSettings(ReadFileOrEmpty(path));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Penalties.Death, -50);
  EXPECT_EQ(onDisk->Basic.Kill, 120);
  EXPECT_EQ((*calc)->Settings().Basic.Kill, 120);
}

TEST(CalculatorTest, FailedUpdateChangesNothing) {
  TempDir dir;
  fs::path path = dir / "point_settings.json";
  auto calc = Calculator::NewCalculator(path);
  ASSERT_TRUE(calc);
  std::string before = ReadFileOrEmpty(path);
  // A valid kill of 5 sits beside the unknown member to show that a patch is taken whole or not at
  // all.
  auto st = (*calc)->Update(J(R"({"basic_points":{"kill":5},"oops":1})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "point_settings contains unsupported fields: oops");
  EXPECT_EQ(ReadFileOrEmpty(path), before);
  EXPECT_EQ((*calc)->Settings(), DefaultSettings());
}

TEST(CalculatorTest, FailedWriteLeavesSettingsUnchanged) {
  TempDir dir;
  fs::path sub = dir / "cfg";
  fs::path path = sub / "point_settings.json";
  auto calc = Calculator::NewCalculator(path);
  ASSERT_TRUE(calc);
  // The folder is replaced by a plain file: no write can succeed.
  fs::rename(sub, dir / "moved");
  // A plain file in the folder's place stops root too, which removing write permission would not.
  WriteFileOrDie(sub, "");
  auto st = (*calc)->Update(J(R"({"basic_points":{"kill":5}})"));
  ASSERT_FALSE(st);
  // 100 is the default kill. The merge to 5 had succeeded before the write failed, so this proves
  // that data_ is assigned only after the write.
  EXPECT_EQ((*calc)->Settings().Basic.Kill, 100);
  ASSERT_FALSE((*calc)->Reset());
}

TEST(CalculatorTest, ReloadAndReset) {
  TempDir dir;
  fs::path path = dir / "point_settings.json";
  auto calc = Calculator::NewCalculator(path);
  ASSERT_TRUE(calc);
  ASSERT_TRUE((*calc)->Update(J(R"({"basic_points":{"kill":7}})")));
  // A reload of a file with an unknown member fails and keeps the settings; the file is
  // not moved.
  WriteFileOrDie(path, R"({"basic_points":{"kill":9},"x":1})");
  // Creation would prune x and keep 9, but Reload passes no byte buffer and never calls
  // recoverFile, so it only reports the error.
  auto st = (*calc)->Reload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "point_settings contains unsupported fields: x");
  // 7 comes from the earlier Update; 9 would mean the rejected file was used, and 100 that the
  // defaults were.
  EXPECT_EQ((*calc)->Settings().Basic.Kill, 7);
  EXPECT_TRUE(asideFiles(dir.path()).empty());
  // A deleted file comes back with the defaults.
  fs::remove(path);
  // Unlike an invalid file, a missing one is no error: reloadLocked writes the defaults and
  // succeeds.
  ASSERT_TRUE((*calc)->Reload());
  EXPECT_EQ((*calc)->Settings(), DefaultSettings());
  EXPECT_EQ(ReadFileOrEmpty(path), EncodeSettings(DefaultSettings(), {.indent = true}));
  ASSERT_TRUE((*calc)->Update(J(R"({"basic_points":{"kill":8}})")));
  ASSERT_TRUE((*calc)->Reset());
  EXPECT_EQ((*calc)->Settings(), DefaultSettings());
  EXPECT_EQ(ReadFileOrEmpty(path), EncodeSettings(DefaultSettings(), {.indent = true}));
}

TEST(CalculatorTest, SettingsAreDeepCopies) {
  TempDir dir;
  auto calc = Calculator::NewCalculator(dir / "point_settings.json");
  ASSERT_TRUE(calc);
  ASSERT_TRUE((*calc)->Update(J(R"({"item_points":{"items":{"Syringe":2}}})")));
  Settings copy = (*calc)->Settings();
  // One existing key is changed and one is added, so a map shared with the calculator would show
  // up as 99 or as an extra Cell in the second copy.
  copy.ItemPoints.Items["Syringe"] = base::Value(int64_t{99});
  copy.ItemPoints.Items["Cell"] = base::Value(int64_t{1});
  Settings again = (*calc)->Settings();
  EXPECT_EQ(base::WriteJSON(base::Value(again.ItemPoints.Items)), R"({"Syringe":2})");
}

// Readers never see a document that is not on disk or a half-applied one.
TEST(CalculatorTest, ConcurrentReadersAndWriters) {
  TempDir dir;
  auto calc = Calculator::NewCalculator(dir / "point_settings.json");
  ASSERT_TRUE(calc);
  Calculator& c = **calc;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done) {
        // A kill of 100 is let through because it belongs to the starting defaults, which need not
        // have equal values. The updates use only 1 to 40, so they never produce it.
        Settings s = c.Settings();
        // Every update sets kill and assist to the same value.
        if (s.Basic.Kill != 100 && s.Basic.Kill != s.Basic.Assist) torn++;
      }
    });
  // Doubled braces are literal in the format string: for 7 the patch is
  // {"basic_points":{"kill":7,"assist":7}}.
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(c.Update(J(fmt::format(R"({{"basic_points":{{"kill":{0},"assist":{0}}}}})", i))));
  done = true;
  // Joining first makes the count of torn reads final and ends all use of c by the readers.
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  auto onDisk = decodeSettings(ReadFileOrEmpty(dir / "point_settings.json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Basic.Kill, 40);
  EXPECT_EQ(c.Settings().Basic.Assist, 40);
}

TEST(CalculatorTest, UnreadableFileFailsCreation) {
  TempDir dir;
  fs::path path = dir / "point_settings.json";
  // The path exists, so it does not count as missing, and the read error lacks the kind that leads
  // to recoverFile. Creation therefore fails instead of moving the folder aside.
  fs::create_directory(path);  // a folder where the file should be cannot be read
  auto calc = Calculator::NewCalculator(path);
  EXPECT_FALSE(calc);
}

}  // namespace
}  // namespace velmora::points
