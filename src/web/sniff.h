// The one content sniffer: the content type of a reply whose handler named none, and
// of a served file whose extension says nothing, read from the first bytes.
#pragma once

#include <string>
#include <string_view>

namespace velmora::web {

// A few signatures (HTML, PDF and the common image formats) by their leading bytes;
// otherwise text without control characters is plain text and the rest opaque bytes.
std::string ContentSniff(std::string_view body);

}  // namespace velmora::web
