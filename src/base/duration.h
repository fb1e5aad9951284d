// The duration text form: reading durations from the command line and
// writing them into messages ("1m30s", "1.5s", "250ms", "-1ns").
#ifndef VANTREL_BASE_DURATION_H_
#define VANTREL_BASE_DURATION_H_

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vantrel::base {

// parseDuration reads text of the form [-+]?(0|([0-9]*(\.[0-9]*)?unit)+),
// where unit is one of ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h. Terms
// add up and the sign applies to the total. A fraction is worked out in
// double precision and truncated to whole nanoseconds; fraction digits that
// would take the digit value past the int64 range are ignored. Every
// intermediate value must stay at or below 9223372036854775807 ns.
// Failures (the text is not quoted):
//   "time: invalid duration TEXT": empty text, a sign alone, a term that
//     does not start with a digit or point, a number without digits, or a
//     value out of range;
//   "time: missing unit in duration TEXT": a number with nothing after it;
//   "time: unknown unit UNIT in duration TEXT": a unit not in the list.
Result<Duration> parseDuration(std::string_view text);

// formatDuration writes d in the same form: "0s"; below 1µs whole
// nanoseconds ("999ns"); below 1ms microseconds with up to three decimals
// and "µs" (always U+00B5); below 1s milliseconds with up to six decimals;
// otherwise hours, minutes and seconds with up to nine decimals
// ("1h0m0.000000001s"). Trailing zeros of a fraction are dropped, and the
// point with them when nothing remains. Negative values get a "-".
std::string formatDuration(Duration d);

}  // namespace vantrel::base

#endif  // VANTREL_BASE_DURATION_H_
