#include "httpapi/status.h"

#include <chrono>

#include "base/timeutil.h"
#include "integrations/manager.h"
#include "store/store.h"

namespace velmora::httpapi {

using base::Map;
using base::Value;

base::Map featureFlags(integrations::IntegrationManager* integrations, const integrations::IntegrationSettings* collaboration) {
  Map flags{{"match_data", true}, {"points", true},    {"tournaments", true},
            {"overlays", true},   {"discord", true},   {"match_analysis", true}};
  bool audio = false, custom = false, report = false;
  // Asked on every health check and page: read the few fields, copy nothing.
  auto set = [](const integrations::IntegrationSettings& s, std::string_view key) { return !s.fieldText(key).empty(); };
  if (integrations) {
    const auto& a = integrations->audio();
    audio = set(a, "api_base_url") && set(a, "api_key");
    const auto& c = integrations->custom();
    custom = set(c, "api_base_url") && set(c, "api_key");
    report = set(integrations->report(), "api_base_url");
  }
  if (!custom && collaboration && set(*collaboration, "api_key")) custom = true;
  flags["audio_triggers"] = audio;
  flags["custom_management"] = custom;
  flags["match_report"] = report;
  return flags;
}

base::Value streamStatistics(const store::Store* store) {
  Map out{{"errors", 0}, {"mode", "local"}};
  uint64_t counter = store ? store->Counter("") : 0;
  base::Duration age = store ? store->Age("") : base::Duration::max();
  out["total_messages"] = Value(static_cast<unsigned long long>(counter));
  if (counter == 0 || age == base::Duration::max()) {
    out["streaming"] = false;
    out["last_publish"] = Value();
    out["seconds_since_last"] = Value();
    return out;
  }
  out["streaming"] = age < kFreshMessages;
  auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  out["last_publish"] = base::FormatRFC3339(base::Now() - since, base::Zone::Local);
  out["seconds_since_last"] = Value(static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  return out;
}

}  // namespace velmora::httpapi
