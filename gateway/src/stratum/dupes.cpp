#include "stratum/dupes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/log.h"
#include "util/saturating.h"

namespace kovan_gateway {

namespace {

constexpr const char* kTarget = "kovan_gateway::dupes";

// limit x num / den without an intermediate overflow.
uint64_t scale(uint64_t limit, uint64_t num, uint64_t den) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(limit) * num / den);
}

}  // namespace

uint64_t duplicate_share_limit(uint64_t max_clients_per_thread, uint64_t vardiff_target_shares_min,
                               uint64_t max_threads, uint64_t share_stale_seconds) {
  uint64_t n = kovan::saturating_mul(max_clients_per_thread, vardiff_target_shares_min);
  n = kovan::saturating_mul(n, max_threads);
  n = kovan::saturating_mul(n, share_stale_seconds / 60);
  n = kovan::saturating_mul(n, 16);
  return std::max(DuplicateShares::kMinLimit, n);
}

std::chrono::seconds duplicate_share_window(uint64_t work_update_seconds, uint64_t share_stale_seconds) {
  // Both come from checked configuration (at most a few minutes); clamp anyway
  // so the duration cannot overflow its signed count.
  constexpr uint64_t kCap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2);
  uint64_t total = std::min(work_update_seconds, kCap) + std::min(share_stale_seconds, kCap);
  return std::chrono::seconds(static_cast<int64_t>(total));
}

size_t DuplicateShares::HashOfHash::operator()(const ShareHash& h) const noexcept {
  uint64_t v = 0;
  std::memcpy(&v, h.data() + 24, sizeof v);
  return static_cast<size_t>(v);
}

DuplicateShares::DuplicateShares(uint64_t limit, std::chrono::seconds window, const kovan::Clock& clock)
    : limit_(std::max<uint64_t>(limit, 1)), window_(window), clock_(&clock) {
  // Deliberately no reserve(limit): the limit can be large, and the table
  // only ever holds the shares that were actually submitted.
}

bool DuplicateShares::insert(const ShareHash& hash, kovan::SteadyTime job_created) {
  if (seen_.contains(hash)) return false;
  if (seen_.size() >= limit_) clean(clock_->steady());
  seen_.emplace(hash, job_created);
  return true;
}

void DuplicateShares::clean(kovan::SteadyTime now) {
  const size_t n = seen_.size();
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second > window_; });
  const uint64_t purged = n - seen_.size();
  if (purged < scale(limit_, 5, 100)) {
    const uint64_t grow = scale(limit_, 25, 100);
    limit_ = kovan::saturating_add(limit_, grow);
    KLOG_INFO(kTarget, "duplicate-share table grown to {} entries: {} of {} were stale", limit_, purged, n);
  }
}

}  // namespace kovan_gateway
