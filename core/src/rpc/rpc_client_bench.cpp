// The submitblock request of a 4 MB block: written straight from the bytes,
// and through the JSON writer for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rpc/rpc_client.h"

namespace kovan::rpc {
namespace {

// Built on the first call and then shared, so both benchmarks encode the same bytes.
const std::vector<uint8_t>& block() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(4'000'000);
    // 131 is odd, so the low byte runs through all 256 values before repeating: 7, 138, 13 and so
    // on.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
  }();
  return b;
}

void BM_SubmitBlockRequestBody(benchmark::State& state) {
  for (auto _ : state) {
    std::string body = submit_block_request_body(block());
    benchmark::DoNotOptimize(body);
  }
  // Counts block bytes, not the hex characters, which are twice as many; both rates therefore
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}
BENCHMARK(BM_SubmitBlockRequestBody)->Unit(benchmark::kMillisecond);

void BM_SubmitBlockThroughJsonWriter(benchmark::State& state) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (auto _ : state) {
    std::string hex(block().size() * 2, '0');
    for (size_t i = 0; i < block().size(); ++i) {
      // High nibble first: byte 138 (0x8a) becomes "8" then "a".
      hex[2 * i] = kDigits[block()[i] >> 4];
      hex[2 * i + 1] = kDigits[block()[i] & 15];
    }
    // Copying the hex into a JSON value is part of the measured cost.
    std::string body = request_body("submitblock", Json::array({hex}));
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}
BENCHMARK(BM_SubmitBlockThroughJsonWriter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kovan::rpc
