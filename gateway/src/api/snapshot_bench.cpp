// The status snapshot with many miners: building the document, and building
// and writing it as the reply body, with 1,000 and 10,000 registered
// connections, a full day of hashrate history and a current job. The node
// answers in memory (through the real client envelope), so the figures are
// the gateway's own work per request.
#include <benchmark/benchmark.h>

#include "api/json_writer.h"
#include "api/snapshot_testing.h"

namespace kovan_gateway::api {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<testing::SnapshotFixture> loaded_fixture(int64_t miners) {
  auto f = std::make_unique<testing::SnapshotFixture>();
  f->clock.advance(std::chrono::hours(30));
  const auto now = f->clock.steady();
  f->server->broadcast_job(testing::small_job(now - 3s), false);
  f->server->listening = true;
  {
    auto h = kovan::lock_or_recover(f->state->hashrate_history);
    for (uint64_t i = 0; i < kovan::History::kMaxSamples; ++i) h->push(1'700'000'000 + 60 * i, 1.234e15 + i);
  }
  for (int64_t i = 0; i < miners; ++i) {
    stratum::ClientStats s;
    s.remote = fmt::format("192.168.{}.{}:{}", i / 250, i % 250, 40000 + i % 20000);
    s.user_agent = "bmminer/2.0.0";
    s.username = fmt::format("{}.rig{}", testing::kPayout, i);
    s.sample_window = 60s;
    s.subscribed_at = now - 3600s;
    s.last_accepted = now - 2s;
    s.sample_at = now - 20s;
    s.vardiff = 65536;
    s.accepted_count = 1000 + static_cast<uint64_t>(i);
    s.accepted_diff = 65536 * s.accepted_count;
    s.rejected_count = 3;
    s.rejected_diff = 3 * 65536;
    s.sample_diff = 65536 * 16;
    s.subscribed = true;
    f->add_client(std::move(s));
  }
  return f;
}

void BM_BuildSnapshot(benchmark::State& state) {
  auto f = loaded_fixture(state.range(0));
  for (auto _ : state) {
    Json s = f->snapshot();
    benchmark::DoNotOptimize(s);
  }
}

// The route's whole work: the reply body of `stats_json_text` (or, for
// comparison, the document of `stats_json` written by the library's own
// writer, and dropped).
template <bool kLibraryWriter>
void BM_BuildAndWriteSnapshot(benchmark::State& state) {
  auto f = loaded_fixture(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    if constexpr (kLibraryWriter) {
      const Json s = stats_json(*f->state, StatsCaller{false, true}, f->seams);
      body = s.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      body = stats_json_text(*f->state, StatsCaller{false, true}, f->seams);
    }
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The same text by way of the whole document (`stats_json`, then
// `json_text`), as the network view's document is built: what writing the
// miner records straight to text saves.
void BM_BuildAndWriteSnapshotDocument(benchmark::State& state) {
  auto f = loaded_fixture(state.range(0));
  for (auto _ : state) {
    std::string body = json_text(stats_json(*f->state, StatsCaller{false, true}, f->seams));
    benchmark::DoNotOptimize(body);
  }
}

// The writers alone, on one prebuilt document.
template <bool kLibraryWriter>
void BM_WriteSnapshot(benchmark::State& state) {
  auto f = loaded_fixture(state.range(0));
  const Json s = stats_json(*f->state, StatsCaller{false, true}, f->seams);
  for (auto _ : state) {
    std::string body = kLibraryWriter ? s.dump(-1, ' ', false, Json::error_handler_t::replace) : json_text(s);
    benchmark::DoNotOptimize(body);
  }
}

auto max_of = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };

BENCHMARK(BM_BuildSnapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BuildAndWriteSnapshot, false)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(20)
    ->ComputeStatistics("max", max_of)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_BuildAndWriteSnapshot, true)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndWriteSnapshotDocument)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(20)
    ->ComputeStatistics("max", max_of)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_WriteSnapshot, false)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_WriteSnapshot, true)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kovan_gateway::api
