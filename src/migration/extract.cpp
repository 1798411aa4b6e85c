/*
 * Checks an import document in full and splits it into entries. Extract works on a document
 * already parsed; CheckText reads the text as a stream, checks entries as they arrive and packs
 * them. Both use checkDocumentTop for the outer members and one EntryChecker for the whole
 * document, since it remembers match uuids and counts child rows across entries. An entry must
 * pass the checker before entryFrom moves its parts out.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/core.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "migration/packed.h"
#include "migration/transfer.h"
#include "points/settings.h"

namespace velmora::migration {

namespace {

using base::Map;
using base::Value;

// Lies inside the signed 64-bit range, which ends near 9.22 * 10^18, so the negated bound fits as
// well.
constexpr int64_t kMaxMagnitude = 1000000000000000000;  // 10^18
// Statistics are whole numbers of 0 or more, as large as any integer of the document:
// a match whose counters passed the scoring range is kept when it is recorded and
// exported, so the import takes it back.
constexpr int64_t kMaxStatistic = kMaxMagnitude;
// Applies to text in columns that have no rule of their own.
constexpr size_t kMaxOtherText = 65536;

// Statistic and Time are integers that must not be negative; Other covers the columns without a
// rule.
enum class Rule { Other, Text, Boolean, Integer, Statistic, Time, Real };

struct ColumnRule {
  Rule rule = Rule::Other;
  size_t limit = 0;  // bytes, for text columns
};

// Rules go by column name alone, whatever the table, so timestamp is held to the same rule
// wherever it appears. The map is built once, on first use. emplace does not overwrite, so a name
// listed twice would keep its first rule.
const std::map<std::string, ColumnRule, std::less<>>& Rules() {
  static const auto rules = [] {
    std::map<std::string, ColumnRule, std::less<>> m;
    auto text = [&](size_t limit, std::initializer_list<const char*> names) {
      for (const char* n : names) m.emplace(n, ColumnRule{Rule::Text, limit});
    };
    auto set = [&](Rule r, std::initializer_list<const char*> names) {
      for (const char* n : names) m.emplace(n, ColumnRule{r, 0});
    };
    text(128, {"reasoning_effort", "created_at", "generated_at"});
    text(256, {"end_state", "event_type"});
    text(512, {"match_uuid", "server_id", "datacenter", "nucleus_hash", "character", "attacker_nucleus_hash",
               "victim_nucleus_hash", "awarded_to_nucleus_hash", "observer_nucleus_hash", "target_nucleus_hash",
               "target_character", "model"});
    text(1024, {"map", "playlist_name", "name", "team_name", "skin", "hardware_name", "weapon", "item",
                "observer_name", "target_name"});
    text(2048, {"linked_entity", "response_id"});
    text(16384, {"playlist_desc"});
    text(8388608, {"inventory_json", "analysis_json", "input_summary_json", "context_json", "point_settings"});
    set(Rule::Boolean, {"aim_assist_on", "anonymous_mode", "is_winner"});
    set(Rule::Statistic,
        {"damage_amount", "damage_dealt", "damage_taken", "total_damage_dealt", "total_damage_taken", "kills",
         "deaths", "knocks", "times_knocked", "assists", "revives_given", "revives_received", "respawns_given",
         "grenades_thrown", "abilities_used", "shots_fired", "quantity", "current_health", "max_health",
         "shield_health", "shield_max_health", "items_used", "knockdowns", "revives", "respawns"});
    set(Rule::Time, {"connected_at", "disconnected_at", "start_timestamp", "end_timestamp", "timestamp"});
    set(Rule::Integer,
        {"id", "match_id", "match_player_id", "tournament_id", "team_id", "squad_index", "final_placement",
         "current_ring_stage", "ring_stage", "stage", "target_team_id", "target_display_team_id",
         "target_squad_index", "total_points", "kill_points", "assist_points", "knockdown_points",
         "damage_points", "revive_points", "respawn_points", "item_points", "weapon_bonus_points",
         "placement_points", "death_penalty", "knocked_penalty", "early_quit_penalty", "self_damage_penalty",
         "team_damage_penalty", "suicide_penalty", "total_penalty"});
    set(Rule::Real, {"attacker_pos_x", "attacker_pos_y", "attacker_pos_z", "victim_pos_x", "victim_pos_y",
                     "victim_pos_z", "pos_x", "pos_y", "pos_z", "angles_x", "angles_y", "angles_z", "center_x",
                     "center_y", "center_z", "current_radius", "end_radius", "shrink_duration"});
    return m;
  }();
  return rules;
}

base::Error invalid(std::string_view path, std::string_view message) {
  return base::Error(fmt::format("インポートデータが不正です ({}): {}", path, message));
}

// A number whose text is a base-10 signed 64-bit integer (so 1.0 and 1e3 are not).
std::optional<int64_t> integer(const Value& v) { return documentInteger(v); }

// A number whose text reads as a 64-bit float.
std::optional<double> numeric(const Value& v) {
  switch (v.type()) {
    case Value::Type::Number:
      return base::ParseDouble(v.AsNumber().text);
    case Value::Type::Int:
      return static_cast<double>(v.AsInt());
    case Value::Type::Uint:
      return static_cast<double>(v.AsUint());
    case Value::Type::Double:
      return v.AsDouble();
    default:
      return std::nullopt;
  }
}

bool isNumberValue(const Value& v) {
  auto t = v.type();
  return t == Value::Type::Number || t == Value::Type::Int || t == Value::Type::Uint || t == Value::Type::Double;
}

// The finite test refuses infinities and NaN, which a document number can become when it is read
// as a double.
bool inRange(double d) { return std::isfinite(d) && std::fabs(d) <= 1e18; }

// Returns the message to show, or nothing when the text passes.
std::optional<std::string> checkText(const Value& v, size_t limit, bool typed) {
  const std::string* s = v.IfText();
  if (!s) return typed ? std::optional<std::string>("文字列である必要があります") : std::nullopt;
  // size() counts bytes: with a limit of 128, 42 characters of three bytes each (126) pass and 43
  // (129) do not.
  if (s->size() > limit) return fmt::format("文字列が長すぎます（最大 {} 文字）", limit);
  if (s->find('\0') != std::string::npos) return std::string("NUL 文字は使用できません");
  return std::nullopt;
}

// The column rules: the first one that names the key applies; null passes.
std::optional<std::string> checkValue(std::string_view key, const Value& v) {
  const auto& rules = Rules();
  auto it = rules.find(key);
  // A column without a rule is not refused; it falls back to Other and its looser checks.
  ColumnRule r = it == rules.end() ? ColumnRule{} : it->second;
  switch (r.rule) {
    case Rule::Text:
      return checkText(v, r.limit, true);
    case Rule::Boolean: {
      if (v.IsBool()) return std::nullopt;
      // Whole numbers 0 and 1 stand for false and true; 2 and 1.0 are refused.
      auto i = integer(v);
      if (i && (*i == 0 || *i == 1)) return std::nullopt;
      return std::string("真偽値である必要があります");
    }
    case Rule::Integer:
    case Rule::Statistic:
    case Rule::Time: {
      auto i = integer(v);
      // This bound holds for all three kinds; the lines after it add the lower bound of 0. So -5
      // passes as total_points but fails as kills or as timestamp.
      if (!i || *i > kMaxMagnitude || *i < -kMaxMagnitude) return std::string("整数である必要があります");
      if (r.rule == Rule::Statistic && (*i < 0 || *i > kMaxStatistic))
        return fmt::format("統計値は0以上{}以下である必要があります", kMaxStatistic);
      if (r.rule == Rule::Time && *i < 0) return std::string("時刻は0以上である必要があります");
      return std::nullopt;
    }
    case Rule::Real: {
      auto d = numeric(v);
      if (!d || !inRange(*d)) return std::string("有限の範囲内の数値である必要があります");
      return std::nullopt;
    }
    case Rule::Other:
      break;
  }
  // Without a rule, a value passes by its own type: text, boolean, time or a number in range. A
  // list or an object gets as far as the last return and is refused.
  if (v.IsText()) return checkText(v, kMaxOtherText, true);
  if (v.IsBool() || v.IsTime()) return std::nullopt;
  if (isNumberValue(v)) {
    auto d = numeric(v);
    if (!d || !inRange(*d)) return std::string("数値が許容範囲を超えています");
    return std::nullopt;
  }
  return std::string("DB列の値はスカラーである必要があります");
}

// Looks at the members that are there and stops at the first bad one. Missing columns are not
// noticed here, so the caller tests the required ones itself.
base::Status validateRow(const Map& row, const std::string& path) {
  for (const auto& [key, v] : row) {
    if (key.empty() || key.size() > kMaxColumnName) return base::Fail(invalid(path, "列名が不正です"));
    // Null passes for each column, whatever its rule; where a value is required, EntryChecker or
    // validateRecordingContext refuses the null.
    if (v.IsNull()) continue;
    if (auto msg = checkValue(key, v)) return base::Fail(invalid(path + "." + key, *msg));
  }
  return {};
}

// Both columns hold JSON as text within the JSON document, so they are parsed a second time to
// look inside. Unlike in validateRow, neither may be null.
base::Status validateRecordingContext(const Map& row, const std::string& path) {
  for (const char* key : {"context_json", "point_settings"}) {
    std::string p = path + "." + key;
    const Value& v = base::member(row, key);
    const std::string* text = v.IfText();
    if (!text) return base::Fail(invalid(p, "JSONオブジェクトの文字列が必要です"));
    auto parsed = base::ParseJSON(*text, base::NumberMode::AsWritten);
    if (!parsed || !parsed->IsMap()) return base::Fail(invalid(p, "有効なJSONオブジェクトが必要です"));
    if (std::string_view(key) == "point_settings") {
      // The settings parser decides what is valid, and its message is passed on under this
      // column's path. The candidate checks below concern context_json alone.
      auto settings = points::ParseSettings(*parsed);
      if (!settings) return base::Fail(invalid(p, settings.error().Text()));
      continue;
    }
    const Value* candidates = parsed->Find("item_candidates");
    // item_candidates may be absent or null. When present, its values must be real booleans: the 0
    // and 1 that boolean columns accept are refused here.
    if (!candidates || candidates->IsNull()) continue;
    std::string cp = p + ".item_candidates";
    if (!candidates->IsMap()) return base::Fail(invalid(cp, "真偽値を値とするオブジェクトが必要です"));
    for (const auto& [name, flag] : candidates->AsMap()) {
      if (!flag.IsBool()) return base::Fail(invalid(cp, "対象判定はtrueまたはfalseである必要があります"));
    }
  }
  return {};
}

const std::set<std::string, std::less<>>& KnownTables() {
  // Built from the export's own list, so the tables written and the tables accepted cannot drift
  // apart.
  static const std::set<std::string, std::less<>> known(MatchTables().begin(), MatchTables().end());
  return known;
}

}  // namespace

// The number of entries is passed in because CheckText takes the entries out one by one as they
// are parsed and counts them itself.
base::Status checkDocumentTop(const Map& doc, size_t count) {
  const Value& format = base::member(doc, "format");
  const std::string* formatText = format.IfText();
  if (!formatText || (*formatText != kMatchesFormat && *formatText != kTournamentFormat))
    return base::Fail("マッチエクスポートファイルではありません");
  const Value& version = base::member(doc, "version");
  if (auto v = integer(version); !v || *v != kVersion)
    return base::Fail(fmt::format("未対応のエクスポート形式バージョンです: {}", base::FormatValue(version)));
  if (!base::member(doc, "matches").IsList()) return base::Fail("エクスポートデータにマッチがありません");
  // A tournament document may come without matches; a plain match export may not.
  if (count == 0 && *formatText == kMatchesFormat)
    return base::Fail(invalid("matches", "1件以上の配列である必要があります"));
  if (count > kMaxMatches)
    return base::Fail(invalid("matches", fmt::format("一度に取り込めるのは {} 件までです", kMaxMatches)));
  return {};
}

// Checks one entry and stops at its first fault. uuids_ and childRows_ grow along the way and are
// not rolled back, so after a failure the checker should not go on with the same document; both
// callers stop there. i serves only for the path in messages.
base::Status EntryChecker::check(size_t i, const Value& value) {
  const std::string P = fmt::format("matches[{}]", i);
  const Map* entry = value.IfMap();
  if (!entry) return base::Fail(invalid(P, "オブジェクトである必要があります"));
  for (const auto& [key, _] : *entry) {
    if (key != "match" && key != "match_players" && key != "tables")
      return base::Fail(invalid(P, "未対応の項目があります: " + key));
  }
  // The match row.
  const Map* match = base::member(*entry, "match").IfMap();
  if (!match) return base::Fail(invalid(P + ".match", "オブジェクトである必要があります"));
  if (auto st = validateRow(*match, P + ".match"); !st) return base::Fail(st.error());
  const std::string* uuid = base::member(*match, "match_uuid").IfText();
  // Uuids are compared without surrounding blanks, so "x" and " x " count as the same match. The
  // entry itself keeps its text as written.
  std::string trimmed = uuid ? base::TrimSpace(*uuid) : std::string();
  if (trimmed.empty()) return base::Fail(invalid(P + ".match.match_uuid", "空でない文字列が必要です"));
  if (!uuids_.insert(trimmed).second)
    return base::Fail(invalid(P + ".match.match_uuid", "同じ match_uuid が重複しています"));
  if (!base::member(*match, "map").IsText()) return base::Fail(invalid(P + ".match.map", "文字列が必要です"));
  auto start = integer(base::member(*match, "start_timestamp"));
  if (!start) return base::Fail(invalid(P + ".match.start_timestamp", "整数が必要です"));
  const Value& endValue = base::member(*match, "end_timestamp");
  if (!endValue.IsNull()) {
    auto end = integer(endValue);
    // The end may be absent or null, and equal times pass: with start 100, end 100 is accepted and
    // 99 refused. An end that is not an integer was already refused by validateRow.
    if (end && *end < *start)
      return base::Fail(invalid(P + ".match.end_timestamp", "開始時刻より前の終了時刻は指定できません"));
  }

  // The players.
  const Value& playersValue = base::member(*entry, "match_players");
  // Belongs to this entry alone, so two matches may both have a player with id 7. It must be
  // filled before the tables are checked, because their rows are looked up in it.
  std::set<int64_t> playerIDs;
  // Without players the set stays empty, and then a single row in a player table is enough to
  // refuse the entry.
  if (!playersValue.IsNull()) {
    const base::List* players = playersValue.IfList();
    if (!players) return base::Fail(invalid(P + ".match_players", "配列である必要があります"));
    if (players->size() > kMaxPlayersPerMatch)
      return base::Fail(invalid(P + ".match_players", fmt::format("1マッチあたり {} 人までです", kMaxPlayersPerMatch)));
    for (size_t j = 0; j < players->size(); ++j) {
      const std::string Q = fmt::format("{}.match_players[{}]", P, j);
      const Map* player = (*players)[j].IfMap();
      if (!player) return base::Fail(invalid(Q, "オブジェクトである必要があります"));
      if (auto st = validateRow(*player, Q); !st) return base::Fail(st.error());
      for (const char* key : {"nucleus_hash", "name"}) {
        if (!base::member(*player, key).IsText()) return base::Fail(invalid(Q + "." + key, "文字列が必要です"));
      }
      if (!integer(base::member(*player, "team_id"))) return base::Fail(invalid(Q + ".team_id", "整数が必要です"));
      // The id is the link between a player and the child rows, so it is required and must not
      // repeat within the match.
      auto id = integer(base::member(*player, "id"));
      if (!id) return base::Fail(invalid(Q + ".id", "子データ再対応付け用の整数IDが必要です"));
      if (!playerIDs.insert(*id).second) return base::Fail(invalid(Q + ".id", "プレイヤーIDが重複しています"));
    }
  }

  // The per-match tables.
  const Value& tablesValue = base::member(*entry, "tables");
  if (!tablesValue.IsNull()) {
    const Map* tables = tablesValue.IfMap();
    if (!tables) return base::Fail(invalid(P + ".tables", "オブジェクトである必要があります"));
    for (const auto& [name, rowsValue] : *tables) {
      if (!KnownTables().contains(name)) return base::Fail(invalid(P + ".tables", "未対応のテーブルがあります: " + name));
      const std::string T = P + ".tables." + name;
      const base::List* rows = rowsValue.IfList();
      if (!rows) return base::Fail(invalid(T, "配列である必要があります"));
      if (rows->size() > kMaxRowsPerTable) return base::Fail(invalid(T, fmt::format("行数は {} 件までです", kMaxRowsPerTable)));
      bool context = name == "match_recording_context";
      if (context && rows->size() > 1) return base::Fail(invalid(T, "記録時の採点情報は1件までです"));
      // Adds up over the tables of all entries checked so far; player rows are not counted. The
      // sum is tested before the rows are read, so a table that passes the limit costs no row
      // checks.
      childRows_ += rows->size();
      if (childRows_ > kMaxChildRows)
        return base::Fail(invalid("matches", fmt::format("子データの合計は {} 行までです", kMaxChildRows)));
      bool playerTable = IsPlayerTable(name);
      for (size_t k = 0; k < rows->size(); ++k) {
        const std::string R = fmt::format("{}[{}]", T, k);
        const Map* row = (*rows)[k].IfMap();
        if (!row) return base::Fail(invalid(R, "オブジェクトである必要があります"));
        if (auto st = validateRow(*row, R); !st) return base::Fail(st.error());
        if (context) {
          if (auto st = validateRecordingContext(*row, R); !st) return base::Fail(st.error());
        }
        if (playerTable) {
          auto pid = integer(base::member(*row, "match_player_id"));
          // With players 7 and 8, a row naming player 9 is refused, as is one without an integer
          // here. Tables outside IsPlayerTable, such as combat_events, skip this test.
          if (!pid || !playerIDs.contains(*pid))
            return base::Fail(invalid(R + ".match_player_id", "対応する match_players.id がありません"));
        }
      }
    }
  }
  return {};
}

// Moves the parts out, so value is spent afterwards. The match is taken as an object without a
// test, which EntryChecker must have ensured; absent or null players and tables leave their part
// empty.
Entry entryFrom(Value&& value) {
  Entry out;
  Map& entry = value.AsMap();
  out.Match = std::move(entry["match"].AsMap());
  if (base::List* players = entry["match_players"].IfList()) out.Players = std::move(*players);
  if (Map* tables = entry["tables"].IfMap()) out.Tables = std::move(*tables);
  return out;
}

base::Result<std::vector<Entry>> Extract(const Map& doc) {
  const base::List* matches = base::member(doc, "matches").IfList();
  // A missing or wrongly typed list is passed as 0 entries and refused inside, so matches can be
  // used without a test from here on.
  if (auto st = checkDocumentTop(doc, matches ? matches->size() : 0); !st) return base::Fail(st.error());
  std::vector<Entry> entries;
  entries.reserve(matches->size());
  EntryChecker checker;
  for (size_t i = 0; i < matches->size(); ++i) {
    if (auto st = checker.check(i, (*matches)[i]); !st) return base::Fail(st.error());
    // The document is const, so the entry is copied first and entryFrom empties the copy.
    entries.push_back(entryFrom(Value((*matches)[i])));
  }
  return entries;
}

// Fails outright when the text cannot be parsed or is not an object. A readable document that
// breaks a rule gives a good result with Fault set, so the caller still gets its members and the
// number of entries.
base::Result<CheckedText> CheckText(std::string_view text, const base::CostLimit& limit) {
  EntryChecker checker;
  std::optional<base::Error> fault;
  size_t count = 0;
  auto packed = std::make_shared<PackedEntries>();
  auto root = base::ParseJSONStreaming(text, base::NumberMode::AsWritten, "matches",
                                       [&](size_t i, Value&& entry) -> base::Status {
                                         count = i + 1;
                                         // Past the limit the whole document is refused anyway.
                                         if (fault || count > kMaxMatches) return {};
                                         if (auto st = checker.check(i, entry); !st) {
                                           fault = st.error();
                                           packed.reset();
                                           // Reports success so that parsing goes on: the count
                                           // then covers the whole document, and the members after
                                           // the matches are read too.
                                           return {};
                                         }
                                         packed->Add(entryFrom(std::move(entry)));
                                         return {};
                                       },
                                       limit, kMaxRowsPerTable);
  if (!root) return base::Fail(root.error());
  if (!root->IsMap()) return base::Fail("invalid JSON: not an object");
  CheckedText out;
  out.Members = std::move(root->AsMap());
  out.Entries = count;
  // A fault in the outer members comes before one in an entry, as in Extract: with an unknown
  // version and a bad first entry, the version is reported.
  if (auto st = checkDocumentTop(out.Members, count); !st) out.Fault = st.error();
  else if (fault) out.Fault = std::move(fault);
  // Packed is handed over only without a fault. With too many matches it holds just the first
  // ones, and checkDocumentTop has set the fault that keeps them back.
  if (!out.Fault) out.Packed = std::move(packed);
  return out;
}

}  // namespace velmora::migration
