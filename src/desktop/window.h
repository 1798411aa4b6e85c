// The dashboard's application window and the default browser.
//
// The program shows its dashboard in a browser window of its own: a Chromium-family
// browser found on PATH, started in "--app=" mode with a private profile folder of
// ours. When no such browser can be started the dashboard opens in the default
// browser (xdg-open). At shutdown, and before a new window opens, the browser that
// holds our profile is closed: only the process that the profile's "SingletonLock"
// names on this host, and only after its command line shows our own profile folder —
// never a process found by its name.
//
// Plain functions without state of their own; any thread may call them at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace velmora::desktop {

// The end of a started browser process, posted once: an error when it ended with a
// non-zero status or by a signal, else nothing.
using BrowserResult = std::shared_ptr<base::Channel<std::optional<base::Error>>>;

// The address when it is a loopback HTTP address (scheme "http", host "127.0.0.1" or
// "localhost"), fragment included; else "dashboard URL is not a local HTTP URL".
base::Result<std::string> localDashboardURL(std::string_view address);

// The first Chromium-family browser on PATH (absolute PATH entries only), else
// "no Chromium-family browser was found".
base::Result<std::string> findBrowser();

// The browser's arguments for a window at address on profile.
std::vector<std::string> appWindowArguments(const std::string& address, const std::filesystem::path& profile);

// A browser process started for the window: its process id and its end.
struct AppWindow {
  int pid = 0;
  BrowserResult ended;
};

// Starts the browser with the window at address on profile (created with mode 0700).
base::Result<AppWindow> OpenAppWindow(std::string_view address, const std::filesystem::path& profile);

// Hands address to the default browser; only a failure to start the hand-over counts.
base::Status OpenURL(std::string_view address);

// What closing the windows of a profile did.
struct CloseResult {
  int processes = 0;               // how many processes held the profile
  std::optional<base::Error> err;  // why they could not all be closed
};

// Closes the browser that holds profile: SIGTERM, then SIGKILL when it has not ended
// within grace, and waits for its end. The processes in started (browsers we started
// ourselves, which may not have taken the profile's lock yet) are closed the same way
// when they are still running with our profile on their command line. An empty
// profile or one that nobody holds gives 0 at once.
CloseResult CloseAppWindows(const std::filesystem::path& profile,
                            std::chrono::milliseconds grace = std::chrono::seconds(5),
                            std::span<const int> started = {});

// Whether a graphical display is there to show a window on (DISPLAY or
// WAYLAND_DISPLAY set).
bool HasDisplay();

}  // namespace velmora::desktop
