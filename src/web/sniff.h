// The content type of a reply whose handler named none, read from the first bytes
// of the body.
#pragma once

#include <string>
#include <string_view>

namespace velmora::web {

// A few signatures (HTML, PDF and the common image formats) by their leading bytes;
// otherwise text without control characters is plain text and the rest opaque bytes.
std::string ContentSniff(std::string_view body);

}  // namespace velmora::web
