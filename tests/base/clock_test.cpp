// The time types: which arithmetic compiles, and what it gives.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>

namespace vantrel::base {
namespace {

// Only the arithmetic that means something compiles: the deadline rules
// (a deadline is a time point, a time limit a duration) rest on these.
template <typename A, typename B>
concept Addable = requires(A a, B b) {
  a + b;
};
template <typename A, typename B>
concept Subtractable = requires(A a, B b) {
  a - b;
};
template <typename A, typename B>
concept Multipliable = requires(A a, B b) {
  a* b;
};

// A concept is false when its expression does not compile, so an overload or implicit conversion
// added by mistake stops the build here, before a test runs.
static_assert(!Addable<TimePoint, TimePoint>);
static_assert(!Addable<TimePoint, int64_t>);
static_assert(!Addable<Duration, int64_t>);
static_assert(!Subtractable<TimePoint, int64_t>);
static_assert(!Multipliable<TimePoint, int64_t>);
// The refused sums rely on these as well: with an implicit conversion from int64_t to Duration, a
// bare number could be added to a deadline.
static_assert(!std::convertible_to<TimePoint, Duration>);
static_assert(!std::convertible_to<Duration, TimePoint>);
static_assert(!std::convertible_to<int64_t, Duration>);
static_assert(!std::convertible_to<Duration, int64_t>);
static_assert(std::same_as<decltype(TimePoint() + kSecond), TimePoint>);
static_assert(std::same_as<decltype(kSecond + TimePoint()), TimePoint>);
static_assert(std::same_as<decltype(TimePoint() - kSecond), TimePoint>);
static_assert(std::same_as<decltype(TimePoint() - TimePoint()), Duration>);
// Dividing two durations gives a plain count, while the remainder is still a length of time.
static_assert(std::same_as<decltype(kSecond / kMillisecond), int64_t>);
static_assert(std::same_as<decltype(kSecond % kMillisecond), Duration>);

TEST(Clock, Arithmetic) {
  EXPECT_EQ(kSecond.count(), 1000000000);
  EXPECT_EQ(kHour, 3600 * kSecond);
  // 1,001,000,000 ns / 1,000,000 ns = 1001.
  EXPECT_EQ((kSecond + kMillisecond) / kMillisecond, 1001);
  EXPECT_EQ((kSecond + kMillisecond) % kSecond, kMillisecond);
  EXPECT_EQ(-kSecond / 2, -500 * kMillisecond);
  EXPECT_LT(-kNanosecond, Duration());

  TimePoint t = TimePoint::fromOrigin(kHour);
  EXPECT_EQ((t + kSecond) - t, kSecond);
  // Differences are signed, so an earlier point minus a later one is negative.
  EXPECT_EQ(t - (t + kSecond), -kSecond);
  EXPECT_EQ((t - kSecond).sinceOrigin(), kHour - kSecond);
  EXPECT_LT(TimePoint(), t);
}

TEST(Clock, NoDeadlineIsLatestAndSaturates) {
  TimePoint now = monotonicNow();
  EXPECT_LT(now, kNoDeadline);
  // Two readings can fall on the same tick, hence LE and not LT.
  EXPECT_LE(now, monotonicNow());
  // The largest Duration added to a time past the origin would run off the range; the result must
  // stop at kNoDeadline, not wrap to a time long gone.
  EXPECT_EQ(addSaturating(now, Duration::max()), kNoDeadline);
  EXPECT_EQ(addSaturating(kNoDeadline, kNanosecond), kNoDeadline);
  EXPECT_EQ(addSaturating(now, kSecond), now + kSecond);
  EXPECT_EQ(addSaturating(now, -kSecond), now - kSecond);
}

}  // namespace
}  // namespace vantrel::base
