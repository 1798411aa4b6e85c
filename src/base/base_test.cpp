/*
 * Checks the base library through its public functions: errors, text, times, logging, contexts,
 * channels, files, memory leases, encodings and conversions of loosely typed values. The tests
 * share no objects but a constant error kind, yet they do share the process and its time zone.
 * Those that print or read local time therefore set TZ and call tzset first, because the C library
 * keeps the zone it last read. File tests work in temporary directories, and threads are joined
 * before the objects they use go away. The tables at the end pin the behaviour at numeric limits,
 * where the conversions deliberately differ.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/budget.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/convert.h"
#include "base/error.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/numbers.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "tests/support/testsupport.h"

namespace velmora::base {
namespace {

const ErrorKind ErrTest{"test kind"};

// Context is added in front of the message while the kind travels along, through wrapping as well
// as joining, so callers can test the kind without reading the text.
TEST(Error, WrapJoinAndKinds) {
  Error root(ErrTest, "disk full");
  Error wrapped = Wrapf(root, "initialize {}", "x");
  EXPECT_EQ(wrapped.Text(), "initialize x: disk full");
  EXPECT_TRUE(wrapped.Is(ErrTest));
  EXPECT_FALSE(Error("plain").Is(ErrTest));
  Error joined = Error::Join({Error("a"), wrapped});
  EXPECT_EQ(joined.Text(), "a\ninitialize x: disk full");
  EXPECT_TRUE(joined.Is(ErrTest));
  EXPECT_TRUE(Error("x").WithKind(ErrTest).Is(ErrTest));
  // Adding a kind does not replace the earlier one: the error still answers to ErrTest.
  EXPECT_TRUE(root.WithKind(ErrCanceled).Is(ErrTest));
  Result<int> r = Fail(wrapped);
  EXPECT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "initialize x: disk full");
}

TEST(Strings, TrimCaseAndUTF8) {
  // The ideographic space U+3000 counts as white space too, not just the ASCII blanks.
  EXPECT_EQ(TrimSpace(" \t9090\u3000\n"), "9090");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("YeS"), "yes");
  // The Unicode variant also lowers accented and full-width letters.
  EXPECT_EQ(ToLowerUnicode("ÀB Ｌevel"), "àb ｌevel");
  EXPECT_EQ(RuneCount("日本a"), 3u);
  EXPECT_EQ(CutRunes("日本語", 2), "日本");
  // The two bytes are the start of a three-byte character. Each of them becomes its own
  // replacement character.
  EXPECT_EQ(SanitizeUTF8("a\xe3\x81"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // Each of these characters takes three bytes, so a limit of 7 falls inside the third one and the
  // cut moves back to 6. A limit of 9 keeps the text whole.
  EXPECT_EQ(CleanCut("日本語", 7), "日本");    // never half a code point
  EXPECT_EQ(CleanCut("日本語", 9), "日本語");
  // Invalid bytes are replaced even when the text is short enough not to be cut.
  EXPECT_EQ(CleanCut("a\xff", 10), "a\xEF\xBF\xBD");
  // Quotes and control characters are escaped, while printable text outside ASCII stays readable.
  EXPECT_EQ(Quote("a\"b\n\x01日"), "\"a\\\"b\\n\\x01日\"");
}

TEST(Strings, ParseNumbers) {
  EXPECT_EQ(ParseInt64("+42"), 42);
  // The smallest value has no positive counterpart in 64 bits, so reading the digits first and
  // negating afterwards would fail here. The same digits without the sign are refused in the next
  // check.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt64("9223372036854775808"));
  // The whole text must be one decimal integer; blanks, fractions, exponents, prefixes and a sign
  // without digits are refused instead of being read in part.
  for (const char* bad : {"", "+", "1.0", " 1", "1e3", "0x10", "--1"}) EXPECT_FALSE(ParseInt64(bad)) << bad;
  EXPECT_EQ(ParseDouble("1.5"), 1.5);
  EXPECT_FALSE(ParseDouble("1.5x"));
}

TEST(Time, Formats) {
  // Tokyo is nine hours ahead of UTC, so the same moment falls on the 15th locally and on the 14th
  // in UTC. A mix-up of zones shows in the date as well as in the hour.
  testing::ScopedEnv tz("TZ", "Asia/Tokyo");
  tzset();
  TimePoint t = FromUnixNanos(1700000000123456000LL);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-15T07:13:20+09:00");
  EXPECT_EQ(FormatRFC3339(t, Zone::UTC, Fraction::Millis), "2023-11-14T22:13:20.123Z");
  // Trailing zeros of the nanoseconds are dropped: .123456000 is written as .123456. The
  // millisecond form above cuts to three digits.
  EXPECT_EQ(FormatRFC3339(t, Zone::UTC, Fraction::NanosTrimmed), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(FormatTime(t, "%Y%m%d-%H%M%S"), "20231115-071320");
  EXPECT_EQ(FormatTime(t, "%a, %d %b %Y %H:%M:%S GMT", Zone::UTC), "Tue, 14 Nov 2023 22:13:20 GMT");
  auto p = ParseRFC3339("2023-11-15T07:13:20.123456+09:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t);
  // The day must exist in its month; it does not roll over into March.
  EXPECT_FALSE(ParseRFC3339("2023-02-30T00:00:00Z"));
  auto local = ParseDateTime("2023-11-15 07:13", Zone::Local);
  ASSERT_TRUE(local);
  auto localPoint = TimePointOf(*local);
  ASSERT_TRUE(localPoint);
  // The text has no seconds and is read as 07:13:00, which is 20 seconds before the 07:13:20 of t.
  EXPECT_EQ(UnixSeconds(*localPoint), 1700000000 - 20);
  // Every year from 0001 to 9999 reads and writes back in whole seconds; outside the
  // years a TimePoint holds the moment is refused, never wrapped.
  for (const char* text : {"2300-01-01 10:00:00", "9999-12-31 23:59:59", "1677-09-21 00:00:00", "0001-01-01 10:00:00"}) {
    // Replacing the blank at index 10 by "T" and adding "Z" turns the text into RFC 3339 form.
    EXPECT_FALSE(ParseRFC3339(std::string(text).replace(10, 1, "T") + "Z")) << text;
    for (Zone zone : {Zone::UTC, Zone::Local}) {
      // Parsing yields whole seconds, which reach much further than a TimePoint. Only the
      // conversion by TimePointOf can fail for these years, so the text must still survive the
      // round trip.
      auto secs = ParseDateTime(text, zone);
      ASSERT_TRUE(secs) << text;
      EXPECT_EQ(FormatTime(*secs, "%Y-%m-%d %H:%M:%S", zone), text);
      EXPECT_FALSE(TimePointOf(*secs)) << text;
    }
  }
  // The year 0000 is no date.
  EXPECT_FALSE(ParseDateTime("0000-12-31 23:59:59", Zone::UTC));
  EXPECT_FALSE(ParseRFC3339("0000-12-31T23:59:59Z"));
  // A signed 64-bit count of nanoseconds ends at about 9223372036.85 s after 1970, which is
  // 23:47:16.85 on this day. Second 15 therefore fits and second 17 does not.
  EXPECT_TRUE(TimePointOf(*ParseDateTime("2262-04-11 23:47:15", Zone::UTC)));
  EXPECT_FALSE(TimePointOf(*ParseDateTime("2262-04-11 23:47:17", Zone::UTC)));
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(120)), "2m0s");
  unsetenv("TZ");
}

TEST(Logger, RecordFormat) {
  testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  TimePoint t = FromUnixNanos(1700000000123000000LL);
  // The fields cover the quoting rules: blanks, "=", control characters and empty text force
  // quotes, and a backslash is doubled inside them. Japanese text stays bare.
  std::vector<LogField> f{{"version", "2.0.19"}, {"path", "C:\\a b"}, {"empty", ""}, {"n", 3},
                          {"error", Error("x=1")}, {"list", std::vector<std::string>{"a", "b"}},
                          {"jp", "日本語"}, {"ctl", "a\tb"}};
  EXPECT_EQ(Logger::FormatRecord(t, LogLevel::Info, "application starting", f),
            "time=2023-11-14T22:13:20.123Z level=INFO msg=\"application starting\" version=2.0.19 "
            "path=\"C:\\\\a b\" empty=\"\" n=3 error=\"x=1\" list=\"[a b]\" jp=日本語 ctl=\"a\\tb\"");
  auto mem = Logger::Memory(LogLevel::Info);
  // Below the logger's level, so it must leave no line; the count of 1 checked below depends on
  // that.
  mem->Debug("hidden");
  mem->Warn("shown", {{"k", "v"}});
  ASSERT_EQ(mem->Lines().size(), 1u);
  // Searched for as a part of the line, because the time in front differs from run to run.
  EXPECT_NE(mem->Lines()[0].find("level=WARN msg=shown k=v"), std::string::npos);
}

// Builds a chain of three contexts, parent, child and timed, to show that an end travels down the
// chain but not up.
TEST(Context, CancelDeadlineAndChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  auto [timed, timed_cancel] = Context::WithTimeout(child, std::chrono::milliseconds(20));
  // The 5 s only bound a failing test; the wait should end after about 20 ms, when the deadline
  // passes.
  EXPECT_TRUE(timed.Wait(std::chrono::seconds(5)));
  EXPECT_TRUE(timed.Err()->Is(ErrDeadlineExceeded));
  EXPECT_FALSE(child.Done());
  int called = 0;
  // Registered on the child but triggered by cancelling the parent. The count is read right after
  // Cancel returns, so the callback has to have run by then, and exactly once.
  child.OnDone([&] { ++called; });
  cancel.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_EQ(called, 1);
  // A context derived from one that has already ended is finished from the start, so work begun
  // too late stops at once.
  auto [late, late_cancel] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  // WithoutCancel cuts the link: the result stays alive although its parent has ended.
  EXPECT_FALSE(Context::WithoutCancel(parent).Done());
}

TEST(Channel, BoundedAndWakesOnCancel) {
  // Room for a single element, so the second TrySend meets a full channel and must return instead
  // of waiting.
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.Receive(Context::Background()), 1);
  // The channel is empty again here, so this ends through its time limit and gives no value.
  EXPECT_FALSE(ch.Receive(Context::Background(), std::chrono::milliseconds(10)));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread keeps its own copy of the cancel handle.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // cancels while Receive below waits
    c.Cancel();
  });
  EXPECT_FALSE(ch.Receive(ctx));
  // The thread uses ch by reference. Being declared later, it is destroyed and thereby joined
  // before the channel.
  std::jthread s([&] { ch.Send(Context::Background(), 7); });
  EXPECT_EQ(ch.Receive(Context::Background(), std::chrono::seconds(5)), 7);
}

TEST(Files, AtomicWriteNewAndAside) {
  testing::TempDir dir;
  auto nested = dir / "a/b";
  ASSERT_TRUE(EnsureDir(nested));
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  // New directories are open to the owner alone; the files below get the matching mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto f = nested / "x.json";
  ASSERT_TRUE(WriteFileAtomic(f, "one"));
  ASSERT_TRUE(WriteFileAtomic(f, "two"));
  EXPECT_EQ(*ReadFile(f), "two");
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry after two writes: no temporary file of the atomic write may stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);
  // Unlike the atomic write, this one refuses an existing file, and the content must be untouched
  // afterwards.
  auto again = WriteFileNew(f, "three");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrFileExists));
  EXPECT_EQ(*ReadFile(f), "two");
  ASSERT_TRUE(WriteFileNew(nested / "new.json", "n"));
  auto aside = MoveAside(f, "corrupt");
  ASSERT_TRUE(aside);
  EXPECT_FALSE(fs::exists(f));
  ASSERT_TRUE(WriteFileAtomic(f, "four"));
  // The same file is set aside twice with the same label. The second copy needs a new name, or it
  // would overwrite the first, which must still read "two".
  auto aside2 = MoveAside(f, "corrupt");
  ASSERT_TRUE(aside2);
  EXPECT_NE(*aside, *aside2);
  EXPECT_EQ(*ReadFile(*aside), "two");
  EXPECT_FALSE(ReadFile(dir / "missing"));
  // The second argument limits how many bytes are read; a longer file is cut, not refused.
  EXPECT_EQ(*ReadFile(*aside, 2), "tw");
}

TEST(Files, OnlyRegularFilesAreOpenedAndNothingWaits) {
  testing::TempDir dir;
  auto fifo = dir / "fifo";
  // A plain open of a FIFO for reading waits until a writer appears. No writer exists here, so an
  // opening that waits would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "device");
  fs::create_directory(dir / "folder");
  // The system itself would open the device and the folder for reading, so their refusal has to
  // come from a check of the file type.
  for (const auto& odd : {fifo, dir / "device", dir / "folder"}) {
    SCOPED_TRACE(odd.string());
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT}) {
      auto opened = OpenRegularFile(odd, flags);
      // Closed before the assertion, which leaves the test when it fails and would otherwise leak
      // the descriptor.
      if (opened) ::close(*opened);
      ASSERT_FALSE(opened);
      // A FIFO without a reader cannot be opened for writing at all; a folder cannot
      // be opened for writing either.
      if (flags == O_RDONLY) {
        EXPECT_TRUE(opened.error().Is(ErrNotRegularFile)) << opened.error().Text();
      }
    }
    EXPECT_FALSE(ReadFile(odd));
  }
  // A regular file, also behind a link, opens as usual and blocks as usual afterwards.
  ASSERT_TRUE(WriteFileAtomic(dir / "plain", "text"));
  fs::create_symlink(dir / "plain", dir / "link");
  // OpenRegularFile follows the link, whereas ReadFile refuses the same path below. Code that must
  // not follow links cannot swap one for the other.
  auto linked = OpenRegularFile(dir / "link", O_RDONLY);
  ASSERT_TRUE(linked);
  ::close(*linked);
  // Reading never follows a link in the file's place (one above it is followed).
  EXPECT_EQ(*ReadFile(dir / "plain"), "text");
  auto refused = ReadFile(dir / "link");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotRegularFile)) << refused.error().Text();
  // Here the link is a directory on the way to the file, not the file itself, so reading goes
  // through.
  fs::create_directory_symlink(dir.path(), dir / "folder-link");
  EXPECT_EQ(*ReadFile(dir / "folder-link" / "plain"), "text");
  auto appended = OpenRegularFile(dir / "made", O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_TRUE(appended);
  // A descriptor handed to the caller must be in blocking mode, or later reads and writes could
  // return early.
  EXPECT_EQ(::fcntl(*appended, F_GETFL) & O_NONBLOCK, 0);
  ::close(*appended);
  struct stat st;
  ASSERT_EQ(stat((dir / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MemoryBudget, LeasesShareTheCapacity) {
  // The same whether or not the larger leases hand the heap's free memory back when
  // they are dropped.
  for (size_t returnFrom : {std::numeric_limits<size_t>::max(), size_t{50}}) {
    SCOPED_TRACE(returnFrom);
    // Capacity 100. The thresholds are one above any lease used here, and 50, which lies between
    // the leases of 60 and 40.
    auto budget = std::make_shared<MemoryBudget>(100, returnFrom);
    auto a = budget->TryLease(60);
    ASSERT_TRUE(a);
    // With 60 in use, 40 are free: 41 is too much, 40 fits exactly, and after that not even one
    // byte more can be added.
    EXPECT_FALSE(budget->TryLease(41));
    EXPECT_FALSE(budget->TryLease(101));
    auto b = budget->TryLease(40);
    ASSERT_TRUE(b);
    EXPECT_FALSE(a->TryGrow(1));
    b.reset();
    // Dropping b returned its 40, so growing by 30 to 90 succeeds.
    EXPECT_TRUE(a->TryGrow(30));
    EXPECT_EQ(a->Bytes(), 90u);
    EXPECT_EQ(budget->InUse(), 90u);
    // The lease must give back its grown size of 90; returning only the original 60 would leave 30
    // in use for good.
    a.reset();
    EXPECT_EQ(budget->InUse(), 0u);
  }
}

TEST(Random, EncodingsAndUUID) {
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_EQ(Base64Std("foob"), "Zm9vYg==");
  // These bytes need the two characters in which the URL alphabet differs from the standard one;
  // the URL form also omits the padding.
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(*DecodeBase64Std("Zm9vYg=="), "foob");
  // Decoding is strict: an incomplete padding fails, and so does a character outside the alphabet
  // in the next line.
  EXPECT_FALSE(DecodeBase64Std("Zm9vYg="));
  EXPECT_FALSE(DecodeBase64Std("Zm9v!g=="));
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  // Index 14 holds the version digit of a random UUID, and index 19 the variant, which is 8, 9, a
  // or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(HexEncode(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in pieces must give the same digest as hashing it at once, and an empty piece
  // must change nothing.
  SHA256Stream pieces;
  pieces.Update("a");
  pieces.Update("");
  pieces.Update("bc");
  EXPECT_EQ(pieces.Sum(), SHA256("abc"));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
}

}  // namespace
}  // namespace velmora::base

namespace velmora::base {
namespace {
// Shows what distinguishes the kinds in text: a Number keeps its digits as written, so "1.50"
// stays, while a double is printed afresh. Map keys come out sorted, and bytes appear as decimal
// numbers.
TEST(Value, DefaultTextForm) {
  testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(Number{"1.50"}), "1.50"},
      {Value(1e9), "1e+09"},
      {Value(List{1, "a b", nullptr}), "[1 a b <nil>]"},
      {Value(Map{{"k", List{}}, {"a", 2.5}}), "map[a:2.5 k:[]]"},
      {Value(Bytes{"\x01\xff"}), "[1 255]"},
      {Value(Time{FromUnixNanos(1700000000500000000LL), true}), "2023-11-14 22:13:20.5 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want);
  unsetenv("TZ");
}
}  // namespace
}  // namespace velmora::base

namespace velmora {
namespace {
TEST(Convert, MemberLookup) {
  const base::Map m{{"Name", "exact"}, {"name", "lower"}, {"n", 7}, {"t", "x"}, {"z", base::Value()}, {"NAME2", 1}};
  EXPECT_EQ(base::findMember(m, "missing"), nullptr);
  // findMember tells a null member from a missing one; member returns null for both.
  ASSERT_NE(base::findMember(m, "z"), nullptr);
  EXPECT_TRUE(base::member(m, "missing").IsNull());
  EXPECT_EQ(base::member(m, "t").AsText(), "x");
  EXPECT_EQ(base::textMember(m, "t"), "x");
  EXPECT_EQ(base::textMember(m, "n"), "");  // another type reads as absent
  EXPECT_EQ(base::intMember(m, "n"), 7);
  EXPECT_EQ(base::intMember(m, "t"), 0);
  EXPECT_EQ(base::foldMember(m, "name")->AsText(), "lower");  // the exact key first
  // No key equals "NAME", so case is ignored. "Name" comes before "name" in byte order and wins.
  EXPECT_EQ(base::foldMember(m, "NAME")->AsText(), "exact");  // then the first in key order
  EXPECT_EQ(base::foldMember(m, "name2")->AsInt(), 1);
  EXPECT_EQ(base::foldMember(m, "other"), nullptr);
}

TEST(Convert, ParseFloat) {
  using base::parseFloat;
  EXPECT_EQ(parseFloat("1e2"), 100.0);
  EXPECT_EQ(parseFloat("+1.5"), 1.5);
  EXPECT_EQ(parseFloat(".5"), 0.5);
  // A number too small for a double becomes 0, but one too large is refused in the next line
  // instead of turning into infinity.
  EXPECT_EQ(parseFloat("1e-400"), 0.0);
  EXPECT_FALSE(parseFloat("1e400"));
  EXPECT_FALSE(parseFloat("+-1"));
  EXPECT_FALSE(parseFloat("1x"));
  EXPECT_FALSE(parseFloat(""));
  // Infinity is accepted when it is written out, so a caller that needs a finite number must check
  // for it separately.
  EXPECT_TRUE(std::isinf(*parseFloat("-Inf")));
}
}  // namespace
}  // namespace velmora

namespace velmora::base {
namespace {

// Runs the same inputs through three conversions. Outside the range, truncation gives INT64_MIN
// for both signs and for NaN, saturation gives the nearer limit, and the whole-number form gives
// nothing, as it does for fractions.
TEST(Numbers, FloatsToIntegers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 is a double but just above the largest int64_t. INT64_MAX itself is not a double and
  // rounds up to this value, so a comparison with the converted limit would let 2^63 through.
  const double two63 = 9223372036854775808.0;
  // Doubles are 1024 apart just under 2^63, which gives the 9223372036854774784 in the table.
  const double below = std::nextafter(two63, 0.0);  // the largest double under 2^63
  struct Case {
    double f;
    int64_t truncated, saturated;
    std::optional<int64_t> whole;
  };
  for (const auto& c : std::vector<Case>{
           {0.0, 0, 0, 0},
           {-0.0, 0, 0, 0},
           {2.9, 2, 2, std::nullopt},
           {-2.9, -2, -2, std::nullopt},
           {-0.5, 0, 0, std::nullopt},
           {1e15, 1000000000000000, 1000000000000000, 1000000000000000},
           {below, 9223372036854774784, 9223372036854774784, 9223372036854774784},
           {two63, INT64_MIN, INT64_MAX, std::nullopt},
           {-two63, INT64_MIN, INT64_MIN, INT64_MIN},
           {std::nextafter(-two63, -inf), INT64_MIN, INT64_MIN, std::nullopt},
           {1e300, INT64_MIN, INT64_MAX, std::nullopt},
           {-1e300, INT64_MIN, INT64_MIN, std::nullopt},
           {inf, INT64_MIN, INT64_MAX, std::nullopt},
           {-inf, INT64_MIN, INT64_MIN, std::nullopt},
           {nan, INT64_MIN, 0, std::nullopt},
       }) {
    EXPECT_EQ(TruncateToInt64(c.f), c.truncated) << c.f;
    EXPECT_EQ(SaturateToInt64(c.f), c.saturated) << c.f;
    EXPECT_EQ(WholeToInt64(c.f), c.whole) << c.f;
  }
  // NaN has no nearer limit, so saturation uses a fallback, 0 unless the caller passes another.
  EXPECT_EQ(SaturateToInt64(nan, -1), -1);

  using std::chrono::nanoseconds;
  EXPECT_EQ(SecondsToDuration(1.5), nanoseconds(1500000000));
  // Minus half a nanosecond is below the resolution and gives 0.
  EXPECT_EQ(SecondsToDuration(-1e-9 / 2), nanoseconds(0));
  // 1e10 seconds are 1e19 nanoseconds, more than the limit of about 9.22e18, so the result stays
  // at the maximum instead of wrapping round.
  EXPECT_EQ(SecondsToDuration(1e10), nanoseconds(INT64_MAX));
  EXPECT_EQ(SecondsToDuration(-inf), nanoseconds(INT64_MIN));
  EXPECT_EQ(SecondsToDuration(nan), nanoseconds(0));
  EXPECT_EQ(SecondsToDuration(nan, nanoseconds(8)), nanoseconds(8));
}

// Values that are no usable number, such as "abc", true, null, NaN and infinity, give the default
// 400. Large finite ones are clamped, so 1e300 gives 1000. A fraction differs by kind: the double
// 700.9 is cut to 700, but the written number "150.5" ends at the lower limit 100.
TEST(Convert, BoundedAnyInt) {
  struct Case {
    Value v;
    int64_t want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Default 400, range 100..1000.
  for (const auto& c : std::vector<Case>{{Value("250"), 250},
                                         {Value("abc"), 400},
                                         {Value(" 250"), 400},
                                         {Value(Number{"150.5"}), 100},
                                         {Value(Number{"5000"}), 1000},
                                         {Value(Number{"99999999999999999999"}), 1000},
                                         {Value(int64_t{-3}), 100},
                                         {Value(700.9), 700},
                                         {Value(1e300), 1000},
                                         {Value(-1e300), 100},
                                         {Value(nan), 400},
                                         {Value(inf), 400},
                                         {Value(true), 400},
                                         {Value(), 400}})
    EXPECT_EQ(boundedAnyInt(c.v, 400, 100, 1000), c.want) << FormatValue(c.v);
  EXPECT_EQ(boundedAnyInt(Value(), 5, 20, 500), 20);  // a default outside the range is clamped
}

// Separates two kinds of failure: a Number whose digits do not read gives 0, while a value of
// another kind, or NaN, gives 8 s. Text is such another kind, so "5" in quotes is not five
// seconds.
TEST(Convert, DurationValue) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  struct Case {
    Value v;
    nanoseconds want;
  };
  for (const auto& c : std::vector<Case>{{Value(int64_t{3}), 3s},
                                         {Value(1.5), 1500ms},
                                         {Value(-2.0), -2s},
                                         {Value(Number{"2.25"}), 2250ms},
                                         {Value(Number{"5e-1"}), 500ms},
                                         // written digits that do not read: 0
                                         {Value(Number{"abc"}), 0s},
                                         {Value(Number{""}), 0s},
                                         {Value(Number{"1e400"}), 0s},
                                         {Value(Number{"1_0"}), 0s},
                                         // saturating at the span's limits
                                         {Value(1e300), nanoseconds::max()},
                                         {Value(-1e300), nanoseconds::min()},
                                         // every other kind: 8 s
                                         {Value("5"), 8s},
                                         {Value(true), 8s},
                                         {Value(Map{}), 8s},
                                         {Value(std::numeric_limits<double>::quiet_NaN()), 8s},
                                         {Value(), 8s}})
    EXPECT_EQ(durationValue(c.v), c.want) << FormatValue(c.v);
}

}  // namespace
}  // namespace velmora::base
