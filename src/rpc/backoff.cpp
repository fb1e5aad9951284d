// Connection backoff with jitter.
#include "rpc/backoff.h"

#include <sys/random.h>
#include <unistd.h>

#include <cmath>

#include "base/mix.h"

namespace vantrel::rpc {
namespace {

constexpr double kJitter = 0.2;

}  // namespace

base::Duration nominalBackoff(int attempt, const BackoffShape& shape) {
  auto base = static_cast<double>(shape.base.count());
  auto max = static_cast<double>(shape.max.count());
  double ns = base;
  // Multiply step by step and stop at the cap: no overflow for any n.
  for (int i = 0; i < attempt && ns < max; ++i) ns *= shape.multiplier;
  if (ns > max) ns = max;
  return base::Duration::nanoseconds(std::llround(ns));
}

base::Duration jitteredBackoff(int attempt, double u,
                               const BackoffShape& shape) {
  if (attempt <= 0) return shape.base;
  if (!(u >= 0.0)) u = 0.0;  // also catches NaN
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  double factor = (1.0 - kJitter) + 2.0 * kJitter * u;
  base::Duration nominal = nominalBackoff(attempt, shape);
  auto d = base::Duration::nanoseconds(
      static_cast<int64_t>(static_cast<double>(nominal.count()) * factor));
  // Rounding in double can land a nanosecond outside [0.8, 1.2) of the
  // nominal value; the bounds are kept exactly in integers (5d vs 4n, 6n).
  if (d * 5 < nominal * 4) d = (nominal * 4 + 4 * base::kNanosecond) / 5;
  if (d * 5 >= nominal * 6) d = (nominal * 6 - base::kNanosecond) / 5;
  return d;
}

Backoff Backoff::fromEntropy() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(base::monotonicNow().sinceOrigin().count()) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  }
  return Backoff(seed);
}

double Backoff::nextUnit() {
  // splitmix64 (Steele, Lea and Flood): one 64-bit state stepped by the
  // golden ratio, full period, each output the state mixed.
  state_ += 0x9e3779b97f4a7c15ULL;
  uint64_t z = base::mix64(state_);
  // The top 53 bits give a double in [0, 1) with every value equally likely.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

base::Duration Backoff::delay(int attempt, const BackoffShape& shape) {
  if (attempt <= 0) return jitteredBackoff(0, 0.0, shape);
  return jitteredBackoff(attempt, nextUnit(), shape);
}

}  // namespace vantrel::rpc
