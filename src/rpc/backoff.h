// Connection backoff: how long a sub-connection waits between the starts of
// two connection attempts (gRPC's connection-backoff document, with a base
// delay of 1 s, multiplier 1.6, jitter 0.2 and a maximum of 120 s).
#ifndef VANTREL_RPC_BACKOFF_H_
#define VANTREL_RPC_BACKOFF_H_

#include <cstdint>

#include "base/clock.h"

namespace vantrel::rpc {

// nominalBackoff is the delay before jitter for attempt n (0 for the first
// attempt): min(1.6^n s, 120 s). Negative n counts as 0.
base::Duration nominalBackoff(int attempt);

// jitteredBackoff is the backoff of attempt n given a uniform sample u in
// [0, 1): exactly 1 s for n = 0, otherwise nominalBackoff(n) times a factor
// 0.8 + 0.4 u in [0.8, 1.2). The cap is applied before the factor, so the
// result can reach 144 s. A u outside [0, 1) is clamped into it.
base::Duration jitteredBackoff(int attempt, double u);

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
  base::Duration delay(int attempt);

  // nextUnit returns the next uniform sample in [0, 1).
  double nextUnit();

 private:
  uint64_t state_;
};

}  // namespace vantrel::rpc

#endif  // VANTREL_RPC_BACKOFF_H_
