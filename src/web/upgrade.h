// How a handler takes its request's connection over as a WebSocket: the session
// puts a hook into the Request, and Reply::AcceptWebSocket calls it. Inside the
// transport only.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "web/websocket.h"

namespace velmora::web {

struct UpgradeHook {
  std::function<base::Result<std::shared_ptr<WebSocketConn>>(const WebSocketOptions&)> accept;
};

}  // namespace velmora::web
