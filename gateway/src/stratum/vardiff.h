// Per-connection variable difficulty and the gateway-fee share pick.
//
// `VarDiff` keeps a miner near the configured share rate: it halves or
// doubles its difficulty at job notifications and after accepted shares, and
// makes a quick jump of at least four times when the miner is far too fast
// (the connection announces that one at once). `FeePick` decides which
// accepted pooled shares are credited to the gateway fee, so that on average
// gateway_fee_bps / 10000 of the accepted difficulty goes to the fee, from a
// random phase drawn once per connection.
//
// Both are plain values owned by one connection thread; they take no lock
// and must not be shared between threads.
#pragma once

#include <cstdint>

#include "util/clock.h"
#include "util/random.h"

namespace kovan_gateway::stratum {

// The lowest difficulty of a miner whose user agent marks it as a NiceHash
// client (applied at subscribe when miner fingerprinting is on).
inline constexpr uint64_t kNiceHashFloor = 524288;

struct VarDiff {
  kovan::SteadyTime last_retarget{};  // last change, also set at subscribe
  uint64_t floor = 1;                 // the server's minimum when the connection started, >= 1
  uint64_t target_shares_per_min = 8;
  uint64_t quickdiff_count = 8;
  uint64_t quickdiff_delta = 8;
  uint64_t current = 1;        // difficulty of the next notification
  uint64_t sent = 0;           // difficulty last sent with mining.set_difficulty
  uint64_t second_floor = 0;   // a second lower bound for halving (NiceHash)
  uint64_t quick_diff = 0;     // difficulty of the last quick notification
  uint64_t shares = 0;         // accepted since last_retarget
  bool quick_blocked = false;  // the last notification was a quick one

  // A fresh state: `floor` and `current` both `floor` (taken as at least 1).
  static VarDiff start(uint64_t floor, uint64_t target_shares_per_min, uint64_t quickdiff_count,
                       uint64_t quickdiff_delta, kovan::SteadyTime now);

  // One step. `forced` is true before each normal job notification (never a
  // quick jump) and false after each accepted share. Returns true only for a
  // quick jump, which the caller announces with a quick re-notification.
  bool retarget(bool forced, kovan::SteadyTime now);

 private:
  void halve(kovan::SteadyTime now);
};

// Doubling and quadrupling of difficulties. Difficulties are powers of two,
// so they stop at 2^63, the largest one a u64 holds, instead of wrapping to a
// tiny (or zero) difficulty; a value already above 2^63 is kept.
uint64_t double_difficulty(uint64_t d);
uint64_t quadruple_difficulty(uint64_t d);

// The accumulator is 128 bits wide so that difficulty x 10000 is exact for
// every u64 difficulty: saturating 64-bit sums would make every share of a
// very high difficulty (2^60, say) a fee share.
struct FeePick {
  unsigned __int128 accumulator = 0;
  bool started = false;
};

// True when this accepted pooled share of difficulty `diff` is a fee share.
// `draw` gives the random phase (a u64) on the first call with a fee set.
template <class Draw>
bool select_fee_share(FeePick& pick, uint64_t diff, uint32_t fee_bps, Draw&& draw) {
  if (fee_bps == 0) return false;
  const unsigned __int128 period = static_cast<unsigned __int128>(diff) * 10000u;
  if (!pick.started) {
    pick.started = true;
    pick.accumulator = static_cast<uint64_t>(draw()) % (period == 0 ? 1 : period);
  }
  // Stays below period + diff x fee_bps < 2^97: no overflow.
  pick.accumulator += static_cast<unsigned __int128>(diff) * fee_bps;
  if (pick.accumulator >= period) {
    pick.accumulator -= period;
    return true;
  }
  return false;
}

inline bool select_fee_share(FeePick& pick, uint64_t diff, uint32_t fee_bps) {
  return select_fee_share(pick, diff, fee_bps, [] { return kovan::random_u64(); });
}

}  // namespace kovan_gateway::stratum
