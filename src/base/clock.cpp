// The monotonic clock.
#include "base/clock.h"

#include <time.h>

namespace vantrel::base {

// Joins the system clock's separate seconds and nanoseconds into one TimePoint.
TimePoint monotonicNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // A reading of 2 s and 5 ns becomes 2000000005.
  return TimePoint::fromOrigin(static_cast<int64_t>(ts.tv_sec) * kSecond +
                               Duration::nanoseconds(ts.tv_nsec));
}

}  // namespace vantrel::base
