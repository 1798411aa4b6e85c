/*
 * Checks the playlist mode decoder on small hand-written texts, then on the default file, which
 * has to survive decoding and encoding unchanged.
 */
#include "appconfig/playlist_modes.h"

#include <gtest/gtest.h>

#include "base/assets.h"

namespace velmora::appconfig {
namespace {

TEST(PlaylistModes, DecodeAcceptsAnyLetterCase) {
  auto modes = decodePlaylistModes(
      R"([{"MODE_NAME":"a","Maps":[{"map_name":"m","PlayList_Name":"p","x":1}],"extra":true}])");
  ASSERT_TRUE(modes.has_value());
  ASSERT_EQ(modes->size(), 1u);
  EXPECT_EQ((*modes)[0].ModeName, "a");
  ASSERT_EQ((*modes)[0].Maps.size(), 1u);
  EXPECT_EQ((*modes)[0].Maps[0].MapName, "m");
  EXPECT_EQ((*modes)[0].Maps[0].PlaylistName, "p");
  // Each text fails in its own way: an object for the list, a number for a mode, a number for a
  // name, an object for the maps, an unclosed list, and empty text, which is not JSON.
  for (auto bad : {"{}", "[1]", R"([{"mode_name":3}])", R"([{"maps":{}}])", "[", ""})
    EXPECT_FALSE(decodePlaylistModes(bad).has_value()) << bad;
  EXPECT_TRUE(decodePlaylistModes("null").has_value());
}

TEST(PlaylistModes, DefaultFileRoundTrips) {
  auto text = base::Asset("config_defaults/playlist_modes.json");
  ASSERT_TRUE(text.has_value());
  auto modes = decodePlaylistModes(*text);
  ASSERT_TRUE(modes.has_value());
  ASSERT_EQ(modes->size(), 2u);
  EXPECT_EQ((*modes)[0].ModeName, "バトロワ：トリオ");
  EXPECT_EQ((*modes)[1].Maps[5].PlaylistName, "duo_can_hu_cm");
  // Comparing the full text pins indentation, member order and the final line feed, so the default
  // file must be stored exactly as the encoder writes it.
  EXPECT_EQ(encodePlaylistModes(*modes), std::string(*text));

  // Every mode, map and playlist of the shipped list, in order.
  const std::string maps[] = {"World's Edge", "Storm Point", "Broken Moon", "E-District", "Olympus",
                              "Kings Canyon"};
  const std::string trios[] = {"des_hu_cm", "tropic_mu2_cm", "moon_cm", "district_cm", "oly_mu3_cm", "can_hu_cm"};
  std::vector<PlaylistMode> want(2);
  want[0].ModeName = "バトロワ：トリオ";
  want[1].ModeName = "バトロワ：デュオ";
  for (size_t i = 0; i < 6; ++i) {
    want[0].Maps.push_back({maps[i], trios[i]});
    // At i = 5 this gives "duo_can_hu_cm", the name checked above.
    want[1].Maps.push_back({maps[i], "duo_" + trios[i]});
  }
  EXPECT_EQ(std::string(*text), encodePlaylistModes(want));
}

}  // namespace
}  // namespace velmora::appconfig
