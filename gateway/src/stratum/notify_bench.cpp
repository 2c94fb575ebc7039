// The cost of a job notification's header commitment: computed once per
// job, selection and exponent (coinbase hash, merkle fold, merge-mining
// hashes), then read from the job's cache by every later notification and
// share. The cached path must not grow with the template's transactions.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "stratum/notify.h"
#include "work/job.h"
#include "work/template.h"
#include "work/template_testing.h"

namespace kovan_gateway::stratum {
namespace {

JobPtr job_with(size_t txs) {
  auto cfg = std::make_shared<config::Config>(config::config_default());
  cfg->pool_script = {0x51};
  std::optional<uint32_t> warned;
  auto tmpl = parse_block_template(kovan_gateway::testing::template_json(100, txs), cfg->pool_script, warned);
  if (!tmpl) std::abort();
  JobBuilderState state(cfg);
  auto job = build_job(state, tmpl.value(), false, std::nullopt, std::nullopt, std::nullopt);
  if (!job) std::abort();
  return job.value();
}

void BM_CommitmentComputed(benchmark::State& state) {
  auto job = job_with(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(compute_header_commitment(*job, kSelectionFull, 14));
}
BENCHMARK(BM_CommitmentComputed)->Arg(0)->Arg(100)->Arg(4000);

void BM_CommitmentCached(benchmark::State& state) {
  auto job = job_with(static_cast<size_t>(state.range(0)));
  (void)job_header_commitment(*job, kSelectionFull, 14);
  for (auto _ : state) benchmark::DoNotOptimize(job_header_commitment(*job, kSelectionFull, 14));
}
BENCHMARK(BM_CommitmentCached)->Arg(0)->Arg(100)->Arg(4000);

void BM_NotificationLines(benchmark::State& state) {
  auto job = job_with(static_cast<size_t>(state.range(0)));
  VarDiff vardiff = VarDiff::start(16384, 8, 8, 8, kovan::SteadyTime{});
  SlotDifficulty slots{};
  for (auto _ : state) {
    auto plan = plan_notification(vardiff, slots, false, *job, {true, false, false}, 0, kovan::SteadyTime{});
    benchmark::DoNotOptimize(notify_line(plan->notify));
  }
}
BENCHMARK(BM_NotificationLines)->Arg(0)->Arg(4000);

}  // namespace
}  // namespace kovan_gateway::stratum
