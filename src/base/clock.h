// The monotonic clock, in nanoseconds: a Duration (a span of time) and a
// TimePoint (a reading of the clock) are distinct types, so that only the
// arithmetic that means something compiles. A time point plus a duration is
// a time point, the difference of two time points is a duration, and two
// durations add up; two time points cannot be added, scaled or passed where
// a duration is wanted (a deadline given as a timeout, or the reverse).
#ifndef VANTREL_BASE_CLOCK_H_
#define VANTREL_BASE_CLOCK_H_

#include <compare>
#include <cstdint>
#include <limits>

namespace vantrel::base {

// Duration is a signed count of nanoseconds.
class Duration {
 public:
  // The zero duration.
  constexpr Duration() = default;

  static constexpr Duration nanoseconds(int64_t n) { return Duration(n); }
  // max is the longest duration there is: 2^63 - 1 ns, about 292 years.
  static constexpr Duration max() {
    return Duration(std::numeric_limits<int64_t>::max());
  }

  // count is the length in nanoseconds.
  constexpr int64_t count() const { return ns_; }

  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration& operator+=(Duration d) {
    ns_ += d.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration d) {
    ns_ -= d.ns_;
    return *this;
  }

  friend constexpr Duration operator+(Duration a, Duration b) {
    return Duration(a.ns_ + b.ns_);
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    return Duration(a.ns_ - b.ns_);
  }
  friend constexpr Duration operator*(Duration d, int64_t n) {
    return Duration(d.ns_ * n);
  }
  friend constexpr Duration operator*(int64_t n, Duration d) {
    return Duration(n * d.ns_);
  }
  friend constexpr Duration operator/(Duration d, int64_t n) {
    return Duration(d.ns_ / n);
  }
  // A duration divided by another is a plain number: how many whole b fit
  // in a (truncated toward zero); the remainder is a duration.
  friend constexpr int64_t operator/(Duration a, Duration b) {
    return a.ns_ / b.ns_;
  }
  friend constexpr Duration operator%(Duration a, Duration b) {
    return Duration(a.ns_ % b.ns_);
  }
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

constexpr Duration kNanosecond = Duration::nanoseconds(1);
constexpr Duration kMicrosecond = 1000 * kNanosecond;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

// TimePoint is a reading of the monotonic clock, in nanoseconds from its
// origin. The default value is the origin itself, earlier than any reading.
class TimePoint {
 public:
  constexpr TimePoint() = default;

  // sinceOrigin is the time from the clock's origin to this point.
  constexpr Duration sinceOrigin() const { return d_; }

  constexpr TimePoint& operator+=(Duration d) {
    d_ += d;
    return *this;
  }
  constexpr TimePoint& operator-=(Duration d) {
    d_ -= d;
    return *this;
  }

  friend constexpr TimePoint operator+(TimePoint t, Duration d) {
    return TimePoint(t.d_ + d);
  }
  friend constexpr TimePoint operator+(Duration d, TimePoint t) {
    return TimePoint(t.d_ + d);
  }
  friend constexpr TimePoint operator-(TimePoint t, Duration d) {
    return TimePoint(t.d_ - d);
  }
  friend constexpr Duration operator-(TimePoint a, TimePoint b) {
    return a.d_ - b.d_;
  }
  friend constexpr auto operator<=>(TimePoint, TimePoint) = default;

  // fromOrigin is the point d after the clock's origin.
  static constexpr TimePoint fromOrigin(Duration d) { return TimePoint(d); }

 private:
  constexpr explicit TimePoint(Duration d) : d_(d) {}
  Duration d_;
};

// kNoDeadline stands for "no deadline at all": the latest time point there
// is, so the nearer of it and any deadline is that deadline.
constexpr TimePoint kNoDeadline = TimePoint::fromOrigin(Duration::max());

// monotonicNow reads CLOCK_MONOTONIC.
TimePoint monotonicNow();

// addSaturating returns t + d, clamped to kNoDeadline instead of overflowing.
constexpr TimePoint addSaturating(TimePoint t, Duration d) {
  if (d > Duration() && t > kNoDeadline - d) return kNoDeadline;
  return t + d;
}

}  // namespace vantrel::base

#endif  // VANTREL_BASE_CLOCK_H_
