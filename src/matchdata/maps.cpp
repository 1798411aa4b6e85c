#include "matchdata/maps.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "matchdata/rows.h"
#include "matchstate/session.h"

namespace velmora::matchdata {

using base::List;
using base::Map;
using base::Value;

// ---- Built-in maps -------------------------------------------------------------

std::span<const BuiltinMapEntry> builtinMaps() {
  static const std::vector<BuiltinMapEntry> table = {
      {{"mp_rr_canyonlands_staging"}, {"Firing Range", "射撃訓練場"}, "", "射撃訓練場"},
      {{"mp_rr_canyonlands"}, {"Kings Canyon", "キングスキャニオン"}, "mp_rr_canyonlands_hu_avt.png", "キングスキャニオン"},
      {{"mp_rr_desertlands"}, {"World's Edge", "Worlds Edge", "ワールズエッジ"}, "Worlds Edge.png", "ワールズエッジ"},
      {{"mp_rr_olympus"}, {"Olympus", "オリンパス"}, "Olympus.png", "オリンパス"},
      {{"mp_rr_tropic_island"}, {"Storm Point", "ストームポイント"}, "Storm Point.png", "ストームポイント"},
      {{"mp_rr_divided_moon"}, {"Broken Moon", "ブロークンムーン"}, "Broken Moon.png", "ブロークンムーン"},
      {{"mp_rr_district"}, {"E-District", "Eディストリクト", "E-ディストリクト"}, "E-District.png", "E-ディストリクト"},
      {{"mp_rr_arena_skygarden"}, {"Encore", "アンコール"}, "Encore.png", "アンコール"},
      {{"mp_rr_arena_habitat"}, {"Habitat 4", "Habitat", "ハビタット4"}, "Habitat 4.png", "ハビタット4"},
      {{"mp_rr_aqueduct"}, {"Overflow", "オーバーフロー"}, "Overflow.png", "オーバーフロー"},
      {{"mp_rr_party_crasher"}, {"Party Crasher", "パーティークラッシャー"}, "Party Crasher.png", "パーティークラッシャー"},
      {{"mp_rr_arena_phase_runner"}, {"Phase Runner", "フェーズランナー"}, "Phase Runner.png", "フェーズランナー"},
      {{"mp_rr_freedm_skulltown"}, {"Skulltown", "Skull Town", "スカルタウン"}, "", "スカルタウン"},
      {{"mp_rr_thunderdome"}, {"Thunderdome", "サンダードーム"}, "", "サンダードーム"},
  };
  return table;
}

std::string normalizeMapAlias(std::string_view name) {
  std::string s = base::TrimSpace(name);
  if (s.ends_with(".png")) s.resize(s.size() - 4);
  s = base::ToLowerUnicode(s);
  for (std::string_view drop : {" ", "_", "-", "'", "\u2019"}) s = base::ReplaceAll(s, drop, "");
  return s;
}

const BuiltinMapEntry* lookupDefaultMapMapping(std::string_view gameMapName) {
  const std::string n = base::ToLowerUnicode(base::TrimSpace(gameMapName));
  if (n.empty()) return nullptr;
  for (const auto& entry : builtinMaps())
    for (std::string_view prefix : entry.prefixes)
      if (n.starts_with(prefix)) return &entry;
  const std::string key = normalizeMapAlias(gameMapName);
  for (const auto& entry : builtinMaps())
    for (std::string_view alias : entry.aliases)
      if (normalizeMapAlias(alias) == key) return &entry;
  return nullptr;
}

}  // namespace velmora::matchdata
