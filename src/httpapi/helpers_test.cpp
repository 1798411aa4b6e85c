/*
 * Checks the reply writers, request readers and value conversions against fixed inputs, using
 * Request and Reply objects in memory without a server. The tables pin down where similar
 * conversions differ, such as trimming, fractions and overflow, so a change that makes two of them
 * agree fails here. Failed rows are named by their input, wanted text or index. The file test
 * works in a temporary folder and reads permission bits with stat, so it needs a POSIX system.
 */
#include "httpapi/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/timeutil.h"
#include "tests/support/testsupport.h"

namespace velmora::httpapi {
namespace {

using base::Map;
using base::Number;
using base::Value;

// NaN is unequal to itself, so a result that should be NaN is tested with isnan and not with
// EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Sets no body_lease, so bodyParseLimit takes its branch without a budget and these short bodies
// get the floor as their limit.
Request WithBody(std::string body) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// Pins which of the two texts a bad body gets. White space around null does not change its answer,
// and a second value after a complete object spoils the whole body.
TEST(ReadJSONObject, Table) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {"{}", ""},
      {" {\"a\": 1} \n", ""},
      {"[]", "Invalid JSON body"},
      {"", "Invalid JSON body"},
      {"\"text\"", "Invalid JSON body"},
      {"12", "Invalid JSON body"},
      {"null", "JSON body must be an object"},
      {"  null  ", "JSON body must be an object"},
      {"{}{}", "Invalid JSON body"},
      {"{} x", "Invalid JSON body"},
      {"{\"a\":", "Invalid JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = readJSONObject(WithBody(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // The numbers are compared as text: reading them as floats would lose the final zero of 12.50
  // and the form of 1e3.
  auto nums = readJSONObject(WithBody(R"({"a": 12.50, "b": -0, "c": 1e3})"));
  ASSERT_TRUE(nums);
  EXPECT_EQ(member(*nums, "a"), Value(Number{"12.50"}));
  EXPECT_EQ(member(*nums, "b"), Value(Number{"-0"}));
  EXPECT_EQ(member(*nums, "c"), Value(Number{"1e3"}));

  Request cut = WithBody("");
  // The transport's own message must not come through; the caller sees the fixed text instead.
  cut.body_error = base::Error("http: request body too large");
  auto e = readJSONObject(cut);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Invalid JSON body");
}

// Leading zeros and a plus sign are accepted in a path id, a leading space is not. INT64_MAX is
// the largest id that reads; one more gives nullopt.
TEST(PathAndQuery, Table) {
  struct PCase {
    std::string text;
    std::optional<int64_t> want;
  } pcases[] = {{"007", 7}, {"42", 42}, {"+5", 5}, {"0", std::nullopt}, {"-3", std::nullopt},
                {"abc", std::nullopt}, {"", std::nullopt}, {"9223372036854775807", INT64_MAX},
                {"9223372036854775808", std::nullopt}, {" 5", std::nullopt}};
  for (const auto& c : pcases) {
    Request r;
    r.SetPathValue("match_id", c.text);
    EXPECT_EQ(pathInt64(r, "match_id"), c.want) << c.text;
  }
  // With default 50 and range 1 to 200, readable numbers are clamped and unreadable ones give 50.
  // %2B7 decodes to +7, and of two limits the first counts.
  struct QCase {
    std::string query;
    int64_t want;
  } qcases[] = {{"", 50}, {"limit=0", 1}, {"limit=999", 200}, {"limit=abc", 50}, {"limit=120", 120},
                {"limit=-5", 1}, {"limit=%2B7", 7}, {"limit=7&limit=9", 7}, {"limit=99999999999999999999", 50}};
  for (const auto& c : qcases) {
    Request r;
    r.raw_query = c.query;
    EXPECT_EQ(boundedQueryInt(r, "limit", 50, 1, 200), c.want) << c.query;
  }
}

// A count of zero or less gives NULL, so that "IN (NULL)" stays valid SQL and matches no row.
TEST(Placeholders, Table) {
  EXPECT_EQ(placeholders(0), "NULL");
  EXPECT_EQ(placeholders(-2), "NULL");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
}

// Strings are trimmed but a Number keeps its text, space included. Floats switch to an exponent at
// the small and large ends: 0.0001 stays plain and 0.00001 becomes 1e-05. Bytes print as a list of
// their values, 104 and 105 for "hi".
TEST(TextOrEmpty, Table) {
  base::TimePoint t = base::FromUnixSeconds(1775034300);  // 2026-04-01 09:05:00 UTC
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), ""},
      {Value("  hi \n"), "hi"},
      {Value(Number{" 12.50"}), " 12.50"},
      {Value(int64_t{-12}), "-12"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(1e6), "1e+06"},
      {Value(123456.0), "123456"},
      {Value(0.00001), "1e-05"},
      {Value(0.0001), "0.0001"},
      {Value(2.5), "2.5"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(base::Time{t, true}), "2026-04-01 09:05:00 +0000 UTC"},
      {Value(base::List{Value(1), Value("a")}), "[1 a]"},
      {Value(base::Bytes{"hi"}), "[104 105]"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOrEmpty(c.v), c.want) << c.want;
}

// Text out of range gives the nearest int64 limit together with ok false, so a caller must look at
// ok before using n. Floats pass only when whole and in range: 2.0 reads as 2, while 2.5 and 1e19
// give 0 and false. A Number must be plain digits, so 1.0 and 1e3 fail although both are whole.
TEST(ParseInteger, Table) {
  struct Case {
    Value v;
    int64_t n;
    bool ok;
  } cases[] = {
      {Value(" 42 "), 42, true},
      {Value("-7"), -7, true},
      {Value("1.0"), 0, false},
      {Value("99999999999999999999"), INT64_MAX, false},
      {Value("-99999999999999999999"), INT64_MIN, false},
      {Value(Number{"12"}), 12, true},
      {Value(Number{"1.0"}), 0, false},
      {Value(Number{"1e3"}), 0, false},
      {Value(int64_t{5}), 5, true},
      {Value(2.0), 2, true},
      {Value(2.5), 0, false},
      {Value(kNaN), 0, false},
      {Value(kInf), 0, false},
      {Value(1e19), 0, false},
      {Value(true), 0, false},
      {Value(base::Bytes{"1"}), 0, false},
      {Value(), 0, false},
      {Value(base::List{}), 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [n, ok] = parseInteger(cases[i].v);
    EXPECT_EQ(n, cases[i].n) << i;
    EXPECT_EQ(ok, cases[i].ok) << i;
  }
}

// Words are read without regard to case or outer spaces. The Number "1" is read like the text "1",
// but an int64 or a float of the same value is not a boolean here.
TEST(ParseBoolean, Table) {
  struct Case {
    Value v;
    bool b, ok;
  } cases[] = {
      {Value(" Yes "), true, true}, {Value("on"), true, true},   {Value("1"), true, true},
      {Value("TRUE"), true, true},  {Value("off"), false, true}, {Value("No"), false, true},
      {Value("0"), false, true},    {Value("2"), false, false},  {Value("enabled"), false, false},
      {Value(Number{"1"}), true, true}, {Value(Number{"0"}), false, true}, {Value(Number{"1.0"}), false, false},
      {Value(int64_t{1}), false, false}, {Value(1.0), false, false}, {Value(true), true, true},
      {Value(false), false, true},  {Value(), false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [b, ok] = parseBoolean(cases[i].v);
    EXPECT_EQ(b, cases[i].b) << i;
    EXPECT_EQ(ok, cases[i].ok) << i;
  }
  // The second argument decides when the value does not read: "maybe" gives 1 or 0 by it, and
  // int64 1 gives 0 because parseBoolean refuses it.
  EXPECT_EQ(boolInteger(Value("yes"), false), 1);
  EXPECT_EQ(boolInteger(Value("maybe"), true), 1);
  EXPECT_EQ(boolInteger(Value("maybe"), false), 0);
  EXPECT_EQ(boolInteger(Value(int64_t{1}), false), 0);
}

// Unlike parseBoolean, this one goes by numbers and not words: "yes" gives the default, "2" and -1
// are true, " 0 " is false. A fraction such as 0.5 also gives the default.
TEST(BooleanDefault, Table) {
  EXPECT_FALSE(booleanDefault(Value("yes"), false));
  EXPECT_TRUE(booleanDefault(Value("yes"), true));
  EXPECT_TRUE(booleanDefault(Value("2"), false));
  EXPECT_FALSE(booleanDefault(Value(" 0 "), true));
  EXPECT_TRUE(booleanDefault(Value(Number{"3"}), false));
  EXPECT_TRUE(booleanDefault(Value(int64_t{-1}), false));
  EXPECT_FALSE(booleanDefault(Value(int64_t{0}), true));
  EXPECT_TRUE(booleanDefault(Value(4.0), false));
  EXPECT_TRUE(booleanDefault(Value(0.5), true));
  EXPECT_FALSE(booleanDefault(Value(0.5), false));
  EXPECT_TRUE(booleanDefault(Value(true), false));
  EXPECT_TRUE(booleanDefault(Value(base::Bytes{"1"}), true));
  EXPECT_FALSE(booleanDefault(Value(), false));
}

TEST(IntegerConversions, Table) {
  struct Case {
    Value v;
    int64_t i64;      // int64Value
    int64_t any;      // anyInt
    int64_t iface;    // interfaceInt64 value
    bool iface_ok;
  } cases[] = {
      {Value("12"), 12, 12, 12, true},
      {Value(" 12"), 0, 0, 0, false},
      {Value("abc"), 0, 0, 0, false},
      {Value("99999999999999999999"), INT64_MAX, INT64_MAX, INT64_MAX, false},
      {Value(Number{"12"}), 12, 0, 0, false},
      {Value(Number{"12.5"}), 0, 0, 0, false},
      {Value(int64_t{-4}), -4, -4, -4, true},
      {Value(-2.9), -2, -2, -2, true},
      {Value(2.9), 2, 2, 2, true},
      {Value(kNaN), INT64_MIN, INT64_MIN, INT64_MIN, true},
      {Value(1e300), INT64_MIN, INT64_MIN, INT64_MIN, true},
      {Value(true), 0, 0, 0, false},
      {Value(base::Bytes{"77"}), 0, 0, 77, true},
      {Value(), 0, 0, 0, false},
      {Value(Map{}), 0, 0, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(int64Value(cases[i].v), cases[i].i64) << i;
    EXPECT_EQ(anyInt(cases[i].v), cases[i].any) << i;
    auto [n, ok] = interfaceInt64(cases[i].v);
    EXPECT_EQ(n, cases[i].iface) << i;
    EXPECT_EQ(ok, cases[i].iface_ok) << i;
  }
}

// Overflow and a written infinity give the same value but differ in ok: "1e400" is refused,
// "infinity" accepted. The hexadecimal form 0x1p-2 is 1 times 2 to the power -2, so 0.25. Strings
// are trimmed, Numbers are not.
TEST(ExactFloat, Table) {
  struct Case {
    Value v;
    double f;
    bool ok;
  } cases[] = {
      {Value(" 1.5 "), 1.5, true},  {Value("1e3"), 1000, true},   {Value("abc"), 0, false},
      {Value("-Inf"), -kInf, true}, {Value("infinity"), kInf, true}, {Value("1e400"), kInf, false},
      {Value("0x1p-2"), 0.25, true}, {Value("1_0"), 0, false},     {Value(Number{"12.50"}), 12.5, true},
      {Value(Number{" 1"}), 0, false}, {Value(int64_t{3}), 3, true}, {Value(2.25), 2.25, true},
      {Value(true), 0, false},      {Value(), 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [f, ok] = exactFloat(cases[i].v);
    EXPECT_EQ(f, cases[i].f) << i;
    EXPECT_EQ(ok, cases[i].ok) << i;
  }
  // Kept out of the table because EXPECT_EQ can't match a NaN.
  auto [nan, ok] = exactFloat(Value("NaN"));
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_TRUE(ok);
}

TEST(CloneMap, NumbersBecomeFloatsAndBadMapsGiveEmpty) {
  // 9007199254740993 is 2^53 + 1, which no double can hold, so the copy comes back as
  // 9007199254740992. Bytes come back as base64 text, "hi" as "aGk=".
  Map m{{"i", Value(int64_t{9007199254740993})}, {"n", Value(Number{"1.50"})}, {"b", Value(base::Bytes{"hi"})},
        {"nested", Value(Map{{"x", Value(int64_t{1})}})}, {"l", Value(base::List{Value(int64_t{2})})}};
  Map c = cloneMap(m);
  EXPECT_EQ(member(c, "i"), Value(9007199254740992.0));
  EXPECT_EQ(member(c, "n"), Value(1.5));
  EXPECT_EQ(member(c, "b"), Value("aGk="));
  EXPECT_EQ(member(c, "nested"), Value(Map{{"x", Value(1.0)}}));
  EXPECT_EQ(member(c, "l"), Value(base::List{Value(2.0)}));
  // One NaN makes the whole copy empty, not just its own entry; a value that is no map gives an
  // empty map as well.
  EXPECT_TRUE(cloneMap(Map{{"x", Value(kNaN)}}).empty());
  EXPECT_TRUE(cloneMap(Value()).empty());
}

TEST(WriteJSON, ReplyForm) {
  Reply r;
  writeJSON(r, 201, Value(Map{{"b", Value(1)}, {"a", Value("<x> & y")}}));
  EXPECT_EQ(r.Status(), 201);
  EXPECT_EQ(r.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Body(), "{\"a\":\"\\u003cx\\u003e \\u0026 y\",\"b\":1}\n");

  // The status still goes out for a value that JSON can't express; the body stays empty.
  Reply bad;
  writeJSON(bad, 200, Value(Map{{"x", Value(kInf)}}));
  EXPECT_EQ(bad.Status(), 200);
  EXPECT_EQ(bad.Body(), "");

  Reply e;
  // The logger in memory lets the test see both sides: the cause stands in the one log line, the
  // reply holds just the fixed text.
  auto logger = base::Logger::Memory();
  e.SetLogger(logger);
  internalError(e, base::Error("secret cause"));
  EXPECT_EQ(e.Status(), 500);
  EXPECT_EQ(e.Body(),
            "{\"error\":\"サーバー内部でエラーが発生しました。\",\"message\":\"サーバー内部でエラーが発生しました。\","
            "\"success\":false}\n");
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_NE(logger->Lines()[0].find("msg=\"request failed\" error=\"secret cause\""), std::string::npos);

  Reply b;
  badJSON(b, base::Error("Invalid JSON body"));
  EXPECT_EQ(b.Status(), 400);
  EXPECT_EQ(b.Body(), "{\"error\":\"Invalid JSON body\",\"success\":false}\n");
}

TEST(SaveJSONAtomic, CreatesFolderAndKeepsOldFileOnFailure) {
  testing::TempDir dir;
  auto target = dir.path() / "sub" / "state.json";
  // The folder "sub" does not exist yet, so this call must create it as well. An empty list stays
  // on one line as [].
  ASSERT_TRUE(saveJSONAtomic(target, Value(Map{{"b", Value(1)}, {"a", Value(base::List{})}})));
  EXPECT_EQ(testing::ReadFileOrEmpty(target), "{\n  \"a\": [],\n  \"b\": 1\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder in the target's place makes the rename fail: nothing is left behind.
  auto blocked = dir.path() / "sub" / "blocked.json";
  std::filesystem::create_directory(blocked);
  std::filesystem::create_directory(blocked / "child");
  EXPECT_FALSE(saveJSONAtomic(blocked, Value(Map{})));
  // Counting the entries shows that the temporary file of the failed save was removed; if it
  // stayed there would be three.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path() / "sub")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // state.json and the blocking folder only
  EXPECT_EQ(testing::ReadFileOrEmpty(target), "{\n  \"a\": [],\n  \"b\": 1\n}\n");
}

}  // namespace
}  // namespace velmora::httpapi
