// A 64-bit mixing function for seeds and hash keys.
#ifndef VANTREL_BASE_MIX_H_
#define VANTREL_BASE_MIX_H_

#include <cstdint>

namespace vantrel::base {

// mix64 is the splitmix64 finaliser (Steele, Lea and Flood, 2014): a
// bijection of 64-bit values in which every input bit changes about half of
// the output bits. It is the output step of the splitmix64 generator and
// spreads hash keys whose sums must stay collision-poor.
constexpr uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace vantrel::base

#endif  // VANTREL_BASE_MIX_H_
