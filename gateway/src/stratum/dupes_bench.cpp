#include <benchmark/benchmark.h>

#include "stratum/dupes.h"

namespace kovan_gateway {
namespace {

ShareHash hash_of(uint64_t n) {
  ShareHash h{};
  for (int i = 0; i < 8; ++i) h[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

// The per-share cost at the default limit, cleanings included: the clock
// moves one second per 64 shares, so each cleaning frees the older entries.
void BM_DuplicateSharesInsert(benchmark::State& state) {
  kovan::ManualClock clock;
  DuplicateShares table(duplicate_share_limit(128, 8, 8, 120), duplicate_share_window(40, 120), clock);
  uint64_t n = 0;
  for (auto _ : state) {
    if ((n & 63) == 0) clock.advance(std::chrono::seconds(1));
    benchmark::DoNotOptimize(table.insert(hash_of(n++), clock.steady()));
  }
  state.counters["entries"] = static_cast<double>(table.size());
  state.counters["limit"] = static_cast<double>(table.limit());
}
BENCHMARK(BM_DuplicateSharesInsert);

// One full-table cleaning of the default limit where nothing is stale (the
// worst case: a whole scan that frees nothing and grows the limit).
void BM_DuplicateSharesFullScan(benchmark::State& state) {
  kovan::ManualClock clock;
  const uint64_t limit = duplicate_share_limit(128, 8, 8, 120);
  uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DuplicateShares table(limit, duplicate_share_window(40, 120), clock);
    for (uint64_t i = 0; i < limit; ++i) table.insert(hash_of(next++), clock.steady());
    state.ResumeTiming();
    benchmark::DoNotOptimize(table.insert(hash_of(next++), clock.steady()));
  }
}
BENCHMARK(BM_DuplicateSharesFullScan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kovan_gateway
