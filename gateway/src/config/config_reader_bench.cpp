// The configuration reader over a typical file and over one with a large
// section of unknown keys, which the reader skips for syntax alone.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"

namespace {

// Times deserialize_config on a small document and on the same members placed behind a large
// unknown array. Each benchmark first reads its document once outside the timed loop, so a
// document that fails to parse is reported and not timed as an early exit.
const std::string kTyped = R"({"bitcoind":{"rpcurl":"http://h:1","work_update_seconds":40,"notify_fallback":true},
  "stratum":{"listen_port":3333,"vardiff_min":16384,"sia4_useragents":["obelisk"]},
  "logger":{"log_rotate_daily":null},"mining":{"pool_address":"bc1q", "coinbase_tag_primary": "\u00e9x"},
  "orvel":{"gateway_fee_bps": 150}, "api": {"listen_port": 8080}})";

// Every generated element ends in a comma, so a final 0 closes the list validly. substr(1) drops
// the opening brace of kTyped, which makes its members follow junk in the same object.
std::string skipped_heavy() {
  std::string doc = "{\"junk\":[";
  for (int i = 0; i < 20000; ++i) {
    doc += R"({"name":"value with \"escapes\" and \u00e9 text","n":-12345.678e-3,"k":[true,false,null,123456789]},)";
  }
  return doc + "0]," + kTyped.substr(1);
}

void BM_ReadTypicalConfig(benchmark::State& state) {
  if (!kovan_gateway::config::deserialize_config(kTyped)) state.SkipWithError("the document does not read");
  for (auto _ : state) benchmark::DoNotOptimize(kovan_gateway::config::deserialize_config(kTyped));
}
BENCHMARK(BM_ReadTypicalConfig);

void BM_SkipUnknownSection(benchmark::State& state) {
  const std::string doc = skipped_heavy();
  if (!kovan_gateway::config::deserialize_config(doc)) state.SkipWithError("the document does not read");
  for (auto _ : state) benchmark::DoNotOptimize(kovan_gateway::config::deserialize_config(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipUnknownSection);

}  // namespace
