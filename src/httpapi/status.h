// What the dashboard, the health check and the lobby routes report about the
// program as a whole: the feature flags and the activity of the latest-message store.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/timeutil.h"
#include "base/value.h"

namespace velmora::store {
class Store;
}

namespace velmora::integrations {
class IntegrationManager;
class IntegrationSettings;
}  // namespace velmora::integrations

namespace velmora::httpapi {

// Game messages younger than this count as a stream that still flows.
inline constexpr auto kFreshMessages = std::chrono::seconds(30);

// The feature flags of the dashboard (name -> on). The integration flags are on when
// their settings are filled in; a collaboration with a key stands in for the own
// custom-match settings. Either argument may be null.
base::Map featureFlags(integrations::IntegrationManager* integrations,
                       const integrations::IntegrationSettings* collaboration);

// The integration flags alone; featureFlags is built from them.
struct IntegrationFlags {
  bool audio = false, custom = false, report = false;
  bool operator==(const IntegrationFlags&) const = default;
};
IntegrationFlags integrationFlags(integrations::IntegrationManager* integrations,
                                  const integrations::IntegrationSettings* collaboration);
base::Map featureFlags(const IntegrationFlags& flags);

// The activity block of the latest-message store ("pubsub" of the health check):
// message count, whether messages still arrive, and when the last one did.
base::Value streamStatistics(const store::Store* store);

// What streamStatistics reports, read once. Two readings with equal Same() print the
// same block: its times count in whole seconds.
struct StreamReading {
  uint64_t counter = 0;
  bool flowing = false;              // any message at all
  bool streaming = false;
  base::TimePoint lastPublish{};     // when flowing
  long long secondsSinceLast = 0;    // when flowing
  bool Same(const StreamReading& o) const;
};
StreamReading readStream(const store::Store* store);
base::Value streamStatistics(const StreamReading& reading);

}  // namespace velmora::httpapi
