/*
 * Reduces the operator's request to one flag, assign_vc for "start" and restore_vc for other
 * actions, with true as the default.
 */
#include "integrations/custom.h"

#include "base/convert.h"

namespace velmora::integrations {

using base::Map;

Map customServiceBody(std::string_view action, const Map& request) {
  if (action == "start") return Map{{"assign_vc", base::booleanDefault(base::member(request, "assign_vc"), true)}};
  return Map{{"restore_vc", base::booleanDefault(base::member(request, "restore_vc"), true)}};
}

}  // namespace velmora::integrations
