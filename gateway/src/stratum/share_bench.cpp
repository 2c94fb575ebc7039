// The cost of one mining.submit on a job whose header commitment is cached:
// params read, job lookup, header rebuilt, proof-of-work hash, checks
// (through the duplicate table) and the reply, with and without the socket.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "net/polled_stream.h"
#include "orvel/shared.h"
#include "stratum/connection.h"
#include "stratum/share.h"
#include "stratum/share_testing.h"
#include "work/template_signal.h"

namespace kovan_gateway::stratum {
namespace {

using json = nlohmann::ordered_json;
using testing::ground;

// A server with the ground share's job published, and one miner's state.
struct Bench : testing::ConnectionShareState {
  explicit Bench(const char* name) : share(ground().get(name)) {
    auto cfg = testing::ground_config();
    config = cfg;
    auto node = kovan::rpc::RpcClient::create("http://127.0.0.1:1", "Basic eDp5", std::nullopt);
    server = StratumServer::create(
        config, orvel::OrvelShared::create(16, 64, TemplateSignal::create(), std::nullopt),
        block_submitter(submit_route(*config, std::move(node).value(), TemplateSignal::create())), clock);
    job = testing::ground_job(share, config, clock);
    server->broadcast_job(job, false);
    vardiff = VarDiff::start(1, 8, 8, 8, clock.steady());
    vardiff.sent = 1;
    slots[job->ring_index] = 1;
    extranonce1 = share.extranonce1_value();
    params = testing::submit_params(share);
  }

  ShareSession session() { return session_on(*server); }

  kovan::ManualClock clock{ground().unix_time};
  const testing::GroundShare& share;
  std::shared_ptr<const config::Config> config;
  StratumServerPtr server;
  JobPtr job;
  json params;
};

// The share path without the socket: the ground share resubmitted, so every
// pass runs all checks down to the duplicate table, then the reply text.
void BM_SubmitDuplicateNoSocket(benchmark::State& state) {
  Bench b("accepted");
  ShareSession s = b.session();
  if (evaluate_submit(s, b.params).verdict != ShareVerdict::Accepted) state.SkipWithError("ground share refused");
  for (auto _ : state) {
    ShareOutcome o = evaluate_submit(s, b.params);
    benchmark::DoNotOptimize(reply_line("7", share_reply_error(o.verdict), "null"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitDuplicateNoSocket);

// A new nonce every pass: parse, rebuild and hash, rejected at the target.
void BM_SubmitNewNonceNoSocket(benchmark::State& state) {
  Bench b("accepted");
  ShareSession s = b.session();
  uint64_t n = 0;
  for (auto _ : state) {
    b.params[4] = fmt::format("{:016x}", ++n);
    ShareOutcome o = evaluate_submit(s, b.params);
    benchmark::DoNotOptimize(reply_line("7", share_reply_error(o.verdict), "null"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitNewNonceNoSocket);

// handle_submit itself on a connection over a local socket pair, whose far
// end a thread drains.
void BM_HandleSubmitSocket(benchmark::State& state) {
  Bench b("accepted");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread drain([fd = fds[1]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  {
    auto stream = kovan::net::PolledStream::create(kovan::net::OwnedFd(fds[0]));
    StratumConnection conn(std::move(stream).value(), b.server);
    conn.handle = b.handle;
    conn.extranonce1 = b.share.extranonce1_value();
    conn.vardiff = b.vardiff;
    conn.slot_difficulty = b.slots;
    if (handle_submit(conn, "7", b.params)) state.SkipWithError("connection ended");
    for (auto _ : state) {
      if (handle_submit(conn, "7", b.params)) {
        state.SkipWithError("connection ended");
        break;
      }
    }
  }  // closing our end ends the drain
  drain.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleSubmitSocket);

}  // namespace
}  // namespace kovan_gateway::stratum
