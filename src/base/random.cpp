/*
 * Wraps OpenSSL's random source and SHA-256, and converts raw bytes to and from text. Both Base64
 * variants share one encoder and one decoder, which differ only in the alphabet and padding passed
 * in. Binary results travel in std::string, so they may contain zero bytes and must be handled by
 * length.
 */
#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace velmora::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();  // without a working random source no token or key is safe; stop at once
  return out;
}

static const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into the alphabet. One
// leftover byte gives two characters and two leftover bytes give three, filled up to four with "="
// when pad is set.
static std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The unsigned cast keeps bytes from 0x80 up from turning negative and spilling ones into the
  // neighbouring bits.
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

static Result<std::string> Decode(std::string_view in, const char* alphabet, bool pad) {
  int map[256];
  for (int& m : map) m = -1;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
  if (pad) {
    if (in.size() % 4 != 0) return Fail(Error("illegal base64 data: bad length"));
    size_t eq = 0;
    while (eq < 2 && eq < in.size() && in[in.size() - 1 - eq] == '=') ++eq;
    // At most two "=" are removed; any other one reaches the loop and is refused, since it is in
    // neither alphabet.
    in.remove_suffix(eq);
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Fail(Error("illegal base64 data: bad length"));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = map[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Error("illegal base64 data: bad character"));
    // Older bits may fall off the top of acc; only the lowest ones, counted by bits, are still
    // needed. For "TQ==", T is 19 and Q is 16, so acc is 1232 with 12 bits: 1232 >> 4 gives 77,
    // "M", and four zero bits remain.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has just one accepted spelling: "TR==" would
  // also give "M" but is refused.
  if (bits && (acc & ((1u << bits) - 1)) != 0) return Fail(Error("illegal base64 data: trailing bits"));
  return out;
}

std::string Base64URL(std::string_view data) { return Encode(data, kURL, false); }
std::string Base64Std(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> DecodeBase64Std(std::string_view text) { return Decode(text, kStd, true); }
Result<std::string> DecodeBase64URL(std::string_view text) { return Decode(text, kURL, false); }

std::string HexEncode(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The high half of byte 6 becomes the version digit 4; the top two bits of byte 8 become 10, so
  // its first hex digit is 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    std::abort();  // out of memory
}
SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void SHA256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string SHA256Stream::Sum() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  // Finalizing ends a context, so it is done on a copy: the stream can take more data and Sum can
  // be called again.
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::base
