/*
 * Builds the replies that handlers send and turns request bodies, path values and query values
 * into checked values. A JSON body passes through jsonObjectBodyText, which refuses unreadable,
 * oversized and null text, and then through the parser under the limit from bodyParseLimit. Errors
 * travel back as base::Error, and answerBodyRefusal picks the memory errors out of them before a
 * route falls back to its own 400. Replies are written in a fixed order: headers, status, body.
 */
#include "httpapi/helpers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/assets.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "externalapi/http_client.h"

namespace velmora::httpapi {

using base::Value;

// ---- Replies ---------------------------------------------------------------

void writeJSON(Reply& reply, int status, const Value& value) {
  reply.Header().Set("Content-Type", "application/json; charset=utf-8");
  // JSON has no spelling for NaN or infinity, so this is checked before any text is made.
  if (!base::AllFinite(value)) {
    reply.WriteHeader(status);
    return;
  }
  std::string text = base::ReplyJSON(value);
  reply.WriteHeader(status);
  reply.Write(text);
}

void writeJSONText(Reply& reply, int status, std::string_view json) {
  reply.Header().Set("Content-Type", "application/json; charset=utf-8");
  reply.WriteHeader(status);
  reply.Write(json);
  reply.Write("\n");
}

void badJSON(Reply& reply, const base::Error& err) {
  badBody(reply, err, base::Map{{"success", false}, {"error", err.Text()}});
}
void badJSON(Reply& reply, std::string_view text) {
  writeJSON(reply, 400, base::Map{{"success", false}, {"error", std::string(text)}});
}
void badJSON(Reply& reply, const base::Error& err, std::string_view text) {
  badBody(reply, err, base::Map{{"success", false}, {"error", std::string(text)}});
}
void badBody(Reply& reply, const base::Error& err, const base::Value& answer) {
  // This must come first: a 400 would hide from the client that a 503 is worth another try.
  if (answerBodyRefusal(reply, err)) return;
  writeJSON(reply, 400, answer);
}

HandlerFunc standIn(HandlerFunc given, std::string idWildcard) {
  if (given) return given;
  return [idWildcard = std::move(idWildcard)](Request& r, Reply& w) {
    if (!idWildcard.empty() && !pathInt64(r, idWildcard)) return badJSON(w, "Invalid match ID");
    writeJSON(w, 501, base::Map{{"success", false}, {"error", "Not implemented"}});
  };
}

void internalError(Reply& reply, const base::Error& err) {
  if (const auto& logger = reply.Logger()) logger->Error("request failed", {{"error", err}});
  writeJSON(reply, 500,
            base::Map{{"success", false},
                      {"error", std::string(kInternalErrorText)},
                      {"message", std::string(kInternalErrorText)}});
}

void renderTemplate(Reply& reply, std::string_view page,
                    const std::map<std::string, std::string>& replacements) {
  auto body = base::Asset("templates/" + std::string(page));
  if (!body) {
    internalError(reply, base::Errorf("open templates/{}: file does not exist", page));
    return;
  }
  std::string html(*body);
  // Replacements run one after another in key order on the same text, so a placeholder inside an
  // inserted value is replaced too if its key sorts later. An empty key has nothing to match and
  // is skipped.
  for (const auto& [from, to] : replacements)
    if (!from.empty()) html = base::ReplaceAll(html, from, to);
  reply.Header().Set("Content-Type", "text/html; charset=utf-8");
  reply.WriteHeader(200);
  reply.Write(html);
}

void allowSlowResponse(Reply& reply, std::chrono::steady_clock::duration d) { reply.SetWriteDeadline(d); }

// ---- Request readers -------------------------------------------------------

base::Result<std::string_view> jsonObjectBodyText(const Request& req) {
  auto body = req.ReadBody();
  if (!body) return base::Fail(std::string(kInvalidJSONBody));
  std::string_view text = *body;
  // 64 MiB; a body of exactly 67108864 bytes still passes.
  if (text.size() > (64u << 20)) return base::Fail(std::string(kInvalidJSONBody));
  // The first value decides null before anything after it is looked at.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // For a body of nothing but white space, i equals the size and substr gives an empty view, which
  // is left for the parser to refuse.
  if (text.substr(i).starts_with("null")) return base::Fail(std::string(kJSONBodyMustBeObject));
  return text;
}

base::CostLimit bodyParseLimit(const Request& req, std::string_view text) {
  // A 1 MiB body gives 4 + 1 = 5 MiB, so the floor of 192 MiB is the limit and the lease accounts
  // for the first 5. From 47.75 MiB of text on, own reaches the floor; a 60 MiB body may use 241
  // MiB.
  uint64_t own = kBodyParseFactor * text.size() + kBodySlack;
  // Without a lease (a server without a budget) the transport covered nothing.
  if (!req.body_lease) return base::CostLimit(std::max(own, kBodyParseFloor));
  return base::CostLimit(std::max(own, kBodyParseFloor), req.body_lease.get(), own);
}

bool answerBodyRefusal(Reply& reply, const base::Error& err) {
  // 413 speaks of this body alone, so sending it again does not help; the 503 below depends on
  // what other requests hold at the moment.
  if (err.Is(base::ErrJSONTooCostly)) {
    writeJSON(reply, 413, base::Map{{"success", false}, {"error", std::string(kBodyTooCostlyText)}});
    return true;
  }
  if (err.Is(ErrBodyBudget) || err.Is(base::ErrBudgetFull)) {
    writeJSON(reply, 503, base::Map{{"success", false}, {"error", std::string(ErrBodyBudget.text)}});
    return true;
  }
  return false;
}

base::Result<base::Map> readJSONObject(const Request& req) {
  auto body = jsonObjectBodyText(req);
  if (!body) return base::Fail(body.error());
  std::string_view text = *body;
  auto v = base::ParseJSON(text, base::NumberMode::AsWritten, bodyParseLimit(req, text));
  // Memory errors are passed on unchanged, because answerBodyRefusal knows them by kind; the next
  // line would turn them into a plain "Invalid JSON body".
  if (!v && (v.error().Is(base::ErrJSONTooCostly) || v.error().Is(base::ErrBudgetFull))) return base::Fail(v.error());
  if (!v || !v->IsMap()) return base::Fail(std::string(kInvalidJSONBody));
  return std::move(v->AsMap());
}

std::optional<base::Map> readJSONObjectOrEmpty(const Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (body) return std::move(*body);
  if (answerBodyRefusal(reply, body.error())) return std::nullopt;
  // A null, a list or broken JSON ends here as an empty object, so the route goes on with its
  // defaults.
  return base::Map{};
}

std::optional<int64_t> pathInt64(const Request& req, std::string_view name) {
  auto [n, st] = base::ParseDecimal(req.PathValue(name));
  // The status also rules out numbers beyond int64: 9223372036854775808 gives nullopt, not a
  // clamped id.
  if (st != base::DecimalStatus::Ok || n <= 0) return std::nullopt;
  return n;
}

int64_t boundedQueryInt(const Request& req, std::string_view name, int64_t def, int64_t lo, int64_t hi) {
  auto q = req.Query(name);
  if (!q) return def;
  auto [n, st] = base::ParseDecimal(*q);
  // A number too large for int64 counts as unreadable: with def 50 and hi 200, twenty nines give
  // 50, while 999 gives 200. def itself is not clamped.
  if (st != base::DecimalStatus::Ok) return def;
  if (n < lo) return lo;
  if (n > hi) return hi;
  return n;
}

// ---- Files and desktop -----------------------------------------------------

void externalError(Reply& reply, int status, const base::Error& err) {
  auto [code, body] = externalapi::externalFailure(status, err);
  writeJSON(reply, code, body);
}

base::Status saveJSONAtomic(const std::filesystem::path& path, const Value& value) {
  return base::SaveJSONAtomic(path, value);
}
}  // namespace velmora::httpapi
