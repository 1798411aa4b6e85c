// Collaboration between operators: several PCs share one tournament's settings through
// the collaboration service, which keeps one revisioned shared settings document per
// custom (shared_settings.h).
//
// Collaboration holds what the collaboration routes do: showing and making the
// connection (binding or creating the local tournament), publishing and applying the
// shared document, importing its schedule, choosing this PC's observer and registering
// the device, the key management of a custom (through the custom-management service),
// the saved connection profiles, the preferences and one pass of the automatic sync.
// Every operation takes what the request carried and gives a tournament::Answer.
//
// Locking: the operations that change the connection or what was applied hold the
// collaboration lock for their whole run, remote calls included, and do their database
// and settings work inside the recorder's idle section (always entered under the
// collaboration lock, never the other way round). Reading the state, the observers,
// the key management and the profile list take no lock. A change refused while a
// match is held stores nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "externalapi/http_client.h"
#include "itemfilter/itemfilter.h"
#include "tournament/public_results.h"
#include "tournament/tournament.h"

namespace velmora::database {
class DB;
}
namespace velmora::matchstate {
class Session;
}

namespace velmora::collaboration {

using tournament::Answer;
using tournament::Outcome;

// The collaboration settings ("collaboration_settings.json"): deep copies, with the key
// masked or not, a merged patch, a whole new document. Each write is saved before it
// takes effect.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual base::Map snapshot(bool mask) const = 0;
  virtual base::Status update(const base::Map& patch) = 0;
  virtual base::Status replace(const base::Map& values) = 0;
};

// The automatic camera's settings as the shared settings read and change them.
class CameraSettings {
 public:
  virtual ~CameraSettings() = default;
  virtual base::Map snapshot() const = 0;
  virtual base::Status update(const base::Map& patch) = 0;
};

// One call to the collaboration service for the custom of the given settings
// ("api_base_url", "custom_name", "api_key"); local refusals carry status 400.
using ServiceCall = std::function<externalapi::ExternalReply(const base::Context&, const base::Map& settings,
                                                             std::string_view method, std::string_view path,
                                                             const std::optional<base::Value>& body)>;
// One call to the custom-management service with its own settings, the key required.
using CustomCall = std::function<externalapi::ExternalReply(const base::Context&, std::string_view method,
                                                            std::string_view path,
                                                            const std::optional<base::Value>& body)>;
// The game's custom lobby asked afresh: its players message (empty when no reply came in
// time), and whether the game could not be asked at all.
struct LobbyReply {
  base::Map data;
  bool unavailable = false;
};
using LobbyRequest = std::function<LobbyReply(const base::Context&)>;

// The game's reply message of the lobby players, in the latest-message store.
inline constexpr std::string_view kLobbyPlayersMessage = "rtech.liveapi.CustomMatch_LobbyPlayers";

struct Services {
  std::shared_ptr<SettingsStore> settings;  // required
  ServiceCall call;                   // required
  CustomCall customCall;              // null: key management answers as unconfigured
  std::shared_ptr<database::DB> db;
  std::shared_ptr<matchstate::Session> recorder;  // null: no match is ever held
  std::shared_ptr<CameraSettings> camera;         // may be null
  // The game's newest lobby player list (kLobbyPlayersMessage); null: none is kept.
  std::function<tournament::StoredLobby()> lobby;
  LobbyRequest askLobby;                          // null: no game link
  itemfilter::CandidateFunc itemCandidate;        // null: the default test
  std::filesystem::path profileDir;               // "collaboration_profiles"
  base::LoggerPtr logger;
};

// A profile id: the lower-case hex SHA-256 of the trimmed "api_base_url", a line feed
// and the trimmed "custom_name".
std::string collaborationProfileID(const base::Map& settings);
// Exactly 64 hexadecimal digits (either case).
bool validProfileID(std::string_view id);
// The observers of a lobby players message: {hash, name} of every player on team 1
// with a nucleus hash, in the message's order.
base::List collaborationObserverList(const base::Map& lobbyPlayers);

class Collaboration {
 public:
  explicit Collaboration(Services services);
  Collaboration(const Collaboration&) = delete;
  Collaboration& operator=(const Collaboration&) = delete;

  // GET /api/collaboration
  Answer state(const base::Context& ctx);
  // POST /api/collaboration/connect
  Answer connect(const base::Context& ctx, const base::Map& body);
  // POST /api/collaboration/publish
  Answer publish(const base::Context& ctx, const base::Map& body);
  // POST /api/collaboration/apply
  Answer apply(const base::Context& ctx, const base::Map& body);
  // POST /api/collaboration/import-schedule
  Answer importSchedule(const base::Context& ctx);
  // GET /api/collaboration/observers
  Answer observers(const base::Context& ctx);
  // POST /api/collaboration/join
  Answer join(const base::Context& ctx, const base::Map& body);
  // POST /api/collaboration/invite
  Answer invite(const base::Context& ctx, const base::Map& body);
  // POST /api/collaboration/manage
  Answer manage(const base::Context& ctx, const base::Map& body);
  // GET /api/collaboration/profiles
  Answer profiles();
  // POST /api/collaboration/profiles
  Answer switchProfile(const base::Context& ctx, const base::Map& body);
  // POST /api/collaboration/preferences
  Answer preferences(const base::Map& body);

  // One pass of the automatic sync: applies a newer shared revision to the bound
  // tournament when automatic sync is on.
  void syncPass(const base::Context& ctx);
  // Merges a sync pass's status into the settings, unless the connection changed since
  // the pass took its settings.
  void updateSyncStatus(const base::Map& started, const base::Map& patch);

  // Saves the settings as their profile (nothing while no key is set).
  base::Status saveProfile(const base::Map& settings);

 private:
  bool matchHeld() const;
  base::Status withIdle(const std::function<base::Status()>& fn);
  Answer applyLocked(const base::Context& ctx, const base::Map& body);
  Answer keyManagement(const base::Context& ctx, const std::string& custom, std::string_view method,
                       const std::string& path, const std::optional<base::Value>& body);
  base::Result<base::Map> publishDocument(const base::Context& ctx, const tournament::PublicTournament& t,
                                          const base::Map& fetched, const base::Map& body, bool& internal);

  Services s_;
  std::mutex mu_;  // the collaboration lock
};

}  // namespace velmora::collaboration
