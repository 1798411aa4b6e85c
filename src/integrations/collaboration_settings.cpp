/*
 * Sets up the stored connection to the collaboration service and answers whether a custom is
 * reached through it. The answer is taken from a fresh snapshot at each call, so a changed key or
 * name counts from the next call.
 */
#include "integrations/collaboration_settings.h"

#include "base/random.h"
#include "base/convert.h"
#include "base/files.h"

namespace velmora::integrations {

namespace fs = std::filesystem;
using base::Map;
using base::Value;
using base::member;
using base::textOrEmpty;

Map collaborationDefaults() {
  return Map{{"device_id", base::NewUUID()},
             {"api_base_url", ""},
             {"api_key", ""},
             {"custom_name", ""},
             {"revision", 0}};
}

std::unique_ptr<IntegrationSettings> newCollaborationSettings(base::LoggerPtr logger, const fs::path& config_dir) {
  return newIntegrationSettings(std::move(logger), config_dir / "collaboration_settings.json", collaborationDefaults(),
                                true, {"api_key"});
}

// The key is checked before the name: without one the result is none, even when "custom_name"
// matches.
std::optional<Map> scopedCustomConfig(const IntegrationSettings* collaboration, std::string_view custom_name) {
  if (!collaboration) return std::nullopt;
  Map settings = collaboration->snapshot(false);
  if (textOrEmpty(member(settings, "api_key")).empty()) return std::nullopt;
  if (!custom_name.empty() && base::textMember(settings, "custom_name") != custom_name) return std::nullopt;
  return settings;
}

}  // namespace velmora::integrations
