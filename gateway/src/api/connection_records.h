// One JSON record per miner connection, for the status snapshot's "clients"
// list (`subscription_json`) and the miner lookup's "connections" list
// (`connection_json`), both built on the shared share-statistics record
// (`worker_stats_json`), and the lookup's totals (`add_worker_stats`).
//
// Rows leave the registry as copies: the caller holds the Stratum server's
// registry lock (StratumServer::with_clients) while `copy_client_stats` or
// `client_stats_for_address` takes each connection's statistics lock in
// turn, copies and releases it; the JSON is built from the copies after the
// registry lock is released, so no text is formatted under a lock.
//
// The record builders are pure: they take the instant that elapsed times are
// measured to (`now`, the Stratum server's clock) instead of reading a
// clock. Miner-supplied texts (username, user agent) go into the JSON as
// they are; the JSON writer escapes them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/json_writer.h"
#include "config/config.h"
#include "stratum/server.h"
#include "util/clock.h"

namespace kovan_gateway::api {

using Json = nlohmann::ordered_json;
using stratum::ClientHandlePtr;
using stratum::ClientStats;

// Sums over connections for the miner lookup; the counters saturate.
struct WorkerTotals {
  uint64_t accepted_count = 0;
  uint64_t accepted_diff = 0;
  uint64_t rejected_count = 0;
  uint64_t rejected_diff = 0;
  uint64_t fee_count = 0;
  uint64_t fee_diff = 0;
  double hashrate_ths = 0.0;
};

// Copies of every handle's statistics, in registry order, each taken under
// that handle's own lock. Call with the registry lock held.
std::vector<ClientStats> copy_client_stats(std::span<const ClientHandlePtr> handles);

// A copy of the handle's statistics when it has subscribed and its
// username's address part equals `address` byte for byte.
std::optional<ClientStats> stats_if_address_matches(const stratum::ClientHandle& handle, std::string_view address);

// `stats_if_address_matches` over the handles, in registry order. Call with
// the registry lock held.
std::vector<ClientStats> client_stats_for_address(std::span<const ClientHandlePtr> handles, std::string_view address);

// The sampled hashrate in TH/s: none without a sample, for a sample more
// than 180 s old at `now`, or for a zero-length window.
std::optional<double> sample_hashrate_ths(const ClientStats& stats, kovan::SteadyTime now);

// {"last_accepted_seconds", "vardiff", "accepted_diff", "accepted_count",
//  "rejected_diff", "rejected_count", "fee_diff", "fee_count", "hashrate_ths"}
Json worker_stats_json(const ClientStats& stats, kovan::SteadyTime now);

// The worker record, then "subscribed_seconds", "remote", "username",
// "unpayable", "useragent", "subscribed", "sia4". The second form moves the
// copy's texts into the record instead of copying them again.
Json subscription_json(const config::Config& config, const ClientStats& stats, kovan::SteadyTime now);
Json subscription_json(const config::Config& config, ClientStats&& stats, kovan::SteadyTime now);

// `subscription_json` written straight to text: the same bytes as
// `write_json` of that record, without building it first (the snapshot's
// miner list holds thousands of them).
void write_subscription_json(const config::Config& config, const ClientStats& stats, kovan::SteadyTime now,
                             JsonTextWriter& out);

// The worker record, then "connected_seconds".
Json connection_json(const ClientStats& stats, kovan::SteadyTime now);

// Adds the copy's counters (saturating) and its sampled hashrate (0.0
// without one) into `totals`.
void add_worker_stats(WorkerTotals& totals, const ClientStats& stats, kovan::SteadyTime now);

}  // namespace kovan_gateway::api
