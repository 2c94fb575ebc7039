/*
 * Tests the status snapshot at three levels: the whole document, the two replies built on it, and
 * the helpers that make its parts. Whole-document tests put state into a SnapshotFixture (clock,
 * job, miners, pool figures, node replies), take a snapshot and compare it with literal JSON text,
 * because key order and number form are part of the format. The reply tests check who receives the
 * token, and that the direct text writer agrees with the document path. The helper tests call the
 * functions straight, with inputs that a running gateway rarely shows. State must be in place
 * before the snapshot is taken, since each one is built fresh from what it finds.
 */
#include "api/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "api/json_edit.h"
#include "api/json_writer.h"
#include "api/snapshot_testing.h"
#include "kovan_version.h"

namespace kovan_gateway::api {
namespace {

using namespace std::chrono_literals;
using testing::SnapshotFixture;

// Collects the names in stored order. Json is nlohmann's ordered_json, which keeps insertion
// order, so comparing this list with kTopKeys catches a moved key as well as a missing or extra
// one.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The agreed top-level order, checked for a full gateway, an empty one and every kind of caller. A
// key added to the snapshot has to be added here at the same place, and "csrf" has to remain the
// last entry.
const std::vector<std::string> kTopKeys = {"version",
                                           "containerized",
                                           "status",
                                           "uptime",
                                           "uptime_seconds",
                                           "work_update_seconds",
                                           "stale_window_seconds",
                                           "hashrate",
                                           "shares_accepted",
                                           "shares_rejected",
                                           "pool_host",
                                           "pool_url",
                                           "pool_pubkey",
                                           "pool_tag",
                                           "tovik_mode",
                                           "tovik",
                                           "secondary_tag",
                                           "pool_min_diff",
                                           "pool_motd",
                                           "gateway_fee_bps",
                                           "gateway_fee_address",
                                           "gateway_fee_collected",
                                           "node",
                                           "orvel_v3",
                                           "stratum",
                                           "job",
                                           "coinbaser",
                                           "payout_change",
                                           "sia4",
                                           "diff_preset",
                                           "lan_view",
                                           "clients",
                                           "csrf"};

// One miner whose figures can be checked by hand. Three accepted shares at difficulty 16384 make
// 49152. The sample gives 1000 × 2^32 hashes over 60 s, about 7.158e10 per second, which is the
// 0.07158… TH/s expected below. The quote and newline in the user agent are there to be escaped.
// Times are set back from the given instant, so the ages come out as 90, 1.5 and 10 seconds.
stratum::ClientStats miner(kovan::SteadyTime now) {
  stratum::ClientStats s;
  s.remote = "127.0.0.1:50000";
  s.user_agent = "cpuminer/2.5 \"quoted\"\n";
  s.username = std::string(testing::kPayout) + ".rig1";
  s.sample_window = 60s;
  s.subscribed_at = now - 90s;
  s.last_accepted = now - 1500ms;
  s.sample_at = now - 10s;
  s.vardiff = 16384;
  s.accepted_count = 3;
  s.accepted_diff = 49152;
  s.rejected_count = 1;
  s.rejected_diff = 16384;
  s.sample_diff = 1000;
  s.subscribed = true;
  return s;
}

// The whole document of a small non-pooled gateway with one miner and a job:
// every key in order, and the values that come from the fixture.
TEST(StatusSnapshot, KeyOrderAndValuesOfASmallFixture) {
  SnapshotFixture f;
  // 25 hours and 61 seconds are 90061 s, so days, hours, minutes and seconds all come out as 1 and
  // a mistake in any one unit shows in the uptime text.
  f.clock.advance(std::chrono::hours(25) + 61s);
  const auto now = f.clock.steady();
  f.server->broadcast_job(testing::small_job(now - 2500ms), false);
  f.server->listening = true;
  f.add_client(miner(now));
  f.server->add_fee_share(4096);
  {
    // The block ends before the snapshot is taken because the snapshot locks this same history;
    // holding the guard any longer would make the thread wait for itself.
    auto h = kovan::lock_or_recover(f.state->hashrate_history);
    h->push(1'700'000'000, 2.5);
    h->push(1'700'000'060, 1234.4);
  }

  const Json s = f.snapshot();
  EXPECT_EQ(keys(s), kTopKeys);
  EXPECT_EQ(s["version"], KOVAN_VERSION_TEXT);
  EXPECT_EQ(s["containerized"], false);
  EXPECT_EQ(s["status"], "Non-Pooled Mode");
  EXPECT_EQ(s["uptime"], "1 days, 1 hours, 1 minutes, 1 seconds");
  EXPECT_EQ(s["uptime_seconds"], 90061u);
  EXPECT_EQ(s["work_update_seconds"], 40u);
  EXPECT_EQ(s["stale_window_seconds"], 160u);
  // Comparing the dumped text pins more than comparing values would: the library treats 3 and 3.0
  // as equal, but the format needs the decimal point. 2.5 rounds away from zero to 3.0, and 1234.4
  // rounds down to 1234.0.
  EXPECT_EQ(s["hashrate"].dump(), R"({"interval_seconds":60,"history":[[1700000000,3.0],[1700000060,1234.0]]})");
  // Stays at zero although the miner has three accepted shares: these totals are the pool link's
  // counters, not a sum over the connections.
  EXPECT_EQ(s["shares_accepted"].dump(), R"({"count":0,"diff":0})");
  EXPECT_EQ(s["pool_host"], nullptr);
  EXPECT_EQ(s["pool_url"], nullptr);
  EXPECT_EQ(s["pool_tag"], "Home Miner");
  EXPECT_EQ(s["tovik_mode"].dump(), R"({"selected":"pplns","confirmed_tag":null})");
  // The endpoint is put together even when no pool host is set, leaving just ":28915", whereas
  // "pool_host" turns null for the same empty host.
  EXPECT_EQ(s["tovik"].dump(), fmt::format(R"({{"mode_selected":"pplns","mode_confirmed":null,"payee":"{}",)"
                                           R"("pool_endpoint":":28915"}})",
                                           testing::kPayout));
  EXPECT_EQ(s["secondary_tag"], "garage");
  EXPECT_EQ(s["pool_min_diff"], nullptr);
  EXPECT_EQ(s["pool_motd"], "");
  EXPECT_EQ(s["gateway_fee_address"], nullptr);
  EXPECT_EQ(s["gateway_fee_collected"].dump(), R"({"count":1,"diff":4096})");
  EXPECT_EQ(s["node"]["synced"], true);
  EXPECT_EQ(s["orvel_v3"].dump(),
            R"({"requested":true,"connected":false,"anti_withholding_active":false,"pooled_mining_only":false})");
  // With a single connection the server's total rate must equal that miner's own rate, so the same
  // figure appears here and in the client record.
  EXPECT_EQ(s["stratum"].dump(), R"({"listening":true,"listen_addr":"127.0.0.1","listen_port":23334,)"
                                 R"("miner_url":"stratum+tcp://192.168.1.20:23334","connections":1,)"
                                 R"("subscriptions":1,"hashrate_ths":0.07158278826666667})");
  // The difficulty is slightly above 1 because it is measured against a target of 2^224: bits
  // 1d00ffff stand for 65535 × 2^208, and 65536 / 65535 is 1.00001525…. The age of 2.5 comes from
  // creating the job 2500 ms before the clock's present time.
  EXPECT_EQ(
      s["job"].dump(),
      R"({"job_id":"6553f1000ac0d4","global_index":10,"created_seconds_ago":2.5,"height":101,)"
      R"("value_btc":3.12501,"previous_block":"000000000000000000000000000000000000000000000000000000000000abcd",)"
      R"("target":"00000000ffff0000000000000000000000000000000000000000000000000000",)"
      R"("witness_commitment":"6a24aa21a9ed","difficulty":1.0000152590218967,"version":"20000000","bits":"1d00ffff",)"
      R"("curtime":1700000600,"mintime":1700000000,"sizelimit":4000000,"weightlimit":4000000,)"
      R"("sigoplimit":80000,"txn_count":2,"txn_total_size":240,"txn_total_weight":960,"txn_total_sigops":8,)"
      R"("is_orvel_job":false,"coinbaser_outputs":0})");
  // The job has no split outputs, which is why it reports "coinbaser_outputs" 0, yet the list
  // still has one entry: the whole value goes to the payout address as the remainder.
  EXPECT_EQ(s["coinbaser"].dump(),
            fmt::format(R"([{{"value_btc":3.12501,"address":"{}","remainder":true}}])", testing::kPayout));
  EXPECT_EQ(s["payout_change"], nullptr);
  EXPECT_EQ(s["sia4"], false);
  EXPECT_EQ(s["diff_preset"].dump(), R"({"vardiff_min":16384,"preset":"high"})");
  EXPECT_EQ(s["lan_view"].dump(), R"({"enabled":false,"port":7153,"url":"http://192.168.1.20:7153",)"
                                  R"("available":true,"windows":true,"os":"windows"})");
  ASSERT_EQ(s["clients"].size(), 1u);
  // Miner texts go in unchanged; the writer escapes them.
  EXPECT_EQ(s["clients"][0].dump(),
            fmt::format(R"({{"last_accepted_seconds":1.5,"vardiff":16384,"accepted_diff":49152,"accepted_count":3,)"
                        R"("rejected_diff":16384,"rejected_count":1,"fee_diff":0,"fee_count":0,)"
                        R"("hashrate_ths":0.07158278826666667,"subscribed_seconds":90.0,"remote":"127.0.0.1:50000",)"
                        R"("username":"{}.rig1","unpayable":false,"useragent":"cpuminer/2.5 \"quoted\"\n",)"
                        R"("subscribed":true,"sia4":false}})",
                        testing::kPayout));
  EXPECT_EQ(s["csrf"], nullptr);
  // The token appears only when private content is asked for; the same call without the argument
  // has just given null for the key.
  EXPECT_EQ(f.snapshot(true)["csrf"], testing::kToken);
}

TEST(StatusSnapshot, NoJobNoPoolAndAnEmptyHistory) {
  SnapshotFixture f;
  testing::FakeEnvironment container;
  // Setting the advertised host changes several answers at once: the gateway reports itself as
  // containerized, the LAN view becomes unavailable, and both URLs use this name instead of the
  // probed address. The spaces around the name must be trimmed, or they would end up inside the
  // URLs.
  container.vars[kAdvertiseHostVar] = "  umbrel.local ";
  // The seams keep a plain pointer, so the environment object has to stay alive for as long as
  // snapshots are taken through this fixture.
  f.seams.env = &container;
  const Json s = f.snapshot();
  EXPECT_EQ(keys(s), kTopKeys);
  EXPECT_EQ(s["status"], "Non-Pooled Mode");
  EXPECT_EQ(s["job"], nullptr);
  EXPECT_EQ(s["coinbaser"], nullptr);
  // An empty history and an empty miner list are written as empty arrays, while the absent job and
  // its outputs are null. A reader of the document can therefore loop over the arrays without a
  // null check.
  EXPECT_EQ(s["hashrate"]["history"], Json::array());
  EXPECT_EQ(s["clients"], Json::array());
  EXPECT_EQ(s["containerized"], true);
  EXPECT_EQ(s["lan_view"]["available"], false);
  EXPECT_EQ(s["stratum"]["miner_url"], "stratum+tcp://umbrel.local:23334");
  EXPECT_EQ(s["lan_view"]["url"], "http://umbrel.local:7153");
  EXPECT_EQ(s["stratum"]["hashrate_ths"], 0.0);
}

TEST(StatusSnapshot, NoLanHostGivesNullUrls) {
  SnapshotFixture f;
  // A loopback address is of no use to another machine, so a probe that finds only this one counts
  // as having no LAN host, and both URLs turn null rather than pointing a miner at itself.
  f.probe = testing::fixed_probe("127.0.0.1");
  const Json s = f.snapshot();
  EXPECT_EQ(s["stratum"]["miner_url"], nullptr);
  EXPECT_EQ(s["lan_view"]["url"], nullptr);
}

TEST(StatusSnapshot, PoolFiguresComeFromThePoolLink) {
  // The fixture takes its configuration when it is constructed, so the pool settings have to be
  // filled in first. The fee address is left as it stands in the shared configuration, and the fee
  // is then shown as going to the payout address.
  config::Config cfg = testing::snapshot_config();
  cfg.orvel.pool_host = "pool.example";
  cfg.orvel.pool_port = 3334;
  cfg.orvel.pool_url = "https://pool.example/";
  cfg.orvel.gateway_fee_bps = 100;
  SnapshotFixture f(cfg);
  f.server->broadcast_job(testing::small_job(f.clock.steady()), false);
  f.server->listening = true;
  orvel::PoolParams params;
  params.tag = "Tovik Pool";
  params.min_diff = 65536;
  params.v3 = true;
  // From here the pool's own tag replaces the configured "Home Miner" as "pool_tag" and also
  // serves as the confirmed tag. It is enough to make the link count as connected, but not to make
  // the gateway ready.
  f.pool->install_pool_params(params);
  {
    auto stats = kovan::lock_or_recover(f.pool->pool_stats);
    stats->motd = "hello miners";
    stats->accepted_count = 7;
    stats->accepted_diff = 7000;
    stats->rejected_count = 2;
    stats->rejected_diff = 200;
  }

  Json s = f.snapshot();
  EXPECT_EQ(s["pool_host"], "pool.example:3334");
  EXPECT_EQ(s["pool_url"], "https://pool.example/");
  EXPECT_EQ(s["pool_tag"], "Tovik Pool");
  EXPECT_EQ(s["pool_min_diff"], 65536u);
  EXPECT_EQ(s["pool_motd"], "hello miners");
  EXPECT_EQ(s["shares_accepted"].dump(), R"({"count":7,"diff":7000})");
  EXPECT_EQ(s["shares_rejected"].dump(), R"({"count":2,"diff":200})");
  EXPECT_EQ(s["tovik_mode"]["confirmed_tag"], "Tovik Pool");
  EXPECT_EQ(s["tovik"]["pool_endpoint"], "pool.example:3334");  // no session settings installed
  EXPECT_EQ(s["gateway_fee_address"], testing::kPayout);
  EXPECT_EQ(s["orvel_v3"]["connected"], true);
  // Version 3 without an active anti-withholding assignment is not ready.
  EXPECT_EQ(s["orvel_v3"]["anti_withholding_active"], false);
  EXPECT_EQ(s["status"], "Non-Pooled Mode (pool unreachable)");

  {
    auto abw = kovan::lock_or_recover(f.pool->abw_slots);
    // The slot is filled and made current under one lock, and the guard is released before the
    // next snapshot. Nothing else changes between the two snapshots, so the move to "Connected and
    // Ready" is due to the assignment alone.
    abw->slots[3] = kovan::chain::Hash32{};
    abw->current = 3;
  }
  s = f.snapshot();
  EXPECT_EQ(s["orvel_v3"]["anti_withholding_active"], true);
  EXPECT_EQ(s["status"], "Connected and Ready");

  orvel::SessionSettings settings;
  settings.pool_host = "other.example";
  settings.pool_port = 9;
  settings.mode = "solo";
  f.pool->install_settings(settings);  // also resets the pool configuration
  // Installing the settings has cleared the pool configuration, as the null minimum difficulty
  // below shows, so the confirmed tag can now come only from this recorded mismatch. The mismatch
  // also decides the status line, ahead of the missing configuration.
  f.pool->record_mode_mismatch("Tovik Pool");
  s = f.snapshot();
  EXPECT_EQ(s["tovik_mode"].dump(), R"({"selected":"solo","confirmed_tag":"Tovik Pool"})");
  EXPECT_EQ(s["tovik"]["mode_confirmed"], "Tovik Pool");
  EXPECT_EQ(s["tovik"]["pool_endpoint"], "other.example:9");
  EXPECT_EQ(s["pool_min_diff"], nullptr);
  EXPECT_EQ(s["status"], "Not Ready - pool mode mismatch");
}

TEST(StatusSnapshot, GatewayFeeAddress) {
  struct Case {
    uint32_t bps;
    const char* fee_address;
    Json expected;
  };
  // A fee of zero hides the address even when one is configured. With a fee, an empty address
  // falls back to the payout address, and a configured one is shown as given.
  const std::vector<Case> cases = {
      {0, "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", nullptr},
      {25, "", testing::kPayout},
      {25, "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq"},
  };
  for (const Case& c : cases) {
    config::Config cfg = testing::snapshot_config();
    cfg.orvel.gateway_fee_bps = c.bps;
    cfg.orvel.gateway_fee_address = c.fee_address;
    SnapshotFixture f(cfg);
    const Json s = f.snapshot();
    EXPECT_EQ(s["gateway_fee_bps"], c.bps);
    EXPECT_EQ(s["gateway_fee_address"], c.expected) << c.bps << " " << c.fee_address;
  }
}

TEST(StatusSnapshot, NodeDownAndInitialSync) {
  SnapshotFixture f;
  // This recorded error and the failing call below are separate inputs. The status line shows the
  // recorded text, while the node object's "error" holds the transport failure met during the
  // snapshot.
  f.state->last_node_error->set("Waiting for the node to finish its initial sync");
  f.node->reply("getblockchaininfo", kovan::rpc::NodeReply::transport("Couldn't connect to server"));
  Json s = f.snapshot();
  EXPECT_EQ(s["node"].dump(),
            R"({"reachable":false,"synced":false,"error":"rpc transport: Couldn't connect to server"})");
  EXPECT_EQ(s["status"], "ERROR: Waiting for the node to finish its initial sync");
  // Once the first call fails the node is taken as unreachable and the other two are not tried, so
  // a dead node costs a request one failed call instead of three.
  EXPECT_EQ(f.node->count("getnetworkhashps") + f.node->count("getnetworkinfo"), 0u);

  // In its initial sync and without a job, syncing outranks the node error.
  nlohmann::ordered_json syncing = testing::synced_chain_info();
  syncing["initialblockdownload"] = true;
  // The fixture's chain stands at block 100, so 5000 headers leave 5000 - 100 = 4900 blocks
  // remaining.
  syncing["headers"] = 5000;
  syncing["verificationprogress"] = 0.02;
  f.node->reply("getblockchaininfo", kovan::rpc::NodeReply::result(syncing));
  s = f.snapshot();
  EXPECT_EQ(s["status"], "Syncing QEN node");
  EXPECT_EQ(s["node"]["blocks_remaining"], 4900u);
  EXPECT_EQ(s["node"]["syncing"], true);

  // With a job, the recorded problem shows instead.
  f.server->broadcast_job(testing::small_job(f.clock.steady()), false);
  EXPECT_EQ(f.snapshot()["status"], "ERROR: Waiting for the node to finish its initial sync");
}

// The node calls run with no shared lock held: another thread can take each
// lock the snapshot reads while the node is being asked.
TEST(StatusSnapshot, NoLockIsHeldAcrossTheNodeCalls) {
  SnapshotFixture f;
  f.server->broadcast_job(testing::small_job(f.clock.steady()), false);
  auto handle = f.add_client(miner(f.clock.steady()));
  std::vector<bool> free_during_calls;
  f.node->on("getblockchaininfo", [&](const kovan::rpc::NodeCall&) {
    // The locks are tried from a second thread because the snapshot itself is waiting inside this
    // node call. If it still held one of them, the attempt would block and the five-second wait
    // below would record false.
    auto probe = std::async(std::launch::async, [&] {
      (void)f.server->current_job();
      (void)f.server->client_count();
      (void)f.server->fee_totals();
      (void)kovan::lock_or_recover(handle->stats)->username;
      (void)kovan::lock_or_recover(f.state->hashrate_history)->size();
      (void)kovan::lock_or_recover(f.pool->pool_stats)->motd;
      (void)f.pool->pool_params();
      (void)f.pool->mode_mismatch_text();
      (void)f.state->last_node_error->get();
      (void)kovan::lock_or_recover(LAN_VIEW_SERVER)->get();
    });
    free_during_calls.push_back(probe.wait_for(5s) == std::future_status::ready);
    return kovan::rpc::NodeReply::result(testing::synced_chain_info());
  });
  (void)f.snapshot();
  // Comparing the whole vector also proves that the callback ran, and ran exactly once; an empty
  // list would otherwise pass without having tested anything.
  EXPECT_EQ(free_during_calls, std::vector<bool>{true});
}

TEST(StatusSnapshot, PayoutNoticeIsShownAsItStands) {
  SnapshotFixture f;
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // snapshot reads a complete file.
  std::ofstream(f.dir / "payout_change_notice.json") << R"({"at":5,"from":"a","to":"b"})";
  EXPECT_EQ(f.snapshot()["payout_change"].dump(), R"({"at":5,"from":"a","to":"b"})");
}

TEST(StatsJson, TokenForLoopbackAndAdminCallersOnly) {
  SnapshotFixture f;
  struct Case {
    bool admin;
    bool loopback;
    bool token;
  };
  // All four combinations are listed: either flag alone is enough for the token, and only a caller
  // with neither gets null. The loopback path replaces the value in place, which the key order
  // check confirms.
  for (const Case c :
       {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}, Case{true, true, true}}) {
    const Json s = stats_json(*f.state, StatsCaller{c.admin, c.loopback}, f.seams);
    EXPECT_EQ(keys(s), kTopKeys) << c.admin << c.loopback;  // "csrf" stays last
    EXPECT_EQ(s["csrf"], c.token ? Json(testing::kToken) : Json(nullptr)) << c.admin << c.loopback;
  }
}

// The route's text is the document's, byte for byte: with and without a
// job, for every kind of caller, and over miners whose records hold every
// kind of value the writer treats on its own (unset instants, stale and
// zero-length samples, the largest counters, texts to escape, invalid and
// non-ASCII UTF-8).
TEST(StatsJsonText, SameBytesAsTheDocument) {
  // Both settings of the username rule are run, so that a miner record that depends on it is
  // compared on both paths.
  for (const bool require_address : {false, true}) {
    config::Config cfg = testing::snapshot_config();
    cfg.stratum.require_address_username = require_address;
    SnapshotFixture f(cfg);
    const kovan::SteadyTime now = f.clock.steady();
    {
      auto h = kovan::lock_or_recover(f.state->hashrate_history);
      h->push(1'700'000'000, 2.5);
      // A value that is not finite has no JSON number, so this point must come out as null on both
      // paths.
      h->push(1'700'000'060, std::numeric_limits<double>::quiet_NaN());
      h->push(1'700'000'120, 1.234e15);
    }
    std::vector<stratum::ClientStats> miners;
    miners.push_back(miner(now));
    miners.emplace_back();  // nothing set at all
    {
      stratum::ClientStats s = miner(now);
      s.username = "<img src=x onerror=alert(1)>\"\\\x01\x7f";
      // These bytes are not valid UTF-8. The library's default is to throw on them, which is why
      // the comparison below asks its writer to replace them, and the direct writer has to make
      // the same replacements.
      s.user_agent = std::string("bad \xff\xfe utf-8 \xc3");
      s.remote = "[2001:db8::5]:4028";
      s.sample_at = now - 180s - 1ns;  // too old to count
      s.vardiff = s.accepted_count = s.accepted_diff = s.rejected_count = s.rejected_diff = s.fee_count = s.fee_diff =
          std::numeric_limits<uint64_t>::max();
      s.sia4 = true;
      miners.push_back(s);
    }
    {
      stratum::ClientStats s = miner(now);
      // The name starts with the dot, so nothing stands before the worker part, and its characters
      // take two, three and four bytes in UTF-8. They must pass through unescaped.
      s.username = ".worker \u00e9\u2603\U0001F600";
      s.sample_window = 0s;  // no rate from an empty window
      s.last_accepted = now + 5s;
      s.subscribed = false;
      miners.push_back(s);
    }
    {
      stratum::ClientStats s = miner(now);
      s.sample_window = 1ns;  // a huge rate
      // By the formula used for the other miners this is 2^64 × 2^32 hashes in one nanosecond,
      // about 7.9e25 TH/s, a size that the library writes with an exponent.
      s.sample_diff = std::numeric_limits<uint64_t>::max();
      s.subscribed_at = now - 86'400'000s - 123456789ns;
      miners.push_back(s);
    }
    for (const auto& m : miners) f.add_client(m);

    for (const bool with_job : {false, true}) {
      if (with_job) f.server->broadcast_job(testing::small_job(now - 2500ms), false);
      for (const StatsCaller caller :
           {StatsCaller{false, false}, StatsCaller{false, true}, StatsCaller{true, false}, StatsCaller{true, true}}) {
        const std::string where = fmt::format("address names {} job {} admin {} loopback {}", require_address, with_job,
                                              caller.admin_authorized, caller.loopback_peer);
        // The two builds can be compared byte for byte because the fixture's clock does not move
        // between them; on a running clock the ages in seconds would differ.
        const Json document = stats_json(*f.state, caller, f.seams);
        const std::string text = stats_json_text(*f.state, caller, f.seams);
        EXPECT_EQ(text, json_text(document)) << where;
        EXPECT_EQ(text, document.dump(-1, ' ', false, Json::error_handler_t::replace)) << where;
        // Guards against both paths agreeing only because they drop the same miners.
        ASSERT_EQ(document["clients"].size(), miners.size()) << where;
      }
    }
  }
}

TEST(StatusDecision, FirstMatchingRuleWins) {
  // A gateway that passes every check. Each case below starts from a fresh copy and spoils one or
  // a few inputs, so the expected text shows which rule decided.
  auto base = [] {
    StatusInputs in;
    in.has_job = true;
    in.node_synced = true;
    in.listening = true;
    in.protocol_v3 = true;
    in.anti_withholding_active = true;
    in.pool_params_v3 = true;
    in.pooled_mining_only = true;
    in.pool_params_in_force = [] { return true; };
    return in;
  };
  struct Case {
    const char* name;
    std::function<void(StatusInputs&)> change;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"ready", [](StatusInputs&) {}, "Connected and Ready"},
      {"mismatch outranks syncing",
       [](StatusInputs& in) {
         // The two changes after this one would give "Syncing QEN node" by themselves, so the
         // expected text proves that the mismatch is looked at first.
         in.mode_mismatch = true;
         in.has_job = false;
         in.node_syncing = true;
       },
       "Not Ready - pool mode mismatch"},
      {"syncing without a job",
       [](StatusInputs& in) {
         in.has_job = false;
         in.node_syncing = true;
         // The error is set as well, to show that syncing without a job wins over it. The next
         // case keeps the job, and there the error is shown.
         in.last_node_error = "Waiting for the node to finish its initial sync";
       },
       "Syncing QEN node"},
      {"error with a job", [](StatusInputs& in) { in.last_node_error = "Could not fetch new template!"; },
       "ERROR: Could not fetch new template!"},
      {"no pool host", [](StatusInputs& in) { in.pool_host_empty = true; }, "Non-Pooled Mode"},
      {"no job", [](StatusInputs& in) { in.has_job = false; }, "Initialising..."},
      {"no pool configuration", [](StatusInputs& in) { in.pool_params_in_force = [] { return false; }; }, "Not Ready"},
      {"no pool configuration, not pooled only",
       [](StatusInputs& in) {
         // The same missing configuration as in the case above. What differs is the next line: a
         // gateway that is not bound to pooled mining reports that it has fallen back, where a
         // pooled-only one is simply not ready.
         in.pool_params_in_force = [] { return false; };
         in.pooled_mining_only = false;
       },
       "Non-Pooled Mode (pool unreachable)"},
      {"not listening", [](StatusInputs& in) { in.listening = false; }, "Not Ready"},
      {"node not synced", [](StatusInputs& in) { in.node_synced = false; }, "Not Ready"},
      {"v3 without assignment", [](StatusInputs& in) { in.anti_withholding_active = false; }, "Not Ready"},
      {"v3 requested, v1 pool", [](StatusInputs& in) { in.pool_params_v3 = false; }, "Not Ready"},
      {"v3 not requested ignores the assignment",
       [](StatusInputs& in) {
         in.protocol_v3 = false;
         in.anti_withholding_active = false;
         in.pool_params_v3 = false;
       },
       "Connected and Ready"},
  };
  for (const Case& c : cases) {
    StatusInputs in = base();
    c.change(in);
    EXPECT_EQ(status_text(in), c.expected) << c.name;
  }
}

TEST(SnapshotParts, SmallShapes) {
  EXPECT_EQ(uptime_text(3605), "0 days, 1 hours, 0 minutes, 5 seconds");
  EXPECT_EQ(uptime_text(0), "0 days, 0 hours, 0 minutes, 0 seconds");
  // The preset name needs an exact match: 4096 lies between "low" and "medium" but is "custom",
  // not the nearest preset.
  for (auto [v, name] : std::vector<std::pair<uint64_t, const char*>>{
           {1024, "low"}, {8192, "medium"}, {16384, "high"}, {4096, "custom"}, {0, "custom"}}) {
    EXPECT_EQ(diff_preset_name(v), name) << v;
  }
  EXPECT_EQ(history_point_json({7, 2.5}).dump(), "[7,3.0]");
  // The negative half separates rounding away from zero, which gives -3, from rounding up or to
  // even, which would both give -2.
  EXPECT_EQ(history_point_json({7, -2.5}).dump(), "[7,-3.0]");
  EXPECT_EQ(history_point_json({7, std::nan("")}).dump(), "[7,null]");
  EXPECT_EQ(history_point_json({7, HUGE_VAL}).dump(), "[7,null]");
  // The largest count must stay unsigned all the way to the text; passed through a signed 64-bit
  // value it would come out as -1.
  EXPECT_EQ(share_counter_json(UINT64_MAX, 1).dump(), R"({"count":18446744073709551615,"diff":1})");

  config::Config cfg = testing::snapshot_config();
  EXPECT_EQ(pool_host_text(cfg), nullptr);
  cfg.orvel.pool_host = "h";
  EXPECT_EQ(pool_host_text(cfg), "h:28915");
}

TEST(SnapshotParts, CoinbaseOutputs) {
  const kovan::SteadyTime t{};
  const std::vector<uint8_t> op_return = {0x6a, 0x01, 0x00};
  const std::vector<uint8_t> p2pkh = {0x76, 0xa9, 0x14, 0, 0, 0, 0, 0, 0, 0, 0,    0,   0,
                                      0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0x88, 0xac};
  // Split outputs that spend the whole value leave no remainder.
  auto exact = testing::small_job(t, {{op_return, 0}, {p2pkh, 312'501'000}});
  EXPECT_EQ(coinbaser_outputs_json(stratum::job_payout_outputs(*exact)).dump(),
            R"([{"value_btc":0.0,"address":"OP_RETURN","remainder":false},)"
            R"({"value_btc":3.12501,"address":"1111111111111111111114oLvT2","remainder":false}])");
  // One coin of the 3.12501 is assigned, so a second entry of 2.12501 must be added and marked as
  // the remainder. A script with no known address form is labelled "UNKNOWN" rather than left out.
  auto partial = testing::small_job(t, {{{0x51, 0x01}, 100'000'000}});
  const Json out = coinbaser_outputs_json(stratum::job_payout_outputs(*partial));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(), R"({"value_btc":1.0,"address":"UNKNOWN","remainder":false})");
  EXPECT_EQ(out[1]["value_btc"], 2.12501);
  EXPECT_EQ(out[1]["remainder"], true);
}

// A template with nothing in it, bits that give no difficulty and a job
// that is older than the clock can say (created in the future) still give a
// whole job object.
TEST(SnapshotParts, JobObjectEdges) {
  // The job is created ten seconds after the instant passed to job_json, so the plain difference
  // would be -10; the age is held at 0.0 instead.
  auto job = testing::small_job(kovan::SteadyTime{} + 10s, {}, 0);
  auto t = std::make_shared<BlockTemplate>();
  t->bits = 0x1d80ffff;  // sign bit: no difficulty
  job->template_ = t;
  const Json j = job_json(*job, kovan::SteadyTime{});
  EXPECT_EQ(j["created_seconds_ago"], 0.0);
  EXPECT_EQ(j["difficulty"], nullptr);
  EXPECT_EQ(j["previous_block"], "");
  EXPECT_EQ(j["witness_commitment"], "");
  EXPECT_EQ(j["version"], "00000000");
  EXPECT_EQ(j["bits"], "1d80ffff");
  EXPECT_EQ(j["txn_count"], 0u);
  // The same 22 keys as in the full fixture's job: empty or unusable template fields become empty
  // text, zero or null, and no key is dropped.
  EXPECT_EQ(j.size(), 22u);
  // A coinbase of zero pays nothing, so there is no remainder output either.
  EXPECT_EQ(coinbaser_outputs_json(stratum::job_payout_outputs(*job)), Json::array());
}

}  // namespace
}  // namespace kovan_gateway::api
