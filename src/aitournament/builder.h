// The AI tournament builder: the starting point of a conversation, one turn of the
// conversation with the AI service (the operator's messages and the current draft go
// out, a new draft and an answer come back) and the creation of the tournament with
// its match schedules and chat lines in one transaction.
//
// Nothing is kept between requests: the page holds the conversation and the draft and
// sends them with every turn. The AI call itself is given by the caller.
//
// Thread safety: the functions keep no state; any number may run at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aitournament/draft.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "base/value.h"
#include "tournament/tournament.h"

namespace velmora::database {
class DB;
}

namespace velmora::aitournament {

using tournament::Answer;
using tournament::Outcome;

inline constexpr size_t kMaxConversationMessages = 30;
inline constexpr size_t kMaxMessageChars = 4000;
inline constexpr size_t kMaxConversationChars = 24000;

inline constexpr std::string_view kNoCatalogueWarning =
    "モード・マップのカタログが未登録です。先にスケジュール設定でPlaylistを登録してください。";
inline constexpr std::string_view kGreeting =
    "大会の内容を一緒に作ります。大会名、開催日時、試合数、使うマップなど、決まっていることから教えてください。"
    "未定の項目は会話しながら詰められます。";
inline constexpr std::string_view kCreatedMessage = "大会と試合スケジュールを作成しました";
inline constexpr std::string_view kNoAIService = "AI分析機能を初期化できていません";

// One message of the conversation: "role" ("user" or "assistant") and "content".
struct ConversationMessage {
  std::string Role;
  std::string Content;
};

// The conversation of a request: the last 30 messages, roles checked, blank contents
// dropped, each content at most 4000 characters and all together at most 24000. An
// absent value (nullptr) gives none.
base::Result<std::vector<ConversationMessage>> parseAITournamentMessages(const base::Value* value);

// The user text of one turn: one instruction line, then a JSON object (two-space
// indentation, keys in alphabetical order) with the conversation, the current draft,
// the local time, the catalogue and the shape a draft must have.
std::string aiTournamentBuilderPrompt(const std::vector<ConversationMessage>& conversation,
                                      const std::vector<PlaylistOption>& catalogue, base::TimePoint now,
                                      const Draft& current);

// The fixed instructions given to the AI service with every turn.
std::string_view aiTournamentBuilderSystemText();

// The AI's answer read as a JSON object: a code fence around it is removed, then the
// text from the first "{" to the last "}" is read; text after the first value is
// ignored. Numbers stay as written.
base::Result<base::Map> decodeAIJSONObject(std::string_view answer);

// The AI state the context reply shows: {"available": false} without an AI service.
struct AIState {
  bool available = false;
  bool configured = false;
  std::string backend, model, reasoningEffort;
};

// What one AI call gives back: the answer text and the description of the call
// (backend, model, reasoning effort, response id).
struct GeneratedText {
  std::string text;
  base::Map provider;
};
// One AI call with a system text and a user text; empty when there is no AI service.
using GenerateFunc =
    std::function<base::Result<GeneratedText>(const base::Context&, std::string_view system, std::string_view user)>;

// What the three routes read besides the request.
struct BuilderInputs {
  points::Settings base;                 // aiTournamentPointSettings
  std::vector<PlaylistOption> catalogue;  // flattenAITournamentPlaylists of the playlist file
  base::Value catalogueModes;            // the playlist file's modes as JSON (the context reply)
  base::TimePoint now;
};

// The context reply.
Answer builderContext(const BuilderInputs& in, const AIState& ai);
// One conversation turn (the body already read as an object). The call runs under a
// 900-second limit derived from ctx.
Answer draftTurn(const base::Context& ctx, const base::Map& body, const BuilderInputs& in, const GenerateFunc& generate);
// The strict check of the body's draft and the creation in one transaction.
Answer createFromDraft(const base::Context& ctx, database::DB* db, const base::Map& body, const BuilderInputs& in);

}  // namespace velmora::aitournament
