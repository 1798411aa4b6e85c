/*
 * Drives the raw event log through its public calls and checks what ends up on disk: file names
 * and modes, the bytes of the records, the buffering before a match, and which old files survive.
 * A typical test logs a setup event to open a file, logs further events, then reads the folder
 * back through MatchFiles and Records. Where a name or time stamp must be exact, PinnedClock
 * replaces the program's clock and the expected text is built with the same base formatting calls.
 * The retention tests instead prepare a folder with MakeFile and MatchName, then watch which files
 * a new logger or a new match removes.
 */
#include "rawlog/rawlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "tests/support/testsupport.h"

namespace velmora::rawlog {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Value;
using namespace std::chrono_literals;

// The tests pass events by full message name, so the log has to recognise these two by text: the
// first opens a match file, the second drops the buffer when no file is open.
constexpr const char* kSetup = "rtech.liveapi.MatchSetup";
constexpr const char* kEnd = "rtech.liveapi.MatchStateEnd";

// Sorted by path, which within one folder means by name. Names begin with the local time to the
// second, so files made in different seconds come out oldest first;
// FailedOpenKeepsRecordsForTheNextSetup relies on this when it takes files[1] as the later one.
std::vector<fs::path> MatchFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("match_")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads one JSON value per line. A line that does not parse fails the test and is left out of the
// result, so later records move down by one index.
std::vector<Value> Records(const fs::path& file) {
  std::vector<Value> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto v = base::ParseJSON(line, base::NumberMode::Int64OrDouble);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) out.push_back(*v);
  }
  return out;
}

// Uses the keys timestamp, serverId and map, the three values that Finalize later takes to
// identify the match.
Map SetupData(int64_t ts, std::string server, std::string map) {
  return Map{{"timestamp", ts}, {"serverId", std::move(server)}, {"map", std::move(map)}};
}

// Replaces the program's clock for the lifetime of the object. The hook captures this, so
// assigning to now moves the time for the next call, and the object must stay where it was built.
// The destructor removes the hook, so that no later test calls into a dead object.
struct PinnedClock {
  explicit PinnedClock(base::TimePoint t) : now(t) {
    base::SetNowForTesting([this] { return now; });
  }
  ~PinnedClock() { base::SetNowForTesting(nullptr); }
  base::TimePoint now;
};

// Gives each test a logger on a subfolder that does not exist yet, so New has to create it. Since
// log is declared after dir it is destroyed first, before the temporary folder object goes.
class RawLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = New(dir.path() / "logs", base::Logger::Discard());
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    log = *l;
  }
  fs::path Dir() const { return dir.path() / "logs"; }
  testing::TempDir dir;
  std::shared_ptr<Logger> log;
};

TEST_F(RawLogTest, NewCreatesPrivateFolder) {
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RawLogTest, FileNameAndRecordForm) {
  // 2025-03-14T21:30:05.123400Z
  auto t = base::FromUnixNanos(int64_t{1741987805} * 1000000000 + 123400000);
  // The name and the record's time stamp come from this clock, not from the event: the setup's own
  // timestamp, 1741987800, appears in the record's data but not in the file name.
  PinnedClock clock(t);
  Map data = SetupData(1741987800, "srv-1", "World's Edge");
  data.emplace("note", "<a&b>");
  log->LogEvent(kSetup, &data);

  // The file is read while still open. This works because a record is flushed as soon as it is
  // written, and it would fail if records stayed in the stream's buffer.
  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), 1u);
  // Apostrophe and space in the map each become "_", and the last number is the clock in
  // nanoseconds: 1741987805 s plus 123400000 ns. The 000000 stays as it is although the clock
  // stands at .1234 s. Formatting the expected date in the local zone keeps the test independent
  // of the machine's zone.
  std::string expected = "match_" + base::FormatTime(t, "%Y%m%d_%H%M%S", base::Zone::Local) +
                         "_000000_World_s_Edge_1741987805123400000.jsonl";
  EXPECT_EQ(files[0].filename().string(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = testing::ReadFileOrEmpty(files[0]);
  // Trimming turns .123400000 into .1234, which the next check confirms before the text is used as
  // the expected value.
  std::string ts = base::FormatRFC3339(t, base::Zone::Local, base::Fraction::NanosTrimmed);
  EXPECT_NE(ts.find(".1234"), std::string::npos) << ts;
  EXPECT_EQ(text,
            "{\"data\":{\"map\":\"World's Edge\",\"note\":\"\\u003ca\\u0026b\\u003e\","
            "\"serverId\":\"srv-1\",\"timestamp\":1741987800},"
            "\"event_type\":\"rtech.liveapi.MatchSetup\",\"timestamp\":\"" +
                ts + "\"}\n");
}

// Records written one after another, within a second and across seconds, each carry
// the local RFC 3339 time of their own moment, nanoseconds trimmed.
TEST_F(RawLogTest, EveryRecordCarriesItsOwnMoment) {
  const int64_t base = int64_t{1741987805} * 1000000000;
  // The steps go forward, stand still and go back, so time text wrongly carried over from an
  // earlier record would show. The last value is 1.5 s before 1970, that is 23:59:58.5 UTC, where
  // rounding the seconds towards zero would give the wrong second.
  const int64_t instants[] = {
      base,                      // a whole second: no fraction
      base + 1,                  // one nanosecond
      base + 120000000,          // trailing zeros trimmed
      base + 999999999,          // the last nanosecond of the second
      base + 1000000000,         // the next second
      base + 1000000000,         // the same moment again
      base + 86400LL * 1000000000 * 180 + 5,  // half a year on: another zone offset where there is summer time
      base - 1000000000 + 500000000,          // back to an earlier second
      int64_t{-1500000000},                   // before 1970
  };
  PinnedClock clock(base::FromUnixNanos(base));
  Map setup = SetupData(1, "s", "m");
  log->LogEvent(kSetup, &setup);
  for (int64_t ns : instants) {
    clock.now = base::FromUnixNanos(ns);
    log->LogEvent("rtech.liveapi.PlayerKilled", &setup);
  }
  log->Close();
  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), 1u);
  auto recs = Records(files[0]);
  ASSERT_EQ(recs.size(), std::size(instants) + 1);
  // Record 0 is the setup that opened the file, so instant i is found in record i + 1.
  for (size_t i = 0; i < std::size(instants); ++i)
    EXPECT_EQ(recs[i + 1]["timestamp"], Value(base::FormatRFC3339(base::FromUnixNanos(instants[i]), base::Zone::Local,
                                                                   base::Fraction::NanosTrimmed)))
        << instants[i];
}

// What a record holds, byte for byte, for texts that need escaping and keys that look
// like secrets at any depth.
TEST_F(RawLogTest, RecordsEscapeTextsAndHideSecretsExactly) {
  PinnedClock clock(base::FromUnixNanos(int64_t{1741987805} * 1000000000));
  std::string ts = base::FormatRFC3339(clock.now, base::Zone::Local, base::Fraction::NanosTrimmed);
  // A text longer than the 4096-byte file buffer, with characters to escape at index 0, 4096 and
  // 4999. Between them lie 4095 and 902 plain characters, the two run lengths in the expected
  // text.
  std::string longText(5000, 'x');
  longText[0] = '"';
  longText[4096] = '\n';
  longText.back() = '\\';
  // The first text needs its explicit length, 8, because it holds a zero byte. Each byte that is
  // not part of valid UTF-8 becomes its own U+FFFD: the cut-off pair e2 80 gives two. In the key
  // cases "xAPI-KEYx" reads as "xapi_keyx" and is hidden, while "api key" and "pass_word" contain
  // none of the listed words. Only keys count, so the values "token" and "password" stay. Expected
  // members stand in byte order, capitals before small letters.
  struct Case {
    Map data;
    std::string want;  // the record's data
  } cases[] = {
      {Map{{"t", std::string("a\0b\x01\x7f\"\\/", 8)}}, "{\"t\":\"a\\u0000b\\u0001\x7f\\\"\\\\/\"}"},
      {Map{{"t", std::string("bad\xff\xc3(\xe2\x80")}}, R"({"t":"bad\ufffd\ufffd(\ufffd\ufffd"})"},
      {Map{{"t", "<b>&\u2028\u2029é"}}, R"({"t":"\u003cb\u003e\u0026\u2028\u2029é"})"},
      {Map{{"t", longText}}, R"({"t":"\")" + std::string(4095, 'x') + "\\n" + std::string(902, 'x') + R"(\\"})"},
      {Map{{"Token", 1}, {"toke", 2}, {"xAPI-KEYx", 3}, {"ApIkEy", 4}, {"api key", 5}, {"pass_word", 6}},
       R"({"ApIkEy":"[REDACTED]","Token":"[REDACTED]","api key":5,"pass_word":6,"toke":2,"xAPI-KEYx":"[REDACTED]"})"},
      {Map{{"a", List{Value(Map{{"b", Map{{"mySecret", List{1, 2}}, {"c", "token"}}}}), Value("password")}},
           {"authorizationHeader", Map{{"x", 1}}},
           {"tökenSECRET", "v"},
           {"", "empty"}},
       R"({"":"empty","a":[{"b":{"c":"token","mySecret":"[REDACTED]"}},"password"],)"
       R"("authorizationHeader":"[REDACTED]","tökenSECRET":"[REDACTED]"})"},
  };
  Map setup = SetupData(1, "s", "m");
  log->LogEvent(kSetup, &setup);
  for (const auto& c : cases) log->LogEvent("rtech.liveapi.Unknown", &c.data);
  log->Close();
  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), 1u);
  std::string text = testing::ReadFileOrEmpty(files[0]);
  std::string want = "{\"data\":{\"map\":\"m\",\"serverId\":\"s\",\"timestamp\":1},"
                     "\"event_type\":\"rtech.liveapi.MatchSetup\",\"timestamp\":\"" + ts + "\"}\n";
  // One time stamp serves for every record because the pinned clock does not move during the test.
  for (const auto& c : cases)
    want += "{\"data\":" + c.want + ",\"event_type\":\"rtech.liveapi.Unknown\",\"timestamp\":\"" + ts + "\"}\n";
  EXPECT_EQ(text, want);
}

// Covers the way from the event's map to the file name: blank or absent gives "unknown", map_name
// is read when map is absent, dots and slashes become "_", other scripts are kept, and an invalid
// byte becomes U+FFFD. Closing after each setup gives each case its own file.
TEST_F(RawLogTest, MapPartOfFileName) {
  struct Case {
    Map data;
    std::string part;
  } cases[] = {
      {SetupData(1, "", "mp_rr_canyonlands_hu"), "_mp_rr_canyonlands_hu_"},
      {SetupData(2, "", "   "), "_unknown_"},
      {Map{{"timestamp", 3}}, "_unknown_"},
      {Map{{"start_timestamp", 4}, {"map_name", "a/b.c"}}, "_a_b_c_"},
      {SetupData(5, "", "ワールド's"), "_ワールド_s_"},
      {SetupData(6, "", std::string("x\xff", 2)), "_x\xEF\xBF\xBD_"},
  };
  for (const auto& c : cases) {
    log->LogEvent(kSetup, &c.data);
    log->Close();
  }
  auto files = MatchFiles(Dir());
  // Two cases expect "_unknown_" and one file would satisfy both searches below, so this count is
  // what shows that each got its own.
  ASSERT_EQ(files.size(), std::size(cases));
  for (const auto& c : cases) {
    bool found = std::any_of(files.begin(), files.end(), [&](const fs::path& p) {
      std::string n = p.filename().string();
      // The part starts and ends with "_", so the match covers the whole map part and not just a
      // piece of it.
      return n.find("_000000" + c.part) != std::string::npos;
    });
    EXPECT_TRUE(found) << c.part;
  }
}

TEST_F(RawLogTest, LongMapNamesStillGetTheirFile) {
  // Each map is cut after the last whole character within kMaxFileMapPart bytes.
  std::string ascii(300, 'm');
  std::string wide;
  while (wide.size() < 400) wide += "ワ";  // three bytes each
  std::string invalid(220, '\xff');      // each byte becomes a three-byte U+FFFD
  // The limit applies to the converted text: 220 invalid bytes would grow to 660, of which 50
  // replacement characters, 150 bytes, remain. The wide name also keeps 50 characters of three
  // bytes. Dividing by 3 and multiplying again keeps the expectation on a character border if the
  // limit changes to a number that is no multiple of three.
  struct Case {
    std::string map, part;
  } cases[] = {
      {std::string(200, 'a'), std::string(kMaxFileMapPart, 'a')},
      {ascii, std::string(kMaxFileMapPart, 'm')},
      {wide, wide.substr(0, kMaxFileMapPart / 3 * 3)},
      {invalid, [] {
         std::string r;
         while (r.size() + 3 <= kMaxFileMapPart) r += "\xEF\xBF\xBD";
         return r;
       }()},
  };
  int64_t ts = 100;
  for (const auto& c : cases) {
    // A new timestamp for each case makes it a different match.
    Map data = SetupData(++ts, "srv-long", c.map);
    log->LogEvent(kSetup, &data);
    Map kill{{"note", "after setup"}};
    log->LogEvent("rtech.liveapi.PlayerKilled", &kill);
    // Finalize receives the full game text, not the shortened form in the file name, and must
    // still recognise the open file.
    EXPECT_TRUE(log->Finalize(ts, "srv-long", c.map));
  }
  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), std::size(cases));
  for (const auto& c : cases) {
    auto it = std::find_if(files.begin(), files.end(), [&](const fs::path& p) {
      std::string n = p.filename().string();
      return n.find("_000000_" + c.part + "_") != std::string::npos;
    });
    ASSERT_NE(it, files.end()) << c.map.size();
    // With a 19-digit nanosecond stamp the name comes to 205 bytes: 29 up to the map, 150 for the
    // map, 1 for "_", 19 for the stamp and 6 for ".jsonl".
    EXPECT_LE(it->filename().string().size(), 255u);
    EXPECT_EQ(Records(*it).size(), 2u);
  }
}

TEST_F(RawLogTest, GameTextsNeverLeadOutOfTheLogFolder) {
  // Server ids and map names come from the game; whatever they hold, the file is
  // made in the log folder, under the documented name form.
  const std::string hostile[] = {"../../escape", "/etc/passwd", "..", ".", "a/../../b",
                                 "..\\..\\win", std::string("nul\0byte", 8), "~/x", "$(rm -rf)"};
  for (const auto& text : hostile) {
    // The text is put under both map keys and the server id, so it reaches the log whichever of
    // them is read.
    Map d{{"timestamp", 7}, {"serverId", text}, {"map", text}, {"map_name", text}};
    log->LogEvent(kSetup, &d);
    log->Close();
  }
  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), std::size(hostile));
  // The map part must be non-empty and may hold neither a dot nor a slash, so even ".." has to
  // come out as other characters.
  const std::regex form(R"(match_\d{8}_\d{6}_000000_[A-Za-z0-9_-]+_\d+\.jsonl)");
  for (const auto& f : files) {
    EXPECT_EQ(f.parent_path(), Dir());
    EXPECT_TRUE(std::regex_match(f.filename().string(), form)) << f.filename();
  }
  // Nothing was made beside the folder or above it.
  size_t entries = 0;
  // This is the parent of the log folder, which should hold the log folder and nothing else.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path(), Dir());
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(RawLogTest, NonFiniteNumbersKeepTheirRecord) {
  // A float the game sends as NaN or infinity has no JSON form; the event is still
  // kept, with null in its place, rather than being dropped whole.
  Map setup = SetupData(9, "s", "Olympus");
  log->LogEvent(kSetup, &setup);
  // The ordinary number beside the two special ones shows that only those become null and the rest
  // of the data survives.
  Map d{{"nan", std::numeric_limits<double>::quiet_NaN()},
        {"inf", std::numeric_limits<double>::infinity()},
        {"ok", 1.5}};
  log->LogEvent("rtech.liveapi.PlayerStatChanged", &d);
  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), 1u);
  auto recs = Records(files[0]);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["data"], Value(Map{{"inf", Value()}, {"nan", Value()}, {"ok", 1.5}}));
}

TEST_F(RawLogTest, PrematchEventsLeadTheMatchFileAndAreCapped) {
  // 250 events against a limit of 200: the oldest 50, n = 0 to 49, are pushed out.
  for (int i = 0; i < 250; ++i) {
    Map d{{"n", i}};
    log->LogEvent("rtech.liveapi.Init", &d);
  }
  EXPECT_TRUE(MatchFiles(Dir()).empty());
  Map setup = SetupData(100, "s", "Olympus");
  log->LogEvent(kSetup, &setup);
  log->LogEvent("rtech.liveapi.PlayerKilled", nullptr);

  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), 1u);
  auto recs = Records(files[0]);
  // 200 buffered records, then the setup, then the kill. The buffered ones keep their order, n =
  // 50 to 249, and the kill's null data is written as an empty object.
  ASSERT_EQ(recs.size(), 202u);
  EXPECT_EQ(recs[0]["data"]["n"], Value(50));
  EXPECT_EQ(recs[199]["data"]["n"], Value(249));
  EXPECT_EQ(recs[200]["event_type"], Value(kSetup));
  EXPECT_EQ(recs[201]["data"], Value(Map{}));
}

TEST_F(RawLogTest, MatchLifecycle) {
  Map a = SetupData(100, "s", "Olympus");
  Map b = SetupData(200, "s", "Olympus");
  log->LogEvent(kSetup, &a);
  // A setup repeated with the same timestamp, server and map is recorded in the open file instead
  // of starting another.
  log->LogEvent(kSetup, &a);  // same match: same file
  ASSERT_EQ(MatchFiles(Dir()).size(), 1u);
  log->LogEvent(kEnd, nullptr);  // the end event does not close the file
  log->LogEvent(kSetup, &b);     // another match: new file
  ASSERT_EQ(MatchFiles(Dir()).size(), 2u);

  // A refused Finalize must leave the file open; otherwise the next event would go to the buffer
  // and b's file would hold one record instead of two.
  EXPECT_FALSE(log->Finalize(100, "s", "Olympus"));  // the open file is b's
  Map ev{{"x", 1}};
  log->LogEvent("rtech.liveapi.PlayerKilled", &ev);
  EXPECT_TRUE(log->Finalize(200, "s", "Olympus"));

  // Events after Finalize wait for the next match; an end event without a file
  // empties the buffer.
  log->LogEvent("rtech.liveapi.GameStateChanged", &ev);
  log->LogEvent(kEnd, &ev);
  // A blank map and an empty one both read as "unknown", so the Finalize below matches although
  // its text differs.
  Map c = SetupData(300, "", "  ");
  log->LogEvent(kSetup, &c);
  EXPECT_TRUE(log->Finalize(300, "", ""));  // empty map reads as "unknown"

  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& f : files) sizes.push_back(Records(f).size());
  // Sorted because the three files may be made within the same second, when their order by name
  // says nothing about which match came first.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3}));  // c: setup; b: setup+kill; a: 2 setups+end

  // Finalize with no file open empties the buffer and answers true.
  log->LogEvent("rtech.liveapi.Init", &ev);
  EXPECT_TRUE(log->Finalize(1, "x", "y"));
  Map d = SetupData(400, "", "Olympus");
  log->LogEvent(kSetup, &d);
  log->Close();
  files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), 4u);
  // The two files with a single record are c's and d's. Had Finalize kept the Init event, d's file
  // would hold two.
  size_t ones = 0;
  for (const auto& f : files) ones += Records(f).size() == 1;
  EXPECT_EQ(ones, 2u);
}

TEST_F(RawLogTest, FailedOpenKeepsRecordsForTheNextSetup) {
  // With the clock standing still and the same map, a second logger arrives at the name of a file
  // that already exists. The open has to fail then, not append to or replace that file.
  PinnedClock clock(base::FromUnixSeconds(1741987805));
  Map a = SetupData(100, "", "Olympus");
  log->LogEvent(kSetup, &a);
  ASSERT_TRUE(log->Finalize(100, "", "Olympus"));
  // The same clock gives the same file name, which already exists.
  auto mem = base::Logger::Memory();
  auto l2 = New(Dir(), mem);
  ASSERT_TRUE(l2.has_value());
  (*l2)->LogEvent(kSetup, &a);
  ASSERT_EQ(MatchFiles(Dir()).size(), 1u);
  auto lines = mem->Lines();
  // Exactly one line: the failed open is reported once, and keeping the setup in the buffer adds
  // no message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"failed to open raw match log\""), std::string::npos) << lines[0];

  // One second later the name is new, so the next setup can open its file, and that file sorts
  // after the first.
  clock.now += 1s;
  Map ev{{"x", 1}};
  (*l2)->LogEvent("rtech.liveapi.PlayerKilled", &ev);
  (*l2)->LogEvent(kSetup, &a);
  auto files = MatchFiles(Dir());
  ASSERT_EQ(files.size(), 2u);
  auto recs = Records(files[1]);
  // The setup whose open failed was not lost: it leads the file, followed by the kill that waited
  // with it and the setup that succeeded.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["event_type"], Value(kSetup));
  EXPECT_EQ(recs[1]["event_type"], Value("rtech.liveapi.PlayerKilled"));
  EXPECT_EQ(recs[2]["event_type"], Value(kSetup));
}

// A hidden value becomes the text whatever its type, here a number, a map, null, a list and a
// boolean. "preSharedKey" stays because it contains none of the listed words.
TEST(RedactTest, SecretLookingKeysAtAnyDepth) {
  Map player{{"name", "p"}, {"playerToken", "abc"}, {"preSharedKey", "k"}};
  Value data = Map{
      {"apiKey", 5},
      {"X-API-Key", Map{{"a", 1}}},
      {"nested", Map{{"Authorization", nullptr}, {"list", List{Value(player), Value("t")}}}},
      {"client_secret_id", List{}},
      {"PassWord", true},
      {"keep", "token"},
  };
  Value want = Map{
      {"apiKey", "[REDACTED]"},
      {"X-API-Key", "[REDACTED]"},
      {"nested", Map{{"Authorization", "[REDACTED]"},
                     {"list", List{Value(Map{{"name", "p"},
                                             {"playerToken", "[REDACTED]"},
                                             {"preSharedKey", "k"}}),
                                   Value("t")}}}},
      {"client_secret_id", "[REDACTED]"},
      {"PassWord", "[REDACTED]"},
      {"keep", "token"},
  };
  // Compared after the call to show that Redact builds a new value and leaves its argument as it
  // was.
  Value before = data;
  EXPECT_EQ(Redact(data), want);
  EXPECT_EQ(data, before);
}

// The event arrives before any setup, so it passes through the prematch buffer; the secret must be
// hidden on that way too. The copy shows that the caller's map is not changed by logging.
TEST(RedactTest, LoggedEventIsRedactedAndDataUntouched) {
  testing::TempDir dir;
  auto l = New(dir.path(), nullptr);
  ASSERT_TRUE(l.has_value());
  Map reply{{"playerToken", "ABC123"}, {"players", List{Value(Map{{"name", "x"}})}}};
  Map copy = reply;
  (*l)->LogEvent("rtech.liveapi.CustomMatch_LobbyPlayers", &reply);
  Map setup = SetupData(1, "", "m");
  (*l)->LogEvent(kSetup, &setup);
  (*l)->Close();
  EXPECT_EQ(reply, copy);
  auto files = MatchFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::string text = testing::ReadFileOrEmpty(files[0]);
  EXPECT_EQ(text.find("ABC123"), std::string::npos);
  EXPECT_NE(text.find("\"playerToken\":\"[REDACTED]\""), std::string::npos);
}

// Ties the written line to Redact: the data in the file must equal, byte for byte, the JSON of the
// redacted copy, including empty maps and lists, null and escaped quotes.
TEST(RedactTest, LoggedLineHoldsExactlyTheRedactedData) {
  Map data{
      {"apiKey", 5},
      {"nested", Map{{"Authorization", nullptr},
                     {"list", List{Value(Map{{"playerToken", "x"}, {"v", 1.5}}), Value("t"), Value(List{})}}}},
      {"empty", Map{}},
      {"keep", "to\"ken"},
      {"n", -3},
  };
  testing::TempDir dir;
  auto l = New(dir.path(), nullptr);
  ASSERT_TRUE(l.has_value());
  Map setup = SetupData(1, "", "m");
  (*l)->LogEvent(kSetup, &setup);
  (*l)->LogEvent("rtech.liveapi.Unknown", &data);
  (*l)->LogEvent("rtech.liveapi.Nothing", nullptr);
  (*l)->Close();
  auto files = MatchFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::string text = testing::ReadFileOrEmpty(files[0]);
  std::string want = "{\"data\":" + base::WriteJSON(Redact(Value(data))) + ",\"event_type\":\"rtech.liveapi.Unknown\",";
  // The leading newline pins the record to the start of a line, which is possible because the
  // setup's record stands before it.
  EXPECT_NE(text.find("\n" + want), std::string::npos) << text;
  EXPECT_NE(text.find("\n{\"data\":{},\"event_type\":\"rtech.liveapi.Nothing\",\"timestamp\":\""), std::string::npos)
      << text;
}

// Retention.

void MakeFile(const fs::path& p, int64_t size, std::chrono::seconds age) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: no disk space used
  ::close(fd);
  // Age is set by moving the file's times back from the real clock, so the retention tests run
  // without a pinned one. Whole seconds are enough because the ages used differ by at least one
  // second.
  auto when = std::chrono::system_clock::now() - age;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// The date in the name is the same for every file, so the name says nothing about age and the
// limits have to go by the modification time.
std::string MatchName(int i) { return "match_20250101_000000_000000_m_" + std::to_string(i) + ".jsonl"; }

// File i is i seconds older than file 0, so of 205 files those numbered 200 to 204 must go; at
// about a day old and 10 bytes each, no other limit applies. The two 40-day-old files stay because
// their names do not fit. The folder and the link have fitting names but are neither removed nor
// counted: counting them would cost files 198 and 199 as well.
TEST(RetentionTest, CountLimitKeepsTheNewest) {
  testing::TempDir dir;
  for (int i = 0; i < 205; ++i) MakeFile(dir / MatchName(i), 10, 24h + std::chrono::seconds(i));
  MakeFile(dir / "velmora.log", 10, 24h * 40);
  MakeFile(dir / "match_old.json", 10, 24h * 40);
  fs::create_directory(dir / "match_dir.jsonl");
  fs::create_symlink(dir / "velmora.log", dir / "match_link.jsonl");
  ASSERT_TRUE(New(dir.path(), nullptr).has_value());
  for (int i = 0; i < 205; ++i) EXPECT_EQ(fs::exists(dir / MatchName(i)), i < 200) << i;
  EXPECT_TRUE(fs::exists(dir / "velmora.log"));
  EXPECT_TRUE(fs::exists(dir / "match_old.json"));
  EXPECT_TRUE(fs::exists(dir / "match_dir.jsonl"));
  // Asks about the link itself, where exists would follow it to its target.
  EXPECT_TRUE(fs::is_symlink(dir / "match_link.jsonl"));
}

TEST(RetentionTest, AgeAndSizeLimits) {
  constexpr int64_t GiB = int64_t{1} << 30;
  // Total size is cut from the oldest end: 1.5 GiB plus 1 GiB exceeds 2 GiB, so the older file
  // goes, while exactly 2 GiB is still within the limit. The newest file is exempt from the size
  // limit, as the single 3 GiB file shows, but not from the age limit, as the last case shows.
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, std::chrono::seconds>> files;  // newest first
    std::vector<bool> kept;
  } cases[] = {
      {"older of 1.5 GiB and 1 GiB removed", {{GiB + GiB / 2, 1h}, {GiB, 2h}}, {true, false}},
      {"single 3 GiB kept", {{3 * GiB, 1h}}, {true}},
      {"exactly 2 GiB in total kept", {{GiB, 1h}, {GiB, 2h}}, {true, true}},
      {"older than 30 days removed", {{10, 24h * 29}, {10, 24h * 31}}, {true, false}},
      {"newest removed by age", {{10, 24h * 31}}, {false}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (size_t i = 0; i < c.files.size(); ++i)
      MakeFile(dir / MatchName(i), c.files[i].first, c.files[i].second);
    ASSERT_TRUE(New(dir.path(), nullptr).has_value());
    for (size_t i = 0; i < c.files.size(); ++i)
      EXPECT_EQ(fs::exists(dir / MatchName(i)), c.kept[i]) << c.name << " #" << i;
  }
}

TEST(RetentionTest, RunsBeforeEachNewFile) {
  testing::TempDir dir;
  auto l = New(dir.path(), nullptr);
  ASSERT_TRUE(l.has_value());
  // Made after New, whose own pass is already over, so only the pass that runs before the setup
  // opens its file can remove it.
  MakeFile(dir / MatchName(0), 10, 24h * 31);
  Map setup = SetupData(1, "", "m");
  (*l)->LogEvent(kSetup, &setup);
  EXPECT_FALSE(fs::exists(dir / MatchName(0)));
  EXPECT_EQ(MatchFiles(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace velmora::rawlog
