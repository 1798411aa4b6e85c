// The files carried inside the program: config_defaults/, templates/, static/ and the
// compiled game protocol descriptor set "proto/events.pb". Paths use "/" and no
// leading slash ("templates/index.html").
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace velmora::base {

std::optional<std::string_view> Asset(std::string_view path);
// Paths that begin with prefix, in byte order.
std::vector<std::string_view> AssetPaths(std::string_view prefix);

}  // namespace velmora::base
