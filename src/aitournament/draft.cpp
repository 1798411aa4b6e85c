/*
 * Turns a loosely filled JSON document into a checked tournament draft and writes drafts back as
 * JSON. Checking runs in two stages: the reader functions copy the document into input structs and
 * fail on a wrong JSON type, then normalizeAITournamentDraft trims, fills defaults and tests each
 * rule. Lenient mode repairs or keeps what breaks a rule and collects warnings, while strict mode
 * ends at the first broken rule with an error. Mode and map names are replaced by those of the
 * matching catalogue entry, and point settings are merged over a base that stays unchanged. The
 * functions share no changing state; the catalogue, base and time come from the caller.
 */
#include "aitournament/draft.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/convert.h"
#include "points/calculator.h"
#include "schedule/datetime.h"
#include "tournament/tournament.h"

namespace velmora::aitournament {

using base::List;
using base::Map;
using base::Value;

// ---- Output ------------------------------------------------------------------------

Draft NewDraft(const points::Settings& base) {
  Draft d;
  // A clone, so that later changes to the draft's tables cannot reach the base settings.
  d.PointSettings = points::cloneSettings(base);
  // One match with its default values, so a new draft has a row to fill in.
  d.Matches.emplace_back();
  return d;
}

// The keys are the same ones readDraft, readMatch and readChat look up, so a written draft can be
// read back. A new field has to be added here, in the input struct and its reader, and in
// normalizeAITournamentDraft, or it is lost on the next round.
void WriteDraftJSON(base::JsonWriter& w, const Draft& d) {
  w.BeginObject();
  w.Key("name").String(d.Name);
  w.Key("description").String(d.Description);
  w.Key("activate").Bool(d.Activate);
  w.Key("point_settings");
  points::WriteSettingsJSON(w, d.PointSettings);
  w.Key("matches").BeginArray();
  for (const auto& m : d.Matches) {
    w.BeginObject();
    w.Key("scheduled_date").String(m.ScheduledDate);
    w.Key("scheduled_time").String(m.ScheduledTime);
    w.Key("mode_name").String(m.ModeName);
    w.Key("map_name").String(m.MapName);
    w.Key("playlist_name").String(m.PlaylistName);
    w.Key("pre_apply_minutes").Int(m.PreApplyMinutes);
    w.Key("admin_chat").Bool(m.AdminChat);
    w.Key("team_rename").Bool(m.TeamRename);
    w.Key("self_assign").Bool(m.SelfAssign);
    w.Key("aim_assist").Bool(m.AimAssist);
    w.Key("anon_mode").Bool(m.AnonMode);
    w.Key("enabled").Bool(m.Enabled);
    w.Key("chats").BeginArray();
    for (const auto& c : m.Chats) {
      w.BeginObject();
      w.Key("minutes_before").Int(c.MinutesBefore);
      w.Key("send_time").String(c.SendTime);
      w.Key("message").String(c.Message);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

std::string DraftJSON(const Draft& d) {
  base::JsonWriter w;
  WriteDraftJSON(w, d);
  return w.Release();
}

Value DraftValue(const Draft& d) {
  // Built by writing and parsing, so the value and the text form cannot differ in shape. Numbers
  // keep their written form, and a parse failure gives an empty object instead of an error.
  auto v = base::ParseJSON(DraftJSON(d), base::NumberMode::AsWritten);
  return v ? std::move(*v) : Value(Map{});
}

// ---- Catalogue ---------------------------------------------------------------------

void sortPlaylistOptions(std::vector<PlaylistOption>& options) {
  // Ordered by mode and then map, comparing bytes. The sort is stable, so entries with the same
  // mode and map keep their order, which decides the one resolveAITournamentPlaylist returns for
  // that pair.
  std::stable_sort(options.begin(), options.end(), [](const PlaylistOption& a, const PlaylistOption& b) {
    if (a.ModeName != b.ModeName) return a.ModeName < b.ModeName;
    return a.MapName < b.MapName;
  });
}

// Tries the playlist name, then mode with map, then the map alone, ignoring case. A step that
// finds nothing falls through to the next, so an unknown playlist name does no harm when mode and
// map are right. A known playlist name wins even if the given mode or map disagrees with it. No
// match gives nullopt.
std::optional<PlaylistOption> resolveAITournamentPlaylist(const std::vector<PlaylistOption>& catalogue,
                                                          std::string_view modeName, std::string_view mapName,
                                                          std::string_view playlistName) {
  std::string mode = base::TrimSpace(modeName);
  std::string map = base::TrimSpace(mapName);
  std::string playlist = base::TrimSpace(playlistName);
  if (!playlist.empty()) {
    for (const auto& o : catalogue)
      if (base::EqualFold(o.PlaylistName, playlist)) return o;
  }
  if (!mode.empty() && !map.empty()) {
    for (const auto& o : catalogue)
      if (base::EqualFold(o.ModeName, mode) && base::EqualFold(o.MapName, map)) return o;
  }
  // The mode is not looked at here, even when one was given: mode "Quads" with map "Storm Point"
  // finds Trios / Storm Point if that map occurs once. If two modes offer the map the count is 2
  // and nothing is chosen, because either could be meant.
  if (!map.empty()) {
    const PlaylistOption* only = nullptr;
    int count = 0;
    for (const auto& o : catalogue) {
      if (!base::EqualFold(o.MapName, map)) continue;
      only = &o;
      ++count;
    }
    if (count == 1) return *only;
  }
  return std::nullopt;
}

// ---- Warnings and settings -----------------------------------------------------------

std::vector<std::string> uniqueAIWarnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& w : warnings) {
    std::string t = base::TrimSpace(w);
    // The set gets a copy of the text, so t can still be moved into the list afterwards. The first
    // occurrence keeps its place and later equal ones are dropped.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

points::Settings aiTournamentPointSettings(const points::Calculator* calculator) {
  if (calculator) return calculator->Settings();
  // The built-in defaults carry no item, weapon, placement or ring entries and no
  // minimum total.
  return points::DefaultSettings();
}

// Absent settings give a copy of the base. Otherwise the value is merged over the base, encoded,
// parsed again and passed through tournamentSettings, so the draft holds settings in the form that
// function produces and anything it refuses is refused here too.
base::Result<points::Settings> normalizeAITournamentPointSettings(const Value* value, const points::Settings& base) {
  if (!value || value->IsNull()) return points::cloneSettings(base);
  // Merged over a fresh copy of the base, so the base (and its tables) never change.
  auto merged = points::settingsFromMap(*value, base);
  if (!merged) return std::unexpected(merged.error());
  auto doc = base::ParseJSON(points::EncodeSettings(*merged), base::NumberMode::AsWritten);
  if (!doc) return std::unexpected(doc.error());
  auto canonical = tournament::tournamentSettings(*doc);
  if (!canonical) return std::unexpected(canonical.error());
  return std::move(canonical->settings);
}

// ---- Reading the document ------------------------------------------------------------

namespace {

// The input form: every member optional, read with exact JSON types.
struct ChatInput {
  // Optional so that a missing value, which becomes the default, differs from a written 0, which
  // stays 0. The texts need no such distinction because missing and empty are treated alike.
  std::optional<int64_t> MinutesBefore;
  std::string SendTime, Message;
};
struct MatchInput {
  std::string ScheduledDate, ScheduledTime, ModeName, MapName, PlaylistName;
  std::optional<int64_t> PreApplyMinutes;
  // A plain bool could not tell a missing flag from false, and the defaults differ: SelfAssign,
  // AimAssist and Enabled become true when missing, the others false.
  std::optional<bool> AdminChat, TeamRename, SelfAssign, AimAssist, AnonMode, Enabled;
  std::vector<ChatInput> Chats;
};
struct DraftInput {
  std::string Name, Description;
  std::optional<bool> Activate;
  // The parsed document must therefore outlive this struct; normalizeAITournamentDraft keeps it in
  // a local for the whole check.
  const Value* PointSettings = nullptr;  // points into the decoded document
  // Separates no "matches" member, which gives one blank match in lenient mode, from an empty
  // list, which leaves the draft without matches.
  bool HasMatches = false;               // "matches" present and not null
  std::vector<MatchInput> Matches;
};

// Null would fall under the default and be called a number, but the callers deal with null before
// they report a wrong type.
std::string kindOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::Bool: return "a boolean";
    case Value::Type::Text: return "a text";
    case Value::Type::List: return "a list";
    case Value::Type::Map: return "an object";
    default: return "a number";
  }
}

// For {"name": 5} the text is "cannot read a number as a text in name".
base::Status wrongType(const std::string& path, const Value& v, std::string_view want) {
  return base::Fail(fmt::format("cannot read {} as {} in {}", kindOf(v), want, path));
}

// Readers of one member; absent and null leave the target alone.
struct Reader {
  // A reference, so the map must stay alive as long as the reader.
  const Map& obj;
  std::string path;

  const Value* get(std::string_view key) const {
    const Value* v = base::findMember(obj, key);
    return v && !v->IsNull() ? v : nullptr;
  }
  // Joins the path and the key, giving for example "matches[0].chats[1].send_time"; at the top
  // level the path is empty and the key stands alone.
  std::string at(std::string_view key) const { return path.empty() ? std::string(key) : path + "." + std::string(key); }

  base::Status text(std::string_view key, std::string& out) const {
    const Value* v = get(key);
    if (!v) return {};
    if (!v->IsText()) return wrongType(at(key), *v, "a text");
    out = v->AsText();
    return {};
  }
  base::Status flag(std::string_view key, std::optional<bool>& out) const {
    const Value* v = get(key);
    if (!v) return {};
    if (!v->IsBool()) return wrongType(at(key), *v, "a boolean");
    out = v->AsBool();
    return {};
  }
  base::Status whole(std::string_view key, std::optional<int64_t>& out) const {
    const Value* v = get(key);
    if (!v) return {};
    if (!v->IsNumber()) return wrongType(at(key), *v, "a whole number");
    const std::string& t = v->AsNumber().text;
    // Judged by the written form: 5 is accepted, while 5.0 and 5e0 are refused although they equal
    // a whole number. A number ParseInt64 cannot read is refused as well.
    auto n = t.find_first_of(".eE") == std::string::npos ? base::ParseInt64(t) : std::nullopt;
    if (!n) return base::Fail(fmt::format("cannot read the number {} as a whole number in {}", t, at(key)));
    out = *n;
    return {};
  }
  // A list member: nullptr when absent or null.
  base::Result<const List*> list(std::string_view key) const {
    const Value* v = get(key);
    // Absence is a success holding a null pointer, so callers test the result for an error first
    // and the pointer second.
    if (!v) return static_cast<const List*>(nullptr);
    if (!v->IsList()) return std::unexpected(wrongType(at(key), *v, "a list").error());
    return &v->AsList();
  }
};

base::Result<const Map*> objectAt(const Value& v, const std::string& path) {
  // Static, so the pointer returned for null stays valid after the call. A null element of
  // "matches" or "chats" thus reads as an object with no members and gets the defaults.
  static const Map kEmpty;
  if (v.IsNull()) return &kEmpty;
  if (!v.IsMap()) return std::unexpected(wrongType(path, v, "an object").error());
  return &v.AsMap();
}

// Leaves the enclosing function with the error of the first step that fails. The expression is
// evaluated once, and the do-while form makes the macro act as a single statement.
#define VELMORA_TRY(expr)                            \
  do {                                               \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

base::Result<ChatInput> readChat(const Value& v, const std::string& path) {
  auto obj = objectAt(v, path);
  if (!obj) return std::unexpected(obj.error());
  // The first star opens the result and the second follows the pointer to the map.
  Reader r{**obj, path};
  ChatInput c;
  VELMORA_TRY(r.whole("minutes_before", c.MinutesBefore));
  VELMORA_TRY(r.text("send_time", c.SendTime));
  VELMORA_TRY(r.text("message", c.Message));
  return c;
}

base::Result<MatchInput> readMatch(const Value& v, const std::string& path) {
  auto obj = objectAt(v, path);
  if (!obj) return std::unexpected(obj.error());
  Reader r{**obj, path};
  MatchInput m;
  VELMORA_TRY(r.text("scheduled_date", m.ScheduledDate));
  VELMORA_TRY(r.text("scheduled_time", m.ScheduledTime));
  VELMORA_TRY(r.text("mode_name", m.ModeName));
  VELMORA_TRY(r.text("map_name", m.MapName));
  VELMORA_TRY(r.text("playlist_name", m.PlaylistName));
  VELMORA_TRY(r.whole("pre_apply_minutes", m.PreApplyMinutes));
  VELMORA_TRY(r.flag("admin_chat", m.AdminChat));
  VELMORA_TRY(r.flag("team_rename", m.TeamRename));
  VELMORA_TRY(r.flag("self_assign", m.SelfAssign));
  VELMORA_TRY(r.flag("aim_assist", m.AimAssist));
  VELMORA_TRY(r.flag("anon_mode", m.AnonMode));
  VELMORA_TRY(r.flag("enabled", m.Enabled));
  auto chats = r.list("chats");
  if (!chats) return std::unexpected(chats.error());
  // An absent list and an empty one both leave Chats empty; for chats, unlike for matches, the
  // difference has no effect.
  if (*chats) {
    for (size_t i = 0; i < (*chats)->size(); ++i) {
      auto c = readChat((**chats)[i], fmt::format("{}.chats[{}]", path, i));
      if (!c) return std::unexpected(c.error());
      m.Chats.push_back(std::move(*c));
    }
  }
  return m;
}

// The document (already re-read with numbers as written) in its input form.
base::Result<DraftInput> readDraft(const Value& doc) {
  auto obj = objectAt(doc, "draft");
  if (!obj) return std::unexpected(obj.error());
  Reader r{**obj, ""};
  DraftInput d;
  VELMORA_TRY(r.text("name", d.Name));
  VELMORA_TRY(r.text("description", d.Description));
  VELMORA_TRY(r.flag("activate", d.Activate));
  // Kept unread and without a type check, so unusable settings do not fail the whole document here
  // and lenient mode can fall back to the base.
  d.PointSettings = r.get("point_settings");
  auto matches = r.list("matches");
  if (!matches) return std::unexpected(matches.error());
  if (*matches) {
    d.HasMatches = true;
    // Paths in these errors count from 0, while the labels in the findings of the later check
    // count from 1.
    for (size_t i = 0; i < (*matches)->size(); ++i) {
      auto m = readMatch((**matches)[i], fmt::format("matches[{}]", i));
      if (!m) return std::unexpected(m.error());
      d.Matches.push_back(std::move(*m));
    }
  }
  return d;
}

#undef VELMORA_TRY

// The findings of one check: warnings in lenient mode, the first error in strict mode.
struct Findings {
  // Fixed for the whole check; it decides which of the two texts given to add is kept.
  bool strict;
  std::vector<std::string> warnings;
  std::string error;
  // Records a finding; true when the check must stop here (strict mode).
  bool add(std::string warning, std::string strictError) {
    // One call carries both wordings of a finding. In lenient mode it returns false, and the
    // caller must then repair the value itself where a repair is wanted.
    if (strict) {
      error = std::move(strictError);
      return true;
    }
    warnings.push_back(std::move(warning));
    return false;
  }
};

// The lower bound is 0 for both ranges checked here: with a limit of 120, 150 becomes 120 and -5
// becomes 0.
int64_t clamp(int64_t v, int64_t hi) { return std::clamp<int64_t>(v, 0, hi); }

}  // namespace

// Wrong JSON types fail in both modes; the mode only matters for the rules checked afterwards.
// Since each finding ends a strict check, a strict success carries no warnings, and its draft
// differs from the input only by trimming, defaults, catalogue names, the settings pass and the
// zeroed minutes of chats with a send time.
base::Result<CheckedDraft> normalizeAITournamentDraft(const Value& doc, const std::vector<PlaylistOption>& catalogue,
                                                      bool strict, base::TimePoint now, const points::Settings& base) {
  // Re-read through JSON so every number is judged by how it is written.
  auto reread = base::ParseJSON(base::WriteJSON(doc), base::NumberMode::AsWritten);
  if (!reread) return std::unexpected(reread.error());
  auto input = readDraft(*reread);
  if (!input) return std::unexpected(input.error());

  Findings f{strict, {}, {}};
  // Captures by reference, so it reports the error that add has stored just before the call.
  auto stop = [&]() -> base::Result<CheckedDraft> { return base::Fail(f.error); };
  CheckedDraft out;
  Draft& d = out.draft;
  d.Name = base::TrimSpace(input->Name);
  d.Description = base::TrimSpace(input->Description);
  d.Activate = input->Activate.value_or(false);

  if (d.Name.empty() && f.add("大会名が未入力です。", "大会名を入力してください")) return stop();
  // Lengths count characters, not bytes, and are measured after trimming, so surrounding spaces do
  // not use up the limit.
  if (base::RuneCount(d.Name) > kMaxNameChars) {
    if (f.add("大会名を120文字に短縮しました。", "大会名は120文字以内にしてください")) return stop();
    d.Name = std::string(base::CutRunes(d.Name, kMaxNameChars));
  }
  if (base::RuneCount(d.Description) > kMaxDescriptionChars) {
    if (f.add("説明を2000文字に短縮しました。", "説明は2000文字以内にしてください")) return stop();
    d.Description = std::string(base::CutRunes(d.Description, kMaxDescriptionChars));
  }

  auto settings = normalizeAITournamentPointSettings(input->PointSettings, base);
  if (settings) {
    d.PointSettings = std::move(*settings);
  } else {
    if (f.add("ポイント設定を読み取れなかったため、現在の設定を使用しました。",
              "ポイント設定が不正です: " + settings.error().Text()))
      return stop();
    // The settings are taken or replaced as a whole: one unreadable entry makes the draft use the
    // base for all of them.
    d.PointSettings = points::cloneSettings(base);
  }

  // Moves the draft out, so it may only be called as the last step. The early exits below use it
  // too, so their warnings also pass through uniqueAIWarnings.
  auto finish = [&]() -> base::Result<CheckedDraft> {
    out.warnings = uniqueAIWarnings(f.warnings);
    return std::move(out);
  };
  if (!input->HasMatches) {
    if (f.add("試合内容が未入力です。", "試合を1件以上追加してください")) return stop();
    d.Matches.emplace_back();
    return finish();
  }
  if (input->Matches.empty()) {
    if (f.add("試合を1件以上追加してください。", "試合を1件以上追加してください")) return stop();
    return finish();
  }
  if (input->Matches.size() > kMaxMatches) {
    if (f.add(fmt::format("試合を最大{}件に絞りました。", kMaxMatches), fmt::format("試合は{}件以内にしてください", kMaxMatches)))
      return stop();
    // Drops matches from the end before the loop, so nothing is reported about them: with 40
    // given, matches 31 to 40 leave only the warning about the cut.
    input->Matches.resize(kMaxMatches);
  }

  std::map<std::string, size_t, std::less<>> starts;  // "date time" -> match number
  for (size_t i = 0; i < input->Matches.size(); ++i) {
    const MatchInput& in = input->Matches[i];
    const size_t number = i + 1;
    const std::string label = fmt::format("第{}試合", number);
    Match m;
    m.ScheduledDate = base::TrimSpace(in.ScheduledDate);
    m.ScheduledTime = base::TrimSpace(in.ScheduledTime);
    m.ModeName = base::TrimSpace(in.ModeName);
    m.MapName = base::TrimSpace(in.MapName);
    m.PlaylistName = base::TrimSpace(in.PlaylistName);
    m.PreApplyMinutes = in.PreApplyMinutes.value_or(kDefaultPreApplyMinutes);
    m.AdminChat = in.AdminChat.value_or(false);
    m.TeamRename = in.TeamRename.value_or(false);
    m.SelfAssign = in.SelfAssign.value_or(true);
    m.AimAssist = in.AimAssist.value_or(true);
    m.AnonMode = in.AnonMode.value_or(false);
    m.Enabled = in.Enabled.value_or(true);

    if (m.PreApplyMinutes < 0 || m.PreApplyMinutes > kMaxPreApplyMinutes) {
      if (f.add(label + "の設定事前適用を0～120分の範囲に調整しました。",
                fmt::format("{}の設定事前適用は0～120分にしてください", label)))
        return stop();
      m.PreApplyMinutes = clamp(m.PreApplyMinutes, kMaxPreApplyMinutes);
    }

    // Both stay false until the text has been read as a valid date or time; the start is only
    // compared when both are true.
    bool dateOK = false, timeOK = false;
    if (m.ScheduledDate.empty()) {
      if (f.add(label + "の開催日が未入力です。", fmt::format("{}の開催日を入力してください", label))) return stop();
    } else if (auto reading = schedule::ReadScheduleDate(m.ScheduledDate);
               !(dateOK = reading == schedule::DateReading::Date)) {
      if (f.add(label + "の開催日を確認してください。",
                reading == schedule::DateReading::OutOfRange
                    ? fmt::format("{}の開催日は0001-01-01～9999-12-31の範囲にしてください", label)
                    : fmt::format("{}の開催日はYYYY-MM-DD形式にしてください", label)))
        return stop();
    }
    if (m.ScheduledTime.empty()) {
      if (f.add(label + "の開始時刻が未入力です。", fmt::format("{}の開始時刻を入力してください", label))) return stop();
    } else if (!(timeOK = schedule::IsScheduleTime(m.ScheduledTime))) {
      if (f.add(label + "の開始時刻を確認してください。", fmt::format("{}の開始時刻はHH:MM形式にしてください", label)))
        return stop();
    }

    if (dateOK && timeOK) {
      // Compared in whole seconds, so that a start of any year is checked (a whole
      // second is before two minutes ago exactly when it is before its ceiling).
      auto start = schedule::parseScheduleDateTime(m.ScheduledDate, m.ScheduledTime);
      // Only strict mode looks at the clock, so a lenient draft may hold a past start without a
      // warning. Two minutes of grace are given: at 12:00:30 the limit is 11:58:30, so a start at
      // 11:58 is refused and one at 11:59 is accepted.
      if (strict && start && *start < std::chrono::ceil<std::chrono::seconds>(now - std::chrono::minutes(2))) {
        f.add("", fmt::format("{}の開始日時は現在より後にしてください", label));
        return stop();
      }
      // Starts are compared as text, so this uses the trimmed date and time. In lenient mode a
      // repeated start is only warned about and both matches stay.
      std::string key = m.ScheduledDate + " " + m.ScheduledTime;
      if (auto it = starts.find(key); it != starts.end()) {
        if (f.add(label + "の開始日時が別の試合と重複しています。",
                  fmt::format("第{}試合と{}の開始日時が重複しています", it->second, label)))
          return stop();
      } else {
        starts.emplace(std::move(key), number);
      }
    }

    // The entry's own spelling replaces what was given: "trios" and "olympus" become Trios and
    // Olympus, and the playlist name is filled in. Without a match, lenient mode keeps the trimmed
    // names.
    if (auto entry = resolveAITournamentPlaylist(catalogue, m.ModeName, m.MapName, m.PlaylistName)) {
      m.ModeName = entry->ModeName;
      m.MapName = entry->MapName;
      m.PlaylistName = entry->PlaylistName;
    } else if (f.add(label + "のモード・マップが未選択、または登録済みカタログと一致しません。",
                     catalogue.empty()
                         ? std::string("モード・マップのカタログが未登録です。スケジュール設定でPlaylistを登録してください")
                         : fmt::format("{}のモード・マップを登録済みカタログから選択してください", label))) {
      return stop();
    }

    size_t chatCount = in.Chats.size();
    if (chatCount > kMaxChats) {
      if (f.add(fmt::format("{}のチャットを最大{}件に絞りました。", label, kMaxChats),
                fmt::format("{}のチャットは{}件以内にしてください", label, kMaxChats)))
        return stop();
      // The input is const here, so the loop bound is lowered instead of the list being shortened;
      // the chats after it are ignored without further findings.
      chatCount = kMaxChats;
    }
    for (size_t j = 0; j < chatCount; ++j) {
      const ChatInput& ci = in.Chats[j];
      const std::string chatLabel = fmt::format("{}のチャット{}", label, j + 1);
      Chat c;
      c.SendTime = base::TrimSpace(ci.SendTime);
      c.Message = base::TrimSpace(ci.Message);
      c.MinutesBefore = ci.MinutesBefore.value_or(kDefaultMinutesBefore);
      // In lenient mode a chat with an empty text stays in the draft, so the page can still show
      // it.
      if (c.Message.empty() && f.add(chatLabel + "の本文が未入力です。", chatLabel + "の本文を入力してください"))
        return stop();
      if (base::RuneCount(c.Message) > kMaxChatMessageChars) {
        if (f.add(chatLabel + "を500文字に短縮しました。", chatLabel + "は500文字以内にしてください")) return stop();
        c.Message = std::string(base::CutRunes(c.Message, kMaxChatMessageChars));
      }
      if (!c.SendTime.empty()) {
        if (!schedule::IsScheduleTime(c.SendTime) &&
            f.add(chatLabel + "の送信時刻を確認してください。", chatLabel + "の送信時刻はHH:MM形式にしてください"))
          return stop();
        // A send time takes precedence over the minutes, which are set to 0 without a range check:
        // "19:30" with 5000 minutes gives no finding about the minutes. This also holds in lenient
        // mode when the time itself is not valid.
        c.MinutesBefore = 0;
      } else if (c.MinutesBefore < 0 || c.MinutesBefore > kMaxMinutesBefore) {
        if (f.add(chatLabel + "の事前送信を0～1440分の範囲に調整しました。", chatLabel + "の事前送信は0～1440分にしてください"))
          return stop();
        // Reached only without a send time; 1500 minutes become 1440, one full day.
        c.MinutesBefore = clamp(c.MinutesBefore, kMaxMinutesBefore);
      }
      m.Chats.push_back(std::move(c));
    }
    // Matches are added in input order, so the numbers used in the findings agree with their
    // positions in the draft.
    d.Matches.push_back(std::move(m));
  }
  return finish();
}

}  // namespace velmora::aitournament
