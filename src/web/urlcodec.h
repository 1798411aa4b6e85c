// Percent-encoding of URL paths and query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::web {

// The pairs of a query string as browsers send it ("+" is a space, %XX escapes).
// Empty pairs and pairs holding ";" or an escape that does not decode are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Decodes %XX escapes (and "+" as space when plus_is_space); nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);
// Escapes a path for use in a URL (keeps "/").
std::string EscapePath(std::string_view s);

}  // namespace velmora::web
