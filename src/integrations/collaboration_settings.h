// The collaboration settings: which collaboration service and custom this PC is
// connected to, with which key, and what was applied here. Calls to the service go
// through IntegrationManager::collaborationRequest; other features ask
// scopedCustomConfig whether a custom is reached through the service.
//
// Thread-safe like IntegrationSettings.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/logger.h"
#include "base/value.h"
#include "integrations/settings.h"

namespace velmora::integrations {

// Every collaboration key begins with this text (lower-case letters and "_").
inline constexpr std::string_view kCollaborationKeyPrefix = "vmcolab_";

// The defaults of "collaboration_settings.json": a new random "device_id", empty
// "api_base_url", "api_key" and "custom_name", "revision" 0.
base::Map collaborationDefaults();

// Loads "collaboration_settings.json" of the configuration folder with recovery (the
// external-API flag set, "api_key" secret). A missing file is written at once, so the
// device id drawn on the first start stays.
std::unique_ptr<IntegrationSettings> newCollaborationSettings(base::LoggerPtr logger,
                                                              const std::filesystem::path& config_dir);

// The unmasked collaboration settings when a key is set and, for a non-empty name,
// the connected custom is exactly that name; otherwise none. Asked with an empty
// name it tells whether this PC is connected to the collaboration service at all.
std::optional<base::Map> scopedCustomConfig(const IntegrationSettings* collaboration, std::string_view custom_name);

}  // namespace velmora::integrations
