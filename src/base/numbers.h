// Floats to integers: the only ways a double becomes an integer anywhere in the
// program. Each is defined for every double, NaN, infinities and values beyond the
// int64 range included, so a plain C++ cast of a float (undefined for those) is never
// written elsewhere.
//
// The functions keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::base {

// Truncated toward zero; NaN and values outside the int64 range give the smallest
// int64, as the processor's own conversion does. The rule of game events and loose
// values.
int64_t TruncateToInt64(double f);
// Truncated toward zero and held within the int64 limits; NaN gives nan.
int64_t SaturateToInt64(double f, int64_t nan = 0);
// The value when it is a whole number within the int64 range, else nullopt.
std::optional<int64_t> WholeToInt64(double f);
// A number of seconds as a time span, truncated to whole nanoseconds and held within
// the limits of the span; NaN gives nan.
std::chrono::nanoseconds SecondsToDuration(double seconds, std::chrono::nanoseconds nan = {});

}  // namespace velmora::base
