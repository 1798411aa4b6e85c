/*
 * Serves the stream overlay: HTML pages, the WebSockets that feed them, and JSON endpoints for
 * settings and data. Register ties paths to handlers, and the handlers lean on one shared hub that
 * holds the settings and the connected sockets. Observer candidates come from the stored lobby
 * reply or, failing that, from the live match snapshot; they are merged by hash and offered when
 * settings are read. Saving settings checks the chosen observer against those candidates and the
 * ones saved earlier, and the page links are then built from the result.
 */
#include "httpapi/overlay.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "httpapi/helpers.h"
#include "httpapi/integrations.h"
#include "httpapi/security.h"
#include "liveapi/fresh_request.h"
#include "matchstate/session.h"
#include "overlay/data.h"
#include "store/store.h"
#include "web/router.h"
#include "web/websocket.h"

namespace velmora::httpapi {

namespace {

using base::Map;
using overlay::ObserverOption;

// The transport's WebSocket connection as the overlay hub uses it.
class OverlaySocket : public overlay::Socket {
 public:
  explicit OverlaySocket(std::shared_ptr<web::WebSocketConn> conn) : conn_(std::move(conn)) {}
  // The content of a received message is dropped; the hub learns only whether one arrived.
  bool Read(const base::Context& ctx) override { return conn_->Read(ctx).has_value(); }
  void Close(int code) override { conn_->Close(code, ""); }
  // Passes the hub's queue limit and write time limit with each send, then maps the transport's
  // answer to the hub's own enum, so the hub can tell a full queue from a closed connection.
  Queued Enqueue(const std::shared_ptr<const std::string>& text) override {
    switch (conn_->SendText(text, overlay::kClientQueue,
                            std::chrono::duration_cast<std::chrono::milliseconds>(overlay::kWriteLimit))) {
      case web::SendResult::Queued:
        return Queued::Yes;
      case web::SendResult::Full:
        return Queued::Full;
      case web::SendResult::Closed:
        break;
    }
    // Reached for Closed, and also for a result the switch does not name, so an unknown outcome
    // counts as closed.
    return Queued::Closed;
  }

 private:
  std::shared_ptr<web::WebSocketConn> conn_;
};

// This text goes out as a 400 error, while the two below accompany a successful settings reply as
// observer_message.
constexpr std::string_view kObserverRequired =
    "ロビーのオブザーバーを選択してください。ハッシュ未取得の場合は再取得してください。";
constexpr std::string_view kNoGameLink =
    "HollowfallのLiveAPIに接続してロビーを開き、再取得してください。保存済みURLは引き続き使えます。";
constexpr std::string_view kNoLobbyReply = "ロビーからの応答がありません。取得済みの候補を表示しています。";

// A text escaped for a URL query value (space as "+").
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would make the shift below index outside the hex
  // table. Multi-byte text is escaped byte by byte, so 0xE3 gives hex[14] and hex[3], written as
  // "%E3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Merges one observer candidate into the list.
void upsertOverlayObserverOption(std::vector<ObserverOption>& list, const std::string& hash, const std::string& name,
                                 const std::string& targetHash, const std::string& targetName) {
  // A candidate with neither hash nor name could not be matched or shown, so it is dropped.
  if (hash.empty() && name.empty()) return;
  for (auto& o : list) {
    // The hash decides identity when there is one. A candidate without a hash matches by name,
    // ignoring case, and only against entries that also lack a hash, so it is not merged into a
    // player whose hash is known.
    bool match = !hash.empty() ? o.NucleusHash == hash : (o.NucleusHash.empty() && base::EqualFold(o.Name, name));
    if (!match) continue;
    // The first non-empty name stays; later candidates only fill a blank.
    if (o.Name.empty()) o.Name = name;
    // Hash and name of the target are replaced as a pair, so they always describe the same
    // candidate's target. A candidate without a target leaves the earlier one in place.
    if (!targetHash.empty() || !targetName.empty()) {
      o.TargetHash = targetHash;
      o.TargetName = targetName;
    }
    return;
  }
  list.push_back({hash, name, targetHash, targetName});
}

// Builds the candidates from connected team 1 players first, then adds the observer views, which
// bring the targets. Players come first because the views must be checked against everyone who has
// left.
std::vector<ObserverOption> currentOverlayObserverOptions(const matchstate::Snapshot& snap) {
  std::vector<ObserverOption> out;
  std::set<std::string> goneHash, goneName;
  for (const auto& [_, p] : snap.Players) {
    if (p.TeamID != 1) continue;
    std::string hash = base::TrimSpace(p.NucleusHash), name = base::TrimSpace(p.Name);
    if (p.DisconnectedAt <= 0) {
      upsertOverlayObserverOption(out, hash, name, "", "");
    } else {
      // Departed players are remembered under both keys, since a view may carry only a name.
      if (!hash.empty()) goneHash.insert(hash);
      if (!name.empty()) goneName.insert(base::ToLower(name));
    }
  }
  for (const auto& v : snap.ObserverViews) {
    std::string hash = base::TrimSpace(v.ObserverHash), name = base::TrimSpace(v.ObserverName);
    // A view with a hash is judged by the hash alone: if it is not among the departed, the view
    // stays even when its name is. The name is consulted only when the hash is empty.
    if (!hash.empty() && goneHash.contains(hash)) continue;
    if (hash.empty() && goneName.contains(base::ToLower(name))) continue;
    upsertOverlayObserverOption(out, hash, name, base::TrimSpace(v.TargetHash), base::TrimSpace(v.TargetName));
  }
  // Names sort without regard to case, and the hash breaks ties, so equal names keep a fixed order
  // between calls.
  std::sort(out.begin(), out.end(), [](const ObserverOption& a, const ObserverOption& b) {
    auto la = base::ToLower(a.Name), lb = base::ToLower(b.Name);
    if (la != lb) return la < lb;
    return a.NucleusHash < b.NucleusHash;
  });
  return out;
}

}  // namespace

// Stops at the first pattern the router refuses and returns that error; patterns added before it
// are not withdrawn. The handlers capture this object, so it must outlive their use.
base::Status OverlayRoutes::Register(web::Router& mux) {
  auto stats = [this](std::string type) {
    // The type is captured by value because the handler runs long after this factory call has
    // returned.
    return [this, type](Request&, Reply& w) { page(w, "overlay_stats.html", "{{ overlay_type }}", type); };
  };
  auto hud = [this](std::string mode) {
    return [this, mode](Request&, Reply& w) { page(w, "overlay_hud.html", "{{ overlay_mode }}", mode); };
  };
  // The number picks the hub channel: 0 for the notification page, 1 for the observer page, 2 for
  // the HUD.
  auto ws = [this](int channel) { return [this, channel](Request& r, Reply& w) { websocket(r, w, channel); }; };
  const std::vector<std::pair<std::string, HandlerFunc>> routes = {
      {"GET /overlay", [this](Request&, Reply& w) { page(w, "overlay.html", "", ""); }},
      {"GET /overlay/live", stats("live")},
      {"GET /overlay/latest", stats("latest")},
      {"GET /overlay/observer", stats("observer")},
      {"GET /overlay/ws", ws(0)},
      {"GET /overlay/observer/ws", ws(1)},
      {"POST /api/overlay/test", [this](Request& r, Reply& w) { overlayTest(r, w); }},
      {"GET /api/overlay/settings", [this](Request& r, Reply& w) { getSettings(r, w); }},
      {"POST /api/overlay/settings", [this](Request& r, Reply& w) { updateSettings(r, w); }},
      {"GET /api/overlay/live-data", [this](Request& r, Reply& w) { liveData(r, w); }},
      {"GET /api/overlay/latest-data", [this](Request& r, Reply& w) { latestData(r, w); }},
      {"GET /overlay/hud", hud("hud")},
      {"GET /overlay/results", hud("results")},
      {"GET /overlay/champion", hud("champion")},
      {"GET /overlay/hud/ws", ws(2)},
      {"GET /api/overlay/hud-data", [this](Request& r, Reply& w) { hudData(r, w); }},
  };
  for (const auto& [pattern, h] : routes) {
    if (auto st = mux.Handle(pattern, h); !st) return st;
  }
  return {};
}

void OverlayRoutes::page(Reply& w, std::string_view templ, const std::string& key, const std::string& value) {
  // The map keys are whole placeholders, filters included, so they have to stay in step with the
  // template text. JSONString supplies the quotes around the token.
  std::map<std::string, std::string> repl = {
      {"{{ security_token_json | default('\"\"') | safe }}", base::JSONString(security_.Token())}};
  // An empty key means the page has no placeholder of its own, as with overlay.html.
  if (!key.empty()) repl[key] = value;
  renderTemplate(w, templ, repl);
}

void OverlayRoutes::websocket(Request& r, Reply& w, int channel) {
  // A plain request is told so, never answered with an empty success.
  if (!r.IsWebSocketUpgrade()) return web::WriteError(w, "Bad Request", 400);
  // Pages from any loopback port, from the page's own host, or without an Origin
  // header (streaming software's browser sources).
  std::string origin = r.header.Get("Origin");
  // This check must precede the upgrade, while a plain 403 reply can still be sent.
  if (!origin.empty() && !security_.SocketOriginAllowed(origin, r.host)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(403);
    w.Write("websocket: request origin not allowed\n");
    return;
  }
  auto conn = w.AcceptWebSocket(r);
  if (!conn) return;
  hub_->Serve(r.ctx, std::make_shared<OverlaySocket>(*conn), channel);
}

// Sends a sample notice of the requested type to channel 0. Success means the notice was handed to
// the hub; whether a page received it is not checked.
void OverlayRoutes::overlayTest(Request& r, Reply& w) {
  auto body = readJSONObjectOrEmpty(r, w);
  if (!body) return;
  std::string type = base::TrimSpace(textOrEmpty(member(*body, "type")));
  hub_->Broadcast(overlay::testNotice(type, base::UnixMillis(base::Now())), 0);
  writeJSON(w, 200, Map{{"success", true}});
}

// Prefers the stored lobby reply and uses the live snapshot only when that reply has no players
// list.
std::vector<ObserverOption> OverlayRoutes::observerOptions() const {
  auto got = store_.Get("rtech.liveapi.CustomMatch_LobbyPlayers");
  if (got.value) {
    if (const auto* m = got.value->IfMap()) {
      const auto* players = member(*m, "players").IfList();
      // A list that is present settles the answer even when it is empty or holds no team 1 player;
      // the snapshot is not consulted then.
      if (players) {
        std::vector<ObserverOption> out;
        for (const auto& e : *players) {
          const auto* p = e.IfMap();
          if (!p || anyInt(member(*p, "teamId")) != 1) continue;
          upsertOverlayObserverOption(out, base::TrimSpace(textOrEmpty(member(*p, "nucleusHash"))),
                                      base::TrimSpace(textOrEmpty(member(*p, "name"))), "", "");
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
        return out;
      }
    }
  }
  if (matches_) {
    if (auto snap = matches_->LiveSnapshot()) return currentOverlayObserverOptions(*snap);
  }
  return {};
}

// Writes the array of page links. They start with the host the request came in on, so they suit
// the address the caller is already using.
void OverlayRoutes::writeURLs(base::JsonWriter& j, const Request& r, const overlay::Settings& s) const {
  const std::string base = "http://" + r.host;
  const std::string hash = queryEscape(s.ObserverHash);
  // Null pointers leave their fields out. A caller that gives baseURL must give baseTest too,
  // because both are appended to a string.
  auto entry = [&](const char* kind, const char* label, const char* desc, const std::string& url,
                   const std::string& test, const char* baseURL, const char* baseTest) {
    j.BeginObject();
    if (kind) j.Key("kind").String(kind);
    j.Key("label").String(label);
    if (desc) j.Key("description").String(desc);
    j.Key("url").String(url).Key("test_url").String(test);
    // These variants carry no saved observer, which lets the client add a different one.
    if (baseURL) j.Key("base_url").String(base + baseURL).Key("base_test_url").String(base + baseTest);
    // The string_view compares the text; comparing the bare pointers would compare addresses.
    if (kind && std::string_view(kind) == "hud") j.Key("observer_param").Bool(true);
    j.EndObject();
  };
  j.BeginArray();
  entry(nullptr, "イベント通知", nullptr, base + "/overlay", base + "/overlay?controls=1&autotest=1", nullptr, nullptr);
  entry(nullptr, "現在順位・選手戦績", nullptr, base + "/overlay/live", base + "/overlay/live?test=1", nullptr, nullptr);
  entry(nullptr, "最新マッチ集計", nullptr, base + "/overlay/latest", base + "/overlay/latest?test=1", nullptr,
        nullptr);
  // Without a saved observer both links are empty. With the hash "a b" the link ends in
  // "?observer=a+b", and the test link adds "&test=1" because the query has already begun.
  std::string obs = s.ObserverHash.empty() ? "" : base + "/overlay/observer?observer=" + hash;
  entry("observer", "オブザーバー視点・所持アイテム",
        "ロビーのオブザーバーを選択して保存してください。保存したURLは次回も使えます", obs,
        obs.empty() ? "" : obs + "&test=1", "/overlay/observer", "/overlay/observer?test=1");
  // Unlike the observer page, the HUD keeps a usable link without an observer; only the parameter
  // is dropped.
  entry("hud", "配信HUD（推奨）",
        "チームトラッカー・マッチ情報・観戦選手・イベント通知を1つのソースで表示します（1920×1080）",
        base + "/overlay/hud" + (s.ObserverHash.empty() ? "" : "?observer=" + hash), base + "/overlay/hud?test=1",
        "/overlay/hud", "/overlay/hud?test=1");
  entry("results", "総合順位（試合間）", "大会の累計ポイント・順位変動・試合ごとの内訳", base + "/overlay/results",
        base + "/overlay/results?test=1", nullptr, nullptr);
  entry("champion", "チャンピオン", "勝利チームとメンバーの成績", base + "/overlay/champion",
        base + "/overlay/champion?test=1", nullptr, nullptr);
  j.EndArray();
}

void OverlayRoutes::getSettings(Request& r, Reply& w) {
  std::string message;
  if (r.Query("refresh").value_or("") == "1") {
    // Extends the response limit before the lobby request, which is itself given 5 seconds.
    allowSlowResponse(w, std::chrono::seconds(15));
    // Has to run before observerOptions below, which reads the same store key. A failed refresh
    // only sets the message; the reply still lists the candidates already known.
    auto fresh = liveapi::RequestFresh(liveAPI_, store_, r.ctx, "customMatch_GetLobbyPlayers",
                              "rtech.liveapi.CustomMatch_LobbyPlayers", std::chrono::seconds(5));
    if (fresh.unavailable) message = kNoGameLink;
    else if (fresh.data.empty()) message = kNoLobbyReply;
  }
  overlay::Settings s = hub_->SettingsCopy();
  base::JsonWriter j;
  j.BeginObject().Key("success").Bool(true).Key("settings");
  overlay::writeSettings(j, s);
  j.Key("urls");
  writeURLs(j, r, s);
  j.Key("observers");
  overlay::writeObservers(j, observerOptions());
  j.Key("observer_message").String(message);
  j.EndObject();
  writeJSONText(w, 200, j.Finish());
}

void OverlayRoutes::updateSettings(Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badJSON(w, body.error());
  // Collected before Update, so the callback checks against one fixed list.
  std::vector<ObserverOption> options = observerOptions();
  body->erase("saved_observers");
  body->erase("observer_name");
  // Set only when the callback rejects the input, which lets the code after Update tell a 400 from
  // an internal error.
  int failStatus = 0;
  std::string failText;
  auto saved = hub_->Update([&](overlay::Settings& s) -> base::Status {
    // The saved observers are never taken from the request, whatever the letter case
    // of its keys: the lookup and the new list start from the stored ones.
    std::vector<ObserverOption> current = s.SavedObservers.value_or(std::vector<ObserverOption>{});
    if (auto st = overlay::decodeSettingsOver(s, *body, true); !st) {
      failStatus = 400;
      failText = st.error().Text();
      return st;
    }
    // Normalizing comes before the lookup, so the hash compared is the one that will be kept.
    s = overlay::normalizeOverlay(std::move(s));
    const ObserverOption* found = nullptr;
    auto look = [&](const std::vector<ObserverOption>& list) {
      for (const auto& o : list) {
        // An empty hash never matches, so a candidate known only by name cannot be chosen, and
        // saving without an observer is refused.
        if (!o.NucleusHash.empty() && o.NucleusHash == s.ObserverHash) return &o;
      }
      return static_cast<const ObserverOption*>(nullptr);
    };
    found = look(options);
    // Current candidates win because their name is fresher; the saved ones let an observer who is
    // not in the lobby stay selected.
    if (!found) found = look(current);
    if (!found) {
      failStatus = 400;
      failText = kObserverRequired;
      return base::Fail(failText);
    }
    // A copy is needed: found may point into current, and the push_back below can move its
    // elements.
    ObserverOption chosen = *found;
    s.ObserverName = chosen.Name;
    bool had = false;
    for (auto& o : current) {
      if (o.NucleusHash == chosen.NucleusHash) {
        o.Name = chosen.Name;
        had = true;
      }
    }
    // Targets are left blank, since whom an observer watches belongs to a running match, not to
    // the settings.
    if (!had) current.push_back({chosen.NucleusHash, chosen.Name, "", ""});
    s.SavedObservers = std::move(current);
    return {};
  });
  if (!saved) {
    if (failStatus == 400) return badJSON(w, failText);
    return internalError(w, saved.error());
  }
  base::JsonWriter j;
  j.BeginObject().Key("success").Bool(true).Key("settings");
  overlay::writeSettings(j, *saved);
  j.Key("urls");
  writeURLs(j, r, *saved);
  j.Key("observers");
  overlay::writeObservers(j, observerOptions());
  j.EndObject();
  writeJSONText(w, 200, j.Finish());
}

void OverlayRoutes::liveData(Request&, Reply& w) {
  auto doc = overlay::liveData(feeds_, hub_->SettingsCopy(), base::Now());
  if (!doc) return internalError(w, doc.error());
  writeJSONText(w, 200, *doc);
}

void OverlayRoutes::latestData(Request& r, Reply& w) {
  auto doc = overlay::latestData(r.ctx, feeds_.db.get(), hub_->SettingsCopy());
  if (!doc) return internalError(w, doc.error());
  writeJSONText(w, 200, *doc);
}

// Takes the observer from the query, as the HUD link carries it, and passes the hub itself where
// the other two data handlers pass a copy of the settings.
void OverlayRoutes::hudData(Request& r, Reply& w) {
  auto doc = overlay::hudData(r.ctx, *hub_, feeds_, r.QueryValue("observer"), base::Now());
  if (!doc) return internalError(w, doc.error());
  writeJSONText(w, 200, *doc);
}

}  // namespace velmora::httpapi
