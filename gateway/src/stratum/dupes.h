// The duplicate-share table: remembers the proof-of-work hash of every share
// that reached the duplicate check, across all connections, so that no share
// is credited twice. It bounds itself without a timer: when it holds `limit`
// entries it drops those whose job is older than the stale window, and when
// that frees less than a twentieth of the limit the limit grows by a quarter.
//
// Not thread-safe by itself: the Stratum server keeps it behind its `dupes`
// mutex, so that the look-up and the insert form one step.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "util/clock.h"

namespace kovan_gateway {

using ShareHash = std::array<uint8_t, 32>;

// Initial limit: max(1024, clients per thread x target shares per minute x
// threads x whole stale minutes x 16). Saturates at the largest u64 rather
// than wrapping, so huge settings give a huge limit instead of a tiny one.
uint64_t duplicate_share_limit(uint64_t max_clients_per_thread, uint64_t vardiff_target_shares_min,
                               uint64_t max_threads, uint64_t share_stale_seconds);

// Age beyond which no share of a job can be valid any more: the same bound at
// which the share check answers "stale-work".
std::chrono::seconds duplicate_share_window(uint64_t work_update_seconds, uint64_t share_stale_seconds);

class DuplicateShares {
 public:
  static constexpr uint64_t kMinLimit = 1024;

  // `clock` must outlive the table; it gives "now" for the job ages.
  DuplicateShares(uint64_t limit, std::chrono::seconds window,
                  const kovan::Clock& clock = kovan::SystemClock::instance());

  // True when the hash was new (it is now recorded with the job's creation
  // instant); false when it was seen before (nothing changes).
  bool insert(const ShareHash& hash, kovan::SteadyTime job_created);

  size_t size() const { return seen_.size(); }
  uint64_t limit() const { return limit_; }
  std::chrono::seconds window() const { return window_; }

 private:
  struct HashOfHash {
    // Share hashes are uniform in their low bytes (their high bytes are the
    // zeros that meet the target), so the last eight bytes make the bucket.
    size_t operator()(const ShareHash& h) const noexcept;
  };

  void clean(kovan::SteadyTime now);

  std::unordered_map<ShareHash, kovan::SteadyTime, HashOfHash> seen_;
  uint64_t limit_;
  std::chrono::seconds window_;
  const kovan::Clock* clock_;
};

}  // namespace kovan_gateway
