// The cost of framing miner input: a line of the largest allowed size that
// arrives one byte per read must cost time in proportion to its bytes, not
// to their square, and so must many short lines in one read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "stratum/connection_wire.h"

namespace kovan_gateway::stratum {
namespace {

void BM_LineByteByByte(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t x = 'x';
  const uint8_t nl = '\n';
  for (auto _ : state) {
    LineBuffer b;
    for (size_t i = 0; i + 1 < size; ++i) {
      b.append(std::span<const uint8_t>(&x, 1));
      benchmark::DoNotOptimize(b.next_line());
    }
    b.append(std::span<const uint8_t>(&nl, 1));
    benchmark::DoNotOptimize(b.next_line());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LineByteByByte)->Arg(1000)->Arg(10'000)->Arg(static_cast<int64_t>(kMaxPendingInput));

void BM_ShortLinesInFullReads(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() + 40 <= kReadChunk) chunk += std::string(39, 'y') + "\n";
  chunk += "tail";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  LineBuffer b;
  for (auto _ : state) {
    b.append(bytes);
    while (auto line = b.next_line()) benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ShortLinesInFullReads);

}  // namespace
}  // namespace kovan_gateway::stratum
