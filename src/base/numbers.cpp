#include "base/numbers.h"

#include <cmath>
#include <limits>

namespace velmora::base {

namespace {

// 2^63: the first double past the int64 range; -2^63 is its smallest value. Each
// function checks the range first, so its one cast is always defined.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

int64_t TruncateToInt64(double f) {
  if (std::isnan(f) || f >= kTwo63 || f < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

int64_t SaturateToInt64(double f, int64_t nan) {
  if (std::isnan(f)) return nan;
  if (f >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (f < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

std::optional<int64_t> WholeToInt64(double f) {
  if (!std::isfinite(f) || f != std::trunc(f) || f >= kTwo63 || f < -kTwo63) return std::nullopt;
  return static_cast<int64_t>(f);
}

std::chrono::nanoseconds SecondsToDuration(double seconds, std::chrono::nanoseconds nan) {
  if (std::isnan(seconds)) return nan;
  return std::chrono::nanoseconds(SaturateToInt64(seconds * 1e9));
}

}  // namespace velmora::base
