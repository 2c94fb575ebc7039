/*
 * Answers a lookup with the connections and totals of the miners on one payout address.
 * serve_miner_lookup filters method and path and passes the query's "addr" to miner_lookup_json,
 * which copies the matching statistics out of the stratum server, sums them and builds the object.
 * A bad address is not an HTTP error: it gets the same object with a null address and zero totals.
 */
#include "api/miner_lookup.h"

#include <span>
#include <vector>

#include "api/json_edit.h"
#include "api/snapshot.h"
#include "config/address.h"
#include "http/helpers.h"

namespace kovan_gateway::api {

namespace http = kovan::http;

Json miner_lookup_json(const ApiState& state, const std::optional<std::string>& address) {
  const stratum::StratumServer& server = *state.stratum_server;
  const config::Config& config = *server.config;
  // The whole text must be an address, so one with a worker suffix such as ".rig1" is invalid
  // here, although usernames may carry it.
  const bool valid = address && config::parse_payout_address(*address).has_value();

  std::vector<ClientStats> matches;
  if (valid) {
    matches = server.with_clients(
        [&](std::span<const ClientHandlePtr> handles) { return client_stats_for_address(handles, *address); });
  }
  // One reading serves every connection, so all ages and rates in the answer refer to the same
  // moment.
  const kovan::SteadyTime now = server.clock.steady();
  WorkerTotals totals;
  Json connections = Json::array();
  for (const ClientStats& stats : matches) {
    add_worker_stats(totals, stats, now);
    connections.push_back(connection_json(stats, now));
  }

  const auto& fee = config.orvel;
  std::string fee_address;
  // At a zero rate the address stays empty even if one is configured; otherwise an unset fee
  // address falls back to the pool address.
  if (fee.gateway_fee_bps != 0) {
    fee_address = fee.gateway_fee_address.empty() ? config.mining.pool_address : fee.gateway_fee_address;
  }

  Json out = Json::object();
  append_member(out, "address", valid ? Json(*address) : Json(nullptr));
  append_member(out, "fee_bps", fee.gateway_fee_bps);
  append_member(out, "fee_address", std::move(fee_address));
  append_member(out, "connection_count", static_cast<uint64_t>(matches.size()));
  append_member(out, "connections", std::move(connections));
  append_member(out, "accepted_diff", totals.accepted_diff);
  append_member(out, "accepted_count", totals.accepted_count);
  append_member(out, "rejected_diff", totals.rejected_diff);
  append_member(out, "rejected_count", totals.rejected_count);
  append_member(out, "fee_diff", totals.fee_diff);
  append_member(out, "fee_count", totals.fee_count);
  // The comparison keeps the unsigned subtraction from wrapping: 15000 accepted and 2000 fee give
  // 13000, while 1000 and 3000 give 0.
  append_member(out, "accepted_under_address_diff",
                totals.accepted_diff > totals.fee_diff ? totals.accepted_diff - totals.fee_diff : uint64_t{0});
  append_member(out, "hashrate_ths", number_or_null(totals.hashrate_ths));
  append_member(out, "stratum_port", config.stratum.listen_port);
  append_member(out, "require_address_username", config.stratum.require_address_username);
  append_member(out, "pool_host", pool_host_text(config));
  append_member(out, "pool_url", fee.pool_url.empty() ? Json(nullptr) : Json(fee.pool_url));
  return out;
}

void serve_miner_lookup(const ApiState& state, http::Request& request) {
  if (request.method() != http::Method::Get) {
    request.respond(http::method_not_allowed());
    return;
  }
  const auto [path, query] = http::split_path_query(request);
  // The query is already split off, so "/?addr=x" passes here.
  if (path != "/") {
    request.respond(http::not_found());
    return;
  }
  request.respond(http::json_response(miner_lookup_json(state, http::query_param(query, "addr"))));
}

}  // namespace kovan_gateway::api
