// OverlayRoutes: the stream overlays and their live feed — the overlay pages with the
// operation token inlined, the three overlay WebSocket channels, the test notice and
// the overlay settings with their URLs and observers: 16 routes in their order.
//
// The live, latest and HUD data routes build their documents in the overlay package
// (overlay/data.h) from the feeds they are given.
//
// Threading: immutable after Register; handlers may run on any number of threads.
#pragma once

#include <memory>
#include <string>

#include "httpapi/route_group.h"
#include "overlay/hub.h"
#include "overlay/notices.h"

namespace velmora::liveapi {
class Server;
}
namespace velmora::store {
class Store;
}
namespace velmora::matchstate {
class Session;
}

namespace velmora::httpapi {

class LocalSecurity;

class OverlayRoutes : public RouteGroup {
 public:
  // liveAPI and matches may be null; so may any member of feeds.
  OverlayRoutes(std::shared_ptr<overlay::Hub> hub, const LocalSecurity& security, liveapi::Server* liveAPI,
                store::Store& store, std::shared_ptr<matchstate::Session> matches, overlay::Feeds feeds)
      : hub_(std::move(hub)),
        security_(security),
        liveAPI_(liveAPI),
        store_(store),
        matches_(std::move(matches)),
        feeds_(std::move(feeds)) {}

  base::Status Register(web::Router& mux) override;

 private:
  void page(Reply& w, std::string_view templ, const std::string& key, const std::string& value);
  void websocket(Request& r, Reply& w, int channel);
  void overlayTest(Request& r, Reply& w);
  void getSettings(Request& r, Reply& w);
  void updateSettings(Request& r, Reply& w);
  void liveData(Request& r, Reply& w);
  void latestData(Request& r, Reply& w);
  void hudData(Request& r, Reply& w);
  // The lobby's observers to choose from (latest lobby reply, else the live match).
  std::vector<overlay::ObserverOption> observerOptions() const;
  void writeURLs(base::JsonWriter& j, const Request& r, const overlay::Settings& s) const;

  std::shared_ptr<overlay::Hub> hub_;
  const LocalSecurity& security_;
  liveapi::Server* liveAPI_;
  store::Store& store_;
  std::shared_ptr<matchstate::Session> matches_;
  overlay::Feeds feeds_;
};

}  // namespace velmora::httpapi
