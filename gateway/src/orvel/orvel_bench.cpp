// The cost of one share on the pool link's thread: encoding the share
// message, drawing its random tail and sealing it into a channel frame.
#include <benchmark/benchmark.h>

#include "orvel/client/client.h"
#include "orvel/messages.h"
#include "util/random.h"

namespace {

using namespace kovan_gateway::orvel;

// Sets the flag and a random shared key directly instead of running a handshake, so that no
// connection is needed.
kovan::orvel::ClientState established_state() {
  kovan::orvel::ClientState st(kovan::orvel::Identity::generate(), kovan::orvel::Identity::generate());
  st.established = true;
  kovan::random_fill(st.shared_key);
  return st;
}

ShareSubmission sample_share(bool with_sections) {
  ShareSubmission s;
  s.slot = 7;
  s.exponent = 20;
  s.username = "bc1qexampleexampleexampleexampleexample.rig01";
  s.version = 0x20000000;
  if (with_sections) {
    ShareJobSection j;
    // Twelve hashes plus the 300 coinbase bytes below make this the large case.
    j.merkle_branch.resize(12);
    s.job = j;
    s.coinbase = ShareCoinbaseSection{kovan_gateway::orvel::Bytes(120, 1), kovan_gateway::orvel::Bytes(180, 2)};
  }
  return s;
}

void seal_share(benchmark::State& state, bool with_sections) {
  auto st = established_state();
  ShareSubmission share = sample_share(with_sections);
  uint8_t tail[100];
  // The share is encoded anew in each round, because the random tail is appended to the same
  // buffer.
  for (auto _ : state) {
    kovan_gateway::orvel::Bytes plain = encode_share_submission(share);
    // Fills all 100 bytes even when fewer are used, so this step costs the same each round.
    kovan::random_fill(tail);
    // The first random byte sets the length, from 1 to 100: 99 gives 100 and 255 gives 56, so the
    // copy stays inside the array.
    plain.insert(plain.end(), tail, tail + (tail[0] % 100) + 1);
    auto frame = kovan::orvel::seal_frame(st, kovan::orvel::kFrameMining, plain);
    benchmark::DoNotOptimize(frame);
  }
}

void BM_SealShareFrame(benchmark::State& state) { seal_share(state, false); }
void BM_SealShareFrameWithJobAndCoinbase(benchmark::State& state) { seal_share(state, true); }

void BM_SealFrameOnly(benchmark::State& state) {
  auto st = established_state();
  kovan_gateway::orvel::Bytes plain(size_t(state.range(0)), 0x27);
  for (auto _ : state) {
    auto frame = kovan::orvel::seal_frame(st, kovan::orvel::kFrameMining, plain);
    benchmark::DoNotOptimize(frame);
  }
  // Counts plaintext bytes alone, without what sealing adds.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SealShareFrame);
BENCHMARK(BM_SealShareFrameWithJobAndCoinbase);
BENCHMARK(BM_SealFrameOnly)->Arg(128)->Arg(1024);

}  // namespace
