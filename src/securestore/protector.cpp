/*
 * Seals short secrets with AES-256-GCM under a random key kept in a file of the user's own. Seal
 * and Open both fetch the key through ReadKey, which may create the file for Seal only, and then
 * hand it to SealWithKey or OpenWithKey, which must agree byte for byte on the blob layout.
 * Callers reach the protector through CurrentProtector, which builds the default one on first use
 * and shares it under a mutex until SetProtector swaps it.
 */
#include "securestore/protector.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"

namespace velmora::securestore {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// Sizes in bytes. A blob is version, nonce, ciphertext, tag, so it is 1 + 12 + 16 = 29 bytes
// longer than its plain text: a 5-byte secret seals to 34 bytes.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The first byte of every blob names its layout, so that another layout can follow
// without guessing.
constexpr char kBlobVersion = 1;

// A HOME that is set but empty counts as unset, and the password database is asked instead.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Frees the context on every return path, including the early failures; freeing a null context is
// harmless.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The key must be exactly kKeySize bytes, because OpenSSL takes a bare pointer and reads 32 bytes
// from it; ReadKey checks this.
Result<std::string> SealWithKey(const std::string& key, std::string_view plain) {
  // GCM needs a different nonce for every message under one key, so each call draws a new one and
  // stores it in the blob for OpenWithKey.
  std::string nonce = base::RandomBytes(kNonceSize);
  CipherCtx c;
  if (!c.ctx) return base::Fail("cipher context unavailable");
  std::string out;
  out.push_back(kBlobVersion);
  out += nonce;
  out.resize(1 + kNonceSize + plain.size());
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceSize);
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The update with a null output feeds kEntropy in as associated data, which
  // must come before the text. The last update overwrites len, leaving the count of ciphertext
  // bytes.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kEntropy.data()),
                        static_cast<int>(kEntropy.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return base::Fail("encryption failed");
  int tail = 0;
  // GCM adds no padding, so this writes no further bytes and the buffer sized to the plain text is
  // enough. The tag can be read only after this step.
  if (EVP_EncryptFinal_ex(c.ctx, dst + len, &tail) != 1) return base::Fail("encryption failed");
  unsigned char tag[kTagSize];
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return base::Fail("encryption failed");
  out.append(reinterpret_cast<const char*>(tag), kTagSize);
  return out;
}

Result<std::string> OpenWithKey(const std::string& key, std::string_view blob) {
  // The shortest valid blob is 29 bytes, an empty text. The check also keeps the subtraction for
  // the body below from wrapping around: 34 bytes give a body of 34 - 13 - 16 = 5.
  if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kBlobVersion)
    return base::Fail("sealed data is malformed");
  std::string_view nonce = blob.substr(1, kNonceSize);
  std::string_view body = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  // Copied because the OpenSSL control call takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - kTagSize));
  CipherCtx c;
  if (!c.ctx) return base::Fail("cipher context unavailable");
  std::string out(body.size(), '\0');
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kEntropy.data()),
                        static_cast<int>(kEntropy.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, dst, &len, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return base::Fail("decryption failed");
  int tail = 0;
  // The tag is compared here, so the bytes in out are unverified until this succeeds and must not
  // be returned before. A wrong key, other associated data or a changed byte all end in this one
  // error.
  if (EVP_DecryptFinal_ex(c.ctx, dst + len, &tail) != 1)
    return base::Fail("sealed data does not open with this user's key");
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

class UserKeyProtector final : public DataProtector {
 public:
  explicit UserKeyProtector(fs::path key_path) : fixed_path_(std::move(key_path)) {}

  Result<std::string> Seal(std::string_view plain) override {
    auto key = ReadKey(/*create=*/true);
    if (!key) return base::Fail(key.error());
    return SealWithKey(*key, plain);
  }

  Result<std::string> Open(std::string_view blob) override {
    auto key = ReadKey(/*create=*/false);
    if (!key) return base::Fail(key.error());
    return OpenWithKey(*key, blob);
  }

 private:
  fs::path KeyPath() const {
    if (!fixed_path_.empty()) return fixed_path_;
    return DefaultKeyDir() / "settings.key";
  }

  // Reads the key; with create, makes it when it does not exist yet. Creation links
  // a finished file into place, so two processes racing to create it agree on one key.
  Result<std::string> ReadKey(bool create) {
    // Looked up on each call, so a changed environment takes effect when no fixed path was given.
    fs::path path = KeyPath();
    if (path.empty()) return base::Fail("no folder for the data-protection key");
    std::error_code ec;
    if (create && !fs::exists(path, ec)) {
      std::lock_guard lk(create_mu_);
      if (auto st = base::EnsureDir(path.parent_path()); !st) return base::Fail(st.error());
      auto st = base::WriteFileNew(path, base::RandomBytes(kKeySize), 0600);
      // Losing the race to another creator is not an error: the read below then picks up the
      // winner's key.
      if (!st && !st.error().Is(base::ErrFileExists)) return base::Fail(st.error());
    }
    // Read back from disk even just after creation, so the key in use is the one in the file and
    // not merely the one generated here.
    auto data = base::ReadFile(path);
    if (!data) return base::Fail(data.error());
    if (data->size() != kKeySize)
      return base::Fail(base::Errorf("data-protection key {} is damaged", path.string()));
    return *data;
  }

  fs::path fixed_path_;
  // Serializes key creation among threads sharing this object; other processes are handled by the
  // create-only write.
  std::mutex create_mu_;
};

// Guards g_protector.
std::mutex g_mu;
std::shared_ptr<DataProtector> g_protector;

}  // namespace

fs::path DefaultKeyDir() {
  std::string state = base::TrimSpace(std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "");
  fs::path base_dir;
  // A relative XDG_STATE_HOME is ignored, since it would move the key with the working directory:
  // "state" falls back to the home folder, while "/var/s" gives "/var/s/velmora".
  if (!state.empty() && fs::path(state).is_absolute()) {
    base_dir = state;
  } else {
    std::string home = HomeDir();
    if (home.empty()) return {};
    base_dir = fs::path(home) / ".local" / "state";
  }
  return base_dir / "velmora";
}

std::shared_ptr<DataProtector> NewUserKeyProtector(fs::path key_path) {
  return std::make_shared<UserKeyProtector>(std::move(key_path));
}

// Returns a shared reference, so a caller in the middle of a call keeps its protector alive even
// if SetProtector replaces it.
std::shared_ptr<DataProtector> CurrentProtector() {
  std::lock_guard lk(g_mu);
  if (!g_protector) g_protector = NewUserKeyProtector();
  return g_protector;
}

void SetProtector(std::shared_ptr<DataProtector> p) {
  std::lock_guard lk(g_mu);
  // Storing nullptr is enough to restore the default, because the next CurrentProtector call finds
  // it empty and builds a new one.
  g_protector = std::move(p);
}

}  // namespace velmora::securestore
