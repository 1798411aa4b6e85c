// Starting another program detached from this one: the browser window, a restarted
// Velmora, an installer. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::desktop {

// Starts program (an absolute path) with args in a session of its own, with no
// terminal streams and the default signal mask and handlers (ours blocks the shutdown
// signals, which a child must not inherit), working in dir ("" keeps ours). Not waited
// for; gives the process id.
base::Result<pid_t> startDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir);

}  // namespace velmora::desktop
