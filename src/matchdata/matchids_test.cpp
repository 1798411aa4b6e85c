/*
 * Runs both id readers over tables of inputs and compares the outcome as one string, either the
 * JSON of the ids or the error text. The size limit is tested from both sides, with 1000 and with
 * 1001 distinct ids.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "matchdata/matchids.h"
#include "tests/support/testsupport.h"

namespace velmora::matchdata {
namespace {

// Folds success and failure into one string, so a table row needs a single expected value; the ids
// go through a base::List because the JSON writer is given a base::Value.
std::string Ids(const base::Result<std::vector<int64_t>>& r) {
  if (!r) return "error: " + r.error().Text();
  base::List l(r->begin(), r->end());
  return base::WriteJSON(base::Value(l));
}

TEST(MatchIDs, QueryCommaList) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "[]"},
      {"  ", "[]"},
      {"3,3,5", "[3,5]"},
      {" 5 , 3 ,5", "[5,3]"},
      {"+7", "[7]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(queryMatchIDs(c.text)), c.want) << c.text;

  std::string thousand, thousandOne;
  for (int i = 1; i <= 1000; ++i) thousand += (i > 1 ? "," : "") + std::to_string(i);
  // The added number is valid and new, so the part count alone makes this text fail.
  thousandOne = thousand + ",1001";
  EXPECT_TRUE(queryMatchIDs(thousand));
  EXPECT_EQ(queryMatchIDs(thousand)->size(), 1000u);
  // The texts 3,,5 and 3, hold an empty part, and the long run of nines is beyond the int64_t
  // range.
  for (const std::string& bad : {std::string("3,,5"), std::string("3,"), std::string("0"), std::string("-4"),
                                 std::string("1.5"), std::string("abc"), std::string("99999999999999999999"),
                                 thousandOne})
    EXPECT_FALSE(queryMatchIDs(bad)) << bad;
}

TEST(MatchIDs, BodyList) {
  using testing::J;
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({})", "[]"},
      {R"({"match_ids":null})", "[]"},
      {R"({"match_ids":[]})", "[]"},
      {R"({"match_ids":[3,3,"4"]})", "[3,4]"},
      {R"({"match_ids":[" 12 ","7",12]})", "[12,7]"},
      {R"({"match_ids":5})", "error: match_ids は数値のリストで指定してください"},
      {R"({"match_ids":"1,2"})", "error: match_ids は数値のリストで指定してください"},
      {R"({"match_ids":{"a":1}})", "error: match_ids は数値のリストで指定してください"},
      {R"({"match_ids":[1.5]})", "error: match_ids は正の整数のリストで指定してください"},
      {R"({"match_ids":[1.0]})", "error: match_ids は正の整数のリストで指定してください"},
      {R"({"match_ids":[1e2]})", "error: match_ids は正の整数のリストで指定してください"},
      {R"({"match_ids":[0]})", "error: match_ids は正の整数のリストで指定してください"},
      {R"({"match_ids":[-2]})", "error: match_ids は正の整数のリストで指定してください"},
      {R"({"match_ids":["x"]})", "error: match_ids は正の整数のリストで指定してください"},
      {R"({"match_ids":[true]})", "error: match_ids は正の整数のリストで指定してください"},
      {R"({"match_ids":[null]})", "error: match_ids は正の整数のリストで指定してください"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(bodyMatchIDs(J(c.body).AsMap())), c.want) << c.body;

  // The list is built one over the limit and then shortened by one, so the same elements fail at
  // 1001 and pass at 1000.
  base::List many;
  for (int i = 1; i <= 1001; ++i) many.emplace_back(base::Number{std::to_string(i)});
  EXPECT_EQ(Ids(bodyMatchIDs(base::Map{{"match_ids", many}})), "error: match_ids が多すぎます");
  many.pop_back();
  EXPECT_EQ(bodyMatchIDs(base::Map{{"match_ids", many}})->size(), 1000u);
}

}  // namespace
}  // namespace velmora::matchdata
