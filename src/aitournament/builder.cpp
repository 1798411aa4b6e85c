/*
 * Builds tournaments through a chat with an AI model: it supplies the screen's starting data, runs
 * one chat turn at a time, and stores the finished draft. A turn checks the conversation and the
 * current draft, packs both into a prompt, cuts the JSON object out of the answer and normalises
 * the returned draft before replying. No state is kept between calls, so the client sends the
 * conversation and draft each time. Chat turns write nothing to the database; createFromDraft
 * alone does, after normalising the draft again.
 */
#include "aitournament/builder.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"

namespace velmora::aitournament {

using base::List;
using base::Map;
using base::Value;

// Works in two passes: the first checks the shape of every entry, the second checks role and
// length for the newest kMaxConversationMessages entries. An old entry outside that window can
// therefore fail on shape but not on role or size. A missing or null value gives an empty list,
// which draftTurn handles itself.
base::Result<std::vector<ConversationMessage>> parseAITournamentMessages(const Value* value) {
  std::vector<ConversationMessage> out;
  if (!value || value->IsNull()) return out;
  const char* kBadShape = "messagesの形式が不正です";
  const List* list = value->IfList();
  if (!list) return base::Fail(kBadShape);
  std::vector<std::pair<std::string, std::string>> raw;
  static const Map kEmpty;
  for (const Value& item : *list) {
    // A null entry is a message with neither role nor content.
    const Map* m = item.IsNull() ? &kEmpty : item.IfMap();
    if (!m) return base::Fail(kBadShape);
    std::string role, content;
    // A missing or null field stays empty, while a number, list or other non-text value refuses
    // the whole request.
    for (auto [key, target] : {std::pair{"role", &role}, std::pair{"content", &content}}) {
      const Value& v = base::member(*m, key);
      if (v.IsNull()) continue;
      if (!v.IsText()) return base::Fail(kBadShape);
      *target = v.AsText();
    }
    raw.emplace_back(std::move(role), std::move(content));
  }
  // Comparing first keeps the unsigned subtraction from wrapping when there are fewer entries than
  // the limit. With three entries too many, first is 3 and the oldest three are skipped.
  size_t first = raw.size() > kMaxConversationMessages ? raw.size() - kMaxConversationMessages : 0;
  size_t total = 0;
  for (size_t i = first; i < raw.size(); ++i) {
    std::string role = base::ToLower(base::TrimSpace(raw[i].first));
    // The role is checked before blank content is skipped, so a blank message with an unknown role
    // is still refused.
    if (role != "user" && role != "assistant") return base::Fail("messages.roleはuserまたはassistantにしてください");
    std::string content = base::TrimSpace(raw[i].second);
    if (content.empty()) continue;
    // Counts characters, not bytes, since a Japanese character usually takes three bytes in UTF-8.
    // Both limits apply to the trimmed text.
    size_t chars = base::RuneCount(content);
    if (chars > kMaxMessageChars) return base::Fail(fmt::format("1つのメッセージは{}文字以内にしてください", kMaxMessageChars));
    total += chars;
    if (total > kMaxConversationChars) return base::Fail("会話が長すぎます。新しい会話として開始してください");
    out.push_back({std::move(role), std::move(content)});
  }
  return out;
}

namespace {

// A sample for the model, not a validator: its literals show the type or format of each field. The
// chat entry pairs minutes_before 5 with an empty send_time, the form the system text asks for in
// relative chats.
Value requiredDraftShape() {
  Map chat{{"minutes_before", 5}, {"send_time", ""}, {"message", "string"}};
  Map match{{"scheduled_date", "YYYY-MM-DD"},
            {"scheduled_time", "HH:MM"},
            {"mode_name", "string"},
            {"map_name", "string"},
            {"playlist_name", "string"},
            {"pre_apply_minutes", 2},
            {"admin_chat", false},
            {"team_rename", false},
            {"self_assign", true},
            {"aim_assist", true},
            {"anon_mode", false},
            {"enabled", true},
            {"chats", List{Value(std::move(chat))}}};
  return Map{{"name", "string"},
             {"description", "string"},
             {"activate", "boolean"},
             {"point_settings", "object"},
             {"matches", List{Value(std::move(match))}}};
}

// A leading colon is dropped, so ":Asia/Tokyo" becomes "Asia/Tokyo". An unset or empty TZ, or a
// lone colon, gives "Local".
std::string zoneName() {
  const char* tz = std::getenv("TZ");
  std::string name = tz ? std::string(tz) : std::string();
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  return name.empty() ? "Local" : name;
}

// An unavailable service reports that single member, so readers must check "available" first. An
// empty effort is shown as "high".
Value aiStateValue(const AIState& ai) {
  if (!ai.available) return Map{{"available", false}};
  return Map{{"available", true},
             {"configured", ai.configured},
             {"backend", ai.backend},
             {"model", ai.model},
             {"reasoning_effort", ai.reasoningEffort.empty() ? std::string("high") : ai.reasoningEffort}};
}

List warningList(const std::vector<std::string>& warnings) {
  List out;
  for (const auto& w : warnings) out.emplace_back(w);
  return out;
}

Map failure(std::string error) { return Map{{"success", false}, {"error", std::move(error)}}; }

// An answer of the body with the draft added as "draft": the reply writes the draft's
// members in their own order, the body holds the same draft as a loose value.
Answer answerWithDraft(Outcome outcome, Map body, const Draft& d) {
  std::string text = DraftJSON(d);
  auto v = base::ParseJSON(text, base::NumberMode::AsWritten);
  // If the text does not parse back, the loose value becomes an empty object, while the encoded
  // text is still attached below.
  body["draft"] = v ? std::move(*v) : Value(Map{});
  Answer a{.outcome = outcome, .body = Value(std::move(body))};
  a.encoded.emplace_back("draft", std::move(text));
  return a;
}

}  // namespace

// Conversation, draft and catalogue travel as one JSON document after a single instruction line,
// so quotes or line breaks in a user's message stay escaped inside their string.
std::string aiTournamentBuilderPrompt(const std::vector<ConversationMessage>& conversation,
                                      const std::vector<PlaylistOption>& catalogue, base::TimePoint now,
                                      const Draft& current) {
  base::JsonWriter w({.indent = true, .final_newline = false, .escape_html = false});
  w.BeginObject();
  w.Key("conversation").BeginArray();
  for (const auto& m : conversation) {
    w.BeginObject();
    w.Key("role").String(m.Role);
    w.Key("content").String(m.Content);
    w.EndObject();
  }
  w.EndArray();
  w.Key("current_draft");
  WriteDraftJSON(w, current);
  // Gives the model a reference point for relative dates such as "tomorrow".
  w.Key("current_local_time").String(base::FormatRFC3339(now, base::Zone::Local));
  w.Key("playlist_catalog").BeginArray();
  for (const auto& o : catalogue) {
    w.BeginObject();
    w.Key("mode_name").String(o.ModeName);
    w.Key("map_name").String(o.MapName);
    w.Key("playlist_name").String(o.PlaylistName);
    w.EndObject();
  }
  w.EndArray();
  w.Key("required_draft_shape").Write(requiredDraftShape());
  w.EndObject();
  return "次のJSONを読み、会話の最新要求をcurrent_draftへ反映してください。\n" + w.Finish();
}

// The reply format named here is a contract with draftTurn, which reads "assistant_message" and
// "draft" from the decoded object; renaming either means changing both places.
std::string_view aiTournamentBuilderSystemText() {
  return "あなたはHollowfallのカスタム大会を作成するアシスタントです。ユーザーと日本語で会話し、current_draftを具体的な大会案にしていきます。\n"
         "回答はJSONオブジェクトだけにしてください。コードフェンス、前置き、後書きは付けません。形式は "
         "{\"assistant_message\": ユーザーへの自然な返答または次の質問, \"draft\": {...}} です。\n"
         "draftは常に完全な形で返し、ユーザーが変更していないcurrent_draftの値はすべてそのまま残してください。\n"
         "決まっていない値を推測で埋めず空欄のままにし、assistant_messageで一度に1～3個の要点を絞った質問をしてください。\n"
         "playlist_nameはplaylist_catalogにある値だけを使い、モード名とマップ名はカタログの表記どおりに書いてください。\n"
         "日時は日本のローカル時刻で、scheduled_dateはYYYY-MM-DD、scheduled_timeとsend_timeはHH:MMで書いてください。\n"
         "試合開始の何分前に送るチャットはminutes_beforeを使いsend_timeを空にし、時刻指定のチャットはsend_timeを使いminutes_beforeを0にしてください。\n"
         "point_settingsの数値と真偽値は数値と真偽値のまま保ち、ユーザーが述べた変更だけを反映してください。\n"
         "あなたは何も保存・送信しません。作成はユーザーが画面の作成ボタンで確定します。";
}

// Tolerates text around the object: a code fence is removed, the span from the first "{" to the
// last "}" is taken, and a scan then finds where the first object ends. For `ok {"a":"}"} and {x}`
// the span is `{"a":"}"} and {x}`, and the scan cuts it to `{"a":"}"}`.
base::Result<Map> decodeAIJSONObject(std::string_view answer) {
  std::string text = base::TrimSpace(answer);
  if (text.starts_with("```")) {
    std::vector<std::string> lines = base::Split(text, "\n");
    // An opening fence line, one line of content and a closing fence make three lines. Shorter
    // replies skip this step, and the brace search below still looks through them.
    if (lines.size() > 2) {
      lines.erase(lines.begin());
      if (base::TrimSpace(lines.back()).starts_with("```")) lines.pop_back();
      text = base::TrimSpace(base::JoinStrings(lines, "\n"));
    }
  }
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return base::Fail("JSONオブジェクトがありません");
  std::string_view body = std::string_view(text).substr(open, close - open + 1);
  // The first value ends where its outermost brace closes; whatever follows is ignored.
  int depth = 0;
  // Braces inside strings must not change the depth, and an escaped quote must not end a string,
  // so both states are tracked.
  bool inString = false, escaped = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    // Braces and brackets share one counter without being matched by kind; a mismatch, or a depth
    // that never returns to zero, is left to the parser.
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) {
      body = body.substr(0, i + 1);
      break;
    }
  }
  auto v = base::ParseJSON(body, base::NumberMode::AsWritten);
  if (!v) return std::unexpected(v.error());
  if (!v->IsMap()) return base::Fail("JSONオブジェクトがありません");
  return std::move(v->AsMap());
}

Answer builderContext(const BuilderInputs& in, const AIState& ai) {
  Value modes = in.catalogueModes.IsList() ? in.catalogueModes : Value(List{});
  List warnings;
  // This test has to come before modes is moved into the answer. A catalogue that is not a list
  // was already replaced by an empty one, so it gives the same warning.
  if (modes.AsList().empty()) warnings.emplace_back(std::string(kNoCatalogueWarning));
  const Draft fresh = NewDraft(in.base);
  return answerWithDraft(Outcome::Done,
                   Map{{"success", true},
                       {"now", base::FormatRFC3339(in.now, base::Zone::Local)},
                       {"timezone", zoneName()},
                       {"playlist_modes", std::move(modes)},
                       {"default_point_settings", DraftValue(fresh)["point_settings"]},
                       {"ai", aiStateValue(ai)},
                       {"warnings", std::move(warnings)},
                       {"assistant_message", std::string(kGreeting)}},
                   fresh);
}

// Bad input is refused without a draft. Once the model has been called, a failure still returns
// the normalised current draft, so the user's work comes back with the error.
Answer draftTurn(const base::Context& ctx, const Map& body, const BuilderInputs& in, const GenerateFunc& generate) {
  if (!generate) return Answer::Refuse(Outcome::Unavailable, std::string(kNoAIService));
  auto messages = parseAITournamentMessages(base::findMember(body, "messages"));
  if (!messages) return Answer::Refuse(Outcome::Invalid, messages.error().Text());
  // The single "message" field is consulted when "messages" yields nothing usable; otherwise it is
  // ignored.
  if (messages->empty()) {
    const Value& one = base::member(body, "message");
    if (one.IsText() && !base::TrimSpace(one.AsText()).empty())
      messages->push_back({"user", base::TrimSpace(one.AsText())});
  }
  // Blank messages are already gone, so this looks at the last one with content. A conversation
  // ending with the assistant is refused, as there is no new request to answer.
  if (messages->empty() || messages->back().Role != "user")
    return Answer::Refuse(Outcome::Invalid, "送信するメッセージを入力してください");

  // The draft comes from "current_draft", then "draft", then a new one built from the base; null
  // counts as absent.
  const Value* given = base::findMember(body, "current_draft");
  if (!given || given->IsNull()) given = base::findMember(body, "draft");
  Value currentDoc = given && !given->IsNull() ? *given : DraftValue(NewDraft(in.base));
  // Normalising before the prompt means the model and failedTurn both work from the cleaned draft,
  // not the raw request.
  auto current = normalizeAITournamentDraft(currentDoc, in.catalogue, false, in.now, in.base);
  if (!current) return Answer::Refuse(Outcome::Invalid, "現在の編集内容を読み込めません: " + current.error().Text());

  std::string user = aiTournamentBuilderPrompt(*messages, in.catalogue, in.now, current->draft);
  auto failedTurn = [&](std::string error, bool withWarnings) {
    Map m = failure(std::move(error));
    if (withWarnings) m["warnings"] = warningList(current->warnings);
    return answerWithDraft(Outcome::UpstreamFailed, std::move(m), current->draft);
  };
  // The call may take up to 900 seconds, or 15 minutes, and the context derives from the caller's.
  // Cancelling right after generate returns releases the timer early.
  auto [callCtx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(900));
  auto answer = generate(callCtx, aiTournamentBuilderSystemText(), user);
  cancel.Cancel();
  if (!answer) return failedTurn("AIとの通信に失敗しました: " + answer.error().Text(), true);
  auto decoded = decodeAIJSONObject(answer->text);
  if (!decoded) return failedTurn("AIの回答を構成データとして読み取れませんでした: " + decoded.error().Text(), true);

  // Accepts a model that returned the draft without its wrapper: if "draft" is missing or null but
  // "matches" stands at the top level, the whole object is taken as the draft.
  const Value* next = base::findMember(*decoded, "draft");
  Value nextDoc;
  if (next && !next->IsNull()) nextDoc = *next;
  else if (base::findMember(*decoded, "matches")) nextDoc = Value(*decoded);
  else return failedTurn("AIの回答にdraftが含まれていません", false);
  // The model's draft passes through the same normaliser and catalogue as the client's, so its
  // output is never returned as received.
  auto checked = normalizeAITournamentDraft(nextDoc, in.catalogue, false, in.now, in.base);
  if (!checked) return failedTurn("AIが返した編集内容を読み取れません: " + checked.error().Text(), true);

  std::string reply = base::TrimSpace(base::textOrEmpty(base::member(*decoded, "assistant_message")));
  // A value that is not text counts as no reply, whatever the conversion above made of it, and a
  // stock sentence takes its place.
  if (!base::member(*decoded, "assistant_message").IsText()) reply.clear();
  if (reply.empty()) {
    reply = checked->warnings.empty()
                ? "内容を更新しました。右側のプレビューを確認し、変更したい点があれば続けて教えてください。"
                : "内容を更新しました。右側の確認事項を見ながら、未定の項目を教えてください。";
  }
  return answerWithDraft(Outcome::Done,
                   Map{{"success", true},
                       {"assistant_message", std::move(reply)},
                       {"warnings", warningList(checked->warnings)},
                       {"provider", answer->provider}},
                   checked->draft);
}

// Checks everything before opening the transaction, then writes parents before children: the
// tournament, each match schedule, then that schedule's chats, linked by the new row ids.
Answer createFromDraft(const base::Context& ctx, database::DB* db, const Map& body, const BuilderInputs& in) {
  if (!db) return Answer::Internal(base::Error("database is not initialized"));
  const Value* given = base::findMember(body, "draft");
  // The draft may be nested under "draft" or be the body itself.
  Value doc = given && !given->IsNull() ? *given : Value(body);
  // Passes true where the chat turns pass false, so a draft a turn accepted must still get through
  // this check.
  auto checked = normalizeAITournamentDraft(doc, in.catalogue, true, in.now, in.base);
  if (!checked) return Answer::Refuse(Outcome::Invalid, checked.error().Text());
  const Draft& d = checked->draft;
  auto settings = tournament::tournamentSettings(DraftValue(d)["point_settings"]);
  if (!settings) return Answer::Refuse(Outcome::Invalid, "ポイント設定が不正です: " + settings.error().Text());

  // Filled inside the transaction callback and read after it has succeeded.
  int64_t tournamentID = 0;
  List scheduleIDs;
  int64_t chatCount = 0;
  auto st = db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    if (d.Activate) {
      // Runs before the insert, which would otherwise have its own new active row reset to draft.
      // Without Activate, the tournament that is active now stays so.
      auto r = tx.Exec(
          "UPDATE tournaments SET is_active = 0, status = 'draft', updated_at = CURRENT_TIMESTAMP WHERE is_active = 1");
      if (!r) return base::Fail(r.error());
    }
    auto t = tx.Exec("INSERT INTO tournaments (name, description, point_settings, status, is_active) VALUES (?, ?, ?, ?, ?)",
                     d.Name, d.Description, settings->text, std::string(d.Activate ? "active" : "draft"),
                     int64_t{d.Activate ? 1 : 0});
    if (!t) return base::Fail(t.error());
    tournamentID = t->last_insert_id;
    for (size_t i = 0; i < d.Matches.size(); ++i) {
      const Match& m = d.Matches[i];
      // Match numbers start at 1, so index 0 is labelled 第1試合.
      std::string label = fmt::format("{} 第{}試合（{} / {}）", d.Name, i + 1, m.ModeName, m.MapName);
      // The twelve values must keep the order of the column list; booleans are stored as 0 or 1.
      auto s = tx.Exec(
          "INSERT INTO match_schedules (scheduled_date, scheduled_time, playlist_name, mode_label, admin_chat, "
          "team_rename, self_assign, aim_assist, anon_mode, enabled, pre_apply_minutes, tournament_id) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          m.ScheduledDate, m.ScheduledTime, m.PlaylistName, label, int64_t{m.AdminChat}, int64_t{m.TeamRename},
          int64_t{m.SelfAssign}, int64_t{m.AimAssist}, int64_t{m.AnonMode}, int64_t{m.Enabled}, m.PreApplyMinutes,
          tournamentID);
      if (!s) return base::Fail(s.error());
      int64_t scheduleID = s->last_insert_id;
      scheduleIDs.emplace_back(scheduleID);
      for (const Chat& c : m.Chats) {
        auto r = tx.Exec("INSERT INTO schedule_chat_messages (schedule_id, minutes_before, send_time, message) "
                         "VALUES (?, ?, ?, ?)",
                         scheduleID, c.MinutesBefore, c.SendTime, c.Message);
        if (!r) return base::Fail(r.error());
        ++chatCount;
      }
    }
    return {};
  });
  if (!st) return Answer::Internal(st.error());
  // Taken before scheduleIDs is moved into the answer, after which its size could not be relied
  // on.
  int64_t scheduleCount = static_cast<int64_t>(scheduleIDs.size());
  return answerWithDraft(Outcome::Done,
                   Map{{"success", true},
                       {"tournament_id", tournamentID},
                       {"schedule_ids", std::move(scheduleIDs)},
                       {"schedule_count", scheduleCount},
                       {"chat_count", chatCount},
                       {"activated", d.Activate},
                       {"message", std::string(kCreatedMessage)}},
                   d);
}

}  // namespace velmora::aitournament
