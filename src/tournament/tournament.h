// Tournaments: named groups of recorded matches with point settings of their own, at
// most one of them active; point templates; standings computed afresh from the
// tournament's current settings; bounty targets of tournaments and single matches.
//
// Every route of the tournament group is one function here that takes what the
// request carried (ids already read, the body as a decoded object) and gives an
// Answer: how it ended (done, or refused for a reason of the tournaments' own) with
// its JSON body, or an unexpected failure; the HTTP layer gives each outcome its
// status and answers a failure with its internal-error reply. The shared functions (loadTournament,
// decodePointSettings, tournamentSettings, requiredName, optionalTexts) are used by
// the public results, the overlays, the collaboration and the AI builder too.
//
// Thread safety: nothing here keeps state between calls except the lock that
// serialises changes of the match bounty settings file; every function may run on
// any number of threads at once. The database serialises writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "itemfilter/itemfilter.h"
#include "points/settings.h"

namespace velmora::database {
class DB;
}
namespace velmora::points {
class ScoreCache;
}
namespace velmora::matchstate {
class Session;
}
namespace velmora::tournament {

// The game's newest lobby player list as the program last received it.
struct StoredLobby {
  std::shared_ptr<const base::Value> value;    // null when none has come
  base::Duration age = base::Duration::max();  // since it came
};

class StandingsCache;

// What the tournament functions reach.
struct Services {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<matchstate::Session> recorder;  // may be null
  // The game's newest lobby player list ("rtech.liveapi.CustomMatch_LobbyPlayers");
  // null when the program keeps none.
  std::function<StoredLobby()> lobby;
  itemfilter::CandidateFunc itemCandidate;        // null: the default candidate test
  // Matches scored before, kept with the settings they were scored under (scored with
  // itemCandidate's classification); null: every match is scored again.
  std::shared_ptr<points::ScoreCache> scores;
  // Standings replies kept between requests (standings.h); used only together with
  // scores, whose stamp they are kept under. Null: every request builds its reply.
  std::shared_ptr<StandingsCache> standings;
  std::filesystem::path configDir;
  // Asks the game for its custom lobby and waits for the reply (or gives up); null
  // when there is no game link.
  std::function<void(const base::Context&)> askLobby;
};

// How an operation ended. The collaboration and the AI tournament builder answer
// with the same outcomes.
enum class Outcome {
  Done,             // carried out (or read)
  Invalid,          // the input or the settings do not allow it
  NotFound,         // what it names does not exist
  Conflict,         // the present state forbids it (a match in progress, another owner)
  Unavailable,      // something it needs is not there (the game's lobby, the AI service)
  UpstreamFailed,   // an outside service failed or answered with nothing usable
  UpstreamRefused,  // an outside service refused it; upstreamStatus is its own status
};

// The answer of one route: its outcome and JSON body, or an unexpected failure.
struct Answer {
  Outcome outcome = Outcome::Done;
  base::Value body;
  std::optional<base::Error> failure;  // set: answer with the internal-error reply
  int upstreamStatus = 0;              // UpstreamRefused: the outside service's status
  // Members of the reply given as already-encoded compact JSON, for records whose
  // members go out in the order they were written (loose maps sort their keys). Each
  // takes the place of the body member of the same key when the reply is written;
  // the body keeps the same value for readers inside the program.
  std::vector<std::pair<std::string, std::string>> encoded;

  // Done without a failure.
  bool ok() const { return outcome == Outcome::Done && !failure; }

  static Answer Ok(base::Map body);
  // {"success": false, "error": text}
  static Answer Refuse(Outcome outcome, std::string text);
  static Answer Internal(base::Error err);
};

// The one text of every bad id in a path.
inline constexpr std::string_view kInvalidID = "Invalid match ID";
inline constexpr int kMaxNameLength = 200;

// ---- Shared functions --------------------------------------------------------

// One tournament row with its "match_count" (point settings decoded); ErrNoRows of the
// database when there is none.
base::Result<base::Map> loadTournament(const base::Context& ctx, database::DB& db, int64_t id);
// In each row, "point_settings" becomes the JSON value its text holds (an empty object
// when it is not valid JSON) and an "is_active" member a boolean.
void decodePointSettings(base::List& rows);
void decodePointSettings(base::Map& row);

// A point settings value checked and in its canonical stored form: compact JSON in the
// document's member order with map keys in byte order, so equal settings always give
// the same bytes. Null or an empty object gives the default settings.
struct CanonicalSettings {
  std::string text;
  points::Settings settings;
};
base::Result<CanonicalSettings> tournamentSettings(const base::Value& value);
// The canonical settings of a stored text (the text as a JSON value, checked).
base::Result<CanonicalSettings> storedSettings(std::string_view text);

// A name field: a text, trimmed, 1 to 200 code points; label fills the messages.
base::Result<std::string> requiredName(const base::Value& value, std::string_view label);
// Request bodies are decoded JSON objects (numbers kept as written).
// The texts of the keys the body has, in key order: null gives "", a number its text
// as written, a text itself trimmed; anything else fails with "<key> must be a string".
base::Result<std::vector<std::pair<std::string, std::string>>> optionalTexts(
    const base::Value& body, const std::vector<std::string_view>& keys);

// ---- Registry and lifecycle -------------------------------------------------

Answer listTournaments(const base::Context& ctx, const Services& s, std::string_view status);
Answer createTournament(const base::Context& ctx, const Services& s, const base::Value& body);
Answer activeTournament(const base::Context& ctx, const Services& s);
Answer getTournament(const base::Context& ctx, const Services& s, int64_t id);
Answer updateTournament(const base::Context& ctx, const Services& s, int64_t id, const base::Value& body);
Answer deleteTournament(const base::Context& ctx, const Services& s, int64_t id);
// rawBody is read leniently: only a boolean "force" true forces.
Answer activateTournament(const base::Context& ctx, const Services& s, int64_t id, std::string_view rawBody);
Answer deactivateTournament(const base::Context& ctx, const Services& s, int64_t id);
Answer completeTournament(const base::Context& ctx, const Services& s, int64_t id);
Answer tournamentMatches(const base::Context& ctx, const Services& s, int64_t id);
Answer addTournamentMatch(const base::Context& ctx, const Services& s, int64_t id, int64_t matchID);
Answer removeTournamentMatch(const base::Context& ctx, const Services& s, int64_t id, int64_t matchID);

// ---- Point templates ------------------------------------------------------------

Answer listPointTemplates(const base::Context& ctx, const Services& s);
Answer createPointTemplate(const base::Context& ctx, const Services& s, const base::Value& body);
Answer getPointTemplate(const base::Context& ctx, const Services& s, int64_t id);
Answer updatePointTemplate(const base::Context& ctx, const Services& s, int64_t id, const base::Value& body);
Answer deletePointTemplate(const base::Context& ctx, const Services& s, int64_t id);

}  // namespace velmora::tournament
