// The transport's request and reply, as the handlers of this package name them.
#pragma once

#include "web/http.h"

namespace velmora::httpapi {

using web::HandlerFunc;
using web::Headers;
using web::Reply;
using web::Request;

}  // namespace velmora::httpapi
