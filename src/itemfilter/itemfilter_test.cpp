/*
 * Exercises the keyword rules, name cleaning, the embedded default assets and the Manager against
 * fixed expected results. The pure functions are checked from literal names. Each Manager test
 * works in its own temporary directory and compares file text byte for byte, because creating a
 * Manager already writes its file. The assets are also checked against the code, so a changed
 * keyword rule, file layout or name list has to be changed together with its counterparts.
 */
#include "itemfilter/itemfilter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/assets.h"
#include "base/json.h"
#include "tests/support/testsupport.h"

namespace velmora::itemfilter {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::TempDir;
using velmora::testing::WriteFileOrDie;

using velmora::testing::J;

TEST(ItemFilterTest, DefaultCategories) {
  struct Case {
    const char* name;
    const char* category;
  };
  // Several names share a word but differ in category: "ショットガンボルト" is an attachment while "ボルトSMG"
  // is a weapon, so reordering the keyword rules can break a row here. The "(Level 3)" row shows
  // that a level mark does not disturb the default, and the empty name falls through to "other".
  const Case cases[] = {
      {"シールドセル", "recovery"},          {"大きいシールドセルです", "recovery"},
      {"R-301カービン", "weapon"},          {"謎の物体", "other"},
      {"エクスプローシブアロー", "ammo"},   {"ショットガンボルト", "attachment"},
      {"ボルトSMG", "weapon"},              {"カタール格闘", "weapon"},
      {"ARCADE", "weapon"},                  {"MRVNの右腕", "equipment"},
      {"リング", "environment"},             {"アークスネア", "ability"},
      {"シールドセル (Level 3)", "recovery"}, {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultCategory(c.name), c.category) << c.name;
  EXPECT_TRUE(DefaultIsCandidate("シールドセル"));
  // "other" is a candidate category, so a name that no rule knows can earn item points until the
  // operator overrides it.
  EXPECT_TRUE(DefaultIsCandidate("謎の物体"));
  EXPECT_FALSE(DefaultIsCandidate("R-301カービン"));
}

TEST(ItemFilterTest, Clean) {
  EXPECT_EQ(Clean("  Wingman (Level 3) "), "Wingman");
  EXPECT_EQ(Clean("ウィングマン（level 2）"), "ウィングマン");
  // The word matches in any letter case, the number may have several digits, and tabs or line
  // feeds may stand before and inside the brackets.
  EXPECT_EQ(Clean("Wingman\t(  lEvEl\n12  )"), "Wingman");
  // The mark counts only at the very end; one trailing letter keeps the whole name.
  EXPECT_EQ(Clean("Wingman (Level 3)x"), "Wingman (Level 3)x");
  EXPECT_EQ(Clean("Wingman (Lvl 3)"), "Wingman (Lvl 3)");
  // The brackets need not be of the same width: a full-width opening one pairs with an ASCII
  // closing one.
  EXPECT_EQ(Clean("Wingman（Level 3)"), "Wingman");
}

TEST(ItemFilterTest, EmbeddedDefaultsMatchTheKeywordRulesAndTheFileLayout) {
  auto asset = base::Asset("config_defaults/item_filter_settings.json");
  ASSERT_TRUE(asset);
  auto parsed = base::ParseJSON(*asset, base::NumberMode::Double);
  ASSERT_TRUE(parsed);
  const base::Map& cls = (*parsed)["classifications"].AsMap();
  EXPECT_EQ(cls.size(), 124u);
  std::map<std::string, int> counts;
  Classifications asMap;
  for (const auto& [name, cat] : cls) {
    EXPECT_EQ(DefaultCategory(name), cat.AsText()) << name;
    counts[cat.AsText()]++;
    asMap[name] = cat.AsText();
  }
  // The nine counts add up to the 124 above. "other" is absent, so every shipped name is matched
  // by a keyword rule.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"weapon", 59}, {"attachment", 18}, {"ability", 12},
                                                {"equipment", 11}, {"ammo", 8}, {"recovery", 6},
                                                {"environment", 4}, {"grenade", 3}, {"survival", 3}}));
  // The asset must equal the rendered text exactly, so an edit to it has to keep Render's key
  // order, indentation and missing final line feed.
  EXPECT_EQ(Manager::Render("1.0.0", asMap), *asset);

  // The two name lists hold exactly the same names, CRLF-ended and in code point order.
  std::set<std::string> listed;
  for (const char* file : {"config_defaults/weapon_names.txt", "config_defaults/item_names.txt"}) {
    auto text = base::Asset(file);
    ASSERT_TRUE(text) << file;
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t end = text->find("\r\n", pos);
      // The last name needs its CRLF too; text left after the final line end fails here.
      ASSERT_NE(end, std::string::npos) << file;
      names.emplace_back(text->substr(pos, end - pos));
      pos = end + 2;
    }
    // std::string compares bytes, and for UTF-8 that gives the same order as code points.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << file;
    listed.insert(names.begin(), names.end());
  }
  std::set<std::string> keys;
  for (const auto& [name, cat] : cls) keys.insert(name);
  // Only the union of both lists has to match, so a name added to either list also needs a
  // classification, and the reverse.
  EXPECT_EQ(listed, keys);
}

TEST(ItemFilterTest, MissingFileIsSavedWithDefaults) {
  TempDir dir;
  // "cfg" does not exist yet, so New has to create the parent directory as well.
  fs::path path = dir / "cfg" / "item_filter_settings.json";
  auto m = Manager::New(path);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(path), "{\n  \"version\": \"1.0.0\",\n  \"classifications\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ItemFilterTest, LoadCleansAndDropsBadEntries) {
  TempDir dir;
  fs::path path = dir / "item_filter_settings.json";
  // Only "Wingman (Level 2)" and "Cell" survive. Loading matches category keys exactly, so
  // "grenade " with its space and "Weapon" are dropped, as are the blank name and the unknown
  // member "extra". The version is kept as it was.
  WriteFileOrDie(path, R"j({"version":"2.0","extra":1,"classifications":{"Wingman (Level 2)":"grenade",
      "Bad":"grenade ","Caps":"Weapon","  ":"other","Cell":"recovery"}})j");
  auto m = Manager::New(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(ReadFileOrEmpty(path),
            "{\n  \"version\": \"2.0\",\n  \"classifications\": {\n    \"Cell\": \"recovery\",\n"
            "    \"Wingman\": \"grenade\"\n  }\n}");
  // The override was stored from a Level 2 name and is found from a Level 3 one, since both clean
  // to "Wingman".
  EXPECT_EQ((*m)->Category("Wingman (Level 3)"), "grenade");
  EXPECT_TRUE((*m)->IsCandidate("Wingman"));
  EXPECT_EQ((*m)->Category("Bad"), "other");
}

TEST(ItemFilterTest, UndecodableFileIsSetAsideBeforeDefaultsAreSaved) {
  // A wrong JSON type in "classifications" or "version", or a top level that is no object,
  // condemns the whole file. An unknown category text, by contrast, costs only its own entry.
  for (const char* content : {"not json", R"({"classifications":{"a":5}})", R"({"version":3})", "[1]"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    fs::path path = dir / "item_filter_settings.json";
    WriteFileOrDie(path, content);
    auto m = Manager::New(path);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(ReadFileOrEmpty(path), "{\n  \"version\": \"1.0.0\",\n  \"classifications\": {}\n}");
    std::vector<fs::path> aside;
    // The end of the name depends on the local time, so only the fixed prefix is compared.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("item_filter_settings.json.corrupt-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFileOrEmpty(aside[0]), content);
  }
}

TEST(ItemFilterTest, UpdateAndSettings) {
  TempDir dir;
  fs::path path = dir / "item_filter_settings.json";
  auto m = Manager::New(path);
  ASSERT_TRUE(m);
  Manager& mgr = **m;
  EXPECT_FALSE(mgr.IsCandidate("R-301カービン"));
  // The first name is stored without its level mark. The unknown keys for "x" and "y" are skipped
  // and do not make the update fail.
  auto r = mgr.Update(J(R"j({"R-301カービン (Level 1)":"grenade","x":"Weapon","y":"nonsense"})j"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(mgr.IsCandidate("R-301カービン"));
  EXPECT_EQ(base::WriteJSON((*r)["classifications"]), R"({"R-301カービン":"grenade"})");
  EXPECT_EQ(base::WriteJSON((*r)["categories"]["weapon"]), R"({"item_point_candidate":false,"label":"武器"})");
  EXPECT_EQ((*r)["version"].AsText(), "1.0.0");
  EXPECT_EQ((*r)["categories"].AsMap().size(), 10u);
  for (const char* removal : {R"({"R-301カービン":""})", R"({"R-301カービン":"  "})", R"({"R-301カービン":null})"}) {
    // The override is put back before each removal, so each form is tested against one that
    // exists. Afterwards the default "weapon" applies again, which is no candidate.
    ASSERT_TRUE(mgr.Update(J(R"({"R-301カービン":"grenade"})")));
    ASSERT_TRUE(mgr.Update(J(removal)));
    EXPECT_FALSE(mgr.IsCandidate("R-301カービン")) << removal;
  }
  // An unknown or wrongly cased key leaves an existing override alone.
  ASSERT_TRUE(mgr.Update(J(R"({"Cell":"grenade"})")));
  ASSERT_TRUE(mgr.Update(J(R"({"Cell":"Recovery"})")));
  EXPECT_EQ(mgr.Category("Cell"), "grenade");
  // The change is on disk.
  ASSERT_TRUE(mgr.Update(J(R"({"Cell":" recovery "})")));
  // A second Manager on the same path knows only what the file holds, so it proves the save.
  auto again = Manager::New(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Category("Cell"), "recovery");
  auto test = mgr.CandidateTest();
  EXPECT_TRUE(test("Cell"));
}

TEST(ItemFilterTest, BuildItems) {
  TempDir dir;
  auto m = Manager::New(dir / "item_filter_settings.json");
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Update(J(R"({"ウィングマン":"weapon"})")));
  // Both spellings of ウィングマン merge into one row whose sources also include "filter", from the
  // override set above. The blank name gives no row. Rows follow the category key, not the label:
  // "other", "recovery", "weapon".
  auto items = (*m)->BuildItems({"ウィングマン (Level 2)", "シールドセル", " "}, {"ウィングマン"}, {"_meta"});
  EXPECT_EQ(base::WriteJSON(base::Value(items)),
            R"([{"category":"other","category_label":"その他","item_point_candidate":true,"name":"_meta",)"
            R"("sources":["configured"]},{"category":"recovery","category_label":"回復","item_point_candidate":true,)"
            R"("name":"シールドセル","sources":["inventory"]},{"category":"weapon","category_label":"武器",)"
            R"("item_point_candidate":false,"name":"ウィングマン","sources":["filter","inventory","weapon_log"]}])");
}

}  // namespace
}  // namespace velmora::itemfilter
