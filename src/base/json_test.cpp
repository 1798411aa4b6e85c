/*
 * Checks the JSON reader and writer against each other and against fixed expected texts. The
 * writer tests turn Values or chained JsonWriter calls into text and compare it byte for byte; the
 * reader tests parse under the number modes and look at what the resulting tree holds. The last
 * two compare a parse's running memory estimate with outside figures: the C allocator's own count,
 * and the bytes a lease has taken from its budget. Those two depend on order, since each figure is
 * read while the tree or lease it describes is still alive.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <limits>

namespace velmora::base {
namespace {

TEST(JsonWriter, ScalarsAndEscapes) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(Number{"1.50"}), "1.50"},
      {Value("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Value("line\nbreak\ttab\r\\ \b\f\x01\x1f"), R"("line\nbreak\ttab\r\\ \b\f\u0001\u001f")"},
      {Value("\u2028\u2029"), R"("\u2028\u2029")"},
      {Value(std::string("bad\xff" "byte\xc3")), R"("bad\ufffdbyte\ufffd")"},
      {Value("日本語テキスト"), "\"日本語テキスト\""},
      {Value("😀"), "\"😀\""},
      {Value(Bytes{"hi"}), "\"aGk=\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.v), c.want);
}

// Texts of every length, with the bytes that need escaping anywhere in them: each
// piece is written the same wherever it stands.
TEST(JsonWriter, EscapesHoldAtAnyPlaceInLongTexts) {
  struct Piece {
    std::string in, html, plain;  // the text; written with and without escape_html
  };
  const Piece pieces[] = {
      {"a", "a", "a"},
      {"Zz09 /~", "Zz09 /~", "Zz09 /~"},
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"\x01\x1f", R"(\u0001\u001f)", R"(\u0001\u001f)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)", R"(\n\r\t\b\f)"},
      {"\x7f", "\x7f", "\x7f"},
      {"<>&", R"(\u003c\u003e\u0026)", "<>&"},
      {"\u2028\u2029", R"(\u2028\u2029)", R"(\u2028\u2029)"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"},
      {"é日😀", "é日😀", "é日😀"},
  };
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  uint64_t seed = 7;
  for (int round = 0; round < 200; ++round) {
    std::string in, html = "\"", plain = "\"";
    // Gives 0 to 198 pieces in steps of three; rounds 0, 67 and 134 test the empty text.
    size_t n = static_cast<size_t>(round % 67) * 3;
    for (size_t i = 0; i < n; ++i) {
      // A linear congruential step modulo 2^64. Its low bits repeat after short periods, so the
      // piece is picked from the high ones.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const Piece& p = pieces[(seed >> 33) % std::size(pieces)];
      in += p.in;
      html += p.html;
      plain += p.plain;
    }
    html += '"';
    plain += '"';
    SCOPED_TRACE(in);
    EXPECT_EQ(WriteJSON(Value(in)), html);
    EXPECT_EQ(JSONString(in, true), html);
    EXPECT_EQ(JSONString(in, false), plain);
  }
}

// Each round moves the storage into the writer and takes it back through Release. The constructor
// must empty it first, or "left over" and then the previous round's object would stand before the
// new text.
TEST(JsonWriter, AWriterReusesTheBufferItIsGiven) {
  std::string buffer = "left over";
  for (int i = 0; i < 3; ++i) {
    JsonWriter w({}, std::move(buffer));
    w.BeginObject().Key("n").Int(i).EndObject();
    buffer = w.Release();
    EXPECT_EQ(buffer, "{\"n\":" + std::to_string(i) + "}");
  }
  JsonWriter lined({.final_newline = true}, std::string("x"));
  lined.String("a<");
  EXPECT_EQ(lined.Release(), "\"a\\u003c\"\n");
}

// The edges of the exponent form: 1e-6 is still written in fixed form and 1e21 no longer is. For
// 1e-7 std::to_chars gives "1e-07", from which FormatJSONFloat drops the padding zero; "1e+100"
// has none to drop.
TEST(JsonWriter, Floats) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {0, "0"},          {-0.0, "-0"},          {1, "1"},
      {1.5, "1.5"},      {0.1, "0.1"},          {1.1, "1.1"},
      {100, "100"},      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1.5e21, "1.5e+21"},   {1e-6, "0.000001"},
      {1e-7, "1e-7"},    {1.25e-7, "1.25e-7"},  {-2.5e-10, "-2.5e-10"},
      {1e100, "1e+100"}, {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(Value(c.d)), c.want) << c.d;
}

// Unlike FormatJSONFloat this keeps two exponent digits and switches at other points: 123456 has
// exponent 5 and stays fixed, 1000000 has exponent 6 and becomes "1e+06".
TEST(JsonWriter, FormatG) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{1e9, "1e+09"}, {1000000, "1e+06"}, {123456, "123456"}, {0.5, "0.5"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-3, "-3"}, {1.5e-5, "1.5e-05"}, {100, "100"}};
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.d), c.want);
}

// Byte order puts "B" (0x42) before "a" (0x61), and "ä" last because its first UTF-8 byte is 0xC3.
// Empty lists and maps stay on one line even when indenting.
TEST(JsonWriter, MapsSortedAndIndented) {
  Map m;
  m["b"] = 1;
  m["a"] = List{1, "x", Map{}};
  m["B"] = List{};
  m["ä"] = Map{{"z", nullptr}};
  EXPECT_EQ(WriteJSON(m), R"({"B":[],"a":[1,"x",{}],"b":1,"ä":{"z":null}})");
  EXPECT_EQ(WriteJSON(m, {.indent = true}),
            "{\n  \"B\": [],\n  \"a\": [\n    1,\n    \"x\",\n    {}\n  ],\n  \"b\": 1,\n  \"ä\": {\n    \"z\": null\n  }\n}");
  EXPECT_EQ(ReplyJSON(Map{{"success", true}}), "{\"success\":true}\n");
}

TEST(JsonWriter, RecordsKeepDeclaredOrder) {
  JsonWriter w({.indent = true, .final_newline = true});
  w.BeginObject().Key("zeta").Int(1).Key("alpha").BeginArray().String("a").EndArray();
  // When indenting, Raw parses the text and writes it again from a Map, so "b","a" comes out as
  // "a","b", while zeta and alpha keep the order of the calls.
  w.Key("raw").Raw(R"({"b":1,"a":[2]})").EndObject();
  EXPECT_EQ(w.Finish(),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"a\"\n  ],\n  \"raw\": {\n    \"a\": [\n      2\n    ],\n    \"b\": 1\n  }\n}\n");
}

TEST(JsonReader, NumberModes) {
  // "e" is 2^64, one past the largest uint64, and "f" is 2^53 + 1, the first whole number a double
  // cannot hold. As a double "f" reads as 9007199254740992, as int64 it stays exact, and "e" falls
  // back to double.
  const std::string doc = R"({"a": 1, "b": 1.50, "c": -0, "d": 1e3, "e": 18446744073709551616, "f": 9007199254740993})";
  auto w = ParseJSON(doc, NumberMode::AsWritten);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["b"].AsNumber().text, "1.50");
  EXPECT_EQ((*w)["c"].AsNumber().text, "-0");
  EXPECT_EQ((*w)["e"].AsNumber().text, "18446744073709551616");
  auto d = ParseJSON(doc, NumberMode::Double);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["a"].AsDouble(), 1.0);
  EXPECT_EQ((*d)["d"].AsDouble(), 1000.0);
  EXPECT_EQ((*d)["f"].AsDouble(), 9007199254740992.0);
  auto g = ParseJSON(doc, NumberMode::Int64OrDouble);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["a"].AsInt(), 1);
  EXPECT_EQ((*g)["f"].AsInt(), 9007199254740993LL);
  EXPECT_TRUE((*g)["b"].IsDouble());
  EXPECT_TRUE((*g)["e"].IsDouble());
}

TEST(JsonReader, LongTextsAndNumbersArriveWhole) {
  std::string big(100000, 'x');
  std::string digits = "1." + std::string(5000, '5');
  auto v = ParseJSON("[\"" + big + "\", " + digits + "]", NumberMode::AsWritten);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsList()[0].AsText(), big);
  EXPECT_EQ(v->AsList()[1].AsNumber().text, digits);
}

TEST(JsonReader, Rejects) {
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1] [2]", "{\"a\" 1}", "nul", "01", "\"\\x\"", "1e999"}) {
    EXPECT_FALSE(ParseJSON(bad, NumberMode::Double)) << bad;
  }
  // The brackets balance, so only the depth limit of 1000 can refuse this text.
  std::string deep(5000, '[');
  EXPECT_FALSE(ParseJSON(deep + std::string(5000, ']'), NumberMode::AsWritten));
}

TEST(JsonReader, InvalidUTF8BecomesReplacement) {
  // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
  // read as one escape.
  auto v = ParseJSON("\"a\xff" "b\"", NumberMode::AsWritten);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsText(), "a\xEF\xBF\xBD" "b");
  auto dup = ParseJSON(R"({"k":1,"k":2})", NumberMode::Double);
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["k"].AsDouble(), 2.0);
}

TEST(JsonRoundTrip, WriterOutputReadsBack) {
  Map m{{"text", "<&>\u2028"}, {"n", 1.1}, {"i", int64_t{-5}}, {"l", List{true, nullptr}}};
  // Int64OrDouble brings "i" back as int64 and "n" as double, the types the map was built with.
  auto v = ParseJSON(WriteJSON(m), NumberMode::Int64OrDouble);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(m));
}


// Whether a sanitizer has put its own allocator in place of the C library's, whose
// figures (mallinfo2) then say nothing about what the program holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorReplaced = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The feature checks sit in a nested #if because a preprocessor without __has_feature cannot parse
// such a call, even behind a defined() test on the same line.
constexpr bool kAllocatorReplaced = true;
#else
constexpr bool kAllocatorReplaced = false;
#endif
#else
constexpr bool kAllocatorReplaced = false;
#endif

// The heap bytes in use now (the allocator's own count).
size_t HeapInUse() {
  // Large blocks are mapped on their own and counted in hblkhd, not in uordblks, so both are
  // needed to see big list storage and the 1 MiB text.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(JsonReader, ACostLimitBoundsTheTreeBuiltForAText) {
  // The test measures the tree with the C library allocator's own figures.
  if (kAllocatorReplaced) GTEST_SKIP() << "a sanitizer's allocator replaces the one whose figures this test reads";
  // Shapes that cost most per byte of text, and a typical document.
  auto repeat = [](std::string_view open, std::string_view item, std::string_view close, int n) {
    std::string out(open);
    for (int i = 0; i < n; ++i) out.append(i ? "," : "").append(item);
    return out.append(close);
  };
  std::string members = "{";
  for (int i = 0; i < 20000; ++i) members += (i ? "," : "") + fmt::format("\"key{}\":{}", i, i);
  members += "}";
  std::string rows = repeat("[", R"({"event_type":"damage","weapon":"R-301 Carbine","damage_amount":18,"attacker_nucleus_hash":"hash-000000000042"})", "]", 5000);
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"numbers", repeat("[", "1", "]", 200000)},
      {"empty objects", repeat("[", "{}", "]", 50000)},
      {"nested lists", repeat("[", "[[1,2],[3]]", "]", 20000)},
      {"members", members},
      {"rows", rows},
      {"long texts", repeat("[", "\"" + std::string(100, 'x') + "\"", "]", 5000)},
      {"one long text", "\"" + std::string(1 << 20, 'x') + "\""},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    // What the tree really takes, as the allocator counts it.
    size_t before = HeapInUse();
    auto whole = ParseJSON(text, NumberMode::AsWritten);
    ASSERT_TRUE(whole);
    // Must be read while whole is alive, as the difference is the memory its tree holds.
    size_t real = HeapInUse() - before;
    // The estimate follows it: a limit half as much again lets the same value through
    // (while a list grows, its old and new storage are both held), one a fifth below
    // refuses it.
    auto above = ParseJSON(text, NumberMode::AsWritten, real + real / 2 + 4096);
    // Moving a list from n to 2n slots charges 3n for a moment where 2n remain, hence the factor
    // of one and a half. A real size of 4,000,000 gives a limit of 6,004,096 here and 3,200,000
    // below.
    ASSERT_TRUE(above) << above.error().Text() << " (real " << real << ")";
    EXPECT_EQ(*above, *whole);
    auto below = ParseJSON(text, NumberMode::AsWritten, real - real / 5);
    ASSERT_FALSE(below) << "real " << real;
    EXPECT_TRUE(below.error().Is(ErrJSONTooCostly));
  }
  // Refused early: what was built is let go, and other errors stay what they are.
  EXPECT_FALSE(ParseJSON("[1,2", NumberMode::AsWritten, 1000).error().Is(ErrJSONTooCostly));
  // The first item already needs list storage, and the estimate counts at least 32 bytes for any
  // heap block, so a limit of 10 ends the parse there.
  EXPECT_TRUE(ParseJSON("[1,2,3]", NumberMode::AsWritten, 10).error().Is(ErrJSONTooCostly));
}

TEST(JsonReader, ATreeBeyondWhatALeaseCoversGrowsTheLease) {
  std::string text = "[1";
  for (int i = 1; i < 100000; ++i) text += ",1";
  text += "]";
  auto budget = std::make_shared<MemoryBudget>(16 << 20);
  {
    auto lease = budget->TryLease(1000);
    ASSERT_TRUE(lease);
    auto v = ParseJSON(text, NumberMode::AsWritten, CostLimit(64 << 20, lease.get(), 1000));
    ASSERT_TRUE(v) << v.error().Text();
    // The text is 200,001 bytes long, far more than the 1000 covered, so the parse has to call
    // Grow.
    EXPECT_EQ(v->AsList().size(), 100000u);
    // The lease holds what the tree took, more than four times the text.
    EXPECT_GT(lease->Bytes(), 4 * text.size());
    EXPECT_EQ(budget->InUse(), lease->Bytes());
  }
  // The block above has ended and its lease with it, which gives the bytes back to the budget.
  EXPECT_EQ(budget->InUse(), 0u);
  // The budget taken by others: no room for the tree now.
  auto others = budget->TryLease(budget->Capacity() - (1 << 20));
  // Less than 1 MiB is now left, so Grow's usual step no longer fits and it asks for just the
  // bytes needed, until those do not fit either.
  auto lease = budget->TryLease(1000);
  auto full = ParseJSON(text, NumberMode::AsWritten, CostLimit(64 << 20, lease.get(), 1000));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrBudgetFull));
  // The limit still holds first.
  auto costly = ParseJSON(text, NumberMode::AsWritten, CostLimit(100000, lease.get(), 1000));
  // Charge compares the estimate with the limit before it turns to the lease, and Grow never asks
  // past the limit: at most 99,000 bytes here, 100,000 less the 1000 covered.
  ASSERT_FALSE(costly);
  EXPECT_TRUE(costly.error().Is(ErrJSONTooCostly));
}

}  // namespace
}  // namespace velmora::base
