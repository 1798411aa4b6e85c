// The collaboration routes through the whole HTTP layer: programs with their own
// database, recorder and game link talk to a fake collaboration service over HTTPS
// with a throw-away certificate authority.
#include "httpapi/collaboration.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "base/random.h"
#include "collaboration/collaboration.h"
#include "database/database.h"
#include "externalapi/fake_server_testing.h"
#include "integrations/manager.h"
#include "integrations/settings.h"
#include "httpapi/program_testing.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace velmora::httpapi {
namespace {

using base::List;
using base::Map;
using base::Value;
using externalapi::testing::FakeHttpServer;
using externalapi::testing::TestPKI;
using testfixture::Program;
using velmora::testing::Eventually;
using velmora::testing::ScopedEnv;
using namespace std::chrono_literals;

// The refusal that connect and import-schedule give with status 400 while a match is held. Apply,
// publish and join answer 409 with texts of their own.
constexpr std::string_view kIdleRefusal = "試合中は共同運営設定を変更できません。終了後に反映します";

FakeHttpServer::Reply Json(int status, const Value& v) {
  return FakeHttpServer::Reply{status, {{"Content-Type", "application/json"}}, base::WriteJSON(v)};
}

// The collaboration service: one shared document per custom with a revision that every
// accepted PUT raises; a PUT must name the current revision.
class FakeCollaboration {
 public:
  // The server's handler captures this, so the object must stay where it was built. Because
  // server_ is the last member, it starts after the mutex and the data exist and is destroyed
  // before them.
  explicit FakeCollaboration(SSL_CTX* tls)
      : server_([this](const FakeHttpServer::Request& r) { return Handle(r); }, tls) {}

  std::string Base() const { return server_.URL() + "/api/v1"; }
  std::vector<FakeHttpServer::Request> Requests() const { return server_.Requests(); }

  // Swaps revision and document under one lock, so no request can see the new number with the old
  // content. It skips the revision check of a PUT, which lets a test play a change made by
  // somebody else.
  void Set(int64_t revision, Map settings) {
    std::lock_guard lk(mu_);
    revision_ = revision;
    settings_ = std::move(settings);
  }
  int64_t Revision() const {
    std::lock_guard lk(mu_);
    return revision_;
  }
  Map Settings() const {
    std::lock_guard lk(mu_);
    return settings_;
  }
  List Devices() const {
    std::lock_guard lk(mu_);
    return devices_;
  }

 private:
  // Answers one request on the server's thread, holding the lock throughout. The key is checked
  // first and by its prefix only, so "vmcolab_editor" and "vmcolab_recorder" have the same rights
  // here; a missing or foreign key gets 401 before the path is looked at.
  FakeHttpServer::Reply Handle(const FakeHttpServer::Request& r) {
    std::lock_guard lk(mu_);
    if (!r.Header("x-collaboration-key").starts_with("vmcolab_")) return Json(401, Map{{"ok", false}, {"error", "key"}});
    const std::string prefix = "/api/v1/customs/";
    // The minimum keeps substr from throwing when the target is shorter than the prefix. Whether
    // the target really starts with the prefix is checked two lines further down, before rest is
    // used for anything but the search.
    std::string rest = r.target.substr(std::min(r.target.size(), prefix.size()));
    auto slash = rest.find("/collaboration/");
    if (!r.target.starts_with(prefix) || slash == std::string::npos) return Json(404, Map{{"ok", false}});
    std::string custom = rest.substr(0, slash);
    // 15 is the length of "/collaboration/". For "/api/v1/customs/Cup/collaboration/settings" rest
    // is "Cup/collaboration/settings", slash is 3, custom is "Cup" and path is "settings". The
    // name is taken as it stands in the target, without percent-decoding.
    std::string path = rest.substr(slash + 15);
    // An empty body is read as JSON null, so a GET still parses. The number mode keeps whole
    // numbers as int64, the type of revision_, which the comparison in the PUT branch relies on.
    auto body = base::ParseJSON(r.body.empty() ? "null" : r.body, base::NumberMode::Int64OrDouble);
    if (r.method == "GET" && path == "settings")
      return Json(200, Map{{"ok", true},
                           {"revision", revision_},
                           {"schema_version", 2},
                           {"settings", settings_},
                           {"custom_name", custom},
                           {"operator", "Caster"},
                           {"operator_id", "op-1"}});
    if (r.method == "PUT" && path == "settings" && body && body->IsMap()) {
      // A mismatch changes nothing. With revision_ at 0, a PUT naming 0 is accepted and raises it
      // to 1; a second PUT naming 0 then gets 409.
      if ((*body)["expected_revision"] != Value(revision_))
        return Json(409, Map{{"ok", false}, {"error", "stale revision"}});
      revision_++;
      settings_ = (*body)["settings"].AsMap();
      return Json(200, Map{{"ok", true}, {"revision", revision_}});
    }
    if (r.method == "POST" && path == "devices" && body && body->IsMap()) {
      // The body is kept as received and repeats are appended too, so the list's size counts the
      // accepted registrations.
      devices_.push_back(*body);
      return Json(200, Map{{"ok", true}, {"device", *body}});
    }
    if (r.method == "GET" && path == "custom") return Json(200, Map{{"ok", true}, {"custom", Map{{"name", custom}}}});
    return Json(404, Map{{"ok", false}, {"error", "not found"}});
  }

  // Guards the revision, the settings and the devices, which the server's thread changes while the
  // test's thread reads them. The accessors return copies for the same reason.
  mutable std::mutex mu_;
  int64_t revision_ = 0;
  Map settings_;
  List devices_;
  FakeHttpServer server_;  // last: its thread calls Handle
};

std::string Text(const Value& v) { return base::WriteJSON(v); }

class CollaborationTest : public ::testing::Test {
 protected:
  // The order of the members matters: the certificates are written into tmp_, then SSL_CERT_FILE
  // names their authority, then the service starts with a certificate from it. The variable has to
  // be set before a test builds its Program, or the HTTPS connection to svc_ would be refused like
  // the untrusted one below.
  CollaborationTest() : pki_(tmp_.path()), trust_("SSL_CERT_FILE", pki_.ca_file().string()), svc_(pki_.server_ctx()) {}

  Program::Answer Post(Program& p, const std::string& target, const Map& body) {
    return p.Do("POST", target, base::WriteJSON(Value(body)));
  }
  Program::Answer Connect(Program& p, const std::string& custom, const std::string& key = "vmcolab_editor") {
    return Post(p, "/api/collaboration/connect",
                Map{{"api_base_url", svc_.Base()}, {"custom_name", custom}, {"api_key", key}});
  }
  int64_t CreateTournament(Program& p, const std::string& name, const std::string& custom, int64_t kill) {
    auto a = Post(p, "/api/tournaments",
                  Map{{"name", name}, {"custom_name", custom}, {"point_settings", Map{{"basic_points", Map{{"kill", kill}}}}}});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. When the answer has no integer id the helper returns 0.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["tournament_id"].IsInt() ? a.json["tournament_id"].AsInt() : 0;
  }
  // Reads the program's own state directly instead of through a route. This copy holds the real
  // api_key, where the routes show "***", and its numbers are doubles, which is why the tests
  // compare it with values such as Value(1.0).
  static Map Local(Program& p) { return p.server().collaboration()->snapshot(false); }
  // Takes the kill points from the tournament's stored row, so a test sees what was written and
  // not what an answer claims. A failed query is reported here and yields an empty Value, so the
  // caller's comparison fails without touching a missing row.
  static Value Kill(Program& p, int64_t tournament) {
    auto row = p.db().QueryRow(base::Context::Background(),
                               "SELECT json_extract(point_settings, '$.basic_points.kill') FROM tournaments WHERE id = ?",
                               tournament);
    EXPECT_TRUE(row);
    return row ? (*row)[0] : Value();
  }
  // A shared document with the kill points given.
  static Map Document(int64_t kill) {
    return Map{{"point_settings", Map{{"basic_points", Map{{"kill", kill}}}}},
               {"camera_settings",
                Map{{"enabled", true}, {"target", "victim"}, {"cooldown_seconds", 12}, {"minimum_damage", 40}}}};
  }

  velmora::testing::TempDir tmp_;
  TestPKI pki_;
  ScopedEnv trust_;
  FakeCollaboration svc_;
};

TEST_F(CollaborationTest, TwelveRoutesInTheirOrder) {
  Program p(false);
  // The patterns are compared as one unbroken run starting at the first collaboration route, so a
  // route registered in between or in another place fails the test. The size check before the
  // comparison keeps first + 12 inside the list.
  std::vector<std::string> all = p.server().mux().Patterns();
  auto first = std::find(all.begin(), all.end(), "GET /api/collaboration");
  ASSERT_NE(first, all.end());
  ASSERT_GE(all.end() - first, 12);
  const std::vector<std::string> want = {
      "GET /api/collaboration",           "POST /api/collaboration/connect",
      "POST /api/collaboration/invite",   "POST /api/collaboration/publish",
      "POST /api/collaboration/apply",    "GET /api/collaboration/observers",
      "POST /api/collaboration/join",     "GET /api/collaboration/profiles",
      "POST /api/collaboration/profiles", "POST /api/collaboration/preferences",
      "POST /api/collaboration/manage",   "POST /api/collaboration/import-schedule",
  };
  EXPECT_EQ(std::vector<std::string>(first, first + 12), want);
  // A new installation: a random device id, nothing connected.
  auto state = p.Do("GET", "/api/collaboration");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.json["local"]["device_id"].AsText().size(), 36u);
  EXPECT_EQ(state.json["local"]["api_key_set"], Value(false));
  // With no connection there is no document to show, so the key is absent and not null.
  EXPECT_FALSE(state.json.AsMap().contains("shared"));
}

TEST_F(CollaborationTest, ConnectRefusesUnsafeServicesBeforeSending) {
  Program p(false);
  // Both extra servers would answer any request with 200 and ok. A refusal can therefore come only
  // from the certificate check, and their request logs show whether anything, the key included,
  // got through.
  FakeHttpServer untrusted([](const FakeHttpServer::Request&) { return Json(200, Map{{"ok", true}}); },
                           pki_.untrusted_ctx());
  FakeHttpServer misnamed([](const FakeHttpServer::Request&) { return Json(200, Map{{"ok", true}}); },
                          pki_.misnamed_ctx());
  struct Case {
    std::string name, base, custom, key;
    int status;
    std::string error;
  };
  // The 400 cases are refused on the input alone, the 502 cases when the TLS connection fails.
  // Plain http must give 400 and not 502, which shows that the URL is judged before a connection
  // is tried. "vmcola" has 6 characters against the 8 of the prefix "vmcolab_", so it covers a key
  // that is shorter than what it is compared with.
  const std::vector<Case> cases = {
      {"plain http", "http://127.0.0.1:1/api/v1", "Cup", "vmcolab_k", 400,
       "共同運営の接続先はHTTPSのAPI URLを指定してください"},
      {"query", svc_.Base() + "?x=1", "Cup", "vmcolab_k", 400, "共同運営の接続先はHTTPSのAPI URLを指定してください"},
      {"user information", "https://u@127.0.0.1/api/v1", "Cup", "vmcolab_k", 400,
       "共同運営の接続先はHTTPSのAPI URLを指定してください"},
      {"key without the prefix", svc_.Base(), "Cup", "other_key", 400, "カスタム名と専用接続キーを指定してください"},
      {"short key", svc_.Base(), "Cup", "vmcola", 400, "カスタム名と専用接続キーを指定してください"},
      {"no custom", svc_.Base(), "", "vmcolab_k", 400, "カスタム名と専用接続キーを指定してください"},
      {"untrusted certificate", untrusted.URL() + "/api/v1", "Cup", "vmcolab_k", 502,
       "共同運営サーバーへ接続できませんでした"},
      {"certificate for another name", misnamed.NamedURL() + "/api/v1", "Cup", "vmcolab_k", 502,
       "共同運営サーバーへ接続できませんでした"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Post(p, "/api/collaboration/connect",
                  Map{{"api_base_url", c.base}, {"custom_name", c.custom}, {"api_key", c.key}});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.json["error"], Value(c.error));
    // The answer repeats its own status as upstream_status, even for the 400 cases, where no
    // service was asked.
    EXPECT_EQ(a.json["upstream_status"], Value(int64_t{c.status}));
  }
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_TRUE(untrusted.Requests().empty());
  EXPECT_TRUE(misnamed.Requests().empty());
  EXPECT_EQ(Local(p)["api_key"], Value(""));
}

TEST_F(CollaborationTest, ConnectBindsOrCreatesTheCustomsTournament) {
  Program p(false);
  // Nothing published and no tournament of the custom: a draft with the default points.
  auto first = Connect(p, "Solo Cup");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["local"]["api_key"], Value("***"));
  EXPECT_EQ(first.json["local"]["auto_sync"], Value(true));
  // The masked field alone would not prove that the key stays inside; this searches the whole
  // answer for it.
  EXPECT_EQ(first.body.find("vmcolab_editor"), std::string::npos);
  // Connecting picks the tournament by counting the open ones of the custom. None creates a draft,
  // exactly one is bound, and several leave tournament_id at 0. The rest of the test walks through
  // these cases in that order.
  int64_t created = first.json["local"]["tournament_id"].AsInt();
  ASSERT_GT(created, 0);
  auto row = p.db().QueryRow(base::Context::Background(),
                             "SELECT name, custom_name, status, is_active FROM tournaments WHERE id = ?", created);
  ASSERT_TRUE(row);
  // Both names come from the custom. The new tournament is a draft and not active, so connecting
  // does not change which tournament is in use.
  EXPECT_EQ(Text(Value(List(row->values().begin(), row->values().end()))), R"(["Solo Cup","Solo Cup","draft",0])");
  EXPECT_EQ(Kill(p, created), Value(int64_t{100}));

  // Two open tournaments of one custom: the operator chooses later.
  CreateTournament(p, "Day 1", "Twin", 5);
  int64_t second = CreateTournament(p, "Day 2", "Twin", 6);
  auto twin = Connect(p, "Twin");
  ASSERT_EQ(twin.status, 200) << twin.body;
  EXPECT_EQ(twin.json["local"]["tournament_id"], Value(int64_t{0}));
  // One of them bound to another service through its shared context: the other binds.
  ASSERT_TRUE(p.db().Exec(base::Context::Background(),
                          "INSERT INTO tournament_shared_context (tournament_id, context_json, point_settings) "
                          "VALUES (?, ?, '{}')",
                          second - 1, R"({"source_url": "https://elsewhere.example/api/v1"})"));
  auto bound = Connect(p, "Twin");
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(bound.json["local"]["tournament_id"], Value(second));
  // Binding does not apply anything, so the applied revision is still 0.
  EXPECT_EQ(bound.json["local"]["revision"], Value(int64_t{0}));
}

TEST_F(CollaborationTest, PublishThenApplyBetweenTwoPrograms) {
  // Two separate installations share only the fake service. The editor publishes revision 1, then
  // the recorder connects, applies it and imports its schedule, so every value checked on the
  // recorder has travelled through the service.
  Program editor(false), recorder(false);
  int64_t cup = CreateTournament(editor, "Cup", "Cup", 7);
  ASSERT_EQ(Connect(editor, "Cup").status, 200);
  ASSERT_EQ(Local(editor)["tournament_id"], Value(static_cast<double>(cup)));
  // The slot is written straight into the table, in the local time of the editor's PC. Which
  // instant it means is decided only by the zone in force while publishing.
  ASSERT_TRUE(editor.db().Exec(base::Context::Background(),
                               "INSERT INTO match_schedules (tournament_id, scheduled_date, scheduled_time, "
                               "playlist_name, mode_label) VALUES (?, '2025-01-01', '23:30', 'private_match', 'G1')",
                               cup));

  {
    // Publishing converts local time to Japan Standard Time. With the PC on UTC, 23:30 on
    // 2025-01-01 plus nine hours is 08:30 on 2025-01-02, the value expected in the document. The
    // block ends the zone's scope before the recorder's part begins.
    velmora::testing::ScopedTimeZone utc("UTC0");
    auto published = Post(editor, "/api/collaboration/publish",
                          Map{{"tournament_id", cup},
                              {"expected_revision", 0},
                              {"lobby_settings", Map{{"playlistName", "private_match"}, {"aimAssist", true}}}});
    ASSERT_EQ(published.status, 200) << published.body;
    EXPECT_EQ(published.json["shared"]["revision"], Value(int64_t{1}));
  }
  Map doc = svc_.Settings();
  EXPECT_EQ(doc["point_settings"]["basic_points"]["kill"], Value(int64_t{7}));
  EXPECT_EQ(Text(doc["schedule"]),
            R"([{"mode_label":"G1","playlist_name":"private_match","scheduled_date":"2025-01-02","scheduled_time":"08:30"}])");
  EXPECT_EQ(doc["lobby_settings"]["aimAssist"], Value(true));
  // Only playlistName and aimAssist were sent; the document still has anonMode, so publishing
  // fills in the lobby settings left out.
  EXPECT_EQ(doc["lobby_settings"]["anonMode"], Value(false));
  EXPECT_TRUE(doc["camera_settings"].IsMap());
  // Publishing leaves the editor's applied state alone.
  EXPECT_EQ(Local(editor)["revision"], Value(0.0));
  // A stale revision is the service's refusal, passed on.
  auto stale = Post(editor, "/api/collaboration/publish", Map{{"tournament_id", cup}, {"expected_revision", 0}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json["error"], Value("共同運営API: stale revision"));

  // The recorder's PC: connecting creates its tournament with the shared points.
  auto connected = Connect(recorder, "Cup", "vmcolab_recorder");
  ASSERT_EQ(connected.status, 200) << connected.body;
  int64_t local = connected.json["local"]["tournament_id"].AsInt();
  // The shared points are in place before any apply, because the tournament was created from the
  // document that connecting fetched.
  EXPECT_EQ(Kill(recorder, local), Value(int64_t{7}));
  EXPECT_EQ(connected.json["shared"]["revision"], Value(int64_t{1}));

  // The service is at revision 1, so naming 5 is refused. This text has no service prefix: the
  // recorder's program compares the revisions itself.
  auto wrong = Post(recorder, "/api/collaboration/apply", Map{{"tournament_id", local}, {"expected_revision", 5}});
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.json["error"], Value("共有設定を再取得して版番号を確認してください"));
  auto applied = Post(recorder, "/api/collaboration/apply", Map{{"tournament_id", local}, {"expected_revision", 1}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json["revision"], Value(int64_t{1}));

  Map settings = Local(recorder);
  EXPECT_EQ(settings["revision"], Value(1.0));
  EXPECT_EQ(settings["sync_error"], Value(""));
  // The first column is 1 only when the tournament's points and the copy in its shared context are
  // the same text. The context also records which revision and which operator the settings came
  // from; "op-1" is what the service sends with its settings.
  auto points = recorder.db().QueryRow(base::Context::Background(),
                                       "SELECT t.point_settings = c.point_settings, c.point_settings, "
                                       "json_extract(c.context_json, '$.revision'), "
                                       "json_extract(c.context_json, '$.operator_id') "
                                       "FROM tournaments t JOIN tournament_shared_context c ON c.tournament_id = t.id "
                                       "WHERE t.id = ?",
                                       local);
  ASSERT_TRUE(points);
  EXPECT_EQ((*points)[0], Value(int64_t{1}));
  // The program's own state holds the same points a third time, as applied_points. All three
  // copies must agree after an apply.
  EXPECT_EQ((*points)[1], settings["applied_points"]);
  EXPECT_EQ((*points)[2], Value(int64_t{1}));
  EXPECT_EQ((*points)[3], Value("op-1"));
  // The shared camera came along.
  auto camera = recorder.Do("GET", "/api/auto-camera");
  EXPECT_EQ(Text(camera.json["settings"]), Text(editor.Do("GET", "/api/auto-camera").json["settings"]));

  // The schedule arrives in this PC's zone, disabled, once.
  velmora::testing::ScopedTimeZone cet("CET-1");
  auto imported = recorder.Do("POST", "/api/collaboration/import-schedule");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json["count"], Value(int64_t{1}));
  // A slot that is already there is not added again, so repeating the import counts 0 and the
  // table keeps one row.
  auto again = recorder.Do("POST", "/api/collaboration/import-schedule");
  EXPECT_EQ(again.json["count"], Value(int64_t{0}));
  auto rows = recorder.db().Query(base::Context::Background(),
                                  "SELECT scheduled_date, scheduled_time, playlist_name, mode_label, enabled "
                                  "FROM match_schedules WHERE tournament_id = ?",
                                  local);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(Text(Value(List((*rows)[0].values().begin(), (*rows)[0].values().end()))),
            R"(["2025-01-02","00:30","private_match","G1",0])");
}

// Shared schedule dates of any year a schedule date can name arrive in this PC's zone
// (Tokyo's own offset before 1888 included); a shared date outside 0001-01-01 to
// 9999-12-31 refuses the apply, one that this zone cannot write as a schedule date
// refuses the import, and nothing is written.
TEST_F(CollaborationTest, ImportedScheduleOfAnyYear) {
  struct Slot {
    std::string date, time;  // Japan Standard Time
    std::string utc, tokyo;  // "date time" as imported in each zone
  };
  // Japan time is nine hours ahead of UTC, so 10:00 becomes 01:00, and 09:00 on 0001-01-01 is the
  // first minute of that year in UTC. Tokyo's old offset was 9:18:59, so 01:00 UTC becomes
  // 10:18:59, written as 10:18. The year 2300 lies past 2262, where a signed 64-bit count of
  // nanoseconds from 1970 ends.
  const std::vector<Slot> slots = {
      {"2300-01-01", "10:00", "2300-01-01 01:00", "2300-01-01 10:00"},
      {"9999-12-31", "23:59", "9999-12-31 14:59", "9999-12-31 23:59"},
      {"1677-09-21", "10:00", "1677-09-21 01:00", "1677-09-21 10:18"},
      {"0001-01-01", "10:00", "0001-01-01 01:00", "0001-01-01 10:18"},
      {"0001-01-01", "09:00", "0001-01-01 00:00", "0001-01-01 09:18"},
  };
  auto shared = [](const std::vector<std::pair<std::string, std::string>>& dates) {
    // The points are the same in every document built here, so the documents differ in their
    // schedule only and a refusal can be traced to a date.
    Map doc = Document(8);
    List schedule;
    for (const auto& [date, time] : dates)
      schedule.push_back(
          Map{{"scheduled_date", date}, {"scheduled_time", time}, {"playlist_name", "private_match"}, {"mode_label", "G"}});
    doc["schedule"] = std::move(schedule);
    return doc;
  };
  std::vector<std::pair<std::string, std::string>> dates;
  for (const auto& s : slots) dates.emplace_back(s.date, s.time);
  // The document must be there before connecting, because connecting creates the tournament from
  // it.
  svc_.Set(1, shared(dates));
  Program p(false);
  auto connected = Connect(p, "Cup");
  ASSERT_EQ(connected.status, 200) << connected.body;
  int64_t cup = connected.json["local"]["tournament_id"].AsInt();
  auto applied = Post(p, "/api/collaboration/apply", Map{{"tournament_id", cup}, {"expected_revision", 1}});
  ASSERT_EQ(applied.status, 200) << applied.body;

  // Lists the imported slots in the order of insertion, which lets the test compare them with the
  // shared schedule position by position.
  auto rows = [&] {
    auto r = p.db().Query(base::Context::Background(),
                          "SELECT scheduled_date || ' ' || scheduled_time FROM match_schedules WHERE tournament_id = ? "
                          "ORDER BY id",
                          cup);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r)
      for (const auto& row : *r) out.push_back(row[0].AsText());
    return out;
  };
  // The document was applied once, before the loop; the zone matters only at the import. The same
  // shared slots therefore give different local times in the two rounds.
  for (const std::string tz : {"UTC0", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    velmora::testing::ScopedTimeZone zone(tz);
    auto imported = p.Do("POST", "/api/collaboration/import-schedule");
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.json["count"], Value(static_cast<int64_t>(slots.size())));
    std::vector<std::string> want;
    for (const auto& s : slots) want.push_back(tz == "UTC0" ? s.utc : s.tokyo);
    EXPECT_EQ(rows(), want);
    // Without this, rows of the first zone would mix with those of the second, and the refusals
    // below could not expect an empty table.
    ASSERT_TRUE(p.db().Exec(base::Context::Background(), "DELETE FROM match_schedules"));
  }

  struct Refusal {
    std::string tz, date, time;  // a shared slot beside a good one, applied in the zone
    std::string applyError;      // the apply's refusal, or
    std::string importError;     // the import's
  };
  // 23:59 in Japan on 9999-12-31 is 14:59 UTC and 04:59 on the next day at fourteen hours ahead.
  // 05:00 on 0001-01-01 is 20:00 UTC on the day before. Those two dates are themselves in range,
  // so the apply succeeds and only the import fails; the last two have a shared date in the year
  // 0000 and fail at the apply.
  const std::vector<Refusal> refusals = {
      // Fourteen hours ahead of UTC the last minute of 9999 in Japan is already 10000.
      {"XYZ-14", "9999-12-31", "23:59", "", "共有予定の日時はこのPCの時刻で表せる範囲にしてください: 9999-12-31 23:59"},
      // In UTC five in the morning of 0001-01-01 in Japan is still in the year 0000.
      {"UTC0", "0001-01-01", "05:00", "", "共有予定の日時はこのPCの時刻で表せる範囲にしてください: 0001-01-01 05:00"},
      {"Asia/Tokyo", "0000-12-31", "23:00", "共有予定の日付は0001-01-01～9999-12-31の範囲にしてください", ""},
      {"Asia/Tokyo", "0000-01-01", "10:00", "共有予定の日付は0001-01-01～9999-12-31の範囲にしてください", ""},
  };
  int64_t revision = 1;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.tz + " " + r.date + " " + r.time);
    velmora::testing::ScopedTimeZone zone(r.tz);
    // Each round publishes a newer revision, from 2 to 5. The good slot stands first, so an import
    // that wrote slot by slot would leave it behind when the second one fails.
    svc_.Set(++revision, shared({{"2300-01-01", "10:00"}, {r.date, r.time}}));
    // Read anew in each round, because the first two rounds do apply their revisions. The two
    // refused ones, 4 and 5, must both leave the applied revision at 3.
    const Value appliedBefore = Local(p)["revision"];
    auto apply = Post(p, "/api/collaboration/apply", Map{{"tournament_id", cup}, {"expected_revision", revision}});
    if (!r.applyError.empty()) {
      EXPECT_EQ(apply.status, 400) << apply.body;
      EXPECT_EQ(apply.json["error"], Value(r.applyError));
      EXPECT_EQ(Local(p)["revision"], appliedBefore);
    } else {
      ASSERT_EQ(apply.status, 200) << apply.body;
      auto refused = p.Do("POST", "/api/collaboration/import-schedule");
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.json["error"], Value(r.importError));
    }
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(CollaborationTest, SyncAndApplyRefusals) {
  // Runs one program through the revisions 1 to 6 of the document. Each step depends on the state
  // left by the one before it, so the steps cannot be reordered.
  svc_.Set(1, Document(8));
  Program p(false);
  auto connected = Connect(p, "Cup");
  ASSERT_EQ(connected.status, 200) << connected.body;
  int64_t cup = connected.json["local"]["tournament_id"].AsInt();
  auto* collab = p.server().collaborationService();
  auto ctx = base::Context::Background();

  // The pass applies a newer revision by itself, with the lock and checks of the route.
  collab->syncPass(ctx);
  EXPECT_EQ(Local(p)["revision"], Value(1.0));
  EXPECT_EQ(Kill(p, cup), Value(int64_t{8}));
  svc_.Set(2, Document(9));
  collab->syncPass(ctx);
  EXPECT_EQ(Local(p)["revision"], Value(2.0));
  EXPECT_EQ(Kill(p, cup), Value(int64_t{9}));
  EXPECT_EQ(Local(p)["available_revision"], Value(2.0));
  // Nothing newer: no apply and no status written.
  size_t calls = svc_.Requests().size();
  collab->syncPass(ctx);
  // The one request is the look at the service; a pass with nothing newer sends no more than that.
  EXPECT_EQ(svc_.Requests().size(), calls + 1);

  // Points edited on this PC hold every automatic apply until an operator applies.
  ASSERT_EQ(p.Do("PUT", "/api/tournaments/" + std::to_string(cup),
                 base::WriteJSON(Map{{"point_settings", Map{{"basic_points", Map{{"kill", 11}}}}}}))
                .status,
            200);
  svc_.Set(3, Document(12));
  collab->syncPass(ctx);
  EXPECT_EQ(Local(p)["sync_error"],
            Value("この端末でポイント設定が変更されています。共有するか破棄して反映するか確認してください"));
  // The pass still records that revision 3 exists although it does not apply it, and the local 11
  // points survive.
  EXPECT_EQ(Local(p)["available_revision"], Value(3.0));
  EXPECT_EQ(Kill(p, cup), Value(int64_t{11}));
  // The operator's own apply overrides the local edit: the points go from 11 to 12 and the stored
  // sync error is cleared.
  auto manual = Post(p, "/api/collaboration/apply", Map{{"tournament_id", cup}, {"expected_revision", 3}});
  ASSERT_EQ(manual.status, 200) << manual.body;
  EXPECT_EQ(Kill(p, cup), Value(int64_t{12}));
  EXPECT_EQ(Local(p)["sync_error"], Value(""));

  // A recorded match without a frozen context keeps the tournament's points.
  ASSERT_TRUE(p.db().Exec(ctx, "INSERT INTO matches (match_uuid, map, start_timestamp, tournament_id) "
                               "VALUES ('old', 'mp_rr_canyonlands_hu', 1, ?)",
                          cup));
  svc_.Set(4, Document(13));
  Map before = Local(p);
  // Applying 13 over 12 would change the score of a match whose points were never frozen, so it is
  // refused. The texts of the state before and after must be equal, so the refusal leaves no trace
  // there.
  auto unframed = Post(p, "/api/collaboration/apply", Map{{"tournament_id", cup}, {"expected_revision", 4}});
  EXPECT_EQ(unframed.status, 409);
  EXPECT_EQ(unframed.json["error"], Value("設定版を保存していない過去試合があります。新しい大会へ反映してください"));
  EXPECT_EQ(Kill(p, cup), Value(int64_t{12}));
  EXPECT_EQ(Text(Local(p)), Text(before));
  // The same points apply.
  svc_.Set(5, Document(12));
  EXPECT_EQ(Post(p, "/api/collaboration/apply", Map{{"tournament_id", cup}, {"expected_revision", 5}}).status, 200);

  // While a match is held every change is refused and nothing is stored.
  auto match = velmora::testing::ShortMatch(1767300000, "held-server");
  // Leaves out the last event of the generated match, so the match never finishes and stays held
  // for the rest of the test. The generated list must not be empty, as end() - 1 is taken from it.
  std::vector<velmora::testing::GameEvent> beforeEnd(match.Events.begin(), match.Events.end() - 1);
  ASSERT_TRUE(velmora::testing::SendEvents(p.Game(), beforeEnd));
  // The events are handled apart from this thread, so the test waits until the recorder holds a
  // match. Without the wait, the requests below could arrive while the program is still idle.
  ASSERT_TRUE(Eventually([&] { return p.session().CurrentMatchID() != 0; }));
  // The cases name revision 6, the current one, and connect uses a valid address and key. The held
  // match is then the only reason left for a refusal.
  svc_.Set(6, Document(14));
  before = Local(p);
  std::string profiles = p.Do("GET", "/api/collaboration/profiles").body;
  struct Case {
    std::string target;
    Map body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/collaboration/apply", Map{{"tournament_id", cup}, {"expected_revision", 6}}, 409,
       "試合中は共有設定を反映できません"},
      {"/api/collaboration/publish", Map{{"tournament_id", cup}, {"expected_revision", 6}}, 409,
       "試合中は共有設定を変更できません"},
      {"/api/collaboration/join", Map{{"observer_hash", "x"}}, 409, "試合中は担当を変更できません"},
      {"/api/collaboration/import-schedule", Map{}, 400, std::string(kIdleRefusal)},
      {"/api/collaboration/connect",
       Map{{"api_base_url", svc_.Base()}, {"custom_name", "Other"}, {"api_key", "vmcolab_x"}}, 400,
       std::string(kIdleRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = Post(p, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.json["error"], Value(c.error));
  }
  // The automatic pass is bound by the same rule as the route and stores the same refusal text as
  // its sync error.
  collab->syncPass(ctx);
  Map after = Local(p);
  EXPECT_EQ(after["sync_error"], Value("試合中は共有設定を反映できません"));
  EXPECT_EQ(after["available_revision"], Value(6.0));
  // A pass may note the error and the available revision even during a match. Both are taken out
  // of the two copies, and everything else must be unchanged.
  after.erase("sync_error");
  after.erase("available_revision");
  before.erase("sync_error");
  before.erase("available_revision");
  EXPECT_EQ(Text(after), Text(before));
  EXPECT_EQ(Kill(p, cup), Value(int64_t{12}));
  EXPECT_EQ(p.Do("GET", "/api/collaboration/profiles").body, profiles);
  // Connecting to a new custom would normally create a draft tournament; the refused connect must
  // not have left one.
  auto count = p.db().QueryRow(ctx, "SELECT COUNT(*) FROM tournaments WHERE custom_name = 'Other'");
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)[0], Value(int64_t{0}));
}

TEST_F(CollaborationTest, ProfilesAndPreferences) {
  Program p(false);
  // Each connect leaves a profile behind. Beta, connected last, is the current one, and Alpha can
  // still be chosen from the list.
  ASSERT_EQ(Connect(p, "Alpha").status, 200);
  ASSERT_EQ(Connect(p, "Beta").status, 200);
  auto list = p.Do("GET", "/api/collaboration/profiles");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["profiles"].AsList().size(), 2u);
  // Neither the key's value nor the name of its field may appear in the list.
  EXPECT_EQ(list.body.find("vmcolab_"), std::string::npos);
  EXPECT_EQ(list.body.find("api_key"), std::string::npos);
  std::string alpha;
  for (const auto& e : list.json["profiles"].AsList())
    if (e["custom_name"] == Value("Alpha")) alpha = e["id"].AsText();
  // The id is derived from the service's address and the custom's name. The key is not needed for
  // it, so a new key for the same custom keeps the same profile.
  ASSERT_EQ(alpha, collaboration::collaborationProfileID(Map{{"api_base_url", svc_.Base()}, {"custom_name", "Alpha"}}));

  std::string upper = alpha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string id, error;
  };
  // The first id tries to leave the profile directory and the second is one character short; both
  // fail the format check. 64 times "a" passes that check but names no stored profile, which gives
  // a different error.
  const std::vector<Case> cases = {
      {"../../collaboration_settings", "接続プロファイルが不正です"},
      {alpha.substr(1), "接続プロファイルが不正です"},
      {std::string(64, 'a'), "接続プロファイルを読めません"},
  };
  for (const auto& c : cases) {
    auto a = Post(p, "/api/collaboration/profiles", Map{{"id", c.id}});
    EXPECT_EQ(a.status, 400) << c.id;
    EXPECT_EQ(a.json["error"], Value(c.error)) << c.id;
  }
  // A file whose content names another connection is refused.
  std::filesystem::copy_file(p.dir() / "config/collaboration_profiles" / (alpha + ".json"),
                             p.dir() / "config/collaboration_profiles" / (upper + ".json"));
  auto mismatch = Post(p, "/api/collaboration/profiles", Map{{"id", upper}});
  EXPECT_EQ(mismatch.json["error"], Value("接続プロファイルの情報が一致しません"));

  auto switched = Post(p, "/api/collaboration/profiles", Map{{"id", alpha}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(Local(p)["custom_name"], Value("Alpha"));
  // Switching brings back the profile's stored key, so the operator need not enter it again.
  EXPECT_EQ(Local(p)["api_key"], Value("vmcolab_editor"));

  // The text "true" is refused and not converted; only a JSON boolean counts.
  auto text = Post(p, "/api/collaboration/preferences", Map{{"auto_sync", "true"}});
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.json["error"], Value("設定はtrue/falseで指定してください"));
  // An empty body is accepted, so each preference may be left out.
  EXPECT_EQ(Post(p, "/api/collaboration/preferences", Map{}).status, 200);
  ASSERT_EQ(Post(p, "/api/collaboration/preferences", Map{{"auto_sync", false}, {"camera_override", true}}).status,
            200);
  EXPECT_EQ(Local(p)["auto_sync"], Value(false));
  EXPECT_EQ(Local(p)["camera_override"], Value(true));
  // No pass calls the service while automatic sync is off.
  size_t calls = svc_.Requests().size();
  p.server().collaborationService()->syncPass(base::Context::Background());
  EXPECT_EQ(svc_.Requests().size(), calls);
}

TEST_F(CollaborationTest, ObserversAndJoin) {
  svc_.Set(1, Document(8));
  Program p(false);
  // Asked before the test opens a game connection. Without one there is no lobby to read, so the
  // answer is 503 and not an empty list.
  auto noGame = p.Do("GET", "/api/collaboration/observers");
  EXPECT_EQ(noGame.status, 503);
  EXPECT_EQ(noGame.json["error"], Value("ゲームへ接続してカスタムロビーを開いてください"));

  // One player for each rule: the name " Caster " must come back trimmed, an entry without a hash
  // is dropped although it is in team 1, and a player of team 2 is not an observer. One entry is
  // left.
  Map lobby{{"playerToken", "T"},
            {"players", List{Value(Map{{"name", " Caster "}, {"teamId", 1}, {"nucleusHash", "obs1"}}),
                             Value(Map{{"name", "Nobody"}, {"teamId", 1}, {"nucleusHash", ""}}),
                             Value(Map{{"name", "Player"}, {"teamId", 2}, {"nucleusHash", "p1"}})}}};
  p.Game().Reply("customMatch_GetLobbyPlayers", "CustomMatch_LobbyPlayers", lobby);
  auto observers = p.Do("GET", "/api/collaboration/observers");
  ASSERT_EQ(observers.status, 200) << observers.body;
  EXPECT_EQ(Text(observers.json["observers"]), R"([{"hash":"obs1","name":"Caster"}])");

  auto connected = Connect(p, "Cup", "vmcolab_recorder");
  ASSERT_EQ(connected.status, 200);
  int64_t cup = connected.json["local"]["tournament_id"].AsInt();
  // Connecting has bound the tournament but applied nothing yet, so joining is refused until
  // revision 1 is applied below.
  auto early = Post(p, "/api/collaboration/join", Map{{"observer_hash", "obs1"}});
  EXPECT_EQ(early.json["error"], Value("大会設定が共有設定と異なります。再取得・反映してください"));
  ASSERT_EQ(Post(p, "/api/collaboration/apply", Map{{"tournament_id", cup}, {"expected_revision", 1}}).status, 200);

  // A hash that is a number is answered like one that is not in the lobby. The device list checked
  // afterwards is still empty, so neither this request nor the early one reached the service.
  auto number = p.Do("POST", "/api/collaboration/join", R"({"observer_hash": 1})");
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(number.json["error"], Value("現在のロビーにいるオブザーバーを選択してください"));
  EXPECT_TRUE(svc_.Devices().empty());

  auto joined = Post(p, "/api/collaboration/join", Map{{"observer_hash", "obs1"}});
  ASSERT_EQ(joined.status, 200) << joined.body;
  // The request names only the hash; the observer's name in the registration was looked up in the
  // lobby.
  EXPECT_EQ(joined.json["device"]["observer_name"], Value("Caster"));
  ASSERT_EQ(svc_.Devices().size(), 1u);
  EXPECT_EQ(svc_.Devices()[0]["device_id"], Value(Local(p)["device_id"]));
  EXPECT_EQ(Local(p)["observer_hash"], Value("obs1"));
  // Joining also writes the observer's name into the tournament's shared context, next to what the
  // apply stored there.
  auto context = p.db().QueryRow(base::Context::Background(),
                                 "SELECT json_extract(context_json, '$.observer_name') FROM tournament_shared_context "
                                 "WHERE tournament_id = ?",
                                 cup);
  ASSERT_TRUE(context);
  EXPECT_EQ((*context)[0], Value("Caster"));
}

TEST_F(CollaborationTest, KeyManagementGoesToTheCustomManagementService) {
  // The handler runs on the server's thread and writes to seen under the mutex. Both are declared
  // before the server, so they outlive it.
  std::mutex mu;
  std::vector<FakeHttpServer::Request> seen;
  FakeHttpServer custom([&](const FakeHttpServer::Request& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    if (r.method == "POST") return Json(200, Map{{"ok", true}, {"token", "vmcolab_new"}});
    // Everything but a POST is answered with JSON null. The routes must still report success,
    // which the "keys" operation checks below.
    return Json(200, Value());
  });
  Program p(false);
  // Without an address and key for the management service the request is refused with
  // config_error, so a client can tell missing settings from other errors.
  auto unconfigured = Post(p, "/api/collaboration/invite", Map{{"custom_name", "Cup"}, {"role", "editor"}});
  EXPECT_EQ(unconfigured.status, 400);
  EXPECT_EQ(unconfigured.json["config_error"], Value(true));

  ASSERT_TRUE(p.server().integrations()->custom().update(Map{{"api_base_url", custom.URL()}, {"api_key", "cm-key"}}));
  // The name is sent with spaces around it; the target recorded by the server must contain plain
  // "Cup".
  auto invited = Post(p, "/api/collaboration/invite", Map{{"custom_name", " Cup "}, {"operator", "Ann"}, {"role", "editor"}});
  ASSERT_EQ(invited.status, 200) << invited.body;
  EXPECT_EQ(invited.json["token"], Value("vmcolab_new"));
  EXPECT_EQ(invited.json["success"], Value(true));
  auto raw = p.Do("POST", "/api/collaboration/manage", R"({"custom_name": "Cup", "operation": "keys"})");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.json["success"], Value(true));

  // These answers can carry a new key, such as the token above, so they must not be kept in a
  // cache.
  EXPECT_EQ(invited.cacheControl, "no-store");
  EXPECT_EQ(raw.cacheControl, "no-store");
  // An unknown operation and a missing custom are both refused before anything is sent. They do
  // not appear among the four requests counted at the end.
  EXPECT_EQ(Post(p, "/api/collaboration/manage", Map{{"custom_name", "Cup"}, {"operation", "drop"}}).json["error"],
            Value("未対応の管理操作です"));
  EXPECT_EQ(Post(p, "/api/collaboration/manage", Map{{"operation", "keys"}}).json["error"],
            Value("カスタムを選択してください"));
  ASSERT_EQ(Post(p, "/api/collaboration/manage", Map{{"custom_name", "Cup"}, {"operation", "revoke"}, {"key_id", "a/b"}})
                .status,
            200);
  ASSERT_EQ(
      Post(p, "/api/collaboration/manage", Map{{"custom_name", "Cup"}, {"operation", "transfer"}, {"key_id", 3}}).status,
      200);

  std::lock_guard lk(mu);
  // The four are the invitation, the key list, the revocation and the transfer, in the order they
  // were sent.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/customs/Cup/collaboration/keys");
  EXPECT_EQ(seen[0].Header("x-api-key"), "cm-key");
  // The body has a fixed set of fields: operator_id was not given and is sent as null, not left
  // out. The transfer treats device_id in the same way and passes the numeric key_id on as a
  // number.
  EXPECT_EQ(seen[0].body, R"({"operator":"Ann","operator_id":null,"role":"editor"})");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /customs/Cup/collaboration/keys");
  // The slash in the key id "a/b" is escaped to %2F, so it stays one path segment and cannot
  // address another resource.
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "DELETE /customs/Cup/collaboration/keys/a%2Fb");
  EXPECT_EQ(seen[3].body, R"({"device_id":null,"key_id":3})");
}

}  // namespace
}  // namespace velmora::httpapi
