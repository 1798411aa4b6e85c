// CustomSchedule: the handler of POST "/api/custom-management/customs/{custom_name}/schedule",
// which turns a custom's timetable into match schedule rows, timed plays and
// match-end triggers in one build (the rules are in the timetable package).
//
// The audio settings are read once and replaced only when no other writer changed
// them in between; otherwise the build stores nothing and answers 409, so no change
// is silently lost.
//
// Threading: any number of builds may run at once; the object keeps no state.
#pragma once

#include <memory>

#include "httpapi/handler.h"

namespace velmora::database {
class DB;
}

namespace velmora::integrations {
class IntegrationManager;
}  // namespace velmora::integrations

namespace velmora::httpapi {

// The refusal of a build whose audio settings were changed meanwhile.
inline constexpr std::string_view kAudioSettingsChanged =
    "音声設定が別の操作で更新されたため、スケジュールを作成しませんでした。もう一度実行してください";

class CustomSchedule {
 public:
  // db may be null (then a build that passed its checks answers 500).
  CustomSchedule(integrations::IntegrationManager& manager, std::shared_ptr<database::DB> db);

  void customSchedule(Request& req, Reply& reply);

 private:
  integrations::IntegrationManager& manager_;
  std::shared_ptr<database::DB> db_;
};

}  // namespace velmora::httpapi
