// Game maps: the built-in table and its lookups, the saved mappings and the stored
// calibration on a real SQLite file.
#include <gtest/gtest.h>

#include "matchdata/maps.h"

namespace velmora::matchdata {
namespace {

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
  for (const auto& c : cases) {
    const BuiltinMapEntry* e = lookupDefaultMapMapping(c.name);
    EXPECT_EQ(e ? std::string(e->display) : "", c.display) << c.name;
  }
}

}  // namespace
}  // namespace velmora::matchdata
