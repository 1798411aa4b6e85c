/*
 * Provides checked 128-bit arithmetic, the same operations on OpenSSL BIGNUMs, and the split of a
 * double into decimal digits and an exponent. An I128 computation calls ResetOverflow, runs to its
 * end and then asks Overflowed whether the result counts. Division and powers that cannot be
 * represented set that note and return zero, so the rest of the computation can run on without
 * undefined behaviour. BigZ has no such limit and returns a new value from each operation.
 */
#include "points/exact.h"

#include <openssl/bn.h>

#include <charconv>
#include <cstdlib>

namespace velmora::points::exact {

namespace {

// The overflow note of this thread (see I128).
thread_local bool overflowNote = false;

}  // namespace

// The note is sticky: later operations that succeed do not clear it, so one check at the end
// covers a whole computation.
void I128::ResetOverflow() { overflowNote = false; }
bool I128::Overflowed() { return overflowNote; }
void I128::NoteOverflow() { overflowNote = true; }

Decimal decimalRatio(double x) {
  // The shortest text that reads back as x, in scientific form: "-1.2345e+02".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    // from_chars rejects a leading plus sign, though it accepts a minus.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
  }
  int64_t digits = 0;
  int fraction = 0;
  bool afterPoint = false;
  for (char c : mant) {
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    digits = digits * 10 + (c - '0');
    if (afterPoint) ++fraction;
  }
  // Each digit after the point lowers the exponent by one: 123.45 prints as 1.2345e+02, giving
  // digits 12345, four fraction digits and exponent 2 - 4 = -2.
  Decimal d{negative ? -digits : digits, static_cast<int32_t>(exp10 - fraction)};
  if (d.digits == 0) d.exp = 0;
  return d;
}

I128 operator/(I128 a, I128 b) {
  // A zero divisor only arises from a value that already overflowed (Pow10).
  if (b.v_ == 0) {
    overflowNote = true;
    return I128();
  }
  // The lowest value divided by -1 would be 2^127, one more than the type can hold.
  if (b.v_ == -1 && a.v_ == static_cast<__int128>(static_cast<unsigned __int128>(1) << 127)) {
    overflowNote = true;
    return I128();
  }
  a.v_ /= b.v_;
  return a;
}

I128 operator%(I128 a, I128 b) {
  if (b.v_ == 0) {
    overflowNote = true;
    return I128();
  }
  // The remainder by -1 is always 0. Returning it directly avoids the undefined case of the lowest
  // value and needs no overflow note.
  if (b.v_ == -1) return I128();
  a.v_ %= b.v_;
  return a;
}

I128 I128::Pow10(int k) {
  // 10^38 is the largest power of ten below 2^127, about 1.7 × 10^38, so the loop can multiply
  // without checks.
  if (k < 0 || k > 38) {
    overflowNote = true;
    return I128();
  }
  I128 r;
  r.v_ = 1;
  for (int i = 0; i < k; ++i) r.v_ *= 10;
  return r;
}

std::optional<int64_t> I128::ToInt64() const {
  if (v_ < INT64_MIN || v_ > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(v_);
}

namespace {

BN_CTX* ctx() {
  // One scratch context serves all BigZ operations of a thread and is freed when the thread ends.
  struct Holder {
    BN_CTX* c = BN_CTX_new();
    ~Holder() { BN_CTX_free(c); }
  };
  thread_local Holder h;
  return h.c;
}

}  // namespace

void BigZ::Free::operator()(bignum_st* b) const { BN_free(b); }

BigZ::BigZ() : bn_(BN_new()) {}

BigZ::BigZ(int64_t v) : bn_(BN_new()) {
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not fit
  // int64_t.
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  BN_set_word(bn_.get(), mag);
  if (v < 0) BN_set_negative(bn_.get(), 1);
}

BigZ::BigZ(const BigZ& o) : bn_(BN_dup(o.bn_.get())) {}

BigZ& BigZ::operator=(const BigZ& o) {
  if (this != &o) bn_.reset(BN_dup(o.bn_.get()));
  return *this;
}

BigZ::~BigZ() = default;

BigZ BigZ::Pow10(int k) {
  BigZ r(1);
  // A negative k gives 1 here, not a fraction, so ScaleDecimal needs base <= exp.
  if (k <= 0) return r;
  BigZ ten(10), e(k);
  BN_exp(r.bn_.get(), ten.bn_.get(), e.bn_.get(), ctx());
  return r;
}

BigZ operator+(const BigZ& a, const BigZ& b) {
  BigZ r;
  BN_add(r.bn_.get(), a.bn_.get(), b.bn_.get());
  return r;
}
BigZ operator-(const BigZ& a, const BigZ& b) {
  BigZ r;
  BN_sub(r.bn_.get(), a.bn_.get(), b.bn_.get());
  return r;
}
BigZ operator*(const BigZ& a, const BigZ& b) {
  BigZ r;
  BN_mul(r.bn_.get(), a.bn_.get(), b.bn_.get(), ctx());
  return r;
}
// BN_div truncates toward zero; the remainder takes the dividend's sign.
BigZ operator/(const BigZ& a, const BigZ& b) {
  BigZ q;
  BN_div(q.bn_.get(), nullptr, a.bn_.get(), b.bn_.get(), ctx());
  return q;
}
BigZ operator%(const BigZ& a, const BigZ& b) {
  BigZ r;
  BN_div(nullptr, r.bn_.get(), a.bn_.get(), b.bn_.get(), ctx());
  return r;
}
BigZ BigZ::operator-() const {
  BigZ r(*this);
  if (!BN_is_zero(r.bn_.get())) BN_set_negative(r.bn_.get(), !BN_is_negative(r.bn_.get()));
  return r;
}
bool operator<(const BigZ& a, const BigZ& b) { return BN_cmp(a.bn_.get(), b.bn_.get()) < 0; }
bool operator==(const BigZ& a, const BigZ& b) { return BN_cmp(a.bn_.get(), b.bn_.get()) == 0; }
int BigZ::Sign() const {
  if (BN_is_zero(bn_.get())) return 0;
  return BN_is_negative(bn_.get()) ? -1 : 1;
}
bool BigZ::IsOdd() const { return BN_is_odd(bn_.get()); }

std::optional<int64_t> BigZ::ToInt64() const {
  int bits = BN_num_bits(bn_.get());
  // BN_get_word cannot return more than one word, so larger values are refused first. The negative
  // side reaches one further: -2^63 converts, 2^63 does not.
  if (bits > 64) return std::nullopt;
  uint64_t mag = BN_get_word(bn_.get());
  if (BN_is_negative(bn_.get())) {
    if (mag > (static_cast<uint64_t>(1) << 63)) return std::nullopt;
    return static_cast<int64_t>(~mag + 1);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::string BigZ::ToString() const {
  char* s = BN_bn2dec(bn_.get());
  std::string out = s ? s : "";
  OPENSSL_free(s);
  return out;
}

}  // namespace velmora::points::exact
