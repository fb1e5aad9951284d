/*
 * Pins down retry delays at three levels: nominalBackoff for the bare growth and cap,
 * jitteredBackoff with the random sample passed in so that its bounds can be exact, and Backoff
 * objects that draw samples from a seed. The later tests use nominalBackoff as the yardstick for
 * jittered delays, so a failure in the first test can make the others misleading.
 */
#include "rpc/backoff.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::rpc {
namespace {

using base::kMicrosecond;
using base::kMillisecond;
using base::kNanosecond;
using base::kSecond;

TEST(Backoff, NominalValues) {
  struct {
    int attempt;
    base::Duration want;
  } cases[] = {
      {-1, kSecond},
      {0, kSecond},
      {1, 1600 * kMillisecond},
      {2, 2560 * kMillisecond},
      {3, 4096 * kMillisecond},
      {4, 6553600 * base::kMicrosecond},
      {10, base::Duration::nanoseconds(109951162778)},  // 1.6^10 s, rounded
      {11, 120 * kSecond},  // 1.6^11 = 175.9 s, capped
      {12, 120 * kSecond},
      {1000000, 120 * kSecond},
  };
  // Attempts below zero count as attempt 0. Attempt 1000000 would take 1.6^n beyond what a double
  // holds, yet must still give the cap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(nominalBackoff(c.attempt), c.want);
  }
}

// The sample u scales the nominal delay by 0.8 + 0.4u: for attempt 1, 1.6 s becomes 1.28 s at u =
// 0 and 1.6 s at 0.5.
TEST(Backoff, JitterIsAppliedAfterTheCap) {
  struct {
    int attempt;
    double u;
    base::Duration low, high;  // inclusive bounds
  } cases[] = {
      // The first attempt is exactly one second, whatever the sample.
      {0, 0.0, kSecond, kSecond},
      {0, 0.999, kSecond, kSecond},
      {1, 0.0, 1280 * kMillisecond, 1280 * kMillisecond},
      {1, 0.5, 1600 * kMillisecond, 1600 * kMillisecond},
      {1, std::nextafter(1.0, 0.0), 1920 * kMillisecond - kMicrosecond,
       1920 * kMillisecond - kNanosecond},
      // Capped at 120 s first, so the result reaches up to 144 s.
      {20, 0.0, 96 * kSecond, 96 * kSecond},
      {20, std::nextafter(1.0, 0.0), 144 * kSecond - kMicrosecond,
       144 * kSecond - kNanosecond},
      // Samples out of range are clamped, never widening the range.
      // (1.6^5 s = 10.48576 s: 0.8 of it is 8.388608 s, 1.2 of it 12.582912 s.)
      {5, -3.0, 8388608 * kMicrosecond, 8388608 * kMicrosecond},
      {5, 7.0, 12582912 * kMicrosecond - kMicrosecond,
       12582912 * kMicrosecond - kNanosecond},
      {5, std::nan(""), 8388608 * kMicrosecond, 8388608 * kMicrosecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attempt << " u=" << c.u);
    base::Duration got = jitteredBackoff(c.attempt, c.u);
    // For samples just under 1 the bounds leave a microsecond for rounding but exclude the upper
    // limit itself.
    EXPECT_GE(got, c.low);
    EXPECT_LE(got, c.high);
  }
}

TEST(Backoff, AnotherShape) {
  // -wait's pauses: 100 ms, times 1.6, at most 2 s.
  constexpr BackoffShape shape{100 * kMillisecond, 1.6, 2 * kSecond};
  EXPECT_EQ(nominalBackoff(0, shape), 100 * kMillisecond);
  EXPECT_EQ(nominalBackoff(1, shape), 160 * kMillisecond);
  // 100 ms times 1.6^6 is 1.6777216 s, the last step below this shape's cap.
  EXPECT_EQ(nominalBackoff(6, shape), 1677721600 * kNanosecond);
  EXPECT_EQ(nominalBackoff(7, shape), 2 * kSecond);  // 2.68 s, capped
  EXPECT_EQ(nominalBackoff(1000000, shape), 2 * kSecond);
  EXPECT_EQ(jitteredBackoff(0, 0.9, shape), 100 * kMillisecond);
  EXPECT_EQ(jitteredBackoff(1, 0.5, shape), 160 * kMillisecond);
  EXPECT_EQ(jitteredBackoff(30, 0.0, shape), 1600 * kMillisecond);
  EXPECT_LT(jitteredBackoff(30, 7.0, shape), 2400 * kMillisecond);
  Backoff a(7);
  for (int attempt = 1; attempt < 12; ++attempt) {
    base::Duration d = a.delay(attempt, shape);
    // Integer form of 0.8 <= d/nominal < 1.2; attempt 1 must fall in 128 ms to 192 ms.
    EXPECT_GE(d * 5, nominalBackoff(attempt, shape) * 4);
    EXPECT_LT(d * 5, nominalBackoff(attempt, shape) * 6);
  }
}

TEST(Backoff, SeededSequencesRepeatAndStayInRange) {
  Backoff a(42), b(42), c(43);
  bool differs = false;
  double lowest = 1, highest = 0;
  // Attempts cycle through 0 to 13, so the capped ones from 11 on are covered too.
  for (int i = 0; i < 2000; ++i) {
    int attempt = i % 14;
    base::Duration da = a.delay(attempt);
    // Both generators must be asked in lockstep, since a delay depends on the draws before it.
    ASSERT_EQ(da, b.delay(attempt));
    if (c.delay(attempt) != da) differs = true;
    if (attempt == 0) {
      ASSERT_EQ(da, kSecond);
      continue;
    }
    double factor = static_cast<double>(da.count()) /
                    static_cast<double>(nominalBackoff(attempt).count());
    // The tolerance absorbs rounding of the delay to whole nanoseconds.
    ASSERT_GE(factor, 0.8 - 1e-9);
    ASSERT_LT(factor, 1.2);
    lowest = std::min(lowest, factor);
    highest = std::max(highest, factor);
  }
  EXPECT_TRUE(differs);
  // The factor spreads over its whole range.
  EXPECT_LT(lowest, 0.81);
  EXPECT_GT(highest, 1.19);
}

}  // namespace
}  // namespace vantrel::rpc
