// The monotonic clock.
#include "base/clock.h"

#include <time.h>

namespace vantrel::base {

TimePoint monotonicNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<TimePoint>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

}  // namespace vantrel::base
