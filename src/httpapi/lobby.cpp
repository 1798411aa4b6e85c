/*
 * Turns dashboard HTTP calls into game requests, and game replies into JSON answers. A command
 * handler checks its body, collects the request's fields in a Map and hands them to
 * dispatchCommand, which encodes, sends and answers. A read handler goes through fresh(), which
 * asks the game and waits a bounded time for its reply, while the cached player lists read the
 * store without asking. The playlist routes work on a file in the configuration folder under a
 * process-wide lock, and the Discord routes fetch the lobby token from the game before posting it.
 * Register binds the handlers to their paths, so this object must outlive the router that holds
 * them.
 */
#include "httpapi/lobby.h"

#include <algorithm>
#include <chrono>

#include "appconfig/playlist_modes.h"
#include "base/assets.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "externalapi/http_client.h"
#include "httpapi/helpers.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "store/store.h"
#include "web/router.h"

namespace velmora::httpapi {

using base::List;
using base::Map;
using base::Value;

namespace {

// dispatchCommand gives this same text whether there is no link object at all or the link could
// not send, so a client sees one "not connected" case.
constexpr std::string_view kNotConnected = "WebSocket未接続のため送信できません。";
constexpr std::string_view kNoLobbyToken = "WebSocket未接続のためロビートークンを取得できません。";
// Full message names under which the store keeps the latest game messages. This one serves both
// the fresh reads and cachedPlayerField, which looks it up without sending a request.
constexpr std::string_view kLobbyPlayers = "rtech.liveapi.CustomMatch_LobbyPlayers";
// The reply to customMatch_GetSettings arrives under the SetSettings message name, so getSettings
// has to wait for this name and not for one spelled like its request.
constexpr std::string_view kLobbySettings = "rtech.liveapi.CustomMatch_SetSettings";
constexpr std::string_view kLegendBanStatus = "rtech.liveapi.CustomMatch_LegendBanStatus";
// Upper bound on how long a handler thread waits for the player list. The two Discord routes use
// it as well, because the lobby token comes in the same message.
constexpr auto kPlayersWait = std::chrono::seconds(5);
constexpr auto kSettingsWait = std::chrono::seconds(2);

// The six lobby settings the game accepts, in the order the reply lists them.
constexpr std::string_view kSettingKeys[] = {"playlistName", "adminChat", "teamRename",
                                              "selfAssign",   "aimAssist", "anonMode"};

// Error body without a "success" member. Which of the three shapes a route uses is part of its
// reply format, and the tests compare those bodies exactly, so the helpers are not
// interchangeable.
Value ErrorOnly(std::string_view error) { return Map{{"error", std::string(error)}}; }
Value FailMessage(std::string_view message) {
  return Map{{"success", false}, {"message", std::string(message)}};
}
// Differs from FailMessage in the member that carries the text: "error" here, "message" there.
// dispatchCommand uses both, this one when the request builder refuses the fields.
Value FailError(std::string_view error) {
  return Map{{"success", false}, {"error", std::string(error)}};
}

// The codec that shows the request that was sent. The game link owns one too; the
// descriptors are the same embedded set, so the view is identical.
const liveapi::Schema* RequestViewSchema() {
  // Loaded on the first call and kept for the life of the process; C++ makes this initialisation
  // run once even when several handlers arrive together. A failed load is kept too, so later calls
  // return null without trying again.
  static const std::optional<liveapi::Schema> schema = []() -> std::optional<liveapi::Schema> {
    auto bytes = base::Asset("proto/events.pb");
    if (!bytes) return std::nullopt;
    auto s = liveapi::loadSchema(*bytes);
    if (!s) return std::nullopt;
    return std::move(*s);
  }();
  // The pointer refers to the static object, so callers may hold it without owning it.
  return schema ? &*schema : nullptr;
}

// One request of a forced end. The name reported to the client and the action sent to the game
// differ, so both are stored.
struct ForceStep {
  std::string_view action;  // as reported
  std::string_view request;
  // When set, the request carries enabled=false; otherwise it is built with no fields, as for
  // leaving the lobby.
  bool enabledFalse;
};
constexpr ForceStep kStop{"set_matchmaking_false", "customMatch_SetMatchmaking", true};
constexpr ForceStep kLeave{"leave_lobby", "customMatch_LeaveLobby", false};

// Builds one entry of the "actions" list, for example {"action":"leave_lobby","sent":true}.
Value StepResult(const ForceStep& step, bool sent) {
  Map m;
  m.emplace("action", std::string(step.action));
  m.emplace("sent", sent);
  return Value(std::move(m));
}

// Maps a method name to its requests in sending order; "stop_then_leave" gives the matchmaking
// stop first and the leave second. An unknown name gives nullopt, which the caller answers with
// 400.
std::optional<std::vector<ForceStep>> ForceEndSteps(std::string_view method) {
  if (method == "stop_matchmaking") return std::vector<ForceStep>{kStop};
  if (method == "leave_lobby") return std::vector<ForceStep>{kLeave};
  if (method == "stop_then_leave") return std::vector<ForceStep>{kStop, kLeave};
  return std::nullopt;
}

}  // namespace

// A null logger is replaced by a discarding one, so the handlers can log without a check. The
// link, the integrations and the status function are stored as given and are tested where they are
// used.
LobbyRoutes::LobbyRoutes(liveapi::Server* liveAPI, store::Store& store, std::filesystem::path configDir,
                         integrations::IntegrationManager* integrations, base::LoggerPtr logger,
                         std::function<base::Value()> pubsubStatus)
    : liveAPI_(liveAPI),
      store_(store),
      configDir_(std::move(configDir)),
      integrations_(integrations),
      logger_(logger ? std::move(logger) : base::Logger::Discard()),
      pubsubStatus_(std::move(pubsubStatus)) {}

std::mutex& LobbyRoutes::playlistMu() {
  static std::mutex mu;
  return mu;
}

// Answers the request in every path and returns true only after the 200 reply. A missing link or
// failed send gives 503, and fields the builder refuses give 400. Callers must not write to w
// afterwards.
bool LobbyRoutes::dispatchCommand(Reply& w, const Request& r, std::string_view action, const Map& fields,
                                  std::string_view message) {
  if (!liveAPI_) {
    writeJSON(w, 503, FailMessage(kNotConnected));
    return false;
  }
  // Encoding comes before sending, so a value the protocol cannot hold is refused without reaching
  // the game. A teamId of 4294967296 passes parseInteger in setTeam and is turned into a 400 here.
  auto bytes = liveAPI_->BuildRequest(action, fields);
  if (!bytes) {
    writeJSON(w, 400, FailError(bytes.error().Text()));
    return false;
  }
  // The limit is derived from the HTTP request's own context, so the send ends when either the
  // time is up or that request is cancelled.
  auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, liveapi::kGameSendLimit);
  bool sent = liveAPI_->SendRequest(ctx, *bytes);
  cancel.Cancel();
  if (!sent) {
    writeJSON(w, 503, FailMessage(kNotConnected));
    return false;
  }
  // The reply is decoded from the very bytes that were sent, so it shows what was encoded, such as
  // withAck, and not just the fields passed in. The command has already gone out here; an error
  // from this step concerns the reply alone.
  auto view = liveAPIRequestData(*bytes);
  if (!view) {
    internalError(w, view.error());
    return false;
  }
  (*view)["success"] = true;
  // An empty message means the reply has no "message" member at all.
  if (!message.empty()) (*view)["message"] = std::string(message);
  writeJSON(w, 200, Value(std::move(*view)));
  return true;
}

// Decodes an encoded request into a Map for display. It fails when there is no link or the
// embedded schema could not be loaded.
base::Result<Map> LobbyRoutes::liveAPIRequestData(std::string_view bytes) {
  const liveapi::Schema* schema = liveAPI_ ? RequestViewSchema() : nullptr;
  if (!schema) return base::Fail(base::Error("LiveAPI is unavailable"));
  return schema->MessageData("rtech.liveapi.Request", bytes);
}

// Passes the link on even when it is null; the read handlers learn of that through the reply's
// unavailable flag and choose their own 503 text.
liveapi::FreshReply LobbyRoutes::fresh(const Request& r, std::string_view action, std::string_view replyName,
                              base::Duration wait) {
  return liveapi::RequestFresh(liveAPI_, store_, r.ctx, action, replyName, wait);
}

// Makes a handler for a command without fields. The request body is not read, so even a body that
// is not JSON is accepted. Both strings are captured by value because the handler runs long after
// this call has returned.
HandlerFunc LobbyRoutes::simpleCommand(std::string action, std::string message) {
  return [this, action = std::move(action), message = std::move(message)](Request& r, Reply& w) {
    dispatchCommand(w, r, action, Map{}, message);
  };
}

// The game's data becomes the reply as it stands, without a "success" member. Only an unavailable
// link is an error here; a missing answer from a connected game is not.
void LobbyRoutes::getLobbyPlayers(Request& r, Reply& w) {
  auto got = fresh(r, "customMatch_GetLobbyPlayers", kLobbyPlayers, kPlayersWait);
  if (got.unavailable) {
    writeJSON(w, 503, FailMessage("WebSocket未接続のためプレイヤーを取得できません。"));
    return;
  }
  writeJSON(w, 200, Value(std::move(got.data)));
}

// Builds a changeCam request with at most one target. With neither a name nor a poi the field map
// stays empty and the command is still sent.
void LobbyRoutes::changeCamera(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  Map fields;
  // Null counts as absent and an empty string adds no field, but another type such as the number 5
  // is refused with 400.
  if (const Value* name = base::findMember(*body, "name"); name && !name->IsNull()) {
    if (!name->IsText()) return writeJSON(w, 400, ErrorOnly("name must be a string"));
    if (!name->AsText().empty()) fields["name"] = name->AsText();
  }
  // An empty string here means "no poi", so {"poi":""} gets past this block, while {"poi":"next"}
  // is refused.
  if (const Value* poi = base::findMember(*body, "poi"); poi && !poi->IsNull() && !base::FormatValue(*poi).empty()) {
    // Parsing happens before the name is considered, so a malformed poi is an error even when a
    // name would have taken precedence.
    auto [n, ok] = parseInteger(*poi);
    // This one error goes out as plain text, unlike the JSON errors around it.
    if (!ok) return web::WriteError(w, "Invalid POI value. Must be an integer.", 400);
    // The camera change holds one target; a named player is the more specific
    // choice when both arrive (the dashboard never sends both).
    if (!fields.contains("name")) fields["poi"] = n;
  }
  dispatchCommand(w, r, "changeCam", fields, "");
}

void LobbyRoutes::pauseToggle(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  // parseInteger takes integer text as well as numbers: " 5 " is accepted, while 1.5 and "x" are
  // refused.
  auto [n, ok] = parseInteger(member(*body, "preTimer"));
  if (!ok) return writeJSON(w, 400, ErrorOnly("preTimer must be a valid integer"));
  dispatchCommand(w, r, "pauseToggle", Map{{"preTimer", n}}, "");
}

void LobbyRoutes::setReady(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  // Strict on purpose of type: IfBool yields a pointer only for a real JSON boolean, so "true" and
  // 1 are refused. setMatchmaking is looser, since parseBoolean there also takes text such as
  // "yes".
  const bool* ready = member(*body, "isReady").IfBool();
  if (!ready) return writeJSON(w, 400, ErrorOnly("isReady must be a boolean"));
  dispatchCommand(w, r, "customMatch_SetReady", Map{{"isReady", *ready}}, "");
}

void LobbyRoutes::setMatchmaking(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), FailMessage(body.error().Text()));
  auto [enabled, ok] = parseBoolean(member(*body, "enabled"));
  if (!ok) return writeJSON(w, 400, FailMessage("'enabled' must be a boolean"));
  dispatchCommand(w, r, "customMatch_SetMatchmaking", Map{{"enabled", enabled}}, "");
}

// Sends one or two requests in order and reports which went out. It does not use dispatchCommand,
// because that writes a complete reply after a single request.
void LobbyRoutes::forceMatchEnd(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), FailMessage("Invalid JSON body"));
  const Value& m = member(*body, "method");
  // Null is turned into an empty string before formatting, so an absent, null or blank method
  // falls through to the default below. Surrounding spaces are dropped: " leave_lobby " is
  // accepted.
  std::string method = m.IsNull() ? std::string() : base::TrimSpace(base::FormatValue(m));
  if (method.empty()) method = "stop_then_leave";
  // The method is checked before the connection, so an unknown name gives 400 even when no game is
  // connected.
  auto steps = ForceEndSteps(method);
  if (!steps) return writeJSON(w, 400, FailMessage("Unknown force end method: " + method));

  constexpr std::string_view kPartly = "強制終了操作の一部が実行できませんでした。";
  // With no game connected nothing is attempted, and the reply lists the planned steps with
  // sent=false. For the default method that is two entries.
  if (!liveAPI_ || liveAPI_->ConnectedCount() == 0) {
    List actions;
    for (const auto& s : *steps) actions.push_back(StepResult(s, false));
    return writeJSON(w, 503, Map{{"success", false}, {"message", std::string(kPartly)},
                                 {"method", method}, {"actions", std::move(actions)}});
  }
  List actions;
  // Stops at the first step that cannot be built or sent. The 503 reply then lists just the steps
  // that did go out, so a failure at the second step reports one action.
  for (const auto& s : *steps) {
    Map fields;
    if (s.enabledFalse) fields["enabled"] = false;
    auto bytes = liveAPI_->BuildRequest(s.request, fields);
    if (!bytes || !liveAPI_->SendRequest(r.ctx, *bytes))
      return writeJSON(w, 503, Map{{"success", false}, {"message", std::string(kPartly)},
                                   {"actions", std::move(actions)}});
    // Recorded after a successful send, which is what lets the failure reply above use the same
    // list.
    actions.push_back(StepResult(s, true));
  }
  writeJSON(w, 200,
            Map{{"success", true},
                {"message", "強制終了操作を送信しました。"},
                {"method", method},
                {"actions", std::move(actions)},
                {"errors", List{}},
                {"note", "LiveAPIのACKは送信受理を示すもので、進行中マッチの終了完了を保証しません。"}});
}

void LobbyRoutes::setTeam(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  // The team is checked before the target, so a body with both problems gets the teamId error.
  auto [team, ok] = parseInteger(member(*body, "teamId"));
  if (!ok) return writeJSON(w, 400, ErrorOnly("teamId must be a valid integer"));
  // Presence is what is tested here. Other types are converted to text further down, so a hash
  // given as the number 7 is sent as "7".
  const Value* hw = base::findMember(*body, "targetHardwareName");
  const Value* hash = base::findMember(*body, "targetNucleusHash");
  if (!hw || !hash)
    return writeJSON(w, 400, ErrorOnly("targetHardwareName and targetNucleusHash are required"));
  dispatchCommand(w, r, "customMatch_SetTeam",
                  Map{{"teamId", team},
                      {"targetHardwareName", base::FormatValue(*hw)},
                      {"targetNucleusHash", base::FormatValue(*hash)}},
                  "");
}

// Uses the same two target members and the same conversion to text as setTeam, without a team.
void LobbyRoutes::kickPlayer(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  const Value* hw = base::findMember(*body, "targetHardwareName");
  const Value* hash = base::findMember(*body, "targetNucleusHash");
  if (!hw || !hash)
    return writeJSON(w, 400, ErrorOnly("targetHardwareName and targetNucleusHash are required"));
  dispatchCommand(w, r, "customMatch_KickPlayer",
                  Map{{"targetHardwareName", base::FormatValue(*hw)},
                      {"targetNucleusHash", base::FormatValue(*hash)}},
                  "");
}

// Validates the whole body before sending, and reports problems in a fixed order: empty body,
// playlistName, unknown keys, then wrong types.
void LobbyRoutes::setSettings(Request& r, Reply& w) {
  // This helper receives w and has already answered when it yields nothing. A body such as [1]
  // comes back as an empty map instead and gets the error below.
  auto body = readJSONObjectOrEmpty(r, w);
  if (!body) return;
  if (body->empty())
    return writeJSON(w, 400, FailError("設定は空でないJSON objectで指定してください"));
  // Trimming is for the test only. " des_hu_cm " passes and is later sent with its spaces, while "
  // " is refused even if the body also has an unknown key.
  if (const Value* p = base::findMember(*body, "playlistName");
      p && !(p->IsText() && !base::TrimSpace(p->AsText()).empty()))
    return writeJSON(w, 400, FailError("playlistName は空でない文字列で指定してください"));
  // The full lists are collected so that the reply can name the offending fields together.
  // {"aimAssist":true,"zeta":1,"beta":true} gives the fields beta and zeta.
  List unknown, notBool;
  for (const auto& [k, v] : *body) {
    bool known = std::find(std::begin(kSettingKeys), std::end(kSettingKeys), k) != std::end(kSettingKeys);
    if (!known)
      unknown.push_back(k);
    else if (k != "playlistName" && !v.IsBool())
      notBool.push_back(k);
  }
  // Map keys are already in ascending byte order.
  if (!unknown.empty())
    return writeJSON(w, 400, Map{{"success", false}, {"error", "未対応の設定項目があります"},
                                 {"fields", std::move(unknown)}});
  if (!notBool.empty())
    return writeJSON(w, 400,
                     Map{{"success", false},
                         {"error", "booleanで指定する必要がある設定項目があります"},
                         {"fields", std::move(notBool)}});
  // The body can serve as the field map unchanged, because by now each key is one of kSettingKeys
  // and each value has the right type. Settings the client left out are left out of the request.
  dispatchCommand(w, r, "customMatch_SetSettings", *body, "");
}

void LobbyRoutes::sendChat(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  const Value* text = base::findMember(*body, "text");
  if (!text) return writeJSON(w, 400, ErrorOnly("text is required"));
  // A text that is not a string is formatted into one; the member has to be present, but its type
  // is not restricted here.
  dispatchCommand(w, r, "customMatch_SendChat", Map{{"text", base::FormatValue(*text)}}, "");
}

// Replies with the same six members whatever the game sent. A connected game that does not answer
// in time yields 200 with the defaults.
void LobbyRoutes::getSettings(Request& r, Reply& w) {
  auto got = fresh(r, "customMatch_GetSettings", kLobbySettings, kSettingsWait);
  if (got.unavailable) {
    writeJSON(w, 503, FailMessage("WebSocket未接続のため設定を取得できません。"));
    return;
  }
  // Starting values for settings missing from the game's message. If it holds just playlistName
  // and anonMode, the other four keep these values.
  Map settings{{"playlistName", ""}, {"adminChat", false}, {"teamRename", false},
               {"selfAssign", false}, {"aimAssist", false}, {"anonMode", false}};
  // Copying by known key also keeps other members of the message out of the reply.
  for (auto key : kSettingKeys)
    if (const Value* v = base::findMember(got.data, key)) settings[std::string(key)] = *v;
  writeJSON(w, 200, Map{{"settings", std::move(settings)}});
}

void LobbyRoutes::setTeamName(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  auto [team, ok] = parseInteger(member(*body, "teamId"));
  // The name must be text but may be empty; the number 3 is refused, unlike the targets in
  // setTeam, which are converted.
  const std::string* name = member(*body, "teamName").IfText();
  if (!ok || !name) return writeJSON(w, 400, ErrorOnly("teamId and teamName are required"));
  dispatchCommand(w, r, "customMatch_SetTeamName", Map{{"teamId", team}, {"teamName", *name}}, "");
}

void LobbyRoutes::setSpawnPoint(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  auto [team, ok1] = parseInteger(member(*body, "teamId"));
  auto [spawn, ok2] = parseInteger(member(*body, "spawnPoint"));
  if (!ok1 || !ok2) return writeJSON(w, 400, ErrorOnly("teamId and spawnPoint must be valid integers"));
  dispatchCommand(w, r, "customMatch_SetSpawnPoint", Map{{"teamId", team}, {"spawnPoint", spawn}}, "");
}

// Accepts the section as a number or as text and leaves the judgement of the value to the request
// builder.
void LobbyRoutes::setEndRingExclusion(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  const Value* section = base::findMember(*body, "sectionToExclude");
  if (!section) return writeJSON(w, 400, ErrorOnly("sectionToExclude is required"));
  Value field = *section;
  if (section->IsText()) {
    // Integer text becomes a number, so "2" is sent as 2. Text that does not parse stays text and
    // goes on as it is.
    auto [n, ok] = parseInteger(*section);
    if (ok) field = n;
  }
  dispatchCommand(w, r, "customMatch_SetEndRingExclusion", Map{{"sectionToExclude", field}}, "");
}

void LobbyRoutes::getLegendBanStatus(Request& r, Reply& w) {
  auto got = fresh(r, "customMatch_GetLegendBanStatus", kLegendBanStatus, kSettingsWait);
  if (got.unavailable) {
    writeJSON(w, 503, FailMessage("WebSocket未接続のためレジェンドBAN状態を取得できません。"));
    return;
  }
  // Clients can rely on a list being present, even when the game's message has none.
  if (!got.data.contains("legends")) got.data["legends"] = List{};
  writeJSON(w, 200, Value(std::move(got.data)));
}

// Works in two ways. With legendRefs it sends the given list; with characterName it reads the
// current bans from the game, adds or removes that one name, and sends the resulting full list.
void LobbyRoutes::setLegendBan(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  List refs;
  const Value* given = base::findMember(*body, "legendRefs");
  // The second spelling is consulted when the first is absent or null. An empty list is neither,
  // so it wins and leads to a request with no bans.
  if (!given || given->IsNull()) given = base::findMember(*body, "legend_references");
  if (given) {
    // Entries that are not text or are empty are skipped: ["a","",3,"b"] becomes a and b. A single
    // string counts as a list of one.
    if (const List* l = given->IfList()) {
      for (const auto& e : *l)
        if (const std::string* t = e.IfText(); t && !t->empty()) refs.push_back(*t);
    } else if (const std::string* t = given->IfText(); t && !t->empty()) {
      refs.push_back(*t);
    }
  }
  // A non-empty characterName takes over, and this path needs an answer from the game before
  // anything is changed.
  if (const std::string* character = member(*body, "characterName").IfText();
      character && !character->empty()) {
    auto got = fresh(r, "customMatch_GetLegendBanStatus", kLegendBanStatus, kSettingsWait);
    if (got.unavailable) {
      writeJSON(w, 503, FailMessage("WebSocket未接続のため現在のBAN状態を取得できません。"));
      return;
    }
    // The game's list replaces the references from the body. With wraith banned, characterName
    // "lifeline" and legendRefs ["x"] give wraith and lifeline, without x.
    refs.clear();
    if (const List* legends = member(got.data, "legends").IfList()) {
      for (const auto& e : *legends) {
        const Map* legend = e.IfMap();
        if (!legend) continue;
        const bool* banned = member(*legend, "banned").IfBool();
        const std::string* ref = member(*legend, "reference").IfText();
        // A legend with no "banned" member counts as not banned.
        if (banned && *banned && ref && !ref->empty()) refs.push_back(*ref);
      }
    }
    // Banning is the default when isBanned is absent. A value that cannot be read as a boolean,
    // such as "nope", selects removal.
    bool ban = true;
    if (const Value* b = base::findMember(*body, "isBanned")) {
      auto [v, ok] = parseBoolean(*b);
      ban = ok && v;
    }
    Value name(*character);
    if (ban) {
      // Prevents a duplicate when the legend is already banned; the unchanged list is still sent.
      if (std::find(refs.begin(), refs.end(), name) == refs.end()) refs.push_back(name);
    } else {
      std::erase(refs, name);
    }
  }
  dispatchCommand(w, r, "customMatch_SetLegendBan", Map{{"legendRefs", std::move(refs)}}, "");
}

// Sends the same changeCam action as changeCamera, with the hash as its target. Blank text and
// values that are not text are refused, and surrounding spaces are removed before sending.
void LobbyRoutes::changeCameraNucleusHash(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  const std::string* hash = member(*body, "nucleusHash").IfText();
  std::string trimmed = hash ? base::TrimSpace(*hash) : std::string();
  if (trimmed.empty()) return writeJSON(w, 400, ErrorOnly("nucleusHash is required"));
  dispatchCommand(w, r, "changeCam", Map{{"nucleusHash", trimmed}}, "");
}

// Makes a handler that lists one member of the players in the last stored lobby message. It needs
// no link and answers [] when nothing is stored.
HandlerFunc LobbyRoutes::cachedPlayerField(std::string field) {
  return [this, field = std::move(field)](Request&, Reply& w) {
    List out;
    auto got = store_.Get(kLobbyPlayers);
    if (got.value) {
      if (const List* players = (*got.value)["players"].IfList()) {
        for (const auto& p : *players) {
          const Map* pm = p.IfMap();
          if (!pm) continue;
          // Players lacking the field are skipped and duplicates stay, so the lists of different
          // fields need not line up by index: two players can give two hardware names but one
          // hash.
          if (const std::string* t = member(*pm, field).IfText(); t && !t->empty()) out.push_back(*t);
        }
      }
    }
    writeJSON(w, 200, Value(std::move(out)));
  };
}

void LobbyRoutes::setCameraPosition(Request& r, Reply& w) {
  // Support is tested before the body is read, so a malformed body also gets the 501. A null link
  // takes the same branch without being dereferenced.
  if (!liveAPI_ || !liveAPI_->CameraCoordinatesSupported()) {
    writeJSON(w, 501,
              Map{{"success", false},
                  {"supported", false},
                  {"error", "set_camera_position is not supported by the current events.proto"},
                  {"supported_camera_modes", List{"poi", "player_name", "nucleus_hash"}}});
    return;
  }
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), ErrorOnly(body.error().Text()));
  // The coordinates are passed on unparsed; their types are left to the request builder.
  dispatchCommand(w, r, "customMatch_SetCameraPosition",
                  Map{{"x", member(*body, "x")}, {"y", member(*body, "y")}, {"z", member(*body, "z")}},
                  "");
}

void LobbyRoutes::pubsubStatus(Request&, Reply& w) {
  // Without a status function the reply is an empty object.
  writeJSON(w, 200, pubsubStatus_ ? pubsubStatus_() : Value(Map{}));
}

void LobbyRoutes::getPlaylistModes(Request&, Reply& w) {
  // Held while the file is loaded, so the list is not read in the middle of an add.
  std::lock_guard lk(playlistMu());
  auto modes = appconfig::loadPlaylistModes(configDir_);
  base::JsonWriter j;
  j.BeginObject().Key("modes");
  appconfig::writePlaylistModes(j, modes);
  j.EndObject();
  writeJSONText(w, 200, j.Finish());
}

// Adds a map to a mode, creating the mode when needed, and rewrites the whole file. The reply
// carries the complete list after the change.
void LobbyRoutes::addPlaylistMode(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), FailMessage("Invalid JSON body"));
  std::string mode = base::TrimSpace(base::FormatValue(member(*body, "modeName")));
  std::string map = base::TrimSpace(base::FormatValue(member(*body, "mapName")));
  std::string playlist = base::TrimSpace(base::FormatValue(member(*body, "playlistName")));
  // A name containing "<nil>" is treated as missing, the same as a blank one.
  if (mode.empty() || map.empty() || playlist.empty() ||
      (mode + map + playlist).find("<nil>") != std::string::npos)
    return writeJSON(w, 400, FailMessage("modeName と mapName と playlistName は必須です"));

  // Taken after the body check and held until return, so the load, the change and the write form
  // one step for other callers.
  std::lock_guard lk(playlistMu());
  auto path = configDir_ / appconfig::kPlaylistModesFile;
  std::vector<appconfig::PlaylistMode> modes;
  // An operator's file that exists but does not read must not be replaced by a
  // list holding only the new entry: set it aside first, where it can be mended.
  std::error_code ec;
  // An error from exists() also leads to the load below, because a file whose presence is unknown
  // must not be treated as absent and overwritten. A file known to be absent starts from an empty
  // list.
  if (std::filesystem::exists(path, ec) || ec) {
    // Joins read and decode errors into one result, so both are handled by the same set-aside
    // branch.
    base::Result<std::vector<appconfig::PlaylistMode>> loaded = [&]() -> base::Result<std::vector<appconfig::PlaylistMode>> {
      auto text = base::ReadFile(path);
      if (!text) return base::Fail(text.error());
      return appconfig::decodePlaylistModes(*text);
    }();
    if (loaded) {
      modes = std::move(*loaded);
    } else {
      auto moved = base::MoveAside(path, "corrupt");
      // Returning here leaves the original file in place: nothing may be written until it has been
      // moved.
      if (!moved) return internalError(w, base::Wrapf(moved.error(), "set aside unreadable {}", appconfig::kPlaylistModesFile));
      logger_->Warn("unreadable playlist modes file set aside",
                      {{"path", path.string()}, {"moved_to", moved->string()}, {"error", loaded.error()}});
    }
  }

  auto it = std::find_if(modes.begin(), modes.end(), [&](const appconfig::PlaylistMode& m) { return m.ModeName == mode; });
  if (it == modes.end()) {
    modes.push_back(appconfig::PlaylistMode{mode, {}});
    // push_back may move the vector's storage, which invalidates the old iterator, so it is taken
    // again.
    it = modes.end() - 1;
  }
  // True only when an existing map gets a different playlist. Adding an identical entry leaves it
  // false, and the reply then uses the "added" text.
  bool updated = false;
  auto mit = std::find_if(it->Maps.begin(), it->Maps.end(), [&](const appconfig::PlaylistMap& m) { return m.MapName == map; });
  if (mit == it->Maps.end()) {
    it->Maps.push_back(appconfig::PlaylistMap{map, playlist});
  } else if (mit->PlaylistName != playlist) {
    mit->PlaylistName = playlist;
    updated = true;
  }
  // The folder must exist before the file can be written, and a failure of either step is reported
  // before a success reply is built.
  if (auto st = base::EnsureDir(configDir_); !st) return internalError(w, st.error());
  if (auto st = base::WriteFileAtomic(path, appconfig::encodePlaylistModes(modes)); !st)
    return internalError(w, st.error());

  // Written with JsonWriter because a Map would sort its keys, while the mode records keep their
  // declared member order.
  base::JsonWriter j;
  j.BeginObject()
      .Key("message")
      .String(updated ? "マップを更新しました" : "マップを追加しました")
      .Key("modes");
  appconfig::writePlaylistModes(j, modes);
  j.Key("success").Bool(true).Key("updated").Bool(updated).EndObject();
  writeJSONText(w, 200, j.Finish());
}

// Yields an empty configuration when there is no integration manager, so callers need to test just
// the token and the channel.
integrations::DiscordAutostart LobbyRoutes::discordConfig() {
  if (!integrations_) return {};
  return integrations::discordAutostartConfig(integrations_->discord().snapshot(false));
}

// Requires a non-null integrations_. Both callers ensure this by checking for a non-empty token
// first, which discordConfig cannot return without a manager.
integrations::ExternalReply LobbyRoutes::postToDiscord(const Request& r, const integrations::DiscordAutostart& cfg, std::string content) {
  std::string path = "/channels/" + externalapi::PathEscape(cfg.channelID) + "/messages";
  return integrations_->discordCall(r.ctx, cfg.token, "POST", path,
                                      Value(Map{{"content", std::move(content)}}));
}

// Answers with the lobby code and, when Discord is set up, also posts it. No link gives 503, and a
// missing or empty code gives 404 with an empty object.
void LobbyRoutes::getLobbyToken(Request& r, Reply& w) {
  auto got = fresh(r, "customMatch_GetLobbyPlayers", kLobbyPlayers, kPlayersWait);
  if (got.unavailable) return writeJSON(w, 503, FailMessage(kNoLobbyToken));
  const std::string* code = member(got.data, "playerToken").IfText();
  if (!code || code->empty()) return writeJSON(w, 404, Map{});
  auto cfg = discordConfig();
  if (!cfg.token.empty() && !cfg.channelID.empty()) {
    // The dashboard also fetches the code for its message preview; a failed post
    // does not change the answer.
    (void)postToDiscord(r, cfg, integrations::formatAutostartCommand(nullptr, nullptr, nullptr, nullptr, false, *code, nullptr));
  }
  writeJSON(w, 200, Map{{"key", *code}});
}

// Unlike getLobbyToken, this route exists for the post itself, so a missing Discord setup or a
// failed post is reported to the client.
void LobbyRoutes::scheduleAutostart(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badBody(w, body.error(), FailMessage("Invalid JSON body: " + body.error().Text()));
  // Checked before the game is asked, so an unconfigured Discord is answered without waiting for a
  // lobby reply. That case and a missing token are 200 replies with success=false.
  auto cfg = discordConfig();
  if (cfg.token.empty() || cfg.channelID.empty())
    return writeJSON(w, 200, FailMessage("Discord未設定のためオートスタートを送信できません。"));
  auto got = fresh(r, "customMatch_GetLobbyPlayers", kLobbyPlayers, kPlayersWait);
  if (got.unavailable) return writeJSON(w, 503, FailMessage(kNoLobbyToken));
  std::string code = textOrEmpty(member(got.data, "playerToken"));
  if (code.empty())
    return writeJSON(w, 200, FailMessage("ロビートークンが取得できません。ロビー作成後に再試行してください。"));

  const Value& channel = member(*body, "lobby_channel_name");
  const Value& teams = member(*body, "min_max_teams");
  const Value& size = member(*body, "min_max_team_size");
  const Value& wait = member(*body, "time_to_wait");
  bool keep = booleanDefault(member(*body, "keep_autostart"), false);
  // Decides which success text is used. A body with the four channel, team and time values gives
  // the long form; {} gives the short command with the token and the keep flag.
  bool longForm = integrations::autostartLongForm(channel, teams, size, wait);
  std::string line = integrations::formatAutostartCommand(channel, teams, size, wait, keep, code,
                                            member(*body, "private_message"));
  auto res = postToDiscord(r, cfg, std::move(line));
  if (!res.ok())
    return writeJSON(w, 502, FailMessage("Discordへのオートスタート送信に失敗しました。設定とBot権限を確認してください。"));
  writeJSON(w, 200,
            Map{{"success", true},
                {"message", longForm ? "オートスタートをスケジュールしました"
                                     : "既定のコマンドでオートスタートを送信しました"},
                {"playerToken", code}});
}

base::Status LobbyRoutes::Register(web::Router& mux) {
  // Adapts a member function to the router's handler type. The closure stores this, not a copy of
  // the object.
  auto bind = [this](void (LobbyRoutes::*fn)(Request&, Reply&)) -> HandlerFunc {
    return [this, fn](Request& r, Reply& w) { (this->*fn)(r, w); };
  };
  std::pair<std::string_view, HandlerFunc> routes[] = {
      {"POST /create_lobby", simpleCommand("customMatch_CreateLobby", "ロビー作成要求を送信しました。")},
      {"GET /get_players", bind(&LobbyRoutes::getLobbyPlayers)},
      {"POST /send_discord_token", bind(&LobbyRoutes::getLobbyToken)},
      {"POST /schedule_autostart", bind(&LobbyRoutes::scheduleAutostart)},
      {"POST /change_camera", bind(&LobbyRoutes::changeCamera)},
      {"POST /pause_toggle", bind(&LobbyRoutes::pauseToggle)},
      {"POST /set_ready", bind(&LobbyRoutes::setReady)},
      {"POST /set_matchmaking", bind(&LobbyRoutes::setMatchmaking)},
      {"POST /leave_lobby", simpleCommand("customMatch_LeaveLobby", "LeaveLobbyを送信しました。")},
      {"POST /force_match_end", bind(&LobbyRoutes::forceMatchEnd)},
      {"POST /set_team", bind(&LobbyRoutes::setTeam)},
      {"POST /kick_player", bind(&LobbyRoutes::kickPlayer)},
      {"POST /set_settings", bind(&LobbyRoutes::setSettings)},
      {"POST /send_chat", bind(&LobbyRoutes::sendChat)},
      {"GET /get_settings", bind(&LobbyRoutes::getSettings)},
      {"GET /get_playlist_modes", bind(&LobbyRoutes::getPlaylistModes)},
      {"POST /add_playlist_mode", bind(&LobbyRoutes::addPlaylistMode)},
      {"POST /set_team_name", bind(&LobbyRoutes::setTeamName)},
      {"POST /set_spawn_point", bind(&LobbyRoutes::setSpawnPoint)},
      {"POST /set_end_ring_exclusion", bind(&LobbyRoutes::setEndRingExclusion)},
      {"GET /get_legend_ban_status", bind(&LobbyRoutes::getLegendBanStatus)},
      {"POST /set_legend_ban", bind(&LobbyRoutes::setLegendBan)},
      {"POST /change_camera_nucleus_hash", bind(&LobbyRoutes::changeCameraNucleusHash)},
      {"GET /get_player_names", cachedPlayerField("name")},
      {"GET /get_hardware_names", cachedPlayerField("hardwareName")},
      {"GET /get_nucleus_hashes", cachedPlayerField("nucleusHash")},
      {"POST /set_camera_position", bind(&LobbyRoutes::setCameraPosition)},
      {"GET /pubsub-status", bind(&LobbyRoutes::pubsubStatus)},
  };
  // Registration stops at the first pattern the router refuses, and that status is returned.
  for (auto& [pattern, handler] : routes)
    if (auto st = mux.Handle(pattern, std::move(handler)); !st) return st;
  return {};
}

}  // namespace velmora::httpapi
