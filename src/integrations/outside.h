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

namespace velmora::integrations {

// The result of one outside call: the reply object (none when nothing usable came
// back), the HTTP status (0 when no reply was received) and the error.
struct ExternalReply {
  std::optional<base::Map> object;
  int status = 0;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
  // The reply object, or an empty map.
  base::Map body() const { return object.value_or(base::Map{}); }
};

// One JSON call to a service whose address and credentials the caller has bound.
using OutsideCall = std::function<ExternalReply(const base::Context& ctx, std::string_view method,
                                                std::string_view path, const std::optional<base::Value>& body)>;

// Waits the span unless background work stops first: true after the full span.
using BackgroundWait = std::function<bool(base::Duration span)>;

}  // namespace velmora::integrations
