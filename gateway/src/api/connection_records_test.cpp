/*
 * Checks the per-connection JSON records, the lookup totals and the copies taken from the
 * registry. The record tests fill a ClientStats by hand and measure it against a fixed instant, so
 * elapsed times and hashrates compare exactly with no clock involved. Wherever a subscription
 * record is built as a Json value, the streamed form is written from the same statistics and must
 * give the same bytes. The registry test instead adds clients to a fixture server and reads them
 * back through with_clients.
 */
#include "api/connection_records.h"

#include <gtest/gtest.h>

#include <limits>

#include "api/snapshot_testing.h"

namespace kovan_gateway::api {
namespace {

using namespace std::chrono_literals;
using kovan::SteadyTime;

const SteadyTime kNow = SteadyTime{} + std::chrono::hours(1000);

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The record as the snapshot's route writes it, straight to text.
std::string record_text(const config::Config& config, const ClientStats& s) {
  std::string out;
  {
    // The inner scope destroys the writer before `out` is returned, so the result does not depend
    // on when the writer hands its text over.
    JsonTextWriter writer(out);
    write_subscription_json(config, s, kNow, writer);
  }
  return out;
}

const std::vector<std::string> kWorkerKeys = {
    "last_accepted_seconds", "vardiff",  "accepted_diff", "accepted_count", "rejected_diff",
    "rejected_count",        "fee_diff", "fee_count",     "hashrate_ths"};

// The edge values of one connection's record: the elapsed times and the
// sample rule, each row a copy of a fresh connection with one change.
TEST(WorkerStatsJson, EdgeValues) {
  struct Case {
    const char* name;
    std::function<void(ClientStats&)> change;
    Json last_accepted;
    Json hashrate;
    Json subscribed_seconds;
  };
  // A difficulty of 1000 over 60 s, times 2^32 / 10^12 for TH/s, is about 0.0716. The results are
  // compared with ==, so the order of the operations counts here.
  const double kSampleThs = 1000.0 / 60.0 * 0.004294967296;
  const std::vector<Case> cases = {
      {"fresh connection, nothing set", [](ClientStats&) {}, -1.0, nullptr, -1.0},
      {"accepted 1.25 s ago", [](ClientStats& s) { s.last_accepted = kNow - 1250ms; }, 1.25, nullptr, -1.0},
      {"subscribed an hour ago", [](ClientStats& s) { s.subscribed_at = kNow - 1h; }, -1.0, nullptr, 3600.0},
      {"instant after now", [](ClientStats& s) { s.last_accepted = kNow + 5s; }, 0.0, nullptr, -1.0},
      {"sample of 1000 over 60 s",
       [](ClientStats& s) {
         s.sample_at = kNow - 1s;
         s.sample_window = 60s;
         s.sample_diff = 1000;
       },
       -1.0, kSampleThs, -1.0},
      {"sample exactly 180 s old still counts",
       [](ClientStats& s) {
         s.sample_at = kNow - 180s;
         s.sample_window = 60s;
         s.sample_diff = 1000;
       },
       -1.0, kSampleThs, -1.0},
      {"sample 180 s and 1 ns old does not",
       [](ClientStats& s) {
         // One nanosecond over the limit must be enough, so the age has to be compared at
         // nanosecond resolution.
         s.sample_at = kNow - 180s - 1ns;
         s.sample_window = 60s;
         s.sample_diff = 1000;
       },
       -1.0, nullptr, -1.0},
      {"sample 180.5 s old does not",
       [](ClientStats& s) {
         // Cut to whole seconds this age would read 180 and still count.
         s.sample_at = kNow - 180500ms;
         s.sample_window = 60s;
         s.sample_diff = 1000;
       },
       -1.0, nullptr, -1.0},
      {"zero-length sample window",
       [](ClientStats& s) {
         // Dividing by this window would not give a finite rate, so the record holds null.
         s.sample_at = kNow;
         s.sample_window = SteadyTime::duration::zero();
         s.sample_diff = 1000;
       },
       -1.0, nullptr, -1.0},
      {"window without a sample time",
       [](ClientStats& s) {
         s.sample_window = 60s;
         s.sample_diff = 1000;
       },
       -1.0, nullptr, -1.0},
      {"empty sample",
       [](ClientStats& s) {
         // The difficulty stays 0, which is a measured rate of 0.0 and not a missing one.
         s.sample_at = kNow;
         s.sample_window = 60s;
       },
       -1.0, 0.0, -1.0},
  };
  for (const Case& c : cases) {
    ClientStats s;
    c.change(s);
    const Json w = worker_stats_json(s, kNow);
    EXPECT_EQ(keys(w), kWorkerKeys) << c.name;
    EXPECT_EQ(w["last_accepted_seconds"], c.last_accepted) << c.name;
    EXPECT_EQ(w["hashrate_ths"], c.hashrate) << c.name;
    EXPECT_EQ(connection_json(s, kNow)["connected_seconds"], c.subscribed_seconds) << c.name;
    const Json record = subscription_json(testing::snapshot_config(), s, kNow);
    EXPECT_EQ(record["subscribed_seconds"], c.subscribed_seconds) << c.name;
    EXPECT_EQ(record_text(testing::snapshot_config(), s), json_text(record)) << c.name;
    WorkerTotals totals;
    add_worker_stats(totals, s, kNow);
    // A sum has no place for null, so a connection without a usable sample adds nothing.
    EXPECT_EQ(totals.hashrate_ths, c.hashrate.is_null() ? 0.0 : c.hashrate.get<double>()) << c.name;
  }
}

TEST(SubscriptionJson, KeysAndCounters) {
  ClientStats s;
  s.remote = "[::1]:4000";
  s.user_agent = "bmminer/1.0";
  s.username = "worker\x01";
  s.vardiff = 8;
  s.accepted_diff = 1;
  s.accepted_count = 2;
  s.rejected_diff = 3;
  s.rejected_count = 4;
  s.fee_diff = 5;
  s.fee_count = 6;
  s.subscribed = true;
  s.sia4 = true;
  const Json j = subscription_json(testing::snapshot_config(), s, kNow);
  std::vector<std::string> expected = kWorkerKeys;
  for (const char* k : {"subscribed_seconds", "remote", "username", "unpayable", "useragent", "subscribed", "sia4"}) {
    expected.push_back(k);
  }
  EXPECT_EQ(keys(j), expected);
  // The doubles print with a decimal (-1.0) and the integers without one (8), which pins the
  // number types as well as the values.
  EXPECT_EQ(j.dump(), R"({"last_accepted_seconds":-1.0,"vardiff":8,"accepted_diff":1,"accepted_count":2,)"
                      R"("rejected_diff":3,"rejected_count":4,"fee_diff":5,"fee_count":6,"hashrate_ths":null,)"
                      R"("subscribed_seconds":-1.0,"remote":"[::1]:4000","username":"worker\u0001",)"
                      R"("unpayable":false,"useragent":"bmminer/1.0","subscribed":true,"sia4":true})");
  EXPECT_EQ(record_text(testing::snapshot_config(), s), j.dump());
  const Json c = connection_json(s, kNow);
  std::vector<std::string> connection_keys = kWorkerKeys;
  connection_keys.push_back("connected_seconds");
  EXPECT_EQ(keys(c), connection_keys);
}

// With the requirement off no username is unpayable, not even an empty one. With it on, the part
// before "." or "~" decides: addr + ".rig" leaves the address and passes, while ".rig" leaves
// nothing and fails.
TEST(SubscriptionJson, Unpayable) {
  struct Case {
    bool required;
    std::string username;
    bool unpayable;
  };
  const std::string addr = testing::kPayout;
  const std::vector<Case> cases = {
      {false, "", false},
      {false, "not-an-address", false},
      {true, addr, false},
      {true, addr + ".rig", false},
      {true, addr + "~solo", false},
      {true, ".rig", true},
      {true, "", true},
      {true, "nonsense.rig", true},
  };
  for (const Case& c : cases) {
    config::Config cfg = testing::snapshot_config();
    cfg.stratum.require_address_username = c.required;
    ClientStats s;
    s.username = c.username;
    const Json record = subscription_json(cfg, s, kNow);
    EXPECT_EQ(record["unpayable"], c.unpayable) << c.required << " " << c.username;
    EXPECT_EQ(record_text(cfg, s), json_text(record)) << c.required << " " << c.username;
  }
}

// Adding the same copy twice takes accepted_count from max - 1 to max, where wrapping would give
// max - 3. fee_diff is already at max after the first call and must stay there, while
// accepted_diff shows a plain 10 + 10.
TEST(AddWorkerStats, SumsSaturate) {
  WorkerTotals totals;
  ClientStats s;
  s.accepted_count = std::numeric_limits<uint64_t>::max() - 1;
  s.accepted_diff = 10;
  s.fee_diff = std::numeric_limits<uint64_t>::max();
  add_worker_stats(totals, s, kNow);
  add_worker_stats(totals, s, kNow);
  EXPECT_EQ(totals.accepted_count, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(totals.accepted_diff, 20u);
  EXPECT_EQ(totals.fee_diff, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(totals.rejected_count, 0u);
}

TEST(RegistryCopies, InOrderAndByAddress) {
  testing::SnapshotFixture f;
  const std::string addr = testing::kPayout;
  struct Row {
    std::string username;
    bool subscribed;
  };
  // The first three rows match. The others fail in turn for not being subscribed, for a different
  // address text, for an address part that runs on into "x", and for an empty address part before
  // the leading dot.
  const std::vector<Row> rows = {
      {addr + ".rig1", true},
      {addr + "~solo", true},
      {addr, true},
      {addr + ".off", false},
      {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", true},
      {addr + "x.rig", true},
      {"." + addr, true},
  };
  for (const Row& r : rows) {
    ClientStats s;
    s.username = r.username;
    s.subscribed = r.subscribed;
    f.add_client(s);
  }
  // The copies are returned by value, so they can be checked after with_clients has ended.
  const auto all = f.server->with_clients([](auto handles) { return copy_client_stats(handles); });
  ASSERT_EQ(all.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(all[i].username, rows[i].username);
    // The rows set no id: the ids 1 to 7 follow the order of the add_client calls.
    EXPECT_EQ(all[i].client_id, i + 1);
  }
  const auto matched = f.server->with_clients([&](auto handles) { return client_stats_for_address(handles, addr); });
  std::vector<std::string> names;
  for (const auto& m : matched) names.push_back(m.username);
  EXPECT_EQ(names, (std::vector<std::string>{addr + ".rig1", addr + "~solo", addr}));
}

}  // namespace
}  // namespace kovan_gateway::api
