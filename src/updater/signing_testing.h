// Release signing for tests: an Ed25519 key pair made by the test signs release
// records as the maker would. Header-only, for test binaries only.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/random.h"
#include "base/value.h"
#include "updater/updater.h"

namespace velmora::updater::testing {

// An Ed25519 key pair made for the test: it signs releases as the maker would.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  std::string PublicBase64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base::Base64Std(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string Sign(std::string_view message) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return base::Base64Std(std::string_view(reinterpret_cast<char*>(sig), len));
  }

 private:
  EVP_PKEY* key_;
};

inline std::string Digest(std::string_view data) { return base::HexEncode(base::SHA256(data)); }

// A release record for content, signed by key.
inline base::Map Release(const SigningKey& key, std::string_view content, std::string version = "2.1.0") {
  std::string digest = Digest(content);
  base::Map r{{"app_id", "Velmora"},  {"channel", "stable"}, {"version", version},
              {"sha256", digest},     {"id", "rel 7"},       {"file_name", "VelmoraSetup.exe"}};
  r["signature_ed25519"] = key.Sign(*signatureMessage(digest, r));
  return r;
}

}  // namespace velmora::updater::testing
