// showMessage: the program's message box. The program was made for a desktop where a
// modal box tells the operator about a failed start or a settings problem; here the
// box is a stand-in that writes the title and text as one record on standard error
// (and into the application log when one is given). It never waits for anyone, so a
// headless run is never held up. Thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/logger.h"

namespace velmora::desktop {

// Message box flags, as the Windows message box knows them.
inline constexpr unsigned MB_OK = 0x00000000;
inline constexpr unsigned MB_ICONERROR = 0x00000010;
inline constexpr unsigned MB_ICONWARNING = 0x00000030;

// Shows title and text. A title or text holding a zero character cannot be shown and
// gives an error. flags choose the level: MB_ICONERROR (0x10) an error, MB_ICONWARNING
// (0x30) a warning, anything else a plain message.
base::Status showMessage(std::string_view title, std::string_view text, unsigned flags,
                         const base::LoggerPtr& log = nullptr);

}  // namespace velmora::desktop
