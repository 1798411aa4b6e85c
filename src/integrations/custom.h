// Custom actions: what starting, stopping or completing a custom sends, and the
// collaboration seam through which a custom shared with other operators is reached.
//
// CustomCollaboration is the one place the custom routes ask about the collaboration:
// whether a custom (or, asked without a name, any custom) goes through the
// collaboration service, the call through that service, and the checks before the
// shared custom is started. With no collaboration key set, scoped() gives none and
// startGuard() lets every start go on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/value.h"
#include "integrations/outside.h"

namespace velmora::integrations {

// Why a start of the shared custom is held back: either the conflict reply (409 and
// its body) or a failed call to the collaboration service (answered like every
// failed outside call).
struct StartRefusal {
  std::optional<base::Map> conflict;
  std::optional<ExternalReply> failedCall;
};

class CustomCollaboration {
 public:
  virtual ~CustomCollaboration() = default;
  // The collaboration configuration when `custom` is the connected custom (asked with
  // "": when a collaboration key is set at all); none otherwise.
  virtual std::optional<base::Map> scoped(std::string_view custom) const = 0;
  // One call to the collaboration service under that configuration.
  virtual ExternalReply request(const base::Context& ctx, const base::Map& config, std::string_view method,
                                std::string_view path, const std::optional<base::Value>& body) = 0;
  // The checks before `custom` is started; none when the start may go on.
  virtual std::optional<StartRefusal> startGuard(const base::Context& ctx, std::string_view custom) = 0;
};

// The body sent to the service for an action ("start", "stop", "complete") from the
// operator's optional request body.
base::Map customServiceBody(std::string_view action, const base::Map& request);

}  // namespace velmora::integrations
