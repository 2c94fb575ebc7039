#include <benchmark/benchmark.h>

#include <vector>

#include "chain/header.h"
#include "chain/serialize.h"

namespace kovan::chain {
namespace {

ShareHeader job_record() {
  ShareHeader r;
  for (size_t i = 0; i < 32; ++i) r.prev_hash.bytes[i] = static_cast<uint8_t>(i);
  r.merkle_root = sha256(Bytes{1, 2, 3});
  r.version = 0x20000000;
  r.time = 0x6650A1B2;
  r.bits = 0x1D00FFFF;
  r.height = 840000;
  r.tx_count = 3001;
  return r;
}

// What every share costs once its job's prefix is cached: P over the
// extranonce and the BLAKE2b of the 80-byte header.
void BM_SharePowHash(benchmark::State& state) {
  ShareHashPrefix prefix = share_hash_prefix(job_record(), std::nullopt);
  Extranonce extranonce{};
  MinerWord8 nonce{}, time{};
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    for (size_t k = 0; k < 8; ++k) nonce[k] = static_cast<uint8_t>(n >> (8 * k));
    benchmark::DoNotOptimize(pow_hash_for_share(prefix, extranonce, nonce, time));
  }
}
BENCHMARK(BM_SharePowHash);

// The same hash from scratch (key hash, H1, H2, commitment, P, header).
void BM_SharePowHashFromScratch(benchmark::State& state) {
  ShareHeader r = job_record();
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    for (size_t k = 0; k < 8; ++k) r.nonce[k] = static_cast<uint8_t>(n >> (8 * k));
    benchmark::DoNotOptimize(pow_hash(r));
  }
}
BENCHMARK(BM_SharePowHashFromScratch);

// Once per job variant and difficulty exponent.
void BM_JobSharePrefix(benchmark::State& state) {
  ShareHeader r = job_record();
  for (auto _ : state) {
    r.mask_bits++;
    benchmark::DoNotOptimize(share_hash_prefix(r, std::nullopt));
  }
}
BENCHMARK(BM_JobSharePrefix);

void BM_MerkleBranch(benchmark::State& state) {
  std::vector<Hash32> txids;
  for (int64_t i = 0; i < state.range(0); ++i)
    txids.push_back(sha256(Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
  for (auto _ : state) benchmark::DoNotOptimize(merkle_branch(txids));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MerkleBranch)->Arg(4000)->Arg(16383)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kovan::chain
