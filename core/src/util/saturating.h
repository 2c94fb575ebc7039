// Saturating unsigned arithmetic: a result that does not fit sticks at the
// largest value instead of wrapping. Counters, difficulty sums and sizes
// derived from the configuration use it, where a wrapped value would be
// small and wrong while the largest one stays safe.
#pragma once

#include <cstdint>
#include <limits>

namespace kovan {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace kovan
