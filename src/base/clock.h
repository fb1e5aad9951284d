// The monotonic clock, in nanoseconds.
#ifndef VANTREL_BASE_CLOCK_H_
#define VANTREL_BASE_CLOCK_H_

#include <cstdint>
#include <limits>

namespace vantrel::base {

// Duration is a signed count of nanoseconds.
using Duration = int64_t;

// TimePoint is a reading of the monotonic clock in nanoseconds.
using TimePoint = int64_t;

constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

// kNoDeadline stands for "no deadline at all".
constexpr TimePoint kNoDeadline = std::numeric_limits<TimePoint>::max();

// monotonicNow reads CLOCK_MONOTONIC.
TimePoint monotonicNow();

// addSaturating returns t + d, clamped to kNoDeadline instead of overflowing.
constexpr TimePoint addSaturating(TimePoint t, Duration d) {
  if (d > 0 && t > kNoDeadline - d) return kNoDeadline;
  return t + d;
}

}  // namespace vantrel::base

#endif  // VANTREL_BASE_CLOCK_H_
