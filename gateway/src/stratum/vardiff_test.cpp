/*
 * Checks the difficulty steps and the fee pick against fixed expectations. Each table case builds
 * a fresh VarDiff, overwrites the fields its row sets and makes one retarget call, so no row
 * depends on another. The fee tests feed shares one by one to a FeePick with a fixed phase in
 * place of a random draw, which makes the picked positions repeatable. Time is passed in as plain
 * values, so nothing here sleeps.
 */
#include "stratum/vardiff.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kovan_gateway::stratum {
namespace {

using std::chrono::milliseconds;

// The largest power of two in 64 bits, where growth stops. kMax lies above it and must pass
// through doubling unchanged.
constexpr uint64_t kTop = uint64_t{1} << 63;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One row: the state before the call, the call's inputs and the expected outcome. Rows use
// designated initializers, which must follow the order of declaration, so moving a field here
// breaks the rows that name it.
struct StepCase {
  const char* name;
  uint64_t current;
  // Decides which rules can apply: 16 shares in 50 s average 3125 ms, under half of t (3750), and
  // double the difficulty, while 15 shares at a similar pace are too few and keep it.
  uint64_t shares;
  // Signed, so that a row can place the call before the last change. With 8 shares, 120000 ms
  // average exactly 2t = 15000 and keep the difficulty; 121000 ms average 15125 and halve it.
  int64_t elapsed_ms;
  // A forced call skips both the minimum share count and the quick jump. 8 shares in 4 s average
  // 500 ms, which would jump unforced; forced, they are also too few to double, so nothing
  // changes.
  bool forced;
  uint64_t want_current;
  // The expected return value, true for a quick jump alone: doubling and halving change the
  // difficulty but return false.
  bool want_quick = false;
  bool want_reset = false;  // shares and last_retarget restart (implied when the difficulty changes)
  // Tweaks of the default state (floor 16384, 8 shares a minute).
  uint64_t second_floor = 0;
  bool unsent = false;  // `current` differs from `sent`
  // Turns off the jump but not the slower rules: 16 shares in 4 s average 250 ms, far below the
  // threshold of 937, yet the difficulty goes only from 16384 to 32768.
  bool quick_blocked = false;
  // At 60001 the target interval t becomes 0 and so does the quick threshold. An average of 125 ms
  // is then not below the threshold but is above 2t, so the call halves.
  uint64_t target_shares_per_min = 8;
};

class VarDiffStep : public ::testing::TestWithParam<StepCase> {};

// Makes a single retarget call and checks all it can change: the return value, the difficulty, the
// share count and the time of the last change.
TEST_P(VarDiffStep, Rules) {
  const StepCase& c = GetParam();
  // Far enough from zero that the row with -70000 ms still yields a positive time, 930 s.
  const kovan::SteadyTime t0{std::chrono::seconds(1000)};
  VarDiff v = VarDiff::start(16384, c.target_shares_per_min, 8, 8, t0);
  // Replaces only the current difficulty; the floor stays at 16384 from start, which is why a row
  // at 16384 cannot halve further while one at 65536 can.
  v.current = c.current;
  // start leaves sent at 0, and retarget does nothing while sent differs from current, so the two
  // must match for the other rules to be reached. Half the value gives the mismatch for the unsent
  // row.
  v.sent = c.unsent ? c.current / 2 : c.current;
  v.shares = c.shares;
  v.second_floor = c.second_floor;
  v.quick_blocked = c.quick_blocked;
  const auto now = t0 + milliseconds(c.elapsed_ms);

  EXPECT_EQ(v.retarget(c.forced, now), c.want_quick);
  EXPECT_EQ(v.current, c.want_current);
  // A halving held by a floor leaves the difficulty as it was but still restarts the count and the
  // time. The difficulty alone cannot show this, so such rows set want_reset.
  const bool reset = c.want_reset || c.want_current != c.current;
  EXPECT_EQ(v.shares, reset ? 0u : c.shares);
  // When nothing was reset the time must stay at t0, so that later shares keep adding to the same
  // measuring period.
  EXPECT_EQ(v.last_retarget, reset ? now : t0);
}

// Defaults: t = 7500 ms per share, quick threshold 937 ms, floor 16384.
INSTANTIATE_TEST_SUITE_P(Table, VarDiffStep,
                         ::testing::Values(
                             // 8 shares in 4 s: m = 15, p = prev_pow2(16384 * 15) = 131072.
                             StepCase{.name = "quick_jump",
                                      .current = 16384,
                                      .shares = 8,
                                      .elapsed_ms = 4000,
                                      .forced = false,
                                      .want_current = 131072,
                                      .want_quick = true},
                             StepCase{.name = "quick_jump_just_under_threshold",
                                      .current = 16384,
                                      .shares = 8,
                                      .elapsed_ms = 7495,
                                      .forced = false,
                                      .want_current = 131072,
                                      .want_quick = true},
                             StepCase{.name = "at_threshold_no_quick",
                                      .current = 16384,
                                      .shares = 8,
                                      .elapsed_ms = 7496,
                                      .forced = false,
                                      .want_current = 16384},
                             StepCase{.name = "quick_blocked_doubles_instead",
                                      .current = 16384,
                                      .shares = 16,
                                      .elapsed_ms = 4000,
                                      .forced = false,
                                      .want_current = 32768,
                                      .quick_blocked = true},
                             StepCase{.name = "forced_never_quick",
                                      .current = 16384,
                                      .shares = 8,
                                      .elapsed_ms = 4000,
                                      .forced = true,
                                      .want_current = 16384},
                             StepCase{.name = "too_few_shares_unforced",
                                      .current = 16384,
                                      .shares = 7,
                                      .elapsed_ms = 4000,
                                      .forced = false,
                                      .want_current = 16384},
                             StepCase{.name = "avg_exactly_2t_keeps",
                                      .current = 65536,
                                      .shares = 8,
                                      .elapsed_ms = 120000,
                                      .forced = false,
                                      .want_current = 65536},
                             StepCase{.name = "avg_above_2t_halves",
                                      .current = 65536,
                                      .shares = 8,
                                      .elapsed_ms = 121000,
                                      .forced = false,
                                      .want_current = 32768},
                             StepCase{.name = "sixteen_fast_shares_double",
                                      .current = 16384,
                                      .shares = 16,
                                      .elapsed_ms = 50000,
                                      .forced = false,
                                      .want_current = 32768},
                             StepCase{.name = "fifteen_fast_shares_keep",
                                      .current = 16384,
                                      .shares = 15,
                                      .elapsed_ms = 50000,
                                      .forced = false,
                                      .want_current = 16384},
                             StepCase{.name = "no_share_61s_halves",
                                      .current = 65536,
                                      .shares = 0,
                                      .elapsed_ms = 61000,
                                      .forced = true,
                                      .want_current = 32768},
                             StepCase{.name = "no_share_60s_keeps",
                                      .current = 65536,
                                      .shares = 0,
                                      .elapsed_ms = 60000,
                                      .forced = true,
                                      .want_current = 65536},
                             StepCase{.name = "halving_stops_at_floor",
                                      .current = 16384,
                                      .shares = 0,
                                      .elapsed_ms = 61000,
                                      .forced = true,
                                      .want_current = 16384,
                                      .want_reset = true},
                             StepCase{.name = "halving_stops_at_second_floor",
                                      .current = 524288,
                                      .shares = 0,
                                      .elapsed_ms = 61000,
                                      .forced = true,
                                      .want_current = 524288,
                                      .want_reset = true,
                                      .second_floor = 524288},
                             StepCase{.name = "under_a_second_waits",
                                      .current = 16384,
                                      .shares = 8,
                                      .elapsed_ms = 999,
                                      .forced = false,
                                      .want_current = 16384},
                             StepCase{.name = "clock_behind_counts_as_zero",
                                      .current = 65536,
                                      .shares = 0,
                                      .elapsed_ms = -70000,
                                      .forced = true,
                                      .want_current = 65536},
                             StepCase{.name = "unsent_change_waits",
                                      .current = 65536,
                                      .shares = 8,
                                      .elapsed_ms = 121000,
                                      .forced = false,
                                      .want_current = 65536,
                                      .unsent = true},
                             // More than one share a millisecond gives t = 0: every share call halves.
                             StepCase{.name = "zero_interval_halves",
                                      .current = 65536,
                                      .shares = 8,
                                      .elapsed_ms = 1000,
                                      .forced = false,
                                      .want_current = 32768,
                                      .target_shares_per_min = 60001},
                             // Near the top of the range doubling and the quick jump stop at 2^63.
                             StepCase{.name = "double_saturates",
                                      .current = kTop / 4 * 3,
                                      .shares = 16,
                                      .elapsed_ms = 50000,
                                      .forced = false,
                                      .want_current = kTop},
                             StepCase{.name = "quick_saturates",
                                      .current = kTop / 4 * 3,
                                      .shares = 8,
                                      .elapsed_ms = 4000,
                                      .forced = false,
                                      .want_current = kTop,
                                      .want_quick = true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A floor of 0 would let halving reach difficulty 0, so start raises it to 1. Since sent stays 0
// and differs from current, retarget holds still until the first difficulty is recorded as sent.
TEST(VarDiff, StartTakesFloorOfAtLeastOne) {
  const kovan::SteadyTime t0{};
  const VarDiff v = VarDiff::start(0, 8, 8, 8, t0);
  EXPECT_EQ(v.floor, 1u);
  EXPECT_EQ(v.current, 1u);
  EXPECT_EQ(v.sent, 0u);
}

// Covers both sides of the limit: 2^62 doubles to exactly 2^63 by a plain shift, while quadrupling
// it would need 2^64 and is held at 2^63.
TEST(VarDiff, DoublingAndQuadruplingSaturate) {
  EXPECT_EQ(double_difficulty(1), 2u);
  EXPECT_EQ(double_difficulty(kTop / 2), kTop);
  EXPECT_EQ(double_difficulty(kTop), kTop);
  EXPECT_EQ(double_difficulty(kMax), kMax);
  EXPECT_EQ(quadruple_difficulty(kTop / 4), kTop);
  EXPECT_EQ(quadruple_difficulty(kTop / 2), kTop);
  EXPECT_EQ(quadruple_difficulty(0), 0u);
}

// Feeds equal shares to the caller's pick and counts the fee shares; at, when given, receives
// their zero-based positions. The phase matters only if the pick has not started, so a second run
// on the same pick would carry on from its accumulator.
uint64_t count_picks(FeePick& pick, uint64_t diff, uint32_t bps, int shares, uint64_t phase,
                     std::vector<int>* at = nullptr) {
  uint64_t picks = 0;
  for (int i = 0; i < shares; ++i) {
    if (select_fee_share(pick, diff, bps, [&] { return phase; })) {
      ++picks;
      if (at) at->push_back(i);
    }
  }
  return picks;
}

// The period is 65536 x 10000 = 655360000 and each share adds 6553600, so 100 shares fill it.
// Phase 0 picks positions 99, 199 and so on; phase 123456789 is ahead by over 18 shares and first
// picks position 81.
TEST(FeePick, OneShareInEveryHundredAtOnePercent) {
  for (uint64_t phase : {uint64_t{0}, uint64_t{123456789}, kMax}) {
    FeePick pick;
    std::vector<int> at;
    EXPECT_EQ(count_picks(pick, 65536, 100, 1000, phase, &at), 10u) << phase;
    ASSERT_EQ(at.size(), 10u);
    // The phase is reduced modulo the period, so at most 100 additions are needed for the first
    // pick.
    EXPECT_LT(at[0], 100);
    // A pick subtracts the period and keeps the remainder, so the gap stays exactly 100 instead of
    // drifting.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 100);
  }
}

// The period is 10000000 and the phase 9900000. The first share adds 100000, which reaches the
// period exactly and counts as a pick, leaving the accumulator at 0.
TEST(FeePick, PhaseIsDrawnOnceAndDecidesTheFirstPick) {
  int draws = 0;
  FeePick pick;
  const uint64_t diff = 1000;
  // Phase 99 * period / 100: the first share already completes a period.
  const uint64_t phase = diff * 10000 - diff * 100;
  EXPECT_TRUE(select_fee_share(pick, diff, 100, [&] {
    ++draws;
    return phase;
  }));
  // These 50 shares add 5000000, half a period, so none is picked. Their draw must not run,
  // because the pick has already started.
  for (int i = 0; i < 50; ++i)
    EXPECT_FALSE(select_fee_share(pick, diff, 100, [&] {
      ++draws;
      return 0;
    }));
  EXPECT_EQ(draws, 1);
}

// The period scales with each share's own difficulty while the accumulator is shared. From phase 7
// the first four shares bring it to 10007; that is under the period of 40000 for difficulty 4, but
// the fifth share, of difficulty 1, makes it 11007, passes its period of 10000 and is picked.
TEST(FeePick, MixedDifficultiesFollowTheWork) {
  // 1000 bps (10 %): of 20 shares of difficulty 1 and 20 of difficulty 4,
  // about a tenth of the work is picked, whatever the phase.
  FeePick pick;
  uint64_t picked_work = 0;
  for (int i = 0; i < 400; ++i) {
    const uint64_t d = (i % 2) ? 4 : 1;
    if (select_fee_share(pick, d, 1000, [] { return uint64_t{7}; })) picked_work += d;
  }
  const uint64_t total = 200 * 1 + 200 * 4;
  // Compares with 10 % without dividing: the total is 1000, so picked_work may lie between 96 and
  // 104, one share of difficulty 4 either way.
  EXPECT_GE(picked_work * 100, total * 10 - 4 * 100);
  EXPECT_LE(picked_work * 100, total * 10 + 4 * 100);
}

// With no fee the function returns before it touches the pick, so started stays false and the
// phase is still to be drawn when a fee first applies.
TEST(FeePick, ZeroFeeNeverPicksNorDrawsAndFullFeeAlwaysPicks) {
  int draws = 0;
  FeePick none;
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(select_fee_share(none, 65536, 0, [&] {
      ++draws;
      return 0;
    }));
  EXPECT_EQ(draws, 0);
  EXPECT_FALSE(none.started);

  // At 10000 bps each share adds a whole period, so each one is picked and the phase of 12345
  // merely remains as the remainder.
  FeePick all;
  EXPECT_EQ(count_picks(all, 65536, 10000, 50, 12345), 50u);
}

// From phase 0, one hundred additions of diff x 100 equal diff x 10000 exactly, even for kMax,
// which is no power of two. 1000 shares must therefore give exactly 10 picks.
TEST(FeePick, HugeDifficultiesKeepTheProportion) {
  // diff x 10000 and diff x 100 exceed 64 bits here; 64-bit arithmetic would
  // wrap or saturate and pick far too many (or too few) shares.
  for (uint64_t diff : {uint64_t{1} << 60, kTop, kMax}) {
    FeePick pick;
    EXPECT_EQ(count_picks(pick, diff, 100, 1000, 0), 10u) << diff;
  }
}

}  // namespace
}  // namespace kovan_gateway::stratum
