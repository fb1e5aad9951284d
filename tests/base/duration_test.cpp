// Reading and writing the duration text form.
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vantrel::base {
namespace {

constexpr Duration ns(int64_t n) { return Duration::nanoseconds(n); }
constexpr Duration kMax = Duration::max();
// One nanosecond further from zero than -kMax, so its magnitude does not fit in int64_t.
constexpr Duration kMin = ns(std::numeric_limits<int64_t>::min());

// Digits below a nanosecond are cut, not rounded: 1.000000000001h has a fraction worth 3.6 ns and
// gives 3. Double precision shows in 0.3333333333333333333h, whose exact value is just short of 20
// minutes but comes out whole. The longest readable value is 2562047h47m16.854775807s, which is
// 9223372036854775807 ns.
TEST(ParseDuration, Reads) {
  struct {
    std::string in;
    Duration want;
  } cases[] = {
      // zero and signs
      {"0", ns(0)},
      {"-0", ns(0)},
      {"+0", ns(0)},
      {"0s", ns(0)},
      {"+5s", 5 * kSecond},
      {"-1ns", ns(-1)},
      {"-1.5h", -90 * kMinute},
      // decimals
      {"1.5s", 1500 * kMillisecond},
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"1.5h", 90 * kMinute},
      {"999.999µs", ns(999999)},
      {"0.000000001s", ns(1)},
      {"1.0000000001s", kSecond},  // below a nanosecond: truncated
      {"1.9999999999s", 2 * kSecond - ns(1)},
      // the fraction is worked out in double precision
      {"1.000000000001h", kHour + ns(3)},
      {"0.3333333333333333333h", 20 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + ns(48372539827)},
      {"9223372036.854775807s", kMax},
      // a fraction far longer than int64: the extra digits are ignored
      {"0.100000000000000000000000000000001s", 100 * kMillisecond},
      // several terms, in any order, units repeated
      {"1m30s", 90 * kSecond},
      {"1s500ms", 1500 * kMillisecond},
      {"30s1m", 90 * kSecond},
      {"1s1s", 2 * kSecond},
      {"1h0m0.000000001s", kHour + ns(1)},
      {"250ms", 250 * kMillisecond},
      // every unit and its aliases
      {"1ns", ns(1)},
      {"1us", ns(1000)},
      {"1\xc2\xb5s", ns(1000)},  // U+00B5
      {"1\xce\xbcs", ns(1000)},  // U+03BC
      {"1ms", kMillisecond},
      {"1s", kSecond},
      {"1m", kMinute},
      {"1h", kHour},
      // the range edge
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775807ns", -kMax},
      {"0000000000000000000000000001s", kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Duration> got = parseDuration(c.in);
    // ASSERT leaves the test before *got is read without a value, and prints the parser's own
    // message.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The messages show how the text is cut up. A unit runs up to the next digit or dot, so "1s-1s"
// has the unit "s-" and "1e3s" the unit "e". A sign counts at the very start alone, and a number
// needs a digit on at least one side of its dot. Just the single digit 0 may go without a unit:
// "0" reads, "00" does not. The range is checked on the sum too: in "9223372036854775807ns1ns"
// each term fits and the total does not.
TEST(ParseDuration, Refuses) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      // not a number
      {"", "time: invalid duration "},
      {"-", "time: invalid duration -"},
      {"+", "time: invalid duration +"},
      {".s", "time: invalid duration .s"},
      {"-.s", "time: invalid duration -.s"},
      {"s", "time: invalid duration s"},
      {" 1s", "time: invalid duration  1s"},
      {"1s ", "time: unknown unit s  in duration 1s "},
      {"--1s", "time: invalid duration --1s"},
      {"1s-1s", "time: unknown unit s- in duration 1s-1s"},
      // no unit
      {"1", "time: missing unit in duration 1"},
      {"00", "time: missing unit in duration 00"},
      {"-5", "time: missing unit in duration -5"},
      {"1.5", "time: missing unit in duration 1.5"},
      {"1ms2", "time: missing unit in duration 1ms2"},
      {"1.", "time: missing unit in duration 1."},
      // unknown units
      {"1d", "time: unknown unit d in duration 1d"},
      {"1S", "time: unknown unit S in duration 1S"},
      {"1Ms", "time: unknown unit Ms in duration 1Ms"},
      {"1e3s", "time: unknown unit e in duration 1e3s"},
      {"1 s", "time: unknown unit  s in duration 1 s"},
      {"1sec", "time: unknown unit sec in duration 1sec"},
      {"1\xc2\xb5", "time: unknown unit \xc2\xb5 in duration 1\xc2\xb5"},
      // out of range
      {"9223372036854775808ns", "time: invalid duration 9223372036854775808ns"},
      {"2562047h47m16.854775808s",
       "time: invalid duration 2562047h47m16.854775808s"},
      {"2562048h", "time: invalid duration 2562048h"},
      {"9223372036854775807ns1ns",
       "time: invalid duration 9223372036854775807ns1ns"},
      {"99999999999999999999ns",
       "time: invalid duration 99999999999999999999ns"},
      {"-9223372036854775808ns",
       "time: invalid duration -9223372036854775808ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Duration> got = parseDuration(c.in);
    // If a text is accepted by mistake, the count it was read as is printed.
    ASSERT_FALSE(got.has_value()) << got->count();
    // The whole message is compared, with the input in it unquoted, because the option parser
    // passes this text on to the user.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Below one second a single unit is used, the largest that leaves a nonzero whole part: 999999 ns
// is 999.999 microseconds, not 0.999999ms. From one second up, the units below the largest are
// written even when zero, as in 1h0m0s, and trailing zeros of a fraction are dropped. kMin has to
// be written without negating it as an int64_t, which would overflow.
TEST(FormatDuration, Writes) {
  struct {
    Duration in;
    std::string want;
  } cases[] = {
      {ns(0), "0s"},
      {ns(1), "1ns"},
      {ns(999), "999ns"},
      {ns(1000), "1\xc2\xb5s"},
      {ns(1500), "1.5\xc2\xb5s"},
      {ns(999999), "999.999\xc2\xb5s"},
      {kMillisecond, "1ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {250 * kMillisecond, "250ms"},
      {kSecond - ns(1), "999.999999ms"},
      {kSecond, "1s"},
      {1500 * kMillisecond, "1.5s"},
      {kMinute, "1m0s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {90 * kMinute, "1h30m0s"},
      {165 * kMinute, "2h45m0s"},
      {kHour + ns(1), "1h0m0.000000001s"},
      {-kSecond, "-1s"},
      {ns(-1), "-1ns"},
      {ns(-1500), "-1.5\xc2\xb5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.in), c.want);
  }
}

// What is written reads back as the same value.
TEST(FormatDuration, RoundTrips) {
  // kMin is left out because it can be written but not read back: parseDuration refuses
  // -9223372036854775808ns. The values next to both ends of the readable range are here, since a
  // lost digit or an overflow would show there first.
  const Duration values[] = {ns(1),
                             ns(999),
                             ns(1001),
                             ns(123456789),
                             kHour,
                             kMax - ns(1),
                             kMax,
                             -kMax,
                             ns(-1),
                             kMinute - ns(1),
                             7 * kHour + ns(3)};
  for (Duration d : values) {
    // The trace gives the raw count, not the formatted text, as the formatter is itself under
    // test.
    SCOPED_TRACE(d.count());
    Result<Duration> back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace vantrel::base
