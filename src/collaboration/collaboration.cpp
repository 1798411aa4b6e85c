// The connection (state and connect), publish, apply and the schedule import.
#include "collaboration/collaboration.h"

#include <fmt/core.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "collaboration/internal.h"
#include "collaboration/shared_settings.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "matchstate/session.h"
#include "points/settings.h"

namespace velmora::collaboration {

using base::List;
using base::Map;
using base::Value;
using base::member;
using base::textOrEmpty;
using namespace std::chrono_literals;

namespace internal {

// Carries out the operations that tie a local tournament to a shared settings document, and turns
// their failures into answers. Connecting tries the new settings against the service, then stores
// them with a tournament id. Publishing lays local data over the fetched document and sends it
// back. Applying writes a fetched document to the database, the camera, the settings and the
// profile as one step. The schedule import makes no remote call: it reads the document that
// applying saved in the settings. All but the state hold the collaboration lock throughout.
Answer upstream(int status, const base::Error& err) {
  auto [code, body] = externalapi::externalFailure(status, err);
  // No call was made (the settings do not name a service), the service refused it
  // with a status of its own, or it failed.
  if (status == 0) return Answer{.outcome = Outcome::Invalid, .body = Value(std::move(body))};
  // An unchanged code means the service's own status is to be passed on, so it travels along in
  // upstreamStatus.
  if (code == status)
    return Answer{.outcome = Outcome::UpstreamRefused, .body = Value(std::move(body)), .upstreamStatus = status};
  return Answer{.outcome = Outcome::UpstreamFailed, .body = Value(std::move(body))};
}

// Encodes the loaded settings into the one text form that applyLocked compares with applied_points
// and with the incoming point text.
std::string canonicalText(const tournament::PublicTournament& t) { return points::EncodeSettings(t.Settings); }

// Keeps a key present in the written JSON even when its source lacks it; the value is then null.
Value memberOrNull(const Map& m, std::string_view key) {
  const Value* v = base::findMember(m, key);
  return v ? *v : Value();
}

}  // namespace internal

using internal::canonicalText;
using internal::memberOrNull;
using internal::upstream;

namespace {

constexpr std::string_view kBindTournament = "接続中のカスタムに紐づく大会を選択してください";

// A member of the settings as text exactly as stored ("" when absent or not text).
std::string storedText(const Map& m, std::string_view key) { return base::textMember(m, key); }

// A tournament id above 0 read from a request body.
std::optional<int64_t> bodyTournamentID(const Map& body) {
  // Text that does not read as an integer, 0 and negative ids all give nullopt, which the callers
  // answer with the same refusal.
  auto [id, ok] = base::parseInteger(member(body, "tournament_id"));
  if (!ok || id <= 0) return std::nullopt;
  return id;
}

// Turns encoded text back into a value, so that it nests in the shared document as structure and
// not as one quoted string.
base::Result<Value> canonicalValue(const std::string& text) { return base::ParseJSON(text, base::NumberMode::Double); }

}  // namespace

// Fills in the optional logger and item test once, so later code can call them without a null
// check.
Collaboration::Collaboration(Services services) : s_(std::move(services)) {
  if (!s_.logger) s_.logger = base::Logger::Discard();
  if (!s_.itemCandidate) s_.itemCandidate = itemfilter::CandidateFunc(itemfilter::DefaultIsCandidate);
}

// A momentary look: a match may begin right after it. Writes to the local tournament therefore
// also go through withIdle.
bool Collaboration::matchHeld() const { return s_.recorder && s_.recorder->CurrentMatchID() != 0; }

base::Status Collaboration::withIdle(const std::function<base::Status()>& fn) {
  if (!s_.recorder) return fn();
  return s_.recorder->WithIdle(fn);
}

// ---- State and connect ----------------------------------------------------------

Answer Collaboration::state(const base::Context& ctx) {
  Map local = s_.settings->snapshot(true);
  const Value& set = member(local, "api_key_set");
  // Without a key no remote call is made. The answer still succeeds but has no "shared" member.
  if (!(set.IsBool() && set.AsBool())) return Answer::Ok(Map{{"success", true}, {"local", std::move(local)}});
  // A second snapshot, unmasked, because the call needs the real key; the masked copy is the one
  // that goes into the answer.
  auto fetched = s_.call(ctx, s_.settings->snapshot(false), "GET", "settings", std::nullopt);
  if (!fetched.ok()) return upstream(fetched.status, *fetched.error);
  return Answer::Ok(Map{{"success", true}, {"local", std::move(local)}, {"shared", fetched.body()}});
}

Answer Collaboration::connect(const base::Context& ctx, const Map& body) {
  std::lock_guard lock(mu_);
  Map previous = s_.settings->snapshot(false);
  // The old connection is kept as a profile before anything changes, so it can still be chosen
  // after the switch.
  if (auto st = saveProfile(previous); !st) return Answer::Internal(st.error());

  // Starting from the old settings carries over whatever is not reset below, such as device_id and
  // camera_override.
  Map next = previous;
  std::string baseURL = textOrEmpty(member(body, "api_base_url"));
  std::string custom = textOrEmpty(member(body, "custom_name"));
  next["api_base_url"] = baseURL;
  next["custom_name"] = custom;
  next["api_key"] = textOrEmpty(member(body, "api_key"));

  // Tries the new address, name and key before they are stored. If the call fails, the current
  // connection stays in place.
  auto fetched = s_.call(ctx, next, "GET", "settings", std::nullopt);
  if (!fetched.ok()) return upstream(fetched.status, *fetched.error);
  Map shared = fetched.body();

  // What was applied under the old connection says nothing about the new one. An empty
  // applied_points also tells the automatic apply that there is no earlier text to compare with.
  next["revision"] = 0;
  next["tournament_id"] = 0;
  next["applied_points"] = "";
  next["observer_hash"] = "";
  next["observer_name"] = "";
  next["operator"] = "";
  next["shared_settings"] = Map{};
  next["auto_sync"] = true;

  auto bind = [&]() -> base::Status {
    if (!s_.db) return base::Fail("database unavailable");
    // The custom's tournament: an open one of that name that is not bound to another
    // collaboration service. The settings are stored inside the same transaction, so
    // a refused store leaves no new tournament behind.
    base::Status st = s_.db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
      // A tournament without a context row has never had shared settings applied; one with a row
      // qualifies only if its source_url, written by applyLocked, is this address. json_valid
      // comes first because json_extract raises an error on malformed text. A NULL status counts
      // as open.
      auto rows = tx.Query(
          "SELECT t.id FROM tournaments t LEFT JOIN tournament_shared_context c ON c.tournament_id = t.id "
          "WHERE t.custom_name = ? AND COALESCE(t.status, '') != 'completed' AND (c.tournament_id IS NULL OR "
          "(json_valid(c.context_json) AND json_extract(c.context_json, '$.source_url') = ?)) ORDER BY t.id",
          custom, baseURL);
      if (!rows) return base::Fail(rows.error());
      // One match is reused and none leads to a new tournament. With two or more neither branch
      // runs, and tournament_id stays 0, which importSchedule refuses.
      if (rows->size() == 1) {
        int64_t id = 0;
        if (auto scan = (*rows)[0].Scan(id); !scan) return scan;
        next["tournament_id"] = id;
      } else if (rows->empty()) {
        auto settings = tournament::tournamentSettings(Value(Map{}));
        if (!settings) return base::Fail(settings.error());
        std::string pointText = settings->text;
        // At revision 0 the new tournament keeps the default points. Above it the points come from
        // the shared document, and a document that does not validate fails the whole connect.
        if (base::int64Value(member(shared, "revision")) > 0) {
          auto doc = validateSharedSettings(member(shared, "settings"));
          if (!doc) return base::Fail(doc.error());
          auto fromDoc = tournament::tournamentSettings(member(*doc, "point_settings"));
          if (!fromDoc) return base::Fail(fromDoc.error());
          pointText = fromDoc->text;
        }
        auto inserted = tx.Exec(
            "INSERT INTO tournaments (name, custom_name, point_settings, status, is_active) "
            "VALUES (?, ?, ?, 'draft', 0)",
            custom, custom, pointText);
        if (!inserted) return base::Fail(inserted.error());
        next["tournament_id"] = inserted->last_insert_id;
      }
      return s_.settings->replace(next);
    });
    // A commit that failed after the store: the previous connection comes back.
    if (!st) (void)s_.settings->replace(previous);
    return st;
  };
  if (auto st = withIdle(bind); !st) {
    return Answer::Refuse(Outcome::Invalid, st.error().Text());
  }
  // Saves what the store now holds, unmasked, so the new connection has its profile from the
  // start.
  if (auto st = saveProfile(s_.settings->snapshot(false)); !st) return Answer::Internal(st.error());
  return Answer::Ok(Map{{"success", true}, {"local", s_.settings->snapshot(true)}, {"shared", std::move(shared)}});
}

// ---- Publish ----------------------------------------------------------------------

base::Result<Map> Collaboration::publishDocument(const base::Context& ctx, const tournament::PublicTournament& t,
                                                 const Map& fetched, const Map& body, bool& internal) {
  // Tells the caller how to answer a failure: true for a database error, false for data that
  // cannot be published, such as a schedule time that does not convert.
  internal = false;
  Map doc;
  // The fetched document is the base, so members that are not set below go back to the service
  // unchanged.
  if (const Map* m = member(fetched, "settings").IfMap()) doc = *m;

  auto points = canonicalValue(canonicalText(t));
  if (!points) return base::Fail(points.error());
  doc["point_settings"] = std::move(*points);

  Map items;
  for (const auto& [name, _] : t.Settings.ItemPoints.Items) items.insert_or_assign(name, s_.itemCandidate(name));
  // The list is rebuilt from this tournament's items. With none, the member is removed, or the
  // fetched list would be published again as if it were current.
  if (items.empty()) {
    doc.erase("item_candidates");
  } else {
    doc["item_candidates"] = std::move(items);
  }

  if (s_.camera) doc["camera_settings"] = s_.camera->snapshot();
  if (const Value* lobby = base::findMember(body, "lobby_settings"); lobby && lobby->IsMap())
    doc["lobby_settings"] = *lobby;

  tournament::StoredLobby got;
  if (s_.lobby) got = s_.lobby();
  // Only a lobby message younger than 30 seconds describes the present players: one aged 29 s is
  // used, one aged exactly 30 s is not.
  if (got.age < 30s) {
    List roster;
    if (got.value) {
      if (const List* players = (*got.value)["players"].IfList()) {
        for (const auto& p : *players) {
          const Map* player = p.IfMap();
          if (!player) continue;
          std::string hash = textOrEmpty(member(*player, "nucleusHash"));
          // A player without a hash is left out of the roster.
          if (hash.empty()) continue;
          roster.push_back(Map{{"nucleus_hash", hash},
                               {"name", textOrEmpty(member(*player, "name"))},
                               {"team_id", base::int64Value(member(*player, "teamId"))},
                               {"team_name", textOrEmpty(member(*player, "teamName"))}});
        }
      }
    }
    // Unlike the items and the schedule, an empty roster removes nothing: the fetched one stays.
    if (!roster.empty()) doc["roster"] = std::move(roster);
  }

  auto rows = s_.db->Query(ctx,
                           "SELECT COALESCE(scheduled_date, ''), COALESCE(scheduled_time, ''), "
                           "COALESCE(playlist_name, ''), COALESCE(mode_label, '') FROM match_schedules "
                           "WHERE tournament_id = ? ORDER BY scheduled_date, scheduled_time",
                           t.ID);
  if (!rows) {
    internal = true;
    return base::Fail(rows.error());
  }
  List slots;
  for (const auto& row : *rows) {
    std::string date, time, playlist, mode;
    if (auto st = row.Scan(date, time, playlist, mode); !st) {
      internal = true;
      return base::Fail(st.error());
    }
    // The shared schedule carries Japan time, so PCs in other time zones mean the same moment;
    // importSchedule converts it back. One slot that does not convert refuses the whole publish.
    auto jst = localToJST(date, time);
    if (!jst) return base::Fail(jst.error());
    slots.push_back(Map{{"scheduled_date", jst->date},
                        {"scheduled_time", jst->time},
                        {"playlist_name", playlist},
                        {"mode_label", mode}});
  }
  // No local slots means no published schedule, so the fetched one is removed as well.
  if (slots.empty()) {
    doc.erase("schedule");
  } else {
    doc["schedule"] = std::move(slots);
  }
  return doc;
}

Answer Collaboration::publish(const base::Context& ctx, const Map& body) {
  std::lock_guard lock(mu_);
  auto id = bodyTournamentID(body);
  if (!id) return Answer::Refuse(Outcome::Invalid, std::string(tournament::kInvalidID));
  if (!s_.db) return Answer::Internal(base::Error("database unavailable"));
  auto t = tournament::loadPublicTournament(ctx, *s_.db, *id);
  if (!t) return Answer::Refuse(Outcome::Invalid, t.error().Text());
  Map settings = s_.settings->snapshot(false);
  // The empty name is tested by itself because an empty tournament name would otherwise equal an
  // empty stored one.
  if (t->CustomName.empty() || t->CustomName != storedText(settings, "custom_name"))
    return Answer::Refuse(Outcome::Invalid, std::string(kBindTournament));
  if (matchHeld()) return Answer::Refuse(Outcome::Conflict, "試合中は共有設定を変更できません");

  // Fetched anew for each publish, as publishDocument builds on the service's present document.
  auto fetched = s_.call(ctx, settings, "GET", "settings", std::nullopt);
  if (!fetched.ok()) return upstream(fetched.status, *fetched.error);
  bool internal = false;
  auto doc = publishDocument(ctx, *t, fetched.body(), body, internal);
  if (!doc) {
    if (internal) return Answer::Internal(doc.error());
    return Answer::Refuse(Outcome::Invalid, doc.error().Text());
  }
  // The merged document is checked as a whole before anything is sent, and the validated form is
  // what goes out.
  auto canonical = validateSharedSettings(*doc);
  if (!canonical) return Answer::Refuse(Outcome::Invalid, canonical.error().Text());

  // The revision comes from the request, not from the document just fetched, so it stays the one
  // the operator acted on. If absent, it is sent as null.
  Map put{{"expected_revision", memberOrNull(body, "expected_revision")}, {"settings", std::move(*canonical)}};
  auto sent = s_.call(ctx, settings, "PUT", "settings", Value(std::move(put)));
  if (!sent.ok()) return upstream(sent.status, *sent.error);
  return Answer::Ok(Map{{"success", true}, {"shared", sent.body()}});
}

// ---- Apply ------------------------------------------------------------------------

Answer Collaboration::apply(const base::Context& ctx, const Map& body) {
  std::lock_guard lock(mu_);
  return applyLocked(ctx, body);
}

// The caller must already hold mu_. The mutex is not recursive, so locking it again here would
// deadlock.
Answer Collaboration::applyLocked(const base::Context& ctx, const Map& body) {
  auto id = bodyTournamentID(body);
  if (!id) return Answer::Refuse(Outcome::Invalid, std::string(tournament::kInvalidID));
  // Refuses early, before the remote call; the later withIdle covers a match that begins in the
  // meantime.
  if (matchHeld()) return Answer::Refuse(Outcome::Conflict, "試合中は共有設定を反映できません");
  if (!s_.db) return Answer::Internal(base::Error("database unavailable"));

  Map settings = s_.settings->snapshot(false);
  auto t = tournament::loadPublicTournament(ctx, *s_.db, *id);
  const Value& automaticFlag = member(body, "automatic");
  bool automatic = automaticFlag.IsBool() && automaticFlag.AsBool();
  // An automatic apply names the profile it was started for. If the connection was switched before
  // it got the lock, it must not write the new connection's document on the old one's behalf.
  if (automatic && textOrEmpty(member(body, "profile_id")) != collaborationProfileID(settings))
    return Answer::Refuse(Outcome::Conflict, "接続先が変更されました");
  std::string custom = storedText(settings, "custom_name");
  if (!t || t->CustomName.empty() || t->CustomName != custom) return Answer::Refuse(Outcome::Invalid, std::string(kBindTournament));

  auto fetched = s_.call(ctx, settings, "GET", "settings", std::nullopt);
  if (!fetched.ok()) return upstream(fetched.status, *fetched.error);
  Map shared = fetched.body();
  auto [revision, revisionOK] = base::parseInteger(member(shared, "revision"));
  if (!revisionOK) revision = 0;
  auto [expected, expectedOK] = base::parseInteger(member(body, "expected_revision"));
  int64_t schema = base::int64Value(member(shared, "schema_version"));
  // The caller must have seen exactly the revision about to be applied: expecting 6 when the
  // service has 7 is a conflict, as is a missing number. An unreadable shared revision became 0
  // above and is refused here too.
  if (revision <= 0 || !expectedOK || expected != revision || (schema != 1 && schema != 2))
    return Answer::Refuse(Outcome::Conflict, "共有設定を再取得して版番号を確認してください");
  const Value& document = member(shared, "settings");
  if (!document.IsMap()) return Answer::Refuse(Outcome::Invalid, "共有設定がありません");
  auto canonical = validateSharedSettings(document);
  if (!canonical) return Answer::Refuse(Outcome::Invalid, canonical.error().Text());
  auto next = tournament::tournamentSettings(member(*canonical, "point_settings"));
  if (!next) return Answer::Refuse(Outcome::Invalid, next.error().Text());

  auto work = [&]() -> base::Status {
    // Loaded again because the remote call took time, during which the tournament may have been
    // edited, renamed or removed.
    auto current = tournament::loadPublicTournament(ctx, *s_.db, *id);
    if (!current) return base::Fail(current.error());
    if (current->CustomName != custom) return base::Fail("大会の紐づけが変更されました");
    // Counts this tournament's matches that have no match_recording_context row.
    auto count = s_.db->QueryRow(ctx,
                                 "SELECT COUNT(*) FROM matches m WHERE m.tournament_id = ? AND NOT EXISTS "
                                 "(SELECT 1 FROM match_recording_context r WHERE r.match_id = m.id)",
                                 *id);
    if (!count) return base::Fail(count.error());
    int64_t unframed = 0;
    if (auto st = count->Scan(unframed); !st) return st;
    std::string currentText = canonicalText(*current);
    std::string applied = storedText(settings, "applied_points");
    // applied_points is the text stored by the last apply, so a difference means the points were
    // edited on this PC since. The automatic apply stops rather than overwrite that edit; a manual
    // one goes ahead. An empty value means nothing was applied yet and passes.
    if (automatic && !applied.empty() && applied != currentText)
      return base::Fail("この端末でポイント設定が変更されています。共有するか破棄して反映するか確認してください");
    // Such matches block only a real change of the points. Applying a document with the same point
    // text still goes through.
    if (unframed > 0 && next->text != currentText)
      return base::Fail("設定版を保存していない過去試合があります。新しい大会へ反映してください");

    const Value* items = base::findMember(*canonical, "item_candidates");
    // This becomes the tournament's context row. connect later reads its source_url to tell which
    // service the tournament belongs to.
    Map context{{"custom_name", memberOrNull(settings, "custom_name")},
                {"source_url", memberOrNull(settings, "api_base_url")},
                {"device_id", memberOrNull(settings, "device_id")},
                {"operator", memberOrNull(shared, "operator")},
                {"operator_id", memberOrNull(shared, "operator_id")},
                {"revision", revision},
                {"observer_hash", memberOrNull(settings, "observer_hash")},
                {"observer_name", memberOrNull(settings, "observer_name")},
                {"shared_settings", *canonical},
                {"item_candidates", items ? *items : Value()}};
    std::string contextJSON = base::WriteJSON(Value(std::move(context)));

    // replace stores a whole document, so the new values go onto a full copy of the settings. The
    // point text becomes the baseline for the next automatic check, and shared_settings is what
    // importSchedule reads.
    Map applied_settings = settings;
    applied_settings["revision"] = revision;
    applied_settings["tournament_id"] = *id;
    applied_settings["applied_points"] = next->text;
    applied_settings["operator"] = memberOrNull(shared, "operator");
    applied_settings["shared_settings"] = *canonical;
    applied_settings["sync_error"] = "";

    // One transaction for the database; the camera, the settings and the profile are
    // written before it commits and put back when anything after them fails, so a
    // refused apply leaves all of them as they were.
    std::optional<Map> cameraBefore;
    bool settingsStored = false;
    // Undoes only what was done, as recorded by cameraBefore and settingsStored. It may run twice,
    // inside the transaction and after it, and then writes the same old values again.
    auto restore = [&] {
      if (cameraBefore) (void)s_.camera->update(*cameraBefore);
      if (settingsStored) {
        (void)s_.settings->replace(settings);
        (void)saveProfile(settings);
      }
    };
    base::Status st = s_.db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
      auto updated = tx.Exec("UPDATE tournaments SET point_settings = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                             next->text, *id);
      if (!updated) return base::Fail(updated.error());
      auto context_row = tx.Exec(
          "INSERT INTO tournament_shared_context (tournament_id, context_json, point_settings) VALUES (?, ?, ?) "
          "ON CONFLICT(tournament_id) DO UPDATE SET context_json = excluded.context_json, "
          "point_settings = excluded.point_settings",
          *id, contextJSON, next->text);
      if (!context_row) return base::Fail(context_row.error());
      const Value& override_flag = member(settings, "camera_override");
      bool keepCamera = override_flag.IsBool() && override_flag.AsBool();
      // With camera_override set, this PC keeps its own camera settings, and the rest of the
      // document is still applied.
      if (const Map* camera = member(*canonical, "camera_settings").IfMap(); camera && !keepCamera && s_.camera) {
        Map before = s_.camera->snapshot();
        if (auto cam = s_.camera->update(*camera); !cam) return cam;
        // Set only after the update succeeded, so a refused camera change is not followed by a
        // restore.
        cameraBefore = std::move(before);
      }
      if (auto stored = s_.settings->replace(applied_settings); !stored) {
        restore();
        return stored;
      }
      // Set before the profile is saved, so a failed save also puts the old settings back.
      settingsStored = true;
      if (auto saved = saveProfile(applied_settings); !saved) {
        restore();
        return saved;
      }
      return {};
    });
    // Also covers a commit that fails after the function above returned success, when no restore
    // has run yet.
    if (!st) restore();
    return st;
  };
  if (auto st = withIdle(work); !st) return Answer::Refuse(Outcome::Conflict, st.error().Text());
  return Answer::Ok(Map{{"success", true}, {"revision", revision}});
}

// ---- Schedule import ------------------------------------------------------------------

Answer Collaboration::importSchedule(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  Map settings = s_.settings->snapshot(false);
  int64_t id = base::int64Value(member(settings, "tournament_id"));
  // The id is 0 when connect found several candidate tournaments, until one of them is chosen by
  // applying.
  if (id <= 0) return Answer::Refuse(Outcome::Invalid, "共有設定を大会へ反映してください");
  auto canonical = validateSharedSettings(member(settings, "shared_settings"));
  if (!canonical) return Answer::Refuse(Outcome::Invalid, canonical.error().Text());
  if (!s_.db) return Answer::Internal(base::Error("database unavailable"));

  int64_t count = 0;
  auto work = [&]() -> base::Status {
    return s_.db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
      // count lives outside the transaction, so each run of this body starts it again from 0.
      count = 0;
      const List* slots = member(*canonical, "schedule").IfList();
      // A document without a schedule is no error: the import succeeds with a count of 0.
      if (!slots) return {};
      for (const auto& slot : *slots) {
        auto local = jstToLocal(textOrEmpty(slot["scheduled_date"]), textOrEmpty(slot["scheduled_time"]));
        if (!local) return base::Fail(local.error());
        std::string playlist = base::textMember(slot.AsMap(), "playlist_name");
        // A slot already there with the same date, time and playlist is skipped, so importing
        // again adds nothing twice. With 3 slots, one of them present, the count is 2. The mode
        // label is not compared, so a changed label alone does not add a row.
        auto existing = tx.Query(
            "SELECT 1 FROM match_schedules WHERE tournament_id = ? AND scheduled_date = ? AND scheduled_time = ? "
            "AND playlist_name = ? LIMIT 1",
            id, local->date, local->time, playlist);
        if (!existing) return base::Fail(existing.error());
        if (!existing->empty()) continue;
        // Imported slots start disabled. A failure at any slot ends the transaction with an error,
        // so no part of the schedule is left behind.
        auto inserted = tx.Exec(
            "INSERT INTO match_schedules (tournament_id, scheduled_date, scheduled_time, playlist_name, mode_label, "
            "enabled) VALUES (?, ?, ?, ?, ?, 0)",
            id, local->date, local->time, playlist, base::textMember(slot.AsMap(), "mode_label"));
        if (!inserted) return base::Fail(inserted.error());
        count++;
      }
      return {};
    });
  };
  if (auto st = withIdle(work); !st) return Answer::Refuse(Outcome::Invalid, st.error().Text());
  return Answer::Ok(Map{{"success", true}, {"count", count}});
}

}  // namespace velmora::collaboration
