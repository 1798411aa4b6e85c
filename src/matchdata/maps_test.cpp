// Game maps: the built-in table and its lookups, the saved mappings and the stored
// calibration on a real SQLite file.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "database/database.h"
#include "matchdata/maps.h"
#include "tests/support/testsupport.h"

namespace velmora::matchdata {
namespace {

// Checks by position, since the order of the table decides which prefix wins.
TEST(BuiltinMaps, FourteenEntriesFiringRangeAheadOfKingsCanyon) {
  auto table = builtinMaps();
  ASSERT_EQ(table.size(), 14u);
  EXPECT_EQ(table[0].display, "射撃訓練場");
  EXPECT_EQ(table[1].image, "mp_rr_canyonlands_hu_avt.png");
  EXPECT_EQ(table[13].display, "サンダードーム");
}

TEST(BuiltinMaps, AliasKeys) {
  EXPECT_EQ(normalizeMapAlias("World's Edge"), "worldsedge");
  EXPECT_EQ(normalizeMapAlias("Worlds Edge.png"), "worldsedge");
  EXPECT_EQ(normalizeMapAlias(" E-District "), "edistrict");
  EXPECT_EQ(normalizeMapAlias("World\u2019s_Edge"), "worldsedge");
  // The ending is cut only in lower case and before lower-casing, so ".PNG" stays in the key, and
  // the dot is not among the removed characters.
  EXPECT_EQ(normalizeMapAlias("Olympus.PNG"), "olympus.png");
}

TEST(BuiltinMaps, LookupByPrefixThenAlias) {
  struct Case {
    std::string name;
    std::string display;  // "" for no entry
  } cases[] = {
      {"mp_rr_canyonlands_staging_mu1", "射撃訓練場"},
      {"mp_rr_canyonlands_hu", "キングスキャニオン"},
      {"  MP_RR_OLYMPUS_MU2 ", "オリンパス"},
      {"Worlds Edge.png", "ワールズエッジ"},
      {"world's edge", "ワールズエッジ"},
      {"ワールズエッジ", "ワールズエッジ"},
      {"Skull Town", "スカルタウン"},
      {"", ""},
      {"   ", ""},
      {"mp_rr_nowhere", ""},
  };
  // The first three names are found by prefix, the next four by alias. A blank name stops before
  // either search, and "mp_rr_nowhere" passes through both without a match.
  for (const auto& c : cases) {
    const BuiltinMapEntry* e = lookupDefaultMapMapping(c.name);
    EXPECT_EQ(e ? std::string(e->display) : "", c.display) << c.name;
  }
}

// Each test gets its own database file and resource folder. Only "Worlds Edge.png" exists there,
// so the other built-in images count as missing.
class SavedMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(ctx_, (dir_.path() / "maps.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    folder_.resourceDir = (dir_.path() / "resources").string();
    std::filesystem::create_directories(dir_.path() / "resources" / "maps");
    testing::WriteFileOrDie(dir_.path() / "resources" / "maps" / "Worlds Edge.png", "png");
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then runs on.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(ctx_, sql)) << sql; }

  base::Context ctx_ = base::Context::Background();
  // Declared before db_, so the database handle is released before the folder that holds its file.
  testing::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  MapFolder folder_;
};

// mp_b is stored for two matches but listed once. B_upper comes first because upper-case letters
// have lower byte values than lower-case ones. The null recorder means no held match is added.
TEST_F(SavedMaps, KnownNamesLeaveOutUnknownAndBlankInByteOrder) {
  Exec("INSERT INTO matches (match_uuid, map, start_timestamp) VALUES ('u1', 'mp_b', 1), ('u2', 'Unknown', 2), "
       "('u3', '', 3), ('u4', 'UNKNOWN', 4), ('u5', 'mp_b', 5), ('u6', 'B_upper', 6)");
  Exec("INSERT INTO map_mappings (game_map_name, display_map_name) VALUES ('mp_a', 'A'), ('unknown', 'x')");
  auto names = knownMapNames(ctx_, *db_, nullptr);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"B_upper", "mp_a", "mp_b"}));
}

TEST_F(SavedMaps, ResolutionManualBeatsDefaultAndMissingImagesBlankTheDefault) {
  auto none = resolveMapMapping(ctx_, db_.get(), folder_, "mp_rr_olympus_mu2");
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.mapping.defaultImage, "");  // Olympus.png is not in the folder
  EXPECT_EQ(none.mapping.display(), "オリンパス");
  EXPECT_EQ(none.mapping.source(), "default");
  // With no folder configured the file cannot be checked, so the same map now yields its image
  // name.
  EXPECT_EQ(resolveMapMapping(ctx_, db_.get(), MapFolder{}, "mp_rr_olympus_mu2").mapping.image(), "Olympus.png");

  // The blanks around the name are stored as given and disappear on reading. The empty display
  // name leaves the built-in one in force, yet one manual field suffices for the source "manual".
  ASSERT_TRUE(storeMapMapping(ctx_, *db_, "mp_rr_desertlands_mu4", " own.png ", ""));
  auto manual = resolveMapMapping(ctx_, db_.get(), folder_, "mp_rr_desertlands_mu4");
  EXPECT_EQ(manual.mapping.image(), "own.png");
  EXPECT_EQ(manual.mapping.defaultImage, "Worlds Edge.png");
  EXPECT_EQ(manual.mapping.display(), "ワールズエッジ");
  EXPECT_EQ(manual.mapping.source(), "manual");

  // A calibrated row survives a reset; a row whose affine_d is null reads as uncalibrated.
  ASSERT_TRUE(saveMapCalibration(ctx_, *db_, "mp_rr_desertlands_mu4", MapAffine{1, 0, 0, 0, 1, 0}, "[]").value_or(false));
  // The calibration just saved set affine_a to 1, so the reset keeps the row and only blanks its
  // manual values. The row is still saved, but the source goes back to "default".
  ASSERT_TRUE(resetMapMapping(ctx_, *db_, "mp_rr_desertlands_mu4"));
  auto reset = resolveMapMapping(ctx_, db_.get(), folder_, "mp_rr_desertlands_mu4");
  EXPECT_TRUE(reset.mapping.saved);
  EXPECT_TRUE(reset.mapping.affine.has_value());
  EXPECT_EQ(reset.mapping.source(), "default");
  // One NULL among the six coefficients is enough to lose the whole transform.
  Exec("UPDATE map_mappings SET affine_d = NULL");
  EXPECT_FALSE(resolveMapMapping(ctx_, db_.get(), folder_, "mp_rr_desertlands_mu4").mapping.affine.has_value());

  // Without a calibration a reset removes the row.
  ASSERT_TRUE(storeMapMapping(ctx_, *db_, "mp_rr_olympus_mu2", "", "Oly"));
  // This row has neither coefficients nor points, so the reset deletes it.
  ASSERT_TRUE(resetMapMapping(ctx_, *db_, "mp_rr_olympus_mu2"));
  EXPECT_FALSE(resolveMapMapping(ctx_, db_.get(), folder_, "mp_rr_olympus_mu2").mapping.saved);
  // A map without built-in entry and without row gets no calibration.
  EXPECT_EQ(saveMapCalibration(ctx_, *db_, "custom", MapAffine{}, "[]").value_or(true), false);
}

// A missing value and an infinite one are both refused; five good values do not make a partial
// transform.
TEST(MapCalibrationInput, StoredAffineNeedsSixFiniteValues) {
  EXPECT_TRUE(storedMapAffine({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}).has_value());
  EXPECT_FALSE(storedMapAffine({1.0, 2.0, 3.0, std::nullopt, 5.0, 6.0}).has_value());
  EXPECT_FALSE(storedMapAffine({1.0, 2.0, 3.0, 4.0, 5.0, std::numeric_limits<double>::infinity()}).has_value());
}

}  // namespace
}  // namespace velmora::matchdata
