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
// SHA-256 of data given piece by piece (a large file or a download in one pass).
// One object per stream; not shared between threads.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::string_view data);
  // The digest of everything given so far (32 raw bytes).
  std::string Sum();

 private:
  void* ctx_;
};
// The one comparison of secrets: every byte of equal-length texts is compared, so the
// time taken does not tell how much matched; false at once when the lengths differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmora::base
