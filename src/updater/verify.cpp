// The checks of a release record and of an installer file: identity, version order,
// digest and the Ed25519 signature of the maker.
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <array>
#include <memory>

#include "appconfig/version.h"
#include "base/convert.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "updater/updater.h"

#ifndef VELMORA_UPDATE_SERVICE_URL
#define VELMORA_UPDATE_SERVICE_URL ""
#endif
#ifndef VELMORA_UPDATE_SIGNING_KEY
#define VELMORA_UPDATE_SIGNING_KEY ""
#endif

namespace velmora::updater {

namespace {

// Compared exactly, case included. This and the channel are also written into the signed text, so
// changing either makes existing signatures fail.
constexpr const char* kAppID = "Velmora";
constexpr const char* kChannel = "stable";

// An unset variable and one holding only spaces both give the fallback, so a blank setting cannot
// hide the build's value.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && !base::TrimSpace(v).empty()) return base::TrimSpace(v);
  return base::TrimSpace(fallback);
}

}  // namespace

bool validDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Error SignatureError(std::string message) { return base::Error(ErrSignature, std::move(message)); }

Settings CurrentSettings() {
  Settings s{EnvOr("HOLLOWFALL_UPDATE_SERVICE_URL", VELMORA_UPDATE_SERVICE_URL),
             EnvOr("HOLLOWFALL_UPDATE_SIGNING_KEY", VELMORA_UPDATE_SIGNING_KEY)};
  while (!s.ServiceURL.empty() && s.ServiceURL.back() == '/') s.ServiceURL.pop_back();
  return s;
}


bool validVersion(std::string_view v) {
  // Two to four groups of decimal digits separated by dots. Compiled once.
  static const RE2 pattern(R"(^[0-9]+(?:\.[0-9]+){1,3}$)", RE2::Latin1);
  return RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), pattern);
}

// RequireNewer and signatureMessage both take the version from here, so the version compared and
// the version signed are the same trimmed text.
base::Result<std::string> identity(const base::Map& release) {
  if (base::TrimSpace(base::textMember(release, "app_id")) != kAppID)
    return base::Fail(SignatureError("更新情報のアプリIDが一致しません。"));
  if (base::ToLowerUnicode(base::TrimSpace(base::textMember(release, "channel"))) != kChannel)
    return base::Fail(SignatureError("更新情報の配布チャネルが一致しません。"));
  std::string version = base::TrimSpace(base::textMember(release, "version"));
  if (!validVersion(version)) return base::Fail(SignatureError("更新情報のバージョン形式が不正です。"));
  return version;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<std::string> split = base::Split(v, ".");
    std::array<int64_t, 4> out{};
    // Missing parts keep the array's zero and a part that does not parse becomes 0: "2.0.19" gives
    // {2, 0, 19, 0} and "dev" gives {0, 0, 0, 0}.
    for (size_t i = 0; i < out.size() && i < split.size(); ++i) out[i] = base::ParseInt64(split[i]).value_or(0);
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

base::Status RequireNewer(const base::Map& release) {
  auto version = identity(release);
  if (!version) return base::Fail(version.error());
  std::string current = appconfig::Current();
  if (!validVersion(current)) return base::Fail(SignatureError("現在のアプリバージョン形式が不正です。"));
  if (compareVersions(*version, current) != 1)
    return base::Fail(SignatureError("現在と同じ、または古いバージョンへの更新は安全のため拒否しました。"));
  return {};
}

// Signer and verifier must build this text alike, byte for byte; it has no final newline. App id
// and channel come from the constants, so a record's " Stable " still yields "stable".
base::Result<std::string> signatureMessage(std::string_view digest, const base::Map& release) {
  std::string d = base::ToLower(base::TrimSpace(digest));
  if (!validDigest(d)) return base::Fail(SignatureError("更新ファイルのSHA256が不正です。"));
  auto version = identity(release);
  if (!version) return base::Fail(version.error());
  return fmt::format("Velmora update signature v2\napp_id:{}\nchannel:{}\nversion:{}\nsha256:{}", kAppID,
                     kChannel, *version, d);
}

base::Result<std::string> decodeExact(std::string_view text, size_t length, std::string_view label) {
  auto decoded = base::DecodeBase64Std(base::TrimSpace(text));
  if (!decoded) return base::Fail(SignatureError(fmt::format("{}の形式が不正です。", label)));
  // Counted on the decoded bytes, not on the text: a 64-byte signature takes 88 Base64 characters.
  if (decoded->size() != length) return base::Fail(SignatureError(fmt::format("{}の長さが不正です。", label)));
  return *decoded;
}

// The first failure decides the message: a malformed record is reported before a bad key, and a
// bad key before a missing signature.
base::Status VerifyDigest(std::string_view digest, const base::Map& release) {
  auto message = signatureMessage(digest, release);
  if (!message) return base::Fail(message.error());
  auto key = decodeExact(CurrentSettings().SigningKey, 32, "更新署名公開鍵");
  if (!key) return base::Fail(key.error());
  std::string signature = base::TrimSpace(base::textMember(release, "signature_ed25519"));
  if (signature.empty())
    return base::Fail(SignatureError(
        "更新情報にデジタル署名がありません。安全のため自動実行を中止しました。公式配布元から手動で更新してください。"));
  auto sig = decodeExact(signature, 64, "更新ファイルのデジタル署名");
  if (!sig) return base::Fail(sig.error());

  // A plain Ed25519 check: no context and no pre-hashing, the whole message given.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The && chain keeps a null key or context out of the OpenSSL calls. Results are compared with 1
  // because a verify call can also return a negative value on error, which would count as true.
  bool ok = pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(message->data()), message->size()) == 1;
  if (!ok)
    return base::Fail(
        SignatureError("更新ファイルのデジタル署名を確認できません。安全のため自動実行を中止しました。"));
  return {};
}

base::Result<std::string> VerifyFile(const std::filesystem::path& path, const base::Map& release) {
  if (auto st = RequireNewer(release); !st) return base::Fail(st.error());
  auto unreadable = [](const base::Error& e) {
    return base::Fail(SignatureError("更新ファイルを検証できません: " + e.Text()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(base::ErrnoError("open", path, errno));
  base::SHA256Stream hash;
  // Reading in 64 KiB pieces keeps memory use constant, whatever the installer's size.
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's code is saved first.
      int e = errno;
      ::close(fd);
      return unreadable(base::ErrnoError("read", path, e));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  std::string digest = base::HexEncode(hash.Sum());
  // The record may give its digest in upper case or with spaces around it; the computed one is
  // lower case.
  if (digest != base::ToLower(base::TrimSpace(base::textMember(release, "sha256"))))
    return base::Fail(SignatureError("更新ファイルのハッシュ検証に失敗しました。"));
  // The digest computed from the file goes into the signature check, so the signature is tested
  // against the bytes that were read.
  if (auto st = VerifyDigest(digest, release); !st) return base::Fail(st.error());
  return digest;
}

}  // namespace velmora::updater
