#include "stratum/dupes.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/log.h"

namespace kovan_gateway {
namespace {

using std::chrono::seconds;

ShareHash hash_of(uint32_t n) {
  ShareHash h{};
  for (int i = 0; i < 4; ++i) h[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  h[0] = 0x01;  // never the all-zero hash
  return h;
}

TEST(DuplicateShares, SeenHashIsRefusedAndKeepsItsInstant) {
  kovan::ManualClock clock;
  DuplicateShares d(1024, seconds(160), clock);
  const auto t = clock.steady();
  EXPECT_TRUE(d.insert(hash_of(1), t));
  EXPECT_FALSE(d.insert(hash_of(1), t));
  EXPECT_FALSE(d.insert(hash_of(1), t + seconds(5)));
  EXPECT_TRUE(d.insert(hash_of(2), t));  // same job instant, other hash
  EXPECT_EQ(d.size(), 2u);
}

// A full table of 1024 entries, `stale` of them older than the window.
struct CleanCase {
  uint32_t stale;
  uint64_t limit_after;
  bool logs;
};

class DuplicateSharesClean : public ::testing::TestWithParam<CleanCase> {};

TEST_P(DuplicateSharesClean, PurgesAndGrowsWhenTooLittleWasFreed) {
  const auto c = GetParam();
  kovan::ManualClock clock;
  const seconds window(160);
  DuplicateShares d(1024, window, clock);
  const auto old_job = clock.steady();
  clock.advance(seconds(200));
  const auto young_job = clock.steady() - seconds(10);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(d.insert(hash_of(i), i < c.stale ? old_job : young_job));
  ASSERT_EQ(d.size(), 1024u);

  kovan::log::Capture cap;
  EXPECT_TRUE(d.insert(hash_of(5000), young_job));
  EXPECT_EQ(d.limit(), c.limit_after);
  EXPECT_EQ(d.size(), 1024u - c.stale + 1);
  EXPECT_EQ(cap.contains(fmt::format("duplicate-share table grown to 1280 entries: {} of 1024 were stale", c.stale)),
            c.logs);
  // A purged hash is forgotten; a kept one is still a duplicate.
  if (c.stale > 0) {
    EXPECT_TRUE(d.insert(hash_of(0), young_job));
  }
  EXPECT_FALSE(d.insert(hash_of(1023), young_job));
}

INSTANTIATE_TEST_SUITE_P(Cases, DuplicateSharesClean,
                         ::testing::Values(CleanCase{0, 1280, true}, CleanCase{50, 1280, true},
                                           CleanCase{51, 1024, false}, CleanCase{60, 1024, false}));

TEST(DuplicateShares, EntryExactlyAtTheWindowSurvivesCleaning) {
  kovan::ManualClock clock;
  const seconds window(160);
  DuplicateShares d(2, window, clock);
  const auto t0 = clock.steady();
  ASSERT_TRUE(d.insert(hash_of(1), t0));
  ASSERT_TRUE(d.insert(hash_of(2), t0 - std::chrono::nanoseconds(1)));
  clock.advance(window);
  ASSERT_TRUE(d.insert(hash_of(3), clock.steady()));  // cleans: age == window stays, one ns more goes
  EXPECT_FALSE(d.insert(hash_of(1), t0));
  EXPECT_TRUE(d.insert(hash_of(2), t0));
}

TEST(DuplicateSharesLimit, DefaultsMinimumAndSaturation) {
  EXPECT_EQ(duplicate_share_limit(128, 8, 8, 120), 262144u);
  EXPECT_EQ(duplicate_share_limit(1, 1, 1, 60), DuplicateShares::kMinLimit);
  EXPECT_EQ(duplicate_share_limit(128, 8, 8, 59), DuplicateShares::kMinLimit);  // under a whole minute
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Wrapping arithmetic would turn these into a tiny (or zero) limit.
  EXPECT_EQ(duplicate_share_limit(1ull << 32, 1ull << 32, 1, 60), kMax);
  EXPECT_EQ(duplicate_share_limit(4096, kMax / 4096 + 1, 64, 150), kMax);
  EXPECT_EQ(duplicate_share_window(40, 120), seconds(160));
}

TEST(DuplicateSharesLimit, HugeLimitIsNotPreallocated) {
  kovan::ManualClock clock;
  DuplicateShares d(std::numeric_limits<uint64_t>::max(), seconds(160), clock);
  EXPECT_TRUE(d.insert(hash_of(1), clock.steady()));
  EXPECT_EQ(d.size(), 1u);
}

}  // namespace
}  // namespace kovan_gateway
