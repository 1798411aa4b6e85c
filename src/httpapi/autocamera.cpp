/*
 * Builds the read and update handlers of the automatic camera. Both capture only a reference to
 * the manager, so it must outlive the router that holds them. An update answers with settings and
 * status read back from the manager, not with the body sent.
 */
#include "httpapi/autocamera.h"

#include "autocamera/autocamera.h"
#include "httpapi/helpers.h"

namespace velmora::httpapi {

using base::Map;

HandlerFunc getAutoCamera(autocamera::Manager& camera) {
  return [&camera](Request&, Reply& w) {
    writeJSON(w, 200, Map{{"success", true}, {"settings", camera.SettingsSnapshot()}, {"status", camera.Status()}});
  };
}

HandlerFunc updateAutoCamera(autocamera::Manager& camera) {
  return [&camera](Request& r, Reply& w) {
    auto body = readJSONObject(r);
    if (!body) return badJSON(w, body.error(), "JSON形式の設定を送信してください。");
    if (auto st = camera.Update(*body); !st) {
      // A validation error is the sender's fault and gives 400; every other failure gives 500.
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
