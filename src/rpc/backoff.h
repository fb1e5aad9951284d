// Backoff with jitter: how long a sub-connection waits between the starts
// of two connection attempts (gRPC's connection-backoff document, with a
// base delay of 1 s, multiplier 1.6, jitter 0.2 and a maximum of 120 s),
// and the same shape with other base, multiplier and maximum (the pauses
// of -wait).
#ifndef VANTREL_RPC_BACKOFF_H_
#define VANTREL_RPC_BACKOFF_H_

#include <cstdint>

#include "base/clock.h"

namespace vantrel::rpc {

// BackoffShape is a backoff's base delay, the multiplier from one attempt
// to the next, and the maximum delay before jitter.
struct BackoffShape {
  base::Duration base;
  double multiplier;
  base::Duration max;
};

// kConnectionBackoff is the connection backoff: 1 s, times 1.6, at most
// 120 s.
inline constexpr BackoffShape kConnectionBackoff{1 * base::kSecond, 1.6,
                                                 120 * base::kSecond};

// nominalBackoff is the delay before jitter for attempt n (0 for the first
// attempt): min(base * multiplier^n, max). Negative n counts as 0.
base::Duration nominalBackoff(int attempt,
                              const BackoffShape& shape = kConnectionBackoff);

// jitteredBackoff is the backoff of attempt n given a uniform sample u in
// [0, 1): exactly the base delay for n = 0, otherwise nominalBackoff(n)
// times a factor 0.8 + 0.4 u in [0.8, 1.2). The maximum is applied before
// the factor, so the result can reach 1.2 times it. A u outside [0, 1) is
// clamped into it.
base::Duration jitteredBackoff(int attempt, double u,
                               const BackoffShape& shape = kConnectionBackoff);

// Backoff draws the jitter of successive attempts from a small seedable
// generator (splitmix64), so tests can replay a sequence.
class Backoff {
 public:
  // Backoff seeds the generator with seed.
  explicit Backoff(uint64_t seed) : state_(seed) {}

  // fromEntropy seeds the generator from the kernel's random source, or from
  // the clock when that is unavailable.
  static Backoff fromEntropy();

  // delay returns the backoff of attempt n, drawing one sample for n >= 1.
  base::Duration delay(int attempt,
                       const BackoffShape& shape = kConnectionBackoff);

  // nextUnit returns the next uniform sample in [0, 1).
  double nextUnit();

 private:
  uint64_t state_;
};

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_BACKOFF_H_
