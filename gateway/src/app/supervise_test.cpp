/*
 * Drives Supervisor::tick with a manual clock in 20 ms steps, so minutes of pacing are tested
 * without waiting, and checks the captured log lines, the refusing flag and handled(). Fixture
 * builds the server, the pool state and the supervisor on one clock. No test installs a job, so
 * the missing-job branch is live in each of them once 25 seconds have passed.
 */
#include "app/supervise.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace kovan_gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

kovan::rpc::RpcClient test_node() {
  return kovan::rpc::RpcClient::create("http://127.0.0.1:1", "Basic eDp5", std::nullopt).value();
}

struct Fixture {
  // With `pooled` false the host is empty and tick returns before its pool part. The configuration
  // is edited through a mutable pointer first, because the member that shares it is const.
  explicit Fixture(bool pooled, bool pooled_only = true) {
    auto cfg = std::make_shared<config::Config>(config::config_default());
    cfg->orvel.pool_host = pooled ? "127.0.0.1" : "";
    cfg->orvel.pooled_mining_only = pooled_only;
    config = cfg;
    // The member `orvel` does not hide the namespace here: a name before `::` is looked up only
    // among namespaces, types and templates.
    orvel = orvel::OrvelShared::create(10, 64, TemplateSignal::create(), std::nullopt);
    server = stratum::StratumServer::create(
        config, orvel, block_submitter(submit_route(*config, test_node(), TemplateSignal::create())), clock);
    last_error = LastNodeError::create();
    start = clock.steady();
    sup = std::make_unique<Supervisor>(config, orvel, server, last_error, start);
  }
  // Runs ticks every 20 ms until `until` after the start.
  void run_to(kovan::SteadyTime::duration until) {
    // `until` counts from the start, not from the previous call, so successive calls must name
    // growing times. For 25 s this makes 1250 ticks, the last at exactly 25 s.
    while (clock.steady() - start < until) {
      clock.advance(kSuperviseTick);
      sup->tick(clock.steady());
    }
  }
  // Declared before the server that is created with it, so it is destroyed after the server.
  kovan::ManualClock clock;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<orvel::OrvelShared> orvel;
  stratum::StratumServerPtr server;
  std::shared_ptr<LastNodeError> last_error;
  kovan::SteadyTime start;
  std::unique_ptr<Supervisor> sup;
};

std::vector<std::string> messages(const kovan::log::Capture& cap, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : cap.lines()) {
    // rfind with position 0 can match only at the beginning, which makes this a prefix test.
    if (l.message.rfind(prefix, 0) == 0) out.push_back(l.message);
  }
  return out;
}

TEST(Supervise, NoJobErrorsStartAfter25sThenEvery5s) {
  kovan::log::Capture cap;
  Fixture f(false);
  f.run_to(seconds(25));
  EXPECT_TRUE(messages(cap, "Did not see").empty());  // 25 s exactly does not count
  f.run_to(seconds(36));
  auto lines = messages(cap, "Did not see");
  // The lines fall at 25.02, 30.02 and 35.02 s, the first tick past the grace period and then 5 s
  // apart; the printed seconds are rounded down.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Did not see an initial stratum job after ~25 seconds. Is your node properly setup?");
  EXPECT_EQ(lines[1], "Did not see an initial stratum job after ~30 seconds. Is your node properly setup?");
  EXPECT_EQ(lines[2], "Did not see an initial stratum job after ~35 seconds. Is your node properly setup?");
}

TEST(Supervise, SyncingNodeGetsInfoEvery300sAndOtherTextsGetErrors) {
  kovan::log::Capture cap;
  Fixture f(false);
  f.last_error->set("Waiting for the node to finish its initial sync");
  f.run_to(seconds(601));
  auto lines = messages(cap, "No stratum job yet");
  // The ticks at 300 s and 600 s log, giving 300 / 60 = 5 and 600 / 60 = 10 minutes.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "No stratum job yet: the node is still syncing (~5 min since start). Miners get work as soon as it "
            "finishes.");
  EXPECT_EQ(lines[1].find("(~10 min since start)") != std::string::npos, true);
  EXPECT_TRUE(messages(cap, "Did not see").empty());

  // A text that differs by a trailing blank is another failure: errors start
  // once 5 s have passed since the last line.
  f.last_error->set("Waiting for the node to finish its initial sync ");
  f.run_to(seconds(606));
  // Both kinds of line share one timer, last set at 600 s, so the error comes at 605 s and the
  // next would be due at 610 s.
  EXPECT_EQ(messages(cap, "Did not see").size(), 1u);
}

TEST(Supervise, StatsLineEvery300sWithSingularForOneClient) {
  kovan::log::Capture cap;
  Fixture f(false);
  f.run_to(seconds(299));
  EXPECT_TRUE(messages(cap, "Server stats").empty());
  f.run_to(seconds(301));
  auto lines = messages(cap, "Server stats");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Server stats: 0 clients / 0.00 Th/s");

  for (int i = 0; i < 2; ++i) {
    stratum::ClientStats stats;
    stats.client_id = f.server->take_client_id();
    stats.subscribed = true;
    f.server->register_client(std::make_shared<stratum::ClientHandle>(nullptr, std::move(stats)));
    // The runs end at 601 s and 901 s, each passing one more multiple of 300 s with one more
    // client registered.
    f.run_to(seconds(301 + 300 * (i + 1)));
  }
  lines = messages(cap, "Server stats");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Server stats: 1 client / 0.00 Th/s");
  EXPECT_EQ(lines[2], "Server stats: 2 clients / 0.00 Th/s");
}

TEST(Supervise, PoolOutageRefusesThenDisconnectsOncePerOutage) {
  kovan::log::Capture cap;
  Fixture f(true);
  f.run_to(milliseconds(100));
  EXPECT_TRUE(f.server->refusing.load());
  // With a failure count of 0 new miners are refused, but the disconnect step has not run yet.
  EXPECT_FALSE(f.sup->handled());

  f.orvel->failure_count = 2;
  f.run_to(milliseconds(200));
  EXPECT_TRUE(f.sup->handled());
  EXPECT_TRUE(f.server->refusing.load());
  f.run_to(seconds(1));
  EXPECT_EQ(cap.count("The ORVEL pool is unreachable and orvel.pooled_mining_only is set"), 1u);
  EXPECT_EQ(cap.count("Disconnecting all stratum clients"), 1u);

  // The pool comes back: the counter resets and miners are let in.
  (void)f.orvel->install_pool_params(orvel::PoolParams{});
  f.run_to(seconds(2));
  EXPECT_FALSE(f.server->refusing.load());
  EXPECT_FALSE(f.sup->handled());
  EXPECT_EQ(f.orvel->failure_count.load(), 0u);
}

TEST(Supervise, WithoutPooledOnlyOrPoolNothingIsRefused) {
  for (bool pooled : {true, false}) {
    Fixture f(pooled, /*pooled_only=*/false);
    f.orvel->failure_count = 5;
    f.run_to(seconds(1));
    EXPECT_FALSE(f.server->refusing.load());
    // The count stays at 5 because tick resets it only when pool parameters are present, and
    // neither setup installs them.
    EXPECT_EQ(f.orvel->failure_count.load(), 5u);
  }
}

}  // namespace
}  // namespace kovan_gateway
