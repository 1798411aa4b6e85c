/*
 * Tells the dashboard whether to show the launch option guide and records its dismissal, with one
 * JSON file in the config folder as the only state. Register binds both handlers; one reads the
 * file, the other loads it, adds the flag and the time, and saves it for the next status request
 * to find.
 */
#include "httpapi/setup_guide.h"

#include <filesystem>

#include "base/timeutil.h"
#include "httpapi/helpers.h"
#include "securestore/securestore.h"
#include "web/router.h"

namespace velmora::httpapi {

namespace {
constexpr std::string_view kStateFile = "setup_guide_state.json";
constexpr std::string_view kSeenKey = "hollowfall_launch_options_seen";
}  // namespace

// The handlers capture this, so the object must outlive their use by the router. If the first
// binding fails, the second is not tried.
base::Status SetupGuideRoutes::Register(web::Router& mux) {
  if (auto st = mux.Handle("GET /setup-guide/status", [this](Request& req, Reply& reply) { status(req, reply); }); !st)
    return st;
  return mux.Handle("POST /setup-guide/dismiss", [this](Request& req, Reply& reply) { dismiss(req, reply); });
}

void SetupGuideRoutes::status(Request& req, Reply& reply) {
  auto path = std::filesystem::path(config_.ConfigDir) / kStateFile;
  auto loaded = securestore::Load(path, base::Map{}, {});
  // An unreadable state shows the guide again; the file stays as it is.
  base::Map state = loaded ? *loaded : base::Map{};
  bool seen = member(state, kSeenKey) == base::Value(true);
  std::string option = fmt::format("+cl_liveapi_enabled 1 +cl_liveapi_ws_servers \"ws://127.0.0.1:{}\"", config_.LiveAPIPort);
  writeJSON(reply, 200,
            base::Map{{"show", !seen},
                      {"seen_at", textOrEmpty(member(state, "seen_at"))},
                      {"liveapi_ws_port", config_.LiveAPIPort},
                      {"launch_option", option}});
}

void SetupGuideRoutes::dismiss(Request& req, Reply& reply) {
  auto path = std::filesystem::path(config_.ConfigDir) / kStateFile;
  auto loaded = securestore::Load(path, base::Map{}, {});
  // Unlike in status, a failed load stops here: going on with an empty map would overwrite the
  // file and lose its other keys.
  if (!loaded) return internalError(reply, loaded.error());
  base::Map state = std::move(*loaded);
  state[std::string(kSeenKey)] = true;
  state["seen_at"] = base::FormatTime(base::Now(), "%Y-%m-%dT%H:%M:%S", base::Zone::Local);
  if (auto st = securestore::Save(path, state, {}); !st) return internalError(reply, st.error());
  writeJSON(reply, 200, base::Map{{"success", true}});
}

}  // namespace velmora::httpapi
