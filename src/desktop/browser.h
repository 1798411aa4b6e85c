// Opening a link in the operator's default browser.
//
// The desktop's own opener (xdg-open) stands in for the system's URL handler.
// Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::desktop {

// Starts the default browser on an http(s) URL with a host, without waiting; a bad
// URL gives "ログインURLが不正です".
base::Status openBrowserURL(std::string_view url);
// The launcher openBrowserURL uses (tests replace it; nullptr restores the default,
// which starts xdg-open).
void SetBrowserLauncherForTesting(std::function<base::Status(const std::string&)> launcher);

}  // namespace velmora::desktop
