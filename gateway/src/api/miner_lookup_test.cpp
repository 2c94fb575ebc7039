/*
 * Tests the lookup both as a plain function over clients added to a SnapshotFixture and through
 * serve_miner_lookup with a recorded reply. The miner helper ties difficulties to counts by fixed
 * factors, so the expected sums can be worked out by hand, and lookup sends one request and
 * returns its reply. The tests cover matching by username, the totals, the fee and pool fields,
 * unusable addresses and the routes.
 */
#include "api/miner_lookup.h"

#include <gtest/gtest.h>

#include "api/snapshot_testing.h"
#include "http/helpers.h"

namespace kovan_gateway::api {
namespace {

namespace http = kovan::http;
using namespace std::chrono_literals;
using testing::kPayout;
using testing::SnapshotFixture;

// Another valid mainnet address (P2PKH, the genesis coinbase's).
constexpr const char* kOther = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";

// Each accepted or fee share weighs 1000, so counts of 10 and 2 give accepted_diff 10000 and
// fee_diff 2000. The one rejected share of 500 per miner makes the rejected totals show how many
// connections were summed.
stratum::ClientStats miner(std::string username, uint64_t accepted, uint64_t fee, bool subscribed = true) {
  stratum::ClientStats s;
  s.username = std::move(username);
  s.remote = "192.168.1.30:40000";
  s.subscribed = subscribed;
  s.accepted_count = accepted;
  s.accepted_diff = accepted * 1000;
  s.fee_count = fee;
  s.fee_diff = fee * 1000;
  s.rejected_count = 1;
  s.rejected_diff = 500;
  return s;
}

// Expects exactly one reply; if none was sent it returns an empty response instead of reading the
// front of an empty list.
http::Response lookup(SnapshotFixture& f, http::TestRequest spec) {
  std::shared_ptr<http::RecordingExchange> ex;
  auto request = http::make_test_request(spec, &ex);
  serve_miner_lookup(*f.state, request);
  EXPECT_EQ(ex->sent.size(), 1u);
  return ex->sent.empty() ? http::Response{} : ex->sent.front();
}

TEST(MinerLookup, TwoMinersOfOneAddressAndOneOfAnother) {
  SnapshotFixture f;
  auto a = miner(std::string(kPayout) + ".rig1", 10, 2);
  // Only this miner gets a rate sample, so the total hashrate checked below is its rate alone.
  a.sample_at = f.clock.steady();
  a.sample_window = 60s;
  a.sample_diff = 1000;
  f.add_client(a);
  f.add_client(miner(kOther, 50, 0));
  // The text from "~" on does not belong to the address, just like the ".rig1" of the first miner,
  // so both match kPayout.
  f.add_client(miner(std::string(kPayout) + "~d=4096", 5, 0));
  f.add_client(miner(std::string(kPayout) + ".idle", 99, 0, false));        // not subscribed: never listed
  f.add_client(miner("BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", 7, 0));  // another letter case
  // Puts the lookup 30 s after the sample. The expected rate still divides by the 60 s window, so
  // the sample is neither stretched nor dropped at this age.
  f.clock.advance(30s);

  Json out = miner_lookup_json(*f.state, std::string(kPayout));
  EXPECT_EQ(out["address"], kPayout);
  EXPECT_EQ(out["connection_count"], 2);
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(out["connections"].size(), 2u);
  EXPECT_EQ(out["connections"][0]["accepted_count"], 10);
  EXPECT_EQ(out["connections"][1]["accepted_count"], 5);
  EXPECT_EQ(out["connections"][0].size(), 10u);
  EXPECT_EQ(out["connections"][0].back(), -1.0);  // "connected_seconds" without a subscribe time
  EXPECT_EQ(out["accepted_count"], 15);
  EXPECT_EQ(out["accepted_diff"], 15000);
  EXPECT_EQ(out["rejected_count"], 2);
  EXPECT_EQ(out["rejected_diff"], 1000);
  EXPECT_EQ(out["fee_count"], 2);
  EXPECT_EQ(out["fee_diff"], 2000);
  EXPECT_EQ(out["accepted_under_address_diff"], 13000);
  // A share of difficulty 1 stands for 2^32 hashes, which is 0.004294967296 terahashes; 1000
  // difficulty in 60 s is thus about 0.0716 TH/s.
  EXPECT_DOUBLE_EQ(out["hashrate_ths"].get<double>(), 1000.0 / 60.0 * 0.004294967296);

  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  // Comparing the lists in order fails if a member is added, dropped or moved.
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "fee_bps", "fee_address", "connection_count", "connections",
                                            "accepted_diff", "accepted_count", "rejected_diff", "rejected_count",
                                            "fee_diff", "fee_count", "accepted_under_address_diff", "hashrate_ths",
                                            "stratum_port", "require_address_username", "pool_host", "pool_url"}));

  Json other = miner_lookup_json(*f.state, std::string(kOther));
  EXPECT_EQ(other["connection_count"], 1);
  EXPECT_EQ(other["accepted_count"], 50);
}

TEST(MinerLookup, InvalidOrMissingAddressMatchesNothing) {
  SnapshotFixture f;
  // A connection whose username is exactly the bad text, or empty.
  f.add_client(miner("", 3, 0));
  f.add_client(miner("nope", 3, 0));
  // The last entry is a valid address plus a worker suffix, which a username may carry but a
  // lookup may not.
  for (const std::optional<std::string>& address :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("nope"),
        std::optional<std::string>(std::string(kPayout) + ".rig1")}) {
    Json out = miner_lookup_json(*f.state, address);
    EXPECT_TRUE(out["address"].is_null()) << address.value_or("(none)");
    EXPECT_EQ(out["connection_count"], 0);
    EXPECT_EQ(out["connections"], Json::array());
    EXPECT_EQ(out["accepted_count"], 0);
    EXPECT_EQ(out["hashrate_ths"], 0.0);
  }
  // A valid address that nobody mines to is echoed back, so a null address means unusable text and
  // not merely a lack of matches.
  Json valid = miner_lookup_json(*f.state, std::string(kPayout));
  EXPECT_EQ(valid["address"], kPayout);
  EXPECT_EQ(valid["connection_count"], 0);
}

TEST(MinerLookup, FeeAddressPoolFieldsAndTheFloorOfTheAddressDiff) {
  config::Config c = testing::snapshot_config();
  SnapshotFixture none(c);
  Json out = miner_lookup_json(*none.state, std::nullopt);
  EXPECT_EQ(out["fee_bps"], 0);
  // Without a fee the address is an empty string, whereas the unset pool fields are null.
  EXPECT_EQ(out["fee_address"], "");
  EXPECT_TRUE(out["pool_host"].is_null());
  EXPECT_TRUE(out["pool_url"].is_null());
  EXPECT_EQ(out["stratum_port"], 23334);
  EXPECT_EQ(out["require_address_username"], false);

  c.orvel.gateway_fee_bps = 150;
  c.orvel.pool_host = "pool.example";
  c.orvel.pool_port = 3333;
  c.orvel.pool_url = "https://pool.example/";
  SnapshotFixture fee(c);
  fee.add_client(miner(kPayout, 1, 3));  // more fee than accepted work
  out = miner_lookup_json(*fee.state, std::string(kPayout));
  // A fee rate is set but no fee address, so the pool address of the configuration is reported.
  EXPECT_EQ(out["fee_address"], kPayout);
  // 1000 accepted less 3000 of fee would fall below zero, so the floor applies.
  EXPECT_EQ(out["accepted_under_address_diff"], 0);
  EXPECT_EQ(out["pool_host"], "pool.example:3333");
  EXPECT_EQ(out["pool_url"], "https://pool.example/");

  c.orvel.gateway_fee_address = kOther;
  SnapshotFixture own(c);
  // A configured fee address wins over the pool address, and it is reported even when no lookup
  // address is given.
  EXPECT_EQ(miner_lookup_json(*own.state, std::nullopt)["fee_address"], kOther);
}

TEST(MinerLookup, Routes) {
  SnapshotFixture f;
  f.add_client(miner(std::string(kPayout) + ".a", 4, 0));
  // The address in the target is unusable too, but the method is judged first.
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    auto r = lookup(f, {.method = method, .target = "/?addr=x"});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "method not allowed");
  }
  EXPECT_EQ(lookup(f, {.target = "/x"}).status, 404);
  // A valid address does not rescue a wrong path.
  EXPECT_EQ(lookup(f, {.target = "/x?addr=" + std::string(kPayout)}).status, 404);
  EXPECT_EQ(lookup(f, {.target = "//"}).status, 404);

  auto bare = lookup(f, {.target = "/", .peer = "203.0.113.5"});  // no access check: any peer
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.header("Content-Type"), "application/json");
  EXPECT_EQ(bare.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_FALSE(bare.header("X-Frame-Options"));
  EXPECT_TRUE(Json::parse(bare.body)["address"].is_null());

  // Unrelated parameters are skipped and the first of two "addr" values counts; had "nope" been
  // used, nothing would match.
  auto found = lookup(f, {.target = "/?x=1&addr=" + std::string(kPayout) + "&addr=nope"});
  EXPECT_EQ(Json::parse(found.body)["connection_count"], 1);
  auto encoded = lookup(f, {.target = "/?addr=%20" + std::string(kPayout)});  // decoded, not trimmed
  EXPECT_TRUE(Json::parse(encoded.body)["address"].is_null());
}

}  // namespace
}  // namespace kovan_gateway::api
