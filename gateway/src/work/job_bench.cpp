// Template parse and job build for a full-size template: a getblocktemplate
// answer of about 4 MB of JSON text with 4,000 transactions.
#include <benchmark/benchmark.h>

#include "work/job.h"
#include "work/template.h"
#include "work/template_testing.h"

namespace kovan_gateway {
namespace {

using testing::json;

// At two hex digits a byte, 4,000 transactions of 390 bytes carry 3,120,000 digits; the fields
// around them make up the rest of the 4 MB or so.
constexpr size_t kTxs = 4000;
constexpr size_t kTxBytes = 390;  // raw bytes; the answer carries them as hex

// Built on the first call and then shared by reference. The benchmarks fetch it, or what they
// derive from it, before their timed loops, so making the 4,000 transactions is never part of a
// measurement.
const json& big_template() {
  static const json t = [] {
    json j = testing::template_json(900000, 0);
    j["transactions"] = json::array();
    for (size_t i = 0; i < kTxs; ++i) j["transactions"].push_back(testing::template_tx(i + 1, kTxBytes));
    return j;
  }();
  return t;
}

const std::string& big_template_text() {
  static const std::string text = big_template().dump();
  return text;
}

TemplatePtr parsed() {
  std::optional<uint32_t> warned;
  return parse_block_template(big_template(), {}, warned).value();
}

std::shared_ptr<const config::Config> bench_config() {
  auto cfg = std::make_shared<config::Config>(config::config_default());
  cfg->pool_script = kovan::from_hex("00141111111111111111111111111111111111111111").value();
  cfg->mining.coinbase_tag_primary = "kovan";
  return cfg;
}

// 64 outputs of 1,000,000 each, 64,000,000 in sum. Each script is 22 bytes: 00 14 and twenty
// copies of the index, so no two outputs pay the same script.
orvel::CoinbaserSplit bench_split() {
  orvel::CoinbaserSplit split;
  for (uint8_t i = 0; i < 64; ++i) {
    kovan::Bytes script = {0x00, 0x14};
    script.insert(script.end(), 20, i);
    split.outputs.push_back({script, 1'000'000});
  }
  return split;
}

// The JSON reader's own share, for comparison: the node client does this.
void BM_JsonTextToValue(benchmark::State& state) {
  const std::string& text = big_template_text();
  for (auto _ : state) {
    json j = json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonTextToValue)->Unit(benchmark::kMillisecond);

void BM_ParseBlockTemplate(benchmark::State& state) {
  const json& j = big_template();
  for (auto _ : state) {
    std::optional<uint32_t> warned;
    auto r = parse_block_template(j, {}, warned);
    benchmark::DoNotOptimize(r);
  }
  // Read after the loop, when the timer has stopped, so a first call that dumps the whole template
  // to text costs the result nothing.
  state.counters["json_text_bytes"] = static_cast<double>(big_template_text().size());
}
BENCHMARK(BM_ParseBlockTemplate)->Unit(benchmark::kMillisecond);

// Argument 0 builds an unpooled job without a split, argument 1 a pooled one with a 34-byte payout
// script and the 64 split outputs. Template and builder are made once, so the loop times build_job
// and the release of its result, while the builder's counters run on from one iteration to the
// next.
void BM_BuildJob(benchmark::State& state) {
  const bool pooled = state.range(0) != 0;
  const TemplatePtr t = parsed();
  JobBuilderState builder(bench_config());
  std::optional<orvel::PoolParams> pool;
  std::optional<orvel::CoinbaserSplit> split;
  if (pooled) {
    pool = orvel::PoolParams{kovan::Bytes(34, 0x51), "/pool/", 7, 1024, true, false};
    split = bench_split();
  }
  for (auto _ : state) {
    auto r = build_job(builder, t, false, pool, split, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildJob)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Times the way from a JSON value to a finished job. Reading the JSON text is left out;
// BM_JsonTextToValue measures that share.
void BM_ParseAndBuildJob(benchmark::State& state) {
  const json& j = big_template();
  JobBuilderState builder(bench_config());
  for (auto _ : state) {
    std::optional<uint32_t> warned;
    auto t = parse_block_template(j, {}, warned);
    auto r = build_job(builder, t.value(), true, std::nullopt, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseAndBuildJob)->Unit(benchmark::kMillisecond);

// The empty-block coinbase needs only the parse's totals: no work per
// transaction.
void BM_EmptyBlockCoinbase(benchmark::State& state) {
  const TemplatePtr t = parsed();
  const auto cfg = bench_config();
  for (auto _ : state) {
    auto script = build_coinbase_script(cfg->mining.coinbase_tag_primary, cfg->mining.coinbase_tag_secondary, 0,
                                        t->height, 4242, false, false);
    // Coinbase value less fees is the subsidy. No candidates and no commitment are passed, so the
    // split budgets can be 0, and 0xB10C is coinbase id 0 after its XOR.
    auto parts = build_coinbase_tx(script.value(), cfg->pool_script, {}, std::nullopt, t->coinbasevalue - t->total_fees,
                                   0, 0, 0xB10C);
    benchmark::DoNotOptimize(parts);
  }
}
BENCHMARK(BM_EmptyBlockCoinbase);

}  // namespace
}  // namespace kovan_gateway
