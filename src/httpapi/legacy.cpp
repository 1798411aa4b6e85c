/*
 * Serves the flat dashboard routes that steer a custom match, keep the playlist modes file and
 * post autostart commands to Discord. A command handler checks the JSON body, builds a field map
 * and passes it to one shared send path, which encodes it, sends it over the game link and replies
 * with a decoded view of what was sent. Query handlers instead send a request and wait for a newer
 * reply to appear in the store. Playlist changes run under one lock, and the router's handlers
 * share ownership of the route object.
 */
#include "httpapi/legacy.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "base/assets.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "externalapi/http_client.h"
#include "httpapi/helpers.h"
#include "httpapi/integrations.h"
#include "httpapi/router.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "store/store.h"

namespace velmora::httpapi {

using base::List;
using base::Map;
using base::Value;

// ---------------------------------------------------------------------------
// Playlist modes file

namespace {

// The member of an object whose name equals key in any letter case; an exact match
// is preferred, as the file may have been edited by hand.
const Value* FoldMember(const Map& m, std::string_view key) {
  // When only differently cased names exist, the first in key order wins: of "MODE_NAME" and
  // "Mode_Name" the former is taken, as "O" sorts before "o".
  if (auto it = m.find(key); it != m.end()) return &it->second;
  for (const auto& [k, v] : m)
    if (base::EqualFold(k, key)) return &v;
  return nullptr;
}

// An absent or null member reads as empty text, but a number, list or other type is an error, so a
// wrong type is reported and not silently turned into text.
base::Result<std::string> TextMember(const Map& m, std::string_view key) {
  const Value* v = FoldMember(m, key);
  if (!v || v->IsNull()) return std::string();
  if (!v->IsText()) return base::Fail(base::Errorf("{} must be a string", key));
  return v->AsText();
}

}  // namespace

// Reads the file's text into modes, all or nothing: the first wrong type ends the decoding with an
// error and no partial list. Nulls are accepted at each level and stand for an empty value, and
// member names match in any letter case.
base::Result<std::vector<PlaylistMode>> decodePlaylistModes(std::string_view text) {
  auto parsed = base::ParseJSON(text, base::NumberMode::Double);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<PlaylistMode> modes;
  // A file holding just null counts as an empty list, not as an error.
  if (parsed->IsNull()) return modes;
  const List* list = parsed->IfList();
  if (!list) return base::Fail(base::Error("playlist modes must be a JSON list"));
  for (const Value& item : *list) {
    PlaylistMode mode;
    // A null entry keeps its place in the list as a mode without name or maps.
    if (item.IsNull()) {
      modes.push_back(std::move(mode));
      continue;
    }
    const Map* m = item.IfMap();
    if (!m) return base::Fail(base::Error("a playlist mode must be an object"));
    auto name = TextMember(*m, "mode_name");
    if (!name) return base::Fail(name.error());
    mode.ModeName = *name;
    // A missing or null "maps" leaves the mode with no maps; any other type than a list is an
    // error.
    if (const Value* maps = FoldMember(*m, "maps"); maps && !maps->IsNull()) {
      const List* ml = maps->IfList();
      if (!ml) return base::Fail(base::Error("maps must be a JSON list"));
      for (const Value& mv : *ml) {
        PlaylistMap pm;
        // A null map is kept as an entry with two empty names, just as a null mode is.
        if (!mv.IsNull()) {
          const Map* mm = mv.IfMap();
          if (!mm) return base::Fail(base::Error("a playlist map must be an object"));
          auto map_name = TextMember(*mm, "map_name");
          if (!map_name) return base::Fail(map_name.error());
          auto playlist = TextMember(*mm, "playlist_name");
          if (!playlist) return base::Fail(playlist.error());
          pm.MapName = *map_name;
          pm.PlaylistName = *playlist;
        }
        mode.Maps.push_back(std::move(pm));
      }
    }
    modes.push_back(std::move(mode));
  }
  return modes;
}

namespace {

// The one place that fixes the JSON shape, shared by the file and the HTTP replies. The member
// names must stay those that decodePlaylistModes looks for, or saved files would read back empty.
void WriteModes(base::JsonWriter& w, const std::vector<PlaylistMode>& modes) {
  w.BeginArray();
  for (const auto& mode : modes) {
    // A mode without maps still gets an empty array, so readers can loop over "maps" without
    // testing for it.
    w.BeginObject().Key("mode_name").String(mode.ModeName).Key("maps").BeginArray();
    for (const auto& m : mode.Maps)
      w.BeginObject()
          .Key("map_name")
          .String(m.MapName)
          .Key("playlist_name")
          .String(m.PlaylistName)
          .EndObject();
    w.EndArray().EndObject();
  }
  w.EndArray();
}

}  // namespace

// Writes the array as one value into the caller's open document; both callers here have just
// written the key "modes".
void writePlaylistModes(base::JsonWriter& w, const std::vector<PlaylistMode>& modes) {
  WriteModes(w, modes);
}

// The form stored on disk: indented and ending in a newline, since people may edit the file by
// hand.
std::string encodePlaylistModes(const std::vector<PlaylistMode>& modes) {
  base::JsonWriter w({.indent = true, .final_newline = true});
  WriteModes(w, modes);
  return w.Finish();
}

// ---------------------------------------------------------------------------
// Autostart command line

std::string quoteBotArgument(const Value& v) {
  // Null gives the empty argument "" in quotes, not a formatted null, so the later positional
  // arguments keep their places.
  std::string s = v.IsNull() ? std::string() : base::FormatValue(v);
  // Backslashes have to be doubled before quotes are escaped; the other way round, the backslash
  // added for a quote would be doubled as well. The text a"b becomes "a\"b" with its outer quotes.
  s = base::ReplaceAll(s, "\\", "\\\\");
  s = base::ReplaceAll(s, "\"", "\\\"");
  // Line breaks turn into spaces so that the command stays on one line; a CR LF pair leaves two
  // spaces.
  s = base::ReplaceAll(s, "\r", " ");
  s = base::ReplaceAll(s, "\n", " ");
  return "\"" + s + "\"";
}

// Decides whether a value counts as filled in. Null, blank text, an integer value of 0 and false
// all count as missing; other text, non-zero integers and true count as given.
bool botArgumentPresent(const Value& v) {
  if (v.IsNull()) return false;
  if (base::TrimSpace(base::FormatValue(v)).empty()) return false;
  if (auto [n, ok] = parseInteger(v); ok) return n != 0;
  if (const bool* b = v.IfBool()) return *b;
  return true;
}

// All four values are needed together because the long command is positional: one gap would shift
// the rest. With three filled in and a team size of 0, the answer is false and the short form is
// used.
bool autostartLongForm(const Value& lobbyChannel, const Value& minMaxTeams,
                       const Value& minMaxTeamSize, const Value& timeToWait) {
  return botArgumentPresent(lobbyChannel) && botArgumentPresent(minMaxTeams) &&
         botArgumentPresent(minMaxTeamSize) && botArgumentPresent(timeToWait);
}

// Builds the bot command in one of two forms. With the four lobby values null, keep false and the
// code abc, the result is !schedule_autostart "abc" false. The long form puts the channel and the
// three limits first, then the code, the private message and the keep flag. The limits go in
// unquoted, while free text is quoted.
std::string formatAutostartCommand(const Value& lobbyChannel, const Value& minMaxTeams,
                                   const Value& minMaxTeamSize, const Value& timeToWait, bool keep,
                                   std::string_view joinCode, const Value& privateMessage) {
  const char* keepText = keep ? "true" : "false";
  if (autostartLongForm(lobbyChannel, minMaxTeams, minMaxTeamSize, timeToWait))
    return fmt::format("!schedule_autostart {} {} {} {} {} {} {}", quoteBotArgument(lobbyChannel),
                       base::FormatValue(minMaxTeams), base::FormatValue(minMaxTeamSize),
                       base::FormatValue(timeToWait), quoteBotArgument(Value(std::string(joinCode))),
                       quoteBotArgument(privateMessage), keepText);
  return fmt::format("!schedule_autostart {} {}", quoteBotArgument(Value(std::string(joinCode))),
                     keepText);
}

// ---------------------------------------------------------------------------
// Discord settings

DiscordAutostart discordAutostartConfig(const Map& settings) {
  DiscordAutostart out;
  out.token = textOrEmpty(member(settings, "bot_token"));
  // Without a channels object the channel stays empty. Callers take an empty token or an empty
  // channel to mean that Discord is not set up.
  if (const Map* channels = member(settings, "channels").IfMap())
    out.channelID = resolveDiscordChannel(textOrEmpty(member(*channels, "autostart")), settings);
  return out;
}

// ---------------------------------------------------------------------------
// Fresh replies

namespace {

// Bounds only the sending of one request; waiting for the game's answer has a limit of its own.
constexpr auto kSendLimit = std::chrono::seconds(5);

}  // namespace

// Asks the game for a reply and waits for one newer than the call. There are three results:
// unavailable when there is no link or sending fails, data when a new object arrived, and empty
// data with unavailable false for everything else, including a timeout. Handlers give 503 only for
// the first, so a silent game looks like an empty answer.
FreshReply requestFresh(liveapi::Server* liveAPI, store::Store& store, const base::Context& ctx,
                        std::string_view action, std::string_view replyName, base::Duration wait) {
  if (!liveAPI) return {.data = {}, .unavailable = true};
  // Read the version before anything is sent, so that a reply stored earlier can
  // never pass for the answer to this request.
  uint64_t after = store.Counter(replyName);
  auto bytes = liveAPI->BuildRequest(action, Map{});
  // A request that cannot be built is not a connection problem, so unavailable stays false.
  if (!bytes) return {};
  {
    // Sending has its own block and deadline, so a slow send does not use up the time for the
    // answer. A call may therefore take the two limits added: for the lobby players, 5 seconds to
    // send plus 5 to wait.
    auto [sendCtx, cancel] = base::Context::WithTimeout(ctx, kSendLimit);
    bool sent = liveAPI->SendRequest(sendCtx, *bytes);
    cancel.Cancel();
    if (!sent) return {.data = {}, .unavailable = true};
  }
  auto [waitCtx, cancel] = base::Context::WithTimeout(ctx, wait);
  bool fresh = store.WaitForUpdate(waitCtx, replyName, after);
  cancel.Cancel();
  if (!fresh) return {};
  // Reads the store only after the wait, so if yet another update has arrived meanwhile, the newer
  // one is returned.
  auto got = store.Get(replyName);
  if (got.value && got.value->IsMap()) return {.data = got.value->AsMap()};
  return {};
}

// ---------------------------------------------------------------------------
// Playlist modes

std::vector<PlaylistMode> loadPlaylistModes(const std::filesystem::path& configDir) {
  // A missing, unreadable or malformed file all give an empty list, which suits plain reading.
  // addPlaylistMode must not use this function, since it would then overwrite a damaged file as if
  // it had been empty.
  auto text = base::ReadFile(configDir / kPlaylistModesFile);
  if (!text) return {};
  auto modes = decodePlaylistModes(*text);
  if (!modes) return {};
  return std::move(*modes);
}

// ---------------------------------------------------------------------------
// Routes

namespace {

constexpr std::string_view kNotConnected = "WebSocket未接続のため送信できません。";
constexpr std::string_view kNoLobbyToken = "WebSocket未接続のためロビートークンを取得できません。";
// The names under which the store keeps the game's replies. They are used both for the version
// counter and for the lookup, so they must match the stored names exactly.
constexpr std::string_view kLobbyPlayers = "rtech.liveapi.CustomMatch_LobbyPlayers";
constexpr std::string_view kLobbySettings = "rtech.liveapi.CustomMatch_SetSettings";
constexpr std::string_view kLegendBanStatus = "rtech.liveapi.CustomMatch_LegendBanStatus";
// How long a handler blocks for the game's answer after the request has gone out.
constexpr auto kPlayersWait = std::chrono::seconds(5);
constexpr auto kSettingsWait = std::chrono::seconds(2);

// The six lobby settings the game accepts, in the order the reply lists them.
constexpr std::string_view kSettingKeys[] = {"playlistName", "adminChat", "teamRename",
                                              "selfAssign",   "aimAssist", "anonMode"};

// These helpers build three different error bodies: a bare error, success with message, and
// success with error. Each route keeps to its own shape because clients read those keys, so they
// are not interchangeable.
Value ErrorOnly(std::string_view error) { return Map{{"error", std::string(error)}}; }
Value FailMessage(std::string_view message) {
  return Map{{"success", false}, {"message", std::string(message)}};
}
Value FailError(std::string_view error) {
  return Map{{"success", false}, {"error", std::string(error)}};
}

// A member of the body, or nullptr when the key is absent.
const Value* Member(const Map& body, std::string_view key) {
  // A key whose value is null still gives a pointer, which lets callers tell an absent key from a
  // null one; those that treat both alike test IsNull as well.
  auto it = body.find(key);
  return it == body.end() ? nullptr : &it->second;
}

// The codec that shows the request that was sent. The game link owns one too; the
// descriptors are the same embedded set, so the view is identical.
const liveapi::Schema* RequestViewSchema() {
  // Loaded on first use, and the language guarantees a single initialisation even when requests
  // race here. A failed load is remembered too: later calls get nullptr without trying again.
  static const std::optional<liveapi::Schema> schema = []() -> std::optional<liveapi::Schema> {
    auto bytes = base::Asset("proto/events.pb");
    if (!bytes) return std::nullopt;
    auto s = liveapi::loadSchema(*bytes);
    if (!s) return std::nullopt;
    return std::move(*s);
  }();
  return schema ? &*schema : nullptr;
}

// One command of a forced match end, with the name shown to the client kept apart from the name
// sent to the game.
struct ForceStep {
  std::string_view action;  // as reported
  std::string_view request;
  // When set, the command is sent with enabled = false; otherwise it has no fields.
  bool enabledFalse;
};
constexpr ForceStep kStop{"set_matchmaking_false", "customMatch_SetMatchmaking", true};
constexpr ForceStep kLeave{"leave_lobby", "customMatch_LeaveLobby", false};

// The "sent" flag means that the command was handed to the link, not that the game has carried it
// out.
Value StepResult(const ForceStep& step, bool sent) {
  Map m;
  m.emplace("action", std::string(step.action));
  m.emplace("sent", sent);
  return Value(std::move(m));
}

// Maps the client's method to its commands in sending order, with matchmaking stopped before the
// lobby is left. An unknown name gives no value, so the caller can refuse it before anything is
// sent.
std::optional<std::vector<ForceStep>> ForceEndSteps(std::string_view method) {
  if (method == "stop_matchmaking") return std::vector<ForceStep>{kStop};
  if (method == "leave_lobby") return std::vector<ForceStep>{kLeave};
  if (method == "stop_then_leave") return std::vector<ForceStep>{kStop, kLeave};
  return std::nullopt;
}

// Holds the dependencies and the handlers that use them. The handlers only read the members, so
// requests can run side by side, with the playlist file as the one thing that needs a lock. The
// store and logger must be set; the game link, the integrations and the status function may be
// empty and are tested before use.
class LegacyRoutes {
 public:
  explicit LegacyRoutes(LegacyDeps deps) : d_(std::move(deps)) {}

  // -- the common send path -----------------------------------------------------

  bool dispatchCommand(Reply& w, const Request& r, std::string_view action, const Map& fields,
                       std::string_view message) {
    // The failures are told apart by status: 503 for no link or a failed send, 400 when the fields
    // do not fit the command. The return value is true only when the 200 reply was written.
    if (!d_.liveAPI) {
      writeJSON(w, 503, FailMessage(kNotConnected));
      return false;
    }
    auto bytes = d_.liveAPI->BuildRequest(action, fields);
    if (!bytes) {
      writeJSON(w, 400, FailError(bytes.error().Text()));
      return false;
    }
    auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, kSendLimit);
    bool sent = d_.liveAPI->SendRequest(ctx, *bytes);
    cancel.Cancel();
    if (!sent) {
      writeJSON(w, 503, FailMessage(kNotConnected));
      return false;
    }
    // The view is decoded from the very bytes that were sent, so the client sees how its values
    // were encoded and not merely an echo of its body.
    auto view = liveAPIRequestData(*bytes);
    if (!view) {
      // The command has already gone out at this point, so this error concerns only the view in
      // the reply.
      internalError(w, view.error());
      return false;
    }
    (*view)["success"] = true;
    // Added after decoding, so these two keys replace members of the same name in the view; an
    // empty message adds no key.
    if (!message.empty()) (*view)["message"] = std::string(message);
    writeJSON(w, 200, Value(std::move(*view)));
    return true;
  }

  base::Result<Map> liveAPIRequestData(std::string_view bytes) {
    const liveapi::Schema* schema = d_.liveAPI ? RequestViewSchema() : nullptr;
    if (!schema) return base::Fail(base::Error("LiveAPI is unavailable"));
    return schema->MessageData("rtech.liveapi.Request", bytes);
  }

  FreshReply fresh(const Request& r, std::string_view action, std::string_view replyName,
                   base::Duration wait) {
    return requestFresh(d_.liveAPI, *d_.store, r.ctx, action, replyName, wait);
  }

  // -- handlers ---------------------------------------------------------------

  HandlerFunc simpleCommand(std::string action, std::string message) {
    // The lambda holds a plain this, so registration has to wrap the result in keep, which adds
    // the shared ownership. The same goes for cachedPlayerField.
    return [this, action = std::move(action), message = std::move(message)](Request& r, Reply& w) {
      dispatchCommand(w, r, action, Map{}, message);
    };
  }

  // Answers 503 only when the game could not be asked. If no answer arrives within the limit, the
  // client gets 200 with an empty object.
  void getLobbyPlayers(Request& r, Reply& w) {
    auto got = fresh(r, "customMatch_GetLobbyPlayers", kLobbyPlayers, kPlayersWait);
    if (got.unavailable) {
      writeJSON(w, 503, FailMessage("WebSocket未接続のためプレイヤーを取得できません。"));
      return;
    }
    writeJSON(w, 200, Value(std::move(got.data)));
  }

  void changeCamera(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    Map fields;
    // A null or empty name counts as not given, but another type is refused rather than converted.
    if (const Value* name = Member(*body, "name"); name && !name->IsNull()) {
      if (!name->IsText()) return writeJSON(w, 400, ErrorOnly("name must be a string"));
      if (!name->AsText().empty()) fields["name"] = name->AsText();
    }
    // A null or empty poi is skipped like an empty name. The number is checked even when a name
    // wins, so {"name": "A", "poi": "x"} gives 400, whereas {"name": "", "poi": "12"} moves the
    // camera to 12.
    if (const Value* poi = Member(*body, "poi"); poi && !poi->IsNull() && !base::FormatValue(*poi).empty()) {
      auto [n, ok] = parseInteger(*poi);
      if (!ok) return WriteError(w, "Invalid POI value. Must be an integer.", 400);
      // The camera change holds one target; a named player is the more specific
      // choice when both arrive (the dashboard never sends both).
      if (!fields.contains("name")) fields["poi"] = n;
    }
    dispatchCommand(w, r, "changeCam", fields, "");
  }

  void pauseToggle(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    auto [n, ok] = parseInteger(member(*body, "preTimer"));
    if (!ok) return writeJSON(w, 400, ErrorOnly("preTimer must be a valid integer"));
    dispatchCommand(w, r, "pauseToggle", Map{{"preTimer", n}}, "");
  }

  void setReady(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    // Only a real JSON boolean is taken; the text "true" is refused. setMatchmaking goes through
    // parseBoolean instead, so the two routes need not accept the same input.
    const bool* ready = member(*body, "isReady").IfBool();
    if (!ready) return writeJSON(w, 400, ErrorOnly("isReady must be a boolean"));
    dispatchCommand(w, r, "customMatch_SetReady", Map{{"isReady", *ready}}, "");
  }

  void setMatchmaking(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, FailMessage(body.error().Text()));
    auto [enabled, ok] = parseBoolean(member(*body, "enabled"));
    if (!ok) return writeJSON(w, 400, FailMessage("'enabled' must be a boolean"));
    dispatchCommand(w, r, "customMatch_SetMatchmaking", Map{{"enabled", enabled}}, "");
  }

  // Sends one or two commands that end a match and reports on each. It does not use
  // dispatchCommand, because it has to combine several sends into one reply.
  void forceMatchEnd(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, FailMessage("Invalid JSON body"));
    const Value& m = member(*body, "method");
    // A missing, null or blank method falls back to the fullest one, stopping and then leaving.
    std::string method = m.IsNull() ? std::string() : base::TrimSpace(base::FormatValue(m));
    if (method.empty()) method = "stop_then_leave";
    auto steps = ForceEndSteps(method);
    if (!steps) return writeJSON(w, 400, FailMessage("Unknown force end method: " + method));

    constexpr std::string_view kPartly = "強制終了操作の一部が実行できませんでした。";
    // With no game connected, nothing is tried, and the reply lists every planned step with sent
    // false.
    if (!d_.liveAPI || d_.liveAPI->ConnectedCount() == 0) {
      List actions;
      for (const auto& s : *steps) actions.push_back(StepResult(s, false));
      return writeJSON(w, 503, Map{{"success", false}, {"message", std::string(kPartly)},
                                   {"method", method}, {"actions", std::move(actions)}});
    }
    List actions;
    // Steps go out in order, and the first failure ends the loop, so leaving is not tried when
    // stopping failed. The actions then hold only the steps that went out: if leaving fails, the
    // 503 lists set_matchmaking_false alone. These sends are bounded by the request's own context,
    // not by kSendLimit.
    for (const auto& s : *steps) {
      Map fields;
      if (s.enabledFalse) fields["enabled"] = false;
      auto bytes = d_.liveAPI->BuildRequest(s.request, fields);
      if (!bytes || !d_.liveAPI->SendRequest(r.ctx, *bytes))
        return writeJSON(w, 503, Map{{"success", false}, {"message", std::string(kPartly)},
                                     {"actions", std::move(actions)}});
      actions.push_back(StepResult(s, true));
    }
    // Reached only when each step was sent, which is why the errors list is empty here.
    writeJSON(w, 200,
              Map{{"success", true},
                  {"message", "強制終了操作を送信しました。"},
                  {"method", method},
                  {"actions", std::move(actions)},
                  {"errors", List{}},
                  {"note", "LiveAPIのACKは送信受理を示すもので、進行中マッチの終了完了を保証しません。"}});
  }

  void setTeam(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    auto [team, ok] = parseInteger(member(*body, "teamId"));
    if (!ok) return writeJSON(w, 400, ErrorOnly("teamId must be a valid integer"));
    const Value* hw = Member(*body, "targetHardwareName");
    const Value* hash = Member(*body, "targetNucleusHash");
    if (!hw || !hash)
      return writeJSON(w, 400, ErrorOnly("targetHardwareName and targetNucleusHash are required"));
    // The two identifiers are sent as text whatever JSON type they had, so a hash given as a
    // number is formatted first.
    dispatchCommand(w, r, "customMatch_SetTeam",
                    Map{{"teamId", team},
                        {"targetHardwareName", base::FormatValue(*hw)},
                        {"targetNucleusHash", base::FormatValue(*hash)}},
                    "");
  }

  // The player is picked out by the same two identifiers as in setTeam, and both keys must be
  // present.
  void kickPlayer(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    const Value* hw = Member(*body, "targetHardwareName");
    const Value* hash = Member(*body, "targetNucleusHash");
    if (!hw || !hash)
      return writeJSON(w, 400, ErrorOnly("targetHardwareName and targetNucleusHash are required"));
    dispatchCommand(w, r, "customMatch_KickPlayer",
                    Map{{"targetHardwareName", base::FormatValue(*hw)},
                        {"targetNucleusHash", base::FormatValue(*hash)}},
                    "");
  }

  // Checks run from general to specific, and the first failing group decides the reply: body,
  // playlist name, unknown keys, then non-boolean values. Nothing is sent unless all pass.
  void setSettings(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body || body->empty())
      return writeJSON(w, 400, FailError("設定は空でないJSON objectで指定してください"));
    // The playlist name may be left out, but when present it must be text that is not blank.
    if (const Value* p = Member(*body, "playlistName");
        p && !(p->IsText() && !base::TrimSpace(p->AsText()).empty()))
      return writeJSON(w, 400, FailError("playlistName は空でない文字列で指定してください"));
    List unknown, notBool;
    // One pass collects all offending keys, so the client can mend them together. Unknown keys are
    // reported first: {"foo": 1, "adminChat": "yes"} names only foo.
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
    // The body can be passed on as it is, because just the six known keys with checked types are
    // left by now.
    dispatchCommand(w, r, "customMatch_SetSettings", *body, "");
  }

  void sendChat(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    const Value* text = Member(*body, "text");
    if (!text) return writeJSON(w, 400, ErrorOnly("text is required"));
    dispatchCommand(w, r, "customMatch_SendChat", Map{{"text", base::FormatValue(*text)}}, "");
  }

  void getSettings(Request& r, Reply& w) {
    auto got = fresh(r, "customMatch_GetSettings", kLobbySettings, kSettingsWait);
    if (got.unavailable) {
      writeJSON(w, 503, FailMessage("WebSocket未接続のため設定を取得できません。"));
      return;
    }
    // Gives the reply all six keys whatever the game sends. A key missing from its answer, or no
    // answer in time, leaves the default shown here.
    Map settings{{"playlistName", ""}, {"adminChat", false}, {"teamRename", false},
                 {"selfAssign", false}, {"aimAssist", false}, {"anonMode", false}};
    // Copies only the known keys, so other members of the game's reply do not reach the client.
    for (auto key : kSettingKeys)
      if (const Value* v = Member(got.data, key)) settings[std::string(key)] = *v;
    writeJSON(w, 200, Map{{"settings", std::move(settings)}});
  }

  void setTeamName(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    auto [team, ok] = parseInteger(member(*body, "teamId"));
    const std::string* name = member(*body, "teamName").IfText();
    if (!ok || !name) return writeJSON(w, 400, ErrorOnly("teamId and teamName are required"));
    dispatchCommand(w, r, "customMatch_SetTeamName", Map{{"teamId", team}, {"teamName", *name}}, "");
  }

  void setSpawnPoint(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    auto [team, ok1] = parseInteger(member(*body, "teamId"));
    auto [spawn, ok2] = parseInteger(member(*body, "spawnPoint"));
    if (!ok1 || !ok2) return writeJSON(w, 400, ErrorOnly("teamId and spawnPoint must be valid integers"));
    dispatchCommand(w, r, "customMatch_SetSpawnPoint", Map{{"teamId", team}, {"spawnPoint", spawn}}, "");
  }

  void setEndRingExclusion(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    const Value* section = Member(*body, "sectionToExclude");
    if (!section) return writeJSON(w, 400, ErrorOnly("sectionToExclude is required"));
    // Text that reads as an integer is sent as a number, so "2" becomes 2; other text and other
    // types go on unchanged, leaving their check to BuildRequest.
    Value field = *section;
    if (section->IsText()) {
      auto [n, ok] = parseInteger(*section);
      if (ok) field = n;
    }
    dispatchCommand(w, r, "customMatch_SetEndRingExclusion", Map{{"sectionToExclude", field}}, "");
  }

  void getLegendBanStatus(Request& r, Reply& w) {
    auto got = fresh(r, "customMatch_GetLegendBanStatus", kLegendBanStatus, kSettingsWait);
    if (got.unavailable) {
      writeJSON(w, 503, FailMessage("WebSocket未接続のためレジェンドBAN状態を取得できません。"));
      return;
    }
    // Guarantees a list under "legends" even when no answer came, so the client can loop over it
    // at once.
    if (!got.data.contains("legends")) got.data["legends"] = List{};
    writeJSON(w, 200, Value(std::move(got.data)));
  }

  // Works in two ways: a list of references is sent as given, while a characterName changes one
  // entry of the game's current bans. The command carries a list and not a single change, so the
  // second way must first fetch what is banned now.
  void setLegendBan(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    List refs;
    const Value* given = Member(*body, "legendRefs");
    // The second key is a fallback for an absent or null legendRefs. An empty legendRefs list
    // counts as given and sends an empty ban list.
    if (!given || given->IsNull()) given = Member(*body, "legend_references");
    if (given) {
      // Accepts a list or a single text; empty texts and elements that are not text are dropped.
      if (const List* l = given->IfList()) {
        for (const auto& e : *l)
          if (const std::string* t = e.IfText(); t && !t->empty()) refs.push_back(*t);
      } else if (const std::string* t = given->IfText(); t && !t->empty()) {
        refs.push_back(*t);
      }
    }
    if (const std::string* character = member(*body, "characterName").IfText();
        character && !character->empty()) {
      auto got = fresh(r, "customMatch_GetLegendBanStatus", kLegendBanStatus, kSettingsWait);
      if (got.unavailable) {
        writeJSON(w, 503, FailMessage("WebSocket未接続のため現在のBAN状態を取得できません。"));
        return;
      }
      // A characterName takes over completely: references from the body are discarded in favour of
      // the game's current list.
      refs.clear();
      if (const List* legends = member(got.data, "legends").IfList()) {
        for (const auto& e : *legends) {
          const Map* legend = e.IfMap();
          if (!legend) continue;
          const bool* banned = member(*legend, "banned").IfBool();
          const std::string* ref = member(*legend, "reference").IfText();
          if (banned && *banned && ref && !ref->empty()) refs.push_back(*ref);
        }
      }
      // Without isBanned the character is banned; when the key is present, only a value that
      // parses as true bans, and everything else lifts the ban.
      bool ban = true;
      if (const Value* b = Member(*body, "isBanned")) {
        auto [v, ok] = parseBoolean(*b);
        ban = ok && v;
      }
      Value name(*character);
      // With A and B banned, lifting B leaves A alone, while banning A again changes nothing,
      // since the search prevents a duplicate.
      if (ban) {
        if (std::find(refs.begin(), refs.end(), name) == refs.end()) refs.push_back(name);
      } else {
        std::erase(refs, name);
      }
    }
    dispatchCommand(w, r, "customMatch_SetLegendBan", Map{{"legendRefs", std::move(refs)}}, "");
  }

  void changeCameraNucleusHash(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    const std::string* hash = member(*body, "nucleusHash").IfText();
    // A value that is not text is treated like a missing one, and spaces around the hash are cut
    // before it is checked and sent.
    std::string trimmed = hash ? base::TrimSpace(*hash) : std::string();
    if (trimmed.empty()) return writeJSON(w, 400, ErrorOnly("nucleusHash is required"));
    dispatchCommand(w, r, "changeCam", Map{{"nucleusHash", trimmed}}, "");
  }

  // Lists one field of the players from the last stored lobby reply, without asking the game. With
  // nothing stored yet, the answer is an empty list and still 200.
  HandlerFunc cachedPlayerField(std::string field) {
    return [this, field = std::move(field)](Request&, Reply& w) {
      List out;
      auto got = d_.store->Get(kLobbyPlayers);
      if (got.value) {
        if (const List* players = (*got.value)["players"].IfList()) {
          for (const auto& p : *players) {
            // Players lacking the field are skipped, so positions in the name, hardware and hash
            // lists need not match: if the first of two players has no hash, the hash list starts
            // with the second.
            const Map* pm = p.IfMap();
            if (!pm) continue;
            if (const std::string* t = member(*pm, field).IfText(); t && !t->empty()) out.push_back(*t);
          }
        }
      }
      writeJSON(w, 200, Value(std::move(out)));
    };
  }

  void setCameraPosition(Request& r, Reply& w) {
    // Tested before the body is read, so an unsupported link gives 501 whatever was sent, along
    // with the camera modes that can be used instead.
    if (!d_.liveAPI || !d_.liveAPI->CameraCoordinatesSupported()) {
      writeJSON(w, 501,
                Map{{"success", false},
                    {"supported", false},
                    {"error", "set_camera_position is not supported by the current events.proto"},
                    {"supported_camera_modes", List{"poi", "player_name", "nucleus_hash"}}});
      return;
    }
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, ErrorOnly(body.error().Text()));
    dispatchCommand(w, r, "customMatch_SetCameraPosition",
                    Map{{"x", member(*body, "x")}, {"y", member(*body, "y")}, {"z", member(*body, "z")}},
                    "");
  }

  void pubsubStatus(Request&, Reply& w) {
    // Without a status function the reply is an empty object.
    writeJSON(w, 200, d_.pubsubStatus ? d_.pubsubStatus() : Value(Map{}));
  }

  // -- playlist modes -----------------------------------------------------------

  void getPlaylistModes(Request&, Reply& w) {
    // Taken before the file is read, so that a list request does not overlap an add that may be
    // moving or replacing the file.
    std::lock_guard lk(playlistMu());
    auto modes = loadPlaylistModes(d_.configDir);
    base::JsonWriter j;
    j.BeginObject().Key("modes");
    writePlaylistModes(j, modes);
    j.EndObject();
    writeJSONText(w, 200, j.Finish());
  }

  // Adds a map to a mode, or changes the playlist of a map already there, and answers with the
  // full list. Input is checked before the lock is taken; from there to the end, reading, changing
  // and writing belong together.
  void addPlaylistMode(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, FailMessage("Invalid JSON body"));
    std::string mode = base::TrimSpace(base::FormatValue(member(*body, "modeName")));
    std::string map = base::TrimSpace(base::FormatValue(member(*body, "mapName")));
    std::string playlist = base::TrimSpace(base::FormatValue(member(*body, "playlistName")));
    // Each name must have something left after trimming, and names containing the text <nil> are
    // turned away as well.
    if (mode.empty() || map.empty() || playlist.empty() ||
        (mode + map + playlist).find("<nil>") != std::string::npos)
      return writeJSON(w, 400, FailMessage("modeName と mapName と playlistName は必須です"));

    std::lock_guard lk(playlistMu());
    auto path = d_.configDir / kPlaylistModesFile;
    std::vector<PlaylistMode> modes;
    // An operator's file that exists but does not read must not be replaced by a
    // list holding only the new entry: set it aside first, where it can be mended.
    std::error_code ec;
    // When existence cannot be determined, ec is set and the reading path is taken, so the file is
    // not mistaken for a missing one. A file that is truly absent simply starts an empty list.
    if (std::filesystem::exists(path, ec) || ec) {
      // Joins the read and decode errors into one result, because both lead to the same step of
      // setting the file aside.
      base::Result<std::vector<PlaylistMode>> loaded = [&]() -> base::Result<std::vector<PlaylistMode>> {
        auto text = base::ReadFile(path);
        if (!text) return base::Fail(text.error());
        return decodePlaylistModes(*text);
      }();
      if (loaded) {
        modes = std::move(*loaded);
      } else {
        auto moved = base::MoveAside(path, "corrupt");
        // If the file cannot be moved, the request ends here, before the write below could replace
        // it.
        if (!moved) return internalError(w, base::Wrapf(moved.error(), "set aside unreadable {}", kPlaylistModesFile));
        d_.logger->Warn("unreadable playlist modes file set aside",
                        {{"path", path.string()}, {"moved_to", moved->string()}, {"error", loaded.error()}});
      }
    }

    // Mode and map names are compared exactly here, so names that differ only in letter case make
    // separate entries.
    auto it = std::find_if(modes.begin(), modes.end(), [&](const PlaylistMode& m) { return m.ModeName == mode; });
    if (it == modes.end()) {
      modes.push_back(PlaylistMode{mode, {}});
      // push_back may move the elements and invalidate the old iterator, so it is taken anew.
      it = modes.end() - 1;
    }
    // Becomes true only when an existing map gets a different playlist; a new map leaves it false.
    bool updated = false;
    auto mit = std::find_if(it->Maps.begin(), it->Maps.end(), [&](const PlaylistMap& m) { return m.MapName == map; });
    if (mit == it->Maps.end()) {
      it->Maps.push_back(PlaylistMap{map, playlist});
    } else if (mit->PlaylistName != playlist) {
      mit->PlaylistName = playlist;
      updated = true;
    }
    // The folder has to exist before the file can be written. The write then replaces the whole
    // file in one step, so a failure does not leave half a list behind.
    if (auto st = base::EnsureDir(d_.configDir); !st) return internalError(w, st.error());
    if (auto st = base::WriteFileAtomic(path, encodePlaylistModes(modes)); !st)
      return internalError(w, st.error());

    base::JsonWriter j;
    j.BeginObject()
        .Key("message")
        .String(updated ? "マップを更新しました" : "マップを追加しました")
        .Key("modes");
    writePlaylistModes(j, modes);
    j.Key("success").Bool(true).Key("updated").Bool(updated).EndObject();
    writeJSONText(w, 200, j.Finish());
  }

  // -- Discord ------------------------------------------------------------------

  DiscordAutostart discordConfig() {
    // Without integrations both fields stay empty, which callers read as Discord not being set up.
    if (!d_.integrations) return {};
    return discordAutostartConfig(d_.integrations->discord().snapshot(false));
  }

  // Requires d_.integrations to be set. Both callers ensure this by going on only with a non-empty
  // token and channel, which discordConfig cannot return without it.
  ExternalReply postToDiscord(const Request& r, const DiscordAutostart& cfg, std::string content) {
    // The channel comes from settings, so it is escaped to remain a single path segment.
    std::string path = "/channels/" + externalapi::PathEscape(cfg.channelID) + "/messages";
    return d_.integrations->discordCall(r.ctx, cfg.token, "POST", path,
                                        Value(Map{{"content", std::move(content)}}));
  }

  void getLobbyToken(Request& r, Reply& w) {
    auto got = fresh(r, "customMatch_GetLobbyPlayers", kLobbyPlayers, kPlayersWait);
    if (got.unavailable) return writeJSON(w, 503, FailMessage(kNoLobbyToken));
    const std::string* code = member(got.data, "playerToken").IfText();
    // Covers both an answer without a code and no answer in time.
    if (!code || code->empty()) return writeJSON(w, 404, Map{});
    auto cfg = discordConfig();
    // Posting is optional on this route: without a Discord setup the code is still returned,
    // whereas scheduleAutostart gives up in that case.
    if (!cfg.token.empty() && !cfg.channelID.empty()) {
      // The dashboard also fetches the code for its message preview; a failed post
      // does not change the answer.
      (void)postToDiscord(r, cfg, formatAutostartCommand(nullptr, nullptr, nullptr, nullptr, false, *code, nullptr));
    }
    writeJSON(w, 200, Map{{"key", *code}});
  }

  void scheduleAutostart(Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return writeJSON(w, 400, FailMessage("Invalid JSON body: " + body.error().Text()));
    auto cfg = discordConfig();
    // Checked before the game is asked, so a missing setup is reported without waiting for the
    // lobby. The status is 200 with success false, as it is for a missing code below, so clients
    // must read success and not just the status.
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
    // Uses the same test as formatAutostartCommand on the same values, so the message in the reply
    // names the form that was really sent.
    bool longForm = autostartLongForm(channel, teams, size, wait);
    std::string line = formatAutostartCommand(channel, teams, size, wait, keep, code,
                                              member(*body, "private_message"));
    auto res = postToDiscord(r, cfg, std::move(line));
    // Here the post is the purpose of the route, so its failure becomes the reply.
    if (!res.ok())
      return writeJSON(w, 502, FailMessage("Discordへのオートスタート送信に失敗しました。設定とBot権限を確認してください。"));
    writeJSON(w, 200,
              Map{{"success", true},
                  {"message", longForm ? "オートスタートをスケジュールしました"
                                       : "既定のコマンドでオートスタートを送信しました"},
                  {"playerToken", code}});
  }

  // -- registration -------------------------------------------------------------

  base::Status Register(Router& mux, const std::shared_ptr<LegacyRoutes>& self) {
    // Each handler holds a shared_ptr to the route object, so no other owner is needed once
    // registration is done.
    auto bind = [self](void (LegacyRoutes::*fn)(Request&, Reply&)) -> HandlerFunc {
      return [self, fn](Request& r, Reply& w) { ((*self).*fn)(r, w); };
    };
    // Keeps the routes alive as long as the router holds a handler.
    auto keep = [self](HandlerFunc h) -> HandlerFunc {
      return [self, h = std::move(h)](Request& r, Reply& w) { h(r, w); };
    };
    // Handlers that are plain methods go through bind. Those made by a factory function are
    // finished functions already and go through keep.
    std::pair<std::string_view, HandlerFunc> routes[] = {
        {"POST /create_lobby", keep(simpleCommand("customMatch_CreateLobby", "ロビー作成要求を送信しました。"))},
        {"GET /get_players", bind(&LegacyRoutes::getLobbyPlayers)},
        {"POST /send_discord_token", bind(&LegacyRoutes::getLobbyToken)},
        {"POST /schedule_autostart", bind(&LegacyRoutes::scheduleAutostart)},
        {"POST /change_camera", bind(&LegacyRoutes::changeCamera)},
        {"POST /pause_toggle", bind(&LegacyRoutes::pauseToggle)},
        {"POST /set_ready", bind(&LegacyRoutes::setReady)},
        {"POST /set_matchmaking", bind(&LegacyRoutes::setMatchmaking)},
        {"POST /leave_lobby", keep(simpleCommand("customMatch_LeaveLobby", "LeaveLobbyを送信しました。"))},
        {"POST /force_match_end", bind(&LegacyRoutes::forceMatchEnd)},
        {"POST /set_team", bind(&LegacyRoutes::setTeam)},
        {"POST /kick_player", bind(&LegacyRoutes::kickPlayer)},
        {"POST /set_settings", bind(&LegacyRoutes::setSettings)},
        {"POST /send_chat", bind(&LegacyRoutes::sendChat)},
        {"GET /get_settings", bind(&LegacyRoutes::getSettings)},
        {"GET /get_playlist_modes", bind(&LegacyRoutes::getPlaylistModes)},
        {"POST /add_playlist_mode", bind(&LegacyRoutes::addPlaylistMode)},
        {"POST /set_team_name", bind(&LegacyRoutes::setTeamName)},
        {"POST /set_spawn_point", bind(&LegacyRoutes::setSpawnPoint)},
        {"POST /set_end_ring_exclusion", bind(&LegacyRoutes::setEndRingExclusion)},
        {"GET /get_legend_ban_status", bind(&LegacyRoutes::getLegendBanStatus)},
        {"POST /set_legend_ban", bind(&LegacyRoutes::setLegendBan)},
        {"POST /change_camera_nucleus_hash", bind(&LegacyRoutes::changeCameraNucleusHash)},
        {"GET /get_player_names", keep(cachedPlayerField("name"))},
        {"GET /get_hardware_names", keep(cachedPlayerField("hardwareName"))},
        {"GET /get_nucleus_hashes", keep(cachedPlayerField("nucleusHash"))},
        {"POST /set_camera_position", bind(&LegacyRoutes::setCameraPosition)},
        {"GET /pubsub-status", bind(&LegacyRoutes::pubsubStatus)},
    };
    // The first refused pattern ends the registration with its error, leaving the earlier ones in
    // the router.
    for (auto& [pattern, handler] : routes)
      if (auto st = mux.Handle(pattern, std::move(handler)); !st) return st;
    return {};
  }

 private:
  // One lock for the whole process: the list route and every add (read, change,
  // write) run one at a time, so two adds never lose each other's change.
  static std::mutex& playlistMu() {
    static std::mutex mu;
    return mu;
  }

  LegacyDeps d_;
};

}  // namespace

// Entry point that fills in defaults, creates the route object and registers it. The local pointer
// ends with this function, and the handlers in the router then keep the object alive.
base::Status registerLegacyRoutes(Router& mux, LegacyDeps deps) {
  if (!deps.logger) deps.logger = base::Logger::Discard();
  if (!deps.store) deps.store = std::make_shared<store::Store>();
  auto routes = std::make_shared<LegacyRoutes>(std::move(deps));
  return routes->Register(mux, routes);
}

}  // namespace velmora::httpapi
