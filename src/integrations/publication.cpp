/*
 * Turns a tournament into a public results document and delivers it over HTTP, retrying failed
 * sends. The manual and the automatic entry point share one path: find the tournament, check that
 * a publication path is configured, resolve the custom, build the document, require a match in it,
 * then hand it to send. They differ when there is nothing to do: the manual one reports an error,
 * the automatic one a successful skip. Outcomes go to the manager's public status, and publishNow
 * reads that status back to find a tournament still pending.
 */
#include "integrations/publication.h"

#include <fmt/core.h>

#include "base/convert.h"
#include "base/strings.h"
#include "database/database.h"
#include "externalapi/http_client.h"
#include "integrations/collaboration_settings.h"
#include "integrations/manager.h"

namespace velmora::integrations {

using base::Map;
using base::Value;
using base::member;
using base::textOrEmpty;

namespace {

Map failed(std::string error) { return Map{{"success", false}, {"error", std::move(error)}}; }
Map skipped(std::string_view reason) { return Map{{"success", true}, {"skipped", std::string(reason)}}; }

// Feeds only the log line after a send, so a missing or non-integer count becomes 0 and not an
// error.
int64_t documentMatchCount(const Map& doc) {
  auto it = doc.find("match_count");
  return it != doc.end() && it->second.IsInt() ? it->second.AsInt() : 0;
}

// A missing key, a value of another type and an empty list all count as no matches.
bool hasMatches(const Map& doc) {
  auto it = doc.find("matches");
  return it != doc.end() && it->second.IsList() && !it->second.AsList().empty();
}

}  // namespace

// A null logger is swapped for a discarding one, so the methods can log without testing the
// pointer. scores_ stays null until useScoreCache is called.
PublicResults::PublicResults(IntegrationManager& integrations, std::shared_ptr<IntegrationSettings> collaboration,
                             std::shared_ptr<database::DB> db, itemfilter::CandidateFunc candidate,
                             base::LoggerPtr logger, Timing timing)
    : integrations_(integrations),
      collaboration_(std::move(collaboration)),
      db_(std::move(db)),
      candidate_(std::move(candidate)),
      logger_(logger ? std::move(logger) : base::Logger::Discard()),
      timing_(timing) {}

// Callers ask this before a target is resolved, hence the empty custom name. Without a
// collaboration path, both the address and the key must be non-empty.
bool PublicResults::apiConfigured() const {
  if (scopedCustomConfig(collaboration_.get(), "")) return true;
  return !integrations_.custom().fieldText("api_base_url").empty() &&
         !integrations_.custom().fieldText("api_key").empty();
}

// A custom name set on the tournament wins and costs no request. Only the fallback to the
// tournament's own name is checked with the service, and only a 404 refuses it; a 500, or status 0
// for no reply, is logged and the name is used anyway.
base::Result<std::string> PublicResults::resolveCustomName(const base::Context& ctx,
                                                          const tournament::PublicTournament& t) {
  std::string custom = base::TrimSpace(t.CustomName);
  if (!custom.empty()) return custom;
  std::string name = base::TrimSpace(t.Name);
  if (name.empty()) return base::Fail("大会名が空のため送信先カスタムを特定できません");
  ExternalReply r = integrations_.externalCallWithKeyPolicy(
      ctx, integrations_.custom().snapshot(false), "GET", "/customs/detail/" + externalapi::PathEscape(name), true,
      std::nullopt);
  if (r.ok()) return name;
  if (r.status == 404)
    return base::Fail(fmt::format(
        "大会「{}」に Lobbykeeper のカスタムが紐付いていません。大会詳細の「公開カスタム」でカスタムを選択してください",
        name));
  logger_->Warn("custom existence check skipped after API error", {{"custom_name", name}, {"error", *r.error}});
  return name;
}

bool PublicResults::waitRetry(const base::Context& ctx, std::chrono::milliseconds pause) {
  // A child of ctx that background stop also ends.
  RequestContext wait = integrations_.requestContext(ctx);
  // Wait reports that the context ended, hence the negation: the full pause gives true.
  return !wait.ctx().Wait(pause);
}

Map PublicResults::send(const base::Context& ctx, const std::string& target, int64_t tournamentID,
                        const Map& doc) {
  // Held through all attempts and pauses, so the next publication starts only after this outcome
  // is recorded. With the default timing that can take about 3 × 15 s + 2 × 5 s = 55 s.
  std::lock_guard sending(integrations_.publicSendMu());
  constexpr int kAttempts = 3;
  std::string lastError;
  const Value body(doc);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    ExternalReply r;
    {
      // Each attempt has its own deadline below ctx, so one that times out leaves ctx usable for
      // the next.
      auto [attemptCtx, release] = base::Context::WithTimeout(ctx, timing_.attemptLimit);
      if (auto scoped = scopedCustomConfig(collaboration_.get(), target)) {
        r = integrations_.collaborationRequest(attemptCtx, *scoped, "POST", "actions/public-results", body);
      } else {
        r = integrations_.externalCallWithKeyPolicy(attemptCtx, integrations_.custom().snapshot(false), "PUT",
                                                    "/customs/" + externalapi::PathEscape(target) + "/public-results",
                                                    true, body);
      }
      release.Cancel();
    }
    if (r.ok()) {
      integrations_.markPublicSuccess(target);
      logger_->Info("public custom results published",
                    {{"custom_name", target}, {"match_count", static_cast<long long>(documentMatchCount(doc))}});
      return Map{{"success", true}, {"custom_name", target}, {"via", "api"}};
    }
    // Overwritten by each failure: the result and the stored status carry the last error, earlier
    // ones are only in the log.
    lastError = r.error->Text();
    logger_->Warn("public results send failed", {{"attempt", attempt}, {"attempts", kAttempts}, {"error", lastError}});
    // No pause follows the third attempt. A pause cut short replaces the service's error with the
    // cancellation text.
    if (attempt < kAttempts && !waitRetry(ctx, timing_.retryPause)) {
      lastError = base::Error(base::ErrCanceled).Text();
      break;
    }
  }
  integrations_.markPublicFailure(target, tournamentID, lastError);
  return Map{{"success", false}, {"custom_name", target}, {"error", lastError}};
}

Map PublicResults::publishNow(const base::Context& ctx, int64_t tournamentID) {
  if (tournamentID == 0 && db_) {
    auto row = db_->QueryRow(ctx, "SELECT id FROM tournaments WHERE is_active=1 ORDER BY id DESC LIMIT 1");
    int64_t id = 0;
    // A failed query or no active row leaves the id at 0, which falls through to the pending
    // tournament.
    if (row && row->Scan(id)) tournamentID = id;
  }
  if (tournamentID == 0) tournamentID = parseInteger(member(integrations_.publicStatus(), "pending_tournament_id")).first;
  if (tournamentID == 0) return failed("アクティブなトーナメントがありません");
  if (!apiConfigured())
    return failed(
        "Lobbykeeper のAPI接続が設定されていません。設定・連携タブでAPI URLとAPIキーを設定してください。");
  if (!db_) return failed("大会が見つかりません");
  auto t = tournament::loadPublicTournament(ctx, *db_, tournamentID);
  if (!t) {
    if (t.error().Is(database::ErrNoRows)) return failed("大会が見つかりません");
    return failed(t.error().Text());
  }
  auto target = resolveCustomName(ctx, *t);
  if (!target) {
    // No target exists yet, so the failure is stored under the tournament's name. Its id becomes
    // the pending one, which a later call with id 0 picks up.
    integrations_.markPublicFailure(t->Name, t->ID, target.error().Text());
    return failed(target.error().Text());
  }
  auto doc = tournament::buildPublicResults(ctx, *db_, *t, candidate_, scores_.get());
  if (!doc) return failed(doc.error().Text());
  if (!hasMatches(*doc)) return failed("公開できるマッチ結果がありません（勝者確定済みマッチなし）");
  (*doc)["custom_name"] = *target;
  return send(ctx, *target, t->ID, *doc);
}

Map PublicResults::publishActiveTournamentResults(int64_t matchID, bool hasWinners) {
  if (!hasWinners) return skipped("no_winners");
  // This limit spans the database reads, the name check, the wait for the send mutex and every
  // attempt.
  auto [ctx, release] = base::Context::WithTimeout(base::Context::Background(), timing_.automaticLimit);
  struct Release {
    base::Context::CancelHandle h;
    ~Release() { h.Cancel(); }
  } releaseOnReturn{release};
  if (!db_) return skipped("match_not_found");

  auto row = db_->QueryRow(ctx, "SELECT tournament_id FROM matches WHERE id=?", {matchID});
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return skipped("match_not_found");
    return failed(row.error().Text());
  }
  // The column can be NULL, and NULL and 0 both mean that the match has no tournament.
  std::optional<int64_t> linked;
  if (auto st = row->Scan(linked); !st) return failed(st.error().Text());
  if (!linked || *linked == 0) return skipped("no_linked_tournament");
  if (!apiConfigured()) return skipped("not_configured");

  auto t = tournament::loadPublicTournament(ctx, *db_, *linked);
  // A failure and not a skip, even when the linked tournament's row is gone.
  if (!t) return failed(t.error().Text());
  auto target = resolveCustomName(ctx, *t);
  if (!target) {
    integrations_.markPublicFailure(t->Name, t->ID, target.error().Text());
    logger_->Warn("public results target could not be resolved",
                  {{"match_id", static_cast<long long>(matchID)}, {"error", target.error()}});
    return failed(target.error().Text());
  }
  auto doc = tournament::buildPublicResults(ctx, *db_, *t, candidate_, scores_.get());
  if (!doc) return failed(doc.error().Text());
  if (!hasMatches(*doc)) return skipped("no_public_matches");
  (*doc)["custom_name"] = *target;
  // Stored before the send, so a process that stops midway still leaves this tournament pending
  // for a later manual publication.
  integrations_.updatePublicStatus(
      Map{{"pending", true}, {"pending_tournament_id", t->ID}, {"pending_custom_name", *target}, {"last_error", ""}});
  return send(ctx, *target, t->ID, *doc);
}

}  // namespace velmora::integrations
