// What the dashboard, the health check and the lobby routes report about the
// program as a whole: the feature flags and the activity of the latest-message store.
#pragma once

#include <chrono>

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
base::Map featureFlags(integrations::IntegrationManager* integrations, const integrations::IntegrationSettings* collaboration);

// The activity block of the latest-message store ("pubsub" of the health check):
// message count, whether messages still arrive, and when the last one did.
base::Value streamStatistics(const store::Store* store);

}  // namespace velmora::httpapi
