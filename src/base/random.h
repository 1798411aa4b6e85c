// Cryptographic randomness and the encodings built on it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// n random bytes from the system's cryptographic source.
std::string RandomBytes(size_t n);
// URL-safe Base64 without padding (RFC 4648 §5, "raw").
std::string Base64URL(std::string_view data);
// Standard Base64 with padding.
std::string Base64Std(std::string_view data);
Result<std::string> DecodeBase64Std(std::string_view text);
Result<std::string> DecodeBase64URL(std::string_view text);
// A random UUID of version 4, lower-case with hyphens.
std::string NewUUID();
// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
// SHA-256 of data (32 raw bytes).
std::string SHA256(std::string_view data);
// Constant-time comparison of equal-length texts (false when lengths differ).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmora::base
