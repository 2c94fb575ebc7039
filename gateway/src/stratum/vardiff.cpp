/*
 * Steers one connection's difficulty by the average time between its accepted shares. retarget
 * first requires that the last change was sent and, for an unforced call, that enough shares came
 * in; then it takes one path: jump, halve, double or keep. Each change, and each halving stopped
 * by a floor, zeroes shares and restarts last_retarget, so an average never mixes two periods.
 */
#include "stratum/vardiff.h"

#include <algorithm>
#include <chrono>

#include "chain/target.h"
#include "util/saturating.h"

namespace kovan_gateway::stratum {

namespace {

constexpr uint64_t kTopPower = uint64_t{1} << 63;

// Compares before shifting, since overflowing bits would be lost: 2^62 times 4 exceeds the limit
// of 2^61 and gives 2^63, not 0.
uint64_t times_power_of_two(uint64_t d, unsigned shift) {
  if (d > (kTopPower >> shift)) return std::max(d, kTopPower);
  return d << shift;
}

}  // namespace

uint64_t double_difficulty(uint64_t d) { return times_power_of_two(d, 1); }
uint64_t quadruple_difficulty(uint64_t d) { return times_power_of_two(d, 2); }

VarDiff VarDiff::start(uint64_t floor, uint64_t target_shares_per_min, uint64_t quickdiff_count,
                       uint64_t quickdiff_delta, kovan::SteadyTime now) {
  VarDiff v;
  v.last_retarget = now;
  v.floor = std::max<uint64_t>(floor, 1);
  v.target_shares_per_min = target_shares_per_min;
  v.quickdiff_count = quickdiff_count;
  v.quickdiff_delta = quickdiff_delta;
  v.current = v.floor;
  return v;
}

void VarDiff::halve(kovan::SteadyTime now) {
  current = std::max(current / 2, std::max(floor, second_floor));
  shares = 0;
  last_retarget = now;
}

bool VarDiff::retarget(bool forced, kovan::SteadyTime now) {
  // A change waits until it has been sent.
  if (current != sent) return false;
  if (!forced && shares < quickdiff_count) return false;

  const auto elapsed = now > last_retarget ? now - last_retarget : kovan::SteadyTime::duration::zero();
  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  const uint64_t rate = std::max<uint64_t>(target_shares_per_min, 1);
  const uint64_t t = rate > 60000 ? 0 : 60000 / rate;  // target milliseconds per share

  // Without shares there is no average, and the division below would be by zero, so only a silence
  // of over a minute halves.
  if (shares == 0) {
    if (ms > 60000) halve(now);
    return false;
  }
  if (ms < 1000) return false;
  const uint64_t avg = std::max<uint64_t>(ms / shares, 1);

  if (!forced && !quick_blocked) {
    const uint64_t delta = std::max<uint64_t>(quickdiff_delta, 1);
    const uint64_t threshold = t / delta;
    if (avg < threshold) {
      // With t 7500 and avg 500 the ratio is 15: 16384 becomes 245760, rounded down to 131072,
      // which beats the quadruple 65536.
      const uint64_t p = kovan::chain::prev_power_of_two(kovan::saturating_mul(current, t / avg));
      current = std::max<uint64_t>({quadruple_difficulty(current), p, 1});
      shares = 0;
      last_retarget = now;
      return true;
    }
  }

  if (avg > kovan::saturating_mul(t, 2)) {
    halve(now);
    return false;
  }
  if (shares >= 16 && avg < t / 2) {
    current = double_difficulty(current);
    shares = 0;
    last_retarget = now;
  }
  return false;
}

}  // namespace kovan_gateway::stratum
