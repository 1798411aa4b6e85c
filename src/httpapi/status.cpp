/*
 * Condenses the integration settings into on/off flags and the message store into a small activity
 * block. Both work in two steps, first reading into a plain struct and then formatting it, so a
 * caller can keep a reading and compare it with a later one before building the output.
 */
#include "httpapi/status.h"

#include <chrono>

#include "base/timeutil.h"
#include "integrations/manager.h"
#include "store/store.h"

namespace velmora::httpapi {

using base::Map;
using base::Value;

IntegrationFlags integrationFlags(integrations::IntegrationManager* integrations,
                                  const integrations::IntegrationSettings* collaboration) {
  IntegrationFlags f;
  // Asked on every health check and page: read the few fields, copy nothing.
  auto set = [](const integrations::IntegrationSettings& s, std::string_view key) { return !s.fieldText(key).empty(); };
  // Audio and custom matches need both an address and a key, while the report needs just an
  // address.
  if (integrations) {
    const auto& a = integrations->audio();
    f.audio = set(a, "api_base_url") && set(a, "api_key");
    const auto& c = integrations->custom();
    f.custom = set(c, "api_base_url") && set(c, "api_key");
    f.report = set(integrations->report(), "api_base_url");
  }
  if (!f.custom && collaboration && set(*collaboration, "api_key")) f.custom = true;
  return f;
}

base::Map featureFlags(const IntegrationFlags& f) {
  return Map{{"match_data", true},       {"points", true},           {"tournaments", true},
             {"overlays", true},         {"discord", true},          {"match_analysis", true},
             {"audio_triggers", f.audio}, {"custom_management", f.custom}, {"match_report", f.report}};
}

base::Map featureFlags(integrations::IntegrationManager* integrations,
                       const integrations::IntegrationSettings* collaboration) {
  return featureFlags(integrationFlags(integrations, collaboration));
}

// lastPublish is worked out from the current time at each reading, so its fractions can differ
// even when no message came in between. Without a flow the time fields are unset and are not
// compared.
bool StreamReading::Same(const StreamReading& o) const {
  if (counter != o.counter || flowing != o.flowing) return false;
  if (!flowing) return true;
  return streaming == o.streaming && secondsSinceLast == o.secondsSinceLast &&
         base::UnixSeconds(lastPublish) == base::UnixSeconds(o.lastPublish);
}

// A null store reads like an empty one. The largest duration stands for no age and must be caught
// before the subtraction below. An age of 12.7 s gives streaming with 12 seconds since the last
// message; at exactly 30 s streaming is already false.
StreamReading readStream(const store::Store* store) {
  StreamReading r;
  r.counter = store ? store->Counter("") : 0;
  base::Duration age = store ? store->Age("") : base::Duration::max();
  if (r.counter == 0 || age == base::Duration::max()) return r;
  r.flowing = true;
  r.streaming = age < kFreshMessages;
  r.lastPublish = base::Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  r.secondsSinceLast = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  return r;
}

base::Value streamStatistics(const StreamReading& r) {
  Map out{{"errors", 0}, {"mode", "local"}};
  out["total_messages"] = Value(static_cast<unsigned long long>(r.counter));
  if (!r.flowing) {
    out["streaming"] = false;
    out["last_publish"] = Value();
    out["seconds_since_last"] = Value();
    return out;
  }
  out["streaming"] = r.streaming;
  out["last_publish"] = base::FormatRFC3339(r.lastPublish, base::Zone::Local);
  out["seconds_since_last"] = Value(r.secondsSinceLast);
  return out;
}

base::Value streamStatistics(const store::Store* store) { return streamStatistics(readStream(store)); }

}  // namespace velmora::httpapi
