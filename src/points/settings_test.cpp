/*
 * Pins the settings functions to exact texts: canonical JSON, validation messages and the dotted
 * paths that pruning returns. JSON literals pass through J into loose values, then through
 * ParseSettings or settingsFromMap, and the results are checked as fields or as encoded text.
 * Refusals that need just a patch and a message sit in one parameterised table; cases with
 * generated input, a base document or a round trip have tests of their own.
 */
#include "points/settings.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

#include <cmath>

#include "base/json.h"

namespace velmora::points {
namespace {

using velmora::testing::J;

// Compared byte for byte, so member order and indentation count. An empty item or weapon map is
// left out, an empty placement or ring map is written as {}, and an unset minimum is written as
// null. A changed default must be changed here too.
const char* kDefaultIndented = R"({
  "version": "1.0.0",
  "enabled": true,
  "basic_points": {
    "kill": 100,
    "assist": 50,
    "knockdown": 25,
    "damage_per_point": 100,
    "damage_multiplier": 1,
    "revive": 30,
    "respawn": 20
  },
  "penalty_points": {
    "death": -50,
    "knocked": -10,
    "early_quit": -100,
    "self_damage": -5,
    "team_damage": -20,
    "suicide": -75
  },
  "item_points": {
    "enabled": false
  },
  "weapon_points": {
    "enabled": false
  },
  "limits": {
    "team_kill_limit": {
      "enabled": false,
      "max_kills": 5
    },
    "player_kill_limit": {
      "enabled": false,
      "max_kills": 5
    },
    "assist_limit": {
      "enabled": false,
      "max_assists": 10
    },
    "damage_limit": {
      "enabled": false,
      "max_damage": 3000
    },
    "min_total_points": null
  },
  "placement_points": {
    "enabled": false,
    "points_by_placement": {}
  },
  "ring_multipliers": {
    "enabled": false,
    "multipliers": {}
  }
})";

// ParseSettings answers a null value with the defaults, and {} merges nothing over them, so both
// give the same document. The text "null" is refused because decodeSettings demands an object; the
// shortcut for null belongs to ParseSettings.
TEST(SettingsTest, DefaultDocumentCanonicalForm) {
  EXPECT_EQ(EncodeSettings(DefaultSettings(), {.indent = true}), kDefaultIndented);
  auto parsed = ParseSettings(base::Value());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, DefaultSettings());
  auto fromNullText = decodeSettings("null");
  ASSERT_FALSE(fromNullText);
  EXPECT_EQ(fromNullText.error().Text(), "point_settings must be an object");
  auto empty = ParseSettings(J("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DefaultSettings());
}

// One refused document. The message is the whole expected text, so a patch with several faults
// must name the one whose check comes first.
struct BadCase {
  const char* patch;
  const char* message;
};

class SettingsValidationTest : public ::testing::TestWithParam<BadCase> {};

// The fatal assertion must come first: if a patch is wrongly accepted, r holds no error to read.
TEST_P(SettingsValidationTest, ExactMessage) {
  auto r = ParseSettings(J(GetParam().patch));
  ASSERT_FALSE(r) << GetParam().patch;
  EXPECT_EQ(r.error().Text(), GetParam().message);
}

// Builds the text of a JSON object with n numbered members, counting from 1: prefix "item", n = 2
// and value "1" give {"item1":1,"item2":1}. The value is inserted as it stands, so it must already
// be valid JSON. With n = 0 the result is {}.
std::string many(const char* prefix, int n, bool quotedKeys, const char* value) {
  std::string s = "{";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += ",";
    s += fmt::format("\"{}{}\":{}", prefix, i, value);
  }
  return s + "}";
}

const std::string k101Placements =
    R"({"placement_points":{"points_by_placement":)" + many("", 101, true, "1") + "}}";
// Stages count from 0, which many cannot do, hence the loop. The 33 keys run from "0" to "32", and
// "32" is itself outside the range; the message expected in CountLimits thus shows that the entry
// count is checked before that key.
const std::string k33Rings = [] {
  std::string s = R"({"ring_multipliers":{"multipliers":{)";
  for (int i = 0; i < 33; ++i) s += fmt::format("{}\"{}\":1", i ? "," : "", i);
  return s + "}}}";
}();
const std::string k2001Items = R"({"item_points":{"items":)" + many("item", 2001, true, "1") + "}}";

// Neighbouring rows often differ in one detail that selects another message. Text "NaN" is read as
// a number that is not finite, while "1e400" is too large for a double and counts as not numeric.
// The two ambiguous weapon names are reported in byte order, not in the order of the patch. Raw
// strings holding "Wingman (Level 2)" need the delimiter j, since the )" inside would end a plain
// raw string.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsValidationTest,
    ::testing::Values(
        BadCase{"[]", "decode point settings: cannot read a JSON list as an object"},
        BadCase{R"({"zeta":1,"alpha":2})", "point_settings contains unsupported fields: alpha, zeta"},
        BadCase{R"({"version":""})", "point_settings.version must be a 1-32 character string"},
        BadCase{R"({"version":5})", "point_settings.version must be a 1-32 character string"},
        BadCase{R"({"version":null})", "point_settings.version must be a 1-32 character string"},
        BadCase{R"({"version":"123456789012345678901234567890123"})",
                "point_settings.version must be a 1-32 character string"},
        BadCase{R"({"enabled":"yes"})", "point_settings.enabled must be true or false"},
        BadCase{R"({"basic_points":[]})", "point_settings.basic_points must be an object"},
        BadCase{R"({"basic_points":{"kills":1}})", "point_settings.basic_points contains unsupported fields: kills"},
        BadCase{R"({"basic_points":{"kill":1.5}})", "point_settings.basic_points.kill must be an integer"},
        BadCase{R"({"basic_points":{"kill":true}})", "point_settings.basic_points.kill must be numeric"},
        BadCase{R"({"basic_points":{"kill":"abc"}})", "point_settings.basic_points.kill must be numeric"},
        BadCase{R"({"basic_points":{"kill":"NaN"}})", "point_settings.basic_points.kill must be finite"},
        BadCase{R"({"basic_points":{"kill":" -Infinity "}})", "point_settings.basic_points.kill must be finite"},
        BadCase{R"({"basic_points":{"kill":"1e400"}})", "point_settings.basic_points.kill must be numeric"},
        BadCase{R"({"basic_points":{"kill":1000000001}})",
                "point_settings.basic_points.kill must be between -1e+09 and 1e+09"},
        BadCase{R"({"basic_points":{"damage_per_point":-1}})",
                "point_settings.basic_points.damage_per_point must be between 0 and 1e+09"},
        BadCase{R"({"basic_points":{"damage_multiplier":1000.5}})",
                "point_settings.basic_points.damage_multiplier must be between -1000 and 1000"},
        // The named members are checked in document order, whatever the byte order.
        BadCase{R"({"basic_points":{"respawn":"x","kill":"y"}})", "point_settings.basic_points.kill must be numeric"},
        BadCase{R"({"penalty_points":{"death":null}})", "point_settings.penalty_points.death must be numeric"},
        BadCase{R"({"penalty_points":{"suicide":-2000000000}})",
                "point_settings.penalty_points.suicide must be between -1e+09 and 1e+09"},
        BadCase{R"({"item_points":{"enabled":1}})", "point_settings.item_points.enabled must be true or false"},
        BadCase{R"({"item_points":{"specific_weapons":{}}})",
                "point_settings.item_points contains unsupported fields: specific_weapons"},
        BadCase{R"({"item_points":{"items":[]}})", "point_settings.item_points.items must be an object"},
        BadCase{R"({"item_points":{"items":{"Syringe":{"kill_bonus":1}}}})",
                "point_settings.item_points.items.Syringe contains unsupported fields: kill_bonus"},
        BadCase{R"({"item_points":{"items":{"Syringe":{}}}})", "point_settings.item_points.items.Syringe has no point value"},
        BadCase{R"({"item_points":{"items":{"_note":{"a":1}}}})",
                "point_settings.item_points.items._note metadata must be a scalar value"},
        BadCase{R"({"item_points":{"items":{"":1}}})", "point_settings.item_points.items names must contain 1-256 characters"},
        BadCase{R"({"item_points":{"items":{"Cell":[1]}}})", "point_settings.item_points.items.Cell must be numeric"},
        BadCase{R"({"weapon_points":{"specific_weapons":{"Wingman":{"kill_bonus":null}}}})",
                "point_settings.weapon_points.specific_weapons.Wingman.kill_bonus must be numeric"},
        BadCase{R"j({"weapon_points":{"specific_weapons":{"Wingman (Level 2)":5,"Wingman":3}}})j",
                R"j(point_settings.weapon_points.specific_weapons contains ambiguous names "Wingman" and "Wingman (Level 2)" after normalization)j"},
        BadCase{R"j({"weapon_points":{"specific_weapons":{"(Level 2)":5}}})j",
                "point_settings.weapon_points.specific_weapons names must not be blank after normalization"},
        BadCase{R"({"limits":{"team_kill_limit":{"max_assists":1}}})",
                "point_settings.limits.team_kill_limit contains unsupported fields: max_assists"},
        BadCase{R"({"limits":{"assist_limit":{"enabled":"on"}}})",
                "point_settings.limits.assist_limit.enabled must be true or false"},
        BadCase{R"({"limits":{"damage_limit":{"max_damage":-1}}})",
                "point_settings.limits.damage_limit.max_damage must be between 0 and 1e+09"},
        BadCase{R"({"limits":{"damage_limit":5}})", "point_settings.limits.damage_limit must be an object"},
        BadCase{R"({"limits":{"min_total_points":"x"}})", "point_settings.limits.min_total_points must be numeric"},
        BadCase{R"({"placement_points":{"points_by_placement":{"0":1}}})",
                "point_settings.placement_points.points_by_placement.0 must be a placement of 1 or greater"},
        BadCase{R"({"placement_points":{"points_by_placement":{"01":1}}})",
                "point_settings.placement_points.points_by_placement.01 must be a placement of 1 or greater"},
        BadCase{R"({"placement_points":{"points_by_placement":{"+1":1}}})",
                "point_settings.placement_points.points_by_placement.+1 must be a placement of 1 or greater"},
        BadCase{R"({"placement_points":{"points_by_placement":{"1":2.5}}})",
                "point_settings.placement_points.points_by_placement.1 must be an integer"},
        BadCase{R"({"ring_multipliers":{"multipliers":{"32":1}}})",
                "point_settings.ring_multipliers.multipliers.32 must be a ring stage from 0 to 31"},
        BadCase{R"({"ring_multipliers":{"multipliers":{"-1":1}}})",
                "point_settings.ring_multipliers.multipliers.-1 must be a ring stage from 0 to 31"},
        BadCase{R"({"ring_multipliers":{"multipliers":{"3":-1001}}})",
                "point_settings.ring_multipliers.multipliers.3 must be between -1000 and 1000"}));

// Each refused input is one past its maximum: 101 placements, 33 stages, 2001 items and a name of
// 257 characters. The last check stands exactly on the name limit and must succeed.
TEST(SettingsTest, CountLimits) {
  auto r = ParseSettings(J(k101Placements));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "point_settings.placement_points.points_by_placement supports at most 100 entries");
  r = ParseSettings(J(k33Rings));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "point_settings.ring_multipliers.multipliers supports at most 32 entries");
  r = ParseSettings(J(k2001Items));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "point_settings.item_points.items supports at most 2000 entries");
  std::string longName(257, 'a');
  // Doubled braces in the format string stand for single ones; the one plain {} takes the name.
  r = ParseSettings(J(fmt::format(R"({{"item_points":{{"items":{{"{}":1}}}}}})", longName)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "point_settings.item_points.items names must contain 1-256 characters");
  // 256 code points of three bytes each are fine.
  std::string wide;
  // The name grows to 768 bytes, so a check that counted bytes would refuse it.
  for (int i = 0; i < 256; ++i) wide += "炎";
  EXPECT_TRUE(ParseSettings(J(fmt::format(R"({{"item_points":{{"items":{{"{}":1}}}}}})", wide))));
}

// JSON has no spelling for NaN, so the value is built from maps instead of parsed text. It fails
// while ParseSettings encodes its argument, before the field checks that answer the text "NaN"
// with "must be finite".
TEST(SettingsTest, NonFiniteValueIsRefusedWhenEncoding) {
  base::Map basic{{"kill", std::nan("")}};
  auto r = ParseSettings(base::Map{{"basic_points", basic}});
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the beginning, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(r.error().Text().rfind("encode point settings: ", 0), 0u) << r.error().Text();
}

// Accepted loose input is stored in one strict form. Numeric text may carry spaces, a plus sign or
// an exponent: " 1e2 " becomes 100 and "+50" becomes 50. A version of blanks falls back to the
// default, unlike the empty string, which the table expects to be refused.
TEST(SettingsTest, AcceptedValuesAreConvertedAndNormalised) {
  auto r = ParseSettings(J(R"({
    "version": "   ",
    "basic_points": {"kill": "12", "assist": " 1e2 ", "damage_multiplier": 1.25, "damage_per_point": "+50"},
    "penalty_points": {"death": 50, "knocked": 0, "suicide": -30},
    "ring_multipliers": {"enabled": true, "multipliers": {"3": 1.5, "0": "0.5"}},
    "placement_points": {"enabled": true, "points_by_placement": {"1": "100", "10": 5}},
    "item_points": {"enabled": true, "items": {"_comment": "x", "_n": null, "_b": true, "Syringe": {"points": "3"}}},
    "limits": {"min_total_points": -50, "team_kill_limit": {"enabled": true, "max_kills": 0}}
  })"));
  ASSERT_TRUE(r) << r.error().Text();
  const Settings& s = *r;
  EXPECT_EQ(s.Version, "1.0.0");
  EXPECT_EQ(s.Basic.Kill, 12);
  EXPECT_EQ(s.Basic.Assist, 100);
  EXPECT_EQ(s.Basic.DamageMultiplier, 1.25);
  EXPECT_EQ(s.Basic.DamagePerPoint, 50);
  // A positive penalty is negated, so 50 becomes -50, while 0 and -30 stay. EarlyQuit is not in
  // the input and keeps its default.
  EXPECT_EQ(s.Penalties.Death, -50);
  EXPECT_EQ(s.Penalties.Knocked, 0);
  EXPECT_EQ(s.Penalties.Suicide, -30);
  EXPECT_EQ(s.Penalties.EarlyQuit, -100);
  EXPECT_EQ(s.Limits.MinTotalPoints, -50);
  // Map entries come out in byte order whatever the input order: "Syringe" precedes "_b" because S
  // is 0x53 and _ is 0x5F, and stage "0" precedes "3" although it was given second.
  EXPECT_EQ(EncodeSettings(s),
            R"({"version":"1.0.0","enabled":true,"basic_points":{"kill":12,"assist":100,"knockdown":25,)"
            R"("damage_per_point":50,"damage_multiplier":1.25,"revive":30,"respawn":20},"penalty_points":)"
            R"({"death":-50,"knocked":0,"early_quit":-100,"self_damage":-5,"team_damage":-20,"suicide":-30},)"
            R"("item_points":{"enabled":true,"items":{"Syringe":{"points":3},"_b":true,"_comment":"x","_n":null}},)"
            R"("weapon_points":{"enabled":false},"limits":{"team_kill_limit":{"enabled":true,"max_kills":0},)"
            R"("player_kill_limit":{"enabled":false,"max_kills":5},"assist_limit":{"enabled":false,"max_assists":10},)"
            R"("damage_limit":{"enabled":false,"max_damage":3000},"min_total_points":-50},"placement_points":)"
            R"({"enabled":true,"points_by_placement":{"1":100,"10":5}},"ring_multipliers":{"enabled":true,)"
            R"("multipliers":{"0":0.5,"3":1.5}}})");
}

// Zero is a real maximum, different from an absent one. If the encoder dropped zeros as empty,
// decodeSettings would merge the text over the defaults and bring back 5, 5, 10 and 3000.
TEST(SettingsTest, LimitMaximumZeroSurvivesWriteAndRead) {
  auto r = ParseSettings(J(R"({"limits":{"team_kill_limit":{"max_kills":0},"player_kill_limit":{"max_kills":0},
      "assist_limit":{"max_assists":0},"damage_limit":{"max_damage":0}}})"));
  ASSERT_TRUE(r);
  auto back = decodeSettings(EncodeSettings(*r, {.indent = true}));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Limits.TeamKillLimit.MaxKills, 0);
  EXPECT_EQ(back->Limits.PlayerKillLimit.MaxKills, 0);
  EXPECT_EQ(back->Limits.AssistLimit.MaxAssists, 0);
  EXPECT_EQ(back->Limits.DamageLimit.MaxDamage, 0);
}

// Sections merge member by member, but a named entry is replaced as a unit: Wingman goes from
// points 5 and kill_bonus 2 to kill_bonus 3 alone. Null deletes R-99, placement 2 and ring stage 1
// and clears the minimum. For a name beginning with an underscore null is a legal value, so _m
// stays and holds null.
TEST(SettingsTest, PatchMergeReplacesEntriesWholeAndDeletesNulls) {
  // The variable shares its name with the namespace; base::Value below still compiles because a
  // name before :: is looked up only among namespaces, types and templates.
  auto base = ParseSettings(J(R"({
    "weapon_points": {"enabled": true, "specific_weapons": {"Wingman": {"points": 5, "kill_bonus": 2}, "R-99": 4, "_m": 1}},
    "placement_points": {"points_by_placement": {"1": 10, "2": 5}},
    "ring_multipliers": {"multipliers": {"1": 1.1}},
    "limits": {"min_total_points": 3}
  })"));
  ASSERT_TRUE(base);
  base::Value patch = J(R"({
    "basic_points": {"kill": 150},
    "weapon_points": {"specific_weapons": {"Wingman": {"kill_bonus": 3}, "R-99": null, "_m": null}},
    "placement_points": {"points_by_placement": {"2": null}},
    "ring_multipliers": {"multipliers": {"1": null}},
    "limits": {"min_total_points": null}
  })");
  base::Value patchCopy = patch;
  auto merged = settingsFromMap(patch, *base);
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(patch, patchCopy);
  EXPECT_EQ(merged->Basic.Kill, 150);
  EXPECT_EQ(merged->Basic.Assist, 50);
  EXPECT_TRUE(merged->WeaponPoints.Enabled);
  EXPECT_EQ(base::WriteJSON(base::Value(merged->WeaponPoints.Weapons)), R"({"Wingman":{"kill_bonus":3},"_m":null})");
  EXPECT_EQ(base::WriteJSON(base::Value(merged->PlacementPoints.PointsByPlacement)), R"({"1":10})");
  EXPECT_TRUE(merged->RingMultipliers.Multipliers.empty());
  EXPECT_FALSE(merged->Limits.MinTotalPoints.has_value());
  // The base is untouched.
  EXPECT_EQ(base->Basic.Kill, 100);
  // R-99 is still among the three, so its deletion took place on a copy.
  EXPECT_EQ(base->WeaponPoints.Weapons.size(), 3u);
  // A failing patch changes nothing and reports the check.
  auto notObject = settingsFromMap(J("[1]"), *base);
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().Text(), "point_settings must be an object");
  auto bad = settingsFromMap(J(R"({"basic_points":{"kill":150},"bogus":1})"), *base);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "point_settings contains unsupported fields: bogus");
}

// Pruning judges names, not values. It goes down into single limits and weapon entries, and
// max_kills is removed from assist_limit because each limit has its own set of members. Values
// that ParseSettings would refuse stay: the 5 in place of an object and the placement key "0".
TEST(SettingsTest, PruneUnknownSettings) {
  base::Value doc = J(R"({"extra":1,"basic_points":{"kill":1,"bonus":2},
     "weapon_points":{"enabled":true,"junk":1,"specific_weapons":{"W":{"points":1,"x":2}}},
     "limits":{"assist_limit":{"enabled":true,"max_kills":3}},
     "placement_points":{"points_by_placement":{"0":1}},"penalty_points":5})");
  auto removed = pruneUnknownSettings(doc);
  EXPECT_EQ(removed, (std::vector<std::string>{"point_settings.basic_points.bonus", "point_settings.extra",
                                               "point_settings.limits.assist_limit.max_kills",
                                               "point_settings.weapon_points.junk",
                                               "point_settings.weapon_points.specific_weapons.W.x"}));
  EXPECT_EQ(base::WriteJSON(doc),
            R"({"basic_points":{"kill":1},"limits":{"assist_limit":{"enabled":true}},"penalty_points":5,)"
            R"("placement_points":{"points_by_placement":{"0":1}},"weapon_points":{"enabled":true,)"
            R"("specific_weapons":{"W":{"points":1}}}})");
}

// The level mark is recognised in either case, with full-width brackets and without a space before
// the number, and trimming covers the ideographic space U+3000. A mark needs digits, so "(Level)"
// stays. One call removes one mark. A name that is nothing but a mark becomes empty, which
// validation refuses as blank.
TEST(SettingsTest, NormalizeName) {
  EXPECT_EQ(normalizeName("R-301 Carbine (Level 3)"), "R-301 Carbine");
  EXPECT_EQ(normalizeName("R-301 Carbine（level 3）"), "R-301 Carbine");
  EXPECT_EQ(normalizeName("\u3000 ウィングマン (LEVEL12)  "), "ウィングマン");
  EXPECT_EQ(normalizeName("Wingman (Level)"), "Wingman (Level)");
  EXPECT_EQ(normalizeName("Wingman (Level 2) (Level 3)"), "Wingman (Level 2)");
  EXPECT_EQ(normalizeName("(Level 1)"), "");
}

}  // namespace
}  // namespace velmora::points
