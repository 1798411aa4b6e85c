// Exact integers and rationals for the scoring engine.
//
// Point figures are int64, but fractions (ring multipliers, damage per point, caps)
// must be computed exactly and rounded once. Every exact computation is written once
// as a template over an integer type and run first on I128, a checked 128-bit integer
// that only notes overflow; if it overflowed, the same computation is run again on
// BigZ (OpenSSL BIGNUM), which cannot. Typical matches never leave the fast path.
//
// Thread safety: values are plain data; the overflow note and BIGNUM scratch space are
// per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct bignum_st;

namespace velmora::points::exact {

// A finite double's shortest decimal form as digits × 10^exp (digits has at most 17
// decimal digits), e.g. 0.1 = 1 × 10^-1, 1.5 = 15 × 10^-1, 1000 = 1 × 10^3.
struct Decimal {
  int64_t digits = 0;
  int32_t exp = 0;
};
Decimal decimalRatio(double x);

// Checked signed 128-bit integer. Overflow sets a per-thread note (Overflowed) and the
// value becomes meaningless; callers then repeat the computation with BigZ.
class I128 {
 public:
  I128() = default;
  I128(int64_t v) : v_(v) {}  // NOLINT: implicit from int64 like a built-in integer

  static void ResetOverflow();
  static bool Overflowed();
  static I128 Pow10(int k);

  friend I128 operator+(I128 a, I128 b) {
    note(__builtin_add_overflow(a.v_, b.v_, &a.v_));
    return a;
  }
  friend I128 operator-(I128 a, I128 b) {
    note(__builtin_sub_overflow(a.v_, b.v_, &a.v_));
    return a;
  }
  friend I128 operator*(I128 a, I128 b) {
    note(__builtin_mul_overflow(a.v_, b.v_, &a.v_));
    return a;
  }
  // Truncating division and its remainder; the divisor is never 0 here.
  friend I128 operator/(I128 a, I128 b);
  friend I128 operator%(I128 a, I128 b);
  I128 operator-() const { return I128(0) - *this; }
  friend bool operator<(I128 a, I128 b) { return a.v_ < b.v_; }
  friend bool operator==(I128 a, I128 b) { return a.v_ == b.v_; }
  int Sign() const { return v_ > 0 ? 1 : (v_ < 0 ? -1 : 0); }
  bool IsOdd() const { return (v_ & 1) != 0; }
  std::optional<int64_t> ToInt64() const;

 private:
  static void note(bool ovf) {
    if (ovf) [[unlikely]]
      NoteOverflow();
  }
  // The note itself is a thread-local variable of exact.cpp and only code there
  // touches it. Read from another file, g++ 12 with -fsanitize=null tests the
  // variable's address with the flags of an add that the linker then rewrites as a lea
  // (which sets none), and so reports a null pointer that is not there.
  static void NoteOverflow();
  __int128 v_ = 0;
};

// Arbitrary-size signed integer (OpenSSL BIGNUM).
class BigZ {
 public:
  BigZ();
  BigZ(int64_t v);  // NOLINT
  BigZ(const BigZ& o);
  BigZ(BigZ&&) noexcept = default;
  BigZ& operator=(const BigZ& o);
  BigZ& operator=(BigZ&&) noexcept = default;
  ~BigZ();

  static void ResetOverflow() {}
  static bool Overflowed() { return false; }
  static BigZ Pow10(int k);

  friend BigZ operator+(const BigZ& a, const BigZ& b);
  friend BigZ operator-(const BigZ& a, const BigZ& b);
  friend BigZ operator*(const BigZ& a, const BigZ& b);
  friend BigZ operator/(const BigZ& a, const BigZ& b);
  friend BigZ operator%(const BigZ& a, const BigZ& b);
  BigZ operator-() const;
  friend bool operator<(const BigZ& a, const BigZ& b);
  friend bool operator==(const BigZ& a, const BigZ& b);
  int Sign() const;
  bool IsOdd() const;
  std::optional<int64_t> ToInt64() const;
  std::string ToString() const;

 private:
  struct Free {
    void operator()(bignum_st* b) const;
  };
  std::unique_ptr<bignum_st, Free> bn_;
};

template <class Z>
bool operator>(const Z& a, const Z& b) { return b < a; }
template <class Z>
bool operator<=(const Z& a, const Z& b) { return !(b < a); }
template <class Z>
bool operator>=(const Z& a, const Z& b) { return !(a < b); }
template <class Z>
bool operator!=(const Z& a, const Z& b) { return !(a == b); }

// n / d rounded to the nearest integer, halves to the even one (d > 0).
template <class Z>
Z RoundHalfEven(const Z& n, const Z& d) {
  Z q = n / d;
  Z r = n - q * d;
  Z twice = (r.Sign() < 0 ? -r : r) * Z(2);
  if (d < twice || (twice == d && q.IsOdd())) q = n.Sign() < 0 ? q - Z(1) : q + Z(1);
  return q;
}

// The decimal as an exact fraction num / 10^k scaled to a common exponent: returns
// digits × 10^(exp - base), base <= exp.
template <class Z>
Z ScaleDecimal(const Decimal& d, int32_t base) {
  return Z(d.digits) * Z::Pow10(d.exp - base);
}

// A rational with a positive denominator.
template <class Z>
struct Q {
  Z n;
  Z d;
};
template <class Z>
Q<Z> Add(const Q<Z>& a, const Q<Z>& b) {
  if (a.d == b.d) return {a.n + b.n, a.d};
  return {a.n * b.d + b.n * a.d, a.d * b.d};
}
template <class Z>
int Compare(const Q<Z>& a, const Q<Z>& b) {
  Z l = a.n * b.d, r = b.n * a.d;
  return l < r ? -1 : (r < l ? 1 : 0);
}

}  // namespace velmora::points::exact
