// The custom-management, audio and Discord routes through the whole HTTP layer against
// local fakes: a scripted plain-HTTP service, a Discord fake over TLS with a test
// authority behind HOLLOWFALL_DISCORD_API_BASE, and a TLS service whose certificate
// nobody trusts.
#include <gtest/gtest.h>

#include "base/json.h"
#include "database/database.h"
#include "matchstate/snapshot.h"
#include "externalapi/fake_server_testing.h"
#include "integrations/manager.h"
#include "httpapi/program_testing.h"
#include "httpapi/server_testing.h"

namespace velmora::httpapi {
namespace {

using base::List;
using base::Map;
using base::Value;
using externalapi::testing::FakeHttpServer;
using externalapi::testing::ScriptedService;
using externalapi::testing::TestPKI;
using testfixture::JSONBody;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Starts a complete server with every outside service replaced by a local fake. Members are built
// from top to bottom and destroyed in reverse, so the environment and the fakes are ready before
// `app` starts and outlive it. Moving `app` up would let it start with the real environment.
class OutsideRoutes : public ::testing::Test {
 protected:
  // `text` is the raw reply and `body` its parsed form. A reply that is not a JSON object leaves
  // `body` empty, so tests that care about exact bytes or hidden keys look at `text`.
  struct Answer {
    int status = 0;
    Map body;
    std::string text;
  };
  // Sends one request with the token, and a content type only if there is a body. If no reply
  // comes at all, the failure is recorded here and the caller gets status 0 with an empty body.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto h = app.Token();
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    auto r = app.Do(method, target, h, body);
    EXPECT_TRUE(r) << method << " " << target;
    if (!r) return {};
    // Numbers are read as doubles, which is why the expectations below compare with values such as
    // `Value(404.0)`.
    auto v = base::ParseJSON(r->body, base::NumberMode::Double);
    return {r->status, v && v->IsMap() ? v->AsMap() : Map{}, r->body};
  }
  // Points the custom-management settings at a fake through the real route, which also fills the
  // audio and report settings. A failed `ASSERT` leaves only this helper, not the calling test.
  // Both arguments are pasted into the JSON as they are, so they must need no escaping.
  void configure(const std::string& url, const std::string& key = "svc-key") {
    auto r = call("PUT", "/api/custom-management/settings",
                  R"({"api_base_url": ")" + url + R"(", "api_key": ")" + key + R"("})");
    ASSERT_EQ(r.status, 200) << r.text;
  }

  // The state directory of the user running the test is replaced by a temporary one, so nothing is
  // read from it or left in it.
  TempDir keys;
  ScopedEnv keysEnv{"XDG_STATE_HOME", keys.path().string()};
  TempDir pkiDir;
  TestPKI pki{pkiDir.path()};
  // Makes the test authority the trusted one, so that the fakes using `server_ctx` pass the
  // certificate check without that check being switched off. It needs the file that `pki` has just
  // made.
  ScopedEnv trust{"SSL_CERT_FILE", pki.ca_file().string()};
  ScriptedService discord{pki.server_ctx()};
  // The address ends with a slash on purpose. The requests are still expected under
  // `/api/v10/users/...` with a single one.
  ScopedEnv discordBase{"HOLLOWFALL_DISCORD_API_BASE", discord.URL() + "/api/v10/"};
  ScriptedService service;
  testfixture::Running app;
};

// One save feeds three settings. From `/api/v1/` the custom and audio settings keep the address
// without its last slash, while the report settings drop `/api/v1` as well and hold just the
// server's root.
TEST_F(OutsideRoutes, SettingsSaveCopiesTheAddressIntoAudioAndReports) {
  configure(service.URL() + "/api/v1/");
  auto shown = call("GET", "/api/custom-management/settings");
  EXPECT_EQ(shown.body["settings"]["api_base_url"], Value(service.URL() + "/api/v1"));
  EXPECT_EQ(shown.body["settings"]["api_key"], Value("***"));
  EXPECT_EQ(shown.body["settings"]["api_key_set"], Value(true));
  // Searches the complete reply for the key, so it would also be found if it slipped into some
  // other member than the masked one.
  EXPECT_EQ(shown.text.find("svc-key"), std::string::npos);
  auto* m = app.server->integrations();
  EXPECT_EQ(m->audio().fieldText("api_base_url"), service.URL() + "/api/v1");
  EXPECT_EQ(m->audio().fieldText("api_key"), "svc-key");
  EXPECT_EQ(m->report().fieldText("api_base_url"), service.URL());
  EXPECT_EQ(m->report().fieldText("api_key"), "svc-key");

  // A save of the selection alone still rewrites both copies; "***" keeps the key.
  ASSERT_TRUE(m->report().update(Map{{"api_base_url", "https://elsewhere.example"}, {"api_key", "x"}}));
  auto picked = call("POST", "/api/custom-management/settings", R"({"last_selected_custom": "c1", "api_key": "***"})");
  EXPECT_EQ(picked.status, 200);
  EXPECT_EQ(m->report().fieldText("api_base_url"), service.URL());
  EXPECT_EQ(m->report().fieldText("api_key"), "svc-key");
  // Another letter case keeps its suffix; a refused address changes nothing.
  configure(service.URL() + "/API/V1");
  EXPECT_EQ(m->report().fieldText("api_base_url"), service.URL() + "/API/V1");
  // Plain HTTP is accepted only for a literal loopback address, which is why the local fakes pass
  // and this host does not. The stored address checked afterwards must still be the one from the
  // save before.
  auto refused = call("PUT", "/api/custom-management/settings", R"({"api_base_url": "http://example.com"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["config_error"], Value(true));
  EXPECT_EQ(refused.body["error"], Value("HTTPは127.0.0.0/8または::1のliteral loopback接続だけ使用できます。"));
  EXPECT_EQ(m->custom().fieldText("api_base_url"), service.URL() + "/API/V1");
  // A body that is valid JSON but not an object is refused as well.
  EXPECT_EQ(call("PUT", "/api/custom-management/settings", "[1]").status, 400);
}

// Shows how a reply of the service becomes a reply of the route: first with no settings, then over
// a table of upstream answers, and last with a service that cannot be reached.
TEST_F(OutsideRoutes, UpstreamStatusTable) {
  // Nothing configured: nothing is sent.
  auto unset = call("GET", "/api/custom-management/customs");
  EXPECT_EQ(unset.status, 400);
  EXPECT_EQ(unset.text, R"({"config_error":true,"error":"API URLまたはAPIキーが未設定です。","success":false})" "\n");
  configure(service.URL());
  // `status` and `body` are what the fake answers, `want` and `error` what the route makes of it.
  // 404 and 429 are passed on; the other failures become 502.
  struct Case {
    int status;
    std::string body;
    int want;
    std::string error;  // "" for success
  };
  // A 2xx reply fails only if `ok` or `success` is a real false: the string "false" and null pass,
  // and so does an empty body. The text is taken from `error`, `message` or `errors`, with `<nil>`
  // for an empty body. A reply that is not a JSON object turns a 200 into 502 but leaves a 404 as
  // it is.
  const Case cases[] = {
      {200, R"({"customs": [{"name": "c1"}], "warning": "w"})", 200, ""},
      {200, "", 200, ""},
      {200, R"({"ok": "false", "success": null})", 200, ""},
      {200, R"({"ok": false, "message": "止まっています"})", 502, "HTTP 200: 止まっています"},
      {201, R"({"success": false, "errors": ["a"]})", 502, R"(HTTP 201: 連携先で処理に失敗しました: ["a"])"},
      {404, "", 404, "HTTP 404: <nil>"},
      {429, R"({"error": "slow down"})", 429, "HTTP 429: slow down"},
      {302, "", 502, "HTTP 302: <nil>"},
      {500, R"({"error": "boom"})", 502, "HTTP 500: boom"},
      {200, "<html>", 502, "HTTP 200: API応答がJSONではありません"},
      {404, "[1]", 404, "HTTP 404: API応答がJSONではありません"},
  };
  for (const auto& c : cases) {
    // Scripts the answer anew for each row, so every call sees just its own row's reply.
    service.On("GET /customs", c.status, c.body);
    auto r = call("GET", "/api/custom-management/customs");
    EXPECT_EQ(r.status, c.want) << c.status << " " << c.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.body["success"], Value(true));
      EXPECT_EQ(r.body["source"], Value("api"));
    } else {
      EXPECT_EQ(r.body["success"], Value(false));
      // The status the service really gave is kept beside the mapped one: a 500 is answered as 502
      // with `upstream_status` 500.
      EXPECT_EQ(r.body["upstream_status"], Value(static_cast<double>(c.status))) << r.text;
      EXPECT_EQ(r.body["error"], Value(c.error)) << r.text;
    }
  }
  EXPECT_EQ(service.Requests("GET /customs").back().Header("x-api-key"), "svc-key");

  // A service that is gone: no reply at all.
  int gone = 0;
  { ScriptedService closed; gone = closed.port(); }
  // The port belonged to a fake that has just been destroyed, so nobody listens on it. A
  // connection that fails is answered with 400 and `config_error`, not with 502, because no
  // upstream status exists to report.
  configure("http://127.0.0.1:" + std::to_string(gone));
  auto down = call("GET", "/api/custom-management/customs");
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.body["config_error"], Value(true));
}

// Covers start, stop, complete and create, and the sound that may follow an action. The custom's
// action decides the status of the answer; a failed sound is only reported next to it.
TEST_F(OutsideRoutes, CustomActionsCreateAndTheirSound) {
  configure(service.URL());
  // The slash in the name `a/b` stays encoded on its way to the service. Decoded too early, it
  // would split the name into two path segments and miss this script.
  service.On("POST /customs/a%2Fb/start", 200, R"({"ok": true, "custom": {"name": "a/b", "status": "running"}})");
  service.On("POST /customs/a%2Fb/stop", 200, R"({"ok": true})");
  service.On("POST /audio/stop", 200, R"({"ok": true})");
  // Two answers in a row: the first play succeeds, the second fails inside a 200 reply. The two
  // stop requests with sound below use them in this order.
  service.On("POST /audio/play", {{200, {}, R"({"ok": true, "playing": "end.mp3"})"}, {200, {}, R"({"ok": false, "error": "busy"})"}});

  auto start = call("POST", "/api/custom-management/customs/a%2Fb/start");
  ASSERT_EQ(start.status, 200) << start.text;
  EXPECT_EQ(start.body["action"], Value("start"));
  EXPECT_EQ(start.body["result"]["custom"]["status"], Value("running"));
  EXPECT_EQ(start.body["result"]["source"], Value("api"));
  EXPECT_TRUE(start.body["audio"].IsNull());
  // The client sent no body, so this is the default the route fills in itself.
  EXPECT_EQ(service.Requests("POST /customs/a%2Fb/start").back().body, R"({"assign_vc":true})");

  // Nothing to play: refused before anything is sent.
  auto noTarget = call("POST", "/api/custom-management/customs/a%2Fb/stop", R"({"play_audio": true, "audio": {}})");
  EXPECT_EQ(noTarget.status, 400);
  EXPECT_EQ(noTarget.body["error"], Value("音声再生の対象が未指定です"));
  EXPECT_TRUE(service.Requests("POST /customs/a%2Fb/stop").empty());

  // Switches are read loosely: 0 counts as false and "1" as true. `loop` was not given and is sent
  // as false. A stop goes out as well as the play, since `stop_before_play` was not turned off.
  auto withSound = call("POST", "/api/custom-management/customs/a%2Fb/stop",
                        R"({"restore_vc": 0, "play_audio": "1", "audio": {"filename": "end.mp3", "use_intro": false}})");
  ASSERT_EQ(withSound.status, 200) << withSound.text;
  EXPECT_EQ(service.Requests("POST /customs/a%2Fb/stop").back().body, R"({"restore_vc":false})");
  EXPECT_EQ(withSound.body["audio"]["playing"], Value("end.mp3"));
  EXPECT_EQ(service.Requests("POST /audio/play").back().body, R"({"filename":"end.mp3","loop":false,"use_intro":false})");
  EXPECT_EQ(service.Requests("POST /audio/stop").size(), 1u);

  // The custom has been stopped by the time the sound fails, so the answer remains 200 and the
  // reason goes into `audio_error`. With `stop_before_play` false no further stop is sent, and the
  // count stays at the 1 of the call before.
  auto failedSound = call("POST", "/api/custom-management/customs/a%2Fb/stop",
                          R"({"play_audio": true, "audio": {"filename": "end.mp3", "stop_before_play": false}})");
  EXPECT_EQ(failedSound.status, 200);
  EXPECT_TRUE(failedSound.body["audio"].IsNull());
  EXPECT_EQ(failedSound.body["audio_error"], Value("音声APIエラー (HTTP 200): busy"));
  EXPECT_EQ(service.Requests("POST /audio/stop").size(), 1u);

  // The fake has no script for this path and answers 404, which the route passes on together with
  // the upstream status.
  auto missing = call("POST", "/api/custom-management/customs/other/complete");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["upstream_status"], Value(404.0));

  // The first reply names the new custom, the second has only a blank for a name.
  service.On("POST /customs", {{200, {}, R"({"custom": {"name": "新カスタム"}})"}, {200, {}, R"({"custom": {"name": " "}})"}});
  auto created = call("POST", "/api/custom-management/customs", R"({"custom_name": "新カスタム", "max_parties": 10})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body["custom"]["name"], Value("新カスタム"));
  EXPECT_EQ(service.Requests("POST /customs").back().body, R"({"custom_name":"新カスタム","max_parties":10})");
  // The service said 200, but without a usable name nobody can tell whether the custom exists. The
  // route answers 502 and asks the user to look at the list, which is better than a success that
  // may be untrue or a blind second try.
  auto unclear = call("POST", "/api/custom-management/customs", "{}");
  EXPECT_EQ(unclear.status, 502);
  EXPECT_EQ(unclear.body["error"], Value("作成結果を確認できませんでした。カスタム一覧を取得して確認してください"));
}

// Goes through the lists, the test play, the settings and the match counter. The lists are
// forgiving and turn missing settings or a failing service into an empty list; the other calls
// report the problem.
TEST_F(OutsideRoutes, AudioRoutes) {
  // No key: the lists are empty, the rest answers config errors.
  auto files = call("GET", "/api/audio-trigger/files");
  EXPECT_EQ(files.text, R"({"files":[],"success":true})" "\n");
  EXPECT_EQ(call("GET", "/api/audio-trigger/tts-options").body["config_error"], Value(true));

  configure(service.URL());
  service.On("GET /audio/files", 200, R"({"files": ["a.mp3"]})");
  service.On("GET /audio/templates", 500, R"({"error": "x"})");
  service.On("GET /audio/tts/options", 200, R"({"ok": true, "voices": ["v1"]})");
  service.On("POST /audio/stop", 200, R"({"ok": true})");
  service.On("POST /audio/play/tts", 200, R"({"ok": true})");
  EXPECT_EQ(call("GET", "/api/audio-trigger/files").text, R"({"files":["a.mp3"],"success":true})" "\n");
  // The service answers 500 here, yet the reply is a success with an empty list, so a page that
  // shows the templates still loads.
  EXPECT_EQ(call("GET", "/api/audio-trigger/templates").text, R"({"success":true,"templates":[]})" "\n");
  EXPECT_EQ(call("GET", "/api/audio-trigger/tts-options").body["options"]["voices"], Value(List{Value("v1")}));

  // `{match}` is sent as it stands, so a test play does not fill in a match number. `use_intro`
  // was not given and becomes true.
  auto play = call("POST", "/api/audio-trigger/test-play",
                   R"({"play_type": "tts", "tts_text": "第{match}試合", "loop": true, "tts_voice": "v1"})");
  EXPECT_EQ(play.status, 200);
  EXPECT_EQ(play.body["message"], Value("テスト再生を実行しました"));
  EXPECT_EQ(service.Requests("POST /audio/play/tts").back().body,
            R"({"loop":true,"text":"第{match}試合","use_intro":true,"voice":"v1"})");
  // Text of blanks only counts as empty and is refused.
  auto empty = call("POST", "/api/audio-trigger/test-play", R"({"play_type": "tts", "tts_text": " "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["error"], Value("読み上げるテキストを入力してください"));
  auto stop = call("POST", "/api/audio-trigger/stop");
  EXPECT_EQ(stop.body["result"]["ok"], Value(true));

  // Saving cleans loops and stray entries; the warning names what cannot play.
  auto saved = call("PUT", "/api/audio-trigger/settings",
                    R"({"enabled": true, "triggers": [1, {"loop": true, "match_number": 2}],
                        "custom_end_trigger": {"enabled": true, "final_match_number": 0}})");
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["message"], Value("Audio trigger settings updated"));
  EXPECT_EQ(saved.body["settings"]["triggers"].AsList().size(), 1u);
  EXPECT_EQ(saved.body["settings"]["triggers"].AsList()[0]["loop"], Value(false));
  EXPECT_EQ(saved.body["settings"]["api_key"], Value("***"));
  // The end trigger is enabled with final match number 0. The save was accepted all the same; the
  // problem comes back as a warning that names the field.
  auto shown = call("GET", "/api/audio-trigger/settings");
  EXPECT_NE(shown.body["warning"].AsText().find("最終試合番号"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/audio-trigger/settings/reload").status, 200);

  // No match is finished in this test, so the counter is moved directly. Without a value of 1
  // first, the reset below would prove nothing.
  app.server->integrations()->audioCounter().advance(base::Now());
  EXPECT_EQ(call("GET", "/api/audio-trigger/counter").body["match_counter"], Value(1.0));
  auto reset = call("POST", "/api/audio-trigger/counter/reset");
  EXPECT_EQ(reset.text, R"({"match_counter":0,"message":"Match counter reset to 0","success":true})" "\n");
}

// Fetches channels from the Discord fake over TLS, checks how the token is kept and hidden, then
// sends messages to a channel named in different ways.
TEST_F(OutsideRoutes, DiscordOverTLSBehindTheOverride) {
  // The servers come in the order Beta, Alpha, Gone so that sorting is visible. The long id lies
  // beyond 2^53, so it would lose digits if it were ever read as a double.
  discord.On("GET /api/v10/users/@me/guilds", 200, R"([{"id": "900000000000000001", "name": "Beta"},
                                                       {"id": "2", "name": "Alpha"}, {"id": "3", "name": "Gone"}])");
  discord.On("GET /api/v10/guilds/900000000000000001/channels", 200,
             R"([{"id": "11", "name": "results", "type": 0, "parent_id": "10"}, {"id": "10", "name": "大会", "type": 4},
                 {"id": "12", "name": "voice", "type": 2}, {"id": "13", "name": "news", "type": 5, "parent_id": null}])");
  discord.On("GET /api/v10/guilds/2/channels", 200, R"([{"id": "21", "name": "Results", "parent_id": "99"}])");
  // This server refuses its channel list. Its channels are simply missing from the result, while
  // those of the other two are still returned.
  discord.On("GET /api/v10/guilds/3/channels", 403, R"({"message": "Missing Access"})");

  auto noToken = call("POST", "/api/discord/channels", "{}");
  EXPECT_EQ(noToken.status, 400);
  EXPECT_EQ(noToken.body["error"], Value("Botトークンを入力してください。"));

  auto fetched = call("POST", "/api/discord/channels", R"({"bot_token": "tok-1"})");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  // Of five channels three remain: the category (type 4) and the voice channel (type 2) cannot be
  // picked, the announcement channel (type 5) can, and the one without a type is kept.
  EXPECT_EQ(fetched.body["count"], Value(3.0));
  std::vector<std::string> names;
  // Server and channel name are joined so that one comparison checks both sort levels: servers by
  // name, then the channels within each.
  for (const auto& c : fetched.body["channels"].AsList()) names.push_back(c["guild_name"].AsText() + "/" + c["name"].AsText());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha/Results", "Beta/news", "Beta/results"}));
  // The category name is looked up through `parent_id`: channel 11 points at 10, which is the
  // category 大会 in the same list.
  EXPECT_EQ(fetched.body["channels"].AsList()[2]["category_name"], Value("大会"));
  EXPECT_EQ(discord.Requests().front().Header("authorization"), "Bot tok-1");
  // The token given to the fetch has been stored, as the mask shows, and it appears nowhere in the
  // reply.
  auto shown = call("GET", "/api/discord/settings");
  EXPECT_EQ(shown.body["settings"]["bot_token"], Value("***"));
  EXPECT_EQ(shown.text.find("tok-1"), std::string::npos);

  // "***" uses the stored token.
  EXPECT_EQ(call("POST", "/api/discord/channels", R"({"bot_token": "***"})").status, 200);
  EXPECT_EQ(discord.Requests().back().Header("authorization"), "Bot tok-1");

  // Sends: by mention, by role, by an ambiguous name; Discord's refusals.
  discord.On("POST /api/v10/channels/13/messages", 200, R"({"id": "m1"})");
  discord.On("POST /api/v10/channels/77/messages", {{403, {}, R"({"message": "no"})"}, {500, {}, ""}});
  // The role is set to a name in other letters than Discord's: `#NEWS` has to find `news`, channel
  // 13, among the channels fetched before.
  ASSERT_EQ(call("PUT", "/api/discord/settings", R"({"channels": {"match_results": "#NEWS"}})").status, 200);
  // With an empty `channel_id` the channel is taken from the role in `data_type`.
  auto byRole = call("POST", "/api/discord/send", R"({"channel_id": "", "data_type": "match_results", "payload": {"content": "結果"}})");
  EXPECT_EQ(byRole.text, R"({"success":true})" "\n");
  EXPECT_EQ(discord.Requests("POST /api/v10/channels/13/messages").back().body, R"({"content":"結果"})");
  // Both Alpha and Beta have a channel of this name if case is ignored. The route refuses rather
  // than choose one, since a message in the wrong server cannot be taken back unseen.
  auto ambiguous = call("POST", "/api/discord/send", R"({"channel_id": "results", "payload": {"content": "x"}})");
  EXPECT_EQ(ambiguous.status, 400);
  EXPECT_EQ(ambiguous.body["error"], Value("送信先チャンネルが選択されていません。"));
  // A mention carries the id itself, so 77 is used although it is in none of the fetched lists.
  // Discord's 403 is passed on as 403; the 500 that follows in the script becomes 502.
  auto forbidden = call("POST", "/api/discord/send", R"({"channel_id": "<#77>", "payload": {"content": "x"}})");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body["error"], Value("Discord HTTP 403"));
  EXPECT_EQ(forbidden.body["upstream_status"], Value(403.0));
  EXPECT_EQ(call("POST", "/api/discord/send", R"({"channel_id": "<#77>", "payload": {"content": "x"}})").status, 502);
  EXPECT_EQ(call("POST", "/api/discord/send", R"({"channel_id": "<#77>", "payload": {}})").body["error"],
            Value("送信内容がありません。"));
}

// The fake would answer any request with a good 200, so only the failed certificate check can lead
// to a refusal here.
TEST_F(OutsideRoutes, AnUntrustedCertificateIsRefused) {
  FakeHttpServer untrusted([](const FakeHttpServer::Request&) { return FakeHttpServer::Reply{200, {}, "{}"}; },
                           pki.untrusted_ctx());
  configure(untrusted.URL());
  auto r = call("GET", "/api/custom-management/customs");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["config_error"], Value(true));
  // No request arrived, which shows that the connection ended in the handshake, before the key in
  // the header could be sent.
  EXPECT_TRUE(untrusted.Requests().empty());
  // The trusted one answers.
  ScriptedService trusted(pki.server_ctx());
  trusted.On("GET /customs", 200, R"({"customs": []})");
  configure(trusted.URL());
  EXPECT_EQ(call("GET", "/api/custom-management/customs").status, 200);
}

}  // namespace
}  // namespace velmora::httpapi

namespace velmora::httpapi {
namespace {

// The completed-match tasks on a server of its own with a database: audio at the
// match end, and nothing that talks to a service once shutdown has begun.
TEST(CompletedMatch, NothingStartsOnceShutdownHasBegun) {
  TempDir keys;
  ScopedEnv keysEnv{"XDG_STATE_HOME", keys.path().string()};
  TempDir dir;
  ScriptedService service;
  service.On("POST /audio/stop", 200, "{}");
  service.On("POST /audio/play", 200, R"({"ok": true})");
  service.On("POST /match-report", 200, R"({"ok": true})");
  std::filesystem::create_directories(dir.path() / "config");
  // The settings files are written before the services are composed, so that these start with the
  // sound and the report already enabled and pointed at the fake.
  velmora::testing::WriteFileOrDie(
      dir.path() / "config" / "audio_trigger_settings.json",
      R"({"enabled": true, "api_base_url": ")" + service.URL() +
          R"(", "api_key": "k", "match_end_trigger": {"enabled": true, "filename": "end.mp3"}})");
  // A delay of 0 has the report tried at once, so the test need not wait for it.
  velmora::testing::WriteFileOrDie(dir.path() / "config" / "match_report_settings.json",
                                   R"({"enabled": true, "api_base_url": ")" + service.URL() + R"(", "delay_seconds": 0})");
  auto db = database::Open(base::Context::Background(), (dir.path() / "m.db").string());
  ASSERT_TRUE(db);
  Services sv;
  sv.config.ConfigDir = (dir.path() / "config").string();
  sv.config.DataDir = dir.path().string();
  sv.db = *db;
  sv.logger = base::Logger::Memory();
  ASSERT_TRUE(app::composeServices(sv));
  auto server = Server::New(sv);
  ASSERT_TRUE(server) << server.error().Text();
  auto completed = app::newCompletedMatches(sv);
  // Match 77 has no row in the new database, so its report cannot be built and ends as a failure
  // in the send history.
  auto snapshot = std::make_shared<matchstate::Snapshot>();
  snapshot->MatchID = 77;
  snapshot->Winners = {"h1"};

  // Before shutdown: the sound plays; the report of a match that cannot be read is
  // recorded as failed without a call.
  completed->HandleCompletedMatch(snapshot);
  EXPECT_TRUE(velmora::testing::Eventually([&] { return service.Requests("POST /audio/play").size() == 1; }));
  // The report runs in the background; its history row is the sign that it is finished.
  EXPECT_TRUE(velmora::testing::Eventually([&] {
    auto row = (*db)->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM match_report_send_history");
    int64_t n = 0;
    return row && row->Scan(n) && n == 1;
  }));
  // Taken only after both the sound and the report are done. A request still on its way would
  // otherwise be counted later and look like one started after shutdown.
  size_t before = service.Requests().size();

  // A different id for the second round, so that the log search at the end can tell its lines from
  // those of match 77.
  snapshot->MatchID = 78;
  app::beginShutdown(sv);
  completed->HandleCompletedMatch(snapshot);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // Closing waits for running tasks, up to the 10 seconds of the context. The counts are compared
  // after it, so a task that had wrongly started would have had its chance to send.
  EXPECT_TRUE(app::closeServices(sv, ctx));
  EXPECT_EQ((*server)->integrations()->audioCounter().value(), 2);  // the counter still moves
  EXPECT_EQ(service.Requests().size(), before);
  for (const auto& l : sv.logger->Lines()) EXPECT_EQ(l.find("match_id=78"), std::string::npos) << l;
}

}  // namespace
}  // namespace velmora::httpapi

namespace velmora::httpapi {
namespace {

// A custom shared through the collaboration service: listing and actions go there, and
// its start passes the guard's checks first; other customs are not affected.
TEST_F(OutsideRoutes, SharedCustomGoesThroughTheCollaboration) {
  configure(service.URL());
  // The collaboration fake uses TLS with the trusted test certificate, and it is a second service
  // beside `service`, so the recorded requests show which way each call went.
  ScriptedService collab(pki.server_ctx());
  collab.On("GET /customs/shared/collaboration/custom", 200, R"({"ok": true, "custom": {"name": "shared"}})");
  collab.On("GET /customs/shared/collaboration/settings", 200, R"({"ok": true, "revision": 4})");
  collab.On("POST /customs/shared/collaboration/actions/stop", 200, R"({"ok": true, "custom": {"name": "shared"}})");
  service.On("POST /customs/other/start", 200, R"({"ok": true})");
  // The settings start at revision 3 while the fake reports 4, and no observer is set. The start
  // requests below meet these gaps one after another.
  integrations::IntegrationSettings* settings = app.server->collaboration();
  ASSERT_TRUE(settings->update(Map{{"api_base_url", collab.URL()}, {"api_key", "vmcolab_abc"},
                                   {"custom_name", "shared"}, {"revision", 3}}));

  // `GET /customs` is not scripted on the ordinary service, so this list can only come from the
  // collaboration, as the source `scoped_api` says.
  auto listed = call("GET", "/api/custom-management/customs");
  EXPECT_EQ(listed.text, R"({"customs":[{"name":"shared"}],"source":"scoped_api","success":true})" "\n");

  // The guard checks in a fixed order: observer, then revision, then tournament. Each step below
  // repairs just the last refusal, so the next one appears; changing the order would change which
  // message the user sees first.
  auto noObserver = call("POST", "/api/custom-management/customs/shared/start");
  EXPECT_EQ(noObserver.status, 409);
  EXPECT_EQ(noObserver.body["observer_required"], Value(true));
  EXPECT_EQ(noObserver.body["error"], Value("共同運営の担当オブザーバーを選択・保存してから開始してください"));

  ASSERT_TRUE(settings->update(Map{{"observer_hash", "obs-1"}}));
  auto stale = call("POST", "/api/custom-management/customs/shared/start");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"], Value("共有設定が更新されています。最新の版を取得・反映してから開始してください"));

  // The revision now matches, and the start gets as far as tournament 5, which the answer names so
  // that a client can offer the right one.
  ASSERT_TRUE(settings->update(Map{{"revision", 4}, {"tournament_id", 5}}));
  auto noTournament = call("POST", "/api/custom-management/customs/shared/start");
  EXPECT_EQ(noTournament.status, 409);
  EXPECT_EQ(noTournament.body["tournament_required"], Value(true));
  EXPECT_EQ(noTournament.body["tournament_id"], Value(5.0));
  // None of the refused starts got as far as the devices request of the collaboration service.
  EXPECT_TRUE(collab.Requests("POST /customs/shared/collaboration/devices").empty());

  // Stop never passes the guard; another custom never goes through the collaboration.
  auto stop = call("POST", "/api/custom-management/customs/shared/stop");
  EXPECT_EQ(stop.status, 200) << stop.text;
  EXPECT_EQ(collab.Requests("POST /customs/shared/collaboration/actions/stop").back().body, R"({"restore_vc":true})");
  EXPECT_EQ(call("POST", "/api/custom-management/customs/other/start").status, 200);
  EXPECT_EQ(service.Requests("POST /customs/other/start").size(), 1u);
}

// The timed sounds of a custom's schedule hold for every year a schedule date can
// name, in any zone (Tokyo's own offset before 1888 included); a date, given or
// computed, outside 0001-01-01 to 9999-12-31 refuses the build and nothing is written.
TEST(CustomSchedule, SoundsOfAnyYear) {
  TempDir keys;
  ScopedEnv keysEnv{"XDG_STATE_HOME", keys.path().string()};
  ScriptedService service;
  // A program without the fixture's matches, so the rows listed by `written` come from the builds
  // of this test.
  testfixture::Program p(false);
  ASSERT_EQ(p.Do("PUT", "/api/custom-management/settings",
                 R"({"api_base_url": ")" + service.URL() + R"(", "api_key": "svc-key"})")
                .status,
            200);
  // A row holds either the two expected times and an empty `refusal`, or a refusal and empty
  // times.
  struct Case {
    std::string eventDate;
    std::string clock;    // of the first match
    int minutesBefore;    // of the sound before the first match
    std::string before;   // that sound's date and time
    std::string start;    // the start sound's, 35 seconds before the match
    std::string refusal;  // or the build's error
  };
  // For 2300-01-01 00:00, ten minutes back is 2299-12-31 23:50 and 35 seconds back 23:59:25.
  // 527,040 minutes are 366 days. A 64-bit count of nanoseconds from 1970 ends in 1677 and 2262,
  // which the early and late years go beyond. 00:10 on the first day lands exactly on the lower
  // limit; 00:05 falls below it.
  const std::vector<Case> cases = {
      {"2300-01-01", "00:00", 10, "2299-12-31 23:50:00", "2299-12-31 23:59:25", ""},
      {"9999-12-31", "00:00", 10, "9999-12-30 23:50:00", "9999-12-30 23:59:25", ""},
      {"9999-12-31", "23:59", 527'040, "9998-12-30 23:59:00", "9999-12-31 23:58:25", ""},
      {"1677-09-21", "00:00", 10, "1677-09-20 23:50:00", "1677-09-20 23:59:25", ""},
      {"0001-01-01", "00:10", 10, "0001-01-01 00:00:00", "0001-01-01 00:09:25", ""},
      {"2026-03-01", "00:00", 10, "2026-02-28 23:50:00", "2026-02-28 23:59:25", ""},
      {"0001-01-01", "00:05", 10, "", "", "音声予約の日付が 0001-01-01～9999-12-31 の範囲外になります: 0001-01-01 00:05"},
      {"0002-01-01", "00:00", 527'040, "", "",
       "音声予約の日付が 0001-01-01～9999-12-31 の範囲外になります: 0002-01-01 00:00"},
      {"0000-01-01", "00:00", 10, "", "", "1マッチ の日付は 0001-01-01～9999-12-31 の範囲で指定してください"},
      {"0000-01-01", "00:00", 527'040, "", "", "1マッチ の日付は 0001-01-01～9999-12-31 の範囲で指定してください"},
  };
  // What the builds have written: the custom's rows and the audio settings.
  auto written = [&] {
    auto rows = p.db().Query(base::Context::Background(),
                             "SELECT scheduled_date || ' ' || scheduled_time FROM match_schedules ORDER BY id");
    EXPECT_TRUE(rows);
    std::string out;
    if (rows)
      for (const auto& row : *rows) out += row[0].AsText() + ";";
    return out + p.Do("GET", "/api/audio-trigger/settings").body;
  };
  // The same expected times hold in both zones, because the sounds are meant in local clock time
  // and no zone offset may shift them.
  for (const std::string tz : {"UTC0", "Asia/Tokyo"}) {
    velmora::testing::ScopedTimeZone zone(tz);
    for (const auto& c : cases) {
      SCOPED_TRACE(tz + " " + c.eventDate + " " + c.clock + " " + std::to_string(c.minutesBefore));
      // The custom's `rules` text is where the build finds the first match's clock: `第1試合 00:10`
      // gives 00:10 on the event date.
      service.On("GET /customs/detail/cup", 200,
                 R"({"ok": true, "custom": {"name": "cup", "event_date": ")" + c.eventDate +
                     R"(", "rules": "第1試合 )" + c.clock + R"("}})");
      // Earlier rows have already written schedules, so a refused build is compared with the state
      // just before it and not with an empty one.
      const std::string before = written();
      auto r = p.Do("POST", "/api/custom-management/customs/cup/schedule",
                    R"({"playlist_name": "p", "custom_before_audio": {"enabled": true, "minutes_before": )" +
                        std::to_string(c.minutesBefore) + R"(, "filename": "b.mp3"},
                        "start_audio": {"enabled": true, "offset_seconds": 35, "filename": "s.mp3"}})");
      if (!c.refusal.empty()) {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json["error"], Value(c.refusal));
        EXPECT_EQ(written(), before);
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      // Two sounds are expected, the one before the match first and the start sound second.
      const Value& plays = r.json["created_audio_plays"];
      ASSERT_TRUE(plays.IsList() && plays.AsList().size() == 2u) << r.body;
      auto when = [](const Value& play) { return play["scheduled_date"].AsText() + " " + play["time"].AsText(); };
      EXPECT_EQ(when(plays.AsList()[0]), c.before);
      EXPECT_EQ(when(plays.AsList()[1]), c.start);
      // The match keeps its own date even where its sounds fall on the day before, as with
      // 2026-03-01 and a sound on 2026-02-28.
      EXPECT_EQ(r.json["created_match_schedules"].AsList().at(0)["scheduled_date"], Value(c.eventDate)) << r.body;
    }
  }
}

// Routes that chain outside calls answer however long the calls take, also past the
// transport's write limit: here the limit is 100 ms and each call may take 300 ms.
TEST(OutsideCallChains, AnswerWhenTheServiceIsSilentOrDrips) {
  using namespace std::chrono_literals;
  TempDir keys;
  ScopedEnv keysEnv{"XDG_STATE_HOME", keys.path().string()};
  // The last argument changes the options of the web server before it starts; 100 ms is short
  // enough for a single slow call to outlast it.
  testfixture::Running app(nullptr, 7777, nullptr, nullptr,
                           [](web::ServerOptions& opts) { opts.write_timeout = 100ms; });
  // Each outside call may take three times the write limit, so a chain of two exceeds it by far.
  app.server->integrations()->SetClientTimeoutForTesting(300ms);

  // A reply head at once, then a body that comes a byte every 5 ms, for 1 s.
  FakeHttpServer::Reply drip;
  // The head promises 400 bytes but only 200 follow, over about a second. The client has a status
  // and keeps receiving, yet the body is not complete when its 300 ms are over.
  drip.raw = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"};
  for (int i = 0; i < 200; ++i) drip.raw.push_back(" ");
  FakeHttpServer::Reply silent;
  silent.hang = true;
  // The two kinds of slowness end differently for the test play: with no reply head there is no
  // status to report, hence 400 and `config_error`; a dripping reply has sent its 200, hence 502
  // and `upstream_status`.
  struct Case {
    std::string name;
    const FakeHttpServer::Reply* audio;  // what the audio calls get
    std::string target, body;
    int status;
    std::string check;  // a member the answer holds
  };
  const std::vector<Case> cases = {
      // "/audio/stop", then "/audio/play": two calls.
      {"test play, silent", &silent, "/api/audio-trigger/test-play", R"({"play_type":"file","filename":"a.mp3"})", 400,
       "config_error"},
      {"test play, dripping", &drip, "/api/audio-trigger/test-play", R"({"play_type":"file","filename":"a.mp3"})", 502,
       "upstream_status"},
      // The custom's action, then "/audio/stop" and "/audio/play": the sound's failure is
      // the answer's "audio_error".
      {"custom stop with its sound, silent", &silent, "/api/custom-management/customs/cup/stop",
       R"({"play_audio": true, "audio": {"filename": "end.mp3"}})", 200, "audio_error"},
      {"custom stop with its sound, dripping", &drip, "/api/custom-management/customs/cup/stop",
       R"({"play_audio": true, "audio": {"filename": "end.mp3"}})", 200, "audio_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the audio paths are slow. The custom's own action is answered at once, so its success
    // and the sound's failure can be told apart in one answer.
    FakeHttpServer service([&](const FakeHttpServer::Request& r) {
      if (r.target.starts_with("/audio/")) return *c.audio;
      return FakeHttpServer::Reply{200, {{"Content-Type", "application/json"}}, R"({"ok": true})"};
    });
    auto h = app.Token();
    auto saved = app.Do("PUT", "/api/custom-management/settings", h,
                        R"({"api_base_url": ")" + service.URL() + R"(", "api_key": "svc-key"})");
    ASSERT_TRUE(saved && saved->status == 200);
    auto r = app.Do("POST", c.target, h, c.body);
    // A reply cut off by the write limit would show up here as no reply at all.
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, c.status) << r->body;
    auto body = JSONBody(*r);
    EXPECT_TRUE(body.contains(c.check)) << r->body;
    // The answer must also say what went wrong, in `error` for a failed request or in
    // `audio_error` for an action whose sound failed.
    EXPECT_FALSE(body["error"].IsNull() && body["audio_error"].IsNull()) << r->body;
  }
}

}  // namespace
}  // namespace velmora::httpapi
