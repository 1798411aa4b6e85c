/*
 * Checks a shared settings document and rewrites it in one canonical form, and converts schedule
 * times between this PC's zone and Japan time. Validation encodes the input, parses it back, and
 * lets Reader turn it into plain structs, refusing unknown members and wrong types. Range checks
 * then run on those structs, and the output is built from them rather than from the input. The
 * first failure ends the work with its message. The time conversions go through UTC and refuse
 * results that a schedule date cannot hold.
 */
#include "collaboration/shared_settings.h"

#include <fmt/core.h>

#include <optional>
#include <set>
#include <vector>

#include "base/convert.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "points/settings.h"
#include "schedule/datetime.h"

namespace velmora::collaboration {

using base::List;
using base::Map;
using base::Value;

namespace {

// Japan keeps a fixed nine hours ahead of UTC with no summer time, so a constant is enough.
constexpr auto kJSTOffset = std::chrono::hours(9);

struct Lobby {
  std::string playlistName;
  bool adminChat = false, teamRename = false, selfAssign = false, aimAssist = false, anonMode = false;
};
// The zero and empty defaults lie outside the accepted ranges, so a camera section that leaves out
// its target, cooldown or minimum damage is refused later.
struct Camera {
  bool enabled = false;
  std::string target;
  double cooldown = 0;
  int64_t minimumDamage = 0;
};
struct Player {
  std::string hash, name, teamName;
  int64_t teamID = 0;
};
struct Slot {
  std::string date, time, playlist, mode;
};
// What Reader produces. The optional sections tell an absent or null section from one that is
// present but incomplete; for the lists, absent and empty come out the same.
struct Document {
  std::vector<std::pair<std::string, bool>> items;
  std::optional<Value> points;  // absent or null: none
  std::optional<Lobby> lobby;
  std::optional<Camera> camera;
  std::vector<Player> roster;
  std::vector<Slot> schedule;
};

// The document's reader: types as the document declares them, null read as the empty
// value of the member's type, and no member that the document does not name.
class Reader {
 public:
  // Walks the top-level members and fills the Document. A helper that fails has already put its
  // message in error_, so the code here just returns fail().
  base::Result<Document> read(const Value& top) {
    Document d;
    // A null document reads as an empty one; validation then refuses it for having no point
    // settings.
    if (top.IsNull()) return d;
    const Map* m = object(top, "document");
    if (!m) return fail();
    for (const auto& [k, v] : *m) {
      if (k == "item_candidates") {
        if (v.IsNull()) continue;
        const Map* items = object(v, k);
        if (!items) return fail();
        for (const auto& [name, flag] : *items) {
          auto b = boolean(flag, k + "." + name);
          if (!b) return fail();
          d.items.emplace_back(name, *b);
        }
      } else if (k == "point_settings") {
        // Kept as it came, whatever its type; points::ParseSettings judges it later, so Reader's
        // unknown-member rule does not reach inside it.
        if (!v.IsNull()) d.points = v;
      } else if (k == "lobby_settings") {
        if (v.IsNull()) continue;
        auto lobby = readLobby(v);
        if (!lobby) return fail();
        d.lobby = std::move(*lobby);
      } else if (k == "camera_settings") {
        if (v.IsNull()) continue;
        auto camera = readCamera(v);
        if (!camera) return fail();
        d.camera = std::move(*camera);
      } else if (k == "roster") {
        // The callback returns false when an entry fails to read, which stops the walk at that
        // entry with its message kept.
        if (!list(v, k, [&](const Value& e, const std::string& at) {
              auto p = readPlayer(e, at);
              if (p) d.roster.push_back(std::move(*p));
              return p.has_value();
            }))
          return fail();
      } else if (k == "schedule") {
        if (!list(v, k, [&](const Value& e, const std::string& at) {
              auto s = readSlot(e, at);
              if (s) d.schedule.push_back(std::move(*s));
              return s.has_value();
            }))
          return fail();
      } else {
        return unknown(k);
      }
    }
    return d;
  }

 private:
  std::unexpected<base::Error> fail() const { return base::Fail(error_); }
  std::unexpected<base::Error> unknown(std::string_view key) {
    error_ = fmt::format("unknown field \"{}\"", key);
    return fail();
  }
  // Records the message and returns false, so that a bool reader can return the call directly. A
  // bad team in the third player is reported at "roster[2].team_id": list adds the index and
  // members adds the key.
  bool wrongType(const Value& v, const std::string& at, std::string_view want) {
    error_ = fmt::format("{}: cannot read {} as {}", at, base::TypeName(v.type()), want);
    return false;
  }

  // Unlike the other readers this one refuses null, so callers that accept null test for it
  // beforehand.
  const Map* object(const Value& v, const std::string& at) {
    if (const Map* m = v.IfMap()) return m;
    wrongType(v, at, "an object");
    return nullptr;
  }
  template <typename Fn>
  bool list(const Value& v, const std::string& at, Fn fn) {
    if (v.IsNull()) return true;
    const List* l = v.IfList();
    if (!l) return wrongType(v, at, "a list");
    for (size_t i = 0; i < l->size(); i++)
      if (!fn((*l)[i], fmt::format("{}[{}]", at, i))) return false;
    return true;
  }
  std::optional<bool> boolean(const Value& v, const std::string& at) {
    if (v.IsNull()) return false;
    if (const bool* b = v.IfBool()) return *b;
    wrongType(v, at, "a boolean");
    return std::nullopt;
  }
  std::optional<std::string> text(const Value& v, const std::string& at) {
    if (v.IsNull()) return std::string();
    if (const std::string* s = v.IfText()) return *s;
    wrongType(v, at, "a text");
    return std::nullopt;
  }
  std::optional<int64_t> integer(const Value& v, const std::string& at) {
    if (v.IsNull()) return int64_t{0};
    if (v.IsNumber()) {
      // Parses the digits as written instead of going through a double, so large whole numbers are
      // not rounded. Anything ParseDecimal does not report as Ok is refused.
      auto [n, st] = base::ParseDecimal(v.AsNumber().text);
      if (st == base::DecimalStatus::Ok) return n;
    }
    wrongType(v, at, "a whole number");
    return std::nullopt;
  }
  std::optional<double> number(const Value& v, const std::string& at) {
    if (v.IsNull()) return 0.0;
    if (v.IsNumber()) {
      auto [d, ok] = base::exactFloat(v);
      if (ok) return d;
    }
    wrongType(v, at, "a number");
    return std::nullopt;
  }

  // Calls fn(key, value) for every member; false on an unknown key or fn's failure.
  template <typename Fn>
  bool members(const Value& v, const std::string& at, std::initializer_list<std::string_view> known, Fn fn) {
    // Null counts as an object with no members, so the caller's struct keeps its defaults. A null
    // roster entry thus becomes a player with an empty hash, which validation refuses.
    if (v.IsNull()) return true;
    const Map* m = object(v, at);
    if (!m) return false;
    for (const auto& [k, value] : *m) {
      // The key is checked against the known names before fn sees it; the callbacks below rely on
      // this and treat their last case as the one name left.
      bool named = false;
      for (auto n : known) named = named || n == k;
      if (!named) {
        (void)unknown(k);
        return false;
      }
      if (!fn(k, value, at + "." + k)) return false;
    }
    return true;
  }

  std::optional<Lobby> readLobby(const Value& v) {
    Lobby l;
    bool ok = members(v, "lobby_settings",
                      {"playlistName", "adminChat", "teamRename", "selfAssign", "aimAssist", "anonMode"},
                      [&](const std::string& k, const Value& value, const std::string& at) {
                        if (k == "playlistName") {
                          auto s = text(value, at);
                          if (s) l.playlistName = *s;
                          return s.has_value();
                        }
                        // The last branch stands for anonMode. A name added to the known list
                        // without its own branch here would be written to anonMode.
                        bool* target = k == "adminChat"    ? &l.adminChat
                                       : k == "teamRename" ? &l.teamRename
                                       : k == "selfAssign" ? &l.selfAssign
                                       : k == "aimAssist"  ? &l.aimAssist
                                                           : &l.anonMode;
                        auto b = boolean(value, at);
                        if (b) *target = *b;
                        return b.has_value();
                      });
    if (!ok) return std::nullopt;
    return l;
  }
  std::optional<Camera> readCamera(const Value& v) {
    Camera c;
    bool ok = members(v, "camera_settings", {"enabled", "target", "cooldown_seconds", "minimum_damage"},
                      [&](const std::string& k, const Value& value, const std::string& at) {
                        if (k == "enabled") {
                          auto b = boolean(value, at);
                          if (b) c.enabled = *b;
                          return b.has_value();
                        }
                        if (k == "target") {
                          auto s = text(value, at);
                          if (s) c.target = *s;
                          return s.has_value();
                        }
                        if (k == "cooldown_seconds") {
                          auto d = number(value, at);
                          if (d) c.cooldown = *d;
                          return d.has_value();
                        }
                        // Reached for minimum_damage alone, the one known name not handled above.
                        auto n = integer(value, at);
                        if (n) c.minimumDamage = *n;
                        return n.has_value();
                      });
    if (!ok) return std::nullopt;
    return c;
  }
  std::optional<Player> readPlayer(const Value& v, const std::string& at0) {
    Player p;
    bool ok = members(v, at0, {"nucleus_hash", "name", "team_id", "team_name"},
                      [&](const std::string& k, const Value& value, const std::string& at) {
                        if (k == "team_id") {
                          auto n = integer(value, at);
                          if (n) p.teamID = *n;
                          return n.has_value();
                        }
                        // Text members share one path through a pointer to their field; teamName
                        // is the remaining case, so a new member needs its own branch.
                        std::string* target = k == "nucleus_hash" ? &p.hash : k == "name" ? &p.name : &p.teamName;
                        auto s = text(value, at);
                        if (s) *target = *s;
                        return s.has_value();
                      });
    if (!ok) return std::nullopt;
    return p;
  }
  std::optional<Slot> readSlot(const Value& v, const std::string& at0) {
    Slot s;
    bool ok = members(v, at0, {"scheduled_date", "scheduled_time", "playlist_name", "mode_label"},
                      [&](const std::string& k, const Value& value, const std::string& at) {
                        // As in readPlayer, the remaining name, mode_label, falls to the last
                        // branch.
                        std::string* target = k == "scheduled_date"   ? &s.date
                                              : k == "scheduled_time" ? &s.time
                                              : k == "playlist_name"  ? &s.playlist
                                                                      : &s.mode;
                        auto t = text(value, at);
                        if (t) *target = *t;
                        return t.has_value();
                      });
    if (!ok) return std::nullopt;
    return s;
  }

  // Holds the message of the failure that stopped the read. It must be set before fail() is
  // called, since fail() just wraps it.
  std::string error_;
};

// Counts bytes, not characters, with both ends included. In UTF-8 a kana takes three bytes, so a
// limit of 160 holds at most 53 of them.
bool lengthIn(const std::string& s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; }

// The moment of a date and time read in a fixed offset from UTC, in whole seconds so
// that any year of a schedule date holds.
base::Result<base::Seconds> parseAtOffset(std::string_view date, std::string_view time,
                                          std::chrono::seconds offset) {
  auto t = schedule::parseScheduleDateTime(date, time, base::Zone::UTC);
  if (!t) return t;
  // The time was read as if it were UTC, so the offset is taken off: 00:30 on 1 May at nine hours
  // ahead becomes 15:30 UTC on 30 April.
  return *t - offset;
}

// The date and time of t in the zone; nullopt when its date falls outside 0001-01-01
// to 9999-12-31 (a schedule date cannot hold it).
std::optional<WallClock> wallClock(base::Seconds t, base::Zone zone) {
  auto date = schedule::ScheduleDateOf(t, zone);
  if (!date) return std::nullopt;
  return WallClock{*date, base::FormatTime(t, "%H:%M", zone)};
}

}  // namespace

// Returns the canonical document or the first failure. The checks run in a fixed order, so a
// document with several faults reports the earliest one. Schedule dates and times are checked but
// not converted here.
base::Result<Map> validateSharedSettings(const Value& input) {
  // 1: the encoded size.
  if (!base::AllFinite(input)) return base::Fail("共有設定が大きすぎるか不正です");
  // JSON has no form for infinities or NaN, so the finite check comes before encoding. The size
  // limit applies to the encoded text, not to the value in memory.
  std::string encoded = base::WriteJSON(input);
  if (encoded.size() > kMaxSharedSettingsBytes) return base::Fail("共有設定が大きすぎるか不正です");
  // 2: the document's shape.
  auto decoded = base::ParseJSON(encoded, base::NumberMode::AsWritten);
  // Reading the encoded text back with numbers as written gives Reader the digits that its
  // whole-number check parses.
  if (!decoded) return base::Fail("共有設定が大きすぎるか不正です");
  Reader reader;
  auto doc = reader.read(*decoded);
  if (!doc) return base::Fail(base::Error::Wrap("共有設定の形式が不正です", doc.error()));
  // 3, 4: the point settings.
  if (!doc->points) return base::Fail("ポイント設定がありません");
  auto parsed = points::ParseSettings(*doc->points);
  if (!parsed) return base::Fail(parsed.error());
  // The parsed point settings are encoded and read back, so the output holds the form
  // EncodeSettings writes and not the sender's.
  auto points = base::ParseJSON(points::EncodeSettings(*parsed), base::NumberMode::Double);
  if (!points) return base::Fail(points.error());
  // 5, 6: item candidates.
  if (doc->items.size() > 1000) return base::Fail("アイテム対象設定が多すぎます");
  for (const auto& [name, _] : doc->items)
    if (!lengthIn(name, 1, 160)) return base::Fail("アイテム名が不正です");
  // 7, 8: lobby and camera.
  if (doc->lobby && !lengthIn(doc->lobby->playlistName, 1, 160)) return base::Fail("マップ・モードの値が不正です");
  // An absent camera section is skipped. A present one must be in range even when enabled is
  // false: cooldown 1 to 60 and minimum damage 1 to 500, ends included.
  if (const auto& c = doc->camera) {
    bool ok = (c->target == "attacker" || c->target == "victim") && c->cooldown >= 1 && c->cooldown <= 60 &&
              c->minimumDamage >= 1 && c->minimumDamage <= 500;
    if (!ok) return base::Fail("カメラ共有設定が範囲外です");
  }
  // 9, 10: roster.
  if (doc->roster.size() > 200 || doc->schedule.size() > 100) return base::Fail("参加者または予定が多すぎます");
  std::set<std::string, std::less<>> seen;
  for (const auto& p : doc->roster) {
    // The order matters: an empty or overlong hash is refused before it is inserted, and insert
    // reports false for a hash already seen, so a player listed twice is refused. Names may be
    // empty, and team numbers run from 0 to 100.
    bool ok = lengthIn(p.hash, 1, 128) && seen.insert(p.hash).second && p.name.size() <= 160 &&
              p.teamName.size() <= 160 && p.teamID >= 0 && p.teamID <= 100;
    if (!ok) return base::Fail("共有参加者情報が不正です");
  }
  // 11 to 13: schedule.
  for (const auto& s : doc->schedule) {
    // Separates a date outside the supported years from text that is no date at all, so the sender
    // gets the fitting message.
    switch (schedule::ReadScheduleDate(s.date)) {
      case schedule::DateReading::Date: break;
      case schedule::DateReading::OutOfRange:
        return base::Fail("共有予定の日付は0001-01-01～9999-12-31の範囲にしてください");
      case schedule::DateReading::NotADate: return base::Fail("共有予定の日付が不正です");
    }
    if (!schedule::IsScheduleTime(s.time)) return base::Fail("共有予定の時刻が不正です");
    // The playlist is required, while the mode label may be empty.
    if (!lengthIn(s.playlist, 1, 160) || s.mode.size() > 160) return base::Fail("共有予定のマップが不正です");
  }

  // The canonical form.
  Map out;
  // Point settings are the one section present in each result; the others are added below when
  // they hold something.
  out["point_settings"] = std::move(*points);
  // An empty section is left out, so a document with an empty item list and one without the list
  // give the same result.
  if (!doc->items.empty()) {
    Map items;
    for (const auto& [name, flag] : doc->items) items.insert_or_assign(name, flag);
    out["item_candidates"] = std::move(items);
  }
  if (const auto& l = doc->lobby) {
    // All six members are written. A lobby sent with just a playlistName comes out with the five
    // flags as false.
    out["lobby_settings"] = Map{{"playlistName", l->playlistName}, {"adminChat", l->adminChat},
                                {"teamRename", l->teamRename},     {"selfAssign", l->selfAssign},
                                {"aimAssist", l->aimAssist},       {"anonMode", l->anonMode}};
  }
  // The minimum damage becomes a double like the other numbers; its limit of 500 is far within
  // what a double holds exactly.
  if (const auto& c = doc->camera) {
    out["camera_settings"] = Map{{"enabled", c->enabled},
                                 {"target", c->target},
                                 {"cooldown_seconds", c->cooldown},
                                 {"minimum_damage", static_cast<double>(c->minimumDamage)}};
  }
  if (!doc->roster.empty()) {
    List roster;
    // Entries keep the order they were sent in, so the same players in another order give a
    // different document.
    for (const auto& p : doc->roster)
      roster.push_back(Map{{"nucleus_hash", p.hash},
                           {"name", p.name},
                           {"team_id", static_cast<double>(p.teamID)},
                           {"team_name", p.teamName}});
    out["roster"] = std::move(roster);
  }
  if (!doc->schedule.empty()) {
    List slots;
    for (const auto& s : doc->schedule)
      slots.push_back(Map{{"scheduled_date", s.date},
                          {"scheduled_time", s.time},
                          {"playlist_name", s.playlist},
                          {"mode_label", s.mode}});
    out["schedule"] = std::move(slots);
  }
  return out;
}

base::Result<WallClock> localToJST(std::string_view date, std::string_view time) {
  // Both parts are required. They are checked before parsing, so a missing or malformed date or
  // time gets the sharing message.
  if (!schedule::IsScheduleDate(date) || !schedule::IsScheduleTime(time))
    return base::Fail("共有する予定には日付と時刻が必要です");
  auto t = schedule::parseScheduleDateTime(date, time, base::Zone::Local);
  if (!t) return base::Fail("共有する予定には日付と時刻が必要です");
  // Adding nine hours and formatting as UTC yields the Japan wall clock: 15:30 UTC on 30 April
  // becomes 00:30 on 1 May.
  auto jst = wallClock(*t + kJSTOffset, base::Zone::UTC);
  // Reached when the shift leaves the supported years: 20:00 UTC on 9999-12-31 would fall in the
  // year 10000 in Japan.
  if (!jst) return base::Fail(fmt::format("予定の日時は日本時間で表せる範囲にしてください: {} {}", date, time));
  return *jst;
}

base::Result<WallClock> jstToLocal(std::string_view date, std::string_view time) {
  // The reverse of localToJST: the text is read as Japan time whatever this PC's zone is, and the
  // local zone is used just for the result.
  auto t = parseAtOffset(date, time, kJSTOffset);
  if (!t) return base::Fail(t.error());
  auto local = wallClock(*t, base::Zone::Local);
  // The lower end can fail too: 00:00 on 0001-01-01 in Japan is still the day before on a PC set
  // to UTC.
  if (!local) return base::Fail(fmt::format("共有予定の日時はこのPCの時刻で表せる範囲にしてください: {} {}", date, time));
  return *local;
}

}  // namespace velmora::collaboration
