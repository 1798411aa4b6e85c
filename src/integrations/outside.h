// The shapes that every call to an outside service shares: the reply of one call and
// the call itself as a function, so the logic here never needs to know which client
// or settings store makes it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "externalapi/http_client.h"

namespace velmora::integrations {

// The result of one outside call (the reply object, the HTTP status, the error).
using ExternalReply = externalapi::ExternalReply;

// One JSON call to a service whose address and credentials the caller has bound.
using OutsideCall = std::function<ExternalReply(const base::Context& ctx, std::string_view method,
                                                std::string_view path, const std::optional<base::Value>& body)>;

// Waits the span unless background work stops first: true after the full span.
using BackgroundWait = std::function<bool(base::Duration span)>;

}  // namespace velmora::integrations
