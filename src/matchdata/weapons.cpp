/*
 * Holds the fixed table of weapon aliases and turns it into an SQL CASE expression.
 * canonicalWeaponSQL loops over weaponAliases once, on its first call, and keeps the finished text
 * and arguments for later calls, so a query gets the same folding as code that reads the table.
 */
#include "matchdata/weapons.h"

namespace velmora::matchdata {

const std::map<std::string, std::string>& weaponAliases() {
  // Keys must be trimmed and lower case, because the SQL compares them with LOWER(TRIM(...)).
  // Several keys may share a name: mp_weapon_autopistol and mp_weapon_autopistol_fusion both give
  // RE-45.
  static const std::map<std::string, std::string> kAliases = {
      {"eva-8オート", "EVA-8"},
      {"mp_ability_conduit_shield_mines", "エネルギーバリケード"},
      {"mp_ability_spike_strip", "スパイクストリップ"},
      {"mp_weapon_alternator_smg", "オルタネーター"},
      {"mp_weapon_arc_bolt", "アークスネア"},
      {"mp_weapon_auto_hemlok", "ヘムロック"},
      {"mp_weapon_autopistol", "RE-45"},
      {"mp_weapon_autopistol_fusion", "RE-45"},
      {"mp_weapon_car", "C.A.R."},
      {"mp_weapon_defender", "チャージライフル"},
      {"mp_weapon_dmr", "ロングボウ"},
      {"mp_weapon_doubletake", "トリプルテイク"},
      {"mp_weapon_dragon_lmg", "ランページ"},
      {"mp_weapon_energy_ar", "ハボック"},
      {"mp_weapon_energy_shotgun", "ピースキーパー"},
      {"mp_weapon_esaw", "ディヴォーション"},
      {"mp_weapon_frag_grenade", "フラググレネード"},
      {"mp_weapon_g2", "G7スカウト"},
      {"mp_weapon_hemlok", "ヘムロック"},
      {"mp_weapon_incap_shield", "ノックダウンシールド"},
      {"mp_weapon_lmg", "スピットファイア"},
      {"mp_weapon_mastiff", "マスティフ"},
      {"mp_weapon_melee_survival", "格闘"},
      {"mp_weapon_nemesis", "ネメシス"},
      {"mp_weapon_pdw", "プラウラー"},
      {"mp_weapon_r97", "R-99"},
      {"mp_weapon_riot_drill", "ライオットドリル"},
      {"mp_weapon_rspn101", "R-301"},
      {"mp_weapon_semipistol", "P2020"},
      {"mp_weapon_sentinel", "センチネル"},
      {"mp_weapon_shotgun", "EVA-8"},
      {"mp_weapon_shotgun_pistol", "モザンビーク"},
      {"mp_weapon_sonar_dart", "ソナーダート"},
      {"mp_weapon_vinson", "フラットライン"},
      {"mp_weapon_volt_smg", "ボルト"},
      {"mp_weapon_wingman", "ウィングマン"},
  };
  return kAliases;
}

const SQLExpr& canonicalWeaponSQL() {
  static const SQLExpr kExpr = [] {
    SQLExpr e;
    e.text = "CASE LOWER(TRIM(ws.weapon))";
    // std::map walks its keys in byte order.
    for (const auto& [key, name] : weaponAliases()) {
      e.text += " WHEN ? THEN ?";
      // The key must be bound before the name, matching WHEN ? THEN ?; the 36 entries give 72
      // arguments.
      e.args.emplace_back(key);
      e.args.emplace_back(name);
    }
    e.text += " ELSE ws.weapon END";
    return e;
  }();
  return kExpr;
}

}  // namespace velmora::matchdata
