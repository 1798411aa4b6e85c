// The small functions through which every route answers, reads its request and
// coerces loosely typed values, so that all routes agree on the reply form, on what
// a request body may be and on how a text, a number or a boolean is read.
//
// They keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/convert.h"
#include "base/value.h"
#include "database/rowmaps.h"
#include "httpapi/handler.h"

namespace velmora::httpapi {

// ---- Replies ---------------------------------------------------------------

// "application/json; charset=utf-8", the status, then the value as compact JSON and
// a line feed. A value holding a non-finite float gives the status and no body.
void writeJSON(Reply& reply, int status, const base::Value& value);
// The same for JSON the caller already encoded (a JsonWriter record, compact, no
// final line feed): the line feed is added.
void writeJSONText(Reply& reply, int status, std::string_view json);
// 400 {"success": false, "error": <text>}; a body refused for its memory is answered
// as answerBodyRefusal answers it.
void badJSON(Reply& reply, const base::Error& err);
void badJSON(Reply& reply, std::string_view text);
// A body that did not read: the memory refusal's own answer, else 400 with text.
void badJSON(Reply& reply, const base::Error& err, std::string_view text);
// A body that did not read: answered as answerBodyRefusal answers it when it was
// refused for its memory, else 400 with the route's own reply.
void badBody(Reply& reply, const base::Error& err, const base::Value& answer);
// Logs "request failed" with the error, then 500 with the fixed Japanese text; the
// error's own text never reaches the reply.
// The logger is the reply's (set by Server::Handler).
void internalError(Reply& reply, const base::Error& err);
// The text of internalError's reply.
inline constexpr std::string_view kInternalErrorText = "サーバー内部でエラーが発生しました。";
// The failure reply of an outside call: status 0 answers 400 with "config_error";
// any other status answers {"success": false, "upstream_status", "error"} with that
// status when it lies from 400 to 499, else 502.
void externalError(Reply& reply, int status, const base::Error& err);
// Reads the embedded "templates/<page>", replaces every occurrence of each
// placeholder and answers 200 text/html; an unreadable page gives internalError.
void renderTemplate(Reply& reply, std::string_view page,
                    const std::map<std::string, std::string>& replacements);
// Moves this reply's write deadline to now plus d.
void allowSlowResponse(Reply& reply, std::chrono::steady_clock::duration d);

// The handler given, or, while the feature area that provides it has not arrived, a
// stand-in: the id wildcard of its path (when named) is checked as everywhere (400
// "Invalid match ID"), then 501 {"success": false, "error": "Not implemented"}.
HandlerFunc standIn(HandlerFunc given, std::string idWildcard = "");

// ---- Request readers -------------------------------------------------------

// Memory of request bodies. Every body, and what its handler builds from it, comes
// out of one budget of kBodyBudget bytes: the transport takes kBodyCost times a body's
// length plus kBodySlack before it reads the body (a request that finds no room waits,
// then gets 503), which covers a tree of kBodyParseFactor times the body plus the
// slack. A tree may take more, up to kBodyParseFactor times the body plus the slack
// but never less than kBodyParseFloor (bodyParseLimit): the JSON reader takes the rest
// from the budget as the tree grows. The floor lets every body of up to 4 MiB through
// whatever its shape (the costliest shapes, many one-digit numbers or empty texts in
// one list, take about 42 bytes per byte of text at their peak). Transfer documents
// are read by a streaming parser that holds one entry's tree at a time. A request
// whose lease came to kBodyReturnFrom bytes or more hands the heap's free memory back
// to the system when it is done, before its lease goes back to the budget, so that
// the program's memory follows the budget and falls back after large bodies.
inline constexpr uint64_t kBodyParseFactor = 4;
inline constexpr uint64_t kBodyCost = 1 + kBodyParseFactor;
inline constexpr uint64_t kBodySlack = 1 << 20;
inline constexpr uint64_t kBodyParseFloor = 192ull << 20;
inline constexpr uint64_t kBodyBudget = 640ull << 20;
inline constexpr uint64_t kBodyReturnFrom = 8ull << 20;
// The budget has no room for a body's tree now.
inline const base::ErrorKind ErrBodyBudget{"too many large requests at once; try again"};
// The text of a body whose tree would take more memory than its allowance.
inline constexpr std::string_view kBodyTooCostlyText = "Request body too large to process: it needs more memory than allowed";
// What the JSON reader may build from the request's body text.
base::CostLimit bodyParseLimit(const Request& req, std::string_view text);
// Answers a body refused for its memory, true then: 413 {"success": false, "error":
// kBodyTooCostlyText} for a tree over its allowance (base::ErrJSONTooCostly), 503
// {"success": false, "error": ErrBodyBudget's text} when the budget has no room for it
// now (ErrBodyBudget, base::ErrBudgetFull). False for any other error, which the
// caller answers in its own way.
bool answerBodyRefusal(Reply& reply, const base::Error& err);

// The body decoded as one JSON object, numbers kept as written, within
// bodyParseLimit. Errors: "Invalid JSON body" (unreadable or cut body, not JSON, not
// an object, trailing data) and "JSON body must be an object" (JSON null); a tree
// over its allowance or without room in the budget fails with the errors that
// answerBodyRefusal answers.
base::Result<base::Map> readJSONObject(const Request& req);
// The body for a route that reads it leniently: one that does not read counts as an
// empty object. A body refused for its memory is answered (answerBodyRefusal) and
// gives nullopt, which ends the handler.
std::optional<base::Map> readJSONObjectOrEmpty(const Request& req, Reply& reply);
// The body text that readJSONObject would parse, for readers that stream it: the same
// errors for an unreadable, oversized or null body; parse failures are the caller's,
// answered as "Invalid JSON body" unless answerBodyRefusal answers them. A streaming
// reader parses within bodyParseLimit.
base::Result<std::string_view> jsonObjectBodyText(const Request& req);
inline constexpr std::string_view kInvalidJSONBody = "Invalid JSON body";
inline constexpr std::string_view kJSONBodyMustBeObject = "JSON body must be an object";
// The named wildcard read as a decimal int64; nullopt unless it reads and is > 0.
std::optional<int64_t> pathInt64(const Request& req, std::string_view name);
// The first value of a query parameter as a decimal integer; a missing or unreadable
// value gives def unchanged, others are clamped to [lo, hi].
int64_t boundedQueryInt(const Request& req, std::string_view name, int64_t def, int64_t lo, int64_t hi);

// The shared row reader and IN-list parameters (database/rowmaps.h).
using database::QueriedMaps;
inline QueriedMaps queryMaps(const base::Context& ctx, database::DB& db, std::string_view sql,
                             const std::vector<base::Value>& args = {}) {
  return database::QueryMaps(ctx, db, sql, args);
}
inline QueriedMaps queryMaps(database::Tx& tx, std::string_view sql, const std::vector<base::Value>& args = {}) {
  return database::QueryMaps(tx, sql, args);
}
inline std::string placeholders(int64_t count) { return database::Placeholders(count); }

// ---- Files and desktop -----------------------------------------------------

// Writes the value as two-space indented JSON with a final line feed, atomically
// (temporary file "<name>.<random>.tmp", mode 0600, fsync, rename), creating the
// folder (0700) when missing. The target changes only by the final rename.
base::Status saveJSONAtomic(const std::filesystem::path& path, const base::Value& value);

// ---- Value conversions (their home is base/convert.h) -----------------------
using base::anyInt;
using base::boolInteger;
using base::booleanDefault;
using base::cloneMap;
using base::exactFloat;
using base::int64Value;
using base::interfaceInt64;
using base::member;
using base::parseBoolean;
using base::parseInteger;
using base::textOrEmpty;

}  // namespace velmora::httpapi
