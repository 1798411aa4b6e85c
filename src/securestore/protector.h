// Data protection: seals a settings secret so that only the current user on this
// machine can open it again.
//
// The program was designed around the Windows data-protection service; on Linux a
// per-user random key stands in for it. The key lives in the user's own state folder
// ($XDG_STATE_HOME/velmora/, default ~/.local/state/velmora/), never in the data folder,
// so a data folder copied to another user or PC carries secrets that no longer open.
// Seal uses AES-256-GCM with the program's fixed entropy text as associated data.
//
// Every implementation is thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::securestore {

// The fixed application text bound into every sealed blob: a blob sealed with
// another text does not open.
inline constexpr std::string_view kEntropy = "Velmora.SecureSettings.v1.e29";
static_assert(kEntropy.size() == 29);

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // Seals plain bytes into an opaque blob.
  virtual base::Result<std::string> Seal(std::string_view plain) = 0;
  // Opens a blob made by Seal; fails for a foreign, damaged or tampered blob.
  virtual base::Result<std::string> Open(std::string_view blob) = 0;
};

// The per-user key folder: $XDG_STATE_HOME/velmora, else ~/.local/state/velmora.
std::filesystem::path DefaultKeyDir();

// The Linux stand-in. The key file (32 random bytes, mode 0600, in a folder of mode
// 0700) is created by the first Seal when missing and read again on every call, so a
// key that disappears makes Open fail instead of quietly using a new key.
// An empty key_path means the file "settings.key" in DefaultKeyDir(), looked up per call.
std::shared_ptr<DataProtector> NewUserKeyProtector(std::filesystem::path key_path = {});

// The protector that Protect and Unprotect use (the per-user key by default).
std::shared_ptr<DataProtector> CurrentProtector();
// Replaces it (tests); nullptr restores the default.
void SetProtector(std::shared_ptr<DataProtector> p);

}  // namespace velmora::securestore
