// The session's share drain: 1,000 queued shares taken from the queue,
// checked against the job-slot table, encoded, sealed and written to a
// loopback peer that reads them as fast as it can.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "orvel/session.h"
#include "orvel/session_testing.h"

namespace kovan_gateway::orvel {
namespace {

constexpr int kShares = 1000;

struct DrainFixture {
  explicit DrainFixture(size_t jobs) : shared(OrvelShared::create(256, 4096, TemplateSignal::create(), std::nullopt)) {
    auto listener = kovan::net::listen_tcp(kovan::net::SocketAddress::loopback_v4(0));
    auto client = kovan::net::connect_tcp(*kovan::net::local_address(listener->get()), std::chrono::seconds(5));
    peer = std::move(kovan::net::accept_tcp(listener->get()).value());
    auto stream = kovan::net::PolledStream::create(std::move(client.value()));
    ClientState state(Identity::generate(), Identity::generate());
    state.established = true;
    SessionSettings settings;
    settings.payee = "bc1qpayee";
    settings.pass_workers = true;
    session =
        std::make_unique<PoolSession>(std::move(stream.value()), state, 256, kovan::SystemClock::instance().steady(),
                                      settings, shared, Identity::generate(), 0);
    for (size_t i = 0; i < jobs; ++i) {
      JobPtr job = testing::make_job(uint8_t(i), i + 1, 20);
      shared->store_job(job);
      this->jobs.push_back(job);
    }
    reader = std::thread([this] {
      uint8_t buf[1 << 16];
      while (::recv(peer.get(), buf, sizeof buf, 0) > 0) {
      }
    });
  }
  ~DrainFixture() {
    session.reset();  // closes the gateway's end; the reader sees the end
    reader.join();
  }
  void queue() {
    for (int i = 0; i < kShares; ++i) {
      shared->queue_pool_share(testing::make_share(jobs[size_t(i) % jobs.size()], "rig" + std::to_string(i % 50)));
    }
  }

  OrvelSharedPtr shared;
  kovan::net::OwnedFd peer;
  std::unique_ptr<PoolSession> session;
  std::vector<JobPtr> jobs;
  std::thread reader;
};

void drain(benchmark::State& state, size_t jobs) {
  DrainFixture f(jobs);
  f.queue();
  (void)f.session->send_queued_shares();  // first use of every job: sections go once
  for (auto _ : state) {
    state.PauseTiming();
    f.queue();
    state.ResumeTiming();
    auto r = f.session->send_queued_shares();
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kShares);
}

// Steady state: every share on a job the pool already knows.
void BM_DrainThousandShares(benchmark::State& state) { drain(state, 1); }
BENCHMARK(BM_DrainThousandShares)->Unit(benchmark::kMillisecond);

// Shares spread over 100 jobs in 100 slots.
void BM_DrainThousandSharesHundredJobs(benchmark::State& state) { drain(state, 100); }
BENCHMARK(BM_DrainThousandSharesHundredJobs)->Unit(benchmark::kMillisecond);

// The Stratum side: queueing one share is one short lock.
void BM_QueueOneShare(benchmark::State& state) {
  auto shared = OrvelShared::create(256, 1 << 20, TemplateSignal::create(), std::nullopt);
  JobPtr job = testing::make_job(0, 1);
  PoolShare share = testing::make_share(job);
  size_t n = 0;
  for (auto _ : state) {
    shared->queue_pool_share(share);
    if (++n == (1 << 19)) {
      state.PauseTiming();
      (void)shared->take_shares();
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_QueueOneShare);

}  // namespace
}  // namespace kovan_gateway::orvel
