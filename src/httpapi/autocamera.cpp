#include "httpapi/autocamera.h"

#include "autocamera/autocamera.h"
#include "httpapi/helpers.h"
#include "liveapi/server.h"
#include "matchstate/session.h"
#include "matchstate/snapshot.h"

namespace velmora::httpapi {

namespace {

using base::Map;

// The time limit of one camera request to the game.
constexpr auto kCameraRequestLimit = std::chrono::seconds(2);

// The game link as the camera sees it. The camera runs on the event road, so its
// requests go on the game link's write queue: the road never waits for the game to
// take them, and the camera's lock is never held across a write.
class LinkSender : public autocamera::RequestSender {
 public:
  explicit LinkSender(liveapi::Server& link) : link_(link) {}
  base::Result<std::string> BuildRequest(std::string_view action, const Map& fields) const override {
    return link_.BuildRequest(action, fields);
  }
  bool SendRequest(const base::Context&, std::string_view bytes) override {
    return link_.QueueRequest(bytes, kCameraRequestLimit);
  }

 private:
  liveapi::Server& link_;
};

}  // namespace

std::unique_ptr<autocamera::Manager> newAutoCamera(const std::filesystem::path& settingsPath, liveapi::Server* liveAPI,
                                                   std::shared_ptr<matchstate::Session> matches,
                                                   base::LoggerPtr logger) {
  std::shared_ptr<autocamera::RequestSender> sender;
  if (liveAPI) sender = std::make_shared<LinkSender>(*liveAPI);
  autocamera::TeamMap teamMap = [matches](int64_t raw) {
    std::string playlist, map;
    if (matches) {
      auto [p, m, held] = matches->Identity();
      if (held) {
        playlist = std::move(p);
        map = std::move(m);
      }
    }
    return matchstate::DisplayTeamID(raw, playlist, map);
  };
  autocamera::RosterFunc roster = [matches]() {
    std::vector<autocamera::Player> out;
    if (!matches) return out;
    for (auto& p : matches->Roster())
      out.push_back({p.NucleusHash, p.Name, p.TeamID, p.SquadIndex, p.Alive, p.Disconnected});
    return out;
  };
  return std::make_unique<autocamera::Manager>(settingsPath, sender, std::move(logger), std::move(teamMap),
                                               std::move(roster));
}

HandlerFunc getAutoCamera(autocamera::Manager& camera) {
  return [&camera](Request&, Reply& w) {
    writeJSON(w, 200, Map{{"success", true}, {"settings", camera.SettingsSnapshot()}, {"status", camera.Status()}});
  };
}

HandlerFunc updateAutoCamera(autocamera::Manager& camera) {
  return [&camera](Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return badJSON(w, "JSON形式の設定を送信してください。");
    if (auto st = camera.Update(*body); !st) {
      int status = st.error().Is(autocamera::ErrValidation) ? 400 : 500;
      return writeJSON(w, status, Map{{"success", false}, {"error", st.error().Text()}});
    }
    writeJSON(w, 200,
              Map{{"success", true},
                  {"settings", camera.SettingsSnapshot()},
                  {"status", camera.Status()},
                  {"message", "自動カメラ設定を保存しました。"}});
  };
}

}  // namespace velmora::httpapi
