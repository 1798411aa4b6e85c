// This PC's observer and device, and the key management of a custom.
#include "base/convert.h"
#include "base/json.h"
#include "collaboration/collaboration.h"
#include "collaboration/internal.h"
#include "database/database.h"
#include "matchstate/session.h"

namespace velmora::collaboration {

using base::List;
using base::Map;
using base::member;
using base::textOrEmpty;
using base::Value;
using internal::memberOrNull;
using internal::upstream;

namespace {

// Shared by invite and manage, which both refuse an empty custom name before any service call.
constexpr std::string_view kChooseCustom = "カスタムを選択してください";

}  // namespace

// Picks the observers out of a lobby reply: entries whose teamId reads as the integer 1 and whose
// nucleusHash is not empty. Malformed entries are skipped, and a reply without a players list
// gives an empty list. The observers answer, join and the start guard all use this rule, so a
// change here moves all three together.
List collaborationObserverList(const Map& lobbyPlayers) {
  List out;
  const List* players = member(lobbyPlayers, "players").IfList();
  if (!players) return out;
  for (const auto& p : *players) {
    const Map* player = p.IfMap();
    if (!player) continue;
    auto [team, ok] = base::parseInteger(member(*player, "teamId"));
    std::string hash = textOrEmpty(member(*player, "nucleusHash"));
    if (!ok || team != 1 || hash.empty()) continue;
    out.push_back(Map{{"hash", hash}, {"name", textOrEmpty(member(*player, "name"))}});
  }
  return out;
}

Answer Collaboration::observers(const base::Context& ctx) {
  LobbyReply lobby;
  // Set beforehand so that a missing lobby link is answered like a lobby that cannot be reached.
  lobby.unavailable = true;
  if (s_.askLobby) lobby = s_.askLobby(ctx);
  if (lobby.unavailable) return Answer::Refuse(Outcome::Unavailable, "ゲームへ接続してカスタムロビーを開いてください");
  return Answer::Ok(Map{{"success", true}, {"observers", collaborationObserverList(lobby.data)}});
}

// Makes a lobby observer this PC's own. The checks run first, then the service registers the
// device, and the local records change after it has accepted. The collaboration lock is held
// throughout, so the settings snapshot is not overtaken by another method here that takes the same
// lock.
Answer Collaboration::join(const base::Context& ctx, const Map& body) {
  std::lock_guard lock(mu_);
  if (matchHeld()) return Answer::Refuse(Outcome::Conflict, "試合中は担当を変更できません");
  LobbyReply lobby;
  lobby.unavailable = true;
  if (s_.askLobby) lobby = s_.askLobby(ctx);
  if (lobby.unavailable) return Answer::Refuse(Outcome::Invalid, "ロビーのオブザーバーを取得できません");

  const Value& wanted = member(body, "observer_hash");
  std::optional<Map> observer;
  for (const auto& entry : collaborationObserverList(lobby.data)) {
    // The request supplies just the hash; the name is taken from the lobby entry, so a name in the
    // body has no effect. A missing or non-text hash matches nothing.
    if (wanted.IsText() && entry["hash"] == wanted) {
      observer = entry.AsMap();
      break;
    }
  }
  if (!observer) return Answer::Refuse(Outcome::Invalid, "現在のロビーにいるオブザーバーを選択してください");

  // This snapshot serves the checks and the registration, and is also what gets put back if the
  // profile cannot be saved.
  Map settings = s_.settings->snapshot(false);
  std::optional<tournament::PublicTournament> t;
  if (s_.db) {
    auto loaded = tournament::loadPublicTournament(ctx, *s_.db, base::int64Value(member(settings, "tournament_id")));
    if (loaded) t = std::move(*loaded);
  }
  // The tournament must exist here and carry the custom name of the settings. Without a database t
  // stays empty, so passing this check also means s_.db can be used below.
  if (!t || t->CustomName != base::textMember(settings, "custom_name"))
    return Answer::Refuse(Outcome::Invalid, "先に共有設定を大会へ反映してください");
  // Compares canonical texts, so point settings edited here since the last apply stop the
  // registration.
  if (internal::canonicalText(*t) != base::textMember(settings, "applied_points"))
    return Answer::Refuse(Outcome::Invalid, "大会設定が共有設定と異なります。再取得・反映してください");

  const Value& hash = (*observer)["hash"];
  const Value& name = (*observer)["name"];
  Map device{{"device_id", memberOrNull(settings, "device_id")},
             {"revision", memberOrNull(settings, "revision")},
             {"observer_hash", hash},
             {"observer_name", name}};
  auto registered = s_.call(ctx, settings, "POST", "devices", Value(std::move(device)));
  if (!registered.ok()) return upstream(registered.status, *registered.error);

  // Stores the observer in three places: the tournament's shared context, the settings and the
  // connection profile. The settings and profile steps run inside the transaction callback, so a
  // failure in either is returned as the callback's own failure.
  auto work = [&]() -> base::Status {
    return s_.db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
      auto updated = tx.Exec(
          "UPDATE tournament_shared_context SET context_json = json_set(context_json, '$.observer_hash', ?, "
          "'$.observer_name', ?) WHERE tournament_id = ?",
          hash.AsText(), textOrEmpty(name), t->ID);
      if (!updated) return base::Fail(updated.error());
      if (auto st = s_.settings->update(Map{{"observer_hash", hash}, {"observer_name", name}}); !st) return st;
      // The profile is written from a fresh snapshot, taken after the update so that it includes
      // the new observer. If the save fails, the earlier settings are put back.
      if (auto st = saveProfile(s_.settings->snapshot(false)); !st) {
        (void)s_.settings->replace(settings);
        return st;
      }
      return {};
    });
  };
  if (auto st = withIdle(work); !st) return Answer::Internal(st.error());
  return Answer::Ok(Map{{"success", true}, {"device", registered.body()["device"]}});
}

// Common route for the key operations: builds the path under the custom and turns the reply into
// an answer. The custom name is escaped here but path is used as given, so a caller must escape
// the variable parts it puts in.
Answer Collaboration::keyManagement(const base::Context& ctx, const std::string& custom, std::string_view method,
                                    const std::string& path, const std::optional<Value>& body) {
  if (!s_.customCall) return upstream(0, base::Error("API URLまたはAPIキーが未設定です。"));
  auto r = s_.customCall(ctx, method, "/customs/" + externalapi::PathEscape(custom) + "/collaboration/" + path, body);
  if (!r.ok()) return upstream(r.status, *r.error);
  Map out = r.body();
  // Added to the service's own body, replacing a success member if the body has one.
  out["success"] = true;
  return Answer::Ok(std::move(out));
}

Answer Collaboration::invite(const base::Context& ctx, const Map& body) {
  std::string custom = textOrEmpty(member(body, "custom_name"));
  if (custom.empty()) return Answer::Refuse(Outcome::Invalid, std::string(kChooseCustom));
  Map key{{"operator", memberOrNull(body, "operator")},
          {"role", memberOrNull(body, "role")},
          {"operator_id", memberOrNull(body, "operator_id")}};
  return keyManagement(ctx, custom, "POST", "keys", Value(std::move(key)));
}

Answer Collaboration::manage(const base::Context& ctx, const Map& body) {
  std::string custom = textOrEmpty(member(body, "custom_name"));
  if (custom.empty()) return Answer::Refuse(Outcome::Invalid, std::string(kChooseCustom));
  std::string operation = textOrEmpty(member(body, "operation"));
  if (operation == "keys" || operation == "devices" || operation == "accounts")
    return keyManagement(ctx, custom, "GET", operation, std::nullopt);
  // The key id comes from the request and is escaped because it becomes part of the path; a raw
  // slash in it would add another path segment.
  if (operation == "revoke")
    return keyManagement(ctx, custom, "DELETE", "keys/" + externalapi::PathEscape(textOrEmpty(member(body, "key_id"))),
                         std::nullopt);
  if (operation == "transfer") {
    Map move{{"key_id", memberOrNull(body, "key_id")}, {"device_id", memberOrNull(body, "device_id")}};
    return keyManagement(ctx, custom, "POST", "transfer", Value(std::move(move)));
  }
  return Answer::Refuse(Outcome::Invalid, "未対応の管理操作です");
}

}  // namespace velmora::collaboration
