/*
 * Tests the shared server state without any miner connections: the tests build a server in a
 * Fixture, publish hand-made jobs or register bare handles, and read the result back through the
 * public accessors. Time comes from a manual clock, so sample ages and address expiry are tested
 * by setting times rather than by sleeping. Wake-ups are observed by reading eventfd counters, and
 * a read consumes the count, so a check sees just the writes since the previous read. Only the
 * wake-thread part waits in real time, because those writes happen after the publishing call may
 * have returned.
 */
#include "stratum/server.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "orvel/shared.h"
#include "util/log.h"

namespace kovan_gateway::stratum {
namespace {

using std::chrono::seconds;

// StartValues expects both settings to arrive in the server's switches: 4096 in vardiff_min and
// true in sia4_all.
std::shared_ptr<const config::Config> test_config() {
  auto cfg = std::make_shared<config::Config>(config::config_default());
  cfg->stratum.vardiff_min = 4096;
  cfg->stratum.sia_4byte_extranonce2 = true;
  return cfg;
}

// The client only has to be constructible, to build a submit route; no test here calls
// submit_block.
kovan::rpc::RpcClient test_node() {
  auto node = kovan::rpc::RpcClient::create("http://127.0.0.1:1", "Basic eDp5", std::nullopt);
  EXPECT_TRUE(node.ok());
  return std::move(node).value();
}

// Without a pool the server has no job-slot table to fill, so a broadcast touches only the ring,
// the generation and the wakers.
struct Fixture {
  explicit Fixture(std::shared_ptr<orvel::OrvelShared> pool = nullptr)
      : server(StratumServer::create(
            test_config(), std::move(pool),
            block_submitter(submit_route(*test_config(), test_node(), TemplateSignal::create())), clock)) {}
  // Must stay declared before `server`: the server keeps a reference to it, and members are built
  // in declaration order and destroyed in reverse.
  kovan::ManualClock clock;
  StratumServerPtr server;
};

// The id follows from the ring index alone: index 1 gives "6553f10001c0df", since 1 ^ 0xC0DE is
// 0xC0DF. Two jobs at the same index therefore share an id, which is why the tests compare job
// pointers and not ids.
std::shared_ptr<Job> make_job(uint8_t ring_index, bool new_block = false, uint8_t slot = 0, bool pooled = false) {
  auto job = std::make_shared<Job>();
  job->job_id = fmt::format("6553f100{:02x}{:04x}", ring_index, ring_index ^ 0xC0DE);
  job->ring_index = ring_index;
  job->new_block = new_block;
  job->slot = slot;
  job->pooled = pooled;
  return job;
}

// A real waker, whose eventfd counter shows how often it was woken.
struct WakeProbe {
  std::shared_ptr<kovan::net::Waker> waker = kovan::net::Waker::create().value();
  // Reading consumes the counter, so a second take() reports only wake-ups made since the first.
  uint64_t take() const {
    uint64_t n = 0;
    // The waker's eventfd is non-blocking: 0 when it was not woken.
    if (::read(waker->fd(), &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
    return n;
  }
};

// Registers a handle whose waker, if any, is its own and not a group's, so a broadcast has to wake
// it individually. Without a probe the waker is null. The returned pointer is the object the
// registry holds, so a test sees `kill` and `stats` change through it.
ClientHandlePtr make_client(StratumServer& server, const WakeProbe* probe = nullptr) {
  ClientStats stats;
  stats.client_id = server.take_client_id();
  auto handle = std::make_shared<ClientHandle>(probe ? probe->waker : nullptr, std::move(stats));
  server.register_client(handle);
  return handle;
}

TEST(StratumServer, StartValues) {
  Fixture f;
  const auto& s = *f.server;
  EXPECT_EQ(s.current_job(), nullptr);
  const JobState st = s.job_state();
  EXPECT_EQ(st.job, nullptr);
  EXPECT_FALSE(st.clean);
  EXPECT_EQ(st.generation, 0u);
  EXPECT_EQ(s.vardiff_min.load(), 4096u);
  EXPECT_EQ(s.vardiff_floor(), 4096u);
  // The switch itself keeps the 0; the floor raises it on reading, as max(0, 1) = 1.
  f.server->vardiff_min = 0;
  EXPECT_EQ(s.vardiff_floor(), 1u);
  EXPECT_TRUE(s.sia4_all.load());
  EXPECT_FALSE(s.refusing.load());
  EXPECT_FALSE(s.listening.load());
  EXPECT_EQ(s.stats(), ServerStats{});
  EXPECT_EQ(s.client_count(), 0u);
  EXPECT_TRUE(submit_route(*test_config(), test_node(), TemplateSignal::create()).extra_nodes.empty());
}

// The generation counts publications, so two broadcasts give 2, and the clean flag is that of the
// last one. Neither job is a new-block job, so the first stays valid in its slot.
TEST(StratumServer, BroadcastStoresRingCurrentAndGeneration) {
  Fixture f;
  auto& s = *f.server;
  auto a = make_job(0);
  auto b = make_job(1);
  s.broadcast_job(a, true);
  s.broadcast_job(b, false);
  const JobState st = s.job_state();
  EXPECT_EQ(st.job, b);
  EXPECT_FALSE(st.clean);
  EXPECT_EQ(st.generation, 2u);
  EXPECT_EQ(s.ring_job(0), a);
  EXPECT_EQ(s.ring_job(1), b);
  EXPECT_EQ(s.ring_job(2), nullptr);
  EXPECT_FALSE(a->stale.load());
}

// The new job takes slot 5 from `at5`. Staleness must be marked before the slot is overwritten, or
// `at5` would be missed while a connection could still hold it, and before the new job is stored,
// or the new job would be marked too.
TEST(StratumServer, NewBlockJobMarksEveryRingJobStaleIncludingTheOneItReplaces) {
  Fixture f;
  auto& s = *f.server;
  auto at5 = make_job(5);
  auto at7 = make_job(7);
  s.broadcast_job(at5, false);
  s.broadcast_job(at7, false);
  auto fresh = make_job(5, /*new_block=*/true);
  s.broadcast_job(fresh, true);
  EXPECT_TRUE(at5->stale.load());
  EXPECT_TRUE(at7->stale.load());
  EXPECT_FALSE(fresh->stale.load());
  EXPECT_EQ(s.ring_job(5), fresh);
  EXPECT_TRUE(s.job_state().clean);
}

TEST(StratumServer, UnpooledJobWithAnAssignmentIsNotServed) {
  Fixture f;
  auto& s = *f.server;
  auto good = make_job(0);
  s.broadcast_job(good, false);
  // Made a new-block job on purpose: the refusal has to come before any effect, so `good` must not
  // turn stale and the generation must stay at 1.
  auto bad = make_job(1, /*new_block=*/true);
  bad->abw_assignment = orvel::AbwActiveSlot{3, {}};
  kovan::log::Capture cap;
  s.broadcast_job(bad, false);
  EXPECT_TRUE(cap.contains("must not carry the pool's anti-withholding assignment"));
  EXPECT_EQ(s.current_job(), good);
  EXPECT_EQ(s.ring_job(1), nullptr);
  EXPECT_FALSE(good->stale.load());
  EXPECT_EQ(s.job_state().generation, 1u);

  // The same assignment is accepted once the job is pooled.
  auto pooled = make_job(2, false, 0, /*pooled=*/true);
  pooled->abw_assignment = orvel::AbwActiveSlot{3, {}};
  s.broadcast_job(pooled, false);
  EXPECT_EQ(s.current_job(), pooled);
}

TEST(StratumServer, BroadcastPutsTheJobInThePoolLinkTableWhenItsSlotFits) {
  // The table holds 10 slots, so 9 is the last index that fits and 10 is the first beyond it.
  auto pool = orvel::OrvelShared::create(10, 64, TemplateSignal::create(), std::nullopt);
  Fixture f(pool);
  auto& s = *f.server;
  auto in_table = make_job(0, false, /*slot=*/9);
  s.broadcast_job(in_table, false);
  auto beyond = make_job(1, false, /*slot=*/10);
  s.broadcast_job(beyond, false);
  auto got = pool->job_slot(9);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, in_table);
  EXPECT_EQ(pool->job_slot(10).error().reason, orvel::JobSlotError::Reason::BeyondTable);
  // Beyond the table the job still reaches the ring and the miners.
  EXPECT_EQ(s.current_job(), beyond);
  EXPECT_EQ(s.ring_job(1), beyond);
}

TEST(StratumServer, BroadcastWakesEveryClientAndDisconnectTargetsOne) {
  Fixture f;
  auto& s = *f.server;
  WakeProbe p1, p2;
  auto c1 = make_client(s, &p1);
  auto c2 = make_client(s, &p2);
  EXPECT_EQ(kovan::lock_or_recover(c1->stats)->client_id, 1u);
  EXPECT_EQ(kovan::lock_or_recover(c2->stats)->client_id, 2u);

  s.broadcast_job(make_job(0), false);
  EXPECT_EQ(p1.take(), 1u);
  EXPECT_EQ(p2.take(), 1u);

  // A kill also wakes its target, so the second probe reads 1 again while the first, emptied
  // above, stays at 0.
  EXPECT_TRUE(s.disconnect_client(2));
  EXPECT_FALSE(c1->kill.load());
  EXPECT_TRUE(c2->kill.load());
  EXPECT_EQ(p1.take(), 0u);
  EXPECT_EQ(p2.take(), 1u);

  EXPECT_FALSE(s.disconnect_client(3));  // no such connection
  s.unregister_client(c2.get());
  EXPECT_FALSE(s.disconnect_client(2));  // ids are never reused
  EXPECT_EQ(s.client_count(), 1u);
  // A handle created after a closed one gets the next id.
  auto c3 = make_client(s);
  EXPECT_EQ(kovan::lock_or_recover(c3->stats)->client_id, 3u);
  EXPECT_EQ(s.client_handles(), (std::vector<ClientHandlePtr>{c1, c3}));
}

// Fifty handles over 16 groups put at least four in some group, yet a broadcast must leave each
// group's counter at 1. Ids that differ by 16 share a waker, so ids 0 to 15 stand for all the
// groups.
TEST(StratumServer, ConnectionsOfAWakeGroupAreWokenByOneWrite) {
  Fixture f;
  auto& s = *f.server;
  std::vector<ClientHandlePtr> handles;
  for (uint64_t id = 1; id <= 50; ++id) {
    // The last argument marks the waker as the group's, so the broadcast does not write to it
    // again for the handle.
    auto handle = std::make_shared<ClientHandle>(s.connection_waker(id), ClientStats{}, true);
    s.register_client(handle);
    handles.push_back(handle);
  }
  EXPECT_EQ(s.connection_waker(3), s.connection_waker(3 + kWakeGroups));
  EXPECT_NE(s.connection_waker(3), s.connection_waker(4));
  WakeProbe own;
  auto other = make_client(s, &own);
  auto count = [&](uint64_t id) {
    uint64_t writes = 0;
    // Written 0ul so that both returns deduce one type: uint64_t is unsigned long on 64-bit Linux.
    if (::read(s.connection_waker(id)->fd(), &writes, sizeof writes) != static_cast<ssize_t>(sizeof writes)) return 0ul;
    return writes;
  };
  s.broadcast_job(make_job(0), false);
  for (uint64_t g = 0; g < kWakeGroups; ++g) EXPECT_EQ(count(g), 1u) << g;
  EXPECT_EQ(own.take(), 1u);  // a waker of its own is still woken

  // With the wake threads, each group's write comes from its own thread.
  s.start_wake_threads();
  s.start_wake_threads();  // once only
  s.broadcast_job(make_job(1), false);
  for (uint64_t g = 0; g < kWakeGroups; ++g) {
    uint64_t seen = 0;
    // The group's thread may write after broadcast_job has returned, so this polls for up to 500 x
    // 10 ms = 5 s per group and stops at the first count that is not zero.
    for (int i = 0; i < 500 && seen == 0; ++i) {
      seen = count(g);
      if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, 1u) << g;
  }
  EXPECT_EQ(own.take(), 1u);
}

TEST(StratumServer, DisconnectAllLogsAndKillsEveryone) {
  {
    // With no client registered the line is still logged, exactly once.
    Fixture f;
    kovan::log::Capture cap;
    f.server->disconnect_all_clients();
    EXPECT_EQ(cap.count("Disconnecting all stratum clients"), 1u);
  }
  Fixture f;
  auto& s = *f.server;
  WakeProbe p;
  auto a = make_client(s, &p);
  // This client has no waker; the kill flag must be set all the same.
  auto b = make_client(s);
  s.disconnect_all_clients();
  EXPECT_TRUE(a->kill.load());
  EXPECT_TRUE(b->kill.load());
  EXPECT_EQ(p.take(), 1u);
}

// Every handle counts as a client, and rows one, two and four as subscribed. Row four shows that a
// subscribed client may add no hashrate. The second sample has half the difficulty over half the
// time, so its rate equals the first one's.
TEST(StratumServer, StatsCountClientsSubscribedAndFreshSamples) {
  Fixture f;
  auto& s = *f.server;
  const auto now = f.clock.steady();
  struct Sample {
    bool subscribed;
    std::optional<kovan::SteadyTime> at;
    kovan::SteadyTime::duration window;
    uint64_t diff;
  };
  // Only the first two samples count: 60,000 over 60 s is 4.294967296 TH/s,
  // and a sample exactly 180 s old still counts.
  const std::vector<Sample> samples{
      {true, now, seconds(60), 60000},
      {true, now - seconds(180), seconds(30), 30000},
      {false, now - seconds(181), seconds(60), 60000},  // too old
      {true, now, seconds(0), 60000},                   // empty window
      {false, std::nullopt, seconds(60), 60000},        // no sample yet
  };
  std::vector<ClientHandlePtr> keep;
  for (const Sample& smp : samples) {
    auto h = make_client(s);
    // Released at the end of each pass; held any longer, it would block stats(), which reads the
    // same data below.
    auto st = kovan::lock_or_recover(h->stats);
    st->subscribed = smp.subscribed;
    st->sample_at = smp.at;
    st->sample_window = smp.window;
    st->sample_diff = smp.diff;
    keep.push_back(h);
  }
  const ServerStats got = s.stats();
  EXPECT_EQ(got.clients, 5u);
  EXPECT_EQ(got.subscribed, 3u);
  EXPECT_NEAR(got.hashrate_ths, 2 * 4.294967296, 1e-9);
}

TEST(StratumServer, SharesFeesAndLearnedAddresses) {
  Fixture f;
  auto& s = *f.server;
  ShareHash h{};
  h[31] = 9;
  const auto created = f.clock.steady();
  EXPECT_TRUE(s.insert_share_hash(h, created));
  EXPECT_FALSE(s.insert_share_hash(h, created));

  s.add_fee_share(100);
  // 100 plus the maximum would wrap round to 99; the sum stays at the maximum instead, and the
  // count still goes up.
  s.add_fee_share(std::numeric_limits<uint64_t>::max());
  const FeeTotals fees = s.fee_totals();
  EXPECT_EQ(fees.count, 2u);
  EXPECT_EQ(fees.diff, std::numeric_limits<uint64_t>::max());

  const PeerIp ip = PeerIp::v4({127, 0, 0, 9});
  EXPECT_FALSE(s.recall_sia4_address(ip));
  s.remember_sia4_address(ip);
  // At 29 days the entry is still valid and the recall renews it. The next step is exactly 30 days
  // after that renewal, and that age already counts as expired.
  f.clock.advance(std::chrono::hours(24 * 29));
  EXPECT_TRUE(s.recall_sia4_address(ip));
  f.clock.advance(std::chrono::hours(24 * 30));
  EXPECT_FALSE(s.recall_sia4_address(ip));
}

TEST(StratumServer, HashrateOfOneSample) {
  EXPECT_NEAR(hashrate_ths(60000, seconds(60)), 4.294967296, 1e-12);
  EXPECT_EQ(hashrate_ths(60000, seconds(0)), 0.0);
  // A window below one second counts as its fraction: 1 / 0.5 s doubles the rate. Cut to whole
  // seconds it would be an empty window and give zero.
  EXPECT_NEAR(hashrate_ths(1, std::chrono::milliseconds(500)), 2 * 0.004294967296, 1e-15);
}

}  // namespace
}  // namespace kovan_gateway::stratum
